// The step status machine: the rules table, the transition filter, the
// machine index look-up and the completion of a step on all its machines.
#include "schedd/steps/state/StatusMachine.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "schedd/model/schedd_test_util.h"

namespace {

// Runs the status machine on real job trees and step counters, while its hooks only append their
// names to one string. A test builds a step with step(), sends it a report, then compares that
// string with the exact calls expected, in order, and reads back the step's state and its
// machines' statuses. Because the hooks do no work, a state seen after a report is what the
// machine itself set: a "remove;" leaves a Running step Running. The tree keeps the inserted steps
// alive until TearDown.
class StatusMachineTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        // Counts an inserted step under its starting state, so that a later dequeueStep takes it
        // out of a counter it was really put into.
        trees_.enqueueStepHook = [this](ScheddStep* ss) { states_.enqueueStep(ss); };
        auto& sh = states_.hooks;
        // writeJobQueue stays unset, so writes that would use it fall back to this hook and show
        // up as "jobq;" too.
        sh.updateJobQueue = [this](ZmStep*) { calls_ += "jobq;"; };
        sh.sendCommands = [this](ScheddStep*, int c) { calls_ += "commands " + std::to_string(c) + ";"; };
        sh.initiateExec = [this](ScheddStep*, StepMachine* m) {
            calls_ += std::string("exec ") + m->name.c_str() + ";";
        };
        auto& h = machine_.hooks;
        h.markStepRunning = [this](ScheddStep*) { calls_ += "running;"; };
        h.removeStep = [this](ScheddStep*) { calls_ += "remove;"; };
        h.vacateStep = [this](ScheddStep*) { calls_ += "vacate;"; };
        h.rejectStep = [this](ScheddStep*, int i) { calls_ += "reject " + std::to_string(i) + ";"; };
        h.resumeStep = [this](ScheddStep*) { calls_ += "resume;"; };
        h.completeStep = [this](ScheddStep*, int s) { calls_ += "complete " + std::to_string(s) + ";"; };
        h.terminateCoscheduleSteps = [this](ScheddStep*, int c) { calls_ += "partners " + std::to_string(c) + ";"; };
        // Counted apart from calls_: the drain test runs on every report and would otherwise have
        // to appear in every expected string.
        h.drainCheck = [this] { ++drainChecks_; };
        // Only the new state is recorded, so "event 2;" means the step became Starting; the last
        // argument is dropped.
        h.stateChanged = [this](ScheddStep*, int s, int) { calls_ += "event " + std::to_string(s) + ";"; };
    }
    void TearDown() override {
        for (ZmJob* j : jobs_) {
            // The job leaves the tree before the test's own reference goes, so the tree is not
            // left pointing at a job whose last reference is gone.
            trees_.deleteJob(j);
            j->rel_ref("test");
        }
        ScheddModelTest::TearDown();
    }

    // A step in `state` on machines m0, m1, ... with the given statuses.
    ScheddStep* step(int state, std::vector<int> statuses, int kind = 0, int type = 0) {
        // Numbers follow the count of jobs made so far, so the first step of a test is s.1.0, the
        // name that the JOB_STATUS log check relies on.
        ZmJob* j = makeJob("s", static_cast<int>(jobs_.size()) + 1);
        j->kind = kind;
        ZmStep* s = stepOf(j, 0);
        s->state_ = state;
        s->jobType = type;
        // Machine i is named "m" plus i, so a report's index and a look-up by name reach the same
        // machine. An empty list gives a step without machines, as the Idle cases need.
        for (size_t i = 0; i < statuses.size(); ++i)
            s->addMachine(string(("m" + std::to_string(i)).c_str()))->update(statuses[i]);
        jobs_.push_back(j);
        EXPECT_EQ(trees_.insertJob(j, 0), 0);
        ScheddStep* ss = trees_.findStep(s->id(), "test");
        // The look-up's reference is given back at once. The returned pointer is borrowed from the
        // tree, so callers must not release it or use it after deleteJob.
        ss->rel_stepRef("test");
        return ss;
    }
    // Goes from the index through the machine's name to its status record. There must be a machine
    // at i; a step without machines cannot be asked.
    static int statusOf(ScheddStep* ss, int i) { return ss->step->machineStatus(ss->machines[i]->name)->state(); }

    ScheddTrees trees_;
    ScheddStepStates states_;
    // Declared after states_, because members are built in declaration order and this one is
    // constructed from it.
    ScheddStatusMachine machine_{states_};
    std::vector<ZmJob*> jobs_;
    // Has no lock of its own; a test that sends a report from another thread joins that thread
    // before reading this.
    std::string calls_;
    int drainChecks_ = 0;
};

