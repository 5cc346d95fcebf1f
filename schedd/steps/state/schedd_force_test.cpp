// The schedd's own remove, reject and vacate of a step on one machine: the
// machine's status, the step's new state, its write-back and its report.
#include "schedd/steps/state/ScheddForce.h"

#include <thread>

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

// The thread that ends a co-scheduled partner: what the partner's state
// and the first step's end (13 removed, 15 vacated or rejected) make of it.
TEST_F(Force, ACoscheduledPartnerIsRemovedOrVacatedByItsState) {
    std::vector<std::string> removed, vacated;
    force_.findStep = [this](const std::string& id, const char* tag) {
        return trees_.findStep(string(id.c_str()), tag);
    };
    force_.removeStep = [&](ScheddStep* ss) { removed.emplace_back(ss->id.c_str()); };
    force_.vacateStep = [&](ScheddStep* ss) { vacated.emplace_back(ss->id.c_str()); };
    struct Case {
        int partnerState;
        int code;
        const char* done; // "remove", "vacate" or ""
    } cases[] = {
        {Step::RUNNING, Status::REMOVE, "remove"},  {Step::RUNNING, Status::IDLE, "vacate"},
        {Step::PENDING, Status::IDLE, "vacate"},    {Step::PREEMPTED, Status::REMOVE, "remove"},
        {Step::IDLE, Status::REMOVE, "remove"},     {Step::IDLE, Status::IDLE, ""},
        {Step::HOLD, Status::REMOVE, "remove"},     {Step::VACATE_PENDING, Status::IDLE, ""},
        {Step::COMPLETED, Status::REMOVE, ""},      {Step::COMPLETED, Status::IDLE, ""},
        {Step::REMOVE_PENDING, Status::REMOVE, ""}, {Step::RUNNING, Status::COMPLETE, ""},
    };
    int n = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.partnerState) + "/" + std::to_string(c.code));
        removed.clear();
        vacated.clear();
        ScheddStep* partner = insert(n++, c.partnerState, {"m1"});
        const int refs = partner->display_ref();
        const std::string id = partner->id.c_str();
        // The ended step itself is never a partner; an id that is gone is
        // passed over.
        force_.terminateCoscheduleSteps("f.99.0", {"f.99.0", id, "f.98.0"}, c.code);
        force_.wait();
        const std::string done = std::string(c.done);
        EXPECT_EQ(removed, done == "remove" ? std::vector<std::string>{id} : std::vector<std::string>{});
        EXPECT_EQ(vacated, done == "vacate" ? std::vector<std::string>{id} : std::vector<std::string>{});
        EXPECT_EQ(partner->display_ref(), refs);
        partner->rel_stepRef("test");
    }
}

// Only the thread that purges a step's requests under its lock counts as
// holding it; a request dropped on another thread at the same time must
// wait for the lock.
TEST_F(Force, ThePurgeHoldsTheStepOnlyOnItsOwnThread) {
    ScheddStep* ss = insert(60, Step::RUNNING, {"m1"});
    ScheddStep* other = insert(61, Step::RUNNING, {"m1"});
    EXPECT_FALSE(ScheddPurgeScope::heldHere(ss));
    {
        ScheddPurgeScope purging(ss);
        EXPECT_TRUE(ScheddPurgeScope::heldHere(ss));
        EXPECT_FALSE(ScheddPurgeScope::heldHere(other));
        EXPECT_TRUE(ss->flags & ScheddStep::FLAG_PURGING);
        bool elsewhere = true;
        std::thread([&] { elsewhere = ScheddPurgeScope::heldHere(ss); }).join();
        EXPECT_FALSE(elsewhere);
        {
            // A purge of another step inside it (its removal) leaves the
            // outer one in place when it ends.
            ScheddPurgeScope inner(other);
            EXPECT_TRUE(ScheddPurgeScope::heldHere(other));
        }
        EXPECT_FALSE(other->flags & ScheddStep::FLAG_PURGING);
        EXPECT_TRUE(ScheddPurgeScope::heldHere(ss));
    }
    EXPECT_FALSE(ScheddPurgeScope::heldHere(ss));
    EXPECT_FALSE(ss->flags & ScheddStep::FLAG_PURGING);
    ss->rel_stepRef("test");
    other->rel_stepRef("test");
}

} // namespace
