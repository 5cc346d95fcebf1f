// A daemon started by the master ends once that master has gone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tqrapi/netproc/TqNetProcess.h"

namespace {

int g_result = -1; // the daemon's end of the result pipe

class Daemon : public TqNetProcess {
public:
    Daemon() : TqNetProcess(0) {}
    void exit(int) override {
        char c = 'e';
        if (write(g_result, &c, 1) != 1) _exit(2);
        _exit(7);
    }
};

// Forks a "master" that forks the daemon; the daemon checks once while the
// master lives and again after it has gone.  Answers what the daemon
// wrote: "ae" when it left through exit() once orphaned, "an" when
// check_orphan let it go on, "x..." when it found itself orphaned while
// the master still ran; "" when it said nothing within 10 s.
std::string runDaemon(bool startedByMaster) {
    int go[2], result[2];
    if (pipe(go) != 0 || pipe(result) != 0) return "pipe";
    pid_t master = fork();
    if (master == 0) {
        pid_t d = fork();
        if (d == 0) {
            close(go[1]);
            close(result[0]);
            g_result = result[1];
            Daemon p;
            char f[] = "-f";
            char name[] = "Talvo_test";
            char* argv[] = {name, f, nullptr};
            p.readDaemonOptions(startedByMaster ? 2 : 1, argv);
            char c = p.check_orphan() == 0 ? 'a' : 'x';
            if (write(result[1], &c, 1) != 1) _exit(2);
            // Wait until the master has gone.
            char b;
            while (read(go[0], &b, 1) > 0) {}
            const pid_t parent = getppid();
            for (int i = 0; i < 500 && getppid() == parent && parent != 1; ++i) usleep(10000);
            p.check_orphan();
            c = 'n';
            if (write(result[1], &c, 1) != 1) _exit(2);
            _exit(0);
        }
        close(result[1]);
        close(result[0]);
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) < 0) _exit(3);
        _exit(0); // the master goes when the test closes its pipe
    }
    close(result[1]);
    close(go[0]);
    std::string got;
    char c = 0;
    pollfd p{result[0], POLLIN, 0};
    if (poll(&p, 1, 10000) == 1 && read(result[0], &c, 1) == 1) got += c;
    close(go[1]); // the master ends
    int st = 0;
    waitpid(master, &st, 0);
    while (got.size() < 2 && poll(&p, 1, 10000) == 1 && read(result[0], &c, 1) == 1) got += c;
    close(result[0]);
    // The daemon was handed to this process (a subreaper): reap it.
    for (int i = 0; i < 200 && waitpid(-1, &st, WNOHANG) == 0; ++i) usleep(10000);
    return got;
}

TEST(CheckOrphan, AMasterStartedDaemonEndsWhenItsMasterHasGone) {
    // Orphans come to this process, which reaps them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    EXPECT_EQ(runDaemon(true), "ae");
    // A daemon started by hand has no master to lose.
    EXPECT_EQ(runDaemon(false), "an");
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
