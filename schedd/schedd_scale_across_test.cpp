// The scale-across step start against a fake daemon: the start order (110)
// and the clusters' reports (109) in every order, the timer, the refusals,
// the forced vacates after a cluster failure and the refetch of clusters
// that are up again.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "config/ConfigStanzas.h"
#include "schedd/ScheddOutbound.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/ScaleAcross.h"
#include "schedd/requests/table.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr time_t kDispatch = 1700000000;

class FakeHost : public ScaleAcrossHost {
public:
    std::map<std::string, ScheddStep*> steps;
    std::mutex m;
    int starts = 0, vacates = 0, stored = 0, contacts = 0;
    int startAnswer = 1;
    std::vector<std::string> told;     // "state@cluster" ("local" for the local one)
    std::vector<std::string> queuedCM; // "code@cluster"
    std::map<std::string, int> flags;  // remote clusters and their flag words
    std::vector<int> clearedKeys;

    ScheddStep* findStep(const std::string& id, const char* tag) override {
        std::lock_guard<std::mutex> g(m);
        auto it = steps.find(id);
        if (it == steps.end()) return nullptr;
        it->second->get_stepRef(tag);
        return it->second;
    }
    ScheddJob* findJob(const std::string&) override { return nullptr; }
    int initiateStepStart(ScheddStep*, ZmStep*) override {
        ++starts;
        return startAnswer;
    }
    void vacateStep(ScheddStep* ss) override {
        std::lock_guard<std::mutex> g(m);
        ++vacates;
        ss->step->flags &= ~Step::FLAG_SA_WAIT;
    }
    void tellCM(ScheddStep*, int state, const std::string* cluster) override {
        told.push_back(std::to_string(state) + "@" + (cluster ? *cluster : std::string("local")));
    }
    void storeStep(ZmStep*) override { ++stored; }
    std::string localClusterName() override { return "alpha"; }
    std::vector<std::string> remoteClusterNames() override {
        std::vector<std::string> out;
        for (auto& [n, f] : flags) out.push_back(n);
        return out;
    }
    bool remoteClusterConfigured(const std::string& name) override { return flags.count(name) > 0; }
    int clusterFlags(const std::string& name) override { return flags.count(name) ? flags[name] : -1; }
    int setClusterUp(const std::string& name, bool up) override {
        if (!flags.count(name)) return -1;
        const int was = (flags[name] & TqMCluster::kUp) ? 1 : 0;
        flags[name] = up ? (flags[name] | TqMCluster::kUp) : (flags[name] & ~TqMCluster::kUp);
        return was;
    }
    void requestRemoteCMContact(const std::string& name) override {
        ++contacts;
        flags[name] |= TqMCluster::kContacted;
    }
    int queueCM(const std::string& cluster, OutboundTransAction* tx) override {
        queuedCM.push_back(std::to_string(tx->command()) + "@" + cluster);
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 1;
    }
    int queueNegotiator(OutboundTransAction* tx) override {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 1;
    }
    int queueToSchedd(TqMachine*, OutboundTransAction* tx) override {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 1;
    }
    int inboundSchedds(const std::string&, SimpleVector<TqMachine*>&) override { return 3; }
    void clearJobQueueKey(int key) override { clearedKeys.push_back(key); }
    std::vector<ScheddStep*> allSteps(const char* tag) override {
        std::lock_guard<std::mutex> g(m);
        std::vector<ScheddStep*> out;
        for (auto& [id, ss] : steps) {
            ss->get_stepRef(tag);
            out.push_back(ss);
        }
        return out;
    }
};

class ScaleAcross : public ::testing::Test {
protected:
    void SetUp() override {
        install_schedd_allocators();
        dprintf_set_sink([this](uint64_t, const char* text) {
            std::lock_guard<std::mutex> g(logLock_);
            log_.emplace_back(text);
        });
        host_.flags = {{"beta", TqMCluster::kUp}, {"gamma", TqMCluster::kUp}};
    }
    void TearDown() override {
        ZmStep::saTimerHooks() = ZmStep::ScaleAcrossTimerHooks{};
        for (auto& [id, ss] : host_.steps) ss->rel_stepRef("test");
        for (ZmJob* j : jobs_) j->rel_ref("test");
        dprintf_set_sink({});
        remove_schedd_allocators();
    }

