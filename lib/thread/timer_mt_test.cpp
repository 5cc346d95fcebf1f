// Events, timers, the timer manager and interval timers, on the test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "thread/Event.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "thread/TqThread.h"
#include "thread/threadtest_util.h"

namespace {

TEST(EventTest, PostWakesEveryWaiterWithTheFirstCode) {
    Event ev;
    std::atomic<int> sum{0};
    std::vector<std::thread> ws;
    // Each waiter adds the code it received, so three waiters with code 5 give 15. A waiter that
    // saw 9 or 0 would change the sum.
    for (int i = 0; i < 3; ++i) ws.emplace_back([&] { sum += ev.wait(); });
    // All three must be blocked before the post, because a late thread would return at once and
    // prove nothing about waking.
    ASSERT_TRUE(eventually([&] { return ev.waiters() == 3; }));
    ev.do_post(5);
    ev.do_post(9);   // already posted: the code stays
    ev.post_ready(); // likewise
    for (auto& w : ws) w.join();
    EXPECT_EQ(sum.load(), 15);
    EXPECT_EQ(ev.posted(), 1);
    EXPECT_EQ(ev.code(), 5);
    EXPECT_EQ(ev.wait(), 5); // a posted event does not block
}

TEST(EventTest, PostReadyPostsZeroAndResetReleasesWaitersThenClears) {
    Event ev;
    ev.post_ready();
    EXPECT_EQ(ev.posted(), 1);
    EXPECT_EQ(ev.code(), 0);

    Event ev2;
    // 99 is a code that nobody posts, so the 0 seen below must come from `reset`.
    std::atomic<int> got{99};
    std::thread w([&] { got = ev2.wait(); });
    ASSERT_TRUE(eventually([&] { return ev2.waiters() == 1; }));
    ev2.reset();
    w.join();
    EXPECT_EQ(got.load(), 0);
    // Unlike a post, the reset wakes the waiter but leaves the event unposted, so a later `wait`
    // would block again.
    EXPECT_EQ(ev2.posted(), 0);
    ev2.do_post(3); // usable again
    EXPECT_EQ(ev2.wait(), 3);
}

TEST(EventTest, DestroyingAnUnpostedEventReleasesWaitersWithMinusOne) {
    // On the heap so that the test can pick the moment of destruction while a thread is still
    // waiting inside.
    auto* ev = new Event;
    std::atomic<int> got{99};
    std::atomic<bool> left{false};
    std::thread w([&] {
        got = ev->wait();
        // Touches only the test's locals: after `wait` returns, the event may already be gone.
        left = true;
    });
    ASSERT_TRUE(eventually([&] { return ev->waiters() == 1; }));
    delete ev; // returns only once the waiter has left the event
    w.join();
    EXPECT_EQ(got.load(), -1);
    EXPECT_TRUE(left.load());
}

TEST(EventTest, TimedWaitEndsOnTheClock) {
    TestClock& clock = testClock();
    ScopedClock use(clock);
    Event ev;
    // -5 is not a result of the wait, so it shows that the thread is still blocked.
    std::atomic<int> rc{-5};
    std::thread w([&] {
        int code = 0;
        rc = ev.wait(1000, &code);
    });
    // The thread must be waiting before the clock moves, since its 1000 ms count from the start of
    // the wait. At 999 it stays blocked, and one more millisecond ends it.
    ASSERT_TRUE(eventually([&] { return ev.waiters() == 1; }));
    clock.advance(999);
    settle();
    EXPECT_EQ(rc.load(), -5);
    clock.advance(1);
    w.join();
    EXPECT_EQ(rc.load(), 0);
    ev.do_post(4);
    int code = 0;
    // The timed wait answers 1 for a posted event and hands the code over through the pointer; the
    // timeout above answered 0.
    EXPECT_EQ(ev.wait(1000, &code), 1);
    EXPECT_EQ(code, 4);
}

// Records the order in which events are posted.
struct Recorder : SynchronizationEvent {
    // Recorders of one test share the log and its mutex, so the order of ids is the order of
    // posting. The lock is needed because posts arrive on another thread than the test's.
    explicit Recorder(int id, std::vector<int>* log, std::mutex* m) : id(id), log(log), m(m) {}
    void post_ready() override {
        std::lock_guard<std::mutex> g(*m);
        log->push_back(id);
    }
    int id;
    std::vector<int>* log;
    std::mutex* m;
};

class TimerTest : public ::testing::Test {
protected:
    TestClock& clock = testClock();
    // Declared after `clock` because it is built from it. The timers of a test are locals of its
    // body and so are gone before this scope ends.
    ScopedClock use{clock};
};

TEST_F(TimerTest, FiresWhenItsTimeHasPassedAndNotBefore) {
    Timer t;
    Event ev;
    EXPECT_EQ(t.state(), Timer::IDLE);
    EXPECT_EQ(t.enable(1000, &ev), 1);
    EXPECT_EQ(t.state(), Timer::ARMED);
    // One millisecond short of the deadline: the event must stay unposted until the next step
    // makes it 1000.
    clock.advance(999);
    settle();
    EXPECT_EQ(ev.posted(), 0);
    clock.advance(1);
    ASSERT_TRUE(eventually([&] { return ev.posted() == 1; }));
    EXPECT_EQ(ev.code(), 0);
    EXPECT_EQ(t.state(), Timer::RAN_OUT);
}

TEST_F(TimerTest, EarliestDeadlineFiresFirst) {
    std::vector<int> order;
    std::mutex m;
    // Each id equals its delay. Arming goes 300, 100, 200, so a manager that posted in arming
    // order would fail the final comparison.
    Recorder a(300, &order, &m), b(100, &order, &m), c(200, &order, &m);
    Timer ta, tb, tc;
    ta.enable(300, &a);
    tb.enable(100, &b);
    tc.enable(200, &c);
    for (int step = 0; step < 3; ++step) {
        clock.advance(100);
        // Waiting for one more entry per step ties each post to its own deadline before the clock
        // moves on.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(m);
            return order.size() == static_cast<size_t>(step + 1);
        }));
    }
    EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
}

