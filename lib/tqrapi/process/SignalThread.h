// The process's signal thread.
//
// Daemons block every asynchronous signal in every thread (blockAllSignals
// first thing in main, before any thread starts, so that threads inherit
// the mask).  One thread then runs run(): a sigwait loop over the signals
// that have hooks, which calls each hook on that thread, outside any signal
// handler, so hooks may lock, log and allocate freely.  The process
// framework makes its main thread run() after start-up; start() runs the
// loop on a thread of its own instead.
//
// Synchronous fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGABRT, SIGSYS) are never blocked.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class SignalThread {
public:
    using Hook = std::function<void(int sig)>;

    static SignalThread& instance();

    // Blocks every asynchronous signal in the calling thread.
    static void blockAllSignals();

    // Registers (or replaces) the hook of `sig`; 0, or -1 for a signal that
    // cannot be waited for.
    int registerSignal(int sig, Hook hook);
    void unregisterSignal(int sig);
    // A library hook of `sig` (the process manager's SIGCHLD reaper): runs
    // before the registered hook and is neither replaced by registerSignal
    // nor removed by unregisterSignal.
    int addLibraryHook(int sig, Hook hook);
    // True when `sig` has a registered or a library hook.
    bool isRegistered(int sig);

    // Runs the loop on the calling thread until stop().  The calling thread's
    // signal mask must block the registered signals (blockAllSignals).
    void run();
    // Runs the loop on a new thread; 0 when started (or already running).
    int start();
    // Ends the loop (from any thread, a hook included) and, for a loop that
    // start() made, joins its thread unless called from it.  A stop() that
    // comes before the loop runs makes the next run() or start() return at
    // once, so a stop racing with the start of the loop is never lost.
    void stop();
    bool running() const { return running_.load(); }
    // True on the thread that runs the loop.
    bool onSignalThread() const;

    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

private:
    SignalThread() = default;
    void loop();

    std::mutex lock_;
    std::map<int, Hook> hooks_;
    std::map<int, std::vector<Hook>> libraryHooks_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::atomic<pthread_t> loopThread_{};
    std::atomic<bool> haveLoopThread_{false};
};
