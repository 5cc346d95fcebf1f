// The hierarchical status and accounting reports (158, 160) through the
// request frame, and the master port of a parallel step: who may report,
// the answers 1/99/-1 with the networks record, the removals (161) of
// unknown steps and machines, the usage recomputation, and when the port
// goes out.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "schedd/ScheddJobCmd.h"
#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/requests_test_util.h"
#include "schedd/requests/startd.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/job/Usage.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// The dispatch time that steps and reports share by default, so a report matches its step unless a
// test passes another value, such as T + 5.
constexpr int T = 1766350000;

// What went down the tree: the command (161, ...) or "port P@HOST".
struct Sent {
    std::string what;
    std::vector<std::string> to;
    // Filled for job commands only; a master port leaves it at 0.
    long long dispatch = 0;
};

// Stores steps in the daemon, feeds it reports over a stream pair and records what it would send
// down the tree. A test calls addStep, then serve, and compares the answer, the machines' states
// and the list from sent(). No message leaves the process, because the hooks set in SetUp take the
// place of the sending and termination threads.
class HierStatusTest : public ScheddRequestsTest {
protected:
    void SetUp() override {
        ScheddRequestsTest::SetUp();
        // Fixed names keep the tests off the host's own name lookup. Names used in reports but not
        // listed here, such as "nowhere", belong to no known machine.
        Machine::setTestResolver(
            {{"node1", "node1"}, {"node2", "node2"}, {"node3", "node3"}, {"other", "other"}, {"stranger", "stranger"}});
        ScheddParams p = daemon_->params();
        // "other" is a machine of the cluster but of none of the steps here;
        // "stranger" is outside the cluster.
        p.clusterMachines = {"node1", "node2", "node3", "other"};
        daemon_->setParams(p);
        daemon_->drainNegotiator();
        // Starts no thread: it releases one reference on the job and answers 0 for success.
        daemon_->terminationThreadStarter = [](void (*)(void*), void* job) {
            static_cast<ScheddJob*>(job)->rel_ref("test");
            return 0;
        };
        daemon_->hierSender().localName("schedhost");
        // The message's real type decides how it is noted: a job command by its number and
        // dispatch time, a master port as text with port, host and step, for example "port
        // 7100@node1" followed by the step's id.
        daemon_->hierSender().starter = [this](HierarchicalCommunique* hc) {
            Sent s;
            s.to = hc->destinations();
            if (auto* cmd = dynamic_cast<HierJobCmd*>(hc->data())) {
                s.what = std::to_string(cmd->command);
                s.dispatch = cmd->dispatchTime;
            } else if (auto* mp = dynamic_cast<HierMasterPort*>(hc->data())) {
                s.what = "port " + std::to_string(mp->port) + "@" + mp->host.c_str() + " " + mp->stepId.c_str();
            }
            {
                std::lock_guard<std::mutex> g(sentLock_);
                sent_.push_back(s);
            }
            // The message is deleted whether the answer is 0 or -1, and it was noted before that,
            // so sent() also counts messages whose thread failed to start.
            delete hc;
            return threadFails_ ? -1 : 0;
        };
        // Notes each rejection as "step on machine: reason" in place of carrying it out.
        ScheddOrderContext::forceReject = [this](ScheddStep* ss, const std::string& m, const std::string& why) {
            rejected_.push_back(std::string(ss->id.c_str()) + " on " + m + ": " + why);
        };
    }
    void TearDown() override {
        scheddStarterHooks() = {};
        ScheddRequestsTest::TearDown();
    }

    // Job node1.N with one step in `state` on `machines` (each at `status`);
    // `mpich`: a parallel step flagged 0x40 in its variables.
    std::string addStep(int number, int state, const std::vector<std::string>& machines, int status = 1,
                        bool mpich = false, time_t dispatch = T) {
        // The callback sets both the job type and the flag; a step added without mpich gets
        // neither and must never send a master port.
        return storeStep(number, state, machines, status, dispatch, [mpich](ZmStep* s) {
            if (!mpich) return;
            s->jobType = 1;
            s->stepVars().flags |= 0x40;
        });
    }
    // Gives back a borrowed pointer, or null for an unknown id. The reference taken by the lookup
    // is released at once, so calls to find do not disturb the counts that refs() compares.
    ScheddStep* find(const std::string& id) {
        ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
        if (ss) ss->rel_stepRef("test"); // the tree keeps it
        return ss;
    }
    // The step itself must exist; -1 means that it has no status for this machine.
    int statusOf(const std::string& id, const char* m) {
        Status* st = find(id)->step->machineStatus(string(m));
        return st ? st->state() : -1;
    }
    // Tests compare this count before and after a report to see that the handler released every
    // reference it took, on its early exits too.
    int refs(const std::string& id) { return find(id)->display_ref(); }

