// The central manager's resynchronisation requests as the frame runs them on
// a connection: SendAllJobs and RemoteSendAllJobs, EnableNegotiatorQueue and
// RemoteEnableNegotiatorQueue, their sender rules and the queue drain.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/central_manager.h"
#include "schedd/requests/requests_test_util.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr const char* kOwnScheduler = "_Talvoen_scheduler_ID_";

// What the peer read back: the job ids in order, then the count of the
// closing integer element (-1 when none came).
struct JobList {
    std::vector<std::string> ids;
    int count = -1;
    bool whole = false; // the count came, so the record was ended and sent
};

class CmRequestsTest : public ScheddRequestsTest {
protected:
    // Stores a job with one step in the daemon's trees.
    std::string addJob(int number, const char* scheduler = kOwnScheduler) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "node1";
        j->number = number;
        j->schedulerId = scheduler;
        j->id(string(("node1." + std::to_string(number)).c_str()));
        auto* s = new ZmStep;
        s->number = 0;
        j->addStep(s);
        EXPECT_EQ(daemon_->insertJob(j, 0), 0);
        std::string id = j->id().c_str();
        j->rel_ref("test");
        return id;
    }
    int jobRefs(const std::string& id) {
        ScheddJob* sj = daemon_->trees().findJob(string(id.c_str()));
        if (!sj) return -1;
        int n = sj->display_ref();
        sj->rel_ref("test");
        return n - 1;
    }

    // Runs one request of class TX received from `from`: the peer writes the
    // header and the body, the frame reads it on our end.  Answers the
    // driver's result (1: the connection stays).
    // With `dropPeer` the peer goes away once the request is sent, so that
    // nothing can be answered.
    // Runs one request of class TX received from `from`: the peer writes the
    // header and the body, the frame reads it on our end.  Answers the
    // driver's result (1: the connection stays).  With `dropPeer` the peer
    // goes away once the request is sent, so that nothing can be answered.
    template <class TX>
    int serve(nettest::StreamPair& p, const char* from, int code, const std::vector<std::string>& strings = {},
              bool dropPeer = false) {
        arrive(p, TQ_KIND_CM, code, strings);
        if (dropPeer) tqwire::dropConnection(*p.peer);
        return CommandDriver<TX>::run(*p.ours, Machine::get_machine(from), nullptr);
    }

    // Our end of the pair as a connection of the SSL port: the remote
    // central manager's requests are taken from there only.
    static void onSslPort(nettest::StreamPair& p) {
        struct SslPortDesc : FileDesc {
            using FileDesc::FileDesc;
            int kind() const override { return KIND_SSL; }
        };
        const int fd = ::dup(tqwire::fd(*p.ours));
        tqwire::closeStream(p.ours);
        p.ours = new TqStream(new SslPortDesc(fd, true), true);
        tqwire::setTimeoutMs(*p.ours, 3000);
    }

    // A remote central manager's job list: per job its id and the two maps
    // that follow it ("-" for a map that is not there).
    struct RemoteJobList {
        std::vector<std::string> ids;
        std::vector<std::string> jobMaps, credMaps;
        int count = -1;
        bool whole = false;
    };
    static RemoteJobList readRemoteJobList(TqStream& s) {
        RemoteJobList out;
        tqwire::decode(s);
        s.setRouteFlag(0x230000b5u);
        auto map = [&s](int tag, std::vector<std::string>& into) {
            int t = -1;
            if (!s.route(t) || (t != 0 && t != tag)) return false;
            if (t == 0) {
                into.emplace_back("-");
                return true;
            }
            datum d{nullptr, 0};
            if (!s.route(d)) return false;
            into.emplace_back(d.dptr ? std::string(d.dptr, d.dsize) : std::string());
            free(d.dptr);
            return true;
        };
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) return out;
            if (e->type() == TQ_ELEM_INT) {
                e->to_int(out.count);
                e->deallocate();
                break;
            }
            auto* j = dynamic_cast<Job*>(e);
            if (!j) return out;
            out.ids.emplace_back(j->id().c_str());
            j->get_ref("test");
            j->rel_ref("test");
            if (!map(41503, out.jobMaps) || !map(41504, out.credMaps)) return out;
        }
        out.whole = tqwire::skipRecord(s) != 0;
        return out;
    }

    // A job whose first step runs across clusters, in `clusters` (each with
    // its machines and maps, "-" for none).
    struct SaCluster {
        const char* name;
        std::vector<const char*> machines;
        const char* jobMap;
        const char* credMap;
    };
    std::string addScaleAcrossJob(int number, const std::vector<SaCluster>& clusters, bool scaleAcross = true) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "node1";
        j->number = number;
        j->schedulerId = kOwnScheduler;
        j->id(string(("node1." + std::to_string(number)).c_str()));
        auto* st = new ZmStep;
        st->number = 0;
        if (scaleAcross) st->stepVars().flags |= TQ_STEPVARS_SCALE_ACROSS;
        for (const SaCluster& c : clusters) {
            auto* cl = new StepMachine(string(c.name));
            cl->get_ref("test");
            st->addStepCluster(cl);
            cl->rel_ref("test");
            ZmStep::cursor_t cur = nullptr;
            st->stepCluster(string(c.name), cur);
            ZmClusterAttribute* a = st->clusterAttribute(cur);
            for (const char* m : c.machines)
                a->machineSet.list.insert_last(
                    new ZmClusterAttribute::MachineSet::AttributedAssociation(*new StepMachine(string(m)), new Status));
            if (std::string(c.jobMap) != "-") a->setJobMap(c.jobMap, std::strlen(c.jobMap));
            if (std::string(c.credMap) != "-") a->setCredMap(c.credMap, std::strlen(c.credMap));
        }
        j->addStep(st);
        EXPECT_EQ(daemon_->insertJob(j, 0), 0);
        std::string id = j->id().c_str();
        j->rel_ref("test");
        return id;
    }

    static JobList readJobList(TqStream& s) {
        JobList out;
        tqwire::decode(s);
        s.setRouteFlag(TQ_ROUTE_CM_JOB_LIST);
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) return out;
            if (e->type() == TQ_ELEM_INT) {
                e->to_int(out.count);
                e->deallocate();
                break;
            }
            auto* j = dynamic_cast<Job*>(e);
            if (j) out.ids.emplace_back(j->id().c_str());
            if (e->type() == TQ_ELEM_CONTEXT) {
                auto* c = static_cast<Context*>(e);
                c->get_ref("test");
                c->rel_ref("test");
            }
        }
        out.whole = tqwire::skipRecord(s) != 0;
        return out;
    }
    static bool nothingToRead(TqStream& s) {
        struct pollfd pfd = {tqwire::fd(s), POLLIN, 0};
        return ::poll(&pfd, 1, 100) == 0;
    }
    static int readAck(TqStream& s) {
        tqwire::decode(s);
        int v = -99;
        if (!s.route(v)) return -99;
        tqwire::skipRecord(s);
        return v;
    }

    MachineQueue* negotiatorQueue() {
        const PeerEndpoint& ep = daemon_->settings().negotiator;
        Machine* m = Machine::get_machine(ep.host.c_str());
        return m ? m->getQueue(ep.port, TQ_SOCK_STREAM) : nullptr;
    }
    bool localQueuesDrained() { return negotiatorQueue()->drained() && daemon_->cmStreamQueue()->drained(); }
};

