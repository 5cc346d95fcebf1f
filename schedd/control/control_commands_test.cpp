// The inbound control transactions: who may drain, resume and flush the
// schedd, and the purge request's exchange and checks.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "schedd/control/ScheddControl.h"
#include "schedd/control/ScheddControlCommands.h"
#include "thread/Semaphore.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/security/munge_test_util.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Serves control requests over a local stream pair and judges them by the drain state, the hosts
// passed on for purging and the log. The transactions reach the ScheddControl object through
// setCurrent(), so SetUp installs it before a request is served. Drain, resume and flush are
// admitted by the sender's kind, its machine and the peer's user id, all of which serve() sets up.
// Purge requests travel in full from a client thread, and are admitted by their credential, user
// name and administrator rights.
class Host : public ScheddControlHost {
public:
    std::vector<std::string> admins = {"tqadmin"};
    std::string mechanism;
    bool inSecAdminGroup = false;
    std::vector<std::string> purged;

    int activeStepCount() override { return 0; }
    void wakeHousekeeping() override {}
    std::string localMachineName() override { return "node1"; }
    std::vector<std::string> administrators() override { return admins; }
    std::vector<JobQueue*> spoolQueues() override { return {}; }
    // Records the name before deciding, so the list shows each host that was passed on, known or
    // not. Only node2 counts as known; false leads to the "not known" message.
    bool cancelMachineTransactions(const std::string& m) override {
        purged.push_back(m);
        return m == "node2";
    }
    void queueVacateOrder(ScheddStep*) override {}
    std::string securityMechanism() override { return mechanism; }
    bool userInSecAdminGroup(TransAction&) override { return inSecAdminGroup; }
};

class ControlCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixes the machine names before serve() asks for a peer, so the result does not depend on
        // the name service of the host running the tests.
        Machine::setTestResolver({{"node1", "node1"}, {"node2", "node2"}});
        control_ = new ScheddControl(host_);
        ScheddControl::setCurrent(control_);
        // Lines may arrive from more than one thread, hence the lock around the text. The sink
        // holds a pointer to this fixture and must be removed before the fixture goes away.
        dprintf_set_sink([this](uint64_t, const char* t) {
            std::lock_guard<std::mutex> g(m_);
            log_ += t;
        });
    }
    void TearDown() override {
        dprintf_set_sink({});
        // The current pointer is cleared before the delete, so that it does not point at a
        // destroyed object.
        ScheddControl::setCurrent(nullptr);
        delete control_;
        Machine::clearTestResolver();
    }
    std::string log() {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }

    // Runs one request of class T with the route word of `sender` as if the
    // listener had read its header from `peerName` (null: no peer record).
    // By default the connection is the Unix socket's with a root peer; `uid`
    // -1 stands for a connection without peer credentials (TCP).
    template <class T>
    int serve(int sender, int code, const char* peerName, int uid = 0) {
        nettest::StreamPair p;
        EXPECT_TRUE(p.ours && p.peer);
        // No header is read on this path, so the route word is put on the stream by hand; the
        // sender's kind is judged from it.
        tqwire::setRouteWord(*p.ours, tqRouteWord(sender, TQ_KIND_SCHEDD, code));
        Machine* peer = peerName ? Machine::get_machine(peerName) : nullptr;
        tqtrans::PeerCredentials cred;
        cred.uid = static_cast<uid_t>(uid);
        // For a uid of -1 a null pointer is passed, so the value cast into cred is not used. The
        // pointer refers to a local variable and is cleared right after the run, before cred goes
        // out of scope and before another request could inherit it.
        tqtrans::setPeerCredentials(uid >= 0 ? &cred : nullptr);
        int rc = CommandDriver<T>::run(*p.ours, peer, nullptr);
        tqtrans::setPeerCredentials(nullptr);
        return rc;
    }

    Host host_;
    ScheddControl* control_ = nullptr;
    std::mutex m_;
    std::string log_;
};

