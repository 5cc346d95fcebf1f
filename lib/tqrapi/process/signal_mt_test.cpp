/*
 * Sends real signals to the test process and checks on which thread SignalThread runs the hooks,
 * how its loop starts and stops, and how ended children are reaped with and without it. The
 * fixture blocks the signals on the test's thread, and threads made later inherit that mask, so a
 * signal waits until the loop takes it. The loop runs on a thread of its own after start(), or on
 * the caller's thread inside run(). The tests share one SignalThread instance, so what one leaves
 * behind would reach the next.
 */
#include "tqrapi/process/SignalThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "thread/Event.h"
#include "tqrapi/process/TqProcess.h"

namespace {

using namespace std::chrono_literals;

// Every thread of the test starts with the signals blocked, as in a daemon.
class SignalThreadTest : public testing::Test {
protected:
    void SetUp() override {
        // With a null set the call changes nothing and only stores the present mask for TearDown.
        pthread_sigmask(SIG_SETMASK, nullptr, &saved_);
        SignalThread::blockAllSignals();
    }
    void TearDown() override {
        // Asks first, because a stop() without a running loop is remembered and would end the next
        // test's loop at once.
        if (SignalThread::instance().running()) SignalThread::instance().stop();
        SignalThread::instance().unregisterSignal(SIGUSR1);
        SignalThread::instance().unregisterSignal(SIGUSR2);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    sigset_t saved_;
};

struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> sigs;
    std::vector<pthread_t> threads;
    bool onSignalThread = true;
    // Called on the loop's thread while the test's thread waits, hence the lock. One call on a
    // wrong thread turns onSignalThread false for good.
    void hook(int sig) {
        std::lock_guard<std::mutex> g(m);
        sigs.push_back(sig);
        threads.push_back(pthread_self());
        onSignalThread = onSignalThread && SignalThread::instance().onSignalThread();
        cv.notify_all();
    }
    // The count is part of the condition, so a hook that ran before the wait began is not missed.
    // False after 5 seconds without enough signals.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, 5s, [&] { return sigs.size() >= n; });
    }
};

TEST_F(SignalThreadTest, HooksRunOnTheSignalThread) {
    Seen seen;
    SignalThread& st = SignalThread::instance();
    ASSERT_EQ(st.registerSignal(SIGUSR1, [&](int s) { seen.hook(s); }), 0);
    ASSERT_EQ(st.registerSignal(SIGUSR2, [&](int s) { seen.hook(s); }), 0);
    // SIGKILL cannot be caught or blocked, and a SIGSEGV from a fault belongs to the thread that
    // caused it, so neither is accepted for a hook.
    EXPECT_EQ(st.registerSignal(SIGKILL, [](int) {}), -1);
    EXPECT_EQ(st.registerSignal(SIGSEGV, [](int) {}), -1);
    EXPECT_EQ(st.registerSignal(SIGUSR1, nullptr), -1);
    ASSERT_EQ(st.start(), 0);
    EXPECT_EQ(st.start(), 0); // already running
    EXPECT_FALSE(st.onSignalThread());
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(seen.waitFor(1));
    // Sent only after the first hook has run: two different signals pending together have no
    // promised order, and the order is compared below.
    kill(getpid(), SIGUSR2);
    ASSERT_TRUE(seen.waitFor(2));
    st.stop();
    EXPECT_FALSE(st.running());
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.sigs, (std::vector<int>{SIGUSR1, SIGUSR2}));
    EXPECT_TRUE(seen.onSignalThread);
    EXPECT_FALSE(pthread_equal(seen.threads[0], pthread_self()));
    EXPECT_TRUE(pthread_equal(seen.threads[0], seen.threads[1]));
}

TEST_F(SignalThreadTest, RunOnACallersThreadAndStopFromAHook) {
    Seen seen;
    SignalThread& st = SignalThread::instance();
    st.registerSignal(SIGUSR1, [&](int s) {
        seen.hook(s);
        // This runs on the loop's own thread, so stop() may not wait here for the loop to end;
        // run() returns after the hook.
        SignalThread::instance().stop(); // a hook may end the loop
    });
    std::atomic<bool> returned{false};
    pthread_t loopThread{};
    std::thread main_like([&] {
        loopThread = pthread_self();
        SignalThread::instance().run();
        returned = true;
    });
    for (int i = 0; i < 200 && !st.running(); ++i) std::this_thread::sleep_for(5ms);
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(seen.waitFor(1));
    // Comes back only because the hook has ended the loop. After the join, loopThread can be read
    // without a lock.
    main_like.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(pthread_equal(seen.threads[0], loopThread));
    // Unregistered signals wait, blocked, and do not end the process.
    st.unregisterSignal(SIGUSR1);
    ASSERT_EQ(st.start(), 0);
    kill(getpid(), SIGUSR1);
    std::this_thread::sleep_for(250ms);
    st.stop();
    // Still the one signal from before: the loop ran for 250 ms and left the second one alone.
    EXPECT_EQ(seen.sigs.size(), 1u);
    // Take the pending one so that it does not reach a later test.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGUSR1);
    struct timespec zero = {0, 0};
    // The zero time-out only polls. Getting SIGUSR1 back proves that it was still pending and had
    // not been swallowed by the loop.
    EXPECT_EQ(sigtimedwait(&one, nullptr, &zero), SIGUSR1);
}

