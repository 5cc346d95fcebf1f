// JobStatus (63) through the request frame: the acknowledgement by step,
// machine, status and dispatch time, the networks record after 99, the
// transition filter under the step lock, and a request cut short.
#include <gtest/gtest.h>
#include <poll.h>

#include <optional>
#include <string>

#include "schedd/requests/requests_test_util.h"
#include "schedd/requests/startd.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/record/StreamOps.h"

namespace {

constexpr int T = 1766350000;

class StatusUpdateTest : public ScheddRequestsTest {
protected:
    void SetUp() override {
        ScheddRequestsTest::SetUp();
        // Requests to the central manager stay queued.
        daemon_->drainNegotiator();
        // A job whose steps all ended stays in the trees for the checks: its
        // termination thread is not run.
        daemon_->terminationThreadStarter = [](void (*)(void*), void* job) {
            static_cast<ScheddJob*>(job)->rel_ref("test");
            return 0;
        };
    }

    // A stored job node1.N whose step 0 is in `state` on node1 at `status`.
    std::string addStep(int number, int state, int status, time_t dispatch = T) {
        return storeStep(number, state, {"node1"}, status, dispatch);
    }
    ScheddStep* find(const std::string& id) {
        ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
        if (ss) ss->rel_stepRef("test"); // the tree keeps it
        return ss;
    }
    int statusOf(const std::string& id) { return find(id)->step->machineStatus(string("node1"))->state(); }
    int stateOf(const std::string& id) { return find(id)->step->state(); }

    struct Report {
        std::string step;
        int dispatch = T;
        int code = 2;
        bool withStatus = true;
        std::optional<int> networks; // the record after 99
        const char* from = "node1";
        int smt = Status::SMT_UNKNOWN; // what the status carries
    };
    static Report rep(const std::string& step, int dispatch = T, int code = 2, bool withStatus = true,
                      std::optional<int> networks = {}, const char* from = "node1") {
        Report r;
        r.step = step;
        r.dispatch = dispatch;
        r.code = code;
        r.withStatus = withStatus;
        r.networks = networks;
        r.from = from;
        return r;
    }
    // The peer's request; the acknowledgement it reads back, or -99 when none
    // came.
    int serve(const Report& r) {
        nettest::StreamPair p;
        EXPECT_TRUE(p.ours && p.peer);
        TqStream& s = *p.peer;
        tqwire::encode(s);
        EXPECT_TRUE(tqwire::writeHeader(s, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, 63), 204));
        string id(r.step.c_str());
        int dispatch = r.dispatch;
        EXPECT_TRUE(s.route(id) && s.route(dispatch));
        if (r.withStatus) {
            auto* st = new Status;
            st->get_ref("test");
            st->update(r.code);
            st->smt = r.smt;
            Element* e = st;
            EXPECT_TRUE(tq_route_item(s, e));
            st->rel_ref("test");
        }
        return runReport(p, r.networks, &CommandDriver<StatusUpdateInboundTransaction>::run, r.from);
    }
};

TEST_F(StatusUpdateTest, NetworksAreAskedForUntilAStartdGivesAPositiveNumber) {
    const std::string id = addStep(1, Step::PENDING, 1);
    EXPECT_EQ(serve(rep(id, T, 1, true, 0)), 99);
    EXPECT_EQ(daemon_->numberOfNetworks(), -1);
    EXPECT_EQ(serve(rep(id, T, 1, true, 4)), 99);
    EXPECT_EQ(daemon_->numberOfNetworks(), 4);
    EXPECT_EQ(serve(rep(id, T, 2)), 1);
    EXPECT_EQ(statusOf(id), 2);
    EXPECT_EQ(stateOf(id), Step::STARTING); // its only machine is ready
}

TEST_F(StatusUpdateTest, ReportsOfAnotherStepMachineOrDispatchAreRefusedAndChangeNothing) {
    daemon_->number_of_networks.store(2);
    const std::string pending = addStep(1, Step::PENDING, 1);
    const std::string undispatched = addStep(2, Step::PENDING, 1, 0);
    const std::string done = addStep(3, Step::RUNNING, 11);
    struct {
        const char* name;
        Report r;
        const char* message;
    } cases[] = {
        {"unknown step", rep("node1.9.0"), "Could not find corresponding ScheddStep for node1.9.0"},
        {"another dispatch", rep(pending, T + 1), "does not match the step dispatch time"},
        {"a dispatch for a step without one", rep(undispatched, T), "the step dispatch time (UNKNOWN)"},
        {"a machine of the cluster not of the step", rep(pending, T, 2, true, {}, "cmhost"),
         "node1.1.0 Cannot find status object for machine cmhost."},
        {"a machine whose status is final", rep(done, T, 4), "Status for machine node1 is already terminated."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(c.r), -1);
        EXPECT_GE(logged(c.message), 1);
    }
    EXPECT_EQ(statusOf(pending), 1);
    EXPECT_EQ(stateOf(pending), Step::PENDING);
    EXPECT_EQ(statusOf(done), 11);
    // A host outside the cluster is refused before the handler: no answer.
    EXPECT_EQ(serve(rep(pending, T, 2, true, {}, "stranger")), -99);
    EXPECT_EQ(statusOf(pending), 1);
}