TEST_F(TimerTest, CancelPostsSoWaitersLeaveAndReArmingReplacesTheDeadline) {
    Timer t;
    Event ev;
    std::atomic<int> seenState{99};
    t.enable(1000, &ev);
    std::thread w([&] {
        ev.wait();
        // Read as soon as the wait ends, so the state must already be CANCELLED when `cancel`
        // posts the event.
        seenState = t.state();
    });
    ASSERT_TRUE(eventually([&] { return ev.waiters() == 1; }));
    EXPECT_EQ(t.cancel(), 1);
    w.join();
    EXPECT_EQ(seenState.load(), Timer::CANCELLED);
    EXPECT_EQ(t.cancel(), 0); // nothing armed any more
    EXPECT_EQ(t.state(), Timer::CANCELLED);

    Timer idle;
    EXPECT_EQ(idle.cancel(), 0);
    EXPECT_EQ(idle.state(), Timer::IDLE);

    std::vector<int> fired;
    std::mutex m;
    Recorder r(1, &fired, &m);
    Timer re;
    re.enable(100, &r);
    re.enable(500, &r); // replaces the first deadline
    // A negative time is turned down with 0 and leaves the armed 500 ms deadline in force, as the
    // single run below shows.
    EXPECT_EQ(re.enable(-1, &r), 0);
    clock.advance(100);
    settle();
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_TRUE(fired.empty());
    }
    // 100 + 400 reaches the second deadline exactly. The first one passed without a run, because
    // it had been replaced.
    clock.advance(400);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(m);
        return fired.size() == 1;
    }));
    // Gives a leftover deadline plenty of time to run out a second time.
    clock.advance(1000);
    settle();
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(fired.size(), 1u); // armed twice, ran out once
}

// Arms its timer again from the manager's thread until it has run `left`
// times.  A run is counted only once the timer is armed again, so that a test
// that sees the count may move the clock on to the next deadline.
struct Rearming : SynchronizationEvent {
    Timer timer;
    std::atomic<int> runs{0};
    int left = 3;
    void post_ready() override {
        // With `left` at 3, the first two runs arm the timer again and the third brings `left` to
        // 0, so it stays run out after three runs.
        if (--left > 0) timer.enable(100, this);
        ++runs;
    }
};

TEST_F(TimerTest, EventMayReArmItsTimerWhenPosted) {
    Rearming r;
    r.timer.enable(100, &r);
    for (int n = 1; n <= 3; ++n) {
        clock.advance(100);
        ASSERT_TRUE(eventually([&] { return r.runs.load() == n; })) << n;
    }
    // Ten more periods pass to show that nothing was armed after the third run.
    clock.advance(1000);
    settle();
    EXPECT_EQ(r.runs.load(), 3);
    EXPECT_EQ(r.timer.state(), Timer::RAN_OUT);
}