    int logged(const std::string& needle) {
        std::lock_guard<std::mutex> g(logLock_);
        int n = 0;
        for (auto& l : log_) n += l.find(needle) != std::string::npos;
        return n;
    }

    // A scale-across step of job h.<n>, Idle, dispatched at kDispatch, over
    // the clusters named.
    ScheddStep* saStep(int n, std::vector<std::string> clusters) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "h";
        j->number = n;
        j->id(string(("h." + std::to_string(n)).c_str()));
        auto* s = new ZmStep;
        s->number = 0;
        s->stepVars().flags |= TQ_STEPVARS_SCALE_ACROSS;
        s->dispatchTime = kDispatch;
        j->addStep(s);
        for (auto& c : clusters) s->addStepCluster(new StepClusterObject(string(c.c_str())));
        jobs_.push_back(j);
        auto* ss = new ScheddStep(s);
        ss->get_stepRef("test");
        host_.steps[ss->id.c_str()] = ss;
        return ss;
    }

    // One LocalResources report from the central manager of `peerCluster`
    // (empty: the local one); answers what the schedd answered (-99 none).
    int report(ScheddStep* ss, const std::string& cluster, std::vector<std::string> machines,
               time_t dispatch = kDispatch, const std::string& peerCluster = "") {
        const std::string peer = peerCluster.empty() ? std::string("beta") : peerCluster;
        nettest::StreamPair p;
        TqStream& out = *p.peer;
        tqwire::encode(out);
        string id(ss ? ss->id : string("h.999.0")), c(cluster.c_str());
        int t = static_cast<int>(dispatch);
        EXPECT_TRUE(out.route(id) && out.route(c) && out.route(t));
        auto* body = new ZmStep;
        body->get_ref("test");
        for (auto& m : machines) body->addMachine(string(m.c_str()));
        out.setRouteFlag(0x3200006D);
        Element* e = body;
        EXPECT_TRUE(tq_route_item(out, e));
        EXPECT_TRUE(tqwire::endRecord(out));
        body->rel_ref("test");
        tqwire::decode(*p.ours);
        const int rc = sa_.receiveLocalResources(*p.ours, "cm." + peer, peer);
        EXPECT_EQ(rc, 1);
        tqwire::decode(out);
        int answer = -99;
        if (!out.route(answer)) return -99;
        return answer;
    }

    int dispatch(ScheddStep* ss, std::vector<std::string> clusters) {
        nettest::StreamPair p;
        Vector<string> names(0, 5);
        for (auto& c : clusters) names.insert(string(c.c_str()));
        ss->Lock("test");
        const int rc = sa_.dispatchScaleAcross(*p.ours, ss, ss->step, names);
        ss->UnLock("test");
        return rc;
    }

    static int machinesOf(ScheddStep* ss, const std::string& cluster) {
        ZmStep::cursor_t cur = nullptr;
        if (!ss->step->stepCluster(string(cluster.c_str()), cur)) return -1;
        ZmClusterAttribute* a = ss->step->clusterAttribute(cur);
        return a ? a->machineSet.list.size() : -1;
    }

    FakeHost host_;
    // The reports and start orders go through one object, which keeps the
    // machines other clusters gave the steps.
    ScheddScaleAcross sa_{host_};
    std::vector<ZmJob*> jobs_;
    std::mutex logLock_;
    std::vector<std::string> log_;
};

