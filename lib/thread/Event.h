// A one-shot event: posted once with a code, waited for by any number of
// threads.  reset() makes it ready to be posted again (posting it with 0
// first when nobody did, so that no waiter is left behind).  Destroying an
// event that was never posted posts -1 and waits until its waiters have left.
// A waiting thread gives its shared holds of the configuration lock up until
// it has been woken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "thread/SynchronizationEvent.h"

class Event : public SynchronizationEvent {
public:
    Event() = default;
    ~Event() override;

    // Posts 0 unless already posted.
    void post_ready() override;

    // Posts the event with `code` and wakes every waiter.  A posted event
    // keeps its first code until reset.
    void do_post(int code);
    // Waits until the event is posted; answers its code.
    int wait();
    // Waits at most `ms` of clock time; answers 1 and sets *code when the
    // event was posted, 0 on time-out.
    int wait(int64_t ms, int* code);

    void reset();

    int posted() const;
    int code() const;
    int waiters() const;

private:
    void post_locked(int code);

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable left_;
    int posted_ = 0;
    int code_ = 0;
    uint64_t generation_ = 0; // counts posts
    int waiters_ = 0;
};