TEST_F(CmRequestsTest, EmptyQueueAnswersTheZeroCountAndDrainsBothQueues) {
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    ASSERT_FALSE(localQueuesDrained());
    EXPECT_EQ(serve<SendAllJobsInboundTransaction>(p, "cmhost", 25), 1);
    JobList got = readJobList(*p.peer);
    EXPECT_TRUE(got.ids.empty());
    EXPECT_EQ(got.count, 0);
    EXPECT_TRUE(got.whole);
    EXPECT_TRUE(localQueuesDrained());
    EXPECT_EQ(logged("SendAllJobs completed, sent 0 jobs."), 1);
}

TEST_F(CmRequestsTest, EveryJobOfTheCentralManagersSchedulerGoesOnceAndTheRestStays) {
    const std::string a = addJob(1), b = addJob(2), ext = addJob(3, "external_sched_7"), c = addJob(4);
    std::map<std::string, int> refs;
    for (const std::string& id : {a, b, ext, c}) refs[id] = jobRefs(id);
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    EXPECT_EQ(serve<SendAllJobsInboundTransaction>(p, "cmhost", 25), 1);
    JobList got = readJobList(*p.peer);
    EXPECT_EQ(got.ids, (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(got.count, 3);
    EXPECT_TRUE(got.whole);
    // The walk gave back every reference it took.
    for (auto& [id, n] : refs) EXPECT_EQ(jobRefs(id), n) << id;
    // Without fair-share scheduling the table waits; the note is logged once.
    EXPECT_TRUE(daemon_->fairShareWaitToBeSent());
    nettest::StreamPair again;
    EXPECT_EQ(serve<SendAllJobsInboundTransaction>(again, "cmhost", 25), 1);
    readJobList(*again.peer);
    EXPECT_EQ(logged("FAIRSHARE: wait_to_be_sent is set to true in globalScheddFairShareHashtable"), 1);
}

// A job that leaves the trees while the walk waits for its lock is still
// routed, and the walk's reference is its last one.
TEST_F(CmRequestsTest, AJobDeletedDuringTheWalkGoesOutAndIsDeletedAfterIt) {
    const std::string a = addJob(1), b = addJob(2);
    ScheddJob* sj = daemon_->trees().findJob(string(a.c_str()));
    ASSERT_NE(sj, nullptr);
    sj->Lock("test");
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    arrive(p, TQ_KIND_CM, 25);
    Machine* cm = Machine::get_machine("cmhost");
    auto walk = std::async(std::launch::async,
                           [&] { return CommandDriver<SendAllJobsInboundTransaction>::run(*p.ours, cm, nullptr); });
    const std::string listed = "sendAllJobs(TqStream&): Job " + b + ", jobRef count incremented";
    for (int i = 0; i < 300 && logIndex(listed) < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(logIndex(listed), 0);
    daemon_->deleteJob(sj->job);
    sj->rel_ref("test"); // the walk holds the last reference now
    sj->UnLock("test");
    JobList got = readJobList(*p.peer);
    ASSERT_EQ(walk.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(walk.get(), 1);
    EXPECT_EQ(got.ids, (std::vector<std::string>{a, b}));
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(logged("Job " + a + ", jobRef count decremented to 0. Job deleted."), 1);
    EXPECT_EQ(daemon_->trees().findJob(string(a.c_str())), nullptr);
}

TEST_F(CmRequestsTest, ABrokenStreamStopsTheWalkAtTheFirstJobThatFails) {
    std::vector<std::string> ids;
    for (int i = 1; i <= 300; ++i) ids.push_back(addJob(i));
    const int before = jobRefs(ids[150]);
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    EXPECT_EQ(serve<SendAllJobsInboundTransaction>(p, "cmhost", 25, {}, true), 0);
    EXPECT_EQ(logged("could not be routed to the central manager; the job list stops here."), 1);
    EXPECT_EQ(logged("Error encountered routing job list to cmhost, for transaction SendAllJobs."), 1);
    EXPECT_EQ(logged("completed, sent"), 0);
    EXPECT_EQ(jobRefs(ids[150]), before);
}

// A refused request is not read, not answered and drains nothing; the
// connection stays for the peer's next request.
TEST_F(CmRequestsTest, RefusedSendersLeaveTheQueuesAndTheConnectionAlone) {
    struct Case {
        const char* what;
        int code;
        const char* from;
        bool withRemote;
    } cases[] = {
        {"25 from a machine of the cluster", 25, "node1", true},
        {"25 from outside the cluster", 25, "stranger", true},
        {"25 from a remote cluster's central manager", 25, "farcm", true},
        {"181 from the local central manager", 181, "cmhost", true},
        {"181 from outside", 181, "stranger", true},
        {"181 without any remote cluster", 181, "farcm", false},
        {"181 from the remote central manager, not on the SSL port", 181, "farcm", true},
        {"182 from the remote central manager, not on the SSL port", 182, "farcm", true},
        {"118 from a machine of the cluster", 118, "node1", true},
        {"182 from the local central manager", 182, "cmhost", true},
        {"182 without any remote cluster", 182, "farcm", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScheddParams p = daemon_->params();
        if (!c.withRemote) p.remoteClusters.clear();
        daemon_->setParams(p);
        nettest::StreamPair s;
        ASSERT_TRUE(s.ours && s.peer);
        int keep = c.code == 25 || c.code == 181 ? serve<SendAllJobsInboundTransaction>(s, c.from, c.code, {"far"})
                                                 : serve<EnableNegotiatorQueueInboundTransaction>(s, c.from, c.code);
        EXPECT_EQ(keep, 1);
        EXPECT_TRUE(nothingToRead(*s.peer));
        EXPECT_FALSE(localQueuesDrained());
        EXPECT_FALSE(daemon_->remoteClusterDrained("far"));
        Machine* m = Machine::get_machine(c.from);
        EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::TRANS_RECEIVE_FAILED), 0);
    }
    EXPECT_GE(logged("refused: only the central manager may send it."), 4);
    EXPECT_GE(logged("refused: only the central manager of a remote cluster may send it."), 4);
}

TEST_F(CmRequestsTest, EnableNegotiatorQueueAcknowledgesAndUnblocksBothQueues) {
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    EXPECT_EQ(serve<SendAllJobsInboundTransaction>(p, "cmhost", 25), 1);
    readJobList(*p.peer);
    ASSERT_TRUE(localQueuesDrained());
    // The same connection carries the next request.
    EXPECT_EQ(serve<EnableNegotiatorQueueInboundTransaction>(p, "cmhost", 118), 1);
    EXPECT_EQ(readAck(*p.peer), 1);
    EXPECT_FALSE(negotiatorQueue()->drained());
    EXPECT_FALSE(daemon_->cmStreamQueue()->drained());
    EXPECT_EQ(logged("@@@ EnableNegotiatorQueue"), 1);
    // The negotiator queue first, then the job-update queue.
    EXPECT_LT(logIndex("The negotiator queue to cmhost is unblocked."),
              logIndex("The job-update queue to cmhost is unblocked."));
    EXPECT_GE(logIndex("The negotiator queue to cmhost is unblocked."), 0);
}

TEST_F(CmRequestsTest, AnAcknowledgementThatCannotGoStillUnblocks) {
    daemon_->drainNegotiator();
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    Machine* cm = Machine::get_machine("cmhost");
    EXPECT_EQ(serve<EnableNegotiatorQueueInboundTransaction>(p, "cmhost", 118, {}, true), 0);
    EXPECT_EQ(logged("Failed to send acknowledgement to cmhost."), 1);
    EXPECT_FALSE(localQueuesDrained());
    EXPECT_EQ(cm->transactionCounter().getData(TransActionCounter::TRANS_RECEIVE_FAILED), 1);
}

TEST_F(CmRequestsTest, RemoteCentralManagerResynchronisesItsOwnQueueOnly) {
    addJob(1);
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    onSslPort(p);
    EXPECT_EQ(serve<SendAllJobsInboundTransaction>(p, "farcm", 181, {"far"}), 1);
    RemoteJobList got = readRemoteJobList(*p.peer);
    // No job of this schedd concerns the other cluster.
    EXPECT_TRUE(got.ids.empty());
    EXPECT_EQ(got.count, 0);
    EXPECT_TRUE(got.whole);
    EXPECT_TRUE(daemon_->remoteClusterDrained("far"));
    EXPECT_FALSE(localQueuesDrained());
    EXPECT_EQ(logged("RemoteSendAllJobs completed, sent 0 jobs."), 1);

    EXPECT_EQ(serve<EnableNegotiatorQueueInboundTransaction>(p, "farcm", 182), 1);
    EXPECT_EQ(readAck(*p.peer), 1);
    EXPECT_FALSE(daemon_->remoteClusterDrained("far"));
}

TEST_F(CmRequestsTest, RemoteRequestWithoutItsClusterNameFails) {
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    onSslPort(p);
    Machine* far = Machine::get_machine("farcm");
    // The record holds no name at all.
    EXPECT_EQ(serve<SendAllJobsInboundTransaction>(p, "farcm", 181), 0);
    EXPECT_EQ(logged("Failed to receive cluster name."), 1);
    EXPECT_TRUE(nothingToRead(*p.peer));
    EXPECT_EQ(far->transactionCounter().getData(TransActionCounter::TRANS_RECEIVE_FAILED), 1);
}

// The remote walk: the jobs whose first step runs across clusters and holds
// the asking cluster, each with its step's maps in that cluster, in tree
// order; no other job, and no job of another cluster.  The asking cluster
// is the one whose central manager the connection comes from, whatever name
// the request carries.  Every job listed is given back.
TEST_F(CmRequestsTest, RemoteSendAllJobsAnswersTheJobsThatConcernTheAskingCluster) {
    addJob(1);
    const std::string both = addScaleAcrossJob(2, {{"near", {"n1"}, "jn", "-"}, {"far", {"f1", "f2"}, "jf", "cf"}});
    addScaleAcrossJob(3, {{"other", {"o1"}, "jo", "co"}});
    addScaleAcrossJob(4, {{"far", {"f1"}, "jx", "cx"}}, false); // not a scale-across step
    const std::string credOnly = addScaleAcrossJob(5, {{"far", {"f3"}, "-", "c5"}});
    const int before = jobRefs(both);
    int round = 0;
    for (const char* named : {"far", "near"}) {
        SCOPED_TRACE(named);
        ++round;
        nettest::StreamPair p;
        ASSERT_TRUE(p.ours && p.peer);
        onSslPort(p);
        EXPECT_EQ(serve<SendAllJobsInboundTransaction>(p, "farcm", 181, {named}), 1);
        RemoteJobList got = readRemoteJobList(*p.peer);
        EXPECT_EQ(got.ids, (std::vector<std::string>{both, credOnly}));
        EXPECT_EQ(got.jobMaps, (std::vector<std::string>{"jf", "-"}));
        EXPECT_EQ(got.credMaps, (std::vector<std::string>{"cf", "c5"}));
        EXPECT_EQ(got.count, 2);
        EXPECT_TRUE(got.whole);
        EXPECT_EQ(logged("Routing job " + both + " to cluster far."), round);
        EXPECT_EQ(logged("RemoteSendAllJobs completed, sent 2 jobs."), round);
        EXPECT_EQ(logged("but is the central manager of far; answering for far."), round - 1);
        EXPECT_EQ(jobRefs(both), before);
    }
}

// A stream that breaks under the walk stops it at the first job that fails;
// the references of the jobs not routed are given back as well.
TEST_F(CmRequestsTest, RemoteSendAllJobsStopsAtTheFirstJobThatCannotBeRouted) {
    std::vector<std::string> ids;
    for (int i = 1; i <= 300; ++i) ids.push_back(addScaleAcrossJob(i, {{"far", {"f1"}, "jmap", "cmap"}}));
    const int before = jobRefs(ids[150]);
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    onSslPort(p);
    EXPECT_EQ(serve<SendAllJobsInboundTransaction>(p, "farcm", 181, {"far"}, true), 0);
    EXPECT_EQ(logged("Error encountered routing job node1."), 1);
    EXPECT_EQ(logged("Error encountered routing job list to farcm, for transaction RemoteSendAllJobs."), 1);
    EXPECT_EQ(logged("completed, sent"), 0);
    EXPECT_EQ(jobRefs(ids[150]), before);
}

} // namespace