// The start order and the two clusters' reports in every order: reports
// before the order are stored, the order waits for a missing cluster, the
// last one starts the step (once), and a report whose dispatch time is not
// the step's vacates it at the start.
TEST_F(ScaleAcross, StartOrderAndReportsInEveryOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> events; // "110", "B", "C", "C!" (C with another dispatch time)
        std::vector<int> answers;
        int starts, vacates;
    };
    const Case cases[] = {
        {"order first", {"110", "B", "C"}, {1, 1, 1}, 1, 0},
        {"reports first", {"B", "C", "110"}, {1, 1, 1}, 1, 0},
        {"order between", {"B", "110", "C"}, {1, 1, 1}, 1, 0},
        {"order last, reverse reports", {"C", "B", "110"}, {1, 1, 1}, 1, 0},
        {"order first, reverse reports", {"110", "C", "B"}, {1, 1, 1}, 1, 0},
        {"mismatch last", {"110", "B", "C!"}, {1, 1, -1}, 0, 1},
        {"mismatch before the order", {"C!", "B", "110"}, {1, 1, -1}, 0, 1},
    };
    int n = 100;
    for (const Case& c : cases) {
        host_.starts = host_.vacates = 0;
        ScheddStep* ss = saStep(n++, {"beta", "gamma"});
        std::vector<int> got;
        for (const std::string& ev : c.events) {
            if (ev == "110")
                got.push_back(dispatch(ss, {"beta", "gamma"}));
            else if (ev == "B")
                got.push_back(report(ss, "beta", {"b1", "b2"}, kDispatch, "beta"));
            else if (ev == "C")
                got.push_back(report(ss, "gamma", {"c1"}, kDispatch, "gamma"));
            else
                got.push_back(report(ss, "gamma", {"c1"}, kDispatch + 5, "gamma"));
        }
        EXPECT_EQ(got, c.answers) << c.what;
        EXPECT_EQ(host_.starts, c.starts) << c.what;
        EXPECT_EQ(host_.vacates, c.vacates) << c.what;
        EXPECT_EQ(machinesOf(ss, "beta"), 2) << c.what;
        if (c.starts) {
            EXPECT_EQ(ss->step->flags & Step::FLAG_SA_WAIT, 0) << c.what;
        }
    }
    EXPECT_GE(logged("is inconsistent with the step dispatch time"), 2);
}

// A start order that drops a cluster tells that cluster Removed and waits
// only for the others; an empty list (JobStart 3) starts at once.
TEST_F(ScaleAcross, StartOrderDropsClustersItDoesNotName) {
    ScheddStep* ss = saStep(200, {"beta", "gamma"});
    EXPECT_EQ(report(ss, "beta", {"b1"}, kDispatch, "beta"), 1);
    EXPECT_EQ(dispatch(ss, {"beta"}), 1);
    EXPECT_EQ(host_.starts, 1);
    EXPECT_EQ(machinesOf(ss, "gamma"), -1);
    EXPECT_EQ(host_.told, (std::vector<std::string>{"10@gamma", "1@local"}));

    host_.told.clear();
    ScheddStep* all = saStep(201, {"beta", "gamma"});
    EXPECT_EQ(dispatch(all, {}), 1);
    EXPECT_EQ(host_.starts, 2);
    EXPECT_EQ(host_.told, (std::vector<std::string>{"10@beta", "10@gamma", "1@local"}));
}