    struct Report {
        int code = 158;
        std::string step;
        int dispatch = T;
        std::vector<std::pair<std::string, int>> machines; // name, status (or user seconds for 160)
        // False ends the request after the step's id (and the dispatch time for 158), which makes
        // it a request cut short.
        bool withSet = true;
        // Empty means that no networks record is sent at all, which the schedd treats differently
        // from a record holding 0.
        std::optional<int> networks;
        const char* from = "node1";
        std::map<std::string, int> smt; // the SMT value a machine's status carries
    };
    // Runs the report as the frame would; the answer, or -99 when none came.
    int serve(const Report& r) {
        nettest::StreamPair p;
        EXPECT_TRUE(p.ours && p.peer);
        TqStream& s = *p.peer;
        tqwire::encode(s);
        EXPECT_TRUE(tqwire::writeHeader(s, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, r.code), 204));
        string id(r.step.c_str());
        EXPECT_TRUE(s.route(id));
        // Only 158 carries a dispatch time between the id and the machines; for 160 the field in
        // Report is not sent.
        if (r.code == 158) {
            int dispatch = r.dispatch;
            EXPECT_TRUE(s.route(dispatch));
        }
        if (r.withSet) {
            AttributedSet<StepMachine, Status> set;
            for (const auto& [name, v] : r.machines) {
                auto* a = new AttributedSet<StepMachine, Status>::AttributedAssociation(
                    *new StepMachine(string(name.c_str())));
                // The same number in the table means user seconds for an accounting report and a
                // machine state for a status report.
                if (r.code == 160) {
                    auto* u = new DispatchUsage;
                    u->stepUsage.userSec = v;
                    a->attribute->dispatchUsage(u);
                } else {
                    a->attribute->update(v);
                }
                // A machine not named in the map keeps the SMT value of a new Status.
                if (auto it = r.smt.find(name); it != r.smt.end()) a->attribute->smt = it->second;
                set.list.insert_last(a);
            }
            Element* e = &set;
            EXPECT_TRUE(tq_route_item(s, e));
        }
        return runReport(p, r.networks,
                         r.code == 158 ? &CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run
                                       : &CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run,
                         r.from);
    }
    static Report status(const std::string& step, std::vector<std::pair<std::string, int>> machines,
                         const char* from = "node1", int dispatch = T) {
        Report r;
        r.step = step;
        r.machines = std::move(machines);
        r.from = from;
        r.dispatch = dispatch;
        return r;
    }
    // Takes over the layout of a status report and changes only the code, so the numbers are then
    // read as user seconds.
    static Report acct(const std::string& step, std::vector<std::pair<std::string, int>> machines,
                       const char* from = "node1") {
        Report r = status(step, std::move(machines), from);
        r.code = 160;
        return r;
    }
    // Returns a copy made under the lock, so a test can look through it while the starter may
    // still add to the original.
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> g(sentLock_);
        return sent_;
    }

    bool threadFails_ = false;
    std::vector<std::string> rejected_;

private:
    std::mutex sentLock_;
    std::vector<Sent> sent_;
};

using Names = std::vector<std::string>;

// ---- 158 ---------------------------------------------------------------------------

