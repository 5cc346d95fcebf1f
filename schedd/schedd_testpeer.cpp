// Test tool for the schedd's cluster tests (never installed).
//
//   tq_schedd_testpeer cm|rm|master --record FILE [--port N]... [--keybase N]
//                      [--interval N] [--silent] [--drop]
//     A recording stand-in: the central manager (negotiator 9614 and
//     collector 9612), the resource manager (9618) or the master (9616).
//     One line per request: "<code> <name> from <peer> [items]".
//     --silent accepts requests and never answers them; --drop closes the
//     connection at once.
//   tq_schedd_testpeer send HOST PORT CODE [SENDER_KIND]
//     Sends one request with an empty body and prints "closed" once the
//     daemon closed the connection (or "open" after 5 seconds).
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// These settings are written only in main, before peer.main runs, and the request handlers just
// read them. That order is why they carry no lock; a setting changed while requests are served
// would need one.
std::string g_role;
std::string g_record;
int g_keyBase = 0x10000;
int g_interval = 0;
bool g_silent = false;
bool g_drop = false;
std::mutex g_recordLock;

// Opens, appends and closes for each line, so a test that polls the file sees a line as soon as
// this returns. The lock keeps lines from concurrent requests whole. If the file can't be opened,
// the line is dropped and the request goes on.
void record(const std::string& line) {
    std::lock_guard<std::mutex> g(g_recordLock);
    FILE* f = fopen(g_record.c_str(), "a");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

const char* nameOf(int code) {
    switch (code) {
        case 19: return "ScheddInfo";
        case 22: return "ScheddReset";
        case 24: return "ScheddShutdown";
        case 66: return "CMtimeout";
        default: return "unknown";
    }
}

// Holds the connection without answering until the sender gives up.
void holdSilently(TqStream& s) {
    int fd = tqwire::fd(s);
    // A quiet connection is held for at most 600 polls of 200 ms, about two minutes. A negative
    // descriptor returns at once.
    for (int i = 0; i < 600 && fd >= 0; ++i) {
        if (TqNetProcess::theTqNetProcess && TqNetProcess::theTqNetProcess->shuttingDown()) return;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char c;
            // The peek tells a closed or failed connection from waiting data without consuming it.
            // The read below then takes the bytes out, otherwise poll would report the same ones
            // again at once.
            if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
            // Data keep coming: swallow them without answering.
            char buf[512];
            if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
        }
    }
}

