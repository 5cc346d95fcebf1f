// Common base of everything a thread can be woken by: semaphores, events,
// streams and interval timers.  Posting the object is its post_ready().
#pragma once

class SynchronizationEvent {
public:
    SynchronizationEvent() = default;
    virtual ~SynchronizationEvent() = default;
    virtual void post_ready() = 0;

    SynchronizationEvent(const SynchronizationEvent&) = delete;
    SynchronizationEvent& operator=(const SynchronizationEvent&) = delete;
};