TEST_F(HierStatusTest, OneReportMovesEveryNamedMachineOfTheStep) {
    // With the number of networks already known, an accepted report is answered 1; without it the
    // answer would be 99.
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PENDING, {"node1", "node2"});
    EXPECT_EQ(serve(status(id, {{"node1", 2}, {"node2", 2}})), 1);
    EXPECT_EQ(statusOf(id, "node1"), 2);
    EXPECT_EQ(statusOf(id, "node2"), 2);
    // The step follows its machines: with both at 2 it is STARTING, and with both at 4 below it is
    // RUNNING.
    EXPECT_EQ(find(id)->step->state(), Step::STARTING);
    // Any of the step's machines may send the tree's report.
    EXPECT_EQ(serve(status(id, {{"node1", 4}, {"node2", 4}}, "node2")), 1);
    EXPECT_EQ(statusOf(id, "node1"), 4);
    EXPECT_EQ(find(id)->step->state(), Step::RUNNING);
    EXPECT_TRUE(sent().empty());
}

// A machine's SMT value reaches the step's SMT record with a report of
// ready (2) only; reports in other states, refused reports and reports the
// filter drops leave the record as it was.
TEST_F(HierStatusTest, OnlyAReadyMachinePassesItsSmtValueToTheStep) {
    // Known networks keep 99 out of the answers, so each accepted report gives 1.
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PENDING, {"node1", "node2"});
    auto report = [&](std::vector<std::pair<std::string, int>> m, std::map<std::string, int> smt,
                      const char* from = "node1") {
        Report r = status(id, std::move(m), from);
        r.smt = std::move(smt);
        return r;
    };
    using S = std::map<std::string, int>;
    // The rows run in order on one step, and each starts from the record the row before left.
    // Node1 turns ON in the first row, keeps ON through a running report and a refused one, and
    // turns OFF only when it reports ready again. Node2 stays unknown because its one ready report
    // carries no value and its later value comes with state 4.
    const int U = Status::SMT_UNKNOWN, OFF = Status::SMT_OFF, ON = Status::SMT_ON;
    struct {
        const char* name;
        Report r;
        int ack;
        int node1, node2; // the SMT record afterwards
    } cases[] = {
        {"node1 ready", report({{"node1", 2}}, S{{"node1", ON}}), 1, ON, U},
        {"node2 ready without a value", report({{"node2", 2}}, S{}), 1, ON, U},
        {"running with values", report({{"node1", 4}, {"node2", 4}}, S{{"node1", OFF}, {"node2", ON}}), 1, ON, U},
        {"from a machine of none of the step's", report({{"node1", 2}}, S{{"node1", OFF}}, "other"), -1, ON, U},
        {"ready again while running", report({{"node1", 2}}, S{{"node1", OFF}}), 1, OFF, U},
        {"a machine the step lacks", report({{"node3", 2}}, S{{"node3", ON}}), 1, OFF, U},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(c.r), c.ack);
        ZmStep* step = find(id)->step;
        EXPECT_EQ(step->smtStatus(string("node1")), c.node1);
        EXPECT_EQ(step->smtStatus(string("node2")), c.node2);
        // Node3 is not one of the step's machines, so its ready report is answered 1 but must not
        // create an entry.
        EXPECT_EQ(step->smtStatus(string("node3")), U);
    }
    // The late ready report of node1 passed on its SMT value without taking the step out of
    // RUNNING.
    EXPECT_EQ(find(id)->step->state(), Step::RUNNING);
}

// A report the filter drops merges no SMT value into the machine's status.
TEST_F(HierStatusTest, AFilteredReportLeavesTheMachinesSmtValueAlone) {
    daemon_->number_of_networks.store(2);
    // The machine stands at 18 while its step is being preempted, which is the case where a report
    // of running (4) is dropped.
    const std::string id = addStep(1, Step::PREEMPT_PENDING, {"node1"}, 18);
    Report r = status(id, {{"node1", 4}});
    r.smt = {{"node1", Status::SMT_ON}};
    EXPECT_EQ(serve(r), 1);
    EXPECT_GE(logged("H_STATUS_UPDATE: The received step status will be ignored."), 1);
    // Two places are checked: the step's own SMT record, which must stay empty, and the SMT value
    // inside the machine's status.
    EXPECT_EQ(find(id)->step->smtMachines.size(), 0);
    EXPECT_EQ(find(id)->step->machineStatus(string("node1"))->smt, Status::SMT_UNKNOWN);
}

