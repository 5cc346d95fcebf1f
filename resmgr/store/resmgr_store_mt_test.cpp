// The job store under threads that find, enqueue, dequeue and walk at once:
// every reference the store or a finder took goes back, and walks see the
// records in order.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "resmgr/store/ResMgrStores.h"

TEST(ResMgrStoresMt, ConcurrentUseKeepsEveryCount) {
    ResMgrJobStore store(job_id_compare);
    constexpr int kJobs = 16;
    std::vector<Job*> jobs;
    for (int i = 0; i < kJobs; ++i) {
        Job* j = new Job;
        j->id(string(("node1." + std::to_string(i)).c_str()));
        j->get_ref("test");
        jobs.push_back(j);
    }
    // The first kPinned jobs are stored throughout: finders always have
    // something to find.
    constexpr int kPinned = 4;
    for (int i = 0; i < kPinned; ++i) {
        string k = jobs[i]->id();
        ASSERT_EQ(store.enqueue(jobs[i], &k), 1);
    }
    std::atomic<int> inserted{kPinned}, removed{0}, found{0};
    std::atomic<bool> disorder{false};
    auto writer = [&](int seed) {
        for (int round = 0; round < 300; ++round) {
            Job* j = jobs[kPinned + (seed * 7 + round) % (kJobs - kPinned)];
            string k = j->id();
            if ((round + seed) % 2 == 0) {
                inserted += store.enqueue(j, &k);
            } else {
                removed += store.dequeue(&k);
            }
        }
    };
    auto finder = [&](int seed) {
        for (int round = 0; round < 400; ++round) {
            string k = jobs[(seed + round) % kJobs]->id();
            if (Job* j = store.find(&k)) {
                ++found;
                j->rel_ref(nullptr);
            }
        }
    };
    auto walker = [&] {
        for (int round = 0; round < 100; ++round) {
            SimpleVector<BT_Path::PList> path(0, 5);
            store.lock_shared();
            std::string last;
            for (Job* j = store.locate_first(path); j; j = store.locate_next(path)) {
                std::string id = j->id().c_str();
                if (!last.empty() && !(last < id)) disorder = true;
                last = id;
            }
            store.unlock();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(writer, i);
    for (int i = 0; i < 3; ++i) threads.emplace_back(finder, i);
    threads.emplace_back(walker);
    threads.emplace_back(walker);
    for (auto& t : threads) t.join();

    EXPECT_FALSE(disorder.load());
    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(store.count(), inserted.load() - removed.load());
    // What is still stored holds exactly one reference of the store.
    for (Job* j : jobs) {
        string k = j->id();
        int stored = store.dequeue(&k);
        EXPECT_EQ(j->display_ref(), 1) << j->id().c_str() << " stored " << stored;
        j->rel_ref("test");
    }
    EXPECT_EQ(store.count(), 0);
}
