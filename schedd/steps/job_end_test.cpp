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
#include <mutex>
#include <thread>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/ScheddOutbound.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/job/HistoryRecords.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/queue/JobQueue.h"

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
        dprintf_set_sink({});
        if (withCm_) Machine::clearIndex();
        std::filesystem::remove_all(dir_);
    }
    void configure(const std::string& history, int ckptCleanup = 0, bool withCm = false) {
        ScheddParams p;
        if (withCm) p.centralManagers = {"localhost"};
        withCm_ = withCm_ || withCm;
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
    int records() {
        return tq_read_history((dir_ + "/history").c_str(), [](Job*) { return true; });
    }
    bool waitFor(const std::function<bool()>& f) {
        for (int i = 0; i < 200; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return f();
    }
    std::string dir_;
    ZmDaemon* daemon_ = nullptr;
    bool withCm_ = false;
    int logged(const std::string& needle) {
        std::lock_guard<std::mutex> g(logLock_);
        int n = 0;
        for (auto& l : log_) n += l.find(needle) != std::string::npos;
        return n;
    }
    std::mutex logLock_;
    std::vector<std::string> log_;
};

TEST_F(JobEndTest, TerminationBySchedulerId) {
    struct Case {
        const char* scheduler;
        bool external;
        int left; // jobs left in the trees
    } cases[] = {
        {kScheddCmSchedulerId, true, 0},
        {"", true, 0}, // no scheduler: the central manager's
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
            EXPECT_EQ(daemon_->terminateJob(j, 0, false), 0);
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
    daemon_->retryTerminations(); // accounting still off: it waits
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
        bool completed; // completion time set by completeStep
    } cases[] = {
        {Step::REMOVED, Step::REMOVED, false}, {Step::NOT_RUN, Step::REMOVED, false},
        {Step::IDLE, Step::REMOVED, true},     {Step::REJECT_PENDING, Step::REMOVED, true},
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
    // A directory with a line break would be two lines for the cleanup
    // program: it is not recorded.
    b->stepVars().ckptSubdir = "rel\n/etc";
    daemon_->recordCkptFileName(b);
    std::ifstream again(list);
    std::stringstream ss2;
    ss2 << again.rdbuf();
    EXPECT_EQ(ss2.str(), "/abs/ckpt\n/base/rel\n");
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

// The end of a job bound to a reservation: a recurring reservation with a
// further occurrence keeps the job (its records of this run written, every
// step Idle again in the trees and the job queue, the job announced to the
// central manager once); past its end, a one-time reservation, an unknown
// one or a step that is not bound end it.
TEST_F(JobEndTest, AReservationWithAFurtherOccurrenceKeepsTheJob) {
    configure(dir_ + "/history", 0, true);
    daemon_->openQueuesForTest();
    dprintf_set_sink([this](uint64_t, const char* text) {
        std::lock_guard<std::mutex> g(logLock_);
        log_.emplace_back(text);
    });
    MachineQueue* cm = daemon_->cmStreamQueue();
    ASSERT_NE(cm, nullptr);
    cm->drain(); // the requests stay queued: nothing leaves the test
    const time_t now = time(nullptr);
    struct Case {
        const char* what;
        const char* stored; // null: no reservation stored
        int kind;
        time_t start;
        int period;
        time_t end;
        const char* stepRes;
        int binding;
        bool stays;
    } cases[] = {
        {"recurring without end", "h.1.r", 1, now - 100, 3600, -1, "h.1.r.0", 1, true},
        {"recurring, next within", "h.2.r", 1, now - 100, 3600, now + 3500, "h.2.r.4", 1, true},
        {"next at the very end", "h.3.r", 1, now - 100, 3600, now + 3500, "h.3.r", 1, true},
        {"past its end", "h.4.r", 1, now - 7300, 3600, now - 1, "h.4.r.1", 1, false},
        {"next just after the end", "h.5.r", 1, now - 100, 3600, now + 3499, "h.5.r.0", 1, false},
        {"recurring without a period", "h.6.r", 1, now - 100, 0, -1, "h.6.r.0", 1, false},
        {"one-time", "h.7.r", 0, now - 100, 3600, -1, "h.7.r", 1, false},
        {"unknown", nullptr, 1, 0, 0, -1, "h.8.r.0", 1, false},
        {"another reservation's number", "h.9.r", 1, now - 100, 3600, -1, "h.19.r.0", 1, false},
        {"not bound", "h.10.r", 1, now - 100, 3600, -1, "h.10.r.0", 0, false},
    };
    int n = 0, written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stored) {
            Reservation r;
            r.id(string(c.stored));
            r.kind = c.kind;
            r.endTime = c.end;
            r.recurrence(RecurringSchedule{c.start, c.period});
            ASSERT_EQ(daemon_->reservationQueue()->store(r), 0);
        }
        ZmJob* j = endedJob(++n, kScheddCmSchedulerId);
        j->jobQueueKey = n;
        j->submitTime = 10;
        for (int i = 0; i < 2; ++i) {
            Step* st = j->stepAt(i);
            st->reservationId = c.stepRes;
            st->reservationBinding = c.binding;
            st->exitCode = 3;
        }
        ASSERT_EQ(daemon_->jobQueue()->store(*j), 0);
        const int queuedBefore = cm->pending();
        ScheddJob* sj = daemon_->trees().findJob(j->id());
        ASSERT_NE(sj, nullptr);
        sj->completedStepCount = 2;
        daemon_->stepsHaveTerminated(sj);
        written += 2;
        EXPECT_EQ(records(), written) << "the run's records come first in either case";
        EXPECT_EQ(daemon_->jobsReadBack(), c.stays ? 1 : 0);
        EXPECT_EQ(cm->pending() - queuedBefore, c.stays ? 1 : 0);
        Job* stored = daemon_->jobQueue()->fetch(n);
        EXPECT_EQ(stored != nullptr, c.stays);
        if (c.stays) {
            EXPECT_EQ(sj->completedStepCount, 0);
            EXPECT_GE(j->submitTime, now);
            for (int i = 0; i < 2; ++i) {
                auto* st = static_cast<ZmStep*>(j->stepAt(i));
                EXPECT_EQ(st->state(), Step::IDLE) << i;
                EXPECT_EQ(st->historyWritten, 0) << i;
                EXPECT_EQ(st->completionDate, 0) << i;
                EXPECT_EQ(st->exitCode, 0) << i;
            }
            ASSERT_NE(stored, nullptr);
            EXPECT_GE(stored->submitTime, now);
            for (int i = 0; i < 2; ++i) EXPECT_EQ(stored->stepAt(i)->state(), Step::IDLE) << i;
            // The next run's end ends up here again, once: the count was reset.
            for (int i = 0; i < 2; ++i) {
                ScheddStep* ss = daemon_->trees().findStep(static_cast<ZmStep*>(j->stepAt(i)), "test");
                ASSERT_NE(ss, nullptr);
                ss->Lock("test");
                daemon_->completeStep(ss, Step::COMPLETED);
                ss->UnLock("test");
                ss->rel_stepRef("test");
            }
            const std::string again = "Job " + std::string(j->id().c_str()) + " is Idle again";
            EXPECT_TRUE(waitFor([&] { return logged(again) == 2; }));
            written += 2;
            EXPECT_EQ(records(), written) << "the second run has its own records";
            EXPECT_EQ(daemon_->jobsReadBack(), 1);
            // Ended for good by hand, so that the next case starts clean.
            daemon_->waitForTerminations(2000);
            EXPECT_EQ(daemon_->terminateJob(j, 0, false), 0);
        }
        if (stored) stored->rel_ref("test");
        sj->rel_ref("test");
        j->rel_ref("test");
    }
    EXPECT_EQ(daemon_->jobsReadBack(), 0);
}

} // namespace
