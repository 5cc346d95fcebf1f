// The central manager's orders on one step as the frame runs them on a
// connection: JobFlags at each protocol version, holds and releases with
// their events and a store that fails, JobPrio, JobNotRun, JobRemove and
// JobTerminate with their answers and what they send; the checkpoint abort
// order; and the schedd's own hold commands (ScheddHold).
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <variant>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/central_manager.h"
#include "schedd/requests/requests_test_util.h"
#include "schedd/steps/step_orders_test_util.h"
#include "schedd/steps/outbound/NegotiatorRequests.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"

namespace {

class StepOrdersTest : public StepOrdersFixture {
protected:
    void SetUp() override {
        StepOrdersFixture::SetUp();
        auto& o = daemon_->steps().orders().hooks;
        o.queueToNegotiator = [this](OutboundTransAction* tx) -> int {
            if (auto* h = dynamic_cast<ScheddHoldOutboundTransaction*>(tx)) {
                auto* parms = dynamic_cast<TqHoldParms*>(h->parms());
                if (parms) holds_.push_back({parms->command, parms->holdType, list(parms->steps), list(parms->jobs)});
            }
            notice(tx);
            return 1;
        };
        o.store = [this](ZmStep*) {
            ++stores_;
            errno = ENOSPC;
            return storeRc_;
        };
        o.stateEvent = [this](ScheddStep*, int state) { events_ += std::to_string(state) + " "; };
        o.queueToMachine = [this](ScheddStep*, int index, OutboundTransAction* tx) {
            machineOrders_ += std::to_string(tx->command()) + "@" + std::to_string(index) + " ";
            dispose(tx);
            return true;
        };
    }
    void hierMessage(HierarchicalCommunique* hc) override {
        if (auto* c = dynamic_cast<HierJobCmd*>(hc->data())) sent_ += std::to_string(c->command) + " ";
    }

    // Job node1.N of one step in `state`, of `kind` (1 interactive), with
    // `machines` each at `status`.
    ScheddStep* step(int n, int state, int kind = 0, const std::vector<std::string>& machines = {},
                     int status = Status::RUNNING, const char* scheduler = "_Talvoen_scheduler_ID_") {
        return orderStep(
            n, state, machines, status, kind,
            [&](ZmStep* s) {
                s->stepVars().restart = 1;
                s->userHoldTime = 5;
                s->lastHoldTime = 6;
                s->systemHoldTime = 7;
            },
            scheduler);
    }
    // A step whose end is in: the state set as the read-back leaves it, so
    // that its job is not ended meanwhile.
    ScheddStep* ended(int n, int state) {
        ScheddStep* ss = step(n, Step::IDLE);
        if (ss) ss->step->state_ = state;
        return ss;
    }

    // One request of `code` from the central manager at protocol `version`:
    // the items, the end of the record; the handler runs; the answer the
    // peer reads back (kNoAnswer when none came).
    int request(int code, const std::vector<Item>& items, int version = 204, const char* from = "cmhost") {
        nettest::StreamPair p;
        sendRequest(p, TQ_KIND_CM, code, items, version);
        Machine* peer = Machine::get_machine(from);
        switch (code) {
            case 4: CommandDriver<JobFlagsInboundTransaction>::run(*p.ours, peer, nullptr); break;
            case 5: CommandDriver<JobPrioInboundTransaction>::run(*p.ours, peer, nullptr); break;
            case 6: CommandDriver<JobRemoveInboundTransaction>::run(*p.ours, peer, nullptr); break;
            case 65: CommandDriver<JobNotrunInboundTransaction>::run(*p.ours, peer, nullptr); break;
            case 133: CommandDriver<JobTerminateInboundTransaction>::run(*p.ours, peer, nullptr); break;
            default: ADD_FAILURE() << "no class for " << code;
        }
        return answer(p);
    }

    std::string messages(ScheddStep* ss) {
        string m;
        ss->step->getMessages(m);
        return m.c_str();
    }

