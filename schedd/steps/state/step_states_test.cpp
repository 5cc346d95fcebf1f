// Step state changes: the per-state counters, the entry actions and the
// verification decisions.
#include "schedd/steps/state/StepStates.h"

#include "schedd/model/schedd_test_util.h"
#include "tqrapi/trans/TransAction.h"

namespace {

// Fixture that replaces the outward actions of ScheddStepStates with hooks that only note their
// arguments in calls_. A test moves a step with requeueStep and then reads the counters, the
// step's own fields and the recorded texts; calls_ keeps the order in which the actions ran.
class States : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        auto& h = states_.hooks;
        h.tellCM = [this](ScheddStep*, int s) { calls_.push_back("tellCM " + std::to_string(s)); };
        h.tellCMCompletion = [this](ScheddStep*, int s, int c) {
            calls_.push_back("completion " + std::to_string(s) + " " + std::to_string(c));
        };
        h.tellClusterCMs = [this](ScheddStep*, int s) { calls_.push_back("clusters " + std::to_string(s)); };
        h.returnJobKey = [this](Step*, int k) { calls_.push_back("key " + std::to_string(k)); };
        // History is on for all tests here, so a step that reaches a final state gets as far as
        // the append hook below.
        h.historyEnabled = [] { return true; };
        h.appendHistory = [this](ZmStep* s) {
            calls_.push_back("history");
            // The file marks the step once its record is on disk.
            if (!failAppend_) s->historyWritten = 1;
        };
        h.storeCompleteStepStatus = [this](ScheddStep*, int s) { calls_.push_back("store " + std::to_string(s)); };
        h.startStepsTerminatedThread = [this](ScheddJob*) { calls_.push_back("terminated"); };
        h.initiateExec = [this](ScheddStep*, StepMachine* m) {
            calls_.push_back(std::string("exec ") + m->name.c_str());
        };
        h.updateJobQueue = [this](ZmStep*) { calls_.push_back("jobq"); };
        h.sendCommands = [this](ScheddStep*, int c) { calls_.push_back("commands " + std::to_string(c)); };
        h.forceReject = [this](ScheddStep*, StepMachine*, const std::string& t) { calls_.push_back("reject " + t); };
        h.forceIdle = [this](ScheddStep*, int i) { calls_.push_back("idle " + std::to_string(i)); };
        h.forceRemove = [this](ScheddStep*, int i) { calls_.push_back("remove " + std::to_string(i)); };
        h.startdPreempt = [this](ScheddStep*, int i) { calls_.push_back("preempt " + std::to_string(i)); };
        // Inserting a job reaches the counters through these two hooks. That is why IDLE_COUNT is
        // already 1 right after insert() of an idle step, before a test has called states_ itself.
        trees_.enqueueStepHook = [this](ScheddStep* ss) { states_.enqueueStep(ss); };
        trees_.syncNewStepHook = [this](ScheddStep* ss) { states_.syncNewStep(ss); };
    }
    void TearDown() override {
        // Each job leaves the trees while the test still holds its reference, and only then is
        // that reference given back. Both must happen before the base fixture is torn down.
        for (ZmJob* j : jobs_) {
            trees_.deleteJob(j);
            j->rel_ref("test");
        }
        ScheddModelTest::TearDown();
    }
    // Inserts a job whose steps start in `state`; answers the first step's
    // record (the test's reference is given back at once: the tree keeps it).
    ScheddStep* insert(int number, int state, std::vector<int> steps = {0}, int holdType = 0) {
        ZmJob* j = makeJob("s", number, steps);
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur)) {
            // The state is written straight into the field before insertion, so no entry action
            // runs for it; insertJob then counts the step in the state it finds.
            st->state_ = state;
            st->holdType = holdType;
        }
        jobs_.push_back(j);
        EXPECT_EQ(trees_.insertJob(j, 0), 0);
        // Ids are built as host, job number and step number: insert(20, state, {0, 1}) answers the
        // record of "s.20.0", and the caller finds the other step as "s.20.1".
        std::string id = "s." + std::to_string(number) + "." + std::to_string(steps.front());
        ScheddStep* ss = trees_.findStep(string(id.c_str()), "test");
        ss->rel_stepRef("test");
        return ss;
    }
    int held() { return states_.count(ScheddStepStates::HELD_COUNT); }
    // Compares whole texts, arguments included, so "store 8" is not mixed up with a store of
    // another state.
    int calls(const std::string& c) {
        int n = 0;
        for (auto& x : calls_) n += x == c;
        return n;
    }

    ScheddTrees trees_;
    ScheddStepStates states_;
    std::vector<std::string> calls_;
    // When true, the append hook still records "history" but leaves historyWritten at 0, which
    // stands for a write that failed.
    bool failAppend_ = false;
    // Jobs that TearDown must take out of the trees and release. A test that builds its job
    // without insert() has to add it here itself.
    std::vector<ZmJob*> jobs_;
};