TEST_F(HierStatusTest, TheNetworksAreAskedForUntilAPositiveNumberComes) {
    const std::string id = addStep(1, Step::PENDING, {"node1", "node2"});
    Report r = status(id, {{"node1", 2}});
    // A record with 0 is read but teaches the schedd nothing: the number stays at -1 and the
    // answer 99 asks again. The status is applied all the same.
    r.networks = 0;
    EXPECT_EQ(serve(r), 99);
    EXPECT_EQ(daemon_->numberOfNetworks(), -1);
    EXPECT_EQ(statusOf(id, "node1"), 2); // applied: the number was read
    r = status(id, {{"node2", 2}});
    // The report that brings the number 3 is still answered 99; only the next one, sent without a
    // networks record, gets 1.
    r.networks = 3;
    EXPECT_EQ(serve(r), 99);
    EXPECT_EQ(daemon_->numberOfNetworks(), 3);
    EXPECT_EQ(serve(status(id, {{"node1", 4}})), 1);
}

TEST_F(HierStatusTest, AMissingNetworksRecordLeavesTheStatusesUnapplied) {
    const std::string id = addStep(1, Step::PENDING, {"node1"});
    const int before = refs(id);
    // Here the number is unknown and the report brings no record, so the handler stops before it
    // applies anything: node1 stays at 1 and the answer is still 99.
    EXPECT_EQ(serve(status(id, {{"node1", 2}})), 99);
    EXPECT_EQ(logged("PQE: H_STATUS_UPDATE: Error receiving num_network for step " + id + "."), 1);
    EXPECT_EQ(statusOf(id, "node1"), 1);
    EXPECT_EQ(refs(id), before);
}

TEST_F(HierStatusTest, RefusedReportsChangeNothingAndOnlyUnknownStepsAreRemoved) {
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PENDING, {"node1", "node2"});
    // Taken before any refusal and compared after the last, so a reference kept by one of the
    // refused reports would show.
    const int before = refs(id);
    struct {
        const char* name;
        Report r;
        int answer;
        std::vector<std::string> removedOn; // 161 with the request's dispatch time
        const char* message;
    } cases[] = {
        // Hosts outside the cluster named in a report are never contacted.
        {"unknown step",
         status("node1.9.0", {{"node1", 2}, {"nowhere", 2}, {"stranger", 2}, {"node3", 2}}),
         -1,
         {"node1", "node3"},
         "Could not find corresponding ScheddStep for node1.9.0"},
        {"another dispatch",
         status(id, {{"node1", 2}, {"node2", 2}}, "node1", T + 5),
         -1,
         {"node1", "node2"},
         "does not match the step dispatch time"},
        // A machine of the cluster that is not one of the step's neither moves
        // it nor gets it removed anywhere.
        {"not a machine of the step",
         status(id, {{"node1", 4}, {"node2", 4}}, "other"),
         -1,
         {},
         "is not reported by other, which is not one of its machines"},
        {"not a machine of the step, another dispatch",
         status(id, {{"node1", 2}}, "other", T + 5),
         -1,
         {},
         "is not reported by other"},
        // Outside the cluster: refused before the handler, not answered.
        {"outside the cluster", status(id, {{"node1", 4}}, "stranger"), -99, {}, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list grows over the cases, so each case looks only at what it added: nothing, or
        // exactly one removal.
        const size_t n = sent().size();
        EXPECT_EQ(serve(c.r), c.answer);
        if (c.message) {
            EXPECT_GE(logged(c.message), 1);
        }
        auto now = sent();
        if (c.removedOn.empty()) {
            EXPECT_EQ(now.size(), n);
        } else {
            ASSERT_EQ(now.size(), n + 1);
            EXPECT_EQ(now.back().what, "161");
            // Of the four machines named for the unknown step, only node1 and node3 are contacted;
            // the other two are not in the cluster.
            EXPECT_EQ(now.back().to, c.removedOn);
            // The removal carries the dispatch time of the report, T + 5 in the second case, and
            // not the T of the stored step.
            EXPECT_EQ(now.back().dispatch, c.r.dispatch);
        }
    }
    EXPECT_EQ(statusOf(id, "node1"), 1);
    EXPECT_EQ(statusOf(id, "node2"), 1);
    EXPECT_EQ(find(id)->step->state(), Step::PENDING);
    EXPECT_EQ(refs(id), before);
}

