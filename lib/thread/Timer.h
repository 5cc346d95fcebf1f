// One-shot timers and the timer manager that runs them.
//
// Timer::enable(ms, event) arms the timer; when `ms` milliseconds of clock
// time have passed the timer manager posts the event (post_ready()) on its
// own thread.  The state word reads -1 while the timer is new or idle, 1
// while it is armed, 0 once it ran out and 2 after it was cancelled while
// armed; cancel() posts the event too, so that its waiters see 2 and leave.
#pragma once

#include <sys/time.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

class SynchronizationEvent;

class Timer {
public:
    enum State { IDLE = -1, RAN_OUT = 0, ARMED = 1, CANCELLED = 2 };

    Timer() = default;
    // An armed timer is disarmed without posting its event.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Answers 1 when armed, 0 for a negative time (the timer is left as it
    // was).  Enabling an armed timer arms it anew.
    int enable(int64_t ms, SynchronizationEvent* event);
    // Answers 1 when an armed timer was cancelled, 0 otherwise.
    int cancel();
    int state() const;

    // Blocks the calling thread for `ms` milliseconds of clock time, its
    // shared configuration holds given up meanwhile.
    static void delay(int64_t ms);

    static struct timeval tod;           // cached time of day
    static struct timeval* select_timer; // time-out of the manager's next wait
    static struct timeval window_time;

private:
    friend class TimerMgr;
    int state_ = IDLE;
    SynchronizationEvent* event_ = nullptr;
    std::multimap<int64_t, Timer*>::iterator slot_;
};

// The process's timer manager: one thread and the armed timers ordered by
// their deadline on the clock.
class TimerMgr {
public:
    static TimerMgr& instance();

    virtual void init() {}
    virtual void lock() {}
    virtual void unlock() {}
    virtual void ready();
    virtual void refetchTod();
    virtual void cancelPost(SynchronizationEvent*) {}

    // Number of armed timers.
    int armed() const;

private:
    friend class Timer;
    TimerMgr() = default;
    virtual ~TimerMgr() = default;
    void arm_locked(Timer* t, int64_t deadline);
    void disarm_locked(Timer* t);
    // Waits until `t` is not being posted (unless on the manager thread).
    void wait_not_firing(std::unique_lock<std::mutex>& lk, Timer* t);
    void run();

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::multimap<int64_t, Timer*> heap_;
    Timer* firing_ = nullptr;
    std::thread::id thread_id_;
    bool started_ = false;
};
