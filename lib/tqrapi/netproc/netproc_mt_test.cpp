#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <future>

#include "thread/Semaphore.h"
#include "tqrapi/netproc/nettest_support.h"

using namespace nettest;

namespace {

class NetMtTest : public testing::Test {
protected:
    void SetUp() override {
        seen().reset();
        Machine::clearIndex();
        daemon_ = std::make_unique<TestDaemon>();
        port_ = daemon_->startStreamConnectionThread(0);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override { daemon_.reset(); }

    // Sends one request of the code from each of n clients at once.
    void sendTogether(int code, int n) {
        std::vector<std::thread> ts;
        std::atomic<int> answered{0};
        for (int i = 0; i < n; ++i)
            ts.emplace_back([&, i] {
                RawClient c(port_);
                c.sendRecord(tqRouteWord(2, 4, code), 204, {i});
                int v = 0;
                if (c.readInt(&v, 5000) && v == i + 1) ++answered;
            });
        for (auto& t : ts) t.join();
        EXPECT_EQ(answered, n);
    }
    std::unique_ptr<TestDaemon> daemon_;
    int port_ = 0;
};

TEST_F(NetMtTest, OrdinaryTransactionsRunOneAtATime) {
    sendTogether(SLOW, 3);
    EXPECT_EQ(seen().maxInside, 1);
}

TEST_F(NetMtTest, TransactionsWithoutTheControlHoldRunInParallel) {
    sendTogether(PARALLEL, 3);
    EXPECT_GE(seen().maxInside, 2);
}

TEST_F(NetMtTest, ManyThreadsQueueToOnePeerWithoutLossOrDoubles) {
    auto* q = new MachineQueue("127.0.0.1", port_, TQ_SOCK_STREAM);
    std::atomic<int> deleted{0};
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_EQ(q->enQueue(new SendInt(ECHO, TQ_SOCK_STREAM, t * 1000 + i, nullptr, &deleted)), 1);
        });
    for (auto& t : ts) t.join();
    ASSERT_TRUE(waitFor([&] { return deleted == kThreads * kEach; }, 20000));
    std::vector<int> v = seen().values;
    std::set<int> unique(v.begin(), v.end());
    EXPECT_EQ(v.size(), size_t(kThreads * kEach));
    EXPECT_EQ(unique.size(), size_t(kThreads * kEach));
    q->rel_ref("test");
}

TEST_F(NetMtTest, ShutdownEndsConnectionsThatWaitForARequest) {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(waitFor([&] { return daemon_->activeConnections() == 4; }));
    auto start = std::chrono::steady_clock::now();
    daemon_->shutdown();
    EXPECT_EQ(daemon_->activeConnections(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    for (auto& c : idle) EXPECT_TRUE(c->closedByPeer(1000));
}

// Takes the configuration lock exclusively, as a reconfiguration (SIGHUP)
// or a drain does, on a thread of its own; true when it got it while the
// test waited (a generous bound that only a lock held across a peer's
// silence exceeds), and gives it back.
bool writerGetsTheLock(int boundSeconds = 20) {
    auto writer = std::async(std::launch::async, [] {
        SemaphoreConfig::global().p();
        SemaphoreConfig::global().v();
    });
    const bool got = writer.wait_for(std::chrono::seconds(boundSeconds)) == std::future_status::ready;
    writer.wait();
    return got;
}

// A peer that takes the connection and the request and never answers: the
// queue's thread waits for the answer (up to its 60 s read time-out) with
// no shared hold of the configuration lock, so a writer is not kept out.
TEST_F(NetMtTest, ASilentPeerDoesNotKeepAConfigurationWriterWaiting) {
    int port = 0;
    int lfd = nettest::listenLoopback(&port, 4);
    ASSERT_GE(lfd, 0);
    auto* q = new MachineQueue("127.0.0.1", port, TQ_SOCK_STREAM);
    q->setQueueParameters(2000, 1000, 1000, 60000);
    std::atomic<int> deleted{0};
    ASSERT_EQ(q->enQueue(new SendInt(ECHO, TQ_SOCK_STREAM, 1, nullptr, &deleted)), 1);
    ASSERT_EQ(tqsock::waitReadable(lfd, 5000), 1);
    RawClient silent(RawClient::Adopt{}, accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(silent.fd, 0);
    ASSERT_EQ(tqsock::waitReadable(silent.fd, 5000), 1); // the request came; no answer goes back
    EXPECT_TRUE(writerGetsTheLock());
    EXPECT_EQ(q->pending(), 1) << "the exchange still waits for its answer";
    EXPECT_EQ(deleted, 0);
    q->shutdown();
    q->rel_ref("test");
    ::close(lfd);
}

// A handler that has answered the first record of a request and waits for
// the next (a submission's files) holds no shared configuration hold while
// it waits, and drops a client that stopped halfway within the short
// request deadline, not the long idle time-out.
TEST_F(NetMtTest, AClientThatStopsBetweenRecordsHoldsNoLockAndIsDroppedSoon) {
    daemon_->netSettings().readTimeoutMs = 60000;
    daemon_->netSettings().requestReadMs = 12000;
    // A client that sends the whole exchange is served.
    {
        RawClient c(port_);
        c.sendRecord(tqRouteWord(2, 4, TWO_RECORDS), 204, {1});
        int v = 0;
        ASSERT_TRUE(c.readInt(&v, 5000));
        EXPECT_EQ(v, 1);
        const unsigned char next[] = {0x80, 0, 0, 4, 0, 0, 0, 41};
        c.sendBytes(next, sizeof next);
        ASSERT_TRUE(c.readInt(&v, 5000));
        EXPECT_EQ(v, 42);
    }
    EXPECT_TRUE(waitFor([] { return seen().count() == 1; }));
    seen().reset();
    RawClient c(port_);
    c.sendRecord(tqRouteWord(2, 4, TWO_RECORDS), 204, {1});
    int v = 0;
    ASSERT_TRUE(c.readInt(&v, 5000));
    // Half of the next record: its mark announces an int, half of it comes.
    const unsigned char half[] = {0x80, 0, 0, 4, 0, 0};
    c.sendBytes(half, sizeof half);
    // Within the handler's wait (12 s), not after it.
    EXPECT_TRUE(writerGetsTheLock(5));
    EXPECT_TRUE(c.closedByPeer(20000)) << "the client was not dropped";
    EXPECT_TRUE(waitFor([] { return seen().count() == 1; }));
    EXPECT_EQ(seen().values, std::vector<int>{-1});
}

} // namespace
