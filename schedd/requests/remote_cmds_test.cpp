// The remote command requests against scripted peers on loopback ports: how
// the answer of the other cluster's inbound schedd and of the central manager
// becomes the waiting command's answer (the refusals, the lists of a refused
// modify for an older and a newer central manager, a central manager's
// refusal told as an error), and where an answer from another cluster may go.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "schedd/model/schedd_test_util.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/requests/remote_cmds.h"
#include "schedd/requests/remote_jobs.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/job/ReturnData.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// A peer that takes one routed element per request and answers `ack`; for a
// modify a non-zero ack is followed by a record of `lists` lists.
class ScriptedPeer {
public:
    ScriptedPeer(int ack, int lists = 0) : ack_(ack), lists_(lists), peer_([this](int c) { serve(c); }) {}
    int port() const { return peer_.port(); }
    int requests() const { return requests_; }

private:
    void serve(int c) {
        TqStream* s = tqwire::openStream(c);
        uint32_t route = 0;
        int version = 0;
        while (tqwire::readHeader(*s, &route, &version)) {
            if (tqRouteCode(route) == 0) break;
            tqwire::decode(*s);
            Element* e = nullptr;
            if (!Element::route_decode(*s, e)) break;
            if (e) tq_release_element(e);
            tqwire::skipRecord(*s);
            ++requests_;
            tqwire::encode(*s);
            int a = ack_;
            tqwire::routeInt(*s, a);
            tqwire::endRecord(*s);
            if (ack_ != 0 && lists_ > 0) {
                auto* ints = new ArrayElement(TQ_ELEM_INT);
                ints->add(Element::allocate_int(1));
                ints->add(Element::allocate_int(2));
                SimpleVector<string> ids(0, 5), why(0, 5);
                ids.insert(string("b1.1.0"));
                ids.insert(string("b1.2.0"));
                why.insert(string("no such job step"));
                why.insert(string("not the owner"));
                Element* a1 = ints;
                Element* a2 = Element::allocate_array(TQ_ELEM_STRING, ids);
                Element* a3 = Element::allocate_array(TQ_ELEM_STRING, why);
                tq_route_item(*s, a1);
                tq_route_item(*s, a2);
                if (lists_ > 2) tq_route_item(*s, a3);
                tqwire::endRecord(*s);
                tq_release_element(a1);
                tq_release_element(a2);
                tq_release_element(a3);
            }
        }
        tqwire::closeStream(s);
    }

    int ack_, lists_;
    std::atomic<int> requests_{0};
    nettest::LoopbackPeer peer_;
};

MachineQueue* plainQueue(int port) {
    auto* q = new MachineQueue("127.0.0.1", port, TQ_SOCK_STREAM);
    q->setQueueParameters(2000, 1, 1, 5000);
    q->setConnector([](int fd, std::string*) { return tqwire::openStream(fd); });
    return q;
}

// Parameters of a command of cluster "alpha" at this schedd of "beta".
template <class P>
P* parmsFromAlpha() {
    auto* p = new P;
    auto* r = new RemoteCmdParms;
    r->origCluster = "alpha";
    r->remoteCluster = "beta";
    r->origHost = "a1";
    r->localOutboundSchedd = "a1";
    r->socketPort = 4000;
    p->remote(r);
    return p;
}

class RemoteCmds : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        MachineQueue::setDelayHook([](int) {});
        TqClusterSchedds local;
        local.name = "beta";
        TqClusterSchedds alpha;
        alpha.name = "alpha";
        alpha.schedds = {"a1"};
        TqClusterSchedds::configure(local, {alpha});
        // Every answer here is for alpha: it leaves through the relay.
        tqreturn::setRelay([this](RemoteReturnDataOutboundTransaction* tx) {
            {
                std::lock_guard<std::mutex> g(lock_);
                tx->data->get_ref("test");
                got_.push_back(tx->data);
            }
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        });
    }
    void TearDown() override {
        tqreturn::setRelay(nullptr);
        for (ReturnData* d : got_) d->rel_ref("test");
        TqClusterSchedds::clear();
        MachineQueue::setDelayHook({});
        RemoteJobOutboundTransaction::scheddQueue = nullptr;
        ScheddModelTest::TearDown();
    }
    // The answers for the waiting command once `n` came (or after a while).
    std::vector<ReturnData*> answers(size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (got_.size() >= n) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }

    std::mutex lock_;
    std::vector<ReturnData*> got_;
};

} // namespace