// Handles each registered code: it reads the items it knows from the body, records one line, and
// answers only where the role played would.
class RecordingTx : public InboundTransAction {
public:
    RecordingTx(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override {
        TqStream& s = *stream();
        int code = tqRouteCode(routeFlag());
        std::string line =
            std::to_string(code) + " " + nameOf(code) + " from " + (peer() ? peer()->name().c_str() : "unknown");
        if (g_drop) {
            record(line + " dropped");
            setStatus(0);
            return;
        }
        if (g_silent) {
            // Recorded before the hold, so a test can see the request arrive while its sender is
            // still waiting.
            record(line + " silent");
            holdSilently(s);
            setStatus(0);
            return;
        }
        tqwire::decode(s);
        if (code == 19) {
            string name;
            int v[12] = {0};
            bool ok = s.route(name) != 0;
            // The first failed read stops the loop and leaves the remaining values at zero, so a
            // short body is still recorded, with "drain 0" if the eleventh integer never came.
            for (int i = 0; ok && i < 12; ++i) ok = s.route(v[i]) != 0;
            line += std::string(" machine ") + name.c_str() + " drain " + std::to_string(v[10]);
        } else if (code == 66) {
            string cm;
            if (s.route(cm)) line += std::string(" cm ") + cm.c_str();
        }
        // Drops whatever the branches above left unread, which for codes 22 and 24 is the whole
        // body. The line is recorded before the answer goes out, so a sender that has its answer
        // can already find it in the file.
        tqwire::skipRecord(s);
        record(line);
        int answer = 0;
        // The answer depends on role and code together: a "cm" answers 19 with the interval and an
        // "rm" answers 22 with the key base. A 22 sent to a "master" is recorded but gets no
        // reply.
        bool answers = (code == 22 && g_role == "rm") || (code == 19 && g_role == "cm");
        if (code == 22) answer = g_keyBase;
        if (code == 19) answer = g_interval;
        if (answers) {
            tqwire::encode(s);
            if (!tqwire::routeInt(s, answer) || !tqwire::endRecord(s)) setStatus(0);
        }
    }
};

class Peer : public TqNetProcess {
public:
    Peer() : TqNetProcess(0) {}
    const char* myName() override { return "tq_schedd_testpeer"; }
    int netprocessStreamPort() override { return -1; }
    int netprocessDgramPort() override { return -1; }
    void initCommandTable() override {
        // All four codes share one handler, which recovers the code from the route word.
        for (int code : {19, 22, 24, 66}) commandTable().set(code, nameOf(code), &CommandDriver<RecordingTx>::run);
    }
    void startThreads() override {
        // A port that can't be opened ends the process with status 3, distinct from the 2 used for
        // bad arguments.
        for (int p : ports)
            if (startStreamConnectionThread(p) < 0) ::exit(3);
    }
    std::vector<int> ports;
};

// Returns 0 once "closed" or "open" is printed, and 2 when the request could not be sent.
int sendOne(const char* host, int port, int code, int senderKind) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* ai = nullptr;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &ai) != 0 || !ai) {
        fprintf(stderr, "cannot resolve %s\n", host);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        fprintf(stderr, "cannot connect to %s:%d\n", host, port);
        freeaddrinfo(ai);
        return 2;
    }
    freeaddrinfo(ai);
    TqStream* s = tqwire::openStream(fd);
    if (s) tqwire::setTimeoutMs(*s, 5000);
    // Up to 25 polls of 200 ms make the five seconds. Bytes that arrive are read and ignored; only
    // end of stream or a read error counts as closed.
    auto closedByPeer = [fd] {
        struct pollfd p = {fd, POLLIN, 0};
        for (int i = 0; i < 25; ++i) {
            if (poll(&p, 1, 200) > 0) {
                char buf[256];
                if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
            }
        }
        return false;
    };
    if (!s) {
        fprintf(stderr, "cannot send\n");
        return 2;
    }
    // A daemon that closes the connection at accept (a host outside the
    // cluster) never answers the challenge: that is its answer.
    if (!tqwire::askChallenge(*s, 5000)) {
        // Polls the raw descriptor, so it has to run before the stream is closed. A failed
        // challenge on a connection that stays open is reported as an error, not as "closed".
        const bool closed = closedByPeer();
        tqwire::closeStream(s);
        if (!closed) {
            fprintf(stderr, "cannot send\n");
            return 2;
        }
        printf("closed\n");
        return 0;
    }
    // Ending the record straight after the header is what makes the body empty.
    if (!tqwire::writeHeader(*s, tqRouteWord(senderKind, TQ_KIND_SCHEDD, code), TQ_PROTOCOL_CURRENT) ||
        !tqwire::endRecord(*s)) {
        fprintf(stderr, "cannot send\n");
        return 2;
    }
    const bool closed = closedByPeer();
    printf("%s\n", closed ? "closed" : "open");
    tqwire::closeStream(s);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // As a daemon: with the cluster key when it can be read (root).
    TqNetProcess::loadClusterKey(nullptr);
    if (argc >= 5 && std::string(argv[1]) == "send")
        return sendOne(argv[2], atoi(argv[3]), atoi(argv[4]), argc >= 6 ? atoi(argv[5]) : TQ_KIND_CM);
    if (argc < 2) {
        fprintf(stderr, "usage: %s cm|rm|master --record FILE [options] | send HOST PORT CODE\n", argv[0]);
        return 2;
    }
    g_role = argv[1];
    Peer peer;
    // An option that needs a value but comes last fails its bounds test and ends up as an unknown
    // argument. The key base is parsed with base 0, so 65536 and 0x10000 mean the same.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--record" && i + 1 < argc)
            g_record = argv[++i];
        else if (a == "--port" && i + 1 < argc)
            peer.ports.push_back(atoi(argv[++i]));
        else if (a == "--keybase" && i + 1 < argc)
            g_keyBase = static_cast<int>(strtol(argv[++i], nullptr, 0));
        else if (a == "--interval" && i + 1 < argc)
            g_interval = atoi(argv[++i]);
        else if (a == "--silent")
            g_silent = true;
        else if (a == "--drop")
            g_drop = true;
        else {
            fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (g_record.empty()) {
        fprintf(stderr, "--record FILE is needed\n");
        return 2;
    }
    // Ports given with --port replace the role's defaults: "cm --port 5000" listens on 5000 alone.
    // A role outside these three is accepted only with explicit ports.
    if (peer.ports.empty()) {
        if (g_role == "cm")
            peer.ports = {9614, 9612};
        else if (g_role == "rm")
            peer.ports = {9618};
        else if (g_role == "master")
            peer.ports = {9616};
        else
            return 2;
    }
    // Passes on only the program name, since the options were consumed above.
    return peer.main(argc > 0 ? 1 : 0, argv);
}
