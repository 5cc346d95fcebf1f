// DistributeJob (173) across a restart of the job's schedd: the copies'
// "pending" marks are stored before the answer and before any copy is
// queued, the end of each copy's send clears its mark and rewrites the
// steps, and a restart queues exactly the copies still marked.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/ConfigStanzas.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/model/schedd_test_util.h"
#include "schedd/multicluster/ScaleAcross.h"
#include "schedd/requests/multicluster_outbound.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/machine/TqMachine.h"

namespace {

// Alpha's schedd: beta and gamma have one inbound schedd each (b1, g1),
// delta is configured without one, omega is not configured.  Keeps the
// copies queued, the DistributeFails and, per store of the job, every mark.
class DistributionHost : public ScaleAcrossHost {
public:
    ~DistributionHost() override {
        for (auto* tx : requests) tx->rel_ref("queue");
    }
    ScheddJob* job = nullptr;
    bool queueRefuses = false;
    std::vector<std::string> queued; // "cluster@schedd"
    std::vector<SubmitRemoteJobOutboundTransaction*> requests;
    std::vector<std::string> fails;  // "step cluster"
    std::vector<std::string> stores; // the marks at each store
    // What a store found: "step:cluster=mark ..." over every step.
    static std::string marks(Job& j) {
        std::string out;
        UiList<Step>::cursor_t sc = nullptr;
        for (Step* st = j.getFirstJobStep(sc); st; st = j.getNextJobStep(sc)) {
            auto* zs = dynamic_cast<ZmStep*>(st);
            ZmStep::cursor_t cur = nullptr;
            for (StepClusterObject* c = zs->firstStepCluster(cur); c; c = zs->nextStepCluster(cur)) {
                if (!out.empty()) out += " ";
                out += std::to_string(st->number) + ":" + c->name.c_str() + "=" +
                       std::to_string(zs->clusterAttribute(cur)->copyState);
            }
        }
        return out;
    }

    ScheddStep* findStep(const std::string&, const char*) override { return nullptr; }
    ScheddJob* findJob(const std::string& id) override {
        if (!job || id != job->jobId().c_str()) return nullptr;
        job->get_ref("host");
        return job;
    }
    int initiateStepStart(ScheddStep*, ZmStep*) override { return 1; }
    void vacateStep(ScheddStep*) override {}
    void tellCM(ScheddStep*, int, const std::string*) override {}
    void storeStep(ZmStep*) override {}
    std::string localClusterName() override { return "alpha"; }
    std::vector<std::string> remoteClusterNames() override { return {"beta", "gamma", "delta"}; }
    bool remoteClusterConfigured(const std::string& name) override {
        return name == "beta" || name == "gamma" || name == "delta";
    }
    int clusterFlags(const std::string&) override { return TqMCluster::kUp; }
    int setClusterUp(const std::string&, bool) override { return 1; }
    void requestRemoteCMContact(const std::string&) override {}
    int queueCM(const std::string&, OutboundTransAction* tx) override { return drop(tx); }
    int queueNegotiator(OutboundTransAction* tx) override {
        if (auto* f = dynamic_cast<DistributeFailOutboundTransaction*>(tx))
            fails.push_back(std::string(f->stepId.c_str()) + " " + f->cluster.c_str());
        return drop(tx);
    }
    int queueToSchedd(TqMachine* m, OutboundTransAction* tx) override {
        auto* r = dynamic_cast<SubmitRemoteJobOutboundTransaction*>(tx);
        if (queueRefuses || !r) {
            drop(tx);
            return 0;
        }
        r->get_ref("queue");
        requests.push_back(r);
        queued.push_back(std::string(r->distributeCluster.c_str()) + "@" + m->name().c_str());
        return 1;
    }
    int inboundSchedds(const std::string& cluster, SimpleVector<TqMachine*>& out) override {
        if (cluster != "beta" && cluster != "gamma") return 0;
        out[0] = dynamic_cast<TqMachine*>(Machine::get_machine(cluster == "beta" ? "b1" : "g1"));
        return 0;
    }
    void clearJobQueueKey(int) override {}
    int storeJob(ScheddJob* sj) override {
        stores.push_back(marks(*sj->job));
        return 0;
    }

private:
    static int drop(OutboundTransAction* tx) {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 1;
    }
};

class Distribution : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        ZmJob* j = makeJob("a1", 7, {0, 1});
        for (int i = 0; i < 2; ++i) stepOf(j, i)->stepVars().flags |= TQ_STEPVARS_SCALE_ACROSS;
        j->clusterInfo(new ClusterInfo);
        sj_ = new ScheddJob(j);
        sj_->get_ref("test");
        j->rel_ref("test");
        host_.job = sj_;
        host_.queueRefuses = false;
        host_.queued.clear();
        host_.fails.clear();
        host_.stores.clear();
    }
    void TearDown() override {
        host_.job = nullptr;
        for (auto* tx : host_.requests) tx->rel_ref("queue");
        host_.requests.clear();
        sj_->rel_ref("test");
        ScheddModelTest::TearDown();
    }
    // Every step lists `cluster` with the mark `state`.
    void mark(const char* cluster, int state) {
        for (int i = 0; i < 2; ++i) {
            ZmStep* s = stepOf(sj_->job, i);
            ZmStep::cursor_t cur = nullptr;
            if (!s->stepCluster(string(cluster), cur)) {
                s->addStepCluster(new StepClusterObject(string(cluster)));
                s->stepCluster(string(cluster), cur);
            }
            s->clusterAttribute(cur)->copyState = state;
        }
    }
    std::string marks() { return DistributionHost::marks(*sj_->job); }

    DistributionHost host_;
    ScheddJob* sj_ = nullptr;
};

