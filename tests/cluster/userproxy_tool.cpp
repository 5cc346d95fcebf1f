// tq_userproxy_tool: drives the schedd's user proxy channel (the schedd's
// own UserProxyProcess) against the installed tquserproxy, for the cluster
// test cluster.userproxy (a test tool only).
//   tq_userproxy_tool BIN delete USER FILE...
//   tq_userproxy_tool BIN copy USER SRC DST [SRC DST]...
//   tq_userproxy_tool BIN transfer FROM_USER TO_USER SRC DST [SRC DST]...
//   tq_userproxy_tool BIN reparse USER JCF STEPS
// Prints "rc=N" (for a transfer "send=N receive=M") and the error texts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "schedd/model/ZmJobModel.h"
#include "schedd/proxy/UserProxyProcess.h"
#include "tqrapi/job/Credential.h"

namespace {

ZmJob* jobOf(const char* user) {
    ZmJob* job = new ZmJob;
    job->get_ref("tool");
    Credential* c = Credential::ofLocalUser(user);
    if (!c) {
        std::fprintf(stderr, "no user %s\n", user);
        std::exit(2);
    }
    job->credential(*c);
    return job;
}

void printText(const char* what, const string& text) {
    std::printf("%s: %s\n", what, text.length() ? text.c_str() : "(none)");
}

// Waits until the proxy's waiting thread has dropped its reference.
void release(UserProxyProcess* p) {
    for (int i = 0; i < 1000 && p->display_ref() > 1; ++i) usleep(10000);
    p->rel_ref("tool");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s BIN delete|copy|transfer|reparse ...\n", argv[0]);
        return 2;
    }
    install_schedd_allocators();
    UserProxySettings s;
    s.bin = argv[1];
    s.localHost = "proxyhost";
    s.stderrTimeoutSeconds = 10;
    UserProxyProcess::configure(s);
    const std::string cmd = argv[2];
    Vector<string> a(0, 5), b(0, 5);
    if (cmd == "delete" || cmd == "copy") {
        ZmJob* job = jobOf(argv[3]);
        for (int i = 4; i < argc; ++i) ((cmd == "delete" || (i - 4) % 2 == 0) ? a : b).insert(string(argv[i]));
        string text;
        auto* p = new UserProxyProcess(cmd == "delete" ? "-d" : "-rw", job, text);
        p->get_ref("tool");
        int rc = cmd == "delete" ? p->deleteFiles(a) : p->copyLocalFiles(a, b, 1);
        std::printf("rc=%d\n", rc);
        printText("text", text);
        release(p);
        job->rel_ref("tool");
        return 0;
    }
    if (cmd == "transfer" && argc >= 7) {
        ZmJob* from = jobOf(argv[3]);
        ZmJob* to = jobOf(argv[4]);
        for (int i = 5; i < argc; ++i) ((i - 5) % 2 == 0 ? a : b).insert(string(argv[i]));
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 3;
        TqStream peerA(new FileDesc(sv[0], true), true), peerB(new FileDesc(sv[1], true), true);
        string textA, textB;
        auto* sender = new UserProxyProcess(&peerA, "-r", from, textA, -1);
        auto* receiver = new UserProxyProcess(&peerB, "-w", to, textB, -1);
        sender->get_ref("tool");
        receiver->get_ref("tool");
        int rcA = 99, rcB = 99;
        std::thread t([&] { rcB = receiver->receiveFiles(b, 1); });
        rcA = sender->sendFiles(a);
        // A sender that stops early leaves the receiver waiting on the peer:
        // the end of the connection ends its wait.
        if (rcA != 0) shutdown(sv[0], SHUT_RDWR);
        t.join();
        std::printf("send=%d receive=%d\n", rcA, rcB);
        printText("send text", textA);
        printText("receive text", textB);
        release(sender);
        release(receiver);
        from->rel_ref("tool");
        to->rel_ref("tool");
        return 0;
    }
    if (cmd == "reparse" && (argc == 6 || argc == 7)) {
        // The submit directory (default /tmp) travels as one argument of its
        // own, blanks and all.
        const char* dir = argc == 7 ? argv[6] : "/tmp";
        ZmJob* job = jobOf(argv[3]);
        std::vector<std::string> arg;
        std::string why;
        if (!UserProxyProcess::reparseArgument(dir, 9, "proxyhost", std::atoi(argv[5]), "/bin/true", 140, "", &arg,
                                               &why)) {
            std::printf("refused: %s\n", why.c_str());
            return 0;
        }
        string text;
        auto* p = new UserProxyProcess(nullptr, "-p", job, text, 140);
        p->operationWords(arg);
        p->get_ref("tool");
        int rc = p->spawnChild();
        if (rc == 0) rc = p->mergeJobObjects(argv[4], 0);
        std::printf("rc=%d steps=%d job=%d\n", rc, job->steps().size(), job->number);
        printText("text", text);
        release(p);
        job->rel_ref("tool");
        return 0;
    }
    std::fprintf(stderr, "bad command\n");
    return 2;
}