TEST_F(HierStatusTest, AnUnknownMachineIsRemovedAloneAfterTheKnownOneIsApplied) {
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PENDING, {"node1", "node2"});
    // One report mixes a machine of the step with one that is not. Node1 moves to 2, node3 alone
    // gets the removal, and the report as a whole is still answered 1.
    EXPECT_EQ(serve(status(id, {{"node1", 2}, {"node3", 2}})), 1);
    EXPECT_EQ(statusOf(id, "node1"), 2);
    EXPECT_EQ(logged("H_STATUS_UPDATE: " + id + " Cannot find status object for machine node3."), 1);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].what, "161");
    EXPECT_EQ(sent()[0].to, Names{"node3"});
}

TEST_F(HierStatusTest, FilteredFinalAndZeroDispatchReports) {
    daemon_->number_of_networks.store(2);
    // A machine that reported its preemption does not go back to running.
    const std::string pre = addStep(1, Step::PREEMPT_PENDING, {"node1", "node2"}, 18);
    // The filter works machine by machine: in the same report node1's 4 is ignored while node2
    // moves from 18 to 19.
    EXPECT_EQ(serve(status(pre, {{"node1", 4}, {"node2", 19}})), 1);
    EXPECT_EQ(statusOf(pre, "node1"), 18);
    EXPECT_EQ(statusOf(pre, "node2"), 19);
    EXPECT_EQ(logged("H_STATUS_UPDATE: The received step status will be ignored."), 1);
    // A final status stays final; a dispatch time of 0 is never compared.
    const std::string run = addStep(2, Step::RUNNING, {"node1", "node2"}, 4);
    // The stored step was dispatched at T, yet the report with 0 is accepted and takes node1 to
    // 11. The 4 that follows is answered 1 but changes nothing, because 11 is final.
    EXPECT_EQ(serve(status(run, {{"node1", 11}}, "node1", 0)), 1);
    EXPECT_EQ(serve(status(run, {{"node1", 4}})), 1);
    EXPECT_EQ(statusOf(run, "node1"), 11);
    EXPECT_EQ(logged("H_STATUS_UPDATE: " + run + " Status for machine node1 is already terminated."), 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(HierStatusTest, ARequestCutShortIsNotAnswered) {
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PENDING, {"node1"});
    Report r = status(id, {{"node1", 2}});
    r.withSet = false;
    EXPECT_EQ(serve(r), -99);
    EXPECT_EQ(logged("H_STATUS_UPDATE: Error receiving step " + id + " (dispatched at"), 1);
    // The same cut request is sent again as accounting; without the code 158, serve leaves out the
    // dispatch time too.
    r.code = 160;
    EXPECT_EQ(serve(r), -99);
    EXPECT_EQ(logged("H_ACCT_UPDATE: Error receiving step " + id + " accounting from Startd on node1."), 1);
    EXPECT_EQ(statusOf(id, "node1"), 1);
    EXPECT_TRUE(sent().empty());
}

// ---- the master port ------------------------------------------------------------------

TEST_F(HierStatusTest, TheMasterPortGoesOutOnceAllMachinesAreReadyAndThePortIsKnown) {
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PENDING, {"node1", "node2", "node3"}, 1, true);
    // Setting the port directly sends nothing; the reports that follow have to trigger it.
    find(id)->masterPort = 7100;
    EXPECT_EQ(serve(status(id, {{"node1", 2}, {"node2", 2}})), 1);
    EXPECT_TRUE(sent().empty()); // node3 is not ready yet
    // Two ready machines in one report: one send, after both are applied.
    EXPECT_EQ(serve(status(id, {{"node3", 2}, {"node2", 2}})), 1);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].what, "port 7100@node1 " + id);
    // The port belongs to the step's first machine but is sent to all three, node1 included.
    EXPECT_EQ(sent()[0].to, (Names{"node1", "node2", "node3"}));
}

