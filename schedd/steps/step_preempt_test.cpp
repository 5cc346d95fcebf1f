// The central manager's preemption, resumption and modify command as the
// frame runs them on a connection: the path the step's startd version
// chooses, the refused states, the unknown step, the whole cycle through
// the status machine, and the modify command's limits, refusals and the
// startd's extension request.
#include <gtest/gtest.h>
#include <poll.h>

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
#include "schedd/steps/StepModify.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/record/StreamOps.h"

namespace {

class StepPreemptTest : public StepOrdersFixture {
protected:
    void SetUp() override {
        StepOrdersFixture::SetUp();
        auto& h = daemon_->steps().preempt().hooks;
        h.queueToNegotiator = [this](OutboundTransAction* tx) -> int {
            notice(tx);
            return 1;
        };
        h.store = [this](ZmStep*) {
            ++stores_;
            return 0;
        };
        h.queueToMachine = [this](ScheddStep*, int index, OutboundTransAction* tx) {
            machineOrders_ += std::to_string(tx->command()) + "@" + std::to_string(index) + " ";
            dispose(tx);
            return true;
        };
        h.tellAPI = [this](ScheddStep* ss) { api_ += std::string(ss->step->stateName()) + " "; };
        auto& m = daemon_->steps().modify().hooks;
        m.store = h.store;
        m.queueToMachine = [this](ScheddStep*, int index, OutboundTransAction* tx) {
            if (dynamic_cast<ExtendWallClockLimitsOutboundTransaction*>(tx))
                extends_ += "35@" + std::to_string(index) + " ";
            dispose(tx);
            return true;
        };
    }
    void TearDown() override {
        for (const char* n : {"node1", "node2"}) Machine::get_machine(n)->setLastKnownVersion(TQ_PROTOCOL_CURRENT);
        StepOrdersFixture::TearDown();
    }
    void hierMessage(HierarchicalCommunique* hc) override {
        ++messages_;
        if (auto* c = dynamic_cast<HierJobCmd*>(hc->data())) {
            std::string to;
            for (const auto& d : hc->destinations()) to += (to.empty() ? "" : ",") + d;
            hier_ += std::to_string(c->command) + "[" + to + "]a" + std::to_string(c->adapter_preemptable) + " ";
        }
    }

    // Job node1.N of one step in `state` on `machines`, each at `status`.
    ScheddStep* step(int n, int state, const std::vector<std::string>& machines = {"node1", "node2"},
                     int status = Status::RUNNING, int kind = 0) {
        return orderStep(n, state, machines, status, kind);
    }

    // One request of `code` from the central manager: its items (or the
    // routed modify parameters), the end of the record; the handler runs;
    // the answer read back (kNoAnswer when none came).
    int request(int code, const std::vector<Item>& items, TqModifyParms* modify = nullptr) {
        nettest::StreamPair p;
        sendRequest(p, TQ_KIND_CM, code, items, 204, nullptr, modify);
        Machine* peer = Machine::get_machine("cmhost");
        switch (code) {
            case 35: CommandDriver<JobModifyInboundTransaction>::run(*p.ours, peer, nullptr); break;
            case 95: CommandDriver<JobPreemptInboundTransaction>::run(*p.ours, peer, nullptr); break;
            case 96: CommandDriver<JobResumeInboundTransaction>::run(*p.ours, peer, nullptr); break;
            default: ADD_FAILURE() << "no class for " << code;
        }
        return answer(p);
    }
    int preempt(ScheddStep* ss, int adapter = 0, const std::string& by = "node1.99.0") {
        return request(95, {std::string(ss->id.c_str()), by, adapter});
    }
    int resume(ScheddStep* ss) { return request(96, {std::string(ss->id.c_str())}); }
    // A machine's report through the status machine.
    void report(ScheddStep* ss, int index, int status) {
        ss->Lock("test");
        daemon_->steps().statusMachine().updateJobStatus(ss, status, index);
        ss->UnLock("test");
    }

