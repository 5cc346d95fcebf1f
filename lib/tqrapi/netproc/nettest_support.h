// Shared pieces of the network tests: a daemon object with in-process
// listeners on ephemeral ports, and small request classes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/test_echo.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransWire.h"

namespace nettest {

// A listening TCP socket on 127.0.0.1 at an ephemeral port (its number in
// *port), or -1.
inline int listenLoopback(int* port, int backlog = 8) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t al = sizeof a;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &al) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A scripted peer on a loopback port: a thread accepts its connections and
// hands each to `serve`, which owns the descriptor, until the peer is
// destroyed.  A class that holds one declares it last, after what `serve`
// uses.
class LoopbackPeer {
public:
    explicit LoopbackPeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        fd_ = listenLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    void run() {
        while (!stop_) {
            if (tqsock::waitReadable(fd_, 20) != 1) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) serve_(c);
        }
    }

    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr int ECHO = 5;         // reads an int, answers it + 1
constexpr int REFUSED = 6;      // its filter refuses every request
constexpr int FAILING = 7;      // reads an int and marks the exchange failed
constexpr int RECORD = 8;       // reads an int, answers nothing (datagrams)
constexpr int SLOW = 9;         // holds the global control lock for a while
constexpr int PARALLEL = 10;    // the same without the lock
constexpr int TWO_RECORDS = 11; // reads an int, answers 1, reads a second record

struct Seen {
    std::mutex lock;
    std::vector<int> values;
    std::vector<int> versions;
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    void add(int v, int version) {
        std::lock_guard<std::mutex> g(lock);
        values.push_back(v);
        versions.push_back(version);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return values.size();
    }
    void reset() {
        std::lock_guard<std::mutex> g(lock);
        values.clear();
        versions.clear();
        inside = 0;
        maxInside = 0;
    }
};
inline Seen& seen() {
    static Seen s;
    return s;
}

// Two ends of a local connection, each a record stream with a bounded read
// (3 s): `ours` for the code under test, `peer` for the test's side.
struct StreamPair {
    TqStream* ours = nullptr;
    TqStream* peer = nullptr;
    StreamPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        ours = tqwire::openStream(fds[0]);
        peer = tqwire::openStream(fds[1]);
        tqwire::setTimeoutMs(*ours, 3000);
        tqwire::setTimeoutMs(*peer, 3000);
    }
    ~StreamPair() {
        if (ours) tqwire::closeStream(ours);
        if (peer) tqwire::closeStream(peer);
    }
    StreamPair(const StreamPair&) = delete;
    StreamPair& operator=(const StreamPair&) = delete;
};

// A client's side of one request on `peer`: the header with `route` and
// version 204, `body` routed and its record ended, then the one integer of
// the answer into *answer (left as it is when none comes).  Run it on a
// thread of its own while the test serves the other end.
inline void sendElementReadInt(TqStream& peer, uint32_t route, Element* body, int* answer) {
    tqwire::encode(peer);
    if (!tqwire::writeHeader(peer, route, 204)) return;
    Element* e = body;
    if (!tq_route_item(peer, e) || !tqwire::endRecord(peer)) return;
    tqwire::decode(peer);
    int v = 0;
    if (tqwire::skipRecord(peer) && tqwire::routeInt(peer, v)) *answer = v;
}

