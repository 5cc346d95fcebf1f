// The requests between clusters on real queues: what the queue does after a
// failed attempt (retry on the same queue, let go to another queue, give
// up), the run-once rule, what each request gives back at its end, and the
// wait for a request's result.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "schedd/model/schedd_test_util.h"
#include "schedd/requests/multicluster_outbound.h"
#include "thread/Semaphore.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/job/ReturnData.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Counts the destructions of the request classes under test.
std::atomic<int> g_destroyed{0};
std::atomic<int> g_reInits{0};

struct TrackedRemoveMoved : RemoveMovedJobOutboundTransaction {
    using RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction;
    ~TrackedRemoveMoved() override {
        lastAttempts = attempts;
        ++g_destroyed;
    }
    int reInit(int f) override {
        ++g_reInits;
        return RemoveMovedJobOutboundTransaction::reInit(f);
    }
    static inline std::atomic<int> lastAttempts{-1};
};

struct TrackedSubmit : SubmitRemoteJobOutboundTransaction {
    using SubmitRemoteJobOutboundTransaction::SubmitRemoteJobOutboundTransaction;
    ~TrackedSubmit() override { ++g_destroyed; }
};

struct TrackedModifyParms : TqModifyParms {
    ~TrackedModifyParms() override { ++g_destroyed; }
};

// A peer for RemoveMovedJobCmd on a loopback port.  Per connection it takes
// requests until the connection ends: "close" ends each connection at once;
// otherwise it answers each request with the next of `acks` (the last one
// repeats).
class RemovePeer {
public:
    RemovePeer(bool closeAtOnce, std::vector<int> acks)
        : close_(closeAtOnce), acks_(std::move(acks)), peer_([this](int c) { serve(c); }) {}
    int port() const { return peer_.port(); }
    int connections() const { return connections_; }
    int requests() const { return requests_; }

private:
    void serve(int c) {
        ++connections_;
        if (close_) {
            ::close(c);
            return;
        }
        TqStream* s = tqwire::openStream(c);
        uint32_t route = 0;
        int version = 0;
        while (tqwire::readHeader(*s, &route, &version)) {
            if (tqRouteCode(route) == 0) break; // the end of the batch
            tqwire::decode(*s);
            string id;
            int rc = 0;
            if (!tq_route_item(*s, id) || !tqwire::routeInt(*s, rc)) break;
            tqwire::skipRecord(*s);
            int ack = acks_[std::min<size_t>(requests_, acks_.size() - 1)];
            ++requests_;
            tqwire::encode(*s);
            tqwire::routeInt(*s, ack);
            tqwire::endRecord(*s);
        }
        tqwire::closeStream(s);
    }

    bool close_;
    std::vector<int> acks_;
    std::atomic<int> connections_{0}, requests_{0};
    nettest::LoopbackPeer peer_;
};

// A queue to 127.0.0.1:port whose connections carry no challenge (as the
// SSL queues between clusters).
MachineQueue* plainQueue(int port) {
    auto* q = new MachineQueue("127.0.0.1", port, TQ_SOCK_STREAM);
    q->setQueueParameters(2000, 1, 1, 5000);
    q->setConnector([](int fd, std::string*) { return tqwire::openStream(fd); });
    return q;
}

// A port on which nothing listens.
int deadPort() {
    int port = 0;
    int fd = nettest::listenLoopback(&port);
    ::close(fd);
    return port;
}

class MClusterOutbound : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        g_destroyed = 0;
        g_reInits = 0;
        MachineQueue::setDelayHook([](int) {});
    }
    void TearDown() override {
        MachineQueue::setDelayHook({});
        RemoteJobOutboundTransaction::scheddQueue = nullptr;
        RemoteJobOutboundTransaction::jobCleanup = nullptr;
        RemoteJobOutboundTransaction::selfQueue = nullptr;
        ScheddModelTest::TearDown();
    }
    static bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
};

} // namespace

