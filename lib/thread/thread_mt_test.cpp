// Thread start, the per-thread record and the global control lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "thread/TqThread.h"
#include "thread/threadtest_util.h"
#include "tqrapi/log/logtest_util.h"
#include "tqrapi/log/dprintf.h"

// The tests store and compare `Machine` pointers without looking inside, so an empty class is
// enough.
class Machine {}; // only its address is used here

namespace {

// Atomic and at namespace scope because the bodies below write them from started threads while the
// test reads them from its own.
std::atomic<int> ranOne{0}, ranTwo{0}, ranMain{0};

void bodyOne(void* arg) { ranOne = *static_cast<int*>(arg); }
void bodyTwo(void* a, void* b) { ranTwo = *static_cast<int*>(a) + *static_cast<int*>(b); }
// Folds both arguments into one number: argc 2 and "hello" give 2 * 100 + 5 = 205, so a lost or
// swapped argument shows.
void bodyMain(int argc, char** argv) { ranMain = argc * 100 + static_cast<int>(strlen(argv[1])); }

class ThreadTest : public ::testing::Test {
protected:
    // Threads left from an earlier test would spoil the running counts checked below. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(Thread::wait_till_idle(5000)); }
    void TearDown() override {
        EXPECT_TRUE(Thread::wait_till_idle(5000));
        // Ended bodies must have returned their shared configuration holds, so every test on this
        // fixture also checks for leaked ones.
        EXPECT_EQ(SemaphoreConfig::global().shared_count(), 0);
    }
};

TEST_F(ThreadTest, EachStartFormRunsItsEntryWithItsArguments) {
    // The bodies get the addresses of these locals, so the locals must outlive them. The wait for
    // idle further down guarantees that, since nothing is joined.
    int one = 7, a = 3, b = 4;
    char arg0[] = "prog", arg1[] = "hello";
    char* argv[] = {arg0, arg1, nullptr};
    int r1 = Thread::start(Thread::default_attrs, bodyOne, &one, 0, "one");
    int r2 = Thread::start(Thread::default_attrs, bodyTwo, &a, &b, 0, "two");
    int r3 = Thread::start(Thread::default_attrs, bodyMain, 2, argv, 0, "main-like");
    EXPECT_GE(r1, 0);
    EXPECT_GE(r2, 0);
    EXPECT_GE(r3, 0);
    EXPECT_NE(r1, r2);
    EXPECT_NE(r2, r3);
    ASSERT_TRUE(Thread::wait_till_idle(5000));
    EXPECT_EQ(ranOne.load(), 7);
    EXPECT_EQ(ranTwo.load(), 7);
    EXPECT_EQ(ranMain.load(), 205);
}

TEST_F(ThreadTest, FailedStartAnswersMinusErrnoAndLogsTheReason) {
    // Must exist before `cases` is filled, because the starts run inside that initialiser.
    TraceCapture cap;
    ThreadAttrs bad;
    bad.stack_size = 1; // below any system minimum
    int one = 1;
    char* argv[] = {nullptr};
    struct Case {
        int rc;
        const char* signature;
    };
    // A braced list is evaluated from left to right, so the three starts log in this order and
    // `lines[i]` belongs to `cases[i]`.
    const Case cases[] = {
        {Thread::start(bad, bodyOne, &one, 0, "x"),
         "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)"},
        {Thread::start(bad, bodyTwo, &one, &one, 0, "x"),
         "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)"},
        {Thread::start(bad, bodyMain, 0, argv, 0, "x"),
         "static int Thread::start(ThreadAttrs&, void (*)(int, char**), int, char**, int, char*)"},
    };
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cases[i].rc, -EINVAL);
        EXPECT_NE(cases[i].rc, -99);
        EXPECT_EQ(lines[i].first, D_ALWAYS);
        // The text names the overload that was called. The count of 0 relies on `SetUp` having
        // waited until idle.
        EXPECT_EQ(lines[i].second, std::string(cases[i].signature) +
                                       ": Unable to allocate thread, running thread count = 0.  Reason is " +
                                       strerror(EINVAL) + "\n");
    }
    // A failed start must leave no entry behind, or later waits for idle would count a thread that
    // never ran.
    EXPECT_EQ(Thread::active_thread_list.count(), 0);
    Thread::synchronize(); // a failed start is not waited for
}

TEST_F(ThreadTest, SuccessIsTracedOnlyWhenTheDefaultPrinterWantsIt) {
    int one = 1;
    {
        TraceCapture cap;
        ASSERT_GE(Thread::start(Thread::default_attrs, bodyOne, &one, 0, "quiet"), 0);
        // Waiting for the body to end first gives a late message the chance to be seen by the
        // count.
        ASSERT_TRUE(Thread::wait_till_idle(5000));
        EXPECT_EQ(cap.count("Allocated new thread"), 0);
    }
    {
        // Declared before the capture and so destroyed after it: the printer setting covers the
        // capture's whole life.
        DefaultPrinterScope printer(D_THREAD);
        TraceCapture cap;
        ASSERT_GE(Thread::start(Thread::default_attrs, bodyOne, &one, 0, "traced"), 0);
        ASSERT_TRUE(Thread::wait_till_idle(5000));
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The message is logged under D_ALWAYS although it is the D_THREAD setting that makes it
        // appear.
        EXPECT_EQ(lines[0].first, D_ALWAYS);
        // `rfind` with position 0 can match only at the start, so this is a prefix test. The
        // number after the prefix is left open.
        EXPECT_EQ(lines[0].second.rfind("static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)"
                                        ": Allocated new thread, running thread count = ",
                                        0),
                  0u);
    }
}