TEST_F(HierStatusTest, TheMasterPortWaitsForTheLaterOfReadyMachinesAndMpichReady) {
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PENDING, {"node1", "node2"}, 1, true);
    ScheddStep* ss = find(id);
    EXPECT_EQ(serve(status(id, {{"node1", 2}, {"node2", 2}})), 1);
    EXPECT_TRUE(sent().empty()); // no port told yet
    // The step is locked around setting the port and the call, as for every direct call of
    // tryToSendMasterPort in these tests.
    ss->Lock("test");
    ss->masterPort = 7200;
    // The machines were ready before the port was known, so this call, and not a report, completes
    // the pair of conditions.
    daemon_->tryToSendMasterPort(ss);
    ss->UnLock("test");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].what, "port 7200@node1 " + id);
    // A step that is not parallel never sends one; nor does one flagged
    // but whose machines are not all ready.
    const std::string serial = addStep(2, Step::STARTING, {"node1"}, 2);
    const std::string half = addStep(3, Step::STARTING, {"node1", "node2"}, 2, true);
    for (const std::string& other : {serial, half}) {
        ScheddStep* o = find(other);
        o->Lock("test");
        o->masterPort = 7300;
        // Node2 goes back to 1, so this step has the flag and a port but not all its machines
        // ready. The serial step has the port and a ready machine but no flag.
        if (other == half) o->step->machineStatus(string("node2"))->update(1);
        daemon_->tryToSendMasterPort(o);
        o->UnLock("test");
    }
    // Still only the message for the first step: neither of the other two added one.
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(HierStatusTest, AMasterPortThatCannotLeaveRejectsTheStep) {
    const std::string id = addStep(1, Step::STARTING, {"node1", "node2"}, 2, true);
    ScheddStep* ss = find(id);
    // The starter now answers -1, as if its thread could not be started.
    threadFails_ = true;
    ss->Lock("test");
    ss->masterPort = 7400;
    daemon_->tryToSendMasterPort(ss);
    ss->UnLock("test");
    ASSERT_EQ(rejected_.size(), 1u);
    // rfind from position 0 compares only the start of the text, so the wording after the step's
    // id is left open. The rejection names node1, the first machine.
    EXPECT_EQ(rejected_[0].rfind(id + " on node1: Sending Master Port Hierarchically for Job (" + id + ")", 0), 0u)
        << rejected_[0];
}

TEST_F(HierStatusTest, AJobStatusOfReadyFromTheLastMachineSendsTheMasterPort) {
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PENDING, {"node1", "node2"}, 1, true);
    const std::string serial = addStep(2, Step::PENDING, {"node1"}, 1);
    // Both steps know their port from the start, so only readiness and the parallel flag decide
    // what is sent.
    find(id)->masterPort = 7500;
    find(serial)->masterPort = 7500;
    // JobStatus (63): one machine's status.
    auto report = [&](const std::string& step, const char* from) {
        nettest::StreamPair p;
        TqStream& s = *p.peer;
        tqwire::encode(s);
        EXPECT_TRUE(tqwire::writeHeader(s, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, 63), 204));
        string sid(step.c_str());
        int dispatch = T;
        EXPECT_TRUE(s.route(sid) && s.route(dispatch));
        auto* st = new Status;
        // The reference is held while the status is written to the stream and released afterwards,
        // which ends its life here.
        st->get_ref("test");
        st->update(2);
        Element* e = st;
        EXPECT_TRUE(tq_route_item(s, e));
        st->rel_ref("test");
        return runReport(p, {}, &CommandDriver<StatusUpdateInboundTransaction>::run, from);
    };
    // Node2 is still at 1, so the port has to wait for the last report below.
    EXPECT_EQ(report(id, "node1"), 1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(report(serial, "node1"), 1);
    EXPECT_TRUE(sent().empty()); // not an MPICH step
    EXPECT_EQ(report(id, "node2"), 1);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].what, "port 7500@node1 " + id);
}

// ---- 160 ---------------------------------------------------------------------------

