// The housekeeping tick: the schedd's machine record reaches the collector
// and the resource manager once every SCHEDD_INTERVAL, and a wake-up sends
// it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "schedd/requests/requests_test_util.h"
#include "schedd/ZmDaemon.h"
#include "thread/TqClock.h"
#include "tqrapi/trans/MachineQueue.h"

namespace {

using HousekeepingTest = ScheddRequestsTest;

// Waits (in real time, bounded) until `f` holds.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 300; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

TEST_F(HousekeepingTest, MachineRecordGoesToBothManagersEverySchedInterval) {
    // Outlives the daemon's timer threads, which may still look at it.
    static TestClock clock(0.0);
    ScopedClock scoped(clock);
    ScheddParams p = daemon_->params();
    p.resourceManagers = {"node1"};
    p.scheddInterval = 30;
    p.housekeepingMs = 30000;
    daemon_->setParams(p);
    // Both queues hold what they get, so that each record can be counted.
    MachineQueue* collector = Machine::get_machine("cmhost")->getQueue(p.collectorPort, TQ_SOCK_STREAM);
    MachineQueue* resmgr = Machine::get_machine("node1")->getQueue(p.resourceManagerPort, TQ_SOCK_STREAM);
    ASSERT_NE(collector, nullptr);
    ASSERT_NE(resmgr, nullptr);
    collector->drain();
    resmgr->drain();

    daemon_->init_wakeup_timers();
    EXPECT_EQ(logged("init_wakeup_timers: Set SCHEDD_INTERVAL to 30."), 1);
    // The period starts when the timer's thread waits on the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    clock.advance(29000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(collector->pending(), 0);
    EXPECT_EQ(resmgr->pending(), 0);
    for (int tick = 1; tick <= 3; ++tick) {
        clock.advance(tick == 1 ? 1000 : 30000);
        EXPECT_TRUE(eventually([&] { return collector->pending() == tick && resmgr->pending() == tick; }))
            << "tick " << tick << ": collector " << collector->pending() << ", resource manager " << resmgr->pending();
    }
    // A state change that the managers must learn at once does not wait.
    daemon_->wakeHousekeeping();
    EXPECT_TRUE(eventually([&] { return collector->pending() == 4 && resmgr->pending() == 4; }));
    ScheddParams q = daemon_->params();
    q.scheddInterval = 0;
    q.housekeepingMs = 120000;
    daemon_->setParams(q);
    daemon_->init_wakeup_timers();
    EXPECT_EQ(logged("init_wakeup_timers: Using default SCHEDD_INTERVAL 120."), 1);
    EXPECT_EQ(daemon_->housekeepingInterval(), 120000);
}

} // namespace
