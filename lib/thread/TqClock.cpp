/*
 * Answers what time it is and how long a waiter may block, in real or simulated time. An atomic
 * pointer selects the installed clock, and the steady clock stands in for null. A sleep becomes a
 * deadline on the current clock, which the wait loop in the header checks between slices.
 */
#include "thread/TqClock.h"

#include <atomic>

namespace {
SteadyClock& steadyClock() {
    static SteadyClock c;
    return c;
}
std::atomic<TqClock*> installed{nullptr};
} // namespace

TqClock& TqClock::current() {
    TqClock* c = installed.load(std::memory_order_acquire);
    return c != nullptr ? *c : steadyClock();
}

void TqClock::install(TqClock* clock) { installed.store(clock, std::memory_order_release); }

void TqClock::sleepMs(int64_t ms) {
    if (ms <= 0) return;
    sleepUntil(current().nowMs() + ms);
}

void TqClock::sleepUntil(int64_t deadlineMs) {
    // Nothing else can notify this local condition variable, so the sleep lasts until the clock
    // itself reaches the deadline.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    waitUntil(lk, cv, deadlineMs, [] { return false; });
}

int64_t SteadyClock::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::nanoseconds SteadyClock::realSlice(int64_t ms) const { return std::chrono::milliseconds(ms); }

TestClock::TestClock(double scale)
    : realBase_(std::chrono::steady_clock::now()),
      base_(static_cast<double>(steadyClock().nowMs())),
      scale_(scale < 0 ? 0 : scale) {}

int64_t TestClock::nowMs() const {
    std::lock_guard<std::mutex> g(lock_);
    double realMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realBase_).count();
    return static_cast<int64_t>(base_ + realMs * scale_);
}

std::chrono::nanoseconds TestClock::realSlice(int64_t ms) const {
    // Look again at least every millisecond: advance() may move the clock.
    std::lock_guard<std::mutex> g(lock_);
    if (scale_ > 0) {
        // With 10 ms left, scale 100 gives 0.1 ms of real time, returned as it is; scale 2 gives 5
        // ms, cut to 1 ms below.
        auto real = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(ms) * 1e6 / scale_));
        if (real < std::chrono::milliseconds(1)) return real;
    }
    return std::chrono::milliseconds(1);
}

void TestClock::advance(int64_t ms) {
    std::lock_guard<std::mutex> g(lock_);
    base_ += static_cast<double>(ms);
}

void TestClock::setScale(double scale) {
    std::lock_guard<std::mutex> g(lock_);
    auto now = std::chrono::steady_clock::now();
    // Book the time run so far at the old rate: 10 real ms at scale 2 add 20. Otherwise the new
    // rate would revalue them and the clock could jump back.
    base_ += std::chrono::duration<double, std::milli>(now - realBase_).count() * scale_;
    realBase_ = now;
    scale_ = scale < 0 ? 0 : scale;
}