struct Seen {
    // -1 means the body has not reported yet, which keeps that apart from a real count of 0.
    std::atomic<int> sharedHolds{-1};
    std::atomic<bool> peerIsMine{false};
    std::string name;
    std::atomic<bool> done{false};
};

// Runs on the started thread: notes the holds it was given, then writes its own peer machine and
// reads it back to show that the record works there.
void recordBody(void* p) {
    auto* s = static_cast<Seen*>(p);
    Machine mine;
    s->sharedHolds = SemaphoreConfig::global().my_shared();
    Thread::set_peer_machine(&mine);
    s->peerIsMine = Thread::peer_machine() == &mine;
    s->name = Thread::name();
    // `mine` lives on this stack, so the record must not keep its address after the return.
    Thread::set_peer_machine(nullptr);
    s->done = true;
}

TEST_F(ThreadTest, BodyRunsWithASharedConfigurationHoldAndItsOwnRecord) {
    Seen seen;
    Machine main;
    // Set before the start, so that a record shared between threads would be overwritten by
    // `recordBody` and show up in the last check.
    Thread::set_peer_machine(&main);
    ASSERT_GE(Thread::start(Thread::default_attrs, recordBody, &seen, 0, "recorder"), 0);
    ASSERT_TRUE(Thread::wait_till_idle(5000));
    EXPECT_EQ(seen.sharedHolds.load(), 1);
    EXPECT_TRUE(seen.peerIsMine.load());
    EXPECT_EQ(seen.name, "recorder");
    EXPECT_EQ(Thread::peer_machine(), &main); // another thread's record is its own
    Thread::set_peer_machine(nullptr);
}

void leakyBody(void*) {
    // Ends holding more than it was given.
    SemaphoreConfig::global().pr();
    // Together with the hold that every body starts with, the thread ends with three shared holds
    // and two levels of control.
    SemaphoreConfig::global().pr();
    Thread::gainControl();
    Thread::gainControl();
}

TEST_F(ThreadTest, HoldsLeftAtTheEndAreGivenBack) {
    ASSERT_GE(Thread::start(Thread::default_attrs, leakyBody, nullptr, 0, "leaky"), 0);
    ASSERT_TRUE(Thread::wait_till_idle(5000));
    EXPECT_EQ(SemaphoreConfig::global().shared_count(), 0);
    std::atomic<bool> got{false};
    // Control nests for its owner, so a fresh thread has to try it. Had the ended thread kept
    // control, the join would hang rather than fail.
    std::thread t([&] {
        Thread::gainControl();
        got = true;
        Thread::loseControl();
    });
    t.join();
    EXPECT_TRUE(got.load());
}

TEST_F(ThreadTest, SynchronizeDoesNotWaitForBodiesHeldBackByTheConfiguration) {
    SemaphoreConfig& config = SemaphoreConfig::global();
    // Taken before the starts, so that no body can get the shared hold it needs to run.
    config.p();
    // Static because the lambda must convert to a plain function pointer and so cannot capture a
    // local. It is zeroed below because a static keeps its value when the test is repeated.
    static std::atomic<int> bodies{0};
    bodies = 0;
    auto body = [](void*) { ++bodies; };
    for (int i = 0; i < 4; ++i) ASSERT_GE(Thread::start(Thread::default_attrs, body, nullptr, 0, "held"), 0);
    Thread::synchronize();
    EXPECT_EQ(bodies.load(), 0);
    // Threads are already listed while they wait for their hold, although none has entered its
    // body.
    EXPECT_EQ(Thread::active_thread_list.count(), 4);
    // Must come before the wait for idle, which could not succeed while the bodies are held back.
    config.v();
    ASSERT_TRUE(Thread::wait_till_idle(5000));
    EXPECT_EQ(bodies.load(), 4);
}

struct BlockedWaits {
    Event event;
    Semaphore posted{0, 0};
    std::atomic<int> stage{0};
    // -1 stands for "this wait has not returned yet".
    std::atomic<int> heldAfterEvent{-1}, heldAfterToken{-1};
};

// Blocks first on the event and then on the semaphore, noting after each how many shared holds it
// got back.
void blockedBody(void* p) {
    auto* b = static_cast<BlockedWaits*>(p);
    b->stage = 1;
    b->event.wait();
    b->heldAfterEvent = SemaphoreConfig::global().my_shared();
    b->stage = 2;
    b->posted.p();
    b->heldAfterToken = SemaphoreConfig::global().my_shared();
}