// reInit's RETRY runs the request again on the same queue until it goes
// through or its attempts are spent; then it is deleted, once.
TEST_F(MClusterOutbound, RetryRunsAgainOnTheSameQueueUntilDoneOrSpent) {
    struct Case {
        const char* what;
        bool closeAtOnce;
        std::vector<int> acks;
        int connections; // seen by the peer
        int attemptsAtEnd;
        bool givenUp;
    } cases[] = {
        {"the peer refuses once, then takes it", false, {0, 1}, 1, 1, false},
        {"the peer takes it at once", false, {1}, 1, 0, false},
        {"the peer ends every connection", true, {1}, 6, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_destroyed = 0;
        clearLog();
        RemovePeer peer(c.closeAtOnce, c.acks);
        MachineQueue* q = plainQueue(peer.port());
        ASSERT_EQ(q->enQueue(new TrackedRemoveMoved(string("h.1"), 0)), 1);
        ASSERT_TRUE(waitFor([] { return g_destroyed.load() == 1; }));
        EXPECT_EQ(TrackedRemoveMoved::lastAttempts.load(), c.attemptsAtEnd);
        EXPECT_EQ(peer.connections() >= c.connections, true);
        if (c.givenUp) {
            EXPECT_EQ(peer.connections(), 6);
            EXPECT_EQ(logged("Could not send cancel order for job h.1"), 1);
        } else {
            EXPECT_EQ(logged("Could not send cancel order"), 0);
        }
        q->rel_ref("test");
        EXPECT_EQ(g_destroyed.load(), 1);
    }
}

// A request that must not run twice is not retried once its exchange began:
// the queue gives it up without asking reInit.
TEST_F(MClusterOutbound, RunOnceRequestIsNotRetriedAfterAnExchangeFailure) {
    RemovePeer peer(true, {1});
    MachineQueue* q = plainQueue(peer.port());
    auto* tx = new TrackedRemoveMoved(string("h.2"), 0);
    tx->setRunOnce(true);
    ASSERT_EQ(q->enQueue(tx), 1);
    ASSERT_TRUE(waitFor([] { return g_destroyed.load() == 1; }));
    EXPECT_EQ(g_reInits.load(), 0);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(q->exchangeFailures(), 1);
    q->rel_ref("test");
}

// A remote-job request spent on one target moves to the next target's queue
// (LET_GO: the first queue lets it go, it is not deleted); spent on the last,
// it tells the submitter, cleans the job up and is deleted, giving its job
// reference back.
TEST_F(MClusterOutbound, RemoteJobMovesToTheNextTargetThenGivesUp) {
    ZmJob* j = makeJob("h", 3);
    // The submitter is of another cluster: its data go through the relay,
    // where the test reads them.
    TqClusterSchedds::configure(TqClusterSchedds{"alpha", {"a1"}, {}, {}}, {TqClusterSchedds{"beta", {"b1"}, {}, {}}});
    auto* ci = new ClusterInfo;
    ci->submittingCluster = "beta";
    ci->sendingScheddHost = "b1";
    j->clusterInfo(ci);
    std::vector<std::string> returned;
    std::mutex returnedLock;
    tqreturn::setRelay([&](RemoteReturnDataOutboundTransaction* rtx) {
        {
            std::lock_guard<std::mutex> g(returnedLock);
            returned.push_back(std::to_string(rtx->data->dataType) + " " + std::to_string(rtx->data->code) + " " +
                               std::to_string(rtx->data->rc));
        }
        rtx->get_ref(nullptr);
        rtx->rel_ref(nullptr);
    });
    auto* sj = new ScheddJob(j);
    sj->get_ref("test");
    auto* a = dynamic_cast<TqMachine*>(Machine::get_machine("tgt-a"));
    auto* b = dynamic_cast<TqMachine*>(Machine::get_machine("tgt-b"));
    ASSERT_TRUE(a && b);
    SimpleVector<TqMachine*> targets(0, 5);
    targets[0] = a;
    targets[1] = b;

    const int dead = deadPort();
    MachineQueue* qa = plainQueue(dead);
    MachineQueue* qb = plainQueue(dead);
    std::vector<std::string> handedTo;
    std::mutex handedLock;
    RemoteJobOutboundTransaction::scheddQueue = [&](TqMachine* m, OutboundTransAction* tx) {
        {
            std::lock_guard<std::mutex> g(handedLock);
            handedTo.push_back(m->name().c_str());
        }
        return qb->enQueue(tx);
    };
    std::atomic<int> cleanups{0};
    RemoteJobOutboundTransaction::jobCleanup = [&](ScheddJob* job) {
        EXPECT_EQ(job, sj);
        ++cleanups;
    };

    auto* tx = new TrackedSubmit(137, TQ_SOCK_STREAM, sj, targets, string("tqsubmit"), string());
    EXPECT_EQ(sj->display_ref(), 2);
    EXPECT_EQ(tx->originCode, 34);
    EXPECT_EQ(tx->distributing, 0);
    ASSERT_EQ(qa->enQueue(tx), 1);
    ASSERT_TRUE(waitFor([] { return g_destroyed.load() == 1; }));

    EXPECT_EQ(handedTo, std::vector<std::string>{"tgt-b"});
    EXPECT_EQ(qa->connectFailures(), 6);
    EXPECT_EQ(qb->connectFailures(), 6);
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_EQ(logged("Failed to send remote job h.3 to Schedd on tgt-a, 6 times."), 1);
    EXPECT_EQ(logged("Failed to send remote job h.3 to Schedd on tgt-b, 6 times."), 1);
    EXPECT_EQ(logged("tqsubmit: 7288-837 The job h.3 failed to connect to the remote Schedd."), 1);
    // Every target tried: an error of result -2 answering the submission.
    EXPECT_EQ(returned, std::vector<std::string>{"1 34 -2"});
    tqreturn::setRelay(nullptr);
    TqClusterSchedds::clear();
    EXPECT_EQ(sj->display_ref(), 1); // the request's reference went back
    qa->rel_ref("test");
    qb->rel_ref("test");
    sj->rel_ref("test");
    j->rel_ref("test");
}

// The last job reference going with the request deletes the job, logged with
// the id copied before the release.
TEST_F(MClusterOutbound, LastJobReferenceGoesWithTheRequest) {
    ZmJob* j = makeJob("h", 4);
    auto* sj = new ScheddJob(j);
    SimpleVector<TqMachine*> none(0, 5);
    auto* tx = new CopyOutputFilesOutboundTx(sj, none);
    EXPECT_EQ(tx->jobId, string("h.4"));
    tx->get_ref("test");
    tx->rel_ref("test");
    EXPECT_EQ(logged("virtual CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx(): Job h.4, jobRef count "
                     "decremented to 0. Job deleted."),
              1);
    j->rel_ref("test");
}

// What the command requests own goes with them, once, whether they ran or
// not: the modify request's parameters, the query's, the checkpoint
// order's reference.
TEST_F(MClusterOutbound, CommandRequestsGiveBackWhatTheyOwn) {
    {
        auto* p = new TrackedModifyParms;
        auto* tx = new ModifyCmdOutboundTransaction(p);
        EXPECT_EQ(p->display_ref(), 1);
        tx->get_ref("test");
        tx->rel_ref("test");
        EXPECT_EQ(g_destroyed.load(), 1);
    }
    {
        // A query that never ran: the queue stops with it waiting.
        auto* q = plainQueue(deadPort());
        q->drain();
        auto* p = new QueryParms(0);
        ASSERT_EQ(q->enQueue(new QueryRemoteJobOutboundTransaction(p)), 1);
        q->shutdown(); // under the sanitizer a second delete of p would show
        q->rel_ref("test");
    }
    {
        auto* p = new CkptParms;
        p->get_ref("test");
        auto* tx = new CkptCmdOutboundTransaction(p);
        EXPECT_EQ(p->display_ref(), 2);
        tx->get_ref("test");
        tx->rel_ref("test");
        EXPECT_EQ(p->display_ref(), 1);
        p->rel_ref("test");
    }
}

// The wait for a request's result is bounded, and the waiter lets the global
// control hold go for it: a request that needs the hold runs meanwhile.
TEST_F(MClusterOutbound, WaitForARequestLetsTheControlHoldGoAndIsBounded) {
    auto done = std::make_shared<MClusterCompletion>();
    EXPECT_FALSE(done->wait(1)); // nobody posts: the time-out ends it

    tqtrans::gainControl();
    std::atomic<bool> ran{false};
    std::thread request([&] {
        tqtrans::gainControl(); // only while the waiter has let it go
        ran = true;
        tqtrans::loseControl();
        done->post(7);
    });
    EXPECT_TRUE(done->wait(30));
    EXPECT_TRUE(tqtrans::holdsControl());
    tqtrans::loseControl();
    request.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(done->result(), 7);
}

// A submit request whose next target is this schedd hands a copy of itself,
// for its own machine, to the self queue and is then deleted: the copy alone
// carries the job on (the request answered "let go" was queued nowhere and
// would be left behind).
TEST_F(MClusterOutbound, SubmitFallsBackToThisScheddThroughACopy) {
    nettest::TestDaemon process;
    process.netSettings().localHostName = "self-host";
    ZmJob* j = makeJob("h", 5);
    auto* sj = new ScheddJob(j);
    sj->get_ref("test");
    SimpleVector<TqMachine*> targets(0, 5);
    targets[0] = dynamic_cast<TqMachine*>(Machine::get_machine("tgt-a"));
    targets[1] = dynamic_cast<TqMachine*>(process.localMachine());
    ASSERT_TRUE(targets[0] && targets[1]);

    RemoteOnLocalOutboundTransaction* copy = nullptr;
    RemoteJobOutboundTransaction::selfQueue = [&](OutboundTransAction* tx) {
        copy = dynamic_cast<RemoteOnLocalOutboundTransaction*>(tx);
        tx->get_ref("test"); // held by the test in place of a queue
        return 1;
    };
    std::atomic<int> cleanups{0};
    RemoteJobOutboundTransaction::jobCleanup = [&](ScheddJob*) { ++cleanups; };
    MachineQueue* q = plainQueue(deadPort());
    ASSERT_EQ(q->enQueue(new TrackedSubmit(137, TQ_SOCK_STREAM, sj, targets, string("tqsubmit"), string())), 1);
    ASSERT_TRUE(waitFor([] { return g_destroyed.load() == 1; }));

    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->self, targets[1]);
    EXPECT_EQ(copy->targets.size(), 0);
    EXPECT_EQ(copy->attempts, 0);
    EXPECT_EQ(copy->jobId, string("h.5"));
    EXPECT_EQ(copy->command(), 137);
    EXPECT_EQ(cleanups.load(), 0); // nothing was given up
    EXPECT_EQ(logged("7288-837"), 0);
    EXPECT_EQ(sj->display_ref(), 2); // the test's and the copy's
    copy->rel_ref("test");
    EXPECT_EQ(sj->display_ref(), 1);
    q->rel_ref("test");
    RemoteJobOutboundTransaction::selfQueue = nullptr;
    sj->rel_ref("test");
    j->rel_ref("test");
}

