// Semaphores and the configuration lock across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "thread/Semaphore.h"
#include "thread/threadtest_util.h"

namespace {

// The reader sets bit 1 and the writer bit 2, so 0 means both are still kept out and 3 means both
// got in, whichever came first.
TEST(SemaphoreThreads, ExclusiveHoldKeepsReadersAndWritersOut) {
    Semaphore s(1, 0);
    s.p();
    std::atomic<int> got{0};
    std::thread reader([&] {
        s.pr();
        got |= 1;
        s.v();
    });
    std::thread writer([&] {
        s.p();
        got |= 2;
        s.v();
    });
    settle();
    EXPECT_EQ(got.load(), 0);
    s.v();
    reader.join();
    writer.join();
    EXPECT_EQ(got.load(), 3);
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(SemaphoreThreads, WaitingWriterKeepsNewReadersOut) {
    Semaphore s(1, 0);
    s.pr();
    std::atomic<int> order{0};
    std::atomic<int> writerAt{0}, readerAt{0};
    std::thread writer([&] {
        s.p();
        writerAt = ++order;
        s.v();
    });
    // The writer must be queued before the reader starts; otherwise the reader could join the
    // existing shared hold at once and take place 1.
    ASSERT_TRUE(eventually([&] { return s.writers_waiting() == 1; }));
    std::thread reader([&] {
        s.pr();
        readerAt = ++order;
        s.v();
    });
    settle();
    // The lock is only shared here, yet the reader has not joined it: the queued writer goes
    // first, which the places 1 and 2 confirm below.
    EXPECT_EQ(order.load(), 0);
    s.v();
    writer.join();
    reader.join();
    EXPECT_EQ(writerAt.load(), 1);
    EXPECT_EQ(readerAt.load(), 2);
}

TEST(SemaphoreThreads, TwoSharedHoldersPromotingAtOnceNeverWaitForEachOther) {
    // Each holder promotes; the one refused releases its shared hold, which
    // lets the other through.  Many rounds, so that both orders occur.
    for (int round = 0; round < 200; ++round) {
        Semaphore s(1, 0);
        std::atomic<int> in{0}, won{0}, refused{0};
        auto holder = [&] {
            s.pr();
            // Both threads meet here with their shared holds taken. Without this meeting one could
            // promote and release before the other arrived, and both would win.
            ++in;
            while (in.load() < 2) std::this_thread::yield();
            // The winner comes back only after the refused thread has released its shared hold. If
            // neither were refused, each would wait for the other's hold for good.
            if (s.promote() == 0) {
                ++won;
                EXPECT_STREQ(s.state(), "Locked Exclusive");
            } else {
                ++refused;
            }
            // The same call ends either kind of hold: exclusive for the winner, shared for the
            // refused thread.
            s.v();
        };
        std::thread a(holder), b(holder);
        a.join();
        b.join();
        ASSERT_EQ(won.load(), 1) << "round " << round;
        ASSERT_EQ(refused.load(), 1) << "round " << round;
        EXPECT_STREQ(s.state(), "Unlocked");
    }
    // A plain shared holder cannot take over another thread's promotable
    // hold, and the promotable hold ends with its holder's release.
    Semaphore s(1, 0);
    s.pr_promote();
    std::thread other([&] {
        s.pr();
        // Refused at once because the main thread has the promotable hold; waiting here would
        // block the join below.
        EXPECT_EQ(s.promote(), -1);
        s.v();
    });
    other.join();
    s.v();
    std::thread next([&] {
        s.pr();
        // With no promotable hold left, a plain shared holder may promote.
        EXPECT_EQ(s.promote(), 0);
        s.v();
    });
    next.join();
    EXPECT_STREQ(s.state(), "Unlocked");
}

// The main thread has the promotable hold and another thread a plain shared one. promote() must
// wait for the other reader but not for the caller's own hold.
TEST(SemaphoreThreads, PromotionWaitsForTheOtherReaders) {
    Semaphore s(1, 0);
    s.pr_promote();
    std::atomic<bool> otherIn{false}, otherOut{false};
    std::thread other([&] {
        s.pr();
        otherIn = true;
        settle(50);
        // Set before the release, so promote() returning while this is still false would mean that
        // it overtook a reader.
        otherOut = true;
        s.v();
    });
    ASSERT_TRUE(eventually([&] { return otherIn.load(); }));
    // Only one promotable hold at a time.
    std::atomic<bool> secondPromotable{false};
    std::thread second([&] {
        s.pr_promote();
        secondPromotable = true;
        s.v();
    });
    EXPECT_EQ(s.promote(), 0);
    EXPECT_TRUE(otherOut.load());
    EXPECT_STREQ(s.state(), "Locked Exclusive");
    // The second thread is kept out whether it asked before or after the promotion: first by the
    // promotable hold, then by the exclusive one.
    EXPECT_FALSE(secondPromotable.load());
    s.demote();
    EXPECT_STREQ(s.state(), "Shared Lock");
    s.v();
    other.join();
    second.join();
    EXPECT_TRUE(secondPromotable.load());
    EXPECT_STREQ(s.state(), "Unlocked");
}

// Four writers add 2000 each, so any lost update leaves the counter below 8000. Readers run among
// them to mix both kinds of hold.
TEST(SemaphoreThreads, ExclusiveHoldsSerialiseAndReadersShare) {
    Semaphore s(1, 0);
    long counter = 0; // plain on purpose: the lock must guard it
    std::atomic<int> readersInside{0}, maxReaders{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                s.p();
                ++counter;
                s.v();
            }
        });
        ts.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                s.pr();
                int n = ++readersInside;
                int m = maxReaders.load();
                // A failed exchange reloads m, so the loop ends once n is stored or a value at
                // least as large is already there.
                while (n > m && !maxReaders.compare_exchange_weak(m, n)) {}
                // The volatile target keeps the read from being dropped. It is no data race as
                // long as a shared hold keeps the writers out.
                volatile long seen = counter;
                (void)seen;
                --readersInside;
                s.v();
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_STREQ(s.state(), "Unlocked");
    EXPECT_EQ(s.shared_count(), 0);
}

