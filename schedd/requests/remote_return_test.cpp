// RemoteReturnCmd (136) from another cluster's schedd: answered 1 whatever
// the data say, passed on only for a command of this cluster on a machine
// of this cluster (the passing on itself: cluster.mcluster_send).  The
// answer that settles a job move (code 143, flags 1) also tells the schedd
// of this cluster that held the job (144), and only such a schedd, and only
// when the cluster that answers is the one the job went to (the whole chain:
// cluster.mcluster_move, another cluster's answer: cluster.mcluster_move_end).
#include <gtest/gtest.h>

#include <thread>

#include "schedd/model/schedd_test_util.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/requests/moved_jobs.h"
#include "schedd/requests/multicluster.h"
#include "schedd/requests/remote_cmds.h"
#include "tqrapi/job/ReturnData.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {
class RemoteReturn : public ScheddModelTest {};

// Records the 144 requests; the schedds of this cluster are a1 and a2.
struct MoveHost : ScheddMovedJobHost {
    ScheddTrees trees_;
    std::vector<std::string> told;
    ScheddTrees& trees() override { return trees_; }
    const char* programName() override { return "Talvo_schedd"; }
    std::string localMachineName() override { return "a2"; }
    bool isLocalSchedd(const std::string& h) override { return h == "a1" || h == "a2"; }
    // b1 is beta's schedd, g1 gamma's.
    bool remoteScheddCluster(const std::string& h, std::string* c) override {
        if (h != "b1" && h != "g1") return false;
        *c = h == "b1" ? "beta" : "gamma";
        return true;
    }
    void removeStep(ScheddStep*) override {}
    void mail(const std::string&, const std::string&, const std::string&, const std::string&,
              const std::string&) override {}
    void releaseJob(const std::string&) override {}
    int updateStep(ZmStep*) override { return 0; }
    bool amIOutboundFor(const std::string&) override { return false; }
    int localOutboundSchedds(const std::string&, SimpleVector<TqMachine*>&) override { return 1; }
    int sendMovedJob(ScheddJob*) override { return 1; }
    void forwardMovedJob(ScheddJob*, const SimpleVector<TqMachine*>&) override {}
    void commandReturn(RemoteCmdParms*, int, int, const std::string&) override {}
    bool tellJobSchedd(const std::string& schedd, const std::string& id, int rc) override {
        told.push_back(schedd + " " + id + " " + std::to_string(rc));
        return true;
    }
    // The job queue's view of a kept copy: its answer note when rewritten.
    int updateJob(ZmJob* job) override {
        const ClusterInfo* ci = job->clusterInfo();
        rewritten.push_back(std::to_string(ci->moveAnswered) + " " + std::to_string(ci->moveOutcome) + " " +
                            std::to_string(told.size()));
        return 0;
    }
    void dropForwardedCopy(const std::string& id) override { dropped.push_back(id); }
    std::vector<std::string> rewritten, dropped;
};

// Sends one record as another cluster's schedd (beta's b1 unless named)
// would and runs the handler; the ack.
int deliver(ReturnData* d, const char* from = "b1") {
    nettest::StreamPair p;
    int ack = -1;
    std::thread sender([&] {
        tqwire::encode(*p.peer);
        Element* e = d;
        const uint32_t route = tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD, 136);
        if (tqwire::writeHeader(*p.peer, route, 204) && tq_route_item(*p.peer, e) && tqwire::endRecord(*p.peer)) {
            tqwire::decode(*p.peer);
            tqwire::routeInt(*p.peer, ack);
        }
    });
    uint32_t route = 0;
    int version = 0;
    if (tqwire::readHeader(*p.ours, &route, &version)) {
        RemoteReturnInboundTransaction tx(*p.ours, Machine::get_machine(from));
        tx.do_command();
    }
    sender.join();
    return ack;
}
} // namespace