    struct Hold {
        int command, type;
        std::string steps, jobs;
    };
    std::string sent_, events_, machineOrders_;
    std::vector<Hold> holds_;
    int stores_ = 0;
    int storeRc_ = 0;
};

// The hold times a central manager of each version sends: 159 none, 160
// the user and last hold times, later ones the last system hold time too.
// A time it does not send keeps the step's own (5, 6, 7).
TEST_F(StepOrdersTest, JobFlagsReadsTheHoldTimesOfThePeersVersion) {
    struct Case {
        int version;
        std::vector<Item> times;
        long user, last, system;
    };
    const Case cases[] = {
        {159, {}, 5, 6, 7},
        {160, {111, 222}, 111, 222, 7},
        {161, {111, 222, 333}, 111, 222, 333},
        {204, {111, 222, 333}, 111, 222, 333},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ScheddStep* ss = step(n, Step::IDLE);
        std::vector<Item> items = {std::string(ss->id.c_str()), Step::FLAG_USER_HOLD};
        items.insert(items.end(), c.times.begin(), c.times.end());
        EXPECT_EQ(request(4, items, c.version), 1);
        EXPECT_EQ(ss->step->flags, Step::FLAG_USER_HOLD);
        EXPECT_EQ(ss->step->userHoldTime, c.user);
        EXPECT_EQ(ss->step->lastHoldTime, c.last);
        EXPECT_EQ(ss->step->systemHoldTime, c.system);
        ++n;
    }
    // A time that is announced but does not come: nothing changes, no answer.
    ScheddStep* ss = step(n, Step::IDLE);
    EXPECT_EQ(request(4, {std::string(ss->id.c_str()), Step::FLAG_USER_HOLD, 111}, 204), kNoAnswer);
    EXPECT_EQ(ss->step->flags, 0);
    EXPECT_EQ(logged("JOB_FLAGS: Step " + std::string(ss->id.c_str()) + " cannot receive last_hold_time from CM."), 1);
}

// Holding and releasing an Idle step: one event each way; a change that
// leaves it held raises none; a store that fails puts the old flags and
// times back (through the state bookkeeping) and raises no event.
TEST_F(StepOrdersTest, JobFlagsHoldsAndReleasesAndUndoesAFailedStore) {
    ScheddStep* ss = step(1, Step::IDLE);
    const std::string id = ss->id.c_str();
    EXPECT_EQ(request(4, {id, Step::FLAG_USER_HOLD, 10, 10, 0}), 1);
    EXPECT_TRUE(ss->step->isHeld());
    EXPECT_EQ(request(4, {id, Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD, 10, 10, 20}), 1);
    EXPECT_EQ(request(4, {id, 0, 10, 10, 20}), 1);
    EXPECT_FALSE(ss->step->isHeld());
    EXPECT_EQ(take(events_), std::to_string(Step::HOLD) + " " + std::to_string(Step::IDLE));
    EXPECT_EQ(stores_, 3);

    storeRc_ = -1;
    EXPECT_EQ(request(4, {id, Step::FLAG_SYSTEM_HOLD, 30, 30, 40}), 1);
    EXPECT_EQ(ss->step->flags, 0);
    EXPECT_EQ(ss->step->systemHoldTime, 20);
    EXPECT_FALSE(ss->step->isHeld());
    EXPECT_EQ(take(events_), "");
    EXPECT_EQ(logged("JOB_FLAGS: Step " + id + " cannot store new flags. errno = 28"), 1);
}

// Steps the schedd does not hold, or whose end is under way: the central
// manager hears Removed, nothing of the step changes, the answer is 1
// without the hold times being read.
TEST_F(StepOrdersTest, OrdersOnUnknownAndEndedStepsTellTheCentralManagerRemoved) {
    EXPECT_EQ(request(4, {std::string("node1.77.0"), Step::FLAG_USER_HOLD}), 1);
    EXPECT_EQ(request(5, {std::string("node1.78.0"), 9}), 1);
    EXPECT_EQ(request(6, {std::string("node1.79.0"), std::string("carol")}), 1);
    EXPECT_EQ(request(133, {std::string("node1.80.0"), std::string("carol"), 2}), 1);
    EXPECT_EQ(request(65, {std::string("node1.81.0"), std::string("no machines")}), 1);
    EXPECT_EQ(take(notices_), "8:node1.77.0 8:node1.78.0 8:node1.79.0 8:node1.80.0");
    for (int state : {Step::REMOVED, Step::COMPLETED, Step::REMOVE_PENDING}) {
        SCOPED_TRACE(state);
        ScheddStep* ss = ended(10 + state, state);
        EXPECT_EQ(request(4, {std::string(ss->id.c_str()), Step::FLAG_USER_HOLD}), 1);
        EXPECT_EQ(request(5, {std::string(ss->id.c_str()), 42}), 1);
        EXPECT_EQ(ss->step->flags, 0);
        EXPECT_EQ(ss->step->priority, 0);
        EXPECT_EQ(take(cm_), "8 8");
    }
    EXPECT_EQ(stores_, 0);
}

TEST_F(StepOrdersTest, JobPrioStoresThePriorityOrKeepsTheOld) {
    ScheddStep* ss = step(1, Step::IDLE);
    const std::string id = ss->id.c_str();
    EXPECT_EQ(request(5, {id, 42}), 1);
    EXPECT_EQ(ss->step->priority, 42);
    storeRc_ = -1;
    EXPECT_EQ(request(5, {id, 7}), 1);
    EXPECT_EQ(ss->step->priority, 42);
    EXPECT_EQ(logged("PRIO: " + id + " can not store new priority of 7. errno = 28"), 1);
    // The priority unreadable: nothing changes and nothing is answered.
    EXPECT_EQ(request(5, {id}), kNoAnswer);
}

// JobNotRun ends a batch step as Not Run without a report back; an
// interactive step is marked Not Run for its process; an item that cannot
// be read is answered -1.
TEST_F(StepOrdersTest, JobNotRunEndsTheStep) {
    ScheddStep* batch = step(1, Step::IDLE);
    EXPECT_EQ(request(65, {std::string(batch->id.c_str()), std::string("not enough machines")}), 1);
    EXPECT_EQ(batch->step->state(), Step::NOT_RUN);
    EXPECT_EQ(batch->step->exitCode, 1002);
    EXPECT_NE(messages(batch).find("not enough machines"), std::string::npos);
    EXPECT_EQ(take(cm_), "");
    ScheddStep* api = step(2, Step::IDLE, 1);
    EXPECT_EQ(request(65, {std::string(api->id.c_str()), std::string("no")}), 1);
    EXPECT_EQ(api->step->state(), Step::NOT_RUN);
    EXPECT_EQ(request(65, {std::string(batch->id.c_str())}), -1);
}

// Only the central manager may end a step by naming it.
TEST_F(StepOrdersTest, OrdersFromAnotherPeerAreRefused) {
    ScheddStep* ss = step(1, Step::IDLE);
    for (int code : {65, 6, 4}) {
        SCOPED_TRACE(code);
        std::vector<Item> items = {std::string(ss->id.c_str()), std::string("x")};
        if (code == 4) items = {std::string(ss->id.c_str()), Step::FLAG_USER_HOLD};
        EXPECT_EQ(request(code, items, 204, "node1"), kNoAnswer);
    }
    EXPECT_EQ(ss->step->state(), Step::IDLE);
    EXPECT_EQ(ss->step->flags, 0);
    EXPECT_EQ(logged("JobNotRun (65) from node1 refused"), 1);
}

// JobRemove: the answer, the cancel note and what the removal does, by the
// step's state and job kind.
TEST_F(StepOrdersTest, JobRemoveNotesWhoCancelledAndRemoves) {
    struct Case {
        const char* what;
        int state, kind;
        std::vector<std::string> machines;
        std::string user;
        int answer, endState;
        const char* sent;
        bool noted;
    };
    const Case cases[] = {
        {"running batch step", Step::RUNNING, 0, {"node1"}, "carol", 1, Step::REMOVE_PENDING, "53", true},
        {"idle batch step", Step::IDLE, 0, {}, "carol", 1, Step::REMOVED, "", true},
        {"no user name", Step::IDLE, 0, {}, "", 1, Step::REMOVED, "", false},
        {"completed step", -Step::COMPLETED, 0, {}, "carol", 1, Step::COMPLETED, "", true},
        {"interactive step", Step::RUNNING, 1, {"node1"}, "carol", 1, Step::REMOVE_PENDING, "53", true},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScheddStep* ss = c.state < 0 ? ended(n++, -c.state) : step(n++, c.state, c.kind, c.machines);
        EXPECT_EQ(request(6, {std::string(ss->id.c_str()), c.user}), c.answer);
        EXPECT_EQ(ss->step->state(), c.endState);
        EXPECT_EQ(take(sent_).substr(0, 2), c.sent);
        const std::string m = messages(ss);
        if (c.kind == 1) {
            EXPECT_NE(m.find("The job step was cancelled by carol at: "), std::string::npos) << m;
        } else {
            EXPECT_EQ(m, c.noted ? c.user : "");
        }
    }
    EXPECT_EQ(logged("REMOVE_STEP: No user name stored for cancelled step node1.3.0."), 1);
    // An empty step id or a missing user name: -1, nothing queued.
    EXPECT_EQ(request(6, {std::string(""), std::string("carol")}), -1);
    EXPECT_EQ(request(6, {std::string("node1.1.0")}), -1);
    EXPECT_EQ(take(notices_), "");
}

// JobTerminate by type on a running batch step: 2 and 3 set their hold
// flag and hold time before the vacate, 1 neither, another type only the
// note; an interactive step is removed whatever the type.
TEST_F(StepOrdersTest, JobTerminateActsByItsType) {
    struct Case {
        int type, kind;
        int endState, holdFlag;
        bool lastHold, systemHold;
        const char* sent;
    };
    const Case cases[] = {
        {0, 0, Step::REMOVE_PENDING, 0, false, false, "53"},
        {1, 0, Step::VACATE_PENDING, 0, false, false, "56"},
        {2, 0, Step::VACATE_PENDING, Step::FLAG_USER_HOLD, true, false, "56"},
        {3, 0, Step::VACATE_PENDING, Step::FLAG_SYSTEM_HOLD, false, true, "56"},
        {7, 0, Step::RUNNING, 0, false, false, ""},
        {-1, 0, Step::RUNNING, 0, false, false, ""},
        {2, 1, Step::REMOVE_PENDING, 0, false, false, "53"},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.kind ? " interactive" : " batch"));
        ScheddStep* ss = step(n++, Step::RUNNING, c.kind, {"node1"});
        const time_t before = time(nullptr);
        EXPECT_EQ(request(133, {std::string(ss->id.c_str()), std::string("admin"), c.type}), 1);
        EXPECT_EQ(ss->step->state(), c.endState);
        EXPECT_EQ(ss->step->flags & (Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD), c.holdFlag);
        EXPECT_EQ(ss->step->lastHoldTime >= before, c.lastHold);
        EXPECT_EQ(ss->step->systemHoldTime >= before, c.systemHold);
        EXPECT_EQ(take(sent_).substr(0, 2), c.sent);
        if (c.kind == 0) {
            EXPECT_EQ(messages(ss), "admin");
        }
    }
    EXPECT_EQ(logged("Interactive step node1.7.0 can not be vacated, the step will be removed."), 1);
    EXPECT_EQ(request(133, {std::string("node1.1.0"), std::string("admin")}), -1);
}

