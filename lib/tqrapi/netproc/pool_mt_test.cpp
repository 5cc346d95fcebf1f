// The connection pool: idle connections hold no thread, busy ones spread
// over workers, the cap is shared among peers, one peer cannot keep
// another waiting, and shut-down ends everything it holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>

#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/ConnectionPool.h"
#include "tqrapi/netproc/nettest_support.h"

using namespace nettest;

namespace {

// A pool over socket pairs.  serve reads one byte per request (the byte is
// the request) and can be held at a gate; the far ends stay with the test.
class PoolFixture : public testing::Test {
protected:
    struct Far {
        int fd;
        std::string peer;
    };
    void SetUp() override { makePool(); }
    void TearDown() override {
        pool_.reset();
        for (int fd : far_) ::close(fd);
    }
    void makePool() {
        ConnectionPool::Hooks h;
        h.serve = [this](PooledConnection& c) {
            char b = 0;
            if (::read(c.fd, &b, 1) != 1) return ConnectionPool::CLOSE;
            {
                std::unique_lock<std::mutex> g(m_);
                order_.push_back(c.peer);
                ++inside_;
                maxInside_ = std::max(maxInside_, inside_);
                cv_.notify_all();
                cv_.wait(g, [&] { return open_; });
                --inside_;
            }
            return ConnectionPool::KEEP;
        };
        h.release = [this](PooledConnection& c) {
            std::lock_guard<std::mutex> g(m_);
            released_.push_back(c.peer);
            ::close(c.fd);
        };
        h.startThread = [this](std::function<void()> body, std::string* why) {
            if (threadLimit_ >= 0 && threadsMade_ >= threadLimit_) {
                *why = "no more threads in this test";
                return false;
            }
            ++threadsMade_;
            std::thread(std::move(body)).detach();
            return true;
        };
        h.noThread = [this](PooledConnection&, const std::string&) { ++noThread_; };
        pool_ = std::make_unique<ConnectionPool>(std::move(h));
    }
    // A connection of `peer` in `group`; answers the verdict and keeps the
    // far end (or closes both when refused).
    ConnectionPool::Verdict connect(const std::string& peer, int cap, int group = 0, bool privileged = false,
                                    int* farFd = nullptr) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        auto v = pool_->admit(sv[0], group, peer, privileged, cap, 60000, nullptr);
        if (v != ConnectionPool::ADMITTED) {
            ::close(sv[0]);
            ::close(sv[1]);
            return v;
        }
        far_.push_back(sv[1]);
        farPeer_[sv[1]] = peer;
        if (farFd) *farFd = sv[1];
        return v;
    }
    void openGate() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool waitInside(int n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(5), [&] { return inside_ >= n; });
    }
    std::set<std::string> closedPeers() {
        std::set<std::string> out;
        for (int fd : far_) {
            char c;
            if (tqsock::waitReadable(fd, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) out.insert(farPeer_[fd]);
        }
        return out;
    }

    std::unique_ptr<ConnectionPool> pool_;
    std::vector<int> far_;
    std::map<int, std::string> farPeer_;
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int inside_ = 0, maxInside_ = 0;
    std::vector<std::string> order_, released_;
    std::atomic<int> threadsMade_{0};
    int threadLimit_ = -1;
    std::atomic<int> noThread_{0};
};

