// MachineFailure (2): which statuses of a step it changes, the text on the
// last failed machine, what changes nothing, and the request as the frame
// runs it from the central manager.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/central_manager.h"
#include "schedd/requests/requests_test_util.h"
#include "schedd/steps/MachineFailure.h"
#include "schedd/steps/step_orders_test_util.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"

namespace {

class MachineFailureTest : public StepOrdersFixture {
protected:
    // Job node1.N of one Running step on `machines`, each at `status`.
    ScheddStep* step(int n, const std::vector<std::string>& machines, int status = Status::RUNNING) {
        return orderStep(n, Step::RUNNING, machines, status, 0, [](ZmStep*) {});
    }
    int stateOn(ScheddStep* ss, const char* m) { return ss->step->machineStatus(string(m))->state(); }
    std::string text(ScheddStep* ss, const char* m) {
        Status* st = ss->step->machineStatus(string(m));
        std::string out;
        for (int i = 0; i < st->messages.size(); ++i) out += st->messages[i].c_str();
        return out;
    }
    // MachineFailure from `from`: the step id and the names as elements;
    // the answer read back (kNoAnswer, -99: none).
    int request(const std::string& id, const std::vector<std::string>& names, const char* from = "cmhost") {
        nettest::StreamPair p;
        tqwire::encode(*p.peer);
        EXPECT_TRUE(tqwire::writeHeader(*p.peer, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, 2), 204));
        Element* e = Element::allocate_string(id.c_str());
        EXPECT_TRUE(e->route(*p.peer));
        e->deallocate();
        Vector<string> v(0, 5);
        for (const std::string& n : names) v.insert(string(n.c_str()));
        GenericVector& gv = v;
        EXPECT_TRUE(route_element(*p.peer, gv));
        EXPECT_TRUE(tqwire::endRecord(*p.peer));
        uint32_t route = 0;
        int version = 0;
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        CommandDriver<MachineFailureInboundTransaction>::run(*p.ours, Machine::get_machine(from), nullptr);
        return answer(p);
    }
};

TEST_F(MachineFailureTest, TheNamedMachinesAreSetToVacatedAndTheLastCarriesTheList) {
    ScheddStep* ss = step(1, {"m1", "m2", "m3"});
    StepMachineFailure mf(daemon_->steps());
    std::vector<StepMachineFailure::Changed> changed;
    int last = -1;
    ss->Lock("test");
    EXPECT_EQ(mf.updateStatusObjects(ss, {"m1", "m2"}, &changed, &last), 1);
    ss->UnLock("test");
    EXPECT_EQ(stateOn(ss, "m1"), Status::VACATED);
    EXPECT_EQ(stateOn(ss, "m2"), Status::VACATED);
    EXPECT_EQ(stateOn(ss, "m3"), Status::RUNNING);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(text(ss, "m2"), "The following machines failed while attempting to run the job step:\n\tm1\n\tm2\n");
    EXPECT_EQ(ss->step->machineStatus(string("m2"))->messageLevel, 2);
    EXPECT_EQ(text(ss, "m1"), "");
    // Undone, each status is as it was.
    StepMachineFailure::undo(ss, changed);
    EXPECT_EQ(stateOn(ss, "m1"), Status::RUNNING);
    EXPECT_EQ(stateOn(ss, "m2"), Status::RUNNING);
    EXPECT_EQ(text(ss, "m2"), "");
    EXPECT_EQ(ss->step->machineStatus(string("m2"))->messageLevel, 0);
}

TEST_F(MachineFailureTest, WhatChangesNothing) {
    struct Case {
        std::vector<std::string> names;
        int status; // of every machine of the step
        int answer;
    } cases[] = {
        {{"m1", "elsewhere"}, Status::RUNNING, -1}, // one name the step does not use
        {{"elsewhere"}, Status::RUNNING, -1},
        {{"m1"}, Status::COMPLETE, -2}, // already final
        {{"m1", "m2"}, Status::NONE, -2},
    };
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        ScheddStep* ss = step(n++, {"m1", "m2"}, c.status);
        std::vector<StepMachineFailure::Changed> changed;
        int last = -1;
        ss->Lock("test");
        EXPECT_EQ(StepMachineFailure(daemon_->steps()).updateStatusObjects(ss, c.names, &changed, &last), c.answer);
        ss->UnLock("test");
        EXPECT_TRUE(changed.empty());
        EXPECT_EQ(stateOn(ss, "m1"), c.status);
        EXPECT_EQ(stateOn(ss, "m2"), c.status);
        EXPECT_EQ(text(ss, "m1") + text(ss, "m2"), "");
    }
}