TEST_F(StatusUpdateTest, AZeroDispatchTimeMatchesAnyStep) {
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PENDING, 1);
    EXPECT_EQ(serve(rep(id, 0, 2)), 1);
    EXPECT_EQ(statusOf(id), 2);
    EXPECT_GE(logged("STATUS_UPDATE: Received step id node1.1.0 (dispatched at UNKNOWN) from Startd on node1."), 1);
}

TEST_F(StatusUpdateTest, TheFilterDropsALateRunningReportAfterTheAcknowledgement) {
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PREEMPT_PENDING, 18);
    EXPECT_EQ(serve(rep(id, T, 4)), 1);
    EXPECT_EQ(statusOf(id), 18);
    EXPECT_EQ(stateOf(id), Step::PREEMPT_PENDING);
    EXPECT_EQ(logged("STATUS_UPDATE: The received step status will be ignored."), 1);
    // A complete report from the same machine goes through.
    EXPECT_EQ(serve(rep(id, T, 11)), 1);
    EXPECT_EQ(statusOf(id), 11);
}

TEST_F(StatusUpdateTest, ARequestCutShortIsNotAnswered) {
    const std::string id = addStep(1, Step::PENDING, 1);
    EXPECT_EQ(serve(rep(id, T, 2, false)), -99);
    EXPECT_EQ(logged("STATUS_UPDATE: Error receiving step node1.1.0 (dispatched at"), 1);
    EXPECT_EQ(statusOf(id), 1);
}

TEST_F(StatusUpdateTest, EveryPathGivesTheStepReferenceBack) {
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PENDING, 1);
    const int refs = find(id)->display_ref();
    EXPECT_EQ(serve(rep(id, T + 1)), -1); // refused after the look-up
    EXPECT_EQ(find(id)->display_ref(), refs);
    daemon_->number_of_networks.store(-1);
    EXPECT_EQ(serve(rep(id, T, 1)), 99); // no networks record follows
    EXPECT_EQ(logged("PQE: STATUS_UPDATE: Error receiving num_network for step node1.1.0."), 1);
    EXPECT_EQ(find(id)->display_ref(), refs);
    daemon_->number_of_networks.store(2);
    EXPECT_EQ(serve(rep(id, T, 1)), 1); // applied
    EXPECT_EQ(find(id)->display_ref(), refs);
}

// Every report the handler applies leaves the SMT value of the machine's
// updated status in the step's SMT record, whatever its state; a refused or
// filtered report leaves the record as it was.
TEST_F(StatusUpdateTest, AnAppliedReportRecordsTheMachinesSmtValueInTheStep) {
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PENDING, 1);
    auto smt = [&](int code, int value, int dispatch = T, const char* from = "node1") {
        Report r = rep(id, dispatch, code, true, {}, from);
        r.smt = value;
        return r;
    };
    struct {
        const char* name;
        Report r;
        int ack;
        int record; // node1's SMT value in the step afterwards
    } cases[] = {
        {"pending, SMT off", smt(1, Status::SMT_OFF), 1, Status::SMT_OFF},
        {"ready, SMT on", smt(2, Status::SMT_ON), 1, Status::SMT_ON},
        {"another dispatch", smt(4, Status::SMT_OFF, T + 1), -1, Status::SMT_ON},
        {"a machine of the cluster not of the step", smt(4, Status::SMT_OFF, T, "cmhost"), -1, Status::SMT_ON},
        {"running, from a startd that sends none", smt(4, Status::SMT_UNKNOWN), 1, Status::SMT_UNKNOWN},
        {"running again, SMT on", smt(4, Status::SMT_ON), 1, Status::SMT_ON},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(c.r), c.ack);
        ZmStep* step = find(id)->step;
        EXPECT_EQ(step->smtStatus(string("node1")), c.record);
        EXPECT_EQ(step->smtMachines.size(), 1);
        EXPECT_EQ(step->smtStatus(string("cmhost")), Status::SMT_UNKNOWN);
    }
    // A machine whose status is final reports nothing more.
    const std::string done = addStep(2, Step::RUNNING, 11);
    Report late = rep(done, T, 4);
    late.smt = Status::SMT_ON;
    EXPECT_EQ(serve(late), -1);
    EXPECT_EQ(find(done)->step->smtMachines.size(), 0);
}

TEST_F(StatusUpdateTest, AReportTheFilterDropsLeavesTheSmtRecordAlone) {
    daemon_->number_of_networks.store(2);
    const std::string id = addStep(1, Step::PREEMPT_PENDING, 18);
    Report r = rep(id, T, 4);
    r.smt = Status::SMT_ON;
    EXPECT_EQ(serve(r), 1);
    EXPECT_EQ(logged("STATUS_UPDATE: The received step status will be ignored."), 1);
    EXPECT_EQ(find(id)->step->smtMachines.size(), 0);
    EXPECT_EQ(find(id)->step->machineStatus(string("node1"))->smt, Status::SMT_UNKNOWN);
}

} // namespace
