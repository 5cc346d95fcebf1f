// The step's life run against a stand-in for the daemon: everything the
// operations ask of it goes through StepHost, so a step ends its job, and a
// drained schedd refuses a start, with no daemon object in the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedd/ScheddHierSend.h"
#include "schedd/ScheddParams.h"
#include "schedd/history/ScheddHistory.h"
#include "schedd/model/schedd_test_util.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/steps/ScheddSteps.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/JobKeys.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/trans/TransAction.h"

namespace {

class FakeHost : public StepHost {
public:
    explicit FakeHost(ScheddTrees& trees) : trees_(trees) {}
    ~FakeHost() override {
        for (auto& q : toSchedds) q.second->rel_ref(nullptr);
    }

    const ScheddParams& params() override { return params_; }
    const char* programName() override { return "Talvo_schedd"; }
    int drainState() override { return drain; }
    void activeStepChanged() override { ++changes; }
    int resetCM() override {
        calls.push_back("resetCM");
        return 1;
    }
    int queueToNegotiator(OutboundTransAction* tx) override {
        calls.push_back("cm " + std::to_string(tx->command()));
        // The queue owns the request in every case.
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 1;
    }
    // Kept (one reference) for the test to look at.
    int queueToClusterSchedd(const char* host, OutboundTransAction* tx) override {
        tx->get_ref(nullptr);
        toSchedds.emplace_back(host, tx);
        return 1;
    }
    JobQueue* jobQueue() override { return nullptr; }
    void updateJobQueue(ZmStep*) override { calls.push_back("jobq"); }
    ReservationQueue* reservationQueue() override { return nullptr; }
    void clearSpoolDirectory(Job*, int removeAll) override { calls.push_back("spool " + std::to_string(removeAll)); }
    void deleteJob(Job* job) override {
        calls.push_back("delete");
        trees_.deleteJob(job);
    }
    std::string spoolDirectory() override { return "/nonexistent"; }
    std::mutex& ckptFileListLock() override { return ckpt_; }
    void notifyUser(ScheddStep*, OwnerMail::MailId id, Step::state_code state) override {
        calls.push_back("mail " + std::to_string(id) + " " + std::to_string(state));
    }
    OwnerMail& ownerMail() override { return mail_; }
    JobKeys& jobKeys() override { return keys_; }
    int numberOfNetworks() override { return 1; }
    int startTerminationThread(void (*fn)(void*, void*), void* owner, ScheddJob* job) override {
        threads_.push_back({fn, owner, job});
        return 7;
    }
    // Runs the termination threads asked for (outside every step lock, as a
    // thread of its own would).
    void runThreads() {
        auto pending = std::move(threads_);
        threads_.clear();
        for (auto& t : pending) t.fn(t.owner, t.job);
    }
    bool called(const std::string& c) const {
        for (auto& x : calls)
            if (x == c) return true;
        return false;
    }

    ScheddParams& mutableParams() { return params_; }

    int drain = 0;
    int changes = 0;
    std::vector<std::pair<std::string, OutboundTransAction*>> toSchedds;
    std::vector<std::string> calls;

private:
    struct Thread {
        void (*fn)(void*, void*);
        void* owner;
        ScheddJob* job;
    };
    ScheddTrees& trees_;
    ScheddParams params_;
    std::mutex ckpt_;
    OwnerMail mail_;
    JobKeys keys_;
    std::vector<Thread> threads_;
};

class StepsHostTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        steps_.wire({host_, sender_, history_});
    }
    void TearDown() override {
        steps_.unwireProcessHooks();
        for (ZmJob* j : jobs_) {
            trees_.deleteJob(j);
            j->rel_ref("test");
        }
        ScheddModelTest::TearDown();
    }
    // A job s.N of the central manager's scheduling whose step 0 is Idle;
    // answers its record (the tree keeps it).
    ScheddStep* insertIdle(int number) {
        ZmJob* j = makeJob("s", number);
        jobs_.push_back(j);
        EXPECT_EQ(trees_.insertJob(j, 0), 0);
        ScheddStep* ss = trees_.findStep(string(("s." + std::to_string(number) + ".0").c_str()), "test");
        ss->rel_stepRef("test");
        return ss;
    }
    bool inTrees(int number) {
        ScheddJob* sj = trees_.findJob(string(("s." + std::to_string(number)).c_str()));
        if (sj) sj->rel_ref("test");
        return sj != nullptr;
    }

    ScheddTrees trees_;
    FakeHost host_{trees_};
    ScheddHierSender sender_;
    ScheddHistory history_{{"Talvo_schedd", [] { return false; }, [] { return std::string("schedhost"); }}};
    ScheddSteps steps_{trees_};
    std::vector<ZmJob*> jobs_;
};

