// The signal thread: a sigtimedwait loop that runs registered hooks.
#include "tqrapi/process/SignalThread.h"

#include <cerrno>
#include <ctime>

#include "tqrapi/log/dprintf.h"

namespace {

// These signals normally report a fault in the running thread itself, so hooks for them are
// refused. blockAllSignals() leaves the same set unblocked; keep the two lists alike.
bool synchronous(int sig) {
    switch (sig) {
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGABRT:
        case SIGSYS: return true;
        default: return false;
    }
}

} // namespace

SignalThread& SignalThread::instance() {
    static SignalThread* t = new SignalThread(); // lives to the end: hooks may run late
    return *t;
}

// sigtimedwait can only collect a signal reliably while it is blocked in all threads. New threads
// inherit the mask, so call this before creating them.
void SignalThread::blockAllSignals() {
    sigset_t set;
    sigfillset(&set);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int SignalThread::registerSignal(int sig, Hook hook) {
    if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP || synchronous(sig) || !hook) {
        return -1;
    }
    std::lock_guard<std::mutex> g(lock_);
    // A second registration replaces the first, whereas library hooks for one signal add up.
    hooks_[sig] = std::move(hook);
    return 0;
}

void SignalThread::unregisterSignal(int sig) {
    std::lock_guard<std::mutex> g(lock_);
    // Library hooks for the signal stay, and a hook the loop has already copied may still run
    // once.
    hooks_.erase(sig);
}

int SignalThread::addLibraryHook(int sig, Hook hook) {
    if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP || synchronous(sig) || !hook) {
        return -1;
    }
    std::lock_guard<std::mutex> g(lock_);
    libraryHooks_[sig].push_back(std::move(hook));
    return 0;
}

bool SignalThread::isRegistered(int sig) {
    std::lock_guard<std::mutex> g(lock_);
    return hooks_.count(sig) != 0 || libraryHooks_.count(sig) != 0;
}

bool SignalThread::onSignalThread() const {
    return haveLoopThread_.load() && pthread_equal(loopThread_.load(), pthread_self());
}

void SignalThread::loop() {
    // Stored before the flag, which onSignalThread() tests first, so an unset id is never
    // compared.
    loopThread_ = pthread_self();
    haveLoopThread_ = true;
    while (!stop_.load()) {
        sigset_t set;
        sigemptyset(&set);
        {
            std::lock_guard<std::mutex> g(lock_);
            for (const auto& h : hooks_) sigaddset(&set, h.first);
            for (const auto& h : libraryHooks_) sigaddset(&set, h.first);
        }
        // A short wait keeps the set current and notices stop() promptly.
        struct timespec ts = {0, 100 * 1000 * 1000};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig < 0) {
            // EAGAIN is the 100 ms wait running out and EINTR an interrupted wait; both just start
            // another pass.
            if (errno != EAGAIN && errno != EINTR) {
                dprintfx(D_ALWAYS, "SignalThread: sigtimedwait failed, errno = %d\n", errno);
            }
            continue;
        }
        Hook hook;
        std::vector<Hook> library;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = hooks_.find(sig);
            if (it != hooks_.end()) hook = it->second;
            auto lt = libraryHooks_.find(sig);
            if (lt != libraryHooks_.end()) library = lt->second;
        }
        // Run from copies with lock_ released, so a hook may itself register or unregister without
        // deadlock. Library hooks go first, in the order added.
        for (const Hook& h : library) h(sig);
        if (hook) hook(sig);
    }
    stop_ = false; // consumed
    haveLoopThread_ = false;
}

void SignalThread::run() {
    bool expected = false;
    // Runs the loop on the caller's thread and leaves its signal mask alone, unlike start().
    if (!running_.compare_exchange_strong(expected, true)) return;
    loop();
    running_ = false;
}

int SignalThread::start() {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return 0;
    // A loop that has ended leaves its thread joinable, and assigning over a joinable std::thread
    // terminates the process.
    if (thread_.joinable()) thread_.join();
    try {
        thread_ = std::thread([this] {
            blockAllSignals();
            loop();
            running_ = false;
        });
    } catch (...) {
        running_ = false;
        return -1;
    }
    return 0;
}

void SignalThread::stop() {
    stop_ = true;
    // A hook may call stop() on the loop's own thread, which cannot join itself; the loop then
    // ends once the hooks return.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}