TEST_F(TimerTest, DestroyedArmedTimerNeverFires) {
    std::vector<int> fired;
    std::mutex m;
    Recorder r(1, &fired, &m);
    // The manager is shared by the whole process, so the test compares against the count it found
    // rather than against 0.
    int before = TimerMgr::instance().armed();
    {
        Timer t;
        t.enable(50, &r);
        EXPECT_EQ(TimerMgr::instance().armed(), before + 1);
    }
    EXPECT_EQ(TimerMgr::instance().armed(), before);
    // Goes past the 50 ms deadline while `r` is still alive, so a stray post would be recorded.
    clock.advance(100);
    settle();
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(fired.empty());
}

TEST_F(TimerTest, DelayWaitsOnTheClockWithoutTheConfigurationHold) {
    std::atomic<bool> done{false};
    std::atomic<int> during{-1}, after{-1};
    std::atomic<bool> holding{false};
    std::thread d([&] {
        // A plain `std::thread` takes its own shared hold here, so that there is one for `delay`
        // to give up.
        SemaphoreConfig::global().pr();
        holding = true;
        Timer::delay(60000);
        after = SemaphoreConfig::global().my_shared();
        SemaphoreConfig::global().v();
        done = true;
    });
    // `holding` is set after `pr`, so a count of 0 seen after it means that `delay` has dropped
    // the hold, not that it was never taken.
    ASSERT_TRUE(eventually([&] { return holding.load() && SemaphoreConfig::global().shared_count() == 0; }));
    during = SemaphoreConfig::global().shared_count();
    settle();
    EXPECT_FALSE(done.load());
    EXPECT_EQ(during.load(), 0);
    clock.advance(60000);
    d.join();
    EXPECT_TRUE(done.load());
    // The hold is back by the time `delay` returns, which is why the thread must still release it.
    EXPECT_EQ(after.load(), 1);
}

TEST(TimerMgrTest, ReadyPointsTheSelectTimerAtTheWindowAndTodIsRefreshed) {
    TimerMgr& mgr = TimerMgr::instance();
    mgr.ready();
    EXPECT_EQ(Timer::select_timer, &Timer::window_time);
    // Zeroed first, so that a current time afterwards can only come from `refetchTod`.
    Timer::tod = {0, 0};
    mgr.refetchTod();
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Allows for the second changing between the two readings.
    EXPECT_LE(now.tv_sec - Timer::tod.tv_sec, 1);
    EXPECT_GT(Timer::tod.tv_sec, 0);
}

TEST(ClockTest, ScaledClockRunsFaster) {
    TestClock fast(1000.0);
    int64_t start = fast.nowMs();
    settle(20);
    // 20 real milliseconds at scale 1000 are at least 20000 on this clock.
    EXPECT_GE(fast.nowMs() - start, 20000);
    fast.setScale(0);
    int64_t stopped = fast.nowMs();
    settle(5);
    EXPECT_EQ(fast.nowMs(), stopped);
    // A scale of 0 stops the clock from running by itself, but `advance` still moves it.
    fast.advance(7);
    EXPECT_EQ(fast.nowMs(), stopped + 7);
}

// An interval timer that counts its actions and remembers what it held.
class CountingTimer : public IntervalTimer {
public:
    explicit CountingTimer(int needLock = 0) : needLock_(needLock) {}
    // Stops the timer while this class is still whole. Later, in the base destructor, the members
    // would be gone and virtual calls would no longer reach this `IntervalAction`.
    ~CountingTimer() override { stop(); }
    int lock_needed() override { return needLock_; }
    // The holds are noted first and `actions` is raised last. A test can thus see from
    // `sharedHolds` that an action is running, and from `actions` that its results are complete.
    void IntervalAction() override {
        sharedHolds = SemaphoreConfig::global().my_shared();
        control = Thread::holdsControl();
        // Used once: -1 means no change, and it is put back so that later actions leave the
        // interval alone.
        if (nextInterval >= 0) {
            update_interval(nextInterval);
            nextInterval = -1;
        }
        while (block.load()) std::this_thread::yield();
        ++actions;
    }
    std::atomic<int> actions{0};
    std::atomic<int> sharedHolds{-1};
    std::atomic<int> control{-1};
    std::atomic<int> nextInterval{-1};
    std::atomic<bool> block{false};

private:
    int needLock_;
};