// Admission needs the master kind, the peer node1 and user id 0 together. Each refused row departs
// from the admitted one in a single point, so a failure shows which condition was not checked.
TEST_F(ControlCommandsTest, OnlyTheMasterOfThisMachineDrainsTheSchedd) {
    struct Case {
        const char* what;
        int sender;
        const char* peer;
        int uid;
        bool admitted;
    } cases[] = {
        {"local master", TQ_KIND_MASTER, "node1", 0, true},
        {"local command process", 8, "node1", 0, false},
        {"master of another machine", TQ_KIND_MASTER, "node2", 0, false},
        {"central manager", TQ_KIND_CM, "node1", 0, false},
        {"no peer record", TQ_KIND_MASTER, nullptr, 0, false},
        {"master kind over TCP from this machine", TQ_KIND_MASTER, "node1", -1, false},
        {"master kind from a user's process on the Unix socket", TQ_KIND_MASTER, "node1", 1000, false},
    };
    for (const Case& c : cases) {
        // Brings the state back to 0 and clears the mark of an administrator's drain; otherwise
        // the admitted first case would make the later refusals look admitted.
        control_->resumeCommand();
        serve<DrainInboundTransaction>(c.sender, 45, c.peer, c.uid);
        // The state goes straight to 1 because the host reports no active steps; with steps still
        // running it would be 2.
        EXPECT_EQ(control_->drainState(), c.admitted ? 1 : 0) << c.what;
        EXPECT_EQ(control_->drainedBeforeSpoolError(), c.admitted) << c.what;
    }
    EXPECT_NE(log().find("DrainSchedd: request from node2 refused"), std::string::npos);
}

// The steps build on each other: a refused request must leave the state of the step before. The
// resume from node2 leaves 1, the local one gives 0, two refused flushes keep 0, and the admitted
// flush ends in 3, the flushed state without active steps.
TEST_F(ControlCommandsTest, ResumeAndFlushFromTheLocalMasterAndNobodyElse) {
    control_->drainCommand(false);
    serve<ResumeInboundTransaction>(TQ_KIND_MASTER, 46, "node2");
    EXPECT_EQ(control_->drainState(), 1);
    serve<ResumeInboundTransaction>(TQ_KIND_MASTER, 46, "node1");
    EXPECT_EQ(control_->drainState(), 0);
    serve<FlushInboundTransaction>(8, 47, "node1");
    EXPECT_EQ(control_->drainState(), 0);
    serve<FlushInboundTransaction>(TQ_KIND_MASTER, 47, "node1", -1);
    EXPECT_EQ(control_->drainState(), 0);
    serve<FlushInboundTransaction>(TQ_KIND_MASTER, 47, "node1");
    EXPECT_EQ(control_->drainState(), 3);
}

// The transaction runs on the calling thread and locks the configuration for write. Without an
// earlier hold, nothing may remain afterwards. With a shared hold, the thread must come back with
// exactly that one and no exclusive hold, or its own later v() would not match.
TEST_F(ControlCommandsTest, ConfigurationHoldsAreGivenBackAsTheyWere) {
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    serve<DrainInboundTransaction>(TQ_KIND_MASTER, 45, "node1");
    EXPECT_EQ(cfg.my_shared(), 0);
    EXPECT_EQ(cfg.my_exclusive(), 0);
    cfg.pr();
    serve<ResumeInboundTransaction>(TQ_KIND_MASTER, 46, "node1");
    EXPECT_EQ(cfg.my_shared(), 1);
    EXPECT_EQ(cfg.my_exclusive(), 0);
    // The semaphore is global to the process, so a hold left here would block writers in later
    // tests.
    cfg.v();
    EXPECT_NE(log().find("LOCK: virtual void ResumeInboundTransaction::log_trans_start(): Attempting to lock "
                         "Configuration for write"),
              std::string::npos);
}

