// A read/write lock in one 32-bit word, for locks that every record of a
// kind carries (a std::shared_mutex costs 56 bytes).
//
// The rules are those of the default std::shared_mutex on this platform:
// readers are preferred, so a thread that already holds the lock shared may
// take a further shared hold while a writer waits (a nested read never
// deadlocks against a waiting writer); the lock is not re-entrant for
// writing.  Waiters sleep on the word itself (std::atomic wait/notify).
#pragma once

#include <atomic>
#include <cstdint>

class WordLock {
public:
    WordLock() = default;
    WordLock(const WordLock&) = delete;
    WordLock& operator=(const WordLock&) = delete;

    void lock() {
        uint32_t s = 0;
        while (!word_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
            if (s != 0) word_.wait(s, std::memory_order_relaxed);
            s = 0;
        }
    }
    bool try_lock() {
        uint32_t s = 0;
        return word_.compare_exchange_strong(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        word_.store(0, std::memory_order_release);
        word_.notify_all();
    }

    void lock_shared() {
        uint32_t s = word_.load(std::memory_order_relaxed);
        for (;;) {
            if (s & kWriter) {
                word_.wait(s, std::memory_order_relaxed);
                s = word_.load(std::memory_order_relaxed);
            } else if (word_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return;
            }
        }
    }
    void unlock_shared() {
        // Only the last reader's leave can let a writer in.
        if (word_.fetch_sub(1, std::memory_order_release) == 1) word_.notify_all();
    }

    // The traces' lock value: 1 unlocked, 0 held for writing, 1 - n with n
    // readers.
    int value() const {
        const uint32_t s = word_.load(std::memory_order_relaxed);
        if (s & kWriter) return 0;
        return 1 - static_cast<int>(s);
    }
    bool heldExclusive() const { return (word_.load(std::memory_order_relaxed) & kWriter) != 0; }

private:
    static constexpr uint32_t kWriter = 0x80000000u;
    std::atomic<uint32_t> word_{0};
};