// Four takers with 250 takes each match the 1000 posts. A lost post would leave a taker blocked
// and the join hanging; a doubled one would let the last try_p() succeed.
TEST(SemaphoreThreads, CountingSemaphoreHandsEachTokenToOneTaker) {
    Semaphore s(0, 0, Semaphore::SEM_DEFAULT);
    std::atomic<int> taken{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; ++t)
        takers.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                s.p();
                ++taken;
            }
        });
    for (int i = 0; i < 1000; ++i) s.post_ready();
    for (auto& t : takers) t.join();
    EXPECT_EQ(taken.load(), 1000);
    EXPECT_EQ(s.try_p(), -1); // nothing left over
}

TEST(ConfigLockThreads, ReleaseByAThreadWithoutAHoldLeavesTheHolderAlone) {
    SemaphoreConfig c;
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        c.pr();
        held = true;
        while (!release.load()) std::this_thread::yield();
        EXPECT_EQ(c.v(), 0);
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    // The main thread has no hold of its own. Had this release counted, the holder's shared hold
    // would be gone and the writer below could enter beside it.
    EXPECT_EQ(c.v("signal thread"), -1);
    EXPECT_EQ(c.shared_count(), 1);
    EXPECT_STREQ(c.state(), "Shared Lock");

    // The exclusive request waits for the holder.
    std::atomic<bool> exclusive{false};
    std::thread writer([&] {
        c.p();
        exclusive = true;
        c.v();
    });
    settle();
    EXPECT_FALSE(exclusive.load());
    release = true;
    holder.join();
    writer.join();
    EXPECT_TRUE(exclusive.load());
    EXPECT_STREQ(c.state(), "Unlocked");
}

TEST(ConfigLockThreads, HolderMayNestWhileAWriterWaits) {
    SemaphoreConfig c;
    c.pr();
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        c.p();
        writerDone = true;
        c.v();
    });
    // The nested request is only a real test once the writer is queued.
    ASSERT_TRUE(eventually([&] { return c.writers_waiting() == 1; }));
    // A new reader would wait behind the writer; a holder does not.
    c.pr();
    // Had the nested request queued behind the writer, this thread would wait for a writer that
    // waits for this thread's first hold.
    EXPECT_EQ(c.my_shared(), 2);
    std::atomic<bool> newReader{false};
    std::thread reader([&] {
        c.pr();
        newReader = true;
        c.v();
    });
    settle();
    EXPECT_FALSE(newReader.load());
    EXPECT_FALSE(writerDone.load());
    // The first release leaves one shared hold, so the writer can enter only after the second.
    c.v();
    c.v();
    writer.join();
    reader.join();
    EXPECT_TRUE(writerDone.load());
    EXPECT_TRUE(newReader.load());
}

} // namespace