TEST_F(States, CountersFollowEveryMove) {
    ScheddStep* ss = insert(1, Step::IDLE);
    EXPECT_EQ(states_.count(ScheddStepStates::IDLE_COUNT), 1);
    // Each row starts from the state the row before it left. The last one, IDLE2, has a counter of
    // its own (IDLE15_COUNT), so the check that IDLE_COUNT stays 0 holds for it too.
    struct Move {
        int to;
        ScheddStepStates::Counter counter;
    } moves[] = {{Step::PENDING, ScheddStepStates::PENDING_COUNT},
                 {Step::STARTING, ScheddStepStates::STARTING_COUNT},
                 {Step::RUNNING, ScheddStepStates::RUNNING_COUNT},
                 {Step::REMOVE_PENDING, ScheddStepStates::REMOVE_PENDING_COUNT},
                 {Step::REMOVED, ScheddStepStates::REMOVED_COUNT},
                 {Step::IDLE2, ScheddStepStates::IDLE15_COUNT}};
    for (const Move& m : moves) {
        SCOPED_TRACE(m.to);
        states_.requeueStep(ss, m.to);
        EXPECT_EQ(ss->step->state(), m.to);
        EXPECT_EQ(ss->step->stateCopy, m.to);
        EXPECT_EQ(states_.count(m.counter), 1);
        EXPECT_EQ(states_.count(ScheddStepStates::IDLE_COUNT), 0);
    }
    // Removed was raised to 1 by the fifth move and must be lowered again by the sixth, which left
    // it for IDLE2.
    EXPECT_EQ(states_.count(ScheddStepStates::REMOVED_COUNT), 0);
    EXPECT_GE(logged("void ZmDaemon::dequeueStep(ScheddStep*): Got count_lock, value = 0\n"), 1);
    // A step in IDLE2 does not count as active; the move to Running that follows makes the answer
    // false.
    EXPECT_TRUE(states_.noActiveSteps());
    states_.requeueStep(ss, Step::RUNNING);
    EXPECT_FALSE(states_.noActiveSteps());
}

TEST_F(States, HeldCounterRaisedOnlyInHoldableStatesButAlwaysLowered) {
    ScheddStep* user = insert(2, Step::IDLE, {0}, 1);
    EXPECT_EQ(held(), 1);
    states_.requeueStep(user, Step::PENDING); // leave Idle, enter Pending
    EXPECT_EQ(held(), 1);
    // Leaving Pending takes the count from 1 to 0, and Complete Pending is not a holdable state,
    // so nothing raises it again.
    states_.requeueStep(user, Step::COMPLETE_PENDING);
    EXPECT_EQ(held(), 0);
    ScheddStep* other = insert(3, Step::COMPLETED, {0}, 2);
    EXPECT_EQ(held(), 0);
    states_.requeueStep(other, Step::IDLE); // leaving Completed lowers it anyway
    EXPECT_EQ(held(), 0);                   // -1 + 1 on entering Idle
    // Leaving Idle lowers the count from 0 to -1 and entering Completed does not raise it. The
    // counter is not stopped at zero.
    states_.requeueStep(other, Step::COMPLETED);
    EXPECT_EQ(held(), -1);
}

TEST_F(States, SameStateRunsTheEntryActionsAgainWithoutALogLine) {
    ScheddStep* ss = insert(4, Step::RUNNING);
    states_.requeueStep(ss, Step::REJECT_PENDING);
    const time_t when = ss->step->stateTime;
    clearLog();
    states_.requeueStep(ss, Step::REJECT_PENDING);
    // One for the real move from Running and one for the repeat: entry actions depend on the call,
    // not on a change of state. The time of the state change and the log line do depend on a
    // change.
    EXPECT_EQ(ss->reject_count, 2);
    EXPECT_EQ(ss->step->stateTime, when);
    EXPECT_EQ(logged("state change"), 0);
    // Running went from 1 to 0 on the first move; the repeat must not lower it a second time.
    EXPECT_EQ(states_.count(ScheddStepStates::RUNNING_COUNT), 0);
}