// The object itself lives on, only no longer as the current one, so its state can still be read to
// show that the request did not reach it.
TEST_F(ControlCommandsTest, NoControlObjectRefusesTheRequest) {
    ScheddControl::setCurrent(nullptr);
    serve<DrainInboundTransaction>(TQ_KIND_MASTER, 45, "node1");
    EXPECT_EQ(control_->drainState(), 0);
}

// ------------------------------------------------------------ purge

std::string myName() {
    struct passwd* pw = getpwuid(getuid());
    // A user id without a passwd entry gives a null pointer, which becomes an empty name.
    return pw ? pw->pw_name : "";
}

class PurgeTest : public ControlCommandsTest {
protected:
    void SetUp() override {
        ControlCommandsTest::SetUp();
        // Skipping here also skips the test body, but TearDown still runs, so it has to cope with
        // munged_ being null.
        if (!sectest::TestMunged::available()) GTEST_SKIP() << "munged is not installed";
        munged_ = std::make_unique<sectest::LibraryMunged>();
        ASSERT_TRUE(munged_->ready());
    }
    void TearDown() override {
        munged_.reset();
        ControlCommandsTest::TearDown();
    }
    std::unique_ptr<sectest::LibraryMunged> munged_;

    // Sends `parms` as the purge request and answers the schedd's reply (-1
    // for none) and the driver's result in *kept.
    int exchange(Element* parms, int* kept) {
        nettest::StreamPair p;
        EXPECT_TRUE(p.ours && p.peer);
        int answer = -1;
        // A request that gets no reply would otherwise keep the client reading and the join below
        // waiting; after a second it gives up and answer stays -1.
        tqwire::setTimeoutMs(*p.peer, 1000);
        // Sender and schedd each wait for the other's data, so the client needs its own thread
        // while the driver runs on this one.
        std::thread client(
            [&] { nettest::sendElementReadInt(*p.peer, tqRouteWord(8, TQ_KIND_SCHEDD, 71), parms, &answer); });
        uint32_t route = 0;
        int version = 0;
        // The driver expects the header to have been read already, as a listener would do; serve()
        // gets by without this because it sets the route word itself.
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        *kept = CommandDriver<ControlInboundTransaction>::run(*p.ours, Machine::get_machine("node2"), nullptr);
        // The client writes to answer, which may be read only after the join. The join also ends
        // its use of the parameters, so the caller may then let them go.
        client.join();
        return answer;
    }

    // Parameters as a command sends them: with a credential of this process
    // unless `sign` is false.
    CtlParms* parms(int uid, const std::string& name, std::vector<std::string> hosts, bool sign = true) {
        auto* q = new CtlParms;
        q->uid = uid;
        q->userName = name.c_str();
        for (auto& h : hosts) q->hosts.insert(string(h.c_str()));
        Vector<unsigned> auth;
        if (sign) {
            // Signing comes after the user id, name and hosts are filled in, because a host list
            // changed later no longer matches the credential.
            EXPECT_EQ(enCryptData(q, auth), 0);
        }
        return q;
    }
};

TEST_F(PurgeTest, AnAdministratorPurgesEachHostInOrder) {
    host_.admins = {"tqadmin", myName()};
    CtlParms* q = parms(static_cast<int>(getuid()), myName(), {"node2", "ghost"});
    int kept = 0;
    EXPECT_EQ(exchange(q, &kept), 1);
    EXPECT_EQ(kept, 1);
    // An unknown host does not stop the request: ghost is passed on like node2 and only its log
    // line differs.
    EXPECT_EQ(host_.purged, (std::vector<std::string>{"node2", "ghost"}));
    std::string l = log();
    EXPECT_LT(l.find("PURGE: Purging machine node2."), l.find("PURGE: Purging machine ghost."));
    EXPECT_NE(l.find("PURGE: Machine ghost not known. Purge complete."), std::string::npos);
    q->get_ref("test");
    q->rel_ref("test");
}

