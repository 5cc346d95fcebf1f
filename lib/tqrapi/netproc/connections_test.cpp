// How the listeners hold up against many, idle or unservable connections,
// and what they tell the handlers about a connection's peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <map>

#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/trans/TransThread.h"

using namespace nettest;

namespace {

constexpr int WHO = 11; // answers the connection's peer uid, or -1 without credentials

// Inherits the echo request's exchange and replaces just the answer, so the integer the client
// sends is ignored.
struct WhoIn : EchoIn {
    using EchoIn::EchoIn;
    int answer(int) override {
        const tqtrans::PeerCredentials* c = tqtrans::peerCredentials();
        return c ? static_cast<int>(c->uid) : -1;
    }
};

class LimitDaemon : public TestDaemon {
public:
    LimitDaemon() { commands_.set(WHO, "Who", &CommandDriver<WhoIn>::run); }
    // Shuts down while the object is still a LimitDaemon: once this destructor has finished, a
    // virtual call would reach the base's startConnectionThread() and the refuseThreads flag would
    // be gone.
    ~LimitDaemon() override { shutdown(); }
    std::atomic<bool> refuseThreads{false};

protected:
    // Fails as a real thread creation might, with a reason in why and false as the result, and
    // without running body. The flag is atomic because tests flip it while the daemon is running.
    bool startConnectionThread(std::function<void()> body, std::string* why) override {
        if (refuseThreads) {
            *why = "Resource temporarily unavailable";
            return false;
        }
        return TestDaemon::startConnectionThread(std::move(body), why);
    }
};

class ConnTest : public testing::Test {
protected:
    // The record of seen requests and the machine index outlive a test, so both are emptied before
    // the daemon can take a connection. Port 0 lets the system choose a free port, which port_
    // keeps for the clients.
    void SetUp() override {
        seen().reset();
        Machine::clearIndex();
        daemon_ = std::make_unique<LimitDaemon>();
        port_ = daemon_->startStreamConnectionThread(0);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override { daemon_.reset(); }
    // One echo on a new connection: the answer, or -1 when the connection
    // was closed without one.
    int echo(int v) {
        RawClient c(port_);
        if (c.fd < 0) return -1;
        c.sendRecord(tqRouteWord(2, 4, ECHO), 204, {v});
        int a = 0;
        return c.readInt(&a) ? a : -1;
    }
    std::unique_ptr<LimitDaemon> daemon_;
    int port_ = 0;
};

TEST_F(ConnTest, ConnectionsBeyondTheCapAreClosedAtOnceAndServedAgainWhenOthersEnd) {
    daemon_->settings().maxConnections = 3;
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawClient>(port_));
    // A client's connect can finish in the backlog before the daemon has accepted it, so the count
    // must reach 3 before the next client tests the cap.
    ASSERT_TRUE(waitFor([&] { return daemon_->activeConnections() == 3; }));

    // A fourth is closed at once, well before the idle time-out (2 s here).
    RawClient extra(port_);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(extra.closedByPeer(1500));
    // The bound of 1 s lies below the 2 s idle time-out, so a connection closed merely for
    // idleness would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(daemon_->refusals().overCap.load(), 1);
    EXPECT_EQ(seen().count(), 0u);
    EXPECT_EQ(daemon_->activeConnections(), 3);

    // The Unix socket's connections count apart: the local processes still
    // get in.
    char dir[] = "/tmp/tqcapXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s";
    ASSERT_EQ(daemon_->startUnixConnectionThread(path.c_str(), TQ_SOCK_STREAM), 0);
    {
        RawClient local(RawClient::Adopt{}, tqsock::connectUnix(path.c_str(), TQ_SOCK_STREAM, 2000, nullptr));
        local.sendRecord(tqRouteWord(2, 4, ECHO), 204, {30});
        int a = 0;
        ASSERT_TRUE(local.readInt(&a));
        EXPECT_EQ(a, 31);
    }