// Transaction that does no work and counts how often it is purged, so a test can tell one purge
// from two.
class NoopTx : public OutboundTransAction {
public:
    NoopTx() : OutboundTransAction(0, static_cast<SocketType>(1)) {}
    void do_command() override {}
    void purge() override { ++purged; }
    int purged = 0;
};

TEST_F(States, IdleEntryPurgesAndWithdrawsAHeldStepFromItsClusters) {
    ScheddStep* ss = insert(5, Step::RUNNING);
    NoopTx tx;
    // The transaction lives on the stack, so the test takes a reference of its own and never gives
    // it back.
    tx.get_ref("test");
    ss->enqueued(&tx);
    StepMachine* c1 = new StepMachine("c1");
    StepMachine* c2 = new StepMachine("c2");
    ss->step->addStepCluster(c1);
    ss->step->addStepCluster(c2);
    ss->step->startDate = 99;
    states_.requeueStep(ss, Step::IDLE);
    EXPECT_EQ(tx.purged, 1);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    EXPECT_EQ(ss->step->startDate, 0);
    EXPECT_EQ(calls("clusters 10"), 0); // not held: clusters stay
    EXPECT_EQ(ss->step->stepClusterList()->list.size(), 2);

    // With the hold set, a second entry into Idle, although the state is unchanged, withdraws the
    // step from c1 and c2: one message to the clusters and an empty list.
    ss->step->flags |= Step::FLAG_SYSTEM_HOLD;
    states_.requeueStep(ss, Step::IDLE);
    EXPECT_EQ(calls("clusters 10"), 1);
    EXPECT_EQ(ss->step->stepClusterList()->list.size(), 0);
    EXPECT_EQ(tx.purged, 1); // nothing left to purge
}

TEST_F(States, JobKeyGoesBackOnlyForParallelStepsOfOutsideSchedulers) {
    // Both conditions are needed for the key to go back: jobType 1 and an outside scheduler. The
    // first row meets both, and each of the others misses one.
    struct Case {
        int jobType;
        const char* scheduler;
        int returned;
    } cases[] = {{1, "ext", 1}, {1, "", 0}, {0, "ext", 0}};
    int number = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(number);
        ZmJob* j = makeJob("s", number, {0});
        j->schedulerId = c.scheduler;
        Step* st = j->stepAt(0);
        st->jobType = c.jobType;
        st->jobKey = 77;
        st->state_ = Step::RUNNING;
        // Listed before the assertion, which leaves the test when it fails, so that TearDown still
        // releases the job.
        jobs_.push_back(j);
        ASSERT_EQ(trees_.insertJob(j, 0), 0); // an empty id becomes the CM's
        ScheddStep* ss = trees_.findStep(st->id(), "test");
        // Drops whatever the insertion recorded, so that only the move to Completed is judged.
        calls_.clear();
        states_.requeueStep(ss, Step::COMPLETED);
        EXPECT_EQ(calls("key 77"), c.returned);
        ss->rel_stepRef("test");
        ++number;
    }
}

TEST_F(States, FinalStatesWriteHistoryOnceAndTheLastStepEndsTheJob) {
    ScheddStep* first = insert(20, Step::RUNNING, {0, 1});
    ScheddStep* second = trees_.findStep(string("s.20.1"), "test");
    second->rel_stepRef("test");
    states_.requeueStep(first, Step::COMPLETED);
    EXPECT_EQ(calls("history"), 1);
    EXPECT_EQ(calls("store 8"), 1);
    EXPECT_EQ(calls("terminated"), 0);
    states_.requeueStep(first, Step::COMPLETED); // mark set: no second record
    EXPECT_EQ(calls("history"), 1);
    // A step counts once: the repeat does not end the job while its second
    // step runs.
    EXPECT_EQ(calls("terminated"), 0) << "the repeat counted as the job's second end";
    EXPECT_EQ(first->job->completedStepCount, 1);
    // The second of two steps ends, which brings the job's count from 1 to 2 and so ends the job.
    // Removed counts as an end just as Completed does.
    states_.requeueStep(second, Step::REMOVED);
    EXPECT_EQ(calls("terminated"), 1);
    // A step that starts over counts again when it ends again.
    states_.requeueStep(first, Step::IDLE);
    // Entering Idle clears the mark that kept the repeated Completed from counting twice.
    EXPECT_EQ(first->flags & ScheddStep::FLAG_COUNTED, 0);

    // Steps carrying the read-back mark, or of an API job whose final notice
    // is still out, are not counted.
    ScheddStep* marked = insert(21, Step::RUNNING);
    marked->flags |= ScheddStep::FLAG_READ_BACK;
    states_.requeueStep(marked, Step::NOT_RUN);
    EXPECT_EQ(marked->job->completedStepCount, 0);
    ScheddStep* api = insert(22, Step::RUNNING);
    api->step->job()->apiFlag = 1;
    states_.requeueStep(api, Step::COMPLETED);
    EXPECT_EQ(api->job->completedStepCount, 0);
    // The earlier Completed was not counted and so left no counted mark. Once the final notice is
    // set, the same repeated state raises the count from 0 to 1.
    api->job->finalNotice = 1;
    states_.requeueStep(api, Step::COMPLETED);
    EXPECT_EQ(api->job->completedStepCount, 1);
}