TEST_F(ThreadTest, ThreadsWaitingOnEventsDoNotHoldUpTheExclusiveConfiguration) {
    BlockedWaits b;
    SemaphoreConfig& config = SemaphoreConfig::global();
    ASSERT_GE(Thread::start(Thread::default_attrs, blockedBody, &b, 0, "waiter"), 0);
    // `stage` is set just before the wait, so only the waiter count proves that the thread is
    // blocked.
    ASSERT_TRUE(eventually([&] { return b.stage.load() == 1 && b.event.waiters() == 1; }));
    config.p(); // would wait forever if the waiter kept its hold
    EXPECT_STREQ(config.state(), "Locked Exclusive");
    // Posted while the exclusive hold is out: the waiter is woken but cannot return from `wait`
    // without its shared hold.
    b.event.do_post(0);
    settle();
    EXPECT_EQ(b.heldAfterEvent.load(), -1); // it takes its hold back only after the exclusive one
    config.v();
    ASSERT_TRUE(eventually([&] { return b.stage.load() == 2; }));
    EXPECT_EQ(b.heldAfterEvent.load(), 1);
    // Stage 2 is set before `posted.p()`, so this pause gives the thread time to block there.
    settle();
    config.p();
    b.posted.v();
    config.v();
    ASSERT_TRUE(Thread::wait_till_idle(5000));
    EXPECT_EQ(b.heldAfterToken.load(), 1);
}

TEST(GlobalControl, SerialisesThreadsAndNestsByACount) {
    long counter = 0; // guarded only by the control lock
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                Thread::gainControl();
                Thread::gainControl();
                ++counter;
                Thread::loseControl();
                // This increment comes after the inner release. If one `loseControl` undid both
                // gains, threads would collide here and updates could be lost.
                ++counter;
                Thread::loseControl();
            }
        });
    for (auto& t : ts) t.join();
    // 4 threads * 2000 rounds * 2 increments = 16000.
    EXPECT_EQ(counter, 16000);
    EXPECT_EQ(Thread::holdsControl(), 0);
}

TEST(GlobalControl, ReleaseByAThreadThatDoesNotHoldItChangesNothing) {
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        Thread::gainControl();
        held = true;
        while (!release.load()) std::this_thread::yield();
        Thread::loseControl();
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    Thread::loseControl(); // never held here
    Thread::loseControl();
    // The surplus releases leave the count at 0, not below it, so a later gain still counts from
    // 0.
    EXPECT_EQ(Thread::holdsControl(), 0);
    std::atomic<bool> second{false};
    std::thread other([&] {
        Thread::gainControl();
        second = true;
        Thread::loseControl();
    });
    settle();
    EXPECT_FALSE(second.load()); // still the holder's
    // Must precede both joins: the holder spins until it is set, and `other` waits for the holder.
    release = true;
    holder.join();
    other.join();
    EXPECT_TRUE(second.load());
}

struct DrainScene {
    std::atomic<bool> controlHeld{false};
    std::atomic<bool> waiterStarted{false};
    std::atomic<bool> gotExclusive{false};
    std::atomic<bool> waiterGotControl{false};
    std::atomic<int> waiterSharedAfter{-1};
};

// Keeps control while it asks for the exclusive configuration. If `waiterBody` kept its shared
// hold while waiting for control, each thread would wait for the other forever.
void drainBody(void* p) {
    auto* s = static_cast<DrainScene*>(p);
    Thread::gainControl();
    s->controlHeld = true;
    while (!s->waiterStarted.load()) std::this_thread::yield();
    // `waiterStarted` is set before the waiter asks for control, so this gives it time to block.
    settle();
    // The transaction trades its shared hold for the exclusive one.
    SemaphoreConfig::global().v();
    SemaphoreConfig::global().p();
    s->gotExclusive = true;
    SemaphoreConfig::global().v();
    // Takes a shared hold again, so the thread ends with what it was given.
    SemaphoreConfig::global().pr();
    Thread::loseControl();
}

void waiterBody(void* p) {
    auto* s = static_cast<DrainScene*>(p);
    s->waiterStarted = true;
    Thread::gainControl();
    s->waiterGotControl = true;
    // Stored after `waiterGotControl`, so a test that sees this value can rely on the flag.
    s->waiterSharedAfter = SemaphoreConfig::global().my_shared();
    Thread::loseControl();
}

TEST_F(ThreadTest, WaitingForControlDoesNotBlockAnExclusiveConfigurationRequest) {
    DrainScene scene;
    ASSERT_GE(Thread::start(Thread::default_attrs, drainBody, &scene, 0, "drain"), 0);
    // The waiter is started only once control is taken, so that it really has to wait.
    ASSERT_TRUE(eventually([&] { return scene.controlHeld.load(); }));
    ASSERT_GE(Thread::start(Thread::default_attrs, waiterBody, &scene, 0, "waiter"), 0);
    ASSERT_TRUE(eventually([&] { return scene.gotExclusive.load(); }));
    ASSERT_TRUE(eventually([&] { return scene.waiterSharedAfter.load() != -1; }));
    EXPECT_TRUE(scene.waiterGotControl.load());
    EXPECT_EQ(scene.waiterSharedAfter.load(), 1); // its hold came back
}

} // namespace
