// The ways a dispatched step leaves its machines, driven through the
// daemon's status machine as the startds' reports drive it: rejects up to
// the reject limit (hold, cancel, no limit, outside schedulers), the vacate
// that waits for its last machine, and the resume's decision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/requests_test_util.h"
#include "schedd/steps/outbound/NegotiatorRequests.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"

namespace {

class StepEndTest : public ScheddRequestsTest {
protected:
    void SetUp() override {
        ScheddRequestsTest::SetUp();
        sent_.clear();
        cm_.clear();
        daemon_->hierSender().localName("schedhost");
        daemon_->hierSender().starter = [this](HierarchicalCommunique* hc) {
            if (auto* c = dynamic_cast<HierJobCmd*>(hc->data())) sent_ += std::to_string(c->command) + " ";
            delete hc;
            return 0;
        };
        daemon_->stepReporter().queueLocal = [this](OutboundTransAction* tx) {
            cm_ += std::to_string(tx->command()) + " ";
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
            return 1;
        };
        daemon_->stepStates().hooks.updateJobQueue = [](ZmStep*) {};
        // The hold commands to the central manager: "type:step" each.
        holds_.clear();
        daemon_->steps().orders().hooks.queueToNegotiator = [this](OutboundTransAction* tx) {
            if (auto* h = dynamic_cast<ScheddHoldOutboundTransaction*>(tx)) {
                auto* parms = dynamic_cast<TqHoldParms*>(h->parms());
                if (parms)
                    holds_ += std::to_string(parms->holdType) + ":" +
                              (parms->steps.size() ? parms->steps[0].c_str() : "") + " ";
            }
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
            return 1;
        };
        daemon_->drainNegotiator();
    }
    void TearDown() override {
        if (ss_) ss_->rel_stepRef("test");
        ss_ = nullptr;
        ScheddRequestsTest::TearDown();
    }

    void limit(int rejects, int action, int holdType = 0) {
        ScheddParams p = daemon_->params();
        p.rejectLimit = rejects;
        p.rejectAction = action;
        p.rejectHoldType = holdType;
        daemon_->setParams(p);
    }

    // A stored batch job with one step, of `scheduler`.
    void addStep(const char* scheduler = "_Talvoen_scheduler_ID_", int restart = 1) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "node1";
        j->number = 9;
        j->schedulerId = scheduler;
        j->id(string("node1.9"));
        auto* s = new ZmStep;
        s->number = 0;
        s->stepVars().restart = restart;
        j->addStep(s);
        ASSERT_EQ(daemon_->insertJob(j, 0), 0);
        j->rel_ref("test");
        ss_ = daemon_->trees().findStep(string("node1.9.0"), "test");
        ASSERT_NE(ss_, nullptr);
    }

    // The step dispatched to the machines, in `state`, each machine at `status`.
    void dispatch(std::vector<std::string> machines, int state, std::vector<int> status) {
        ss_->Lock("test");
        ss_->step->dispatchTime = 1766350000;
        for (auto& m : machines) ss_->step->addMachine(string(m.c_str()));
        ss_->createMachineList();
        for (size_t i = 0; i < status.size(); ++i) {
            ss_->step->machineStatus(string(machines[i].c_str()))->update(Status::PENDING);
            ss_->requeueOnMachine(static_cast<int>(i), status[i]);
        }
        daemon_->stepStates().requeueStep(ss_, state);
        ss_->UnLock("test");
    }

    // Machine `index` reports `code`, as the status reader takes it in.
    void report(int code, int index = 0) {
        ss_->Lock("test");
        const string name = ss_->machines[index]->name;
        ss_->step->machineStatus(name)->update(code);
        daemon_->statusMachine().jobStatusCommand(name, ss_);
        ss_->UnLock("test");
    }
    // A fresh daemon for the next case of a table.
    void next(bool first) {
        if (first) return;
        TearDown();
        SetUp();
    }

    int state() { return ss_->step->state(); }
    std::string take(std::string& s) {
        std::string out = s;
        s.clear();
        if (!out.empty()) out.pop_back();
        return out;
    }

    ScheddStep* ss_ = nullptr;
    std::string sent_, cm_, holds_;
};