// The inbound schedd's acknowledgement of 142: 0 passes the command on
// (nothing answered here); 2 (not an inbound schedd for this cluster) and
// any other refusal are answered once, at once, and never retried.
TEST_F(RemoteCmds, TheInboundScheddsRefusalIsAnsweredOnceWithoutARetry) {
    struct Case {
        int ack;
        const char* text; // null: no answer
    } cases[] = {
        {0, nullptr},
        {2, "7261-258 Remote Schedd in-1 is not configured as an inbound_hosts for this cluster."},
        {5, "RemoteCmd: 7288-851 An error occurred processing the remote command in this cluster."},
        {-1, "RemoteCmd: 7288-851"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ack);
        {
            std::lock_guard<std::mutex> g(lock_);
            for (ReturnData* d : got_) d->rel_ref("test");
            got_.clear();
        }
        ScriptedPeer peer(c.ack);
        MachineQueue* q = plainQueue(peer.port());
        SimpleVector<TqMachine*> targets(0, 5);
        targets[0] = dynamic_cast<TqMachine*>(Machine::get_machine("in-1"));
        targets[1] = dynamic_cast<TqMachine*>(Machine::get_machine("in-2"));
        std::atomic<int> moved{0};
        RemoteJobOutboundTransaction::scheddQueue = [&](TqMachine*, OutboundTransAction* tx) {
            ++moved;
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
            return 0;
        };
        auto* tx = new RemoteCmdOutboundTransaction(parmsFromAlpha<TqHoldParms>(), targets);
        ASSERT_EQ(q->enQueue(tx), 1);
        std::vector<ReturnData*> got = answers(c.text ? 1 : 0);
        EXPECT_EQ(peer.requests(), 1);
        EXPECT_EQ(moved.load(), 0);
        if (!c.text) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_NE(std::string(got[0]->text.c_str()).find(c.text), std::string::npos) << got[0]->text.c_str();
            EXPECT_EQ(got[0]->rc, -2);
            EXPECT_EQ(got[0]->code, -9);
            EXPECT_EQ(std::string(got[0]->relaySchedd.c_str()), "a1");
        }
        q->rel_ref("test");
    }
}

// The central manager's answer to a cancel, hold or priority change is the
// number of job steps it acted on: above 0 the command was carried out (rc
// 1), 0 or below it was not, and the user hears why (rc -9).
TEST_F(RemoteCmds, TheCentralManagersRefusalIsToldAsAnError) {
    struct Case {
        int ack, rc;
        const char* text;
    } cases[] = {
        {1, 1, "The remote command has been sent to the central manager in cluster beta."},
        {3, 1, "has been sent"},
        {0, -9, "no job step of that name is known there"},
        {-1, -9, "the user may not act on the job step"},
        {-3, -9, "could not be told"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ack);
        {
            std::lock_guard<std::mutex> g(lock_);
            for (ReturnData* d : got_) d->rel_ref("test");
            got_.clear();
        }
        ScriptedPeer peer(c.ack);
        MachineQueue* q = plainQueue(peer.port());
        ASSERT_EQ(q->enQueue(new UserCmdOutboundTransaction(40, parmsFromAlpha<TqHoldParms>())), 1);
        std::vector<ReturnData*> got = answers(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->rc, c.rc);
        EXPECT_EQ(got[0]->code, 135);
        EXPECT_NE(std::string(got[0]->text.c_str()).find(c.text), std::string::npos) << got[0]->text.c_str();
        EXPECT_EQ(peer.requests(), 1);
        q->rel_ref("test");
    }
}