// Through the frame: a step it does not know and a machine the step does
// not use are answered -1; its own machine 1, and the step leaves Running.
TEST_F(MachineFailureTest, TheRequestFromTheCentralManager) {
    ScheddStep* ss = step(20, {"m1"});
    EXPECT_EQ(request("node1.99.0", {"m1"}), -1);
    EXPECT_EQ(logged("MACH_FAILURE: Could not find corresponding ScheddStep for node1.99.0."), 1);
    EXPECT_EQ(request(ss->id.c_str(), {"nosuch"}), -1);
    EXPECT_EQ(ss->step->state(), Step::RUNNING);
    // Only the central manager: another machine of the cluster is refused
    // unread and unanswered.
    EXPECT_EQ(request(ss->id.c_str(), {"m1"}, "node1"), -99);
    EXPECT_EQ(logged("Transaction MachineFailure (2) from node1 refused: only the central manager may send it."), 1);
    EXPECT_EQ(ss->step->state(), Step::RUNNING);
    EXPECT_EQ(request(ss->id.c_str(), {"m1"}), 1);
    EXPECT_NE(ss->step->state(), Step::RUNNING);
}

// From a member cluster's central manager (the filter admitted it on the
// SSL port): only machines that its cluster gave the scale-across step;
// naming another cluster's machine, or a step of no such cluster, changes
// nothing.
TEST_F(MachineFailureTest, AMemberClustersManagerNamesItsOwnMachinesOnly) {
    ScheddStep* ss = step(30, {"m1", "b1"});
    ZmStep* st = ss->step;
    st->stepVars().flags |= TQ_STEPVARS_SCALE_ACROSS;
    st->addStepCluster(new StepClusterObject(string("beta")));
    ZmStep::cursor_t cur = nullptr;
    ASSERT_NE(st->stepCluster(string("beta"), cur), nullptr);
    ZmClusterAttribute* a = st->clusterAttribute(cur);
    ASSERT_NE(a, nullptr);
    a->machineSet.list.insert_last(new ZmClusterAttribute::MachineSet::AttributedAssociation(*new StepMachine("b1")));
    ScheddStep* local = step(31, {"m1"});
    auto send = [&](ScheddStep* target, const std::vector<std::string>& names, const std::string& cluster) {
        nettest::StreamPair p;
        tqwire::encode(*p.peer);
        Element* e = Element::allocate_string(target->id.c_str());
        EXPECT_TRUE(e->route(*p.peer));
        e->deallocate();
        Vector<string> v(0, 5);
        for (const std::string& n : names) v.insert(string(n.c_str()));
        GenericVector& gv = v;
        EXPECT_TRUE(route_element(*p.peer, gv));
        EXPECT_TRUE(tqwire::endRecord(*p.peer));
        EXPECT_TRUE(StepMachineFailure(daemon_->steps()).command(*p.ours, "bcm", cluster));
        return answer(p);
    };
    EXPECT_EQ(send(ss, {"m1"}, "beta"), -1);
    EXPECT_EQ(send(ss, {"b1", "m1"}, "beta"), -1);
    EXPECT_EQ(send(ss, {"b1"}, "gamma"), -1);
    EXPECT_EQ(send(local, {"m1"}, "beta"), -1) << "a step of this cluster alone";
    EXPECT_EQ(logged("which cluster beta did not give step"), 3);
    EXPECT_EQ(stateOn(ss, "m1"), Status::RUNNING);
    EXPECT_EQ(stateOn(ss, "b1"), Status::RUNNING);
    EXPECT_EQ(stateOn(local, "m1"), Status::RUNNING);
    EXPECT_EQ(ss->step->state(), Step::RUNNING);
    // beta's own machine: the step reacts as to b1's failure and is
    // vacated (its dispatch data go with it).
    EXPECT_EQ(send(ss, {"b1"}, "beta"), 1);
    EXPECT_NE(ss->step->state(), Step::RUNNING);
    EXPECT_EQ(local->step->state(), Step::RUNNING);
}

} // namespace