// Each reject of a step refused by its startd (report 12 while Running),
// until the limit decides; the state after each reject, the hold command
// asked of the central manager (the schedd holds no copy of its own: the
// central manager answers with the step's flags), its reject count and the
// reports to the central manager.
TEST_F(StepEndTest, RejectsCountUpToTheLimitWhichHoldsOrCancels) {
    struct Case {
        const char* what;
        int limit, action, holdType;
        const char* scheduler;
        int rejects;
        int endState;
        const char* hold;
        int count;
        const char* reports;
    };
    const Case cases[] = {
        {"hold at the third", 3, 1, 0, "_Talvoen_scheduler_ID_", 3, Step::IDLE, "0:node1.9.0", 0, "11 11 11"},
        {"system hold", 1, 1, 1, "", 1, Step::IDLE, "1:node1.9.0", 0, "11"},
        {"below the limit", 3, 1, 0, "_Talvoen_scheduler_ID_", 2, Step::IDLE, "", 2, "11 11"},
        {"cancel at the second", 2, 0, 0, "_Talvoen_scheduler_ID_", 2, Step::REMOVED, "", 2, "11 8 8"},
        {"no limit", -1, 0, 0, "_Talvoen_scheduler_ID_", 6, Step::IDLE, "", 6, "11 11 11 11 11 11"},
        {"an outside scheduler's step", 1, 0, 0, "ext", 3, Step::IDLE, "", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        next(&c == cases);
        limit(c.limit, c.action, c.holdType);
        addStep(c.scheduler);
        for (int k = 0; k < c.rejects; ++k) {
            dispatch({"node1"}, Step::RUNNING, {Status::RUNNING});
            report(Status::REJECT);
            if (k + 1 < c.rejects) {
                ASSERT_EQ(state(), Step::IDLE) << "reject " << k + 1;
            }
            // The startds delete the step's files each time.
            EXPECT_NE(take(sent_).find("17"), std::string::npos) << "reject " << k + 1;
        }
        EXPECT_EQ(state(), c.endState);
        EXPECT_EQ(ss_->step->flags & (Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD), 0);
        EXPECT_EQ(take(holds_), c.hold);
        EXPECT_EQ(ss_->reject_count, c.count);
        EXPECT_EQ(take(cm_), c.reports);
        if (c.endState == Step::REMOVED) {
            EXPECT_EQ(logged("REJECT_STEP: Step node1.9.0 canceled because it has been rejected 2 times."), 1);
        }
        if (*c.hold) {
            EXPECT_EQ(logged("REJECT_STEP: Step node1.9.0 put on hold because it has been rejected " +
                             std::to_string(c.limit) + " times."),
                      1);
        }
    }
}

// A step whose machines do not all let it go waits in Reject or Vacate
// Pending with nothing told; the last machine's report completes it.
TEST_F(StepEndTest, AnEndWaitsForTheLastMachine) {
    struct Case {
        const char* what;
        int first, last, restart;
        int waiting, endState;
        const char* reports;
    };
    const Case cases[] = {
        {"reject, then the other machine's vacate", Status::REJECT, Status::VACATED, 1, Step::REJECT_PENDING,
         Step::IDLE, "11"},
        {"idle, then vacated", Status::IDLE, Status::VACATED, 1, Step::VACATE_PENDING, Step::IDLE, "12"},
        {"vacated, then idle", Status::VACATED, Status::IDLE, 1, Step::VACATE_PENDING, Step::IDLE, "12"},
        {"vacated, not restartable", Status::VACATED, Status::VACATED, 0, Step::VACATE_PENDING, Step::REMOVED, "8 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        next(&c == cases);
        limit(-1, 1);
        addStep("_Talvoen_scheduler_ID_", c.restart);
        dispatch({"node1", "cmhost"}, Step::RUNNING, {Status::RUNNING, Status::RUNNING});
        report(c.first, 0);
        EXPECT_EQ(state(), c.waiting);
        // The machine that still runs it was told to let it go; nothing else.
        EXPECT_EQ(take(sent_), "56");
        EXPECT_EQ(take(cm_), "");
        report(c.last, 1);
        EXPECT_EQ(state(), c.endState);
        EXPECT_EQ(take(cm_), c.reports);
    }
}

// The resume decides from the machines' statuses once a preempted step's
// machine reports again.
TEST_F(StepEndTest, TheResumeFollowsTheMachines) {
    struct Case {
        std::vector<int> statuses;
        int endState;
        const char* reports;
    };
    const Case cases[] = {
        {{Status::READY, Status::RUNNING}, Step::RUNNING, "99"},
        {{Status::PENDING, Status::READY}, Step::PENDING, "114"},
        {{Status::READY, Status::READY}, Step::STARTING, "114"},
        {{Status::PENDING, Status::RUNNING}, Step::RESUME_PENDING, ""},
        {{Status::COMPLETE, Status::READY}, Step::RESUME_PENDING, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.statuses[0]) + "," + std::to_string(c.statuses[1]));
        next(&c == cases);
        addStep();
        dispatch({"node1", "cmhost"}, Step::RESUME_PENDING, c.statuses);
        // Machine 1 reports again what it has.
        report(c.statuses[1], 1);
        EXPECT_EQ(state(), c.endState);
        EXPECT_EQ(take(cm_), c.reports);
    }
}

} // namespace