// A refused modify: the central manager's integer list and one list of
// texts from a central manager of version 149 (the second list empty), two
// from a later one; an accepted modify carries the confirmation.
TEST_F(RemoteCmds, ARefusedModifyCarriesTheCentralManagersLists) {
    struct Case {
        int ack, version, lists;
        size_t texts2;
    } cases[] = {{1, 149, 2, 0}, {1, 150, 3, 2}, {0, 149, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        {
            std::lock_guard<std::mutex> g(lock_);
            for (ReturnData* d : got_) d->rel_ref("test");
            got_.clear();
        }
        ScriptedPeer peer(c.ack, c.lists);
        MachineQueue* q = plainQueue(peer.port());
        q->setVersionSource([v = c.version] { return v; });
        auto* p = parmsFromAlpha<TqModifyParms>();
        p->get_ref("test");
        ASSERT_EQ(q->enQueue(new ModifyCmdOutboundTransaction(p)), 1);
        std::vector<ReturnData*> got = answers(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->flags, 1);
        if (c.ack == 0) {
            EXPECT_EQ(got[0]->rc, 0);
            EXPECT_NE(std::string(got[0]->text.c_str()).find("has been sent to the central manager in cluster beta"),
                      std::string::npos);
        } else {
            EXPECT_EQ(got[0]->rc, -2);
            ASSERT_EQ(got[0]->modifyInts.size(), 2);
            EXPECT_EQ(got[0]->modifyInts[1], 2);
            ASSERT_EQ(got[0]->modifyTexts.size(), 2);
            EXPECT_EQ(std::string(got[0]->modifyTexts[0].c_str()), "b1.1.0");
            EXPECT_EQ(static_cast<size_t>(got[0]->modifyTexts2.size()), c.texts2);
        }
        q->rel_ref("test");
        p->rel_ref("test");
    }
}

// An answer from another cluster goes on only to a machine of this cluster,
// on a port that can be one, for a command of this cluster.
TEST_F(RemoteCmds, AnAnswerGoesOnlyToACommandOfThisCluster) {
    Machine* member = Machine::get_machine("b-member");
    member->setClusterMember(true);
    Machine::get_machine("outsider")->setClusterMember(false);
    struct Case {
        const char* host;
        int port;
        const char* cluster;
        const char* why; // null: passed on
    } cases[] = {
        {"b-member", 4000, "beta", nullptr},
        {"b-member", 4000, "", nullptr},
        {"outsider", 4000, "beta", "no machine of this cluster"},
        {"never-seen", 4000, "beta", "no machine of this cluster"},
        {"", 4000, "beta", "no machine of this cluster"},
        {"b-member", 0, "beta", "is no port"},
        {"b-member", 70000, "beta", "is no port"},
        {"b-member", 4000, "alpha", "for a command of cluster alpha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " " + c.cluster);
        auto* d = new ReturnData;
        d->get_ref("test");
        d->destHost = c.host;
        d->socketPort = c.port;
        d->origCluster = c.cluster;
        d->relaySchedd = "b1";
        std::string why;
        const bool sent = remote_cmds::forwardToCommand(d, "beta", &why);
        EXPECT_EQ(sent, c.why == nullptr) << why;
        if (c.why) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        } else {
            // Passed on inside this cluster: no relay any more.
            EXPECT_TRUE(d->relaySchedd.empty());
        }
        d->rel_ref("test");
    }
}

// The local user of a name: its uid, never root, never a name that is no
// user here.
TEST_F(RemoteCmds, OnlyALocalUserOtherThanRootMayAct) {
    int uid = -1;
    EXPECT_FALSE(remote_cmds::localUser("root", &uid));
    EXPECT_FALSE(remote_cmds::localUser("", &uid));
    EXPECT_FALSE(remote_cmds::localUser("no-such-user-here", &uid));
    ASSERT_TRUE(remote_cmds::localUser("nobody", &uid));
    EXPECT_EQ(uid, 65534);
}

namespace {

// The daemon's side as far as 142 reaches it: a1 is alpha's schedd.
class FakeInbound : public ScheddRemoteJobHost {
public:
    std::string userMapperPath() override { return ""; }
    std::string exitUser() override { return ""; }
    std::string localClusterName() override { return "beta"; }
    int classAdmission(ZmJob&, std::string&) override { return 0; }
    int groupAdmission(ZmJob&, std::string&) override { return 0; }
    int storeJob(ZmJob&) override { return 0; }
    void submitReturn(ZmJob&, int, int, int, const std::string&) override {}
    void jobToNegotiator(ZmJob&) override {}
    void addJobEvent(ZmJob&) override {}
    std::string localMachineName() override { return "b1"; }
    std::string spoolDirectory() const override { return "/nonexistent"; }
    ScheddTrees& trees() override { return trees_; }
    JobQueue* jobQueue() const override { return nullptr; }
    int insertJob(ZmJob*, int) override { return 1; }
    int terminateJob(Job*, int, bool) override { return 0; }
    void clearSpoolDirectory(Job*, int) override {}
    int createCluster() override { return 1; }
    bool remoteScheddOf(const char* host, std::string* cluster) const override {
        if (std::string(host ? host : "") != "a1") return false;
        if (cluster) *cluster = "alpha";
        return true;
    }
    int drainStateValue() override { return 0; }
    bool isInboundFor(const std::string& c) override { return c == "alpha"; }
    bool scaleAcrossMain() override { return false; }
    bool takesScaleAcrossJobs() override { return false; }
    int userAdmission(ZmJob&, std::string&) override { return 0; }
    int receiveRemoteExecutables(TqStream&, ZmJob*) override { return 0; }
    int receiveRemoteUsersJCF(TqStream&, ZmJob*) override { return 0; }
    void remoteMail(const std::string&, const std::string&, const std::string&, const std::string&,
                    const std::string&) override {}

private:
    ScheddTrees trees_;
};

} // namespace

// 142 from alpha's schedd a1 is taken only when the cluster and the outbound
// schedd that the parameters name are a1's own (3 otherwise, nothing done),
// and only by an inbound schedd for alpha (2: this test's process has no
// machine record of its own, so it is none); parameters that cannot be read,
// or carry no remote part, are answered -1.
TEST_F(RemoteCmds, TheCommandOfAnotherClusterMustNameItsSender) {
    struct Case {
        const char* what;
        const char* cluster;
        const char* outbound;
        bool remote;
        int answer;
    } cases[] = {
        {"its own cluster and schedd", "alpha", "a1", true, 2}, {"another cluster", "gamma", "a1", true, 3},
        {"another outbound schedd", "alpha", "a2", true, 3},    {"no outbound schedd", "alpha", "", true, 3},
        {"no remote part", "alpha", "a1", false, -1},
    };
    FakeInbound host;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nettest::StreamPair pair;
        auto* p = parmsFromAlpha<TqHoldParms>();
        p->get_ref("test");
        if (c.remote) {
            p->remote()->origCluster = c.cluster;
            p->remote()->localOutboundSchedd = c.outbound;
        } else {
            p->remote(nullptr);
        }
        int answer = -99;
        std::thread client([&] { nettest::sendElementReadInt(*pair.peer, 0x2200008Eu, p, &answer); });
        uint32_t route = 0;
        int version = 0;
        ASSERT_TRUE(tqwire::readHeader(*pair.ours, &route, &version));
        {
            ScheddRemoteCmdInboundTransaction tx(*pair.ours, Machine::get_machine("a1"));
            tx.run(host);
        }
        client.join();
        EXPECT_EQ(answer, c.answer);
        EXPECT_TRUE(answers(0).empty()); // the command hears nothing from here
        p->rel_ref("test");
    }
}