TEST_F(RemoteReturn, TheAnswerThatSettlesAMoveTellsTheScheddThatHeldTheJob) {
    TqClusterSchedds::configure(TqClusterSchedds{"alpha", {"a1", "a2"}, {}, {}},
                                {TqClusterSchedds{"beta", {"b1"}, {}, {}}});
    Machine::setTestResolver({{"a1", "a1"}, {"a2", "a2"}, {"b1", "b1"}, {"g1", "g1"}, {"stranger", "stranger"}});
    MoveHost host;
    setMovedJobHost(&host);
    struct Case {
        const char* what;
        int code, flags, rc;
        const char* heldBy;
        const char* told; // "" none
        const char* from = "b1";
        bool noted = true; // this schedd sent the move of a1.5 to beta
    } cases[] = {
        {"a move taken by the other cluster", 143, 1, 0, "a1", "a1 a1.5 0"},
        {"a move refused there", 143, 1, -1, "a1", "a1 a1.5 -1"},
        {"the schedd that passes it on holds the job", 143, 1, 0, "a2", "a2 a1.5 0"},
        {"an answer on the way (flags 0)", 143, 0, 0, "a1", ""},
        {"the answer to a submission", 34, 1, 0, "a1", ""},
        {"a holder that is another cluster's schedd", 143, 1, 0, "b1", ""},
        {"no holder named", 143, 1, 0, "", ""},
        {"gamma answers for the move to beta", 143, 1, 0, "a1", "", "g1"},
        {"gamma's failure code for the move to beta", 143, 1, -1, "a1", "", "g1"},
        {"beta answers for a move this schedd did not send", 143, 1, 0, "a1", "", "b1", false},
    };
    for (const Case& c : cases) {
        host.told.clear();
        if (c.noted)
            noteMoveSent("a1.5", "beta");
        else
            forgetMoveSent("a1.5");
        auto* d = new ReturnData;
        d->get_ref("test");
        d->jobId = "a1.5";
        d->code = c.code;
        d->flags = c.flags;
        d->rc = c.rc;
        d->jobScheddHost = c.heldBy;
        d->origCluster = "alpha";
        d->relaySchedd = "a2";
        // A command that cannot be reached: the move is settled all the same.
        d->destHost = "stranger";
        d->socketPort = 9999;
        EXPECT_EQ(deliver(d, c.from), 1) << c.what;
        d->rel_ref("test");
        if (*c.told) {
            ASSERT_EQ(host.told.size(), 1u) << c.what;
            EXPECT_EQ(host.told[0], c.told) << c.what;
        } else {
            EXPECT_TRUE(host.told.empty()) << c.what;
        }
    }
    EXPECT_GE(logged("\"b1\" is no schedd of this cluster"), 1);
    EXPECT_GE(logged("Cluster gamma answered for the move of job a1.5 to cluster beta; the answer is dropped."), 2);
    EXPECT_GE(logged("which this schedd did not send; the answer is dropped."), 1);
    forgetMoveSent("a1.5");
    setMovedJobHost(nullptr);
    Machine::clearTestResolver();
    TqClusterSchedds::clear();
}

TEST_F(RemoteReturn, DataForAnotherClusterOrAStrangerAreDropped) {
    TqClusterSchedds::configure(TqClusterSchedds{"alpha", {"a1"}, {}, {}}, {TqClusterSchedds{"beta", {"b1"}, {}, {}}});
    Machine::setTestResolver({{"a1", "a1"}, {"b1", "b1"}, {"stranger", "stranger"}});
    struct Case {
        const char* what;
        const char* cluster;
        const char* host;
        const char* logged;
    } cases[] = {
        {"for another cluster", "gamma", "a1", "it is for a command of cluster gamma, not of this one"},
        {"to a host outside the cluster", "", "stranger", "host \"stranger\" is no machine of this cluster"},
        {"to no host", "alpha", "", "host \"\" is no machine of this cluster"},
    };
    for (const Case& c : cases) {
        nettest::StreamPair p;
        int ack = -1;
        std::thread sender([&] {
            auto* d = new ReturnData;
            d->get_ref("test");
            d->jobId = "a1.5";
            d->origCluster = c.cluster;
            d->destHost = c.host;
            d->socketPort = 9999;
            d->text = "Job a1.5 has been submitted to cluster \"beta\"\n";
            tqwire::encode(*p.peer);
            Element* e = d;
            const uint32_t route = tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD, 136);
            if (tqwire::writeHeader(*p.peer, route, 204) && tq_route_item(*p.peer, e) && tqwire::endRecord(*p.peer)) {
                tqwire::decode(*p.peer);
                tqwire::routeInt(*p.peer, ack);
            }
            d->rel_ref("test");
        });
        uint32_t route = 0;
        int version = 0;
        ASSERT_TRUE(tqwire::readHeader(*p.ours, &route, &version)) << c.what;
        RemoteReturnInboundTransaction tx(*p.ours, Machine::get_machine("b1"));
        tx.do_command();
        sender.join();
        EXPECT_EQ(ack, 1) << c.what;
        EXPECT_EQ(tx.getStatus(), 1) << c.what;
        EXPECT_EQ(logged(c.logged), 1) << c.what;
        EXPECT_EQ(logged("Passing return data for job a1.5"), 0) << c.what;
    }
    Machine::clearTestResolver();
    TqClusterSchedds::clear();
}