TEST_F(PoolFixture, IdleConnectionsHoldNoThreadAndBusyOnesSpreadOverWorkers) {
    for (int i = 0; i < 200; ++i) ASSERT_EQ(connect("idle", 1000), ConnectionPool::ADMITTED);
    EXPECT_EQ(pool_->count(), 200);
    EXPECT_EQ(pool_->workers(), 0);
    EXPECT_EQ(threadsMade_.load(), 0);

    // Eight requests held inside serve at once: each is on a worker of its
    // own, and the idle connections beside them still need none.
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
        int fd = -1;
        ASSERT_EQ(connect("busy" + std::to_string(i), 1000, 0, false, &fd), ConnectionPool::ADMITTED);
        fds.push_back(fd);
    }
    for (int fd : fds) ASSERT_EQ(::write(fd, "r", 1), 1);
    ASSERT_TRUE(waitInside(8));
    EXPECT_EQ(pool_->busy(), 8);
    EXPECT_LE(threadsMade_.load(), 8);
    openGate();

    // Kept connections carry further requests, on the workers already made.
    ASSERT_TRUE(waitFor([&] { return pool_->busy() == 0; }));
    int made = threadsMade_.load();
    for (int round = 0; round < 5; ++round)
        for (int fd : fds) ASSERT_EQ(::write(fd, "r", 1), 1);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(m_);
        return order_.size() == 8u * 6u;
    }));
    EXPECT_EQ(threadsMade_.load(), made);
    EXPECT_EQ(pool_->count(), 208);
}

TEST_F(PoolFixture, TheCapIsSharedAmongPeers) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> held; // peer, idle connections, in order
        std::string newcomer;
        bool privileged;
        ConnectionPool::Verdict verdict;
        std::string evicted; // whose connection made room, if any
    };
    const int cap = 6;
    const Case cases[] = {
        {"below the cap any peer gets in", {{"a", 5}}, "a", false, ConnectionPool::ADMITTED, ""},
        {"one peer may take the whole cap alone", {{"a", 6}}, "a", false, ConnectionPool::OVER_CAP, ""},
        {"a new peer gets the place of the one that holds the most",
         {{"a", 6}},
         "b",
         false,
         ConnectionPool::ADMITTED,
         "a"},
        {"the heaviest peer gives, not the first", {{"a", 1}, {"b", 5}}, "c", false, ConnectionPool::ADMITTED, "b"},
        {"a peer at its share gets nothing more", {{"a", 3}, {"b", 3}}, "b", false, ConnectionPool::OVER_CAP, ""},
        {"four peers: one place each at least",
         {{"a", 2}, {"b", 2}, {"c", 2}},
         "d",
         false,
         ConnectionPool::ADMITTED,
         "a"},
        {"a privileged peer always gets in",
         {{"a", 2}, {"b", 2}, {"c", 2}},
         "root",
         true,
         ConnectionPool::ADMITTED,
         "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pool_.reset();
        for (int fd : far_) ::close(fd);
        far_.clear();
        released_.clear();
        makePool();
        for (auto& h : c.held)
            for (int i = 0; i < h.second; ++i) ASSERT_EQ(connect(h.first, cap), ConnectionPool::ADMITTED);
        EXPECT_EQ(connect(c.newcomer, cap, 0, c.privileged), c.verdict);
        std::lock_guard<std::mutex> g(m_);
        if (c.evicted.empty()) {
            EXPECT_TRUE(released_.empty());
        } else {
            EXPECT_EQ(released_, std::vector<std::string>{c.evicted});
        }
        EXPECT_LE(pool_->count(), cap);
    }

    // Groups count apart, and privileged peers have a reserve beyond the
    // cap when no one else holds an idle place to give.
    pool_.reset();
    makePool();
    for (int i = 0; i < cap; ++i) ASSERT_EQ(connect("a", cap, 0), ConnectionPool::ADMITTED);
    EXPECT_EQ(connect("a", cap, 1), ConnectionPool::ADMITTED);
    for (int i = 0; i < cap; ++i) ASSERT_EQ(connect("root", cap, 2, true), ConnectionPool::ADMITTED);
    for (int i = 0; i < ConnectionPool::kPrivilegedReserve; ++i)
        ASSERT_EQ(connect("root", cap, 2, true), ConnectionPool::ADMITTED);
    EXPECT_EQ(connect("root", cap, 2, true), ConnectionPool::OVER_CAP);
    EXPECT_EQ(connect("user", cap, 2), ConnectionPool::OVER_CAP);
}