// Removed on request with no machine to tell: the step completes as
// Removed, the central manager hears it (8), the owner gets the completion
// mail, and the job's termination thread ends the job: its spool files go
// and it leaves the trees.
TEST_F(StepsHostTest, ARemovedStepEndsItsJobThroughTheHostAlone) {
    ScheddStep* ss = insertIdle(1);
    ss->Lock("test");
    steps_.end().doJobRemoveCommand(ss, nullptr);
    EXPECT_EQ(ss->step->state(), Step::REMOVED);
    ss->UnLock("test");
    EXPECT_TRUE(host_.called("cm 8"));
    EXPECT_TRUE(
        host_.called("mail " + std::to_string(OwnerMail::MAIL_COMPLETION) + " " + std::to_string(Step::REMOVED)));
    EXPECT_GT(host_.changes, 0);
    EXPECT_TRUE(inTrees(1));
    host_.runThreads();
    EXPECT_TRUE(host_.called("spool 1"));
    EXPECT_TRUE(host_.called("delete"));
    EXPECT_FALSE(inTrees(1));
    EXPECT_EQ(steps_.jobEnd().pendingTerminations(), 0u);
}

// A start order while the schedd is drained: refused, the step back to Idle
// with CMReject (11) and no reject counted nor mail sent.
TEST_F(StepsHostTest, ADrainedHostRefusesTheStartWithoutCountingIt) {
    ScheddStep* ss = insertIdle(2);
    host_.drain = 1;
    ss->Lock("test");
    EXPECT_EQ(steps_.start().initiateStepStart(ss, ss->step), -1);
    EXPECT_EQ(ss->step->state(), Step::IDLE);
    EXPECT_EQ(ss->reject_count, 0);
    ss->UnLock("test");
    EXPECT_TRUE(host_.called("cm 11"));
    for (const std::string& c : host_.calls) EXPECT_NE(c.rfind("mail ", 0), 0u) << c;
}

// A checkpoint result of an order from another cluster goes to the inbound
// schedd that passed the order on, as its remote parameters name it, and
// only when that host is a schedd of this cluster: one RemoteCkptUpdate
// (146) to its stream port with the update and a reference on the remote
// parameters.  A schedd of the other cluster (where results went before),
// a host of no cluster or an empty name get nothing, and the caller is told.
TEST_F(StepsHostTest, ARemoteCheckpointResultGoesOnlyToAScheddOfThisCluster) {
    TqClusterSchedds local;
    local.name = "beta";
    local.schedds = {"bs1.beta.example", "bs2.beta.example"};
    TqClusterSchedds east;
    east.name = "east";
    east.schedds = {"es1.east.example"};
    TqClusterSchedds::configure(local, {east});
    auto& toInbound = steps_.ckpt().hooks.toInboundSchedd;
    ASSERT_TRUE(toInbound);

    auto* u = new CkptUpdateData;
    u->get_ref("test");
    u->stepId = "es1.east.example.4.0";
    u->event = CkptUpdateData::FAILED;
    u->text = "step has no machines";
    auto* r = new RemoteCmdParms;
    r->get_ref("test");
    r->localOutboundSchedd = "es1.east.example";
    r->remoteInboundSchedd = "bs2.beta.example";
    r->origCluster = "east";

    for (const char* other : {"es1.east.example", "elsewhere.example", ""}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(toInbound(other, r, u));
    }
    EXPECT_TRUE(host_.toSchedds.empty());

    ASSERT_TRUE(toInbound("bs2.beta.example", r, u));
    ASSERT_EQ(host_.toSchedds.size(), 1u);
    EXPECT_EQ(host_.toSchedds[0].first, "bs2.beta.example");
    auto* tx = dynamic_cast<RemoteCkptUpdateOutboundTransaction*>(host_.toSchedds[0].second);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->command(), 146);
    EXPECT_EQ(tx->senderKind(), TQ_KIND_SCHEDD);
    EXPECT_EQ(tx->receiverKind(), TQ_KIND_SCHEDD);
    EXPECT_EQ(tx->update, u);
    EXPECT_EQ(tx->remote, r);
    EXPECT_EQ(std::string(tx->update->stepId.c_str()), "es1.east.example.4.0");
    EXPECT_EQ(tx->update->event, CkptUpdateData::FAILED);
    EXPECT_EQ(std::string(tx->update->text.c_str()), "step has no machines");
    EXPECT_EQ(std::string(tx->remote->remoteInboundSchedd.c_str()), "bs2.beta.example");
    // The request holds its own references: the caller's go, the records stay.
    EXPECT_GT(u->rel_ref("test"), 0);
    EXPECT_GT(r->rel_ref("test"), 0);
    TqClusterSchedds::clear();
}

} // namespace
