// tq_transtool: a daemon and a client of the class library's transactions,
// for the cluster tests (a test tool only).
//
//   tq_transtool serve PORT UDPPORT COMMDIR [MEMBER...]
//       serves code 5 (answers value + 1), 6 (the same, refused unless the
//       sender is a machine of the cluster: this host and the MEMBERs) and
//       8 (one-way: logs the value) on TCP, UDP and the Unix sockets
//       COMMDIR/trans_stream and COMMDIR/trans_dgram, until SIGTERM.
//   tq_transtool send HOST PORT CODE VALUE [tcp|udp] [TIMEOUT_MS]
//   tq_transtool sendunix PATH CODE VALUE [stream|dgram] [TIMEOUT_MS]
//       prints "answer N", "sent" or "failed: connect|exchange".
//   tq_transtool silent PORT
//       accepts connections and never answers.
//   tq_transtool forge HOST PORT good|replay|badtag
//       as a daemon holding the cluster key (run by root): asks HOST's
//       challenge and sends GetJobid (30) as a startd twice on one
//       connection, sealed: "good" seals each request for itself, "replay"
//       sends the first request's bytes again, "badtag" changes the tag of
//       the first.  Prints "answered" or "closed" for each request.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"
#include "tqrapi/trans/test_echo.h"

