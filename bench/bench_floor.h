// The machine's floor for the work a benchmark times, measured in the same
// run: what the bare system calls cost without any of our code.
//
//   startSyncFloor   LOOPS loops side by side, each N times: start a
//                    trivial program (/bin/true) and wait for it, then
//                    write 512 bytes to a file of its own in DIR and
//                    fdatasync it.  What one durable submission at least
//                    costs: a process start and one wait for the disk.
//   forkTrueFloor    N runs of /bin/true through SLOTS slots: a new one
//                    started as soon as one ends.  What running N trivial
//                    jobs at least costs.
// Both answer operations per second, or a negative value on failure.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace benchfloor {

inline pid_t startTrue() {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
        }
        execl("/bin/true", "true", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

inline bool reaped(pid_t pid) {
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double startSyncFloor(const std::string& dir, int n, int loops) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<pid_t> kids;
    for (int l = 0; l < loops; ++l) {
        const pid_t p = fork();
        if (p < 0) return -1;
        if (p == 0) {
            const std::string path = dir + "/floor." + std::to_string(getpid());
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) _exit(1);
            char rec[512];
            std::memset(rec, 'f', sizeof rec);
            int rc = 0;
            for (int i = 0; i < n && rc == 0; ++i) {
                if (!reaped(startTrue())) rc = 1;
                if (write(fd, rec, sizeof rec) != static_cast<ssize_t>(sizeof rec) || fdatasync(fd) != 0) rc = 1;
            }
            close(fd);
            unlink(path.c_str());
            _exit(rc);
        }
        kids.push_back(p);
    }
    bool ok = true;
    for (pid_t p : kids) ok = reaped(p) && ok;
    const double s = secondsSince(t0);
    return ok && s > 0 ? n * static_cast<double>(loops) / s : -1;
}

inline double forkTrueFloor(int n, int slots) {
    const auto t0 = std::chrono::steady_clock::now();
    int started = 0, done = 0, running = 0;
    bool ok = true;
    while (done < n) {
        while (running < slots && started < n) {
            if (startTrue() < 0) return -1;
            ++started;
            ++running;
        }
        int st = 0;
        const pid_t p = wait(&st);
        if (p < 0) return -1;
        ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        --running;
        ++done;
    }
    const double s = secondsSince(t0);
    return ok && s > 0 ? n / s : -1;
}

} // namespace benchfloor
