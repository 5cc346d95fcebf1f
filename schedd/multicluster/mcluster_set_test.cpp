// The schedd's multi-cluster objects follow the configuration, and every
// request handed to them is queued or dropped, never lost.
#include <gtest/gtest.h>

#include <atomic>

#include "schedd/multicluster/ScheddMCluster.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/trans/MachineQueue.h"

namespace {

std::atomic<int> g_deleted{0};

struct Probe : OutboundTransAction {
    Probe() : OutboundTransAction(144, TQ_SOCK_STREAM) {}
    ~Probe() override { ++g_deleted; }
    void do_command() override { setStatus(0); }
    int reInit(int) override { return GIVE_UP; }
};

Machine* makeTqMachine(const char* name) { return new TqMachine(name); }

ScheddParams twoRemotes() {
    ScheddParams p;
    p.multiCluster = true;
    p.sslPort = 9607;
    p.negotiatorPort = 9614;
    p.scheddHosts = {"a1"};
    p.localInboundSchedds = {"a1"};
    p.remoteClusters = {{"beta", {"bcm", "bcm2"}, {"b1", "b2"}, {"b2"}, {}}, {"gamma", {"gcm"}, {"g1"}, {}, {}}};
    return p;
}

class MClusterSet : public ::testing::Test {
protected:
    void SetUp() override {
        g_deleted = 0;
        Machine::setTestResolver({});
        Machine::_allocFcn = &makeTqMachine;
    }
    void TearDown() override {
        Machine::clearIndex();
        Machine::_allocFcn = nullptr;
        Machine::clearTestResolver();
    }
};

} // namespace

TEST_F(MClusterSet, ObjectsAndQueuesFollowTheConfiguration) {
    ScheddMClusterSet set;
    set.configure(twoRemotes(), "alpha", nullptr);
    EXPECT_EQ(set.localName(), "alpha");
    EXPECT_EQ(set.remoteNames(), (std::vector<std::string>{"beta", "gamma"}));

    ScheddMCluster* local = set.local();
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->isLocalCluster());
    EXPECT_EQ(local->name(), "alpha");
    EXPECT_EQ(local->cmQueue(), nullptr); // the local manager has the daemon's queues
    local->rel_ref("test");

    ScheddMCluster* beta = set.ofManager("bcm");
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(beta->clusterName(), "beta");
    ASSERT_NE(beta->cmQueue(), nullptr);
    EXPECT_EQ(beta->cmQueue()->host(), "bcm"); // the first central manager
    EXPECT_EQ(beta->cmQueue()->port(), 9614);
    beta->rel_ref("test");
    EXPECT_EQ(set.ofManager("b1"), nullptr); // a schedd is no central manager
    EXPECT_EQ(set.find("delta"), nullptr);

    // The library's look-ups see the same clusters.
    SimpleVector<TqMachine*> list(0, 5);
    string error;
    ASSERT_EQ(getRemoteInboundScheddList(string("beta"), list, error), 0);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]->name(), string("b2"));
    auto* a1 = dynamic_cast<TqMachine*>(Machine::get_machine("a1"));
    EXPECT_EQ(a1->amIInboundMachine("gamma"), 1);

    // A request to a cluster that is not configured is dropped; one to a
    // configured cluster waits on its queue, and goes back when the cluster
    // leaves the configuration.
    EXPECT_EQ(set.queueCM("delta", new Probe), 0);
    EXPECT_EQ(g_deleted.load(), 1);
    ScheddMCluster* gamma = set.find("gamma");
    ASSERT_NE(gamma, nullptr);
    gamma->drainCM();
    EXPECT_TRUE(gamma->cmDrained());
    gamma->rel_ref("test");
    EXPECT_EQ(set.queueCM("gamma", new Probe), 1);
    EXPECT_EQ(g_deleted.load(), 1);
    ScheddParams p = twoRemotes();
    p.remoteClusters.pop_back();
    set.configure(p, "alpha", nullptr);
    EXPECT_EQ(g_deleted.load(), 2);
    EXPECT_EQ(set.find("gamma"), nullptr);
    TqClusterSchedds::clear();
}

TEST_F(MClusterSet, ScheddQueuesGoToTheSslPortAndStopWithTheSet) {
    ScheddMClusterSet set;
    set.configure(twoRemotes(), "alpha", nullptr);
    Machine* b1 = Machine::get_machine("b1");
    MachineQueue* q = set.scheddQueue(b1);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->host(), "b1");
    EXPECT_EQ(q->port(), 9607);
    EXPECT_EQ(set.scheddQueue(b1), q); // one per schedd
    EXPECT_EQ(set.scheddQueue(nullptr), nullptr);
    EXPECT_EQ(set.queueToSchedd(nullptr, new Probe), 0);
    EXPECT_EQ(g_deleted.load(), 1);

    // Without an SSL port there is no way to another cluster's schedd.
    ScheddParams noSsl = twoRemotes();
    noSsl.sslPort = 0;
    set.configure(noSsl, "alpha", nullptr);
    EXPECT_EQ(set.scheddQueue(b1), nullptr);
    set.configure(twoRemotes(), "alpha", nullptr);

    set.shutdown();
    EXPECT_EQ(set.queueToSchedd(b1, new Probe), 0);
    EXPECT_EQ(g_deleted.load(), 2);
    set.release("test");
    EXPECT_EQ(set.find("beta"), nullptr);
}

// A step's report for its own cluster is never "not up": its central
// manager hears of the step through the local report.  A remote cluster gets
// the report while it is up, an unknown one never.
TEST_F(MClusterSet, AStepReportGoesByTheClustersRoute) {
    using Route = ScheddMClusterSet::ReportRoute;
    ScheddMClusterSet set;
    set.configure(twoRemotes(), "alpha", nullptr);
    ScheddMCluster* gamma = set.find("gamma");
    ASSERT_NE(gamma, nullptr);
    gamma->set_cluster_up(0);
    gamma->rel_ref("test");
    struct Case {
        const char* cluster;
        Route route;
    };
    for (const Case& c : {Case{"alpha", Route::Local}, Case{"beta", Route::Remote}, Case{"gamma", Route::Down},
                          Case{"delta", Route::Unknown}})
        EXPECT_EQ(set.reportRoute(c.cluster), c.route) << c.cluster;
    // The local cluster stays its own even when its record says it is down.
    ScheddMCluster* local = set.local();
    ASSERT_NE(local, nullptr);
    local->set_cluster_up(0);
    local->rel_ref("test");
    EXPECT_EQ(set.reportRoute("alpha"), Route::Local);
    set.release("test");
}