constexpr int P = ZmClusterAttribute::COPY_PENDING;
constexpr int T = ZmClusterAttribute::COPY_TAKEN;

} // namespace

// 173 marks every cluster it sends a copy to in every step and stores the job
// once, before it answers and before any copy is queued; a cluster it cannot
// serve costs a DistributeFail and gets no mark.  The copies are queued only
// when asked (after the answer), each to its cluster's first inbound schedd;
// a copy the queue refuses loses its mark.
TEST_F(Distribution, TheMarksAreStoredBeforeTheAnswerAndTheCopies) {
    ScheddScaleAcross sa(host_);
    DistributionCopies later;
    EXPECT_EQ(sa.distributeJob("a1.7", {"beta", "delta", "gamma", "omega"}, &later), 0);
    EXPECT_EQ(host_.stores, std::vector<std::string>{"0:beta=1 0:gamma=1 1:beta=1 1:gamma=1"});
    EXPECT_EQ(host_.fails, (std::vector<std::string>{"a1.7.0 delta", "a1.7.0 omega"}));
    EXPECT_TRUE(host_.queued.empty());
    ASSERT_EQ(later.copies.size(), 2u);
    EXPECT_STREQ(sj_->job->clusterInfo()->sendingCluster.c_str(), "alpha");

    host_.queueRefuses = false;
    sa.queueCopies(later);
    EXPECT_TRUE(later.copies.empty());
    EXPECT_EQ(host_.queued, (std::vector<std::string>{"beta@b1", "gamma@g1"}));
    for (auto* tx : host_.requests) EXPECT_EQ(tx->distributing, 1);
    EXPECT_EQ(host_.stores.size(), 1u); // queueing changes no mark

    // A queue that does not take the copy: the mark goes, the job is stored.
    host_.queueRefuses = true;
    DistributionCopies again;
    EXPECT_EQ(sa.distributeJob("a1.7", {"gamma"}, &again), 0);
    sa.queueCopies(again);
    EXPECT_EQ(marks(), "0:beta=1 0:gamma=0 1:beta=1 1:gamma=0");
    EXPECT_EQ(host_.stores.back(), marks());

    // No such job: nothing marked or stored.
    const size_t stored = host_.stores.size();
    EXPECT_EQ(sa.distributeJob("a1.8", {"beta"}), 1);
    EXPECT_EQ(host_.stores.size(), stored);
}