    // Destroying one client ends its connection: the count falls from 3 to 2, leaving one place
    // under the cap for the echo of 41.
    idle.pop_back();
    ASSERT_TRUE(waitFor([&] { return daemon_->activeConnections() == 2; }));
    EXPECT_EQ(echo(41), 42);
    // The daemon goes first because its socket lies in the directory, and rmdir() removes only an
    // empty one.
    daemon_.reset();
    rmdir(dir);
}

TEST_F(ConnTest, AConnectionWithoutAThreadIsClosedAndTheListenerGoesOn) {
    daemon_->refuseThreads = true;
    EXPECT_EQ(echo(1), -1);
    EXPECT_EQ(echo(2), -1);
    EXPECT_EQ(daemon_->refusals().noThread.load(), 2);
    EXPECT_EQ(daemon_->activeConnections(), 0); // nothing counted for them
    daemon_->refuseThreads = false;
    EXPECT_EQ(echo(7), 8);
    EXPECT_EQ(seen().values, std::vector<int>{7});
}

TEST_F(ConnTest, IdleConnectionsEndAfterTheConfiguredTimeOut) {
    daemon_->settings().readTimeoutMs = 300;
    RawClient quiet(port_);
    ASSERT_TRUE(waitFor([&] { return daemon_->activeConnections() == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(quiet.closedByPeer(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_TRUE(waitFor([&] { return daemon_->activeConnections() == 0; }));

    // Idle between two requests counts too.
    RawClient slow(port_);
    slow.sendRecord(tqRouteWord(2, 4, ECHO), 204, {3});
    int a = 0;
    ASSERT_TRUE(slow.readInt(&a));
    EXPECT_EQ(a, 4);
    EXPECT_TRUE(slow.closedByPeer(3000));
}

// Out of descriptors, the pending connection stays in the backlog; the
// listener must wait rather than retry the accept in a tight loop, and
// serve the connection once a descriptor is free again.
TEST_F(ConnTest, OutOfDescriptorsTheListenerBacksOffAndThenServes) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Lowering the soft limit to at most 4096 bounds the number of opens needed to fill the table;
    // the hard limit stays, so the old soft limit can be put back.
    struct rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (;;) {
        int d = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (d < 0) break;
        filler.push_back(d);
    }
    ASSERT_FALSE(filler.empty());
    ::close(filler.back()); // one for the client's socket
    // Forgets the number just closed: the client's socket may get it, and the clean-up loop would
    // otherwise close the client's connection.
    filler.pop_back();

    // The kernel completes the connect and buffers the record while the connection waits in the
    // backlog, so the client gets this far although the daemon has no descriptor for accept().
    RawClient c(port_);
    ASSERT_GE(c.fd, 0);
    c.sendRecord(tqRouteWord(2, 4, ECHO), 204, {20});
    ASSERT_TRUE(waitFor([&] { return daemon_->refusals().noDescriptor.load() > 0; }));
    // Measuring starts after the first refusal, so the window covers time spent without
    // descriptors. RUSAGE_SELF counts the CPU of the whole process, so a spinning listener shows
    // up although this thread sleeps.
    struct rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    long tries0 = daemon_->refusals().noDescriptor.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    getrusage(RUSAGE_SELF, &r1);
    long tries = daemon_->refusals().noDescriptor.load() - tries0;
    auto cpuUs = [](const struct rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    long spent = cpuUs(r1) - cpuUs(r0);

    for (int d : filler) ::close(d);
    setrlimit(RLIMIT_NOFILE, &old);
    // 30 tries in 1500 ms is one per 50 ms on average, and 300000 us is a fifth of the window; a
    // tight loop would exceed both.
    EXPECT_LE(tries, 30) << "accept retried " << tries << " times in 1.5 s";
    EXPECT_LT(spent, 300000) << "the process spent " << spent << " us of CPU while out of descriptors";
    int a = 0;
    ASSERT_TRUE(c.readInt(&a, 4000));
    EXPECT_EQ(a, 21);
}

TEST_F(ConnTest, UnixStreamHandlersSeeTheKernelsPeerCredentials) {
    char dir[] = "/tmp/tqcredXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s";
    ASSERT_EQ(daemon_->startUnixConnectionThread(path.c_str(), TQ_SOCK_STREAM), 0);
    auto ask = [&](bool overUnix) {
        int fd = overUnix ? tqsock::connectUnix(path.c_str(), TQ_SOCK_STREAM, 2000, nullptr)
                          : tqsock::connectInet("127.0.0.1", port_, TQ_SOCK_STREAM, 2000, nullptr);
        RawClient c(RawClient::Adopt{}, fd);
        c.sendRecord(tqRouteWord(2, 4, WHO), 204, {0});
        // Neither a real answer nor the -1 for missing credentials, so a failed read can't pass
        // for either.
        int uid = -2;
        EXPECT_TRUE(c.readInt(&uid));
        return uid;
    };
    EXPECT_EQ(ask(true), static_cast<int>(geteuid()));
    EXPECT_EQ(ask(false), -1); // loopback TCP proves nothing
    daemon_.reset();
    rmdir(dir);
}

TEST(ConnectionSettings, IdleTimeOutAndCapComeFromTheirKeywords) {
    struct Case {
        std::map<std::string, std::string> keys;
        int idleMs, cap;
    };
    const NetProcessSettings defaults;
    // 30 s becomes 30000 ms. Zero, a negative number, a unit suffix and a number too large for an
    // int leave the defaults in place, just as missing keywords do.
    const Case cases[] = {
        {{}, defaults.readTimeoutMs, defaults.maxConnections},
        {{{"CONNECTION_IDLE_TIMEOUT", "30"}, {"MAX_CONNECTIONS", "64"}}, 30000, 64},
        {{{"CONNECTION_IDLE_TIMEOUT", "0"}, {"MAX_CONNECTIONS", "-5"}},
         defaults.readTimeoutMs,
         defaults.maxConnections},
        {{{"CONNECTION_IDLE_TIMEOUT", "10s"}, {"MAX_CONNECTIONS", "99999999999"}},
         defaults.readTimeoutMs,
         defaults.maxConnections},
    };
    for (const Case& c : cases) {
        NetProcessSettings s;
        readConnectionSettings(
            [&](const std::string& k) {
                auto it = c.keys.find(k);
                return it == c.keys.end() ? std::string() : it->second;
            },
            s);
        EXPECT_EQ(s.readTimeoutMs, c.idleMs);
        EXPECT_EQ(s.maxConnections, c.cap);
    }
}

// The second case is a name that resolves, but to another address; an unresolvable name and an
// empty one must fail as well.
TEST(PeerNames, ANameCountsOnlyWhenItResolvesBackToTheAddress) {
    EXPECT_TRUE(tqsock::forwardConfirmed("localhost", "127.0.0.1"));
    EXPECT_FALSE(tqsock::forwardConfirmed("localhost", "192.0.2.7"));
    EXPECT_FALSE(tqsock::forwardConfirmed("no-such-host.invalid", "192.0.2.7"));
    EXPECT_FALSE(tqsock::forwardConfirmed("", "127.0.0.1"));
}

} // namespace
