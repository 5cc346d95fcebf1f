// Request and acknowledgement over loopback: the library's queue and
// listener against a bare socket client and server doing the same exchange
// (one record with the route word, the version and an int; an int back).
//
//   trans_bench [--requests N] [--seconds S] [--clients C]
//
// Prints transactions per second on one kept connection and with a new
// connection per request, both beside the bare sockets, and their ratios;
// each library figure twice, with the requests sealed with a cluster key
// (as daemons send them) and without (the seal switched off, this bench
// only), the better of three rounds each (the bare sockets too); then runs C clients against one
// daemon for S seconds and checks that no request is lost or doubled,
// printing the resident size at start and end.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/test_echo.h"

namespace {

constexpr int ECHO = 5;

// Requests the server saw, by id (load test).
std::vector<std::atomic<unsigned char>>* g_seen = nullptr;

struct EchoIn : tqtest::EchoIn {
    using tqtest::EchoIn::EchoIn;
    void received(int v) override {
        if (g_seen && v >= 0 && static_cast<size_t>(v) < g_seen->size()) (*g_seen)[static_cast<size_t>(v)]++;
    }
};

struct EchoOut : OutboundTransAction {
    int value;
    std::atomic<int>* done;
    std::atomic<int>* bad;
    EchoOut(int v, std::atomic<int>* d, std::atomic<int>* b)
        : OutboundTransAction(ECHO, TQ_SOCK_STREAM), value(v), done(d), bad(b) {
        setKinds(TQ_KIND_API, TQ_KIND_SCHEDD);
    }
    // The daemon runs in this process: the client side runs without the
    // global control hold, as a separate process would.
    void set_thread_control() override { tqtrans::loseControl(); }
    void do_command() override {
        TqStream& s = *stream();
        int v = value, ack = 0;
        if (!s.route(v) || !s.endofrecord(TRUE)) {
            setStatus(0);
            return;
        }
        s.decode();
        if (!s.route(ack)) {
            setStatus(0);
            return;
        }
        s.skiprecord();
        if (ack != value + 1 && bad) ++*bad;
        if (done) ++*done;
    }
    int reInit(int) override { return GIVE_UP; }
};

class BenchDaemon : public TqNetProcess {
public:
    BenchDaemon() : TqNetProcess(2) { commands_.set(ECHO, "Echo", &CommandDriver<EchoIn>::run); }
};

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

long rssKb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, rss = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- the library ----------------------------------------------------------------

double libraryKept(int port, int n) {
    auto* q = new MachineQueue("127.0.0.1", port, TQ_SOCK_STREAM);
    std::atomic<int> done{0}, bad{0};
    q->drain(); // all requests wait, then go as one batch on one connection
    for (int i = 0; i < n; ++i) q->enQueue(new EchoOut(i, &done, &bad));
    auto t = std::chrono::steady_clock::now();
    q->unBlockQueue();
    q->waitIdle(600000);
    double s = secondsSince(t);
    if (done != n || bad) std::printf("  library kept: %d of %d answered, %d wrong\n", done.load(), n, bad.load());
    q->rel_ref("bench");
    return n / s;
}

double libraryNewConnection(int port, int n) {
    auto* q = new MachineQueue("127.0.0.1", port, TQ_SOCK_STREAM);
    std::atomic<int> done{0}, bad{0};
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        q->enQueue(new EchoOut(i, &done, &bad));
        q->waitIdle(60000); // the batch ends: EOT, the connection closes
    }
    double s = secondsSince(t);
    if (done != n || bad) std::printf("  library new: %d of %d answered, %d wrong\n", done.load(), n, bad.load());
    q->rel_ref("bench");
    return n / s;
}

// ---- bare sockets ---------------------------------------------------------------

