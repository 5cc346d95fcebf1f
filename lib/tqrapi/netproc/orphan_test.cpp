// A daemon started by the master ends once that master has gone.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tqrapi/netproc/TqNetProcess.h"

namespace {

class Daemon : public TqNetProcess {
public:
    Daemon() : TqNetProcess(0) {}
    void exit(int) override { _exit(7); }
};

// Forks a "master" that forks the daemon; the daemon checks once while the
// master lives and again after it has gone.  Answers the daemon's exit
// code: 7 when it left through exit(), 0 when check_orphan let it go on,
// 1 when it found itself orphaned while the master still ran.
int runDaemon(bool startedByMaster) {
    int go[2], ready[2];
    if (pipe(go) != 0 || pipe(ready) != 0) return -1;
    pid_t master = fork();
    if (master == 0) {
        pid_t d = fork();
        if (d == 0) {
            close(go[1]);
            close(ready[0]);
            Daemon p;
            char f[] = "-f";
            char name[] = "Talvo_test";
            char* argv[] = {name, f, nullptr};
            p.readDaemonOptions(startedByMaster ? 2 : 1, argv);
            char c = p.check_orphan() == 0 ? 'a' : 'x';
            if (write(ready[1], &c, 1) != 1) _exit(2);
            const pid_t parent = getppid();
            for (int i = 0; i < 500 && getppid() == parent; ++i) usleep(10000);
            p.check_orphan();
            _exit(c == 'a' ? 0 : 1);
        }
        close(go[1]);
        close(ready[1]);
        char c;
        if (read(go[0], &c, 1) < 0) _exit(3);
        _exit(0);  // the master goes; the daemon is left behind
    }
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) return -1;
    close(go[1]);  // the master ends
    int st = 0;
    waitpid(master, &st, 0);
    // The daemon was handed to this process (a subreaper).
    pid_t d = -1;
    for (int i = 0; i < 500 && d <= 0; ++i) {
        d = waitpid(-1, &st, WNOHANG);
        if (d <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(go[0]);
    close(ready[0]);
    if (d <= 0 || !WIFEXITED(st)) return -1;
    return c == 'a' ? WEXITSTATUS(st) : 1;
}

TEST(CheckOrphan, AMasterStartedDaemonEndsWhenItsMasterHasGone) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    EXPECT_EQ(runDaemon(true), 7);
    // A daemon started by hand has no master to lose.
    EXPECT_EQ(runDaemon(false), 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
