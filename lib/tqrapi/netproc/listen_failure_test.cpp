// A daemon whose port another process holds ends at its start with exit
// code 1 and the reason, and opens nothing more (its Unix socket would
// replace the running daemon's).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/trans/TqSocket.h"

namespace {

class PortDaemon : public TqNetProcess {
public:
    PortDaemon(int stream, int dgram, const std::string& comm) : TqNetProcess(2), stream_(stream), dgram_(dgram) {
        settings_.commDirectory = comm;
    }
    int initialize(int, char**) override { return 0; }
    int config() override { return 0; }
    int netprocessStreamPort() override { return stream_; }
    int netprocessDgramPort() override { return dgram_; }
    const char* netprocessUnixPath() override { return "port_daemon_stream"; }
    const char* myName() override { return "PortDaemon"; }

private:
    int stream_, dgram_;
};

struct Ended {
    int status = -1;
    std::string err;
};

// Runs the daemon's main in a child; what it wrote on standard error and
// its wait status (a daemon that does not end within 10 s is killed).
Ended runDaemon(int stream, int dgram, const std::string& comm) {
    Ended e;
    int p[2];
    if (pipe(p) != 0) return e;
    pid_t pid = fork();
    if (pid == 0) {
        ::close(p[0]);
        dup2(p[1], STDERR_FILENO);
        PortDaemon d(stream, dgram, comm);
        _exit(d.main(0, nullptr) == 0 ? 0 : 3);
    }
    ::close(p[1]);
    char buf[512];
    for (;;) {
        pollfd pf{p[0], POLLIN, 0};
        if (poll(&pf, 1, 10000) <= 0) break;
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        e.err.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    if (waitpid(pid, &e.status, WNOHANG) != pid) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &e.status, 0);
    }
    return e;
}

TEST(ListenFailure, ATakenPortEndsTheDaemonWithTheReasonAndNothingMoreOpens) {
    char t[] = "/tmp/tq_listen_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string comm = t;
    int bound = 0;
    std::string why;
    const int held = tqsock::listenInet(0, TQ_SOCK_STREAM, &bound, &why);
    ASSERT_GE(held, 0) << why;
    int dbound = 0;
    const int dheld = tqsock::listenInet(0, TQ_SOCK_DGRAM, &dbound, &why);
    ASSERT_GE(dheld, 0) << why;
    struct Case {
        int stream, dgram;
        std::string reason;
    } cases[] = {
        {bound, 0, "PortDaemon: Not started: cannot listen on stream port " + std::to_string(bound) + ": "},
        {-1, dbound, "PortDaemon: Not started: cannot bind datagram port " + std::to_string(dbound) + ": "},
    };
    for (const Case& c : cases) {
        Ended e = runDaemon(c.stream, c.dgram, comm);
        EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 1) << e.status << ": " << e.err;
        EXPECT_NE(e.err.find(c.reason), std::string::npos) << e.err;
        struct stat st;
        EXPECT_NE(lstat((comm + "/port_daemon_stream").c_str(), &st), 0) << "the Unix socket was opened";
    }
    ::close(held);
    ::close(dheld);
    rmdir(comm.c_str());
}

} // namespace
