// tq_history_dump FILE: prints every record of a job history file in
// readable fields; exits 1 when the file cannot be read or a record is
// broken, 0 otherwise.
#include <cstdio>

#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/HistoryRecords.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    install_schedd_allocators();
    int n = tq_read_history(argv[1], [](Job* job) {
        std::fputs(tq_history_describe(job).c_str(), stdout);
        std::fputs("\n", stdout);
        return true;
    });
    if (n < 0) {
        std::fprintf(stderr, "%s: %s cannot be read or holds a broken record\n", argv[0], argv[1]);
        return 1;
    }
    std::printf("%d record(s)\n", n);
    return 0;
}