// Advances the clock in small steps, a millisecond of real time apart,
// until `t` has run `n` actions; answers the clock time that took.
int64_t advanceUntil(TestClock& clock, CountingTimer& t, int n, int64_t step = 10) {
    // `n` is the total since the timer was made, so asking for 2 after 1 waits for one more
    // action. The result covers this call only.
    int64_t total = 0;
    // Bounded in real time, so a timer that never runs fails the check below instead of looping
    // forever.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (t.actions.load() < n && std::chrono::steady_clock::now() < end) {
        clock.advance(step);
        total += step;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(t.actions.load(), n);
    return total;
}

TEST_F(TimerTest, IntervalTimerRunsEveryPeriodAndZeroStopsIt) {
    CountingTimer t;
    t.update_interval(1000);
    EXPECT_GE(advanceUntil(clock, t, 1), 1000);
    EXPECT_GE(advanceUntil(clock, t, 2), 1000);
    EXPECT_EQ(t.actions.load(), 2);
    EXPECT_EQ(t.sharedHolds.load(), 1); // the configuration lock, shared, around the action
    EXPECT_EQ(t.control.load(), 0);     // no control lock unless asked for

    t.update_interval(0);
    // Ten of the old periods, none of which may bring an action now.
    clock.advance(10000);
    settle();
    EXPECT_EQ(t.actions.load(), 2);

    t.wakeup(); // runs at once, stopped or not
    ASSERT_TRUE(eventually([&] { return t.actions.load() == 3; }));
    clock.advance(10000);
    settle();
    EXPECT_EQ(t.actions.load(), 3);
    EXPECT_EQ(SemaphoreConfig::global().shared_count(), 0);
}

TEST_F(TimerTest, IntervalWrittenInsideTheActionTakesEffectAtTheNextWait) {
    CountingTimer t;
    // Set before the timer is armed, so that the first action already finds it.
    t.nextInterval = 5000;
    t.update_interval(100);
    advanceUntil(clock, t, 1);
    EXPECT_EQ(t.interval(), 5000);
    // The first action came after about 100 ms and wrote 5000, so the second needs the longer
    // period.
    EXPECT_GE(advanceUntil(clock, t, 2), 5000);

    // Re-arming from outside starts a new period now.
    t.update_interval(200);
    // The second action left a 5000 ms wait running. Had the new interval waited for that to end,
    // this would take about 5000 instead of about 200.
    EXPECT_LT(advanceUntil(clock, t, 3), 5000);
}

TEST_F(TimerTest, IntervalTimerWithLockNeededHoldsTheControlLock) {
    CountingTimer t(1);
    t.wakeup();
    ASSERT_TRUE(eventually([&] { return t.actions.load() == 1; }));
    EXPECT_EQ(t.control.load(), 1);
    EXPECT_EQ(t.sharedHolds.load(), 1);
    // Given back afterwards.
    Thread::gainControl();
    // Reached only if the action gave control back; otherwise the gain before it would hang.
    Thread::loseControl();
}

TEST_F(TimerTest, WaitTillInactiveAndTearDownWaitForARunningAction) {
    auto* t = new CountingTimer;
    // Set before the post, so that the action cannot finish before the test looks at it.
    t->block = true;
    t->post_ready(); // the timer posts the interval timer: the action runs
    ASSERT_TRUE(eventually([&] { return t->sharedHolds.load() == 1; }));
    std::atomic<bool> inactive{false};
    std::thread w([&] {
        t->wait_till_inactive();
        inactive = true;
    });
    settle();
    EXPECT_FALSE(inactive.load());
    t->block = false;
    w.join();
    EXPECT_EQ(t->actions.load(), 1);

    t->block = true;
    // Cleared so that the next check waits for the second action and not for the value left by the
    // first.
    t->sharedHolds = -1;
    t->wakeup();
    ASSERT_TRUE(eventually([&] { return t->sharedHolds.load() == 1; })); // the second action runs
    std::atomic<bool> deleted{false};
    // The delete blocks until the action ends, so it needs its own thread while the test releases
    // `block`.
    std::thread d([&] {
        delete t;
        deleted = true;
    });
    settle();
    EXPECT_FALSE(deleted.load());
    // The object still exists here only because its destructor is waiting for the action. After
    // this line `t` must not be used.
    t->block = false;
    d.join();
    EXPECT_TRUE(deleted.load());
}

TEST_F(TimerTest, TearDownReleasesTheSynchWithItsTrace) {
    // Outlives the timer in the inner scope, so it catches the message logged during destruction.
    TraceCapture cap;
    {
        CountingTimer t;
        t.update_interval(1000);
    }
    EXPECT_EQ(cap.count("LOCK: (virtual IntervalTimer::~IntervalTimer()) Releasing lock on interval timer synch."), 1);
}

} // namespace