inline bool waitFor(const std::function<bool()>& cond, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// The echo request, recording what it read.
struct EchoIn : tqtest::EchoIn {
    using tqtest::EchoIn::EchoIn;
    void received(int v) override { seen().add(v, remoteVersion()); }
};

struct RefusedIn : EchoIn {
    using EchoIn::EchoIn;
    int commandFilter() override { return 1; }
};

struct FailingIn : InboundTransAction {
    FailingIn(TqStream& s, Machine* p) : InboundTransAction(s, p) {}
    void do_command() override {
        int v = 0;
        stream()->route(v);
        setStatus(0);
    }
};

struct RecordIn : InboundTransAction {
    RecordIn(TqStream& s, Machine* p) : InboundTransAction(s, p) {}
    void do_command() override {
        int v = 0;
        if (stream()->route(v))
            seen().add(v, remoteVersion());
        else
            setStatus(0);
    }
};

// Counts how many run at once.
struct SlowIn : EchoIn {
    using EchoIn::EchoIn;
    void do_command() override {
        int now = ++seen().inside;
        int prev = seen().maxInside.load();
        while (now > prev && !seen().maxInside.compare_exchange_weak(prev, now)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        --seen().inside;
        EchoIn::do_command();
    }
};

// A request of two records with an answer between them, as a submission
// is (the job, then its files): reads an int, answers 1, reads an int of
// the next record and answers it + 1.
struct TwoRecordsIn : InboundTransAction {
    TwoRecordsIn(TqStream& s, Machine* p) : InboundTransAction(s, p) {}
    void set_thread_control() override { tqtrans::loseControl(); }
    void do_command() override {
        TqStream& s = *stream();
        int v = 0, one = 1;
        if (!s.route(v) || (s.encode(), !s.route(one)) || !s.endofrecord(TRUE)) {
            setStatus(0);
            return;
        }
        s.decode();
        s.skiprecord();
        if (!s.route(v)) {
            seen().add(-1, 0); // the second record did not come
            setStatus(0);
            return;
        }
        seen().add(v, remoteVersion());
        s.encode();
        int ack = v + 1;
        if (!s.route(ack) || !s.endofrecord(TRUE)) setStatus(0);
    }
};

struct ParallelIn : SlowIn {
    using SlowIn::SlowIn;
    void set_thread_control() override { tqtrans::loseControl(); }
};

// A request that sends an int and, for stream sockets, reads the ack.
struct SendInt : OutboundTransAction {
    int value;
    int* answer;
    std::atomic<int>* deleted;
    std::vector<int> reInitAnswers; // consumed in order; RETRY when empty
    std::vector<int>* reInitCalls;
    SendInt(int code, SocketType t, int v, int* ans = nullptr, std::atomic<int>* del = nullptr,
            std::vector<int>* calls = nullptr)
        : OutboundTransAction(code, t), value(v), answer(ans), deleted(del), reInitCalls(calls) {
        setKinds(TQ_KIND_SCHEDD, TQ_KIND_STARTD);
    }
    ~SendInt() override {
        if (deleted) ++*deleted;
    }
    // The listener runs in this same process: the client side runs without
    // the global control hold, as a peer process would.
    void set_thread_control() override { tqtrans::loseControl(); }
    void do_command() override {
        TqStream& s = *stream();
        int v = value;
        if (!s.route(v) || !s.endofrecord(TRUE)) {
            setStatus(0);
            return;
        }
        if (socketType() == TQ_SOCK_DGRAM) return;
        s.decode();
        int ack = 0;
        if (!s.route(ack)) {
            setStatus(0);
            return;
        }
        s.skiprecord();
        if (answer) *answer = ack;
    }
    int reInit(int failure) override {
        if (reInitCalls) reInitCalls->push_back(failure);
        if (reInitAnswers.empty()) return RETRY;
        int a = reInitAnswers.front();
        reInitAnswers.erase(reInitAnswers.begin());
        return a;
    }
};

class TestDaemon : public TqNetProcess {
public:
    TestDaemon() : TqNetProcess(2) {
        settings_.ephemeralPorts = true;
        settings_.readTimeoutMs = 2000;
        initCommandTable();
    }
    // Shut down before the object goes: the listener and the pool call its
    // hooks until then.
    ~TestDaemon() override { shutdown(); }
    void initCommandTable() override {
        commands_.set(ECHO, "Echo", &CommandDriver<EchoIn>::run);
        commands_.set(REFUSED, "Refused", &CommandDriver<RefusedIn>::run);
        commands_.set(FAILING, "Failing", &CommandDriver<FailingIn>::run);
        commands_.set(RECORD, "Record", &CommandDriver<RecordIn>::run);
        commands_.set(SLOW, "Slow", &CommandDriver<SlowIn>::run);
        commands_.set(PARALLEL, "Parallel", &CommandDriver<ParallelIn>::run);
        commands_.set(TWO_RECORDS, "TwoRecords", &CommandDriver<TwoRecordsIn>::run);
    }
    const char* myName() override { return "TestDaemon"; }
    NetProcessSettings& netSettings() { return settings_; }
};

// A raw client for writing exact bytes.
struct RawClient {
    int fd = -1;
    explicit RawClient(int port) {
        std::string why;
        fd = tqsock::connectInet("127.0.0.1", port, TQ_SOCK_STREAM, 2000, &why);
    }
    // Takes a connected socket of any kind.
    struct Adopt {};
    RawClient(Adopt, int connected) : fd(connected) {}
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    // One record: mark, route word, version, ints.
    void sendRecord(uint32_t route, int version, std::vector<int> body, bool last = true) {
        std::vector<uint32_t> words{route, static_cast<uint32_t>(version)};
        for (int b : body) words.push_back(static_cast<uint32_t>(b));
        std::vector<unsigned char> bytes;
        uint32_t mark = static_cast<uint32_t>(words.size() * 4) | (last ? 0x80000000u : 0);
        auto put = [&](uint32_t w) {
            for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<unsigned char>(w >> (8 * i)));
        };
        put(mark);
        for (uint32_t w : words) put(w);
        sendBytes(bytes.data(), bytes.size());
    }
    void sendBytes(const void* p, size_t n) { ASSERT_EQ(::send(fd, p, n, MSG_NOSIGNAL), static_cast<ssize_t>(n)); }
    // Reads one answer record of one int; false on EOF or time-out.
    bool readInt(int* v, int timeoutMs = 2000) {
        unsigned char b[8];
        size_t got = 0;
        while (got < 8) {
            if (tqsock::waitReadable(fd, timeoutMs) != 1) return false;
            ssize_t n = ::recv(fd, b + got, 8 - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        *v = static_cast<int>((uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7]);
        return true;
    }
    // True when the server closed the connection within the time.
    bool closedByPeer(int timeoutMs = 3000) {
        if (tqsock::waitReadable(fd, timeoutMs) != 1) return false;
        char c;
        return ::recv(fd, &c, 1, 0) == 0;
    }
};

// Listeners on 127.0.0.2 ... 127.0.0.(n+1), all on one port, each accepted
// connection handed to `serve` on a thread of its own: the machines of a
// tree of daemons in one process.  Stops (and closes) at destruction.
class LoopbackNodes {
public:
    using Serve = std::function<void(int fd, const struct sockaddr* from, socklen_t len)>;
    explicit LoopbackNodes(Serve serve) : serve_(std::move(serve)) {}
    ~LoopbackNodes() { stop(); }
    LoopbackNodes(const LoopbackNodes&) = delete;
    LoopbackNodes& operator=(const LoopbackNodes&) = delete;

    // Adds n listeners; "" when they listen, else what failed.
    std::string start(int n) {
        for (int i = 0; i < n; ++i) {
            std::string addr = "127.0.0." + std::to_string(names_.size() + 2);
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return "socket: " + std::string(strerror(errno));
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            struct sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port_));
            inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
            if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
                std::string why = addr + ": " + strerror(errno);
                ::close(fd);
                return why;
            }
            if (port_ == 0) {
                socklen_t l = sizeof a;
                getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &l);
                port_ = ntohs(a.sin_port);
            }
            fds_.push_back(fd);
            names_.push_back(addr);
            acceptors_.emplace_back([this, fd] {
                while (!stop_) {
                    if (tqsock::waitReadable(fd, 50) != 1) continue;
                    struct sockaddr_storage ss;
                    socklen_t sl = sizeof ss;
                    int c = accept4(fd, reinterpret_cast<struct sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
                    if (c < 0) continue;
                    ++accepted_;
                    {
                        std::lock_guard<std::mutex> g(servingLock_);
                        serving_.insert(c);
                    }
                    std::thread([this, c, ss, sl] {
                        serve_(c, reinterpret_cast<const struct sockaddr*>(&ss), sl);
                        std::lock_guard<std::mutex> g(servingLock_);
                        serving_.erase(c);
                        servingDone_.notify_all();
                    }).detach();
                }
            });
        }
        return "";
    }
    // Stops accepting, closes the listeners, and ends the connections still
    // served (their sockets shut down), waiting until every serving thread
    // is done with the daemon, at most 10 s.
    void stop() {
        stop_ = true;
        for (auto& t : acceptors_)
            if (t.joinable()) t.join();
        acceptors_.clear();
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        std::unique_lock<std::mutex> g(servingLock_);
        for (int c : serving_) ::shutdown(c, SHUT_RDWR);
        servingDone_.wait_for(g, std::chrono::seconds(10), [this] { return serving_.empty(); });
    }
    int port() const { return port_; }
    const std::vector<std::string>& names() const { return names_; }
    // The connections the nodes have taken so far.
    int accepted() const { return accepted_.load(); }
    // Ends the connections being served from the nodes' side, as a daemon
    // that ends closes them, while the nodes go on listening.
    void cutConnections() {
        std::lock_guard<std::mutex> g(servingLock_);
        for (int c : serving_) ::shutdown(c, SHUT_RDWR);
    }
    // Whether every serving thread has ended within `ms`.
    bool waitUnserved(int ms) {
        std::unique_lock<std::mutex> g(servingLock_);
        return servingDone_.wait_for(g, std::chrono::milliseconds(ms), [this] { return serving_.empty(); });
    }

private:
    Serve serve_;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::vector<int> fds_;
    std::vector<std::string> names_;
    std::vector<std::thread> acceptors_;
    std::atomic<bool> stop_{false};
    std::mutex servingLock_;
    std::condition_variable servingDone_;
    std::set<int> serving_; // connections whose serving thread runs
};

} // namespace nettest