// The refusals: a second report, a step that is not Idle, an unknown step,
// a cluster the step does not list, and a central manager that reports for
// a cluster it does not speak for.  Each reads the routed step and answers
// -1.
TEST_F(ScaleAcross, ReportsThatAreRefused) {
    ScheddStep* ss = saStep(300, {"beta", "gamma"});
    EXPECT_EQ(report(ss, "beta", {"b1", "b1", "b2"}, kDispatch, "beta"), 1);
    EXPECT_EQ(machinesOf(ss, "beta"), 2) << "a machine named twice is stored once";
    EXPECT_EQ(report(ss, "beta", {"b3"}, kDispatch, "beta"), -1);
    EXPECT_EQ(machinesOf(ss, "beta"), 2);

    // gamma's central manager reporting for beta.
    ScheddStep* other = saStep(301, {"beta"});
    EXPECT_EQ(report(other, "beta", {"x1"}, kDispatch, "gamma"), -1);
    EXPECT_EQ(machinesOf(other, "beta"), 0);
    EXPECT_EQ(logged("speaks for cluster gamma but sent resources for cluster beta"), 1);

    // Not Idle: the reset (180) goes to that cluster's central manager.
    ScheddStep* running = saStep(302, {"beta"});
    running->step->state_ = Step::RUNNING;
    EXPECT_EQ(report(running, "beta", {"b1"}, kDispatch, "beta"), -1);
    // Unknown step: 176 naming the step by its id.
    EXPECT_EQ(report(nullptr, "beta", {"b1"}, kDispatch, "beta"), -1);
    // A cluster the step does not list: Removed to that cluster.
    ScheddStep* onlyGamma = saStep(303, {"gamma"});
    EXPECT_EQ(report(onlyGamma, "beta", {"b1"}, kDispatch, "beta"), -1);
    EXPECT_EQ(host_.queuedCM, (std::vector<std::string>{"180@beta", "176@beta"}));
    EXPECT_EQ(host_.told, (std::vector<std::string>{"10@beta"}));
    EXPECT_EQ(host_.starts, 0);
}

// A report that brings no machine leaves the cluster not ready; a later one
// from the same cluster is taken.
TEST_F(ScaleAcross, AnEmptyReportIsNotReady) {
    ScheddStep* ss = saStep(400, {"beta"});
    EXPECT_EQ(dispatch(ss, {"beta"}), 1);
    EXPECT_EQ(report(ss, "beta", {}, kDispatch, "beta"), 1);
    EXPECT_EQ(host_.starts, 0);
    EXPECT_EQ(report(ss, "beta", {"b1"}, kDispatch, "beta"), 1);
    EXPECT_EQ(host_.starts, 1);
}

// The timer vacates a step whose clusters did not all report in time, and
// leaves one alone that started.
TEST_F(ScaleAcross, TimerVacatesAStepStillWaiting) {
    ZmStep::saTimerHooks().waitSeconds = [] { return 1; };
    ZmStep::saTimerHooks().vacate = [this](ScheddStep* ss) { host_.vacateStep(ss); };
    ScheddStep* waiting = saStep(500, {"beta", "gamma"});
    ScheddStep* started = saStep(501, {"beta"});
    EXPECT_EQ(dispatch(waiting, {"beta", "gamma"}), 1);
    EXPECT_EQ(dispatch(started, {"beta"}), 1);
    EXPECT_EQ(report(waiting, "beta", {"b1"}, kDispatch, "beta"), 1);
    EXPECT_EQ(report(started, "beta", {"b1"}, kDispatch, "beta"), 1);
    EXPECT_EQ(host_.starts, 1);
    for (int i = 0; i < 100 && logged("timed out waiting for resources") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Both threads have run their course once the line is there and the
    // cancelled one was posted at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> g(host_.m);
    EXPECT_EQ(host_.vacates, 1);
    EXPECT_EQ(logged("Step h.500.0 timed out waiting for resources."), 1);
}

// The forced vacates: every listed step that is known is vacated under its
// lock, twice when listed twice; unknown ids are logged and skipped.
TEST_F(ScaleAcross, ClusterFailureMarksDownAndVacates) {
    saStep(600, {"gamma"});
    ScheddScaleAcross sa(host_);
    sa.forceVacates(new std::vector<std::string>{"h.600.0", "h.nope.0", "h.600.0"});
    EXPECT_EQ(host_.vacates, 2);
    EXPECT_EQ(logged("Could not find corresponding ScheddStep for h.nope.0."), 1);

    host_.vacates = 0;
    sa.clusterFailure("gamma", new std::vector<std::string>{"h.600.0"});
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> g(host_.m);
            if (host_.vacates) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard<std::mutex> g(host_.m);
    EXPECT_EQ(host_.vacates, 1);
    EXPECT_EQ(host_.flags["gamma"] & TqMCluster::kUp, 0);
    EXPECT_EQ(host_.flags["beta"] & TqMCluster::kUp, TqMCluster::kUp);
}

// RefetchJobs: a listed cluster that was down comes up with one contact
// request and one reset; one that was up gets no contact; flag 0 resets
// the clusters with the part, up and contacted flags only.
TEST_F(ScaleAcross, RefetchBringsClustersBack) {
    ScheddScaleAcross sa(host_);
    host_.flags["gamma"] = 0; // down
    sa.refetchJobs(1, {"gamma", "beta"});
    EXPECT_EQ(host_.contacts, 1);
    EXPECT_EQ(host_.flags["gamma"] & TqMCluster::kUp, TqMCluster::kUp);
    EXPECT_EQ(host_.queuedCM, (std::vector<std::string>{"180@gamma"}));

    host_.queuedCM.clear();
    host_.flags["beta"] = TqMCluster::kUp | TqMCluster::kContacted; // no scale-across part
    host_.flags["gamma"] |= TqMCluster::kLocalPart;
    sa.refetchJobs(0, {});
    EXPECT_EQ(host_.contacts, 1);
    EXPECT_EQ(host_.queuedCM, (std::vector<std::string>{"180@gamma"}));

    sa.clearJobQueueKey(0);
    sa.clearJobQueueKey(7);
    EXPECT_EQ(host_.clearedKeys, (std::vector<int>{7}));
}

} // namespace