namespace {

struct EchoIn : tqtest::EchoIn {
    using tqtest::EchoIn::EchoIn;
    void received(int v) override {
        std::printf("echo %d from %s version %d\n", v, peer() ? peer()->name().c_str() : "?", remoteVersion());
        std::fflush(stdout);
    }
};

struct MembersOnlyIn : EchoIn {
    using EchoIn::EchoIn;
    int commandFilter() override {
        bool member = peer() && peer()->isClusterMember();
        if (!member) {
            std::printf("refused a request from %s\n", peer() ? peer()->name().c_str() : "?");
            std::fflush(stdout);
        }
        return member ? 0 : 1;
    }
};

struct RecordIn : InboundTransAction {
    RecordIn(TqStream& s, Machine* p) : InboundTransAction(s, p) {}
    void do_command() override {
        int v = 0;
        if (!stream()->route(v)) {
            setStatus(0);
            return;
        }
        std::printf("record %d from %s\n", v, peer() ? peer()->name().c_str() : "?");
        std::fflush(stdout);
    }
};

class Server : public TqNetProcess {
public:
    Server(int port, int udp, const char* comm, std::vector<std::string> members) : TqNetProcess(TQ_KIND_SCHEDD) {
        settings_.streamPort = port;
        settings_.dgramPort = udp;
        settings_.commDirectory = comm;
        settings_.unixStreamName = "trans_stream";
        settings_.unixDgramName = "trans_dgram";
        settings_.clusterMachines = std::move(members);
        settings_.readTimeoutMs = 5000;
    }
    void initCommandTable() override {
        commands_.set(5, "Echo", &CommandDriver<EchoIn>::run);
        commands_.set(6, "MembersOnly", &CommandDriver<MembersOnlyIn>::run);
        commands_.set(8, "Record", &CommandDriver<RecordIn>::run);
    }
    void startThreads() override {
        TqNetProcess::startThreads();
        std::printf("serving on %zu listeners\n", listeners().size());
        std::fflush(stdout);
    }
    void handleSigterm() override {
        std::printf("stopping\n");
        std::fflush(stdout);
        TqNetProcess::handleSigterm();
    }
    const char* myName() override { return "tq_transtool"; }
};

struct Client : TqSingleNetProcess {
    Client() : TqSingleNetProcess(0) {}
};

struct SendInt : OutboundTransAction {
    int value;
    int answer = 0;
    bool answered = false;
    int failure = -1;
    SendInt(int code, SocketType t, int v) : OutboundTransAction(code, t), value(v) {
        setKinds(TQ_KIND_API, TQ_KIND_SCHEDD);
    }
    void do_command() override {
        TqStream& s = *stream();
        int v = value;
        if (!s.route(v) || !s.endofrecord(TRUE)) {
            setStatus(0);
            return;
        }
        if (socketType() == TQ_SOCK_DGRAM) return;
        s.decode();
        if (!s.route(answer)) {
            setStatus(0);
            return;
        }
        s.skiprecord();
        answered = true;
    }
    int reInit(int why) override {
        failure = why;
        return GIVE_UP;
    }
};

int report(SendInt* tx) {
    int rc = 0;
    if (tx->failure >= 0) {
        std::printf("failed: %s\n", tx->failure == OutboundTransAction::FAIL_CONNECT ? "connect" : "exchange");
        rc = 1;
    } else if (tx->answered) {
        std::printf("answer %d\n", tx->answer);
    } else {
        std::printf("sent\n");
    }
    return rc;
}

int send(MachineQueue* q, int code, int value, SocketType type) {
    auto* tx = new SendInt(code, type, value);
    tx->get_ref("tq_transtool");
    q->enQueue(tx); // inline: done when it returns
    int rc = report(tx);
    tx->rel_ref("tq_transtool");
    q->rel_ref("tq_transtool");
    return rc;
}

// Reads whatever the peer sends within 3 s: true once bytes came, false
// when it closed (or nothing came).
bool answered(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return false;
    char buf[512];
    return ::recv(fd, buf, sizeof buf, 0) > 0;
}

int forge(const char* host, int port, const std::string& how) {
    if (!tqwire::haveClusterKey()) {
        std::printf("no cluster key\n");
        return 1;
    }
    std::string why;
    int fd = tqsock::connectInet(host, port, TQ_SOCK_STREAM, 5000, &why);
    if (fd < 0) {
        std::printf("failed: connect\n");
        return 1;
    }
    TqStream* s = tqwire::openStream(fd);
    tqwire::setTimeoutMs(*s, 5000);
    if (!tqwire::askChallenge(*s, 5000, &why)) {
        std::printf("failed: %s\n", why.c_str());
        tqwire::closeStream(s);
        return 1;
    }
    const unsigned char* challenge = s->senderProof().challenge;
    auto sealed = [&](uint64_t counter, bool badTag) {
        std::vector<unsigned char> head = {0, 0, 0, 0, 0, 0, 0, 204};
        uint32_t route = tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, 30) | tqwire::ROUTE_SEALED;
        for (int i = 0; i < 4; ++i) head[static_cast<size_t>(i)] = static_cast<unsigned char>(route >> (24 - 8 * i));
        unsigned char tag[32];
        tqwire::streamTag(challenge, counter, head.data(), nullptr, 0, tag);
        if (badTag) tag[0] ^= 1;
        std::vector<unsigned char> rec = {0x80, 0, 0, 8 + 8 + 32};
        rec.insert(rec.end(), head.begin(), head.end());
        for (int i = 7; i >= 0; --i) rec.push_back(static_cast<unsigned char>(counter >> (8 * i)));
        rec.insert(rec.end(), tag, tag + 32);
        return rec;
    };
    std::vector<unsigned char> first = sealed(1, how == "badtag");
    std::vector<unsigned char> second = how == "good" ? sealed(2, false) : first;
    int rc = 0;
    for (const auto& rec : {first, second}) {
        if (::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
            std::printf("closed\n");
            break;
        }
        bool a = answered(fd);
        std::printf("%s\n", a ? "answered" : "closed");
        if (!a) break;
    }
    std::fflush(stdout);
    tqwire::closeStream(s);
    return rc;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tq_transtool serve PORT UDPPORT COMMDIR [MEMBER...]\n"
                 "       tq_transtool send HOST PORT CODE VALUE [tcp|udp] [TIMEOUT_MS]\n"
                 "       tq_transtool sendunix PATH CODE VALUE [stream|dgram] [TIMEOUT_MS]\n"
                 "       tq_transtool silent PORT\n"
                 "       tq_transtool forge HOST PORT good|replay|badtag\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Run by root the tool holds the cluster key as a daemon does and its
    // requests prove it; run by another user they prove nothing.
    TqNetProcess::loadClusterKey(nullptr);
    if (argc < 3) return usage();
    std::string cmd = argv[1];
    if (cmd == "serve" && argc >= 5) {
        std::vector<std::string> members(argv + 5, argv + argc);
        Server s(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], members);
        int rc = s.main(argc, argv);
        std::printf("stopped\n");
        return rc;
    }
    if (cmd == "send" && argc >= 6) {
        Client c;
        SocketType t = (argc > 6 && std::string(argv[6]) == "udp") ? TQ_SOCK_DGRAM : TQ_SOCK_STREAM;
        int timeout = argc > 7 ? std::atoi(argv[7]) : 3000;
        auto* q = new MachineQueue(argv[2], std::atoi(argv[3]), t);
        q->setQueueParameters(timeout, 0, 0, timeout);
        return send(q, std::atoi(argv[4]), std::atoi(argv[5]), t);
    }
    if (cmd == "sendunix" && argc >= 5) {
        Client c;
        SocketType t = (argc > 5 && std::string(argv[5]) == "dgram") ? TQ_SOCK_DGRAM : TQ_SOCK_STREAM;
        int timeout = argc > 6 ? std::atoi(argv[6]) : 3000;
        auto* q = new MachineQueue(argv[2], t);
        q->setQueueParameters(timeout, 0, 0, timeout);
        return send(q, std::atoi(argv[3]), std::atoi(argv[4]), t);
    }
    if (cmd == "forge" && argc >= 5) return forge(argv[2], std::atoi(argv[3]), argv[4]);
    if (cmd == "silent") {
        int bound = 0;
        int fd = tqsock::listenInet(std::atoi(argv[2]), TQ_SOCK_STREAM, &bound, nullptr);
        if (fd < 0) return 1;
        std::vector<int> held;
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c >= 0) held.push_back(c);
        }
    }
    return usage();
}
