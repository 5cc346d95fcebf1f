// Job termination in the daemon: the history records of every step, the
// external scheduler's job left in place, an empty scheduler id treated as
// the central manager's, a termination thread that could not start retried
// from housekeeping, and a job whose records could not be written kept
// until accounting is back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/job/HistoryRecords.h"

namespace {

class JobEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tq_jobend_XXXXXX";
        dir_ = mkdtemp(tmpl);
        daemon_ = new ZmDaemon(1);
        configure(dir_ + "/history");
    }
    void TearDown() override {
        delete daemon_;
        std::filesystem::remove_all(dir_);
    }
    void configure(const std::string& history, int ckptCleanup = 0) {
        ScheddParams p;
        p.ckptCleanupInterval = ckptCleanup;
        p.spool = dir_;
        p.historyPath = history;
        p.acctFlags = 0x1;
        daemon_->setParams(p);
        ASSERT_EQ(daemon_->init_params(), 0);
    }
    // A job of two ended steps in the trees; the test keeps one reference.
    // The steps enter the trees Running (an ended step entering them would
    // be counted and start the job's termination) and are marked ended
    // after.
    ZmJob* endedJob(int number, const char* scheduler) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "n1";
        j->number = number;
        j->owner = "alice";
        j->schedulerId = scheduler;
        j->id(string(("n1." + std::to_string(number)).c_str()));
        for (int n : {0, 1}) {
            auto* s = new ZmStep;
            s->number = n;
            s->state_ = Step::RUNNING;
            s->completionDate = 1000 + n;
            j->addStep(s);
        }
        EXPECT_EQ(daemon_->insertJob(j, 0), 0);
        for (int n : {0, 1}) j->stepAt(n)->state_ = Step::COMPLETED;
        return j;
    }
    int records() { return tq_read_history((dir_ + "/history").c_str(), [](Job*) { return true; }); }
    bool waitFor(const std::function<bool()>& f) {
        for (int i = 0; i < 200; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return f();
    }
    std::string dir_;
    ZmDaemon* daemon_ = nullptr;
};

TEST_F(JobEndTest, TerminationBySchedulerId) {
    struct Case {
        const char* scheduler;
        bool external;
        int left;  // jobs left in the trees
    } cases[] = {
        {kScheddCmSchedulerId, true, 0},
        {"", true, 0},  // no scheduler: the central manager's
        {"sched_x", true, 1},
        {"sched_x", false, 0},
    };
    int n = 0, written = 0;
    for (const Case& c : cases) {
        ZmJob* j = endedJob(++n, c.scheduler);
        EXPECT_EQ(daemon_->terminateJob(j, 1, c.external), 0) << c.scheduler;
        written += 2;
        EXPECT_EQ(records(), written) << c.scheduler;
        EXPECT_EQ(daemon_->jobsReadBack(), c.left) << "'" << c.scheduler << "' external " << c.external;
        if (c.left) {
            // Its records are not written twice when it ends for good.
            EXPECT_EQ(daemon_->terminateJob(j, 1, false), 0);
            EXPECT_EQ(records(), written);
            EXPECT_EQ(daemon_->jobsReadBack(), 0);
        }
        j->rel_ref("test");
    }
}

TEST_F(JobEndTest, AThreadThatCannotStartIsRetriedFromHousekeeping) {
    ZmJob* j = endedJob(1, kScheddCmSchedulerId);
    daemon_->terminationThreadStarter = [](void (*)(void*), void*) { return -11; };
    ScheddJob* sj = daemon_->trees().findJob(j->id());
    ASSERT_NE(sj, nullptr);
    EXPECT_LT(daemon_->startStepsTerminatedThread(sj), 0);
    sj->rel_ref("test");
    EXPECT_EQ(daemon_->pendingTerminations(), 1u);
    EXPECT_EQ(daemon_->jobsReadBack(), 1);
    daemon_->terminationThreadStarter = nullptr;
    daemon_->retryTerminations();
    EXPECT_TRUE(waitFor([&] { return daemon_->jobsReadBack() == 0; }));
    EXPECT_EQ(records(), 2);
    EXPECT_EQ(daemon_->pendingTerminations(), 0u);
    j->rel_ref("test");
}

TEST_F(JobEndTest, AJobWhoseRecordsFailedStaysUntilAccountingIsBack) {
    configure(dir_ + "/gone/history");
    ZmJob* j = endedJob(1, kScheddCmSchedulerId);
    EXPECT_EQ(daemon_->terminateJob(j, 1, true), 0);
    EXPECT_EQ(daemon_->acctFlags() & 0x1, 0u);
    EXPECT_EQ(daemon_->jobsReadBack(), 1);
    EXPECT_EQ(daemon_->pendingTerminations(), 1u);
    daemon_->retryTerminations();  // accounting still off: it waits
    EXPECT_EQ(daemon_->jobsReadBack(), 1);
    // A reconfiguration with a file that can be written ends it.
    configure(dir_ + "/history");
    daemon_->retryTerminations();
    EXPECT_TRUE(waitFor([&] { return daemon_->jobsReadBack() == 0; }));
    EXPECT_EQ(records(), 2);
    j->rel_ref("test");
}