// An interactive checkpointing step: the abort order goes to its first
// machine and the removal waits for the checkpoint's end; without a machine
// the step is removed at once.
TEST_F(StepOrdersTest, ACheckpointAbortGoesToTheFirstMachineOrRemovesTheStep) {
    for (bool withMachine : {true, false}) {
        SCOPED_TRACE(withMachine);
        ScheddStep* ss = step(withMachine ? 1 : 2, Step::RUNNING, 1,
                              withMachine ? std::vector<std::string>{"node1"} : std::vector<std::string>{});
        ss->step->stepVars().flags |= 0x100;
        ss->step->ckptActiveFlag = true;
        EXPECT_EQ(request(133, {std::string(ss->id.c_str()), std::string("carol"), 0}), 1);
        if (withMachine) {
            EXPECT_EQ(take(machineOrders_), "94@0");
            EXPECT_TRUE(ss->step->ckptAbortFlag);
            EXPECT_EQ(ss->step->state(), Step::RUNNING);
        } else {
            EXPECT_EQ(take(machineOrders_), "");
            EXPECT_NE(ss->step->state(), Step::RUNNING);
        }
    }
}

// The schedd's hold commands: command 58 with the step or the job in its
// own list; nothing for a job of an outside scheduler, nor for a job it
// does not hold while it has no central manager.
TEST_F(StepOrdersTest, HoldCommandsGoToTheCentralManager) {
    StepOrders& o = daemon_->steps().orders();
    ScheddStep* own = step(1, Step::IDLE);
    ScheddStep* outside = step(2, Step::IDLE, 0, {}, Status::RUNNING, "ext");
    o.holdStep(own, StepOrders::HOLD_SYSTEM);
    o.holdStep(outside, StepOrders::HOLD_USER);
    o.holdJob("node1.1", StepOrders::HOLD_RELEASE);
    o.holdJob("node1.2", StepOrders::HOLD_RELEASE);
    o.holdJob("node1.99", StepOrders::HOLD_RELEASE);
    ASSERT_EQ(holds_.size(), 3u);
    EXPECT_EQ(holds_[0].command, 58);
    EXPECT_EQ(holds_[0].type, 1);
    EXPECT_EQ(holds_[0].steps, "node1.1.0");
    EXPECT_EQ(holds_[0].jobs, "");
    EXPECT_EQ(holds_[1].type, 3);
    EXPECT_EQ(holds_[1].steps, "");
    EXPECT_EQ(holds_[1].jobs, "node1.1");
    EXPECT_EQ(holds_[2].jobs, "node1.99");
    holds_.clear();
    o.hooks.hasCentralManager = [] { return false; };
    o.holdJob("node1.99", StepOrders::HOLD_RELEASE);
    EXPECT_TRUE(holds_.empty());
    // The step itself is not held by the schedd.
    EXPECT_FALSE(own->step->isHeld());
}

} // namespace