bool readAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void putWord(unsigned char* p, uint32_t w) {
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}
uint32_t getWord(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

struct BareServer {
    int fd = -1, port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    BareServer() {
        fd = tqsock::listenInet(0, TQ_SOCK_STREAM, &port, nullptr);
        thread = std::thread([this] {
            while (!stop) {
                if (tqsock::waitReadable(fd, 100) != 1) continue;
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([c] {
                    unsigned char req[16], ack[8];
                    while (readAll(c, req, sizeof req)) {
                        if (getWord(req + 4) == 0) break; // end of batch
                        putWord(ack, 0x80000004u);
                        putWord(ack + 4, getWord(req + 12) + 1);
                        if (::write(c, ack, sizeof ack) != sizeof ack) break;
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    ~BareServer() {
        stop = true;
        thread.join();
        ::close(fd);
    }
};

bool bareExchange(int c, int v) {
    unsigned char req[16], ack[8];
    putWord(req, 0x8000000Cu);
    putWord(req + 4, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, ECHO));
    putWord(req + 8, 204);
    putWord(req + 12, static_cast<uint32_t>(v));
    return ::write(c, req, sizeof req) == sizeof req && readAll(c, ack, sizeof ack) &&
           getWord(ack + 4) == static_cast<uint32_t>(v + 1);
}

void bareEnd(int c) {
    unsigned char eot[12];
    putWord(eot, 0x80000008u);
    putWord(eot + 4, 0);
    putWord(eot + 8, 204);
    if (::write(c, eot, sizeof eot) != sizeof eot) return;
}

double bareKept(int port, int n) {
    int c = tqsock::connectInet("127.0.0.1", port, TQ_SOCK_STREAM, 10000, nullptr);
    auto t = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += bareExchange(c, i);
    bareEnd(c);
    double s = secondsSince(t);
    ::close(c);
    if (ok != n) std::printf("  bare kept: %d of %d answered\n", ok, n);
    return n / s;
}

double bareNewConnection(int port, int n) {
    auto t = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < n; ++i) {
        int c = tqsock::connectInet("127.0.0.1", port, TQ_SOCK_STREAM, 10000, nullptr);
        ok += bareExchange(c, i);
        bareEnd(c);
        ::close(c);
    }
    double s = secondsSince(t);
    if (ok != n) std::printf("  bare new: %d of %d answered\n", ok, n);
    return n / s;
}

// ---- load -------------------------------------------------------------------------

int load(int port, int clients, int seconds) {
    constexpr size_t kMaxIds = 1 << 24;
    std::vector<std::atomic<unsigned char>> seenIds(kMaxIds);
    g_seen = &seenIds;
    std::atomic<int> next{0}, done{0}, bad{0}, refused{0};
    std::atomic<bool> stop{false};
    long rssStart = rssKb();
    auto t = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c)
        ts.emplace_back([&] {
            auto* q = new MachineQueue("127.0.0.1", port, TQ_SOCK_STREAM);
            while (!stop) {
                int id = next++;
                if (static_cast<size_t>(id) >= kMaxIds) break;
                if (!q->enQueue(new EchoOut(id, &done, &bad))) ++refused;
                q->waitIdle(60000);
            }
            q->rel_ref("bench");
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& th : ts) th.join();
    double s = secondsSince(t);
    long rssEnd = rssKb();
    int sent = std::min(next.load(), static_cast<int>(kMaxIds)), lost = 0, doubled = 0;
    for (int i = 0; i < sent; ++i) {
        unsigned char k = seenIds[static_cast<size_t>(i)];
        if (k == 0) ++lost;
        if (k > 1) ++doubled;
    }
    g_seen = nullptr;
    std::printf("load: %d clients, %.1f s, %d requests, %.0f per second\n", clients, s, sent, sent / s);
    std::printf("load: answered %d, wrong answers %d, refused %d, lost %d, doubled %d\n", done.load(), bad.load(),
                refused.load(), lost, doubled);
    std::printf("load: resident size %ld KiB at start, %ld KiB at end\n", rssStart, rssEnd);
    return (lost || doubled || bad || done != sent) ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    int requests = 20000, seconds = 30, clients = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        int v = std::atoi(argv[i + 1]);
        if (a == "--requests")
            requests = v;
        else if (a == "--seconds")
            seconds = v;
        else if (a == "--clients")
            clients = v;
        else {
            std::fprintf(stderr, "usage: %s [--requests N] [--seconds S] [--clients C]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    BenchDaemon daemon;
    daemon.settings().readTimeoutMs = 60000;
    int port = daemon.startStreamConnectionThread(0);
    if (port <= 0) return 1;
    BareServer bare;

    // A key of this process: the daemon and its clients share it, as the
    // daemons of a cluster share cluster.key.
    unsigned char key[tqwire::CLUSTER_KEY_SIZE];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i * 37 + 11);
    tqwire::installClusterKey(key);

    int fewer = std::max(1, requests / 10);
    // The seal on and off in turn, the better of three rounds each: the
    // machine is shared, and one slow round says nothing about the seal.
    double lk = 0, lkPlain = 0, ln = 0, lnPlain = 0, bk = 0, bn = 0;
    for (int round = 0; round < 3; ++round) {
        bk = std::max(bk, bareKept(bare.port, requests));
        bn = std::max(bn, bareNewConnection(bare.port, fewer));
        tqwire::setSealing(false);
        lkPlain = std::max(lkPlain, libraryKept(port, requests));
        lnPlain = std::max(lnPlain, libraryNewConnection(port, fewer));
        tqwire::setSealing(true);
        lk = std::max(lk, libraryKept(port, requests));
        ln = std::max(ln, libraryNewConnection(port, fewer));
    }
    std::printf("kept connection: library %.0f/s sealed, %.0f/s without the seal; bare sockets %.0f/s, ratio %.2f\n",
                lk, lkPlain, bk, lk / bk);
    std::printf("new connection:  library %.0f/s sealed, %.0f/s without the seal; bare sockets %.0f/s, ratio %.2f\n",
                ln, lnPlain, bn, ln / bn);
    BenchGoals goals;
    goals.atLeast("kept connection: library / bare sockets", lk / bk, 0.5);
    goals.atLeast("kept connection: sealed / without the seal", lk / lkPlain, 0.9);
    int rc = seconds > 0 ? load(port, clients, seconds) : 0;
    daemon.shutdown();
    int missed = goals.finish();
    return rc ? rc : missed;
}
