// Several threads on one store: writers share syncs, readers and scans run
// beside them, numbers stay unique.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/queue/QueueStore.h"
#include "tqrapi/queue/QueueTestUtil.h"

namespace tq::queue {
namespace {

using testing::TempDir;

std::string jobBytes(int key, int version) { return "job " + std::to_string(key) + " v" + std::to_string(version); }

TEST(QueueStoreMtTest, ConcurrentWritersShareSyncsAndLoseNothing) {
    TempDir dir;
    const std::string path = dir.file("job_queue");
    constexpr int kWriters = 8;
    constexpr int kJobsEach = 40;
    {
        QueueStore q(path, O_RDWR | O_CREAT, 0660);
        q.setJournalLimit(64 * 1024); // folds happen while others write
        std::atomic<bool> writing{true};
        std::atomic<int> failures{0};
        std::atomic<int> badReads{0};

        std::vector<std::thread> threads;
        for (int t = 0; t < kWriters; ++t) {
            threads.emplace_back([&, t] {
                for (int j = 0; j < kJobsEach; ++j) {
                    int key = t * 1000 + j;
                    if (q.storeJob(key, jobBytes(key, 0), {"step0", "step1"}) != 0) ++failures;
                    // A caller that got success reads its own change back at once.
                    std::string got;
                    if (q.fetch(jobKey(key), &got) != 0 || got != jobBytes(key, 0)) ++badReads;
                    if (j % 4 == 0 && q.updateJob(key, jobBytes(key, 1)) != 0) ++failures;
                    if (j % 10 == 9 && q.terminateJob(key) != 0) ++failures;
                }
            });
        }
        std::thread reader([&] {
            while (writing) {
                QueueStore::ScanStats st;
                q.scanJobs(
                    [&](int, std::string_view job, const std::vector<QueueStore::StepRecord>& steps) {
                        if (job.substr(0, 4) != "job " || steps.size() != 2) ++badReads;
                        return 0;
                    },
                    &st);
                if (st.bad) ++badReads;
                (void)q.efficiency();
                (void)q.dataSize();
            }
        });
        for (auto& th : threads) th.join();
        writing = false;
        reader.join();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(badReads, 0);
        QueueStore::Stats s = q.stats();
        EXPECT_GE(s.commits, uint64_t(kWriters * kJobsEach));
        // Group commit: writers waiting together shared an fdatasync.
        EXPECT_LT(s.syncs, s.commits);
    }
    QueueStore q(path, O_RDWR, 0660);
    size_t jobs = 0;
    q.scanJobs([&](int key, std::string_view job, const std::vector<QueueStore::StepRecord>& steps) {
        int j = key % 1000;
        EXPECT_NE(j % 10, 9) << key; // terminated
        EXPECT_EQ(job, jobBytes(key, j % 4 == 0 ? 1 : 0));
        EXPECT_EQ(steps.size(), 2u);
        ++jobs;
        return 0;
    });
    EXPECT_EQ(jobs, size_t(kWriters * kJobsEach * 9 / 10));
}

// Writers that ask for no sync share groups with writers that wait for one
// (the group is written, the first go on, the others wait for its sync):
// every change is there after a reopen, each in its last form.
TEST(QueueStoreMtTest, UnsyncedAndSyncedWritersShareGroupsAndLoseNothing) {
    TempDir dir;
    const std::string path = dir.file("job_queue");
    constexpr int kWriters = 8;
    constexpr int kRounds = 30;
    {
        QueueStore q(path, O_RDWR | O_CREAT, 0660);
        for (int t = 0; t < kWriters; ++t) ASSERT_EQ(q.storeJob(t, jobBytes(t, 0), {"idle"}), QueueStore::kOk);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kWriters; ++t) {
            threads.emplace_back([&, t] {
                for (int r = 0; r < kRounds; ++r) {
                    const std::string v = "round " + std::to_string(r);
                    if (t % 2 == 0) {
                        uint64_t ticket = 0;
                        if (q.updateStepUnsynced(t, 0, v, &ticket) != QueueStore::kOk) ++failures;
                        std::string got;
                        if (q.fetch(stepKey(t, 0), &got) != QueueStore::kOk || got != v) ++failures;
                        if (q.sync(ticket) != QueueStore::kOk) ++failures;
                    } else if (q.updateStep(t, 0, v) != QueueStore::kOk) {
                        ++failures;
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures, 0);
        QueueStore::Stats s = q.stats();
        EXPECT_LT(s.syncs, s.commits);
    }
    QueueStore q(path, O_RDWR, 0660);
    for (int t = 0; t < kWriters; ++t) {
        std::string got;
        ASSERT_EQ(q.fetch(stepKey(t, 0), &got), QueueStore::kOk) << t;
        EXPECT_EQ(got, "round " + std::to_string(kRounds - 1)) << t;
    }
}

TEST(QueueStoreMtTest, ConcurrentDrawsAreUniqueAndContiguous) {
    TempDir dir;
    const std::string path = dir.file("reservation_queue");
    constexpr int kThreads = 8;
    constexpr int kDraws = 25;
    constexpr int kRounds = 8;
    std::set<int> all;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::vector<int>> got(kThreads);
        {
            QueueStore q(path, O_RDWR | O_CREAT, 0660);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kDraws; ++i) got[t].push_back(q.getCluster());
                });
            for (auto& th : threads) th.join();
        }
        for (const auto& v : got) {
            for (size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]); // increasing within a thread
            all.insert(v.begin(), v.end());
        }
        // What the file holds after the last of many racing draws is the highest.
        int done = (round + 1) * kThreads * kDraws;
        ASSERT_EQ(all.size(), size_t(done));
        EXPECT_EQ(*all.begin(), 1);
        EXPECT_EQ(*all.rbegin(), done);
    }
    QueueStore q(path, O_RDWR, 0660);
    EXPECT_EQ(q.getCluster(), kRounds * kThreads * kDraws + 1);
}