TEST_F(PoolFixture, APeerWithManyRequestsCannotKeepAnotherWaiting) {
    // One worker only: the hog's 20 requests and then one of another peer
    // queue behind the request being served.
    threadLimit_ = 1;
    std::vector<int> hog;
    for (int i = 0; i < 21; ++i) {
        int fd = -1;
        ASSERT_EQ(connect("hog", 100, 0, false, &fd), ConnectionPool::ADMITTED);
        hog.push_back(fd);
    }
    int other = -1;
    ASSERT_EQ(connect("other", 100, 0, false, &other), ConnectionPool::ADMITTED);
    ASSERT_EQ(::write(hog[0], "r", 1), 1);
    ASSERT_TRUE(waitInside(1));
    for (size_t i = 1; i < hog.size(); ++i) ASSERT_EQ(::write(hog[i], "r", 1), 1);
    ASSERT_EQ(::write(other, "r", 1), 1);
    ASSERT_TRUE(waitFor([&] { return pool_->readyCount() == 21; }));
    openGate();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(m_);
        return order_.size() == 22u;
    }));
    std::lock_guard<std::mutex> g(m_);
    auto at = std::find(order_.begin(), order_.end(), "other") - order_.begin();
    EXPECT_LE(at, 2) << "the other peer was served after " << at << " of the hog's requests";
    EXPECT_EQ(threadsMade_.load(), 1);
}

TEST_F(PoolFixture, WithoutAnyThreadAReadyConnectionIsClosed) {
    threadLimit_ = 0;
    int fd = -1;
    ASSERT_EQ(connect("p", 10, 0, false, &fd), ConnectionPool::ADMITTED);
    ASSERT_EQ(::write(fd, "r", 1), 1);
    ASSERT_TRUE(waitFor([&] { return pool_->count() == 0; }));
    EXPECT_EQ(noThread_.load(), 1);
    EXPECT_EQ(closedPeers(), std::set<std::string>{"p"});
}

// Requests that follow an answer at once (already waiting behind it) are
// served in order by the worker that answered; a peer that then closes is
// released the ordinary way, and one that stays quiet goes back to idle.
TEST_F(PoolFixture, RequestsBehindAnAnswerAreServedAndAClosedPeerReleased) {
    openGate();
    int quiet = -1, closing = -1;
    ASSERT_EQ(connect("quiet", 100, 0, false, &quiet), ConnectionPool::ADMITTED);
    ASSERT_EQ(connect("closing", 100, 0, false, &closing), ConnectionPool::ADMITTED);
    ASSERT_EQ(::write(quiet, "qqq", 3), 3);
    ASSERT_EQ(::write(closing, "ccc", 3), 3);
    ::shutdown(closing, SHUT_WR);
    auto served = [&](const std::string& peer) {
        std::lock_guard<std::mutex> g(m_);
        return std::count(order_.begin(), order_.end(), peer);
    };
    ASSERT_TRUE(waitFor([&] { return served("quiet") == 3 && served("closing") == 3; }));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(m_);
        return released_ == std::vector<std::string>{"closing"};
    }));
    ASSERT_TRUE(waitFor([&] { return pool_->busy() == 0 && pool_->count() == 1; }));
    // The quiet one is idle again and still served.
    ASSERT_EQ(::write(quiet, "q", 1), 1);
    ASSERT_TRUE(waitFor([&] { return served("quiet") == 4; }));
}