TEST_F(HierStatusTest, EveryMachineCountOfAccountingReportsRecomputesTheUsage) {
    const std::string id = addStep(1, Step::RUNNING, {"node1", "node2", "node3"}, 4);
    auto usage = [&] {
        ScheddStep* ss = find(id);
        // The pair is the step's total of user seconds and the number of machine reports counted
        // since the last total was made.
        return std::make_pair(ss->step->usage.userSec, ss->acctCount);
    };
    EXPECT_EQ(serve(acct(id, {{"node1", 10}, {"node2", 20}})), 1);
    // Two reports are counted, but the step has three machines, so the total is still 0.
    EXPECT_EQ(usage(), std::make_pair(0, 2));
    // An unknown machine neither counts nor is removed; strangers are refused.
    EXPECT_EQ(serve(acct(id, {{"node9", 500}})), 1);
    EXPECT_EQ(serve(acct(id, {{"node3", 900}}, "other")), -1);
    EXPECT_EQ(serve(acct("node1.8.0", {{"node1", 900}})), -1);
    EXPECT_EQ(usage(), std::make_pair(0, 2));
    // The third counted machine completes the round: 10 + 20 + 30 = 60, and the count returns to
    // 0.
    EXPECT_EQ(serve(acct(id, {{"node3", 30}})), 1);
    EXPECT_EQ(usage(), std::make_pair(60, 0)); // the third
    // All three arrive in one report and complete a round at once. Each machine's new figure
    // replaces its old one, so the total is 15 + 20 + 30 = 65, not 60 + 65.
    EXPECT_EQ(serve(acct(id, {{"node1", 15}, {"node2", 20}, {"node3", 30}}, "node3")), 1);
    EXPECT_EQ(usage(), std::make_pair(65, 0)); // the sixth; node1's share replaced
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(logged("H_ACCT_UPDATE: " + id + " Cannot find status object for machine node9."), 1);
    EXPECT_EQ(logged("H_ACCT_UPDATE: Could not find corresponding ScheddStep for node1.8.0 ."), 1);
}

// ---- 164, 166 with the daemon's own operations ----------------------------------------

TEST_F(HierStatusTest, MpichReadyAndTerminateReachTheMasterPortAndTheStepRemoval) {
    // Both machines stand at 2, so for the master port only the port number is still to come.
    const std::string id = addStep(1, Step::RUNNING, {"node1", "node2"}, 2, true);
    // Sends one request whose body the caller writes after the step's id. No answer is read, so
    // the tests judge these requests by the step's state and by what was sent.
    auto request = [&](int code, const char* from, const std::function<void(TqStream&)>& body) {
        nettest::StreamPair p;
        TqStream& s = *p.peer;
        tqwire::encode(s);
        EXPECT_TRUE(tqwire::writeHeader(s, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, code), 204));
        string sid(id.c_str());
        EXPECT_TRUE(s.route(sid));
        body(s);
        EXPECT_TRUE(tqwire::endRecord(s));
        uint32_t route = 0;
        int version = 0;
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        if (code == 164)
            CommandDriver<MpichReadyInboundTransaction>::run(*p.ours, Machine::get_machine(from), nullptr);
        else
            CommandDriver<MpichTerminateStepInboundTransaction>::run(*p.ours, Machine::get_machine(from), nullptr);
    };
    auto port = [](int v) {
        return [v](TqStream& s) {
            // route also reads into its argument when the stream decodes, so it needs a variable;
            // the captured v is constant inside the lambda.
            int x = v;
            s.route(x);
        };
    };
    auto text = [](const char* v) {
        return [v](TqStream& s) {
            string x(v);
            s.route(x);
        };
    };
    // "other" is in the cluster but not one of the step's machines: neither its port nor its
    // termination may have an effect.
    request(164, "other", port(6000));
    request(166, "other", text("forged"));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(find(id)->step->state(), Step::RUNNING);
    // The port is stored and sent within the same request, because all machines were ready before
    // it.
    request(164, "node1", port(6100));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].what, "port 6100@node1 " + id);
    EXPECT_EQ(sent()[0].to, (Names{"node1", "node2"}));
    // Any machine of the step may end it, here the second. The step goes to REMOVE_PENDING and one
    // message goes to both machines.
    request(166, "node2", text("rank 1 exited"));
    EXPECT_EQ(find(id)->step->state(), Step::REMOVE_PENDING);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].what, "53");
    EXPECT_EQ(sent()[1].to, (Names{"node1", "node2"}));
}

} // namespace
