// The trees and records under concurrent use: lookups against insertions
// and removals, machine queues, and the last completed step.
#include <atomic>
#include <thread>

#include "schedd/model/schedd_test_util.h"

namespace {

// Runs the trees, machine queues and completion counter from several threads and checks that
// nothing is lost or counted twice. Threads only do matched pairs of work, such as insert and
// delete or enqueue and dequeue, so once they are joined the counts have to be back at a known
// value. The exact checks on counts and references therefore come after the joins, when no other
// thread changes them.
class TreesMt : public ScheddModelTest {};

// Readers look steps up, lock them and give them back while writers insert
// and delete jobs; every record found stays usable until released, and at
// the end every job's references are back to the test's own.
TEST_F(TreesMt, LookupsRaceInsertionAndRemoval) {
    ScheddTrees t;
    constexpr int kJobs = 60;
    constexpr int kWriters = 3;
    std::vector<ZmJob*> jobs;
    for (int i = 0; i < kJobs; ++i) jobs.push_back(makeJob("mt", i, {0, 1}));
    std::atomic<bool> done{false};
    std::atomic<long> found{0};

    auto reader = [&] {
        int i = 0;
        while (!done.load()) {
            std::string id = "mt." + std::to_string(i % kJobs) + "." + std::to_string(i % 2);
            // Finding nothing is normal here: the job may be between a delete and its next
            // insertion.
            if (ScheddStep* ss = t.findStep(string(id.c_str()), "reader")) {
                ss->ShareLock("reader");
                EXPECT_STREQ(ss->id.c_str(), id.c_str());
                // Unlock before the release: the job may have left the trees meanwhile, and then
                // this reference can be the last one that keeps the record and its lock.
                ss->UnLock("reader");
                ss->rel_stepRef("reader");
                found.fetch_add(1);
            }
            if (ScheddJob* sj = t.findJob(string(("mt." + std::to_string(i % kJobs)).c_str()))) {
                EXPECT_EQ(sj->stepCount, 2);
                sj->rel_ref(nullptr);
            }
            ++i;
        }
    };
    // Each writer strides over its own jobs, writer 1 over 1, 4, 7 and so on to 58. No two writers
    // share a job, so every insertion must succeed.
    auto writer = [&](int w) {
        for (int round = 0; round < 20; ++round)
            for (int i = w; i < kJobs; i += kWriters) {
                EXPECT_EQ(t.insertJob(jobs[i], 0), 0);
                t.deleteJob(jobs[i]);
            }
    };
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r) threads.emplace_back(reader);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
    // Writers end first, so the readers run against them to the last deletion; only then does the
    // flag let the readers' loops stop.
    for (auto& th : writers) th.join();
    done.store(true);
    for (auto& th : threads) th.join();

    EXPECT_EQ(t.jobCount(), 0);
    EXPECT_EQ(t.stepCount(), 0);
    for (ZmJob* j : jobs) {
        EXPECT_EQ(j->display_ref(), 1);
        j->rel_ref("test");
    }
}

// Two threads inserting the same job: exactly one wins, and the loser's
// refusal leaves the winner's records whole.
TEST_F(TreesMt, ConcurrentDuplicateInsertions) {
    for (int round = 0; round < 50; ++round) {
        ScheddTrees t;
        // Two separate objects with the same job and step ids, so whichever comes second is a
        // duplicate.
        ZmJob* a = makeJob("dup", round, {0, 1, 2});
        ZmJob* b = makeJob("dup", round, {0, 1, 2});
        std::atomic<int> wins{0};
        // insertJob answers 0 on success, so the comparison adds 1 for the winner and 0 for the
        // loser.
        std::thread ta([&] { wins += t.insertJob(a, 0) == 0; });
        std::thread tb([&] { wins += t.insertJob(b, 0) == 0; });
        ta.join();
        tb.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(t.jobCount(), 1);
        EXPECT_EQ(t.stepCount(), 3);
        ScheddJob* sj = t.findJob(string(("dup." + std::to_string(round)).c_str()));
        ASSERT_NE(sj, nullptr);
        // The trees must be asked to delete the job they really hold, which may be either one. The
        // test's own reference keeps it valid after the record is released.
        ZmJob* winner = sj->job;
        sj->rel_ref(nullptr);
        t.deleteJob(winner);
        a->rel_ref("test");
        b->rel_ref("test");
    }
}

TEST_F(TreesMt, MachineQueuesUnderConcurrentEnqueueAndDequeue) {
    ScheddTrees t;
    ZmJob* j = makeJob("q", 1, {0});
    ZmStep* s = stepOf(j, 0);
    s->addMachine(string("qm"));
    ASSERT_EQ(t.insertJob(j, 0), 0);
    ScheddStep* ss = t.findStep(string("q.1.0"), "test");
    ASSERT_NE(ss, nullptr);
    auto* m = dynamic_cast<ScheddMachine*>(Machine::get_machine("qm"));
    ASSERT_NE(m, nullptr);
    // Taken after the lookup, so it includes the test's reference; the threads must bring the
    // count back to exactly this.
    const int refs = ss->display_ref();
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // All four threads queue the same step, so a dequeue may take off an entry another
                // thread added. That does no harm: each thread adds before it removes, so an entry
                // is there for every dequeue, and 2000 of each balance out.
                m->enqueueStep(ss);
                m->dequeueStep(ss);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(m->queuedCount(), 0);
    EXPECT_EQ(ss->display_ref(), refs);
    ss->rel_stepRef("test");
    t.deleteJob(j);
    j->rel_ref("test");
}

TEST_F(TreesMt, ExactlyOneCallerSeesTheLastStep) {
    ZmJob* j = makeJob("c", 1, {});
    for (int i = 0; i < 64; ++i) {
        auto* s = new ZmStep;
        s->number = i;
        j->addStep(s);
    }
    auto* sj = new ScheddJob(j);
    sj->get_ref(nullptr);
    std::atomic<int> zeros{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&] {
            // 8 threads with 8 calls each complete all 64 steps. Each call has to return the value
            // of its own decrement; if it read the counter again afterwards, two callers could see
            // 0, or none.
            for (int i = 0; i < 8; ++i) zeros += sj->incrementCompletedCount() == 0;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(zeros.load(), 1);
    sj->rel_ref(nullptr);
    j->rel_ref("test");
}

} // namespace