// A new connection goes straight to the idle worker, which serves its
// first request when it follows the connect; one that stays quiet goes to
// the poller without holding the worker (the pool's one worker still serves
// another peer), is served once it speaks, and one that closes is released.
TEST_F(PoolFixture, ANewConnectionGoesToAnIdleWorkerWithoutHoldingIt) {
    openGate();
    threadLimit_ = 1;
    auto served = [&](const std::string& peer) {
        std::lock_guard<std::mutex> g(m_);
        return std::count(order_.begin(), order_.end(), peer);
    };
    int first = -1;
    ASSERT_EQ(connect("first", 100, 0, false, &first), ConnectionPool::ADMITTED);
    ASSERT_EQ(::write(first, "r", 1), 1);
    ASSERT_TRUE(waitFor([&] { return served("first") == 1 && pool_->busy() == 0; }));
    ASSERT_EQ(pool_->workers(), 1);

    int eager = -1, quiet = -1, closing = -1, other = -1;
    ASSERT_EQ(connect("eager", 100, 0, false, &eager), ConnectionPool::ADMITTED);
    ASSERT_EQ(::write(eager, "r", 1), 1);
    ASSERT_TRUE(waitFor([&] { return served("eager") == 1; }));
    ASSERT_TRUE(waitFor([&] { return pool_->busy() == 0; }));
    ASSERT_EQ(connect("quiet", 100, 0, false, &quiet), ConnectionPool::ADMITTED);
    // Well past the worker's moment of waiting for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * ConnectionPool::kAnswerLingerMs));
    ASSERT_EQ(connect("other", 100, 0, false, &other), ConnectionPool::ADMITTED);
    ASSERT_EQ(::write(other, "r", 1), 1);
    ASSERT_TRUE(waitFor([&] { return served("other") == 1; }));
    ASSERT_EQ(::write(quiet, "rr", 2), 2);
    ASSERT_TRUE(waitFor([&] { return served("quiet") == 2; }));
    ASSERT_TRUE(waitFor([&] { return pool_->busy() == 0; }));
    ASSERT_EQ(connect("closing", 100, 0, false, &closing), ConnectionPool::ADMITTED);
    ::shutdown(closing, SHUT_WR);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(m_);
        return released_ == std::vector<std::string>{"closing"};
    }));
    EXPECT_EQ(pool_->count(), 4);
    EXPECT_EQ(threadsMade_.load(), 1);
    EXPECT_EQ(noThread_.load(), 0);
}

TEST_F(PoolFixture, ShutdownEndsIdleAndBusyConnections) {
    // A request that reads on: its read ends only when the socket is shut.
    pool_.reset();
    ConnectionPool::Hooks h;
    std::atomic<bool> reading{false};
    h.serve = [&](PooledConnection& c) {
        char b[2];
        reading = true;
        ssize_t n = ::recv(c.fd, b, 2, MSG_WAITALL);
        (void)n;
        return ConnectionPool::KEEP;
    };
    h.release = [&](PooledConnection& c) { ::close(c.fd); };
    h.startThread = [](std::function<void()> body, std::string*) {
        std::thread(std::move(body)).detach();
        return true;
    };
    std::atomic<int> stalled{0};
    h.stillBusy = [&](int) { ++stalled; };
    pool_ = std::make_unique<ConnectionPool>(std::move(h));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(connect("idle", 100), ConnectionPool::ADMITTED);
    int busyFar = -1;
    ASSERT_EQ(connect("reader", 100, 0, false, &busyFar), ConnectionPool::ADMITTED);
    ASSERT_EQ(::write(busyFar, "x", 1), 1);
    ASSERT_TRUE(waitFor([&] { return reading.load() && pool_->busy() == 1; }));
    pool_->shutdown(std::chrono::seconds(20));
    EXPECT_EQ(pool_->count(), 0);
    EXPECT_EQ(pool_->workers(), 0);
    EXPECT_EQ(stalled.load(), 0);
    EXPECT_EQ(closedPeers(), (std::set<std::string>{"idle", "reader"}));
    EXPECT_EQ(connect("late", 100), ConnectionPool::STOPPED);
}

// Over TCP: peers by address.  127.0.0.2 holds every place; 127.0.0.1 is
// still served at once, and the holder's fifth connection is refused.
class LimitedDaemon : public TestDaemon {};