// a2 keeps its copy of a move that a1 forwarded to it: the answer is matched
// by the copy's record (no note of the move in memory, as after a restart),
// noted in the copy before the handler goes on, and the copy goes once a1
// has been told.  A restart tells a1 again for a copy whose answer came, and
// waits for the answer of any other.
TEST_F(RemoteReturn, AForwardedMoveIsSettledFromItsKeptCopy) {
    TqClusterSchedds::configure(TqClusterSchedds{"alpha", {"a1", "a2"}, {}, {}},
                                {TqClusterSchedds{"beta", {"b1"}, {}, {}}});
    Machine::setTestResolver({{"a1", "a1"}, {"a2", "a2"}, {"b1", "b1"}, {"stranger", "stranger"}});
    MoveHost host;
    setMovedJobHost(&host);
    forgetMoveSent("a1.5");
    auto keep = [&](int number, int answered, int rc) {
        ZmJob* j = makeJob("a1", number, {0});
        auto* ci = new ClusterInfo;
        ci->moved = 1;
        ci->transfer = 2;
        ci->originScheddHost = "a1";
        ci->clusterList.insert(string("beta"));
        ci->moveAnswered = answered;
        ci->moveOutcome = rc;
        j->clusterInfo(ci);
        EXPECT_EQ(host.trees().insertJob(j, 1), 0);
        return j;
    };
    ZmJob* copy = keep(5, 0, 0);
    auto* d = new ReturnData;
    d->get_ref("test");
    d->jobId = "a1.5";
    d->code = 143;
    d->flags = 1;
    d->rc = -1;
    d->jobScheddHost = "a1";
    d->origCluster = "alpha";
    d->destHost = "stranger";
    d->socketPort = 9999;
    EXPECT_EQ(deliver(d), 1);
    d->rel_ref("test");
    // Noted (answer 1, rc -1) before a1 was told, then told, then dropped.
    ASSERT_EQ(host.rewritten.size(), 1u);
    EXPECT_EQ(host.rewritten[0], "1 -1 0");
    ASSERT_EQ(host.told.size(), 1u);
    EXPECT_EQ(host.told[0], "a1 a1.5 -1");
    ASSERT_EQ(host.dropped.size(), 1u);
    EXPECT_EQ(host.dropped[0], "a1.5");
    host.trees().deleteJob(copy);
    copy->rel_ref("test");

    // The restart: a1.6's answer came (rc 0), a1.7's did not.
    host.told.clear();
    host.dropped.clear();
    ZmJob* answered = keep(6, 1, 0);
    ZmJob* waiting = keep(7, 0, 0);
    clearLog();
    resumeForwardedMoves(host);
    ASSERT_EQ(host.told.size(), 1u);
    EXPECT_EQ(host.told[0], "a1 a1.6 0");
    EXPECT_EQ(logged("The move of job a1.6 to cluster beta was answered (rc 0) before this schedd stopped"), 1);
    EXPECT_EQ(logged("The copy of job a1.7 stays until cluster beta answers for its move"), 1);
    for (ZmJob* j : {answered, waiting}) {
        host.trees().deleteJob(j);
        j->rel_ref("test");
    }
    setMovedJobHost(nullptr);
    Machine::clearTestResolver();
    TqClusterSchedds::clear();
}