// A remote command spent on one inbound schedd goes on to the next one's
// queue; spent on the last it is given up and its parameters go with it.
TEST_F(MClusterOutbound, RemoteCommandTriesEachInboundScheddInTurn) {
    struct Parms : CmdParms {
        ~Parms() override { ++g_destroyed; }
    };
    SimpleVector<TqMachine*> targets(0, 5);
    targets[0] = dynamic_cast<TqMachine*>(Machine::get_machine("in-1"));
    targets[1] = dynamic_cast<TqMachine*>(Machine::get_machine("in-2"));
    MachineQueue* q1 = plainQueue(deadPort());
    MachineQueue* q2 = plainQueue(deadPort());
    std::vector<std::string> handedTo;
    RemoteJobOutboundTransaction::scheddQueue = [&](TqMachine* m, OutboundTransAction* tx) {
        handedTo.push_back(m->name().c_str());
        return q2->enQueue(tx);
    };
    auto* tx = new RemoteCmdOutboundTransaction(new Parms, targets);
    ASSERT_EQ(q1->enQueue(tx), 1);
    ASSERT_TRUE(waitFor([] { return g_destroyed.load() == 1; })); // the parameters, with their request
    EXPECT_EQ(handedTo, std::vector<std::string>{"in-2"});
    EXPECT_EQ(q1->connectFailures(), 4);
    EXPECT_EQ(q2->connectFailures(), 4);
    EXPECT_EQ(logged("Tried to send remote command to the remote inbound Schedd 4 times. Giving up."), 2);
    EXPECT_EQ(logged("7288-852"), 1);
    q1->rel_ref("test");
    q2->rel_ref("test");
}

