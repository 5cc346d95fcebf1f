/*
 * Runs a subclass's action on one thread, which is started by the first positive interval or the
 * first wakeup. Callers change flags under m_ and signal cv_; loop() turns them into a new period,
 * an immediate run or an exit, and lets go of m_ while the action runs. quit_ is never cleared, so
 * after stop() no new thread starts.
 */
#include "thread/IntervalTimer.h"

#include "thread/TqClock.h"
#include "thread/TqThread.h"
#include "tqrapi/log/dprintf.h"

struct IntervalTimer::Runner {
    std::thread thread;
};

IntervalTimer::IntervalTimer() : lock_(1, 0), synch_(new Semaphore(0, 0)) {}

IntervalTimer::~IntervalTimer() {
    update_interval(0);
    wait_till_inactive();
    // The loop uses synch_, so its thread has to end before the semaphore is deleted.
    stop();
    synch_->v(TQ_FUNC, "interval timer synch");
    delete synch_;
    synch_ = nullptr;
    timer_.cancel();
}

void IntervalTimer::post_ready() {
    synch_->v(TQ_FUNC, "interval timer synch");
    wakeup();
}

void IntervalTimer::update_interval(int ms) {
    std::lock_guard<std::mutex> g(m_);
    interval_ = ms < 0 ? 0 : ms;
    ++generation_;
    if (interval_ > 0 && owned_ == nullptr && !quit_) {
        owned_ = new Runner;
        // The new thread blocks on m_ in loop() until thread_id_ is set.
        owned_->thread = std::thread([this] { loop(); });
        thread_id_ = owned_->thread.get_id();
    }
    cv_.notify_all();
}

void IntervalTimer::wakeup() {
    std::lock_guard<std::mutex> g(m_);
    if (quit_) return;
    wake_ = true;
    if (owned_ == nullptr) {
        owned_ = new Runner;
        owned_->thread = std::thread([this] { loop(); });
        thread_id_ = owned_->thread.get_id();
    }
    cv_.notify_all();
}

void IntervalTimer::wait_till_inactive() {
    std::unique_lock<std::mutex> lk(m_);
    if (std::this_thread::get_id() == thread_id_) return;
    cv_.wait(lk, [&] { return !active_; });
}

void IntervalTimer::stop() {
    Runner* r;
    {
        std::lock_guard<std::mutex> g(m_);
        quit_ = true;
        interval_ = 0;
        r = owned_;
        owned_ = nullptr;
        cv_.notify_all();
    }
    if (r == nullptr) return;
    if (r->thread.get_id() == std::this_thread::get_id()) {
        r->thread.detach(); // stopped from inside the action: the loop ends after it
    } else {
        // The join happens with m_ released because the loop needs m_ to see quit_ and return.
        r->thread.join();
    }
    delete r;
}

int IntervalTimer::interval() const {
    std::lock_guard<std::mutex> g(m_);
    return interval_;
}

long IntervalTimer::runs() const {
    std::lock_guard<std::mutex> g(m_);
    return runs_;
}

void IntervalTimer::loop() {
    Thread::self().name = "IntervalTimer";
    std::unique_lock<std::mutex> lk(m_);
    while (!quit_) {
        int iv = interval_;
        uint64_t gen = generation_;
        // Changing a 1000 ms interval to 200 after 600 ms ends this wait early, and the action
        // then runs 200 ms after the change.
        auto pred = [&] { return quit_ || wake_ || generation_ != gen; };
        bool signalled;
        if (iv > 0) {
            signalled = TqClock::waitFor(lk, cv_, iv, pred);
        } else {
            cv_.wait(lk, pred);
            signalled = true;
        }
        if (quit_) break;
        if (wake_) {
            // wake_ is a flag, so three post_ready() calls before this point give one run, and
            // their three tokens are drained together.
            wake_ = false;
            while (synch_->try_p() == 0) {}
        } else if (signalled) {
            continue; // the interval changed: a new period starts now
        }
        active_ = true;
        lk.unlock();
        run_action();
        lk.lock();
        active_ = false;
        ++runs_;
        cv_.notify_all();
    }
}

void IntervalTimer::run_action() {
    SemaphoreConfig& config = SemaphoreConfig::global();
    config.pr();
    // lock_needed() is asked once so that gaining and losing control stay paired even if its
    // answer changes during the action.
    const bool control = lock_needed() != 0;
    if (control) Thread::gainControl();
    lock_.p();
    // An exception stops here so that the locks are still released below and the thread goes on
    // with later periods.
    try {
        IntervalAction();
    } catch (...) {
        dprintfx(D_ALWAYS, "%s: the timer action ended by an exception.\n", "IntervalTimer");
    }
    lock_.v();
    if (control) Thread::loseControl();
    config.v();
}