class WatchedProcess : public Process {
public:
    // Atomic, because terminated() runs on the thread that reaps the child while the test reads
    // from its own.
    std::atomic<bool> onSignalThread{false};
    std::atomic<int> ends{0};
    void terminated() override {
        onSignalThread = SignalThread::instance().onSignalThread();
        ++ends;
    }
};

TEST_F(SignalThreadTest, StopBeforeTheLoopRunsIsNotLost) {
    SignalThread& st = SignalThread::instance();
    ASSERT_FALSE(st.running());
    // No loop is running, so the request is kept, and the next run() uses it up.
    st.stop();
    std::thread t([] { SignalThread::instance().run(); });
    t.join(); // returns at once instead of waiting forever
    EXPECT_FALSE(st.running());
    ASSERT_EQ(st.start(), 0); // the pending stop was consumed
    // Time enough for the loop to end if the earlier stop were still pending.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(st.running());
}

TEST_F(SignalThreadTest, ChildEndsAreReapedOnTheSignalThread) {
    ProcessQueuedInterrupt::process_manager->init();
    ASSERT_TRUE(SignalThread::instance().isRegistered(SIGCHLD));
    // A daemon's own SIGCHLD hook does not take the reaper's place.
    std::atomic<int> daemonHook{0};
    SignalThread::instance().registerSignal(SIGCHLD, [&](int) { ++daemonHook; });
    ASSERT_EQ(SignalThread::instance().start(), 0);
    WatchedProcess p;
    ASSERT_EQ(p.spawnl(nullptr, 0, nullptr, "/bin/sleep", "sleep", "0.2", (char*)nullptr), 0);
    // Nobody waits: the SIGCHLD hook must notice the end by itself.
    for (int i = 0; i < 500 && !p.ended(); ++i) std::this_thread::sleep_for(10ms);
    // The loop above only looks at ended(). A call of wait() would reap the child on this thread
    // and hide whether the hook works. It gives up after 500 rounds of 10 ms, about 5 seconds.
    ASSERT_TRUE(p.ended());
    EXPECT_TRUE(p.succeeded());
    EXPECT_EQ(p.ends.load(), 1);
    EXPECT_TRUE(p.onSignalThread.load());
    SignalThread::instance().stop();
    SignalThread::instance().unregisterSignal(SIGCHLD);
    EXPECT_GE(daemonHook.load(), 1);
    // unregisterSignal drops the daemon's hook but not the one that init() registered, which later
    // tests still need.
    EXPECT_TRUE(SignalThread::instance().isRegistered(SIGCHLD)); // the reaper stays
}

TEST_F(SignalThreadTest, WithoutTheSignalThreadTheReaperPostsTheEvents) {
    ASSERT_FALSE(SignalThread::instance().running());
    std::vector<std::unique_ptr<Event>> events;
    // Declared after the events, so destroyed before them: no Process is left holding a pointer to
    // an event that is gone.
    std::vector<std::unique_ptr<WatchedProcess>> procs;
    for (int i = 0; i < 3; ++i) {
        events.push_back(std::make_unique<Event>());
        procs.push_back(std::make_unique<WatchedProcess>());
        ASSERT_EQ(procs.back()->spawnl(events.back().get(), 0, nullptr, "/bin/sleep", "sleep", "0.1", (char*)nullptr),
                  0);
    }
    for (int i = 0; i < 3; ++i) {
        int code = -5;
        // Waits on the event and not on the Process, since a waiter would reap the child itself.
        // When the event arrives, status and hook count are already in place.
        ASSERT_EQ(events[i]->wait(10000, &code), 1) << i;
        EXPECT_TRUE(procs[i]->succeeded());
        EXPECT_EQ(procs[i]->ends.load(), 1);
    }
}

TEST_F(SignalThreadTest, ConcurrentStartsFromManyThreads) {
    ProcessQueuedInterrupt::process_manager->init();
    ASSERT_EQ(SignalThread::instance().start(), 0);
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                WatchedProcess p;
                int fds[3];
                // The sum of round and thread number picks the script, so children that print
                // their pid and children that exit with 3 run side by side. A status or output
                // given to the wrong Process would fail the check below.
                char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                                const_cast<char*>((i + t) % 2 ? "echo $$" : "exit 3"), nullptr};
                if (p.open(nullptr, fds, "/bin/sh", argv) != 0) continue;
                close(fds[0]);
                ::string out, err;
                if (p.readAll(fds[1], fds[2], out, err, 10000) != 0) continue;
                // The pid and its line end make at least 2 characters, hence the length above 1.
                bool ok = (i + t) % 2 ? (p.succeeded() && out.length() > 1) : p.exitCode() == 3;
                if (ok && p.ends.load() == 1) ++good;
            }
        });
    }
    for (auto& t : ts) t.join();
    // 4 threads with 5 rounds each; a round that could not start or read its child is missing from
    // the count.
    EXPECT_EQ(good.load(), 20);
}

} // namespace
