// The schedd's own remove, reject and vacate of a step on one machine: the
// machine's status, the step's new state, its write-back and its report.
#include "schedd/steps/state/ScheddForce.h"

#include "schedd/model/schedd_test_util.h"

namespace {

class Force : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        auto& h = states_.hooks;
        h.forceIdle = [this](ScheddStep* ss, int i) { force_.forceIdle(ss, i); };
        h.forceRemove = [this](ScheddStep* ss, int i) { force_.forceRemove(ss, i); };
        h.forceReject = [this](ScheddStep* ss, StepMachine* m, const std::string& t) { force_.forceReject(ss, m, t); };
        h.updateJobQueue = [this](ZmStep* s) { stored_.push_back(s->state()); };
        h.tellCM = [this](ScheddStep*, int s) { told_.push_back(s); };
        trees_.enqueueStepHook = [this](ScheddStep* ss) { states_.enqueueStep(ss); };
    }
    void TearDown() override {
        force_.wait();
        for (ZmJob* j : jobs_) {
            trees_.deleteJob(j);
            j->rel_ref("test");
        }
        ScheddModelTest::TearDown();
    }
    // A step in `state` on the given machines (statuses RUNNING); the test
    // holds one reference on its record.
    ScheddStep* insert(int number, int state, std::vector<const char*> machines) {
        ZmJob* j = makeJob("f", number, {0});
        ZmStep* st = stepOf(j, 0);
        for (const char* m : machines) st->addMachine(string(m))->state_ = Status::RUNNING;
        st->state_ = state;
        jobs_.push_back(j);
        EXPECT_EQ(trees_.insertJob(j, 0), 0);
        return trees_.findStep(st->id(), "test");
    }
    Status* statusOn(ScheddStep* ss, const char* m) { return ss->step->machineStatus(string(m)); }

    ScheddTrees trees_;
    ScheddStepStates states_;
    ScheddForce force_{states_};
    std::vector<int> stored_, told_;
    std::vector<ZmJob*> jobs_;
};

// What a failed verification of the one machine of a step does, by the
// step's state.
TEST_F(Force, AFailedVerificationSettlesTheStepAndStoresIt) {
    struct Case {
        int state;
        int statusAfter;
        int stepAfter;
        const char* message;
    } cases[] = {
        {Step::RUNNING, Status::IDLE, Step::IDLE, nullptr},
        {Step::VACATE_PENDING, Status::IDLE, Step::IDLE, nullptr},
        {Step::PREEMPT_PENDING, Status::IDLE, Step::IDLE, nullptr},
        {Step::STARTING, Status::REJECT, Step::IDLE, nullptr},
        {Step::REMOVE_PENDING, Status::REMOVE, Step::REMOVED,
         "due to an internal communication error, attempting to communicate with startd on m1.\n"},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        stored_.clear();
        told_.clear();
        ScheddStep* ss = insert(n++, c.state, {"m1"});
        // The failure report holds the step's lock while it decides.
        ss->Lock("test");
        states_.noVerification(ss, 0);
        ss->UnLock("test");
        force_.wait();
        EXPECT_EQ(ss->step->state(), c.stepAfter);
        // Back to idle the step drops its dispatch, machines and all; otherwise
        // the machine keeps the status and the explanation.
        Status* st = statusOn(ss, "m1");
        if (c.stepAfter == Step::IDLE) {
            EXPECT_EQ(st, nullptr);
            EXPECT_EQ(logged(std::string("Step f.") + std::to_string(n - 1) + ".0 on m1 set to status " +
                             Status::stateName(c.statusAfter)),
                      1);
        } else {
            ASSERT_NE(st, nullptr);
            EXPECT_EQ(st->state(), c.statusAfter);
            ASSERT_GT(st->messages.size(), 0);
            EXPECT_NE(std::string(st->messages[0].c_str()).find(c.message), std::string::npos)
                << st->messages[0].c_str();
        }
        EXPECT_EQ(stored_, std::vector<int>{c.stepAfter});
        EXPECT_EQ(told_, std::vector<int>{c.stepAfter == Step::IDLE ? Step::VACATED : c.stepAfter});
        ss->rel_stepRef("test");
    }
}

TEST_F(Force, ARemoveEndsTheStepOnlyWhenNoMachineRunsItAnyMore) {
    ScheddStep* ss = insert(10, Step::REMOVE_PENDING, {"m1", "m2"});
    force_.forceRemove(ss, 0);
    force_.wait();
    EXPECT_EQ(statusOn(ss, "m1")->state(), Status::REMOVE);
    EXPECT_EQ(ss->step->state(), Step::REMOVE_PENDING);
    EXPECT_TRUE(stored_.empty());
    force_.forceRemove(ss, 1);
    force_.wait();
    EXPECT_EQ(ss->step->state(), Step::REMOVED);
    EXPECT_EQ(stored_, std::vector<int>{Step::REMOVED});
    EXPECT_EQ(states_.count(ScheddStepStates::REMOVE_PENDING_COUNT), 0);
    EXPECT_EQ(states_.count(ScheddStepStates::REMOVED_COUNT), 1);
    ss->rel_stepRef("test");
}

TEST_F(Force, NothingStartsForAMachineThatIsDoneOrNotTheSteps) {
    int started = 0;
    force_.startThread = [&](std::function<void()> body) {
        ++started;
        std::thread(std::move(body)).detach();
        return true;
    };
    ScheddStep* ss = insert(20, Step::REMOVE_PENDING, {"m1", "m2"});
    statusOn(ss, "m1")->state_ = Status::REMOVE;
    statusOn(ss, "m2")->state_ = Status::COMPLETE;
    StepMachine other{string("elsewhere")};
    force_.forceRemove(ss, 0);
    force_.forceRemove(ss, 1);
    force_.forceRemoveByMachine(ss, &other);
    force_.forceRemove(ss, 7); // no such index
    force_.forceIdle(ss, -1);
    force_.wait();
    EXPECT_EQ(started, 0);
    EXPECT_EQ(logged("Status requested for machine elsewhere not allocated to step f.20.0."), 1);
    EXPECT_EQ(ss->step->state(), Step::REMOVE_PENDING);
    ss->rel_stepRef("test");
}

TEST_F(Force, AThreadThatCannotStartLeavesTheStepAsItWas) {
    force_.startThread = [](std::function<void()>) { return false; };
    ScheddStep* ss = insert(30, Step::RUNNING, {"m1"});
    int refs = ss->display_ref();
    force_.forceIdle(ss, 0);
    force_.wait();
    EXPECT_EQ(ss->display_ref(), refs);
    EXPECT_EQ(logged("forceIdle: Cannot start thread to vacate step f.30.0."), 1);
    EXPECT_EQ(ss->step->state(), Step::RUNNING);
    EXPECT_EQ(statusOn(ss, "m1")->state(), Status::RUNNING);
    ss->rel_stepRef("test");
}

} // namespace