// A record that did not reach the file leaves the step unwritten and its
// final status unstored, so that the job's termination tries again.
TEST_F(States, AFailedAppendLeavesTheStepUnwritten) {
    ScheddStep* ss = insert(23, Step::RUNNING);
    failAppend_ = true;
    states_.requeueStep(ss, Step::COMPLETED);
    EXPECT_EQ(calls("history"), 1);
    EXPECT_EQ(calls("store 8"), 0);
    // The append hook returns nothing, so this field is the only sign of success; storing the
    // final status waits for it.
    EXPECT_EQ(ss->step->historyWritten, 0);
}

// Entering Idle drops the dispatch data; the record's machine arrays are
// rebuilt so that nothing points at the machines that went.
TEST_F(States, IdleEntryLeavesNoStaleMachines) {
    ZmJob* j = makeJob("s", 35, {0});
    ZmStep* st = static_cast<ZmStep*>(j->stepAt(0));
    st->state_ = Step::RUNNING;
    // The machine is added before insertion because insertJob builds the record's machine array
    // from the step; the count of 1 below shows that it did.
    st->addMachine(string("gone"));
    jobs_.push_back(j);
    ASSERT_EQ(trees_.insertJob(j, 0), 0);
    ScheddStep* ss = trees_.findStep(st->id(), "test");
    ASSERT_EQ(ss->machineCount(), 1);
    states_.requeueStep(ss, Step::IDLE);
    EXPECT_EQ(st->machineCount(), 0);
    EXPECT_EQ(ss->machineCount(), 0);
    states_.noVerification(ss, 0); // idle: nothing, and no stale machine read
    ss->rel_stepRef("test");
}

// After the read-back every step loses its mark and is counted once more
// in its own state; final states now count towards the job's end.
TEST_F(States, RequeueAllStepsClearsTheReadBackMark) {
    ZmJob* j = makeJob("s", 36, {0, 1});
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur)) st->state_ = Step::COMPLETED;
    jobs_.push_back(j);
    // With 1 as the second argument the steps come in as read back: both are counted in Completed,
    // yet neither counts towards the job's end.
    ASSERT_EQ(trees_.insertJob(j, 1), 0);
    EXPECT_EQ(states_.count(ScheddStepStates::COMPLETED_COUNT), 2);
    EXPECT_EQ(calls("terminated"), 0);
    states_.requeueAllSteps(trees_);
    // Still 2 and not 4: each step is taken out of its counter before it is counted again.
    EXPECT_EQ(states_.count(ScheddStepStates::COMPLETED_COUNT), 2);
    EXPECT_EQ(calls("terminated"), 1);
    ScheddStep* ss = trees_.findStep(string("s.36.1"), "test");
    EXPECT_EQ(ss->flags & ScheddStep::FLAG_READ_BACK, 0);
    // One reference beyond the one findStep just took: requeueAllSteps has given back any it took
    // on its way.
    EXPECT_EQ(ss->display_ref(), 2);
    ss->rel_stepRef("test");
    // snapshot fills one int per counter, so the array must have COUNTERS elements.
    int snap[ScheddStepStates::COUNTERS];
    states_.snapshot(snap);
    EXPECT_EQ(snap[ScheddStepStates::COMPLETED_COUNT], 2);
}

