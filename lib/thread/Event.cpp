/*
 * Threads block here until a post arrives, with the shared fields read and written under m_. A
 * waiter remembers generation_ and sleeps until it moves, so a post followed at once by a reset
 * still wakes it. waiters_ counts the threads inside a wait, and the destructor sleeps on left_
 * until that count is zero.
 */
#include "thread/Event.h"

#include "thread/Semaphore.h"
#include "thread/TqClock.h"

Event::~Event() {
    std::unique_lock<std::mutex> lk(m_);
    if (!posted_) post_locked(-1);
    left_.wait(lk, [&] { return waiters_ == 0; });
}

void Event::post_locked(int code) {
    posted_ = 1;
    code_ = code;
    ++generation_;
    cv_.notify_all();
}

void Event::post_ready() {
    std::lock_guard<std::mutex> g(m_);
    if (!posted_) post_locked(0);
}

void Event::do_post(int code) {
    std::lock_guard<std::mutex> g(m_);
    if (!posted_) post_locked(code);
}

int Event::wait() {
    std::unique_lock<std::mutex> lk(m_);
    if (posted_) return code_;
    uint64_t gen = generation_;
    ++waiters_;
    lk.unlock();
    // A waiting thread keeps no exclusive configuration request waiting.
    SemaphoreConfig::Yield yield;
    lk.lock();
    cv_.wait(lk, [&] { return generation_ != gen; });
    int c = code_;
    if (--waiters_ == 0) left_.notify_all();
    lk.unlock();
    return c; // the holds come back after the event is let go
}

int Event::wait(int64_t ms, int* code) {
    // The deadline is fixed before the mutex and the yield, so time spent on either counts against
    // ms.
    const int64_t deadline = TqClock::current().nowMs() + ms;
    std::unique_lock<std::mutex> lk(m_);
    if (!posted_) {
        uint64_t gen = generation_;
        ++waiters_;
        lk.unlock();
        SemaphoreConfig::Yield yield;
        lk.lock();
        bool got = TqClock::waitUntil(lk, cv_, deadline, [&] { return generation_ != gen; });
        int c = code_;
        if (--waiters_ == 0) left_.notify_all();
        lk.unlock();
        // On time-out *code is left untouched.
        if (!got) return 0;
        if (code != nullptr) *code = c;
        return 1;
    }
    if (code != nullptr) *code = code_;
    return 1;
}

void Event::reset() {
    std::lock_guard<std::mutex> g(m_);
    // With generation_ at 4, this post moves it to 5, and waiters that saw 4 leave even though
    // posted_ is 0 again by then.
    if (!posted_) post_locked(0);
    posted_ = 0;
}

int Event::posted() const {
    std::lock_guard<std::mutex> g(m_);
    return posted_;
}

int Event::code() const {
    std::lock_guard<std::mutex> g(m_);
    return code_;
}

int Event::waiters() const {
    std::lock_guard<std::mutex> g(m_);
    return waiters_;
}
