// A recurring action on a thread of its own.
//
// update_interval(ms) sets the period and starts it anew; 0 stops the
// periods.  wakeup() runs the action now.  The action runs holding the
// configuration lock shared, and when lock_needed() answers nonzero also the
// global control lock.  An interval written inside the action takes effect
// at the next wait.
//
// A subclass must stop the timer first in its own destructor (stop(), or
// update_interval(0) and wait_till_inactive() when nothing else wakes it),
// so that no action runs while the subclass part of the object goes away.
//
// Tear-down: interval 0; wait until inactive; end the timer's thread;
// release the synch semaphore (traced) and destroy it; cancel the Timer;
// destroy the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "thread/Semaphore.h"
#include "thread/SynchronizationEvent.h"
#include "thread/Timer.h"

class IntervalTimer : public SynchronizationEvent {
public:
    IntervalTimer();
    ~IntervalTimer() override;

    // Releases the "interval timer synch" semaphore (traced) and runs the
    // action now.
    void post_ready() override;
    virtual void update_interval(int ms);
    virtual int lock_needed() { return 0; }
    virtual void IntervalAction() = 0;

    void wakeup();
    // Waits until no action of this timer runs; from inside the action it
    // answers at once.
    void wait_till_inactive();
    // Stops the periods and ends the timer's thread, waiting for a running
    // action.  Idempotent.
    void stop();

    int interval() const;
    // Number of actions run so far.
    long runs() const;

private:
    struct Runner;
    void loop();
    void run_action();

    Semaphore lock_;
    Timer timer_;
    Semaphore* synch_; // "interval timer synch", owned
    Runner* owned_ = nullptr;

    mutable std::mutex m_;
    std::condition_variable cv_;
    int interval_ = 0;
    uint64_t generation_ = 0; // counts interval changes
    bool wake_ = false;
    bool quit_ = false;
    bool active_ = false;
    long runs_ = 0;
    std::thread::id thread_id_;
};