TEST_F(States, TryToEnqueueWaitsForEveryMachine) {
    ZmJob* j = makeJob("s", 30, {0});
    ZmStep* st = static_cast<ZmStep*>(j->stepAt(0));
    st->state_ = Step::PENDING;
    st->jobType = 1;
    // Machine a is already at 2 while b is at 1, so the first try does nothing at all. Once b is
    // at 2 as well, the step goes to Starting, and the exec goes to a, the first machine, only.
    st->addMachine(string("a"))->state_ = 2;
    Status* b = st->addMachine(string("b"));
    b->state_ = 1;
    jobs_.push_back(j);
    ASSERT_EQ(trees_.insertJob(j, 0), 0);
    ScheddStep* ss = trees_.findStep(st->id(), "test");
    states_.tryToEnqueue(ss);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(st->state(), Step::PENDING);
    b->state_ = 2;
    states_.tryToEnqueue(ss);
    EXPECT_EQ(st->state(), Step::STARTING);
    EXPECT_EQ(calls("exec a"), 1);
    EXPECT_EQ(calls("jobq"), 1);
    // Preempt Pending keeps its state but still starts and writes the queue.
    states_.requeueStep(ss, Step::PREEMPT_PENDING);
    calls_.clear();
    states_.tryToEnqueue(ss);
    EXPECT_EQ(st->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(calls("exec a"), 1);
    EXPECT_EQ(calls("jobq"), 1);
    ss->rel_stepRef("test");
}

TEST_F(States, VerificationByState) {
    // In each row, verify is the call expected from verifyJobStatus and failed the one from
    // noVerification; nullptr means that noVerification must do nothing in that state.
    struct Case {
        int state;
        const char* verify;
        const char* failed;
    } cases[] = {
        {Step::IDLE, "tellCM 11", nullptr},
        {Step::COMPLETED, "completion 8 3", nullptr},
        {Step::REMOVED, "tellCM 10", nullptr},
        {Step::NOT_RUN, "tellCM 13", nullptr},
        {Step::RUNNING, "commands 55", "idle 0"},
        {Step::STARTING, "commands 55", "reject Verification of step s.40.0 on m failed."},
        {Step::REMOVE_PENDING, "commands 55", "remove 0"},
    };
    ZmJob* j = makeJob("s", 40, {0});
    ZmStep* st = static_cast<ZmStep*>(j->stepAt(0));
    st->addMachine(string("m"));
    st->exitCode = 3;
    st->state_ = Step::RUNNING; // an idle step would drop its machines
    jobs_.push_back(j);
    ASSERT_EQ(trees_.insertJob(j, 0), 0);
    ScheddStep* ss = trees_.findStep(st->id(), "test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // Set directly rather than through requeueStep, because the entry actions would add calls
        // of their own, and those of Idle in the first row would drop machine m, which later rows
        // need.
        st->state_ = c.state;
        calls_.clear();
        states_.verifyJobStatus(ss);
        states_.noVerification(ss, 0);
        // The whole list is compared, so an extra call or a different order fails as well.
        std::vector<std::string> want{c.verify};
        if (c.failed) want.push_back(c.failed);
        EXPECT_EQ(calls_, want);
    }
    ss->rel_stepRef("test");
}

TEST_F(States, ParallelStepPreemptedOnItsLastMachine) {
    ZmJob* j = makeJob("s", 50, {0});
    ZmStep* st = static_cast<ZmStep*>(j->stepAt(0));
    st->state_ = Step::PREEMPT_PENDING;
    st->jobType = 1;
    std::vector<Status*> statuses;
    for (const char* m : {"p0", "p1", "p2"}) statuses.push_back(st->addMachine(string(m)));
    jobs_.push_back(j);
    ASSERT_EQ(trees_.insertJob(j, 0), 0);
    ScheddStep* ss = trees_.findStep(st->id(), "test");
    // With only p1 preempted, p0 and p2 are both outstanding and nothing is sent. When p2 follows,
    // p0 is the last one left and gets the order "preempt 0"; when p0 follows too, the step itself
    // becomes Preempted.
    statuses[1]->state_ = Status::PREEMPTED;
    states_.switchToPreempted(ss);
    EXPECT_TRUE(calls_.empty());
    statuses[2]->state_ = Status::PREEMPTED;
    states_.switchToPreempted(ss);
    EXPECT_EQ(calls_, std::vector<std::string>{"preempt 0"});
    statuses[0]->state_ = Status::PREEMPTED;
    calls_.clear();
    states_.switchToPreempted(ss);
    EXPECT_EQ(st->state(), Step::PREEMPTED);
    EXPECT_EQ(calls_, (std::vector<std::string>{"tellCM 20", "jobq"}));
    // An API job never gets the separate preempt order.
    j->apiFlag = 1;
    // Rebuilds the position that led to "preempt 0" above, with p1 and p2 preempted and p0 not, so
    // that the API flag is the only difference.
    st->state_ = Step::PREEMPT_PENDING;
    statuses[0]->state_ = 0;
    calls_.clear();
    states_.switchToPreempted(ss);
    EXPECT_TRUE(calls_.empty());
    ss->rel_stepRef("test");
}

} // namespace