TEST(QueueStoreMtTest, CompressWhileWriting) {
    TempDir dir;
    QueueStore q(dir.file("fair_share_queue"), O_RDWR | O_CREAT, 0660);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread compressor([&] {
        while (!stop)
            if (q.compress() != 0) ++failures;
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i)
                if (q.put(fairShareKey(
                              std::string("u").append(std::to_string(t)).append("_").append(std::to_string(i % 7))),
                          std::to_string(i)) != 0)
                    ++failures;
        });
    for (auto& th : writers) th.join();
    stop = true;
    compressor.join();
    EXPECT_EQ(failures, 0);
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < 7; ++k) {
            std::string v;
            ASSERT_EQ(
                q.fetch(fairShareKey(std::string("u").append(std::to_string(t)).append("_").append(std::to_string(k))),
                        &v),
                0);
            int last = 59 - (59 - k) % 7; // the last i with i % 7 == k
            EXPECT_EQ(v, std::to_string(last));
        }
}

// An in-place scan hands out views of the mapped files that must hold until
// its end while writers go on: their changes go to the journal's end, and a
// fold (which would cut the journal and replace the image) waits until the
// scan is over.
TEST(QueueStoreMtTest, InPlaceScanViewsHoldWhileWritersAndFoldsWait) {
    TempDir dir;
    QueueStore q(dir.file("job_queue"), O_RDWR | O_CREAT, 0660);
    constexpr int kJobs = 3000; // enough records for the checks on several threads
    for (int k = 1; k <= kJobs; ++k) {
        ASSERT_EQ(q.storeJob(k, jobBytes(k, 0), {"step of " + std::to_string(k)}), 0);
        if (k == kJobs / 2) {
            ASSERT_EQ(q.compress(), 0); // half in the image, half in the journal
        }
    }
    std::atomic<bool> scanning{false};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        while (!scanning) std::this_thread::yield();
        for (int i = 0; i < 400; ++i) {
            int key = 1 + (i * 7) % kJobs;
            if (q.updateJob(key, jobBytes(key, 1)) != 0) ++failures;
        }
    });
    std::thread compressor([&] {
        while (!scanning) std::this_thread::yield();
        while (!stop)
            if (q.compress() != 0) ++failures;
    });
    std::vector<std::pair<int, std::string_view>> views;
    uint64_t foldsAtStart = 0;
    uint64_t foldsAtEnd = 0;
    int bad = 0;
    QueueStore::ScanStats st;
    ASSERT_EQ(q.scanJobsInPlace(
                  [&](int key, std::string_view job, const std::vector<QueueStore::StepView>& steps) {
                      if (views.empty()) {
                          foldsAtStart = q.stats().checkpoints;
                          scanning = true;
                      }
                      if (steps.size() != 1 || steps[0].data != "step of " + std::to_string(key)) ++bad;
                      views.emplace_back(key, job);
                      if (views.size() % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                      return 0;
                  },
                  [&] {
                      // Every view still shows a version of its job, with the
                      // writers and the compressor busy meanwhile.
                      for (const auto& [key, job] : views)
                          if (job != jobBytes(key, 0) && job != jobBytes(key, 1)) ++bad;
                      foldsAtEnd = q.stats().checkpoints;
                  },
                  &st),
              0);
    writer.join();
    stop = true;
    compressor.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(views.size(), size_t(kJobs));
    EXPECT_EQ(st.bad, 0u);
    EXPECT_EQ(foldsAtStart, foldsAtEnd);
    EXPECT_GT(q.stats().checkpoints, foldsAtEnd); // the folds went on once the scan was over
    std::string got;
    ASSERT_EQ(q.fetch(jobKey(1), &got), 0);
    EXPECT_EQ(got, jobBytes(1, 1));
}

} // namespace
} // namespace tq::queue