// RemoteCkptUpdate on the wire: the update and the order's remote parameters
// in one record, then the receiver's answer decides the attempt: 1 is done,
// any other answer or a connection that ends unanswered fails it (the queue
// retries it), and after the limit the request gives up.
TEST_F(MClusterOutbound, RemoteCheckpointUpdateCarriesTheUpdateAndTheRemoteParameters) {
    for (int ack : {1, 0, -7}) {
        SCOPED_TRACE(ack);
        auto* u = new CkptUpdateData;
        u->stepId = "sd1.east.example.4.0";
        u->event = CkptUpdateData::FAILED;
        u->text = "step has no machines";
        auto* r = new RemoteCmdParms;
        r->origCluster = "east";
        r->localOutboundSchedd = "sd2.east.example";
        r->socketPort = 4711;
        auto* tx = new RemoteCkptUpdateOutboundTransaction(u, r);
        tx->get_ref("test");

        nettest::StreamPair p;
        ASSERT_TRUE(p.ours && p.peer);
        uint32_t route = 0;
        std::string stepId, text, cluster, schedd;
        int event = -1, port = -1;
        std::thread peer([&] {
            int version = 0;
            if (!tqwire::readHeader(*p.peer, &route, &version)) return;
            Element* e = nullptr;
            if (!Element::route_decode(*p.peer, e)) return;
            if (auto* got = dynamic_cast<CkptUpdateData*>(e)) {
                stepId = got->stepId.c_str();
                event = got->event;
                text = got->text.c_str();
                got->get_ref("test");
                got->rel_ref("test");
            }
            e = nullptr;
            if (!Element::route_decode(*p.peer, e)) return;
            if (auto* got = dynamic_cast<RemoteCmdParms*>(e)) {
                cluster = got->origCluster.c_str();
                schedd = got->localOutboundSchedd.c_str();
                port = got->socketPort;
                got->get_ref("test");
                got->rel_ref("test");
            }
            tqwire::skipRecord(*p.peer);
            tqwire::encode(*p.peer);
            int answer = ack;
            tqwire::routeInt(*p.peer, answer);
            tqwire::endRecord(*p.peer);
        });
        tx->setStream(p.ours);
        tqwire::encode(*p.ours);
        ASSERT_TRUE(tqwire::writeHeader(*p.ours, tx->routeFlag(), 204));
        tx->do_command();
        peer.join();
        EXPECT_EQ(route, static_cast<uint32_t>(tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD, 146)));
        EXPECT_EQ(stepId, "sd1.east.example.4.0");
        EXPECT_EQ(event, CkptUpdateData::FAILED);
        EXPECT_EQ(text, "step has no machines");
        EXPECT_EQ(cluster, "east");
        EXPECT_EQ(schedd, "sd2.east.example");
        EXPECT_EQ(port, 4711);
        EXPECT_EQ(tx->getStatus(), ack == 1 ? 1 : 0);
        tx->setStream(nullptr);
        tx->rel_ref("test");
    }

    // Unanswered: the attempt fails; the limit's attempts are retried, then
    // it gives up.
    auto* u = new CkptUpdateData;
    auto* r = new RemoteCmdParms;
    RemoteCkptUpdateOutboundTransaction tx(u, r);
    {
        nettest::StreamPair p;
        ASSERT_TRUE(p.ours && p.peer);
        std::thread peer([&] {
            uint32_t route = 0;
            int version = 0;
            tqwire::readHeader(*p.peer, &route, &version);
            tqwire::dropConnection(*p.peer);
        });
        tx.setStream(p.ours);
        tqwire::encode(*p.ours);
        ASSERT_TRUE(tqwire::writeHeader(*p.ours, tx.routeFlag(), 204));
        tx.do_command();
        peer.join();
        EXPECT_EQ(tx.getStatus(), 0);
        tx.setStream(nullptr);
    }
    for (int i = 0; i < tx.limit; ++i) EXPECT_EQ(tx.reInit(0), OutboundTransAction::RETRY);
    EXPECT_EQ(tx.reInit(0), OutboundTransAction::GIVE_UP);
}

