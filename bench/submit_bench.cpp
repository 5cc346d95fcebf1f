// Intake benchmark helper, run inside the sandbox by bench/submit_bench.sh.
//
//   submit_bench intake FILE COMM COUNT LOOPS   jobs per second of the
//       intake alone: LOOPS threads each submit COUNT jobs of FILE to the
//       schedd on its Unix socket in COMM, with no process start per job
//   submit_bench fsync DIR SECONDS              synced 4 KiB writes per
//       second in DIR (the spool's disk), for comparison
//
// Prints "NAME RATE" on success; exits 1 when a submission fails.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "peers/lib/SubmitClient.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int intake(const char* file, const char* comm, int count, int loops) {
    std::atomic<int> failed{0};
    std::vector<std::thread> ts;
    auto t0 = std::chrono::steady_clock::now();
    for (int l = 0; l < loops; ++l)
        ts.emplace_back([&] {
            TqSubmitRequest r;
            r.comm = comm;
            r.file = file;
            TqSubmitter sub(r);
            std::string err, id;
            if (sub.prepare(&err) != 0) {
                std::fprintf(stderr, "submit_bench: %s\n", err.c_str());
                ++failed;
                return;
            }
            for (int i = 0; i < count; ++i)
                if (sub.submit(&id, &err) != 0) {
                    std::fprintf(stderr, "submit_bench: %s\n", err.c_str());
                    ++failed;
                    return;
                }
        });
    for (auto& t : ts) t.join();
    double s = seconds(t0);
    if (failed) return 1;
    std::printf("intake %.1f\n", count * loops / s);
    return 0;
}

int fsyncRate(const char* dir, int secs) {
    std::string path = std::string(dir) + "/.submit_bench.sync";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    char buf[4096] = {};
    long n = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (seconds(t0) < secs) {
        if (pwrite(fd, buf, sizeof buf, (n % 256) * 4096) != static_cast<ssize_t>(sizeof buf) || fdatasync(fd) != 0)
            break;
        ++n;
    }
    double s = seconds(t0);
    ::close(fd);
    ::unlink(path.c_str());
    std::printf("fsync %.1f\n", n / s);
    return n > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "intake" && argc == 6) return intake(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "fsync" && argc == 4) return fsyncRate(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: submit_bench intake FILE COMM COUNT LOOPS | fsync DIR SECONDS\n");
    return 2;
}