// Removal by state: an ended step changes no more, Not Run becomes Removed
// without an order, and a step no startd has to be told of is completed as
// Removed at once, with its record.
TEST_F(JobEndTest, RemovalByState) {
    struct Case {
        int from, to;
        bool completed;  // completion time set by completeStep
    } cases[] = {
        {Step::REMOVED, Step::REMOVED, false},
        {Step::NOT_RUN, Step::REMOVED, false},
        {Step::IDLE, Step::REMOVED, true},
        {Step::REJECT_PENDING, Step::REMOVED, true},
        {Step::RUNNING, Step::REMOVED, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A second step stays Idle, so that the job does not end.
        ZmJob* j = endedJob(++n, kScheddCmSchedulerId);
        ZmStep* first = static_cast<ZmStep*>(j->stepAt(0));
        static_cast<ZmStep*>(j->stepAt(1))->state_ = Step::IDLE;
        first->state_ = c.from;
        first->completionDate = 0;
        ScheddStep* ss = daemon_->trees().findStep(first, "test");
        ASSERT_NE(ss, nullptr);
        ss->Lock("test");
        daemon_->removeStep(ss, nullptr);
        ss->UnLock("test");
        EXPECT_EQ(first->state(), c.to) << Step::stateName(c.from);
        EXPECT_EQ(first->completionDate != 0, c.completed) << Step::stateName(c.from);
        ss->rel_stepRef("test");
        j->rel_ref("test");
    }
    // Each step that entered Removed now was recorded once.
    EXPECT_EQ(records(), 4);
}

TEST_F(JobEndTest, CompletionStoresTheFinalStateAndEndsTheJobOnce) {
    ZmJob* j = endedJob(1, kScheddCmSchedulerId);
    for (int i = 0; i < 2; ++i) static_cast<ZmStep*>(j->stepAt(i))->state_ = Step::RUNNING;
    for (int i = 0; i < 2; ++i) {
        ScheddStep* ss = daemon_->trees().findStep(static_cast<ZmStep*>(j->stepAt(i)), "test");
        ASSERT_NE(ss, nullptr);
        ss->Lock("test");
        daemon_->completeStep(ss, i == 0 ? Step::COMPLETED : Step::NOT_RUN);
        ss->UnLock("test");
        ss->rel_stepRef("test");
    }
    EXPECT_EQ(j->stepAt(0)->state(), Step::COMPLETED);
    EXPECT_EQ(j->stepAt(1)->state(), Step::NOT_RUN);
    // The last step's end starts the termination: the job leaves the trees
    // with exactly its two records.
    EXPECT_TRUE(waitFor([&] { return daemon_->jobsReadBack() == 0; }));
    EXPECT_EQ(records(), 2);
    j->rel_ref("test");
}

// The checkpoint file list: one line per step, the absolute subdirectory
// as it is, a relative one under the step's checkpoint directory; nothing
// while the clean-up is off.
TEST_F(JobEndTest, CheckpointFileListLines) {
    const std::string list = dir_ + "/ckpt_file_list";
    ZmJob* j = endedJob(1, kScheddCmSchedulerId);
    Step* a = j->stepAt(0);
    Step* b = j->stepAt(1);
    a->stepVars().ckptSubdir = "/abs/ckpt";
    b->stepVars().ckptDir = "/base";
    b->stepVars().ckptSubdir = "rel";
    daemon_->recordCkptFileName(a);
    EXPECT_FALSE(std::filesystem::exists(list)) << "clean-up off: no list";
    configure(dir_ + "/history", 60);
    daemon_->recordCkptFileName(a);
    daemon_->recordCkptFileName(b);
    std::ifstream f(list);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "/abs/ckpt\n/base/rel\n");
    j->rel_ref("test");
}

// The final status goes to the job queue while the step keeps its state.
TEST_F(JobEndTest, StoreCompleteStepStatusLeavesTheStateAsItWas) {
    ZmJob* j = endedJob(1, kScheddCmSchedulerId);
    Step* s = j->stepAt(0);
    s->state_ = Step::RUNNING;
    EXPECT_EQ(daemon_->storeCompleteStepStatus(s, Step::COMPLETED), Step::RUNNING);
    EXPECT_EQ(s->state(), Step::RUNNING);
    EXPECT_EQ(daemon_->storeCompleteStepStatus(s, Step::RUNNING), Step::RUNNING);
    EXPECT_EQ(s->state(), Step::RUNNING);
    j->rel_ref("test");
}

}  // namespace
