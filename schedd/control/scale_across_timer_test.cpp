// The scale-across wait: expiry, cancel, re-arming and the reference on the
// step's record, on a test clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "schedd/control/ScaleAcrossTimer.h"
#include "thread/TqClock.h"

namespace {

// Arms ScaleAcrossTimer on a hand-moved clock and watches what it does to a fake step. An armed
// timer holds one reference on the record while its thread waits. On expiry it vacates the step,
// under the step's lock, if the step still waits and some cluster offered no machines, and then
// gives the reference back. Tests therefore arm, settle, advance the clock and wait for refs to
// reach 0 before they look at the other counters.
class FakeWaiter : public ScaleAcrossWaiter {
public:
    std::atomic<int> refs{0};
    std::atomic<int> vacated{0};
    std::atomic<bool> locked{false};
    std::atomic<bool> vacatedUnlocked{false};
    // This and the cluster list are plain fields that the timer's thread reads, so tests set them
    // before start().
    bool waiting = true;
    std::vector<bool> clusters = {true, false};

    std::string stepId() override { return "node1.3.0"; }
    void holdRecord() override { ++refs; }
    void releaseRecord() override { --refs; }
    void lockStep() override { locked = true; }
    void unlockStep() override { locked = false; }
    bool waitsForResources() override { return waiting; }
    std::vector<bool> clustersOffered() override { return clusters; }
    void vacate() override {
        // The call comes from the timer's thread, so a missing lock is noted in a flag that the
        // test checks later.
        if (!locked) vacatedUnlocked = true;
        ++vacated;
    }
};

// Lets the timer's thread begin its wait, so that the clock moves under it.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// Waits up to two seconds of real time for `cond`.
bool eventually(const std::function<bool()>& cond) {
    // 400 rounds of 5 ms make the two seconds; the check after the loop covers the last sleep.
    for (int i = 0; i < 400; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

class ScaleAcrossTimerTest : public ::testing::Test {
protected:
    // Declared before the ScopedClock that refers to it, so it is destroyed after it.
    TestClock clock{0.0};
    ScopedClock use{clock};
};

TEST_F(ScaleAcrossTimerTest, RunsOutOnceAndVacatesAStepThatAClusterLeftWithoutMachines) {
    FakeWaiter w;
    {
        ScaleAcrossTimer t(w);
        ASSERT_EQ(t.start(30), 1);
        settle();
        EXPECT_EQ(w.refs, 1);
        // start() takes seconds and advance() milliseconds: 29000 leaves one second of the 30, and
        // the 1000 below completes them. The real sleep gives a premature expiry time to show.
        clock.advance(29000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(t.armed());
        EXPECT_EQ(w.vacated, 0);
        clock.advance(1000);
        ASSERT_TRUE(eventually([&] { return w.refs == 0; }));
        EXPECT_EQ(w.vacated, 1);
        EXPECT_FALSE(w.vacatedUnlocked);
        EXPECT_EQ(t.vacates(), 1);
        EXPECT_FALSE(t.armed());
        // No second expiry without a new arming.
        clock.advance(60000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(w.vacated, 1);
    }
    // Still 0 and not -1: the destructor must not release again after an expiry.
    EXPECT_EQ(w.refs, 0);
}

TEST_F(ScaleAcrossTimerTest, ExpiryVacatesNothingWhenResourcesCameOrTheStepNoLongerWaits) {
    // Each row lacks a reason to vacate: no cluster is false, the step no longer waits, or the
    // list is empty. The timer still runs out and returns its reference.
    struct Case {
        const char* what;
        bool waiting;
        std::vector<bool> clusters;
    } cases[] = {
        {"every cluster offered machines", true, {true, true}},
        {"flag cleared meanwhile", false, {false}},
        {"no cluster with an attribute", true, {}},
    };
    for (const Case& c : cases) {
        FakeWaiter w;
        w.waiting = c.waiting;
        w.clusters = c.clusters;
        ScaleAcrossTimer t(w);
        ASSERT_EQ(t.start(5), 1) << c.what;
        settle();
        clock.advance(5000);
        ASSERT_TRUE(eventually([&] { return w.refs == 0; })) << c.what;
        EXPECT_EQ(w.vacated, 0) << c.what;
    }
}

TEST_F(ScaleAcrossTimerTest, CancelAndRearmHoldOneReferenceAtATime) {
    FakeWaiter w;
    ScaleAcrossTimer t(w);
    // A wait of zero arms nothing, returns 0 and takes no reference.
    EXPECT_EQ(t.start(0), 0);
    EXPECT_EQ(w.refs, 0);
    t.cancel(); // not armed: nothing
    EXPECT_EQ(w.refs, 0);

    ASSERT_EQ(t.start(10), 1);

    settle();
    ASSERT_EQ(t.start(10), 1);
    settle(); // re-armed: still one reference
    EXPECT_EQ(w.refs, 1);
    t.cancel();
    EXPECT_EQ(w.refs, 0);
    // 20 seconds is past the end of both cancelled 10-second waits, so either would vacate now if
    // it were still pending.
    clock.advance(20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(w.vacated, 0);

    // A later arming runs out as usual.
    ASSERT_EQ(t.start(10), 1);
    settle();
    clock.advance(10000);
    ASSERT_TRUE(eventually([&] { return w.refs == 0; }));
    EXPECT_EQ(w.vacated, 1);
}

// The count is read right after the scope ends, without polling, so the destructor must have given
// the reference back before it returns.
TEST_F(ScaleAcrossTimerTest, DestroyingAnArmedTimerGivesTheReferenceBack) {
    FakeWaiter w;
    {
        ScaleAcrossTimer t(w);
        ASSERT_EQ(t.start(10), 1);
        settle();
        EXPECT_EQ(w.refs, 1);
    }
    EXPECT_EQ(w.refs, 0);
    EXPECT_EQ(w.vacated, 0);
}

} // namespace