// DistributeFail carries the step id, the reason and the cluster in that
// order to the central manager; any answer ends it (its value is not
// examined), none fails the attempt, and six failed attempts give it up.
TEST_F(MClusterOutbound, DistributeFailReportsStepReasonAndCluster) {
    struct Case {
        const char* what;
        bool answer;
        int ack;
        int status;
    } cases[] = {
        {"acknowledged", true, 1, 1},
        {"answered 0: still delivered", true, 0, 1},
        {"no answer", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DistributeFailOutboundTransaction tx(string("a1.7.0"), string("gamma"), 3);
        nettest::StreamPair p;
        ASSERT_TRUE(p.ours && p.peer);
        uint32_t route = 0;
        string step, cluster;
        int reason = -1;
        std::thread peer([&] {
            int version = 0;
            if (!tqwire::readHeader(*p.peer, &route, &version)) return;
            if (!tq_route_item(*p.peer, step) || !tqwire::routeInt(*p.peer, reason) || !tq_route_item(*p.peer, cluster))
                return;
            tqwire::skipRecord(*p.peer);
            if (!c.answer) {
                tqwire::dropConnection(*p.peer);
                return;
            }
            tqwire::encode(*p.peer);
            int ack = c.ack;
            tqwire::routeInt(*p.peer, ack);
            tqwire::endRecord(*p.peer);
        });
        tx.setStream(p.ours);
        tqwire::encode(*p.ours);
        ASSERT_TRUE(tqwire::writeHeader(*p.ours, tx.routeFlag(), 204));
        tx.do_command();
        peer.join();
        EXPECT_EQ(route, static_cast<uint32_t>(tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_CM, 183)));
        EXPECT_STREQ(step.c_str(), "a1.7.0");
        EXPECT_EQ(reason, 3);
        EXPECT_STREQ(cluster.c_str(), "gamma");
        EXPECT_EQ(tx.getStatus(), c.status);
        tx.setStream(nullptr);
    }
    DistributeFailOutboundTransaction tx(string("a1.7.0"), string("gamma"), 0);
    for (int i = 0; i < tx.limit; ++i) EXPECT_EQ(tx.reInit(0), OutboundTransAction::RETRY);
    EXPECT_EQ(tx.reInit(0), OutboundTransAction::GIVE_UP);
    EXPECT_EQ(tx.attempts, 6);
}