#include "config/ConfigStanzas.h"
#include "schedd/multicluster/MachineListFunctorSchedd.h"

namespace {

std::vector<std::string> namesOf(const std::vector<TqMachine*>& l) {
    std::vector<std::string> out;
    for (TqMachine* m : l) out.emplace_back(m->name().c_str());
    return out;
}

TqMachineGroup* group(const char* name, std::vector<const char*> members) {
    auto* g = static_cast<TqMachineGroup*>(tq_new_stanza(TQ_STANZA_MACHINE_GROUP));
    g->setName(name);
    for (const char* n : members) {
        auto* m = static_cast<TqMachineStanza*>(tq_new_stanza(TQ_STANZA_MACHINE));
        m->setName(n);
        g->addMember(m);
        m->rel_ref("test");
    }
    return g;
}

// After a restart the index is made again from the job queue: a running
// scale-across step read back from the queue file speaks for the machine
// beta gave it once the index is rebuilt, not before, and a machine of no
// step stays refused.
TEST_F(ScaleAcross, TheRecoveredStepsOtherClustersMachinesSpeakAfterTheRebuild) {
    struct Rules : ScheddSenderRuleHost {
        bool isCentralManager(const char*) const override { return false; }
        bool isResourceManager(const char*) const override { return false; }
        bool remoteClusterOf(const char*, ScheddRemoteCluster*) const override { return false; }
        std::string localMachineName() override { return "a1"; }
    } rules;
    Machine::setTestResolver({{"a1", "a1"}, {"b1", "b1"}, {"c1", "c1"}});
    Machine* b1 = Machine::get_machine("b1");
    Machine* c1 = Machine::get_machine("c1");
    auto admitted = [&](Machine* m) { return scheddSenderAdmitted(&rules, ScheddSender::StepMachine, m, 0, true); };

    // The step runs over alpha and beta, which gave it b1, and is written
    // to the job queue as the schedd writes it.
    ScheddStep* ss = saStep(510, {"alpha", "beta"});
    ASSERT_EQ(report(ss, "beta", {"b1"}, kDispatch, "beta"), 1);
    ASSERT_EQ(report(ss, "alpha", {"a1"}, kDispatch, "alpha"), 1);
    ASSERT_EQ(dispatch(ss, {"alpha", "beta"}), 1);
    ss->step->state_ = Step::RUNNING;
    // Each cluster's part has the job map its central manager sent (108):
    // the job queue keeps the clusters that have one.
    for (const char* c : {"alpha", "beta"}) {
        ZmStep::cursor_t cur = nullptr;
        ASSERT_NE(ss->step->stepCluster(string(c), cur), nullptr);
        ss->step->clusterAttribute(cur)->setJobMap("jm", 2);
    }
    char dir[] = "/tmp/saindexXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    Job* back = nullptr;
    {
        JobQueue q((std::string(dir) + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        ZmJob* j = jobs_.back();
        j->jobQueueKey = 510;
        ASSERT_EQ(q.store(*j), 0);
        back = q.fetch(510);
    }
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->steps().size(), 1);
    auto* zs = dynamic_cast<ZmStep*>(back->stepAt(0));
    ASSERT_NE(zs, nullptr);
    EXPECT_EQ(zs->state(), Step::RUNNING);

    // The restarted schedd: a new object whose daemon holds the step read
    // back, and no report to come.
    FakeHost restarted;
    ScheddScaleAcross sa(restarted);
    auto* rs = new ScheddStep(zs);
    rs->get_stepRef("test");
    restarted.steps[rs->id.c_str()] = rs;
    // A step of no other cluster's machines adds nothing.
    ScheddStep* plain = saStep(511, {"alpha"});
    restarted.steps[plain->id.c_str()] = plain;
    plain->get_stepRef("test");
    installScheddScaleAcross(&sa);
    EXPECT_FALSE(admitted(b1)) << "not before the rebuild";
    EXPECT_EQ(sa.rebuildRemoteStepMachines(), 1u) << "b1 only: this cluster's a1 is not noted";
    EXPECT_TRUE(admitted(b1)) << "beta's machine of the recovered running step";
    EXPECT_FALSE(admitted(c1)) << "a machine of no step";
    EXPECT_EQ(sa.rebuildRemoteStepMachines(), 1u) << "a second rebuild notes nothing twice";
    // The rebuilt entry is checked as any other: the step ended, b1 is
    // refused; its dispatch data dropped, the entry goes.
    rs->step->state_ = Step::COMPLETED;
    EXPECT_FALSE(admitted(b1));
    rs->step->removeDispatchData();
    EXPECT_FALSE(admitted(b1));
    EXPECT_EQ(sa.remoteStepMachineEntries(), 0u);

    installScheddScaleAcross(nullptr);
    for (auto& [id, r] : restarted.steps) r->rel_stepRef("test");
    back->rel_ref("test");
    Machine::clearTestResolver();
    std::string rm = std::string("rm -rf '") + dir + "'";
    ASSERT_EQ(system(rm.c_str()), 0);
}

// The schedd's functor collects the members of the groups of a machine
// answer in member order: an empty member slot is skipped, a machine of
// two groups is collected once per group, an empty group adds nothing, and
// the list holds a reference on each machine while it has it.
// The startds' and starters' rule (ScheddSender::StepMachine) with the
// daemon's index: a machine of another cluster speaks, proven, while a
// scale-across step that its cluster's report gave it runs and still holds
// it; a machine of this cluster as under the cluster machines' rule.
TEST_F(ScaleAcross, AnotherClustersMachineSpeaksWhileItsStepRunsAndHoldsIt) {
    struct Rules : ScheddSenderRuleHost {
        bool isCentralManager(const char*) const override { return false; }
        bool isResourceManager(const char*) const override { return false; }
        bool remoteClusterOf(const char*, ScheddRemoteCluster*) const override { return false; }
        std::string localMachineName() override { return "a1"; }
    } rules;
    Machine::setTestResolver(
        {{"a1", "a1"}, {"b1", "b1"}, {"b2", "b2"}, {"c1", "c1"}, {"bcm", "bcm"}, {"evil", "evil"}});
    installScheddScaleAcross(&sa_);
    Machine* a1 = Machine::get_machine("a1");
    a1->setClusterMember(true);
    Machine* b1 = Machine::get_machine("b1");
    Machine* c1 = Machine::get_machine("c1");
    Machine* bcm = Machine::get_machine("bcm");
    Machine* evil = Machine::get_machine("evil");
    // Step h.500.0 over alpha (this cluster) and beta, which gives it b1
    // and b2; gamma's c1 is given no step.
    ScheddStep* ss = saStep(500, {"alpha", "beta"});
    ASSERT_EQ(report(ss, "beta", {"b1", "b2"}, kDispatch, "beta"), 1);
    ASSERT_EQ(report(ss, "alpha", {"a1"}, kDispatch, "alpha"), 1);
    EXPECT_EQ(sa_.remoteStepMachineEntries(), 2u) << "this cluster's own machines are not noted";
    ASSERT_EQ(dispatch(ss, {"alpha", "beta"}), 1);
    EXPECT_EQ(host_.starts, 1);
    ZmStep* step = ss->step;
    auto admitted = [&](Machine* m, bool proven) {
        return scheddSenderAdmitted(&rules, ScheddSender::StepMachine, m, 0, proven);
    };
    struct Case {
        const char* what;
        std::function<void()> before;
        Machine* peer;
        bool proven, admitted;
    };
    auto state = [&](int st) { return [step, st] { step->state_ = st; }; };
    const Case cases[] = {
        {"this cluster's machine, proven", state(Step::RUNNING), a1, true, true},
        {"this cluster's machine, unproven", nullptr, a1, false, false},
        {"beta's machine of the running step, proven", nullptr, b1, true, true},
        {"beta's machine of the running step, unproven", nullptr, b1, false, false},
        {"gamma's machine given no step", nullptr, c1, true, false},
        {"beta's central manager, given no step", nullptr, bcm, true, false},
        {"a host of no cluster", nullptr, evil, true, false},
        {"the step back to Idle", state(Step::IDLE), b1, true, false},
        {"the step running again", state(Step::RUNNING), b1, true, true},
        {"the step ended", state(Step::COMPLETED), b1, true, false},
        {"the step's dispatch data dropped",
         [&] {
             step->state_ = Step::RUNNING;
             step->removeDispatchData();
         },
         b1, true, false},
        {"this cluster's machine all the while", nullptr, a1, true, true},
    };
    for (const Case& c : cases) {
        if (c.before) c.before();
        EXPECT_EQ(admitted(c.peer, c.proven), c.admitted) << c.what;
    }
    // The stale entry went at the look-up; b2 is dropped at its own.
    EXPECT_EQ(sa_.remoteStepMachineEntries(), 1u);
    EXPECT_FALSE(admitted(Machine::get_machine("b2"), true));
    EXPECT_EQ(sa_.remoteStepMachineEntries(), 0u);

    // A cluster taken off the step, and a step that left the trees.
    ScheddStep* two = saStep(501, {"beta", "gamma"});
    ASSERT_EQ(report(two, "beta", {"b1"}, kDispatch, "beta"), 1);
    ASSERT_EQ(report(two, "gamma", {"c1"}, kDispatch, "gamma"), 1);
    ASSERT_EQ(dispatch(two, {"beta", "gamma"}), 1);
    two->step->state_ = Step::RUNNING;
    EXPECT_TRUE(admitted(b1, true));
    EXPECT_TRUE(admitted(c1, true));
    std::vector<string> gone = {string("gamma")};
    two->step->removeStepClusters(gone);
    EXPECT_FALSE(admitted(c1, true)) << "gamma was taken off the step";
    EXPECT_TRUE(admitted(b1, true));
    host_.steps.erase("h.501.0");
    EXPECT_FALSE(admitted(b1, true)) << "the step left the trees";
    two->rel_stepRef("test");
    EXPECT_EQ(sa_.remoteStepMachineEntries(), 0u);

    installScheddScaleAcross(nullptr);
    a1->setClusterMember(false);
    Machine::clearTestResolver();
}

TEST(MachineGroupMembers, TheFunctorCollectsTheMembersInOrder) {
    TqMachineGroup* g1 = group("g1", {"a1", "", "b1"});
    TqMachineGroup* g2 = group("g2", {"b1"});
    TqMachineGroup* empty = group("empty", {});
    {
        std::vector<TqMachine*> list;
        MachineListFunctorSchedd f(list);
        empty->traverseMemberMachines(f, TqMachineGroup::NO_LOCK);
        EXPECT_TRUE(namesOf(list).empty());
        g1->traverseMemberMachines(f, TqMachineGroup::NO_LOCK);
        g2->traverseMemberMachines(f, TqMachineGroup::NO_LOCK);
        EXPECT_EQ(namesOf(list), (std::vector<std::string>{"a1", "b1", "b1"}));
        TqMachine* a1 = g1->machines().front();
        ASSERT_NE(a1, nullptr);
        EXPECT_EQ(a1->display_ref(), 2);
        releaseMachineList(list);
    }
    EXPECT_EQ(g1->machines().front()->display_ref(), 1);
    empty->rel_ref("test");
    g2->rel_ref("test");
    g1->rel_ref("test");
}

} // namespace

#include "config/ConfigSegment.h"
#include "schedd/control/ClassLimits.h"
#include "schedd/multicluster/ScaleAcrossAdmission.h"

namespace {

// A scale-across job from another cluster against the local classes: a
// class that does not allow scale-across or a wall clock limit above the
// class's refuses it with the reason; an admitted job's steps get the
// class's default resources; a job that is not scale-across is untouched.
TEST(ScaleAcrossAdmission, ClassesDecideAndFillTheDefaults) {
    install_schedd_allocators();
    tq_register_config_records();
    TqStanzaSet set;
    auto add = [&](const char* name, std::map<std::string, std::string> keys) {
        TqStanza* st = tq_new_stanza(TQ_STANZA_CLASS);
        st->setName(name);
        for (auto& [k, v] : keys) st->set(k, v);
        set.add(st);
        st->rel_ref("test");
    };
    add("sa", {{TQ_CLASS_ALLOW_SCALE_ACROSS, "true"},
               {TQ_CLASS_WALL_CLOCK_LIMIT, "3600,1800"},
               {TQ_CLASS_DEFAULT_NODE_RESOURCES, "ConsumableMemory(512)"}});
    add("local", {{TQ_CLASS_ALLOW_SCALE_ACROSS, "false"}});
    auto job = [](const char* cls, long long hard, bool sa) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->id(string("far.1"));
        auto* s = new ZmStep;
        s->stepVars().className = cls;
        s->stepVars().wallClockHard = hard;
        if (sa) s->stepVars().flags |= TQ_STEPVARS_SCALE_ACROSS;
        s->addNode(new Node);
        j->addStep(s);
        return j;
    };
    auto nodeReqs = [](ZmJob* j) {
        UiList<Step>::cursor_t c = nullptr;
        Step* s = j->getFirstJobStep(c);
        UiList<Node>::cursor_t nc = nullptr;
        Node* n = s->nodes.next(nc);
        return n ? n->resourceReqs.size() : -1;
    };
    struct Case {
        const char* what;
        const char* cls;
        long long hard;
        bool sa;
        int rc;
        const char* text;
        int reqs;
    } cases[] = {
        {"admitted, defaults given", "sa", 600, true, 0, "", 1},
        {"class refuses scale-across", "local", -1, true, -1, "does not allow jobs that require scale-across", 0},
        {"wall clock above the class", "sa", 7200, true, -1, "The hard wall clock limit", 0},
        {"not scale-across: untouched", "local", 7200, false, 0, "", 0},
    };
    for (const Case& c : cases) {
        ZmJob* j = job(c.cls, c.hard, c.sa);
        std::string msg;
        EXPECT_EQ(scaleAcrossClassAdmission(*j, set, msg), c.rc) << c.what;
        EXPECT_NE(msg.find(c.text), std::string::npos) << c.what << ": " << msg;
        EXPECT_EQ(nodeReqs(j), c.reqs) << c.what;
        j->rel_ref("test");
    }
    remove_schedd_allocators();
}

} // namespace
