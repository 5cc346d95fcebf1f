/*
 * One detached thread serves the timers in heap_ by earliest deadline and posts a timer's event
 * when its time comes. enable(), cancel() and the destructor edit heap_ and the timer's state
 * under the manager's mutex, and arming signals cv_ so that the thread looks again. firing_ names
 * the timer whose event is being posted, which lets cancel() and the destructor wait for that post
 * to end.
 */
#include "thread/Timer.h"

#include "thread/Semaphore.h"
#include "thread/SynchronizationEvent.h"
#include "thread/TqClock.h"
#include "thread/TqThread.h"

struct timeval Timer::tod = {0, 0};
struct timeval* Timer::select_timer = nullptr;
struct timeval Timer::window_time = {0, 0};

TimerMgr& TimerMgr::instance() {
    // Lives as long as the process: its thread may still be waiting at exit.
    static TimerMgr* mgr = new TimerMgr();
    return *mgr;
}

void TimerMgr::ready() { Timer::select_timer = &Timer::window_time; }

void TimerMgr::refetchTod() { gettimeofday(&Timer::tod, nullptr); }

int TimerMgr::armed() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(heap_.size());
}

void TimerMgr::arm_locked(Timer* t, int64_t deadline) {
    t->slot_ = heap_.emplace(deadline, t);
    t->state_ = Timer::ARMED;
    if (!started_) {
        started_ = true;
        std::thread th([this] { run(); });
        // run() blocks on m_, held by the caller, until thread_id_ is set.
        thread_id_ = th.get_id();
        th.detach();
    }
    cv_.notify_all();
}

void TimerMgr::disarm_locked(Timer* t) {
    // Only an ARMED timer has a valid slot_; setting the new state is left to the caller.
    if (t->state_ == Timer::ARMED) heap_.erase(t->slot_);
}

void TimerMgr::wait_not_firing(std::unique_lock<std::mutex>& lk, Timer* t) {
    if (std::this_thread::get_id() == thread_id_) return; // posted from inside post_ready()
    cv_.wait(lk, [&] { return firing_ != t; });
}

void TimerMgr::run() {
    Thread::self().name = "TimerMgr";
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        if (heap_.empty()) {
            cv_.wait(lk, [&] { return !heap_.empty(); });
            continue;
        }
        int64_t deadline = heap_.begin()->first;
        Timer* first = heap_.begin()->second;
        // Wake early when an earlier timer is armed or this one goes away.
        TqClock::waitUntil(lk, cv_, deadline, [&] {
            return heap_.empty() || heap_.begin()->first != deadline || heap_.begin()->second != first;
        });
        // Disarming does not signal cv_, so the thread may wake for a deadline whose timer is
        // gone; the front entry is therefore checked against the clock again.
        if (heap_.empty() || TqClock::current().nowMs() < heap_.begin()->first) continue;
        Timer* t = heap_.begin()->second;
        heap_.erase(heap_.begin());
        t->state_ = Timer::RAN_OUT;
        SynchronizationEvent* ev = t->event_;
        firing_ = t;
        // The post is made without m_ so that post_ready() can itself arm timers. state_ is
        // already RAN_OUT, so enable() on this timer does not erase the used slot again.
        lk.unlock();
        if (ev != nullptr) ev->post_ready();
        lk.lock();
        firing_ = nullptr;
        cv_.notify_all();
    }
}

Timer::~Timer() {
    TimerMgr& mgr = TimerMgr::instance();
    std::unique_lock<std::mutex> lk(mgr.m_);
    mgr.wait_not_firing(lk, this);
    mgr.disarm_locked(this);
    state_ = IDLE;
}

int Timer::enable(int64_t ms, SynchronizationEvent* event) {
    if (ms < 0) return 0;
    TimerMgr& mgr = TimerMgr::instance();
    int64_t deadline = TqClock::current().nowMs() + ms;
    std::unique_lock<std::mutex> lk(mgr.m_);
    // Re-arming replaces a pending request without posting its event: 500 ms asked at 1000, then
    // 200 ms at 1100, gives one post at 1300.
    mgr.disarm_locked(this);
    event_ = event;
    mgr.arm_locked(this, deadline);
    return 1;
}

int Timer::cancel() {
    TimerMgr& mgr = TimerMgr::instance();
    std::unique_lock<std::mutex> lk(mgr.m_);
    mgr.wait_not_firing(lk, this);
    if (state_ != ARMED) return 0;
    mgr.disarm_locked(this);
    state_ = CANCELLED;
    SynchronizationEvent* ev = event_;
    lk.unlock();
    // Cancelling an armed timer posts its event too, so a waiter wakes; state_ tells this apart
    // from running out.
    if (ev != nullptr) ev->post_ready();
    return 1;
}

int Timer::state() const {
    TimerMgr& mgr = TimerMgr::instance();
    std::lock_guard<std::mutex> g(mgr.m_);
    return state_;
}

void Timer::delay(int64_t ms) {
    if (ms <= 0) return;
    const int64_t deadline = TqClock::current().nowMs() + ms;
    SemaphoreConfig::Yield yield; // a sleeping thread holds up no reconfiguration
    TqClock::sleepUntil(deadline);
}