    std::string hier_, machineOrders_, api_, extends_;
    int stores_ = 0;
    int messages_ = 0;
};

// Above 139 one job command names every machine; at 139 or below each
// machine gets a request of its own, in list order with its index.
TEST_F(StepPreemptTest, TheStartdsVersionChoosesOneMessageOrOneRequestPerMachine) {
    struct Case {
        int version;
        const char* hier;
        const char* orders;
    } cases[] = {
        {140, "95[node1,node2]a0", ""},
        {204, "95[node1,node2]a0", ""},
        {139, "", "95@0 95@1"},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Machine::get_machine("node2")->setLastKnownVersion(c.version);
        ScheddStep* ss = step(n++, Step::RUNNING);
        const time_t before = time(nullptr);
        EXPECT_EQ(preempt(ss, 0, "node1.77.0"), 1);
        EXPECT_EQ(ss->step->state(), Step::PREEMPT_PENDING);
        EXPECT_EQ(take(hier_), c.hier);
        EXPECT_EQ(take(machineOrders_), c.orders);
        EXPECT_STREQ(ss->step->preemptingStepId.c_str(), "node1.77.0");
        EXPECT_GE(ss->step->preemptTime, before);
        EXPECT_EQ(stores_, n - 1);
    }
    // The resume takes the same path.
    ScheddStep* ss = held_.back();
    EXPECT_EQ(resume(ss), 1);
    EXPECT_EQ(take(machineOrders_), "96@0 96@1");
    EXPECT_EQ(ss->step->state(), Step::RESUME_PENDING);
}

TEST_F(StepPreemptTest, RefusedStatesChangeNothingButTheAdapterFlag) {
    const int refused[] = {Step::IDLE,           Step::COMPLETE_PENDING, Step::REMOVE_PENDING,
                           Step::VACATE_PENDING, Step::COMPLETED,        Step::REMOVED};
    int n = 1;
    for (int state : refused) {
        SCOPED_TRACE(Step::stateName(state));
        ScheddStep* ss = step(n++, Step::RUNNING);
        // Set as the read-back leaves it, so that no entry action runs.
        ss->step->state_ = state;
        EXPECT_EQ(preempt(ss, 7), 1);
        EXPECT_EQ(ss->step->state(), state);
        EXPECT_EQ(ss->step->adapterPreemptable, 1);
        EXPECT_STREQ(ss->step->preemptingStepId.c_str(), "");
        EXPECT_EQ(resume(ss), 1);
        EXPECT_EQ(ss->step->state(), state);
    }
    EXPECT_EQ(stores_, 0);
    EXPECT_EQ(take(hier_), "");
    EXPECT_EQ(take(machineOrders_), "");
    EXPECT_GE(logged("Unable to preempt."), 1);
}

TEST_F(StepPreemptTest, AnUnknownStepIsAcknowledgedAndReportedRemovedOnce) {
    EXPECT_EQ(request(95, {std::string("node1.404.0"), std::string("node1.1.0"), 0}), 1);
    EXPECT_EQ(take(notices_), "8:node1.404.0");
    EXPECT_EQ(request(96, {std::string("node1.405.0")}), 1);
    EXPECT_EQ(take(notices_), "8:node1.405.0");
    // A request cut short is not acknowledged and changes nothing.
    ScheddStep* ss = step(1, Step::RUNNING);
    EXPECT_EQ(request(95, {std::string(ss->id.c_str()), std::string("x")}), kNoAnswer);
    EXPECT_EQ(ss->step->state(), Step::RUNNING);
}

// Preempted once every machine reports it, and the central manager hears
// of it; a resume's running reports make the step Running again.  The flag
// the central manager sent goes on as it came; the step keeps 0 or 1.
TEST_F(StepPreemptTest, TheWholeCycleThroughTheStatusMachine) {
    ScheddStep* ss = step(1, Step::RUNNING, {"node1", "node2"}, Status::RUNNING, 1);
    take(cm_);
    EXPECT_EQ(preempt(ss, 5), 1);
    EXPECT_EQ(take(hier_), "95[node1,node2]a5");
    EXPECT_EQ(ss->step->adapterPreemptable, 1);
    EXPECT_EQ(take(api_), "Preempt Pending");
    report(ss, 0, Status::PREEMPTED);
    EXPECT_EQ(ss->step->state(), Step::PREEMPT_PENDING);
    report(ss, 1, Status::PREEMPTED);
    EXPECT_EQ(ss->step->state(), Step::PREEMPTED);
    EXPECT_EQ(take(cm_), "98");
    const time_t when = ss->step->preemptTime;
    EXPECT_EQ(resume(ss), 1);
    EXPECT_EQ(take(hier_), "96[node1,node2]a0");
    EXPECT_EQ(take(api_), ""); // no notice on a resume
    EXPECT_EQ(ss->step->state(), Step::RESUME_PENDING);
    EXPECT_STREQ(ss->step->preemptingStepId.c_str(), "");
    EXPECT_EQ(ss->step->preemptTime, when);
    report(ss, 0, Status::RUNNING);
    report(ss, 1, Status::RUNNING);
    EXPECT_EQ(ss->step->state(), Step::RUNNING);
    EXPECT_NE(take(cm_).find("99"), std::string::npos);
}

// A parallel MPICH step without machines has no master host: no master
// port goes out, whatever its port.
TEST_F(StepPreemptTest, NoMasterPortForAStepWithoutMachines) {
    ScheddStep* ss = step(1, Step::STARTING, {});
    ss->step->jobType = 1;
    ss->step->stepVars().flags |= 0x40;
    ss->Lock("test");
    ss->masterPort = 7100;
    EXPECT_FALSE(daemon_->hierSender().tryToSendMasterPort(ss));
    ss->UnLock("test");
    EXPECT_EQ(messages_, 0);
}

// ---- JobModify ----------------------------------------------------------------------

TqModifyParms* modifyOf(const std::vector<std::pair<int, Element*>>& changes, const std::vector<std::string>& steps) {
    auto* p = new TqModifyParms;
    p->get_ref("test");
    for (const auto& [kind, value] : changes) {
        p->kinds.insert(kind);
        if (value) p->addValue(value);
    }
    for (const auto& s : steps) p->steps.insert(string(s.c_str()));
    return p;
}

struct Limits {
    long long hard, soft, origHard, origSoft;
    bool operator==(const Limits&) const = default;
};
Limits limitsOf(ScheddStep* ss) {
    StepVars& v = ss->step->stepVars();
    return {v.wallClockHard, v.wallClockSoft, v.wallClockOrigHard, v.wallClockOrigSoft};
}
void setLimits(ScheddStep* ss, Limits l) {
    StepVars& v = ss->step->stepVars();
    v.wallClockHard = l.hard;
    v.wallClockSoft = l.soft;
    v.wallClockOrigHard = l.origHard;
    v.wallClockOrigSoft = l.origSoft;
}

TEST_F(StepPreemptTest, AWallClockExtensionChangesOnlyTheLimitsItsBitsName) {
    struct Case {
        const char* name;
        int word;
        long long minutes;
        Limits before, after;
    } cases[] = {
        {"hard only", 3 | MODIFY_EXTEND_HARD, 2, {600, 300, 700, 400}, {720, 300, 820, 400}},
        {"soft only", 3 | MODIFY_EXTEND_SOFT, 1, {600, 300, 700, 400}, {600, 360, 700, 460}},
        {"no bit", 3, 5, {600, 300, 700, 400}, {600, 300, 700, 400}},
        // A limit that was never set stays unset.
        {"unset", 3 | MODIFY_EXTEND_HARD, 5, {-1, 300, -1, 400}, {-1, 300, -1, 400}},
        // Past the 32-bit range: clamped.
        {"clamped", 3 | MODIFY_EXTEND_HARD, 40000000LL, {600, 300, 700, 400}, {2147483647, 300, 2147483647, 400}},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheddStep* ss = step(n++, Step::RUNNING);
        setLimits(ss, c.before);
        TqModifyParms* p = modifyOf({{c.word, Element::allocate_int64(c.minutes)}}, {ss->id.c_str()});
        const int before = stores_;
        EXPECT_EQ(request(35, {}, p), kNoAnswer); // nothing is answered
        p->rel_ref("test");
        EXPECT_EQ(limitsOf(ss), c.after);
        EXPECT_EQ(stores_, before + 1);
    }
    EXPECT_EQ(take(extends_), "");
}

// The option bits of every word hold for the whole request: a hard bit on
// a later word extends the earlier kind 3 of every step, and the gang bit
// sends the extension to each step's primary machine.
TEST_F(StepPreemptTest, OptionBitsAreCollectedBeforeAnyChangeAndReachTheStartd) {
    ScheddStep* a = step(1, Step::RUNNING);
    ScheddStep* b = step(2, Step::RUNNING, {"node2"});
    setLimits(a, {600, 300, 600, 300});
    setLimits(b, {600, 300, 600, 300});
    for (ScheddStep* ss : {a, b}) {
        // The master task's instance names the primary machine.
        Node* n = Node::createNew();
        Task* t = Task::createNew();
        t->isMaster = 1;
        TaskInstance* ti = TaskInstance::createNew();
        ti->machineName = ss->machines[0]->name.c_str();
        t->addInstance(ti);
        n->addTask(t);
        ss->step->addNode(n);
    }
    TqModifyParms* p = modifyOf({{3, Element::allocate_int64(1)},
                                 {5 | MODIFY_EXTEND_HARD | MODIFY_GANG_OR_API, Element::allocate_string("acct9")}},
                                {"node1.404.0", a->id.c_str(), b->id.c_str()});
    request(35, {}, p);
    p->rel_ref("test");
    EXPECT_EQ(limitsOf(a), (Limits{660, 300, 660, 300}));
    EXPECT_EQ(limitsOf(b), (Limits{660, 300, 660, 300}));
    EXPECT_STREQ(b->step->stepVars().account.c_str(), "acct9");
    EXPECT_EQ(take(extends_), "35@0 35@0");
    EXPECT_GE(logged("MODIFY: Cannot find step node1.404.0. No modification will be done."), 1);
}

// A request with fewer values than changes, or a value of the wrong kind,
// is refused whole: no step changes, none is written.
TEST_F(StepPreemptTest, AShortOrMistypedValueListChangesNothing) {
    ScheddStep* ss = step(1, Step::RUNNING);
    setLimits(ss, {600, 300, 600, 300});
    ss->step->stepVars().account = "acct1";
    TqModifyParms* shortList =
        modifyOf({{5, Element::allocate_string("acct2")}, {3 | MODIFY_EXTEND_HARD, nullptr}}, {ss->id.c_str()});
    TqModifyParms* mistyped =
        modifyOf({{5, Element::allocate_string("acct2")}, {3 | MODIFY_EXTEND_HARD, Element::allocate_string("ten")}},
                 {ss->id.c_str()});
    for (TqModifyParms* p : {shortList, mistyped}) {
        request(35, {}, p);
        p->rel_ref("test");
    }
    EXPECT_EQ(limitsOf(ss), (Limits{600, 300, 600, 300}));
    EXPECT_STREQ(ss->step->stepVars().account.c_str(), "acct1");
    EXPECT_EQ(stores_, 0);
    EXPECT_GE(logged("MODIFY: The request names 2 changes but carries 1 values; nothing is modified."), 1);
}

TEST_F(StepPreemptTest, TheOtherKindsAndTheirRefusals) {
    ScheddStep* plain = step(1, Step::IDLE, {});
    ScheddStep* staging = step(2, Step::IDLE, {});
    staging->step->stepVars().flags |= 0x800;
    staging->step->stepVars().className = "small";
    TqModifyParms* p = modifyOf({{4, Element::allocate_string("large")},
                                 {6, Element::allocate_int(5)},
                                 {12, Element::allocate_int(1)},
                                 {16, Element::allocate_string("SCALE_ACROSS")},
                                 {13, Element::allocate_int(1)}},
                                {plain->id.c_str(), staging->id.c_str()});
    plain->step->preemptable = 0;
    staging->step->preemptable = 0;
    request(35, {}, p);
    p->rel_ref("test");
    EXPECT_STREQ(plain->step->stepVars().className.c_str(), "large");
    EXPECT_EQ(plain->step->preemptable, 1);
    EXPECT_TRUE(plain->step->stepVars().flags & 0x10);
    EXPECT_TRUE(plain->step->stepVars().flags & TQ_STEPVARS_SCALE_ACROSS);
    // The data-staging step keeps its class and its preemptable flag.
    EXPECT_STREQ(staging->step->stepVars().className.c_str(), "small");
    EXPECT_EQ(staging->step->preemptable, 0);
    EXPECT_GE(logged("MODIFY: Cannot update JOB_CLASS from small to large for step " +
                     std::string(staging->id.c_str()) + "."),
              1);
    EXPECT_GE(logged("MODIFY: Updated PREEMPTABLE to 5 for step"), 1);
    EXPECT_EQ(stores_, 2);
}

// Kinds 1 and 2 on a parallel step: a master task without the requirement
// is left alone, every other task gets it, an existing one is updated
// (level 0); kind 14 and 15 replace the lists (the master task of a
// parallel step keeps its own), an empty text empties them, a text of
// another form changes nothing.
TEST_F(StepPreemptTest, TheRequirementKindsOfAParallelStep) {
    ScheddStep* ss = step(1, Step::IDLE, {});
    ss->step->jobType = 1;
    Node* n = Node::createNew();
    Task* master = Task::createNew();
    master->isMaster = 1;
    master->addResourceReq("ConsumableMemory", 10);
    findResourceReq(master->resourceReqs, "ConsumableMemory")->level = 3;
    Task* worker = Task::createNew();
    n->addTask(master);
    n->addTask(worker);
    ss->step->addNode(n);
    auto reqs = [](UiList<TqResourceReq>& l) {
        std::string out;
        UiList<TqResourceReq>::cursor_t c = nullptr;
        while (TqResourceReq* r = l.next(c))
            out +=
                std::string(r->name.c_str()) + "=" + std::to_string(r->amount) + "/" + std::to_string(r->level) + " ";
        return take(out);
    };
    auto modify = [&](int kind, Element* v) {
        TqModifyParms* p = modifyOf({{kind, v}}, {ss->id.c_str()});
        request(35, {}, p);
        p->rel_ref("test");
    };
    modify(1, Element::allocate_int64(4));
    modify(2, Element::allocate_int64(256));
    EXPECT_EQ(reqs(master->resourceReqs), "ConsumableMemory=256/0");
    EXPECT_EQ(reqs(worker->resourceReqs), "ConsumableCpus=4/0 ConsumableMemory=256/0");
    modify(14, Element::allocate_string("Licence(2) scratch(100)"));
    EXPECT_EQ(reqs(master->resourceReqs), "ConsumableMemory=256/0");
    EXPECT_EQ(reqs(worker->resourceReqs), "Licence=2/0 scratch=100/0");
    modify(15, Element::allocate_string("switch(1)"));
    EXPECT_EQ(reqs(n->resourceReqs), "switch=1/0");
    modify(14, Element::allocate_string("Licence(two)"));
    EXPECT_EQ(reqs(worker->resourceReqs), "Licence=2/0 scratch=100/0");
    modify(14, Element::allocate_string(""));
    modify(15, Element::allocate_string(""));
    EXPECT_EQ(reqs(worker->resourceReqs), "");
    EXPECT_EQ(reqs(n->resourceReqs), "");
    EXPECT_EQ(reqs(master->resourceReqs), "ConsumableMemory=256/0");
    EXPECT_GE(logged("MODIFY: Created ConsumableCpus with value 4 for step"), 1);
    EXPECT_GE(logged("MODIFY: Updated ConsumableMemory to 256 for step"), 1);
}

TEST_F(StepPreemptTest, ThePlacementKindsAndTheKeptSetting) {
    ScheddStep* ss = step(1, Step::IDLE, {});
    StepVars& v = ss->step->stepVars();
    ss->step->keptSetting = 4;
    ss->step->keptSettingPrevious = 2;
    auto shape = [&] {
        std::string out;
        for (int i = 0; i < v.shapeRequest.size(); ++i) out += std::to_string(v.shapeRequest[i]) + " ";
        return take(out);
    };
    TqModifyParms* p = modifyOf({{7, Element::allocate_int(4)},
                                 {9, Element::allocate_string("2x3x4")},
                                 {10, Element::allocate_int(6)},
                                 {8, Element::allocate_int(16)}},
                                {ss->id.c_str()});
    request(35, {}, p);
    p->rel_ref("test");
    // The same setting keeps the previous one and still marks the change.
    EXPECT_EQ(ss->step->keptSetting, 4);
    EXPECT_EQ(ss->step->keptSettingPrevious, 2);
    EXPECT_TRUE(ss->step->flags & Step::FLAG_SETTING_CHANGED);
    EXPECT_EQ(v.sizeRequest, 16); // kind 8 after 9: only the size
    EXPECT_EQ(shape(), "0 0 0");
    EXPECT_EQ(v.option, 6);
    p = modifyOf({{7, Element::allocate_int(9)}, {11, Element::allocate_string("block7")}}, {ss->id.c_str()});
    request(35, {}, p);
    p->rel_ref("test");
    EXPECT_EQ(ss->step->keptSetting, 9);
    EXPECT_EQ(ss->step->keptSettingPrevious, 4);
    EXPECT_STREQ(v.nameRequest.c_str(), "block7");
    EXPECT_EQ(v.sizeRequest, 0);
    p = modifyOf({{9, Element::allocate_string("2x3")}}, {ss->id.c_str()});
    request(35, {}, p);
    p->rel_ref("test");
    EXPECT_STREQ(v.nameRequest.c_str(), "block7"); // not a shape: nothing changes
}

TEST(StepModifyParsers, ResourcesAndDimensions) {
    struct R {
        const char* text;
        bool ok;
        size_t count;
    } res[] = {{"", true, 0},           {"  ", true, 0},
               {"a(1) b(22)", true, 2}, {"a(1)b(2)", true, 2},
               {"a", false, 0},         {"a()", false, 0},
               {"(3)", false, 0},       {"a(-1)", false, 0},
               {"a(1 mb)", false, 0},   {"a(99999999999999999999)", false, 0}};
    for (const R& r : res) {
        SCOPED_TRACE(r.text);
        std::vector<std::pair<std::string, unsigned long long>> out;
        EXPECT_EQ(StepModify::parseResources(r.text, &out), r.ok);
        EXPECT_EQ(out.size(), r.count);
    }
    int d[3];
    EXPECT_TRUE(StepModify::parseDimension("2x3x4", d));
    EXPECT_EQ(d[2], 4);
    EXPECT_TRUE(StepModify::parseDimension("1,1,8", d));
    for (const char* bad : {"", "2x3", "2x3x4x5", "axbxc", "2x3x", "-1x2x3", "99999999999x1x1"})
        EXPECT_FALSE(StepModify::parseDimension(bad, d)) << bad;
}

} // namespace
