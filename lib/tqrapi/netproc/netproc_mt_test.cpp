#include <gtest/gtest.h>

#include <algorithm>
#include <set>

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

} // namespace