// The end of a copy's send: taken leaves the cluster "taken" (kept in the
// steps across a restart until its job map comes), refused or given up
// clears the mark; either rewrites the job.  A second end, an end for a
// cluster without a pending mark, and the end of a job that has gone from
// this schedd change and store nothing.
TEST_F(Distribution, TheEndOfASendClearsTheMarkAndRewritesTheSteps) {
    ScheddScaleAcross sa(host_);
    mark("beta", P);
    mark("gamma", P);
    sa.copyEnded(sj_, "beta", true);
    EXPECT_EQ(marks(), "0:beta=2 0:gamma=1 1:beta=2 1:gamma=1");
    sa.copyEnded(sj_, "gamma", false);
    EXPECT_EQ(marks(), "0:beta=2 0:gamma=0 1:beta=2 1:gamma=0");
    EXPECT_EQ(host_.stores, (std::vector<std::string>{"0:beta=2 0:gamma=1 1:beta=2 1:gamma=1",
                                                      "0:beta=2 0:gamma=0 1:beta=2 1:gamma=0"}));
    sa.copyEnded(sj_, "beta", false);
    sa.copyEnded(sj_, "delta", true);
    EXPECT_EQ(host_.stores.size(), 2u);

    mark("beta", P);
    host_.job = nullptr; // removed meanwhile
    sa.copyEnded(sj_, "beta", true);
    EXPECT_EQ(host_.stores.size(), 2u);
    EXPECT_EQ(marks(), "0:beta=1 0:gamma=0 1:beta=1 1:gamma=0");
}

// A restart: exactly the clusters still marked pending get a copy again
// (taken and unmarked ones do not), the job is noted as sent again (answer 3
// counts as taken), and a marked cluster that can no longer be served gets
// its DistributeFail and loses its mark.
TEST_F(Distribution, ARestartQueuesExactlyTheMarkedCopies) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, int>> marks;
        std::vector<std::string> queued, fails;
        std::string after;
        bool stored, resent;
    } cases[] = {
        {"one pending, one taken, one not marked",
         {{"beta", P}, {"gamma", T}, {"delta", 0}},
         {"beta@b1"},
         {},
         "0:beta=1 0:gamma=2 0:delta=0 1:beta=1 1:gamma=2 1:delta=0",
         false,
         true},
        {"both pending", {{"beta", P}, {"gamma", P}}, {"beta@b1", "gamma@g1"}, {}, "", false, true},
        {"pending for a cluster without inbound schedds",
         {{"delta", P}, {"beta", T}},
         {},
         {"a1.7.0 delta"},
         "0:delta=0 0:beta=2 1:delta=0 1:beta=2",
         true,
         false},
        {"nothing pending", {{"beta", T}}, {}, {}, "0:beta=2 1:beta=2", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        for (auto& [name, state] : c.marks) mark(name, state);
        EXPECT_EQ(distributionPending(*sj_->job), !c.queued.empty() || !c.fails.empty());
        ScheddScaleAcross sa(host_);
        sa.resumeDistribution(sj_);
        EXPECT_EQ(host_.queued, c.queued);
        EXPECT_EQ(host_.fails, c.fails);
        if (!c.after.empty()) {
            EXPECT_EQ(marks(), c.after);
        }
        EXPECT_EQ(!host_.stores.empty(), c.stored);
        EXPECT_EQ(sj_->job->clusterInfo()->resent, c.resent);
        for (auto* tx : host_.requests) EXPECT_EQ(tx->distributing, 1);
    }
}
