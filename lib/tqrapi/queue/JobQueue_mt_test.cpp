// Job queue under threads: steps of one job rewritten at once while other
// threads store, scan and draw numbers; new jobs with carried files handed
// over from several threads while the queue's own thread syncs and drops.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/queue/QueueTestUtil.h"

namespace {

using tq::queue::testing::TempDir;

TEST(JobQueueThreads, ConcurrentStepUpdatesScansAndNumbers) {
    TempDir dir;
    JobQueue q(dir.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
    constexpr int kSteps = 4, kRounds = 30;
    Job* j = Job::allocate();
    j->get_ref("test");
    j->id("h.1");
    j->jobQueueKey = 1;
    for (int i = 0; i < kSteps; ++i) {
        Step* s = Step::allocate();
        s->number = i;
        j->addStep(s);
    }
    ASSERT_EQ(q.store(*j), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kSteps; ++i)
        ts.emplace_back([&, i] {
            Step* s = j->stepAt(i);
            for (int r = 1; r <= kRounds; ++r) {
                s->contextLock(nullptr);
                s->priority = r;
                int rc = q.update(*s);
                s->contextUnLock(nullptr);
                if (rc != 0) ++failures;
            }
        });
    std::set<int> numbers;
    std::mutex numbersLock;
    for (int t = 0; t < 2; ++t)
        ts.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                int n = q.getCluster();
                std::lock_guard<std::mutex> g(numbersLock);
                if (!numbers.insert(n).second) ++failures;
            }
        });
    ts.emplace_back([&] {
        for (int r = 0; r < 10; ++r) {
            UiList<Job> all;
            if (q.scan_all(all) != 1) ++failures;
            tq_release_list(all, "test");
        }
    });
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    Job* back = q.fetch(1);
    ASSERT_NE(back, nullptr);
    for (int i = 0; i < kSteps; ++i) EXPECT_EQ(back->stepAt(i)->priority, kRounds);
    back->rel_ref("test");
    j->rel_ref("test");
}

// Submissions on many connections at once, each storing its job unsynced
// and then waiting for its sync as the schedd's intake does: every job is
// there after a reopen and every sync answers success.  Then every thread
// writes its jobs and only afterwards waits for its last one, all at the
// same moment: the one fdatasync that the first of them makes covers all,
// and the others cost none.
TEST(JobQueueThreads, UnsyncedStoresOfManyThreadsShareTheirSyncs) {
    TempDir dir;
    constexpr int kThreads = 12, kJobs = 25;
    auto jobOf = [](int key) {
        Job* j = Job::allocate();
        j->get_ref("test");
        j->id(string(("h." + std::to_string(key)).c_str()));
        j->jobQueueKey = key;
        j->addStep(Step::allocate());
        return j;
    };
    {
        JobQueue q(dir.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
        std::atomic<int> failures{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t] {
                for (int r = 0; r < kJobs; ++r) {
                    Job* j = jobOf(1 + t * kJobs + r);
                    uint64_t ticket = 0;
                    if (q.storeUnsynced(*j, &ticket) != 0 || q.sync(ticket) != 0) ++failures;
                    j->rel_ref("test");
                }
            });
        for (auto& t : ts) t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_LE(q.store_().stats().syncs, uint64_t(kThreads * kJobs));

        ts.clear();
        const uint64_t before = q.store_().stats().syncs;
        std::atomic<int> written{0};
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t] {
                uint64_t ticket = 0;
                for (int r = 0; r < kJobs; ++r) {
                    Job* j = jobOf(1 + (kThreads + t) * kJobs + r);
                    if (q.storeUnsynced(*j, &ticket) != 0) ++failures;
                    j->rel_ref("test");
                }
                ++written;
                while (written.load() < kThreads) std::this_thread::yield();
                if (q.sync(ticket) != 0) ++failures;
            });
        for (auto& t : ts) t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(q.store_().stats().syncs - before, 1u);
    }
    JobQueue back(dir.file("job_queue").c_str(), O_RDWR, 0660, nullptr, nullptr, 2);
    UiList<Job> all;
    EXPECT_EQ(back.scan_all(all), 2 * kThreads * kJobs);
    tq_release_list(all, "test");
}

// Submissions on several threads hand their carried files over while the
// queue's thread works on earlier batches, some flushing meanwhile: every
// copy is dropped in the end, every job stays, and the close joins cleanly.
TEST(JobQueueThreads, CarriedFilesReleasedFromManyThreads) {
    TempDir dir;
    constexpr int kThreads = 4, kJobs = 40;
    std::atomic<int> failures{0};
    {
        JobQueue q(dir.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t] {
                for (int r = 0; r < kJobs; ++r) {
                    const int key = 1 + t * kJobs + r;
                    Job* j = Job::allocate();
                    j->get_ref("test");
                    j->id(string("h.") + string(key));
                    j->jobQueueKey = key;
                    Step* s = Step::allocate();
                    j->addStep(s);
                    std::vector<CarriedFile> files = {{CarriedFile::kExecutable, 0, "#!/bin/sh\n"}};
                    uint64_t ticket = 0;
                    if (q.storeUnsynced(*j, &ticket, &files) != 0 || q.sync(ticket) != 0) ++failures;
                    j->rel_ref("test");
                    const std::string path = dir.file("exe." + std::to_string(key));
                    tq::queue::testing::writeFile(path, files[0].bytes);
                    q.releaseCarried(key, {path});
                    if (r % 10 == 9) q.flushCarried();
                }
            });
        for (auto& t : ts) t.join();
        q.flushCarried();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(q.scanCarried([](int, std::vector<CarriedFile>&) { return 0; }), 0);
    }
    JobQueue back(dir.file("job_queue").c_str(), O_RDWR, 0660, nullptr, nullptr, 2);
    UiList<Job> all;
    EXPECT_EQ(back.scan_all(all), kThreads * kJobs);
    tq_release_list(all, "test");
}

} // namespace
