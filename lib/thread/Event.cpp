#include "thread/Event.h"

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
    cv_.wait(lk, [&] { return generation_ != gen; });
    int c = code_;
    if (--waiters_ == 0) left_.notify_all();
    return c;
}

int Event::wait(int64_t ms, int* code) {
    std::unique_lock<std::mutex> lk(m_);
    if (!posted_) {
        uint64_t gen = generation_;
        ++waiters_;
        bool got = TqClock::waitFor(lk, cv_, ms, [&] { return generation_ != gen; });
        if (--waiters_ == 0) left_.notify_all();
        if (!got) return 0;
    }
    if (code != nullptr) *code = code_;
    return 1;
}

void Event::reset() {
    std::lock_guard<std::mutex> g(m_);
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