// A refusal looks like success to the sender: the answer and the driver's result are both 1. Only
// the empty purge list and the log tell them apart. Each row spoils one condition and keeps the
// others valid; the false name, for example, is on the administrator list, so only the comparison
// with the user id can refuse it.
TEST_F(PurgeTest, RefusedSendersGetTheAnswerButPurgeNothing) {
    const int me = static_cast<int>(getuid());
    struct Case {
        const char* what;
        // The first row claims 0x7ffffff0, which is the 2147483632 quoted in its expected message.
        int uid;
        std::string name;
        std::vector<std::string> admins;
        std::vector<std::string> hosts;
        std::string mechanism;
        bool inGroup;
        const char* logged; // null: refused without a message
        bool sign = true;
        bool changedAfterSigning = false;
    } cases[] = {
        {"a user id other than the sender's",
         0x7ffffff0,
         myName(),
         {myName()},
         {"node2"},
         "",
         false,
         "PURGE: The request claims user id 2147483632 but comes from user id"},
        {"no credential", me, myName(), {myName()}, {"node2"}, "", false, "cannot be proven", false},
        {"hosts changed after signing", me, myName(), {myName()}, {"node2"}, "", false, "cannot be proven", true, true},
        {"name does not match the id",
         me,
         "someoneelse",
         {"someoneelse"},
         {"node2"},
         "",
         false,
         "does not match userid name"},
        {"not an administrator",
         me,
         myName(),
         {"tqadmin"},
         {"node2"},
         "",
         false,
         "PURGE: Only TQ admin is permitted to issue control commands."},
        {"no host", me, myName(), {myName()}, {}, "", false, "PURGE: No host specified."},
        {"QVSEC and not in the group", me, myName(), {myName()}, {"node2"}, "qvsec", false, nullptr},
    };
    for (const Case& c : cases) {
        host_.admins = c.admins;
        host_.mechanism = c.mechanism;
        host_.inSecAdminGroup = c.inGroup;
        host_.purged.clear();
        {
            // The lock is held only for this block. The log sink takes the same mutex, so holding
            // it during the exchange would block the first message.
            std::lock_guard<std::mutex> g(m_);
            log_.clear();
        }
        CtlParms* q = parms(c.uid, c.name, c.hosts, c.sign);
        // Changes the list after parms() has signed it; the credential is left as it was.
        if (c.changedAfterSigning) q->hosts[0] = string("node3");
        int kept = 0;
        EXPECT_EQ(exchange(q, &kept), 1) << c.what;
        EXPECT_EQ(kept, 1) << c.what;
        EXPECT_TRUE(host_.purged.empty()) << c.what;
        if (c.logged) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << c.what << "\n" << log();
        }
        q->get_ref("test");
        q->rel_ref("test");
    }
    // Under QVSEC the group decides, not the administrator list.
    host_.admins = {};
    // The table writes the mechanism as "qvsec" and this case as "QVSEC", and the group decides
    // for both. There a listed administrator outside the group was refused; here a group member is
    // admitted with an empty administrator list.
    host_.mechanism = "QVSEC";
    host_.inSecAdminGroup = true;
    host_.purged.clear();
    CtlParms* q = parms(me, myName(), {"node2"});
    int kept = 0;
    EXPECT_EQ(exchange(q, &kept), 1);
    EXPECT_EQ(host_.purged, std::vector<std::string>{"node2"});
    q->get_ref("test");
    q->rel_ref("test");
}

// An integer element arrives where the parameters belong. Unlike a refusal, this ends without a
// reply, so the client's answer stays -1 and the driver's result is 0.
TEST_F(PurgeTest, ARequestWithoutParametersIsNotAnswered) {
    host_.admins = {myName()};
    Element* notParms = Element::allocate_int(5);
    int kept = 0;
    EXPECT_EQ(exchange(notParms, &kept), -1);
    EXPECT_EQ(kept, 0);
    EXPECT_TRUE(host_.purged.empty());
    EXPECT_NE(log().find("PURGE: Cannot receive cmd parameters from tqrctl."), std::string::npos);
    notParms->deallocate();
}

} // namespace