// One report to a step: its state, job kind and machine statuses before;
// the report of machine 0; the calls made, the step's state and machine 0's
// status after.
struct Case {
    const char* name;
    int state;
    int kind;
    std::vector<int> statuses;
    int report;
    const char* calls;
    int newState;
    // Below zero, the status is not checked; the Idle rows use -1 because their steps have no
    // machine.
    int newStatus;
};

TEST_F(StatusMachineTest, TheTableTakesEachReportAsItsStateAndJobKindSay) {
    const int P = Step::PENDING, S = Step::STARTING, R = Step::RUNNING, CP = Step::COMPLETE_PENDING,
              RJ = Step::REJECT_PENDING, RM = Step::REMOVE_PENDING, VP = Step::VACATE_PENDING, PE = Step::PREEMPTED,
              PP = Step::PREEMPT_PENDING, RP = Step::RESUME_PENDING;
    // With statuses {1, 2}, report 2 for machine 0 gives {2, 2}: none is pending, so the step is
    // stored, turns Starting and sends event 2. With {1, 1}, machine 1 is still at 1, so only
    // machine 0's status changes. The stored status often differs from the report: 3 is kept as 4,
    // 14 leaves the old status in place, and 15 becomes 0 for a batch step but 13 for an
    // interactive one.
    const Case cases[] = {
        // Pending: the last ready machine makes the step Starting.
        {"ready, another machine still pending", P, 0, {1, 1}, 2, "", P, 2},
        {"ready, the last machine", P, 0, {1, 2}, 2, "jobq;event 2;", S, 2},
        {"ready, interactive", P, 1, {1}, 2, "running;", P, 2},
        {"running first report while Pending", P, 0, {1, 1}, 3, "running;", P, 4},
        {"running while Starting is stored as 4", S, 0, {2}, 3, "running;", S, 4},
        {"running 4 while Starting", S, 0, {2}, 4, "running;", S, 4},
        {"ready while Starting changes nothing", S, 0, {2}, 2, "", S, 2},
        // The end reports.
        {"complete, the only machine", R, 0, {4}, 11, "complete 8;", R, 11},
        {"reject, batch", R, 0, {4}, 12, "reject 0;event 5;", RJ, 0},
        {"reject, interactive", R, 1, {4}, 12, "remove;", R, 13},
        {"remove", R, 0, {4}, 13, "remove;", R, 13},
        {"vacated, batch", R, 0, {4}, 14, "vacate;", R, 4},
        {"vacated, interactive", R, 1, {4}, 14, "remove;", R, 4},
        {"idle, batch", R, 0, {4}, 15, "vacate;", R, 0},
        {"idle, interactive", R, 1, {4}, 15, "remove;", R, 13},
        {"removed by the system while Running", R, 0, {4}, 16, "remove;", R, 13},
        {"removed by the system while Starting", S, 0, {2}, 16, "remove;", S, 13},
        {"a report no rule lists", R, 0, {4}, 2, "", R, 4},
        // The pending end states.
        {"late running report, Complete Pending", CP, 0, {4}, 4, "", CP, 4},
        {"running report, Reject Pending", RJ, 0, {4}, 3, "reject 0;", RJ, 4},
        {"complete, Reject Pending", RJ, 0, {4}, 11, "reject 0;", RJ, 0},
        {"idle, Reject Pending, interactive", RJ, 1, {4}, 15, "remove;", RJ, 13},
        {"vacated, Reject Pending, batch", RJ, 0, {4}, 14, "reject 0;", RJ, 4},
        {"vacated, Remove Pending", RM, 0, {4}, 14, "remove;", RM, 4},
        {"complete, Remove Pending", RM, 0, {4}, 11, "remove;", RM, 13},
        {"running, Vacate Pending", VP, 0, {4}, 4, "vacate;", VP, 4},
        {"complete, Vacate Pending, batch", VP, 0, {4}, 11, "vacate;", VP, 0},
        {"removed by the system, Vacate Pending", VP, 0, {4}, 16, "remove;", VP, 13},
        // Preemption.
        {"ready, Preempted", PE, 0, {18}, 2, "event 22;", RP, 2},
        {"running, Preempted", PE, 0, {18}, 3, "resume;event 22;", RP, 4},
        {"preempted, Preempt Pending", PP, 0, {4}, 18, "jobq;event 20;", PE, 18},
        {"ready, Preempt Pending, batch", PP, 0, {1}, 2, "jobq;", PP, 2},
        {"ready, Preempt Pending, another kind", PP, 2, {1}, 2, "", PP, 1},
        {"ready, Resume Pending", RP, 0, {18}, 1, "resume;", RP, 1},
        {"running, Resume Pending", RP, 0, {18}, 3, "resume;", RP, 4},
        // Idle stores nothing.
        {"remove, Idle", Step::IDLE, 0, {}, 13, "remove;", Step::IDLE, -1},
        {"reject, Idle, batch", Step::IDLE, 0, {}, 12, "", Step::IDLE, -1},
        {"reject, Idle, interactive", Step::IDLE, 1, {}, 12, "remove;", Step::IDLE, -1},
        // A state without a handler.
        {"complete, Completed", Step::COMPLETED, 0, {11}, 11, "", Step::COMPLETED, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheddStep* ss = step(c.state, c.statuses, c.kind);
        // Each row adds its own step, and the earlier ones stay in the tree. Clearing here, after
        // the insert, leaves only the calls this report makes.
        calls_.clear();
        machine_.updateJobStatus(ss, c.report, 0);
        EXPECT_EQ(calls_, c.calls);
        EXPECT_EQ(ss->step->state(), c.newState);
        if (c.newStatus >= 0) {
            EXPECT_EQ(statusOf(ss, 0), c.newStatus);
        }
    }
}

// Reads the rules themselves instead of sending reports, so a rule with a wrong fixed status fails
// even if no row of the table test reaches it. A negative argument is not a fixed status and is
// skipped.
TEST_F(StatusMachineTest, RulesNeverStoreAStatusTheMachineWouldNotKeep) {
    // The state machine stores only 0, 1, 2, 4, 11, 13 and 18; 3 never.
    for (const auto& r : ScheddStatusMachine::rules())
        for (const auto& a : r.ops)
            if (a.op == ScheddStatusMachine::Op::Store && a.arg >= 0) {
                EXPECT_TRUE(a.arg == 0 || a.arg == 2 || a.arg == 4 || a.arg == 11 || a.arg == 13 || a.arg == 18)
                    << a.arg;
            }
    // Reports 1 and 2 (the only ones stored as they come) never reach a rule
    // that stores the report while the step is Starting or Running.
    EXPECT_EQ(ScheddStatusMachine::ruleFor(Step::RUNNING, 2, 0), nullptr);
    // An unknown report, like the unknown state below, must find no rule and come back as null;
    // callers have to expect that.
    EXPECT_EQ(ScheddStatusMachine::ruleFor(Step::RUNNING, 40, 0), nullptr);
    EXPECT_EQ(ScheddStatusMachine::ruleFor(-1, 4, 0), nullptr);
}

// A report is refused only when three things hold together: the step is Preempt Pending, the
// machine is already at 18, and the report is 3 or 4. Letting it through could put a preempted
// machine back to running. Once the step is Preempted the same report 3 passes, because that is
// how a resume shows itself.
TEST_F(StatusMachineTest, FilterRefusesOnlyLateRunningReportsAfterThePreemption) {
    struct {
        int state, current, received, ok;
    } cases[] = {
        {Step::PREEMPT_PENDING, 18, 4, 0},  {Step::PREEMPT_PENDING, 18, 3, 0}, {Step::PREEMPT_PENDING, 18, 2, 1},
        {Step::PREEMPT_PENDING, 18, 11, 1}, {Step::PREEMPT_PENDING, 4, 4, 1},  {Step::PREEMPTED, 18, 3, 1},
        {Step::RUNNING, 18, 4, 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(ScheddStatusMachine::fsmCheck(c.state, c.current, c.received), c.ok)
            << c.state << " " << c.current << " " << c.received;
}

TEST_F(StatusMachineTest, PendingStepReceivingRunningBeforeAllReadyPromotesThePendingMachines) {
    ScheddStep* ss = step(Step::PENDING, {1, 1, 2});
    // The report is for machine 1, yet machine 0 changes as well: {1, 1, 2} becomes {2, 4, 2}.
    // Machine 2 was already ready and keeps its status.
    machine_.updateJobStatus(ss, 4, 1);
    EXPECT_EQ(statusOf(ss, 0), 2);
    EXPECT_EQ(statusOf(ss, 1), 4);
    EXPECT_EQ(statusOf(ss, 2), 2);
    EXPECT_EQ(ss->step->state(), Step::PENDING); // marking it running decides
    EXPECT_EQ(calls_, "running;");
}

TEST_F(StatusMachineTest, ParallelStepCompletesOnceAndCountsIdleMachinesAsComplete) {
    ScheddStep* ss = step(Step::RUNNING, {4, 4, 0}, 0, 1);
    // Set before the report, since the first completion copies this exit status into the step's
    // exit code.
    ss->step->machineStatus(ss->machines[0]->name)->exitStatus = 7;
    machine_.updateJobStatus(ss, 11, 0);
    // Machine 1 is still at 4, so the step cannot complete yet. It sends its command once and
    // waits in Complete Pending, while idle machine 2 goes from 0 to 11.
    EXPECT_EQ(calls_, "commands 89;event 4;");
    EXPECT_EQ(ss->step->state(), Step::COMPLETE_PENDING);
    EXPECT_EQ(ss->step->exitCode, 7);
    EXPECT_EQ(statusOf(ss, 2), 11); // 0 counts as complete
    calls_.clear();
    // With this, all three machines are at 11, so the next report completes the step.
    ss->step->machineStatus(ss->machines[1]->name)->update(11);
    machine_.updateJobStatus(ss, 11, 1);
    EXPECT_EQ(calls_, "complete 8;"); // no second complete command
}

TEST_F(StatusMachineTest, CompletionWithAVacateMarkVacates) {
    ScheddStep* ss = step(Step::RUNNING, {4});
    // The same step and report without this mark give "complete 8;" in the table test; the mark
    // alone turns the completion into a vacate.
    ss->step->vacateOnCompletion = true;
    machine_.updateJobStatus(ss, 11, 0);
    EXPECT_EQ(calls_, "vacate;");
}

TEST_F(StatusMachineTest, RemovedBySystemAppendsTheSystemNameToTheMessages) {
    ScheddStep* ss = step(Step::RUNNING, {4});
    machine_.updateJobStatus(ss, 16, 0);
    string text;
    EXPECT_NE(std::string(ss->step->getMessages(text).c_str()).find("Talvoren"), std::string::npos);
}

TEST_F(StatusMachineTest, InteractiveEndReportCopiesTheMachineMessages) {
    ScheddStep* ss = step(Step::RUNNING, {4}, 1);
    // The message has to be on the machine before the report comes, because handling the report is
    // what copies it to the step.
    ss->step->machineStatus(ss->machines[0]->name)->setMessage(string("exec failed"));
    machine_.updateJobStatus(ss, 12, 0);
    string text;
    EXPECT_NE(std::string(ss->step->getMessages(text).c_str()).find("exec failed"), std::string::npos);
}

TEST_F(StatusMachineTest, CoscheduledPartnersFollowRejectsAndRemovals) {
    ScheddStep* idle = step(Step::IDLE, {});
    // Without this flag a rejected batch step in Idle makes no call at all, as the table test
    // shows; with it, the partners are told 15 for a reject and 13 for a removal.
    idle->step->stepVars().flags |= 0x20;
    machine_.updateJobStatus(idle, 12, 0);
    EXPECT_EQ(calls_, "partners 15;");
    calls_.clear();
    machine_.updateJobStatus(idle, 13, 0);
    // The step's own removal comes first, then its partners'.
    EXPECT_EQ(calls_, "remove;partners 13;");
    calls_.clear();
    ScheddStep* done = step(Step::COMPLETE_PENDING, {4});
    done->step->stepVars().flags |= 0x20;
    machine_.updateJobStatus(done, 13, 0); // not an early state
    EXPECT_EQ(calls_, "remove;");
    EXPECT_EQ(drainChecks_, 3); // the drain test runs on every report
}

// This command names a machine instead of an index and carries no status: it works from what the
// machine's record already holds. Here m1 is at 2, so its start date moves up to the step and its
// unprocessed count drops from 5 to 0.
TEST_F(StatusMachineTest, JobStatusCommandFindsTheMachineAndIgnoresStrangers) {
    ScheddStep* ss = step(Step::PENDING, {1, 1});
    ss->step->machineStatus(string("m1"))->update(2);
    ss->step->machineStatus(string("m1"))->startDate = 1234;
    ss->step->machineStatus(string("m1"))->unprocessed = 5;
    machine_.jobStatusCommand(string("m1"), ss);
    EXPECT_EQ(ss->step->startDate, 1234);
    EXPECT_EQ(ss->step->machineStatus(string("m1"))->unprocessed, 0);
    // Compares pointers: the slot at m1's index must refer to the step's own status record, not to
    // a copy.
    EXPECT_EQ(ss->machineStatus[1], ss->step->machineStatus(string("m1")));
    EXPECT_EQ(ss->step->state(), Step::PENDING); // m0 still pending
    machine_.jobStatusCommand(string("elsewhere"), ss);
    // A machine the step does not have is logged once and otherwise passed over.
    EXPECT_EQ(logged("JOB_STATUS: Step s.1.0 unable to update status for machine elsewhere."), 1);
}

TEST_F(StatusMachineTest, PurgeReportsTakeTheStepLockUnlessThePurgeRunsUnderIt) {
    ScheddStep* ss = step(Step::RUNNING, {4});
    // A purge from a machine queue: waits for the step's holder.
    ss->Lock("test");
    std::atomic<bool> done{false};
    std::thread purge([&] {
        machine_.purgeStatus(ss, Status::REMOVE, 0);
        done = true;
    });
    // Gives the other thread time to reach the lock. A slow start cannot fail the checks below,
    // since nothing is written in that case either.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(statusOf(ss, 0), 4); // nothing written while the holder has it
    // Must come before the join: the purge thread needs this lock to finish, so joining first
    // would hang.
    ss->UnLock("test");
    purge.join();
    EXPECT_EQ(statusOf(ss, 0), 13);
    EXPECT_EQ(calls_, "remove;");
    // A purge of the step's requests by the lock's holder, on its own
    // thread, does not wait.
    calls_.clear();
    ScheddStep* held = step(Step::RUNNING, {4});
    held->Lock("test");
    {
        // Opened after the lock is taken and closed before it is released, so the mark never
        // outlives the hold. Without it, the call below would wait for a lock its own thread has.
        ScheddPurgeScope purging(held);
        machine_.purgeStatus(held, Status::REMOVE, 0);
    }
    held->UnLock("test");
    EXPECT_EQ(calls_, "remove;");
    // While the holder purges, a request dropped on another thread still
    // waits for the lock: the purging mark alone does not let it in.
    calls_.clear();
    ScheddStep* busy = step(Step::RUNNING, {4});
    busy->Lock("test");
    std::atomic<bool> late{false};
    // Declared outside the block so that it can be joined after the unlock; a join inside would
    // wait for a thread that is itself waiting for the lock.
    std::thread other;
    {
        // Sets the purging flag on the step but remembers the holder for this thread only, so
        // heldHere is false in the thread started next.
        ScheddPurgeScope purging(busy);
        other = std::thread([&] {
            machine_.purgeStatus(busy, Status::REMOVE, 0);
            late = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(late.load());
        EXPECT_EQ(statusOf(busy, 0), 4);
    }
    busy->UnLock("test");
    other.join();
    // The dropped request is delayed, not lost: once the lock is free, it stores 13 and asks for
    // the removal.
    EXPECT_EQ(statusOf(busy, 0), 13);
    EXPECT_EQ(calls_, "remove;");
}

} // namespace
