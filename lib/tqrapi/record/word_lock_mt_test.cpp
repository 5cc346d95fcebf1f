// The one-word read/write lock of the records: exclusion, shared holds, and
// the reader preference that keeps a nested read from deadlocking against a
// waiting writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "tqrapi/record/WordLock.h"

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `cond` holds.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

TEST(WordLockMt, WritersExcludeEachOtherAndReaders) {
    WordLock l;
    long counter = 0; // guarded by l; a lost update or a race shows here (and under TSan)
    std::atomic<bool> torn{false};
    long pair[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<WordLock> g(l);
                ++counter;
                ++pair[0];
                ++pair[1];
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::shared_lock<WordLock> g(l);
                if (pair[0] != pair[1]) torn = true;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4 * 20000);
    EXPECT_FALSE(torn);
    EXPECT_EQ(l.value(), 1);
}

TEST(WordLockMt, ReadersShareAndTheValueCountsThem) {
    WordLock l;
    EXPECT_EQ(l.value(), 1);
    l.lock_shared();
    EXPECT_EQ(l.value(), 0);
    std::atomic<bool> second{false};
    std::thread t([&] {
        l.lock_shared(); // does not wait for the first reader
        second = true;
        l.unlock_shared();
    });
    EXPECT_TRUE(eventually([&] { return second.load(); }));
    t.join();
    EXPECT_FALSE(l.try_lock()); // a reader holds it
    l.unlock_shared();
    ASSERT_TRUE(l.try_lock());
    EXPECT_EQ(l.value(), 0);
    EXPECT_TRUE(l.heldExclusive());
    l.unlock();
    EXPECT_EQ(l.value(), 1);
}

// A reader that takes a second shared hold while a writer waits gets it at
// once; the writer gets the lock when both holds are gone.
TEST(WordLockMt, ANestedReadIsNotKeptOutByAWaitingWriter) {
    WordLock l;
    l.lock_shared();
    std::atomic<int> writerState{0}; // 1 waiting, 2 holding
    std::thread w([&] {
        writerState = 1;
        l.lock();
        writerState = 2;
        l.unlock();
    });
    ASSERT_TRUE(eventually([&] { return writerState.load() == 1; }));
    std::this_thread::sleep_for(20ms); // the writer is asleep on the word now
    EXPECT_EQ(writerState.load(), 1);
    l.lock_shared(); // nested: must not deadlock
    EXPECT_EQ(l.value(), -1);
    l.unlock_shared();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(writerState.load(), 1); // one shared hold is still there
    l.unlock_shared();
    EXPECT_TRUE(eventually([&] { return writerState.load() == 2; }));
    w.join();
    EXPECT_EQ(l.value(), 1);
}

// A writer that leaves wakes every reader that waited for it.
TEST(WordLockMt, AWriterLeavingWakesAllWaitingReaders) {
    WordLock l;
    l.lock();
    std::atomic<int> got{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            l.lock_shared();
            ++got;
            l.unlock_shared();
        });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(got.load(), 0);
    l.unlock();
    EXPECT_TRUE(eventually([&] { return got.load() == 4; }));
    for (auto& t : readers) t.join();
}

} // namespace