// A checkpoint update (146) comes from the job's schedd to the inbound
// schedd that passed the command on: a host that is no schedd of this
// cluster gets no answer, an update for a command this schedd did not relay
// (or that names another inbound schedd) is answered 0; neither crosses to
// the other cluster.  A record without the order's remote parameters is
// not answered.
TEST_F(RemoteCmds, ACheckpointUpdateIsTakenOnlyFromThisClustersScheddForACommandRelayedHere) {
    TqClusterSchedds local;
    local.name = "beta";
    local.schedds = {"b1", "b2"};
    TqClusterSchedds alpha;
    alpha.name = "alpha";
    alpha.schedds = {"a1"};
    TqClusterSchedds::configure(local, {alpha});
    struct Case {
        const char* what;
        const char* from;
        const char* inbound;
        bool noted;
        bool remote;
        int answer;
    } cases[] = {
        {"from a schedd of another cluster", "a1", "b1", true, true, -99},
        {"from a host that is no schedd", "x9", "b1", true, true, -99},
        {"for a command relayed by another inbound schedd", "b2", "b2", true, true, 0},
        {"for a command not relayed here", "b2", "b1", false, true, 0},
        {"without the remote parameters", "b2", "b1", true, false, -99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nettest::StreamPair pair;
        auto* u = new CkptUpdateData;
        u->get_ref("test");
        u->stepId = "a1.3.0";
        u->event = CkptUpdateData::ENDED;
        auto* r = new RemoteCmdParms;
        r->get_ref("test");
        r->origCluster = "alpha";
        r->remoteCluster = "beta";
        r->origHost = "a1";
        r->localOutboundSchedd = "a1";
        r->remoteInboundSchedd = c.inbound;
        r->socketPort = 4000;
        remote_cmds::clearRelayedCkpts();
        if (c.noted) remote_cmds::noteRelayedCkpt(r);
        int answer = -99;
        std::thread client([&] {
            TqStream& peer = *pair.peer;
            tqwire::encode(peer);
            if (!tqwire::writeHeader(peer, 0x22000092u, 204)) return;
            Element* e1 = u;
            Element* e2 = r;
            if (!tq_route_item(peer, e1) || (c.remote && !tq_route_item(peer, e2)) || !tqwire::endRecord(peer)) return;
            tqwire::decode(peer);
            int v = 0;
            if (tqwire::skipRecord(peer) && tqwire::routeInt(peer, v)) answer = v;
        });
        uint32_t route = 0;
        int version = 0;
        ASSERT_TRUE(tqwire::readHeader(*pair.ours, &route, &version));
        {
            ScheddRemoteCkptUpdateInboundTransaction tx(*pair.ours, Machine::get_machine(c.from));
            tx.do_command();
        }
        client.join();
        EXPECT_EQ(answer, c.answer);
        EXPECT_TRUE(answers(0).empty());
        r->rel_ref("test");
        u->rel_ref("test");
    }
    remote_cmds::clearRelayedCkpts();
}

// A schedd of this cluster (what the job move's answers and 144 and the
// checkpoint updates ask): host names compare as everywhere in the schedd
// (Machine::nameCompare, by the names they resolve to), so a schedd of
// another cluster whose short name is that of a schedd here is none of them.
TEST_F(RemoteCmds, AScheddOfThisClusterIsKnownByItsWholeName) {
    TqClusterSchedds::configure(TqClusterSchedds{"beta", {"s1.beta.example", "s2.beta.example"}, {}, {}},
                                {TqClusterSchedds{"alpha", {"s1.alpha.example"}, {}, {}}});
    std::map<std::string, std::string> resolved;
    for (const char* h : {"s1.beta.example", "s2.beta.example", "s3.beta.example", "s1.alpha.example"}) resolved[h] = h;
    Machine::setTestResolver(resolved);
    const struct {
        const char* what;
        const char* host;
        bool schedd;
    } cases[] = {
        {"a schedd of this cluster", "s1.beta.example", true},
        {"one in other letters", "S2.Beta.Example", true},
        {"another cluster's schedd of the same short name", "s1.alpha.example", false},
        {"a machine of this cluster that is no schedd", "s3.beta.example", false},
        {"no host", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_cmds::scheddOfThisCluster(c.host), c.schedd) << c.what;
    Machine::clearTestResolver();
}

// The registry of relayed waiting checkpoint commands: a command is known
// from its order until its forgetting, by its cluster, host and port.
TEST_F(RemoteCmds, ARelayedCheckpointCommandIsKnownUntilItIsForgotten) {
    remote_cmds::clearRelayedCkpts();
    RemoteCmdParms r;
    r.origCluster = "alpha";
    r.origHost = "a1";
    r.socketPort = 4000;
    remote_cmds::noteRelayedCkpt(&r);
    RemoteCmdParms other;
    other.origCluster = "alpha";
    other.origHost = "a1";
    other.socketPort = 4001;
    std::string why;
    // Noted, but this process installed no schedd: the command names no
    // inbound schedd that is this one.
    EXPECT_FALSE(remote_cmds::relayedCkpt(&r, &why));
    EXPECT_NE(why.find("not this one"), std::string::npos) << why;
    EXPECT_FALSE(remote_cmds::relayedCkpt(&other, &why));
    EXPECT_NE(why.find("relayed no waiting checkpoint command"), std::string::npos) << why;
    remote_cmds::forgetRelayedCkpt(&r);
    EXPECT_FALSE(remote_cmds::relayedCkpt(&r, &why));
    EXPECT_NE(why.find("relayed no waiting checkpoint command"), std::string::npos) << why;
    remote_cmds::forgetRelayedCkpt(&other); // unknown: nothing happens
    CkptParms p;
    EXPECT_FALSE(remote_cmds::ckptWaits(&p));
    p.values.insert(-1);
    EXPECT_FALSE(remote_cmds::ckptWaits(&p));
    p.values[0] = 70000;
    EXPECT_FALSE(remote_cmds::ckptWaits(&p));
    p.values[0] = 4000;
    EXPECT_TRUE(remote_cmds::ckptWaits(&p));
    remote_cmds::clearRelayedCkpts();
}