int connectFrom(const char* from, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(PoolDaemon, AHostHoldingEveryPlaceDoesNotKeepAnotherOut) {
    Machine::clearIndex();
    auto d = std::make_unique<LimitedDaemon>();
    d->settings().maxConnections = 4;
    int port = d->startStreamConnectionThread(0);
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<RawClient>> hog;
    for (int i = 0; i < 4; ++i) {
        int fd = connectFrom("127.0.0.2", port);
        ASSERT_GE(fd, 0);
        hog.push_back(std::make_unique<RawClient>(RawClient::Adopt{}, fd));
    }
    ASSERT_TRUE(waitFor([&] { return d->peerConnections(false, "127.0.0.2") == 4; }));
    {
        RawClient more(RawClient::Adopt{}, connectFrom("127.0.0.2", port));
        EXPECT_TRUE(more.closedByPeer(1500));
    }
    EXPECT_EQ(d->refusals().overCap.load(), 1);
    for (int v : {10, 20}) {
        RawClient c(port);
        c.sendRecord(tqRouteWord(2, 4, ECHO), 204, {v});
        int a = 0;
        ASSERT_TRUE(c.readInt(&a, 1500));
        EXPECT_EQ(a, v + 1);
    }
    // Each newcomer took the place of one of the holder's idle ones.
    int closed = 0;
    for (auto& h : hog) closed += h->closedByPeer(0) ? 1 : 0;
    EXPECT_GE(closed, 1);
    EXPECT_EQ(d->refusals().evicted.load(), closed);
    d->shutdown();
    d.reset();
}

// A peer may send its next request, or the end of its batch, before it has
// read an answer: each is served at once, none waits for the idle time-out.
TEST(PoolDaemon, RequestsSentAheadAreServedAtOnce) {
    Machine::clearIndex();
    TestDaemon d;
    d.settings().readTimeoutMs = 30000;
    int port = d.startStreamConnectionThread(0);
    ASSERT_GT(port, 0);
    RawClient c(port);
    // Three requests and the end of the batch in one write.
    std::vector<unsigned char> all;
    auto record = [&](std::vector<uint32_t> words) {
        uint32_t mark = static_cast<uint32_t>(words.size() * 4) | 0x80000000u;
        for (int i = 3; i >= 0; --i) all.push_back(static_cast<unsigned char>(mark >> (8 * i)));
        for (uint32_t w : words)
            for (int i = 3; i >= 0; --i) all.push_back(static_cast<unsigned char>(w >> (8 * i)));
    };
    for (int v : {1, 2, 3}) record({tqRouteWord(2, 4, ECHO), 204, static_cast<uint32_t>(v)});
    record({tqRouteWord(2, 4, 0), 204});
    c.sendBytes(all.data(), all.size());
    for (int v : {1, 2, 3}) {
        int a = 0;
        ASSERT_TRUE(c.readInt(&a, 3000)) << "no answer to request " << v;
        EXPECT_EQ(a, v + 1);
    }
    EXPECT_TRUE(c.closedByPeer(3000));
}

// The lines a request logs are in the daemon's (batched) log when its
// answer reaches the sender, so that the two can be put side by side.
constexpr int LOGGED = 12;
struct LoggedIn : EchoIn {
    using EchoIn::EchoIn;
    int answer(int v) override {
        dprintfx(D_ALWAYS, "answering request %d\n", v);
        return v + 1;
    }
};
class LoggingDaemon : public TestDaemon {
public:
    LoggingDaemon() { commands_.set(LOGGED, "Logged", &CommandDriver<LoggedIn>::run); }
};

TEST(PoolDaemon, ARequestsLogLinesAreWrittenBeforeItsAnswer) {
    char dir[] = "/tmp/tqanslogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/SchedLog";
    Printer* log = tq_open_default_log("test", path, 0, true, D_ALWAYS);
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(static_cast<PrinterToFile*>(log->printerObj())->batched());
    auto slurp = [&] {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    {
        Machine::clearIndex();
        LoggingDaemon d;
        int port = d.startStreamConnectionThread(0);
        ASSERT_GT(port, 0);
        RawClient c(port);
        for (int v : {5, 6, 7}) {
            c.sendRecord(tqRouteWord(2, 4, LOGGED), 204, {v});
            int a = 0;
            ASSERT_TRUE(c.readInt(&a));
            EXPECT_EQ(a, v + 1);
            EXPECT_NE(slurp().find("answering request " + std::to_string(v) + "\n"), std::string::npos);
        }
    }
    Printer::setDefPrinter(nullptr);
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
