// The clock that every period, delay and time-out of the runtime is measured
// on.  The default is the real steady clock; tests install a TestClock that
// they can advance by hand or let run faster than real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TqClock {
public:
    virtual ~TqClock() = default;

    // Milliseconds on this clock; only differences are meaningful.
    virtual int64_t nowMs() const = 0;

    // How long one wait slice may last in real time when `ms` of this
    // clock's time remain.  A clock that does not run at real speed answers
    // short slices so that waiters look at it again soon.
    virtual std::chrono::nanoseconds realSlice(int64_t ms) const = 0;

    // The clock in use; never null.
    static TqClock& current();
    // Installs a clock (tests only); null restores the real clock.  The
    // caller keeps ownership and must keep it alive while it is installed.
    static void install(TqClock* clock);

    // Waits on `cv` until `pred()` holds or the clock reaches `deadlineMs`.
    // Answers the final value of the predicate.
    template <class Pred>
    static bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int64_t deadlineMs,
                          Pred pred) {
        for (;;) {
            if (pred()) return true;
            TqClock& c = current();
            int64_t now = c.nowMs();
            if (now >= deadlineMs) return pred();
            cv.wait_for(lk, c.realSlice(deadlineMs - now));
        }
    }

    // Waits on `cv` for `ms` of clock time or until `pred()` holds.
    template <class Pred>
    static bool waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int64_t ms, Pred pred) {
        return waitUntil(lk, cv, current().nowMs() + ms, pred);
    }

    // Blocks the calling thread for `ms` milliseconds of clock time.
    static void sleepMs(int64_t ms);
    // Blocks the calling thread until the clock reaches `deadlineMs`.
    static void sleepUntil(int64_t deadlineMs);
};

// The real steady clock.
class SteadyClock : public TqClock {
public:
    int64_t nowMs() const override;
    std::chrono::nanoseconds realSlice(int64_t ms) const override;
};

// A clock for tests: it starts where the steady clock stands, moves `scale`
// times as fast as real time (0 stops it) and jumps forward by advance().
class TestClock : public TqClock {
public:
    explicit TestClock(double scale = 0.0);
    int64_t nowMs() const override;
    std::chrono::nanoseconds realSlice(int64_t ms) const override;

    void advance(int64_t ms);
    void setScale(double scale);

private:
    mutable std::mutex lock_;
    std::chrono::steady_clock::time_point realBase_;
    double base_; // clock milliseconds at realBase_
    double scale_;
};

// Installs a clock for the lifetime of the object (tests).
class ScopedClock {
public:
    explicit ScopedClock(TqClock& clock) { TqClock::install(&clock); }
    ~ScopedClock() { TqClock::install(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};
