// tq_history_dump: prints every record of a job history file (the
// schedd's HISTORY file, or a merged file of tqracctmrg) in readable
// fields.  Damage in the file (bytes that hold no whole record) is
// reported with its offset and skipped; the records after it are printed.
// Exit 0 when every byte of the file belongs to a whole record, 1 when the
// file cannot be read or holds damage, 2 for a wrong command line.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "commands/frame/CmdFrame.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/HistoryRecords.h"

namespace {

const char* const kName = "tq_history_dump";

void shortUsage() { std::fprintf(stderr, "%s: Usage: %s [-?] [-H] [-v] FILE\n", kName, kName); }

void extendedUsage() {
    std::fprintf(stdout,
                 "%s: Usage: %s [-?] [-H] [-v] FILE\n\nOptions:\n\n -?  Provides a short usage message.\n\n"
                 " -H  Provides extended help information.\n\n -v  Outputs the name of the command, release "
                 "number, service level,\n     service level date, and operating system used to build the "
                 "command.\n\n%s prints every record of the job history file FILE (the HISTORY file\nof a "
                 "schedd, or a global history file of tqracctmrg): the job, its owner,\nthe step with its state, "
                 "start and end times, exit status and usage.\nBytes that hold no whole record are reported with "
                 "their offset and\nskipped.\n\n",
                 kName, kName, kName);
}

} // namespace

int main(int argc, char** argv) {
    CmdFrameSpec spec{kName, 0, shortUsage, extendedUsage};
    int rc = cmd_frame_start(argc, argv, spec);
    if (rc >= 0) return rc;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "H?v")) != -1) {
        if (c == '?' && optopt == '?') {
            shortUsage();
            return 0;
        }
        std::fprintf(stderr, "%s: unknown option -%c\n", kName, optopt ? optopt : c);
        shortUsage();
        return 2;
    }
    if (argc - optind != 1) {
        shortUsage();
        return 2;
    }
    const char* path = argv[optind];
    install_schedd_allocators();
    long damaged = 0;
    int n = tq_read_history(
        path,
        [](Job* job) {
            std::fputs(tq_history_describe(job).c_str(), stdout);
            std::fputs("\n", stdout);
            return true;
        },
        [&](off_t at, off_t length) {
            ++damaged;
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s: %lld bytes at offset %lld hold no whole record; skipped.\n", kName, path,
                         static_cast<long long>(length), static_cast<long long>(at));
        });
    if (n < 0) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", kName, path, std::strerror(errno));
        return 1;
    }
    std::printf("%d record(s)\n", n);
    return damaged ? 1 : 0;
}
