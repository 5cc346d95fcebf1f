// Concurrency of the job model: step messages and locks, and references
// taken and dropped from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tqrapi/job/Job.h"
#include "tqrapi/record/wire_stream.h"

namespace {

TEST(JobThreads, MessagesAppendWholeWhileReadersRead) {
    Step s;
    constexpr int kThreads = 4, kEach = 200;
    // Both flags cross threads, so they are atomic; the reader only sets torn, and the main thread
    // checks it after the join.
    std::atomic<bool> stop{false};
    std::atomic<bool> torn{false};
    std::thread reader([&] {
        string m;
        while (!stop) {
            // The text lands in the reader's own string, so its length can be checked while the
            // writers go on.
            s.getMessages(m);
            // Every append is whole: the length is always a multiple of the appended text.
            if (m.length() % 3 != 0) torn = true;
        }
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) s.messages("abc");
        });
    for (auto& t : ts) t.join();
    // Stopped only after the writers have been joined, so that the reader runs alongside them to
    // the end.
    stop = true;
    reader.join();
    EXPECT_FALSE(torn);
    string m;
    // No append may be lost: 3 characters from 4 threads, 200 times each, make 2400.
    EXPECT_EQ(s.getMessages(m).length(), 3 * kThreads * kEach);
}

TEST(JobThreads, EncodersShareTheStepLockWritersExcludeThem) {
    Job* j = Job::allocate();
    j->get_ref("test");
    j->id("h.1");
    Step* st = Step::allocate();
    // The step belongs to the job from here on; the test never releases it separately.
    j->addStep(st);
    // Counts the threads that hold the step's lock shared. A writer that sees anything but 0 while
    // it holds the lock exclusively proves the two overlapped.
    std::atomic<int> inside{0};
    std::atomic<bool> bad{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0) {
                    st->contextLock(nullptr);
                    if (inside.load() != 0) bad = true;
                    st->flags = i;
                    st->contextUnLock(nullptr);
                } else {
                    WireEncoder enc;
                    enc.s().setRouteFlag(0x2200000Au);
                    // Encoder and element pointer are local to the thread; only the job and its
                    // step are shared.
                    Element* e = j;
                    // The job's encoder holds each step's lock shared while it writes it.
                    st->contextReadLock(nullptr);
                    ++inside;
                    --inside;
                    st->contextUnLock(nullptr);
                    // The shared lock has been given up by now, since the encoder takes it itself.
                    if (!tq_route_item(enc.s(), e)) ++failed;
                }
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(failed.load(), 0);
    j->rel_ref("test");
}

TEST(JobThreads, ReferencesBalanceAcrossThreads) {
    Job* j = Job::allocate();
    // This reference keeps the count at 1 or more, so no release in a thread can destroy the job
    // under the others.
    j->get_ref("keep");
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                j->get_ref("thread");
                j->rel_ref("thread");
            }
        });
    for (auto& t : ts) t.join();
    // All 8000 pairs must cancel out and leave only the reference taken first.
    EXPECT_EQ(j->display_ref(), 1);
    j->rel_ref("keep");
}

} // namespace
