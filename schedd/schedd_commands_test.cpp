// The schedd's command table, its sender rule and its timers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <map>
#include <set>
#include <string>

#include "schedd/requests/requests_test_util.h"
#include "schedd/requests/table.h"
#include "schedd/ZmDaemon.h"
#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/netproc/CommandTable.h"
#include "tqrapi/security/SslFileDesc.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"

namespace {

struct Entry {
    int code;
    const char* name;
};

// Every code the schedd serves and its name.
const Entry kExpected[] = {
    {2, "MachineFailure"},
    {3, "JobStart"},
    {4, "JobFlags"},
    {5, "JobPrio"},
    {6, "JobRemove"},
    {25, "SendAllJobs"},
    {30, "GetJobid"},
    {31, "Query"},
    {34, "JobArrived"},
    {35, "JobModify"},
    {45, "DrainSchedd"},
    {46, "ResumeSchedd"},
    {47, "FlushSchedd"},
    {49, "GetHistory"},
    {58, "CopyOutputFilesCmd"},
    {59, "SendExecutable"},
    {60, "AcctUpdate"},
    {63, "JobStatus"},
    {65, "JobNotRun"},
    {67, "CM_Notify"},
    {71, "Purge"},
    {72, "JobCheck"},
    {81, "SendCredentials"},
    {88, "SendJobStep"},
    {89, "CompleteJob"},
    {93, "CkptUpdate"},
    {94, "CkptOrder"},
    {95, "JobPreempt"},
    {96, "JobResume"},
    {102, "HierarchicalFailureCmd"},
    {108, "SendJobMapCmd"},
    {109, "LocalResourcesTx"},
    {110, "ScaleAcrossDispatch"},
    {113, "ControlAccounting"},
    {116, "RefetchJobsTx"},
    {118, "EnableNegotiatorQueue"},
    {123, "MakeReservationCmd"},
    {124, "ChangeReservationCmd"},
    {125, "RemoveReservationCmd"},
    {126, "JobBindCmd"},
    {131, "SendAllReservationsCmd"},
    {133, "JobTerminate"},
    {135, "RemoteCmd"},
    {136, "RemoteReturnCmd"},
    {137, "RemoteJobCmd"},
    {138, "ForwardRemoteJobCmd"},
    {139, "RemoteMailCmd"},
    {141, "QueryMClusterCmd"},
    {142, "ScheddRemoteCmd"},
    {143, "MoveJobCmd"},
    {144, "RemoveMovedJobCmd"},
    {145, "ControlReservationAccounting"},
    {146, "RemoteCkptUpdate"},
    {148, "RemoveDuplicateRemoteJobCmd"},
    {149, "ForwardMailCmd"},
    {152, "ClearJobQueueKeyCmd"},
    {155, "FairShareOrderCmd"},
    {156, "MoveSpoolJobsCmd"},
    {158, "HierarchicalStatusCmd"},
    {160, "HierarchicalAcctCmd"},
    {164, "MpichReadyCmd"},
    {166, "MpichTerminateStepCmd"},
    {173, "DistributeJobCmd"},
    {181, "RemoteSendAllJobs"},
    {182, "RemoteEnableNegotiatorQueue"},
    {187, "ClusterFailure"},
    {193, "RESD_Notify"},
    {204, "DeleteJob"},
    {205, "JobIdle"},
    {210, "SchedulerRegistrationCmd"},
    {217, "RmJobStepStartCmd"},
    {220, "JobControlSigCmd"},
    {221, "JobControlResumeCmd"},
    {222, "JobControlPreempt"},
};

TEST(ScheddCommandTable, HoldsTheSeventyFourEntriesByCode) {
    CommandTable t;
    ASSERT_EQ(fillScheddCommandTable(t), 74);
    EXPECT_EQ(t.count(), 74);
    ASSERT_EQ(sizeof kExpected / sizeof kExpected[0], 74u);
    std::set<int> served;
    for (const Entry& e : kExpected) {
        const CommandTableEntry* got = t.get(e.code);
        ASSERT_NE(got, nullptr) << "code " << e.code;
        EXPECT_STREQ(got->name, e.name) << "code " << e.code;
        EXPECT_NE(got->driver, nullptr) << "code " << e.code;
        served.insert(e.code);
    }
    for (int code = 0; code < CommandTable::SLOTS; ++code) {
        if (!served.count(code)) {
            EXPECT_EQ(t.get(code), nullptr) << "code " << code << " has an entry";
        }
    }
}

TEST(ScheddCommandTable, ThreePairsShareADriverAndTheRestHaveTheirOwn) {
    CommandTable t;
    fillScheddCommandTable(t);
    EXPECT_EQ(t.get(3)->driver, t.get(110)->driver);
    EXPECT_EQ(t.get(25)->driver, t.get(181)->driver);
    EXPECT_EQ(t.get(118)->driver, t.get(182)->driver);
    std::set<CommandDriverFn> drivers;
    for (const Entry& e : kExpected) drivers.insert(t.get(e.code)->driver);
    EXPECT_EQ(drivers.size(), 71u);
}

TEST(ScheddCommandTable, CentralManagerOnlyRequests) {
    // The central manager's requests; 181 and 182, which share their classes
    // with 25 and 118, come from the central manager of another cluster.
    // The reservation changes and step bindings (124, 125, 126) change what
    // the schedd runs where: only the central manager may send them, and so
    // may only it order the fair-share table (155).  The scale-across
    // reports (108, 109, 152) take the central manager's rule, and their
    // filter also the central manager of a remote cluster (proven).
    const std::set<int> cmOnly = {2,   3,   4,   5,   6,   25,  35,  65,  95,  96,  108, 109, 110,
                                  116, 118, 124, 125, 126, 131, 133, 143, 152, 155, 173, 187};
    int n = 0;
    const ScheddCommandInfo* all = scheddCommands(&n);
    ASSERT_EQ(n, 74);
    for (int i = 0; i < n; ++i) {
        bool cm = all[i].sender == ScheddSender::CentralManager;
        EXPECT_EQ(cm, cmOnly.count(all[i].code) == 1) << "code " << all[i].code;
    }
}

TEST(ScheddCommandTable, OtherSendersOfTheirOwnAndTheServedHandlers) {
    std::map<int, ScheddSender> rules = {
        {45, ScheddSender::Master},
        {46, ScheddSender::Master},
        {47, ScheddSender::Master},
        {67, ScheddSender::Master},
        {113, ScheddSender::Master},
        {145, ScheddSender::Master},
        {193, ScheddSender::Master},
        {210, ScheddSender::ResourceManager},
        {181, ScheddSender::RemoteCentralManager},
        {182, ScheddSender::RemoteCentralManager},
        {204, ScheddSender::Scheduler},
        {205, ScheddSender::Scheduler},
        {217, ScheddSender::Scheduler},
        {220, ScheddSender::Scheduler},
        {221, ScheddSender::Scheduler},
        {222, ScheddSender::Scheduler},
    };
    // The startds' and starters' requests: also from a machine of another
    // cluster that a scale-across step of this schedd holds.
    for (int code : {59, 60, 63, 81, 88, 93, 102, 158, 160, 164, 166}) rules.emplace(code, ScheddSender::StepMachine);
    // The requests of another cluster's schedd share one admission check.
    for (int code : {58, 136, 137, 139, 142, 148}) rules.emplace(code, ScheddSender::RemoteSchedd);
    // A forwarded job and forwarded mail come from a schedd of this cluster:
    // a proven daemon of it (the handler checks that it is a schedd).
    rules.emplace(138, ScheddSender::ClusterMachine);
    rules.emplace(149, ScheddSender::ClusterMachine);
    // A checkpoint update of another cluster's command comes from the
    // job's schedd, a schedd of this cluster.
    rules.emplace(146, ScheddSender::ClusterMachine);
    // A remote command starts at a user's command of this cluster (the
    // handler proves the user); the multi-cluster status is asked by the
    // schedds of this cluster (its handler also admits another cluster's
    // schedd on the SSL port).
    rules.emplace(135, ScheddSender::ClusterHost);
    rules.emplace(141, ScheddSender::ClusterMachine);
    // The end of a move comes from a schedd of this cluster, proven as its
    // daemons are (the handler checks that the peer is a schedd).
    rules.emplace(144, ScheddSender::ClusterMachine);
    // The move-spool takeover comes from an administrator's command of this
    // cluster: any process of a machine of the cluster, the handler proves
    // the administrator.
    rules.emplace(156, ScheddSender::ClusterHost);
    // Every other request is served once its handler is built; until then
    // it is logged, skipped and its connection closed.
    const std::set<int> served = {2,   3,   4,   5,   6,   25,  30,  31,  34,  35,  45,  46,  47,  49,  58,
                                  59,  60,  63,  65,  67,  71,  72,  81,  88,  89,  93,  94,  95,  96,  102,
                                  108, 109, 110, 113, 116, 118, 123, 124, 125, 126, 131, 133, 135, 136, 137,
                                  138, 139, 141, 142, 143, 144, 145, 146, 148, 149, 152, 155, 156, 158, 160,
                                  164, 166, 173, 181, 182, 187, 193, 204, 205, 210, 217, 220, 221, 222};
    int n = 0;
    const ScheddCommandInfo* all = scheddCommands(&n);
    std::set<int> gotServed;
    for (int i = 0; i < n; ++i) {
        auto r = rules.find(all[i].code);
        if (r != rules.end()) {
            EXPECT_EQ(all[i].sender, r->second) << "code " << all[i].code;
        }
        if (all[i].served) gotServed.insert(all[i].code);
        EXPECT_EQ(scheddCommandInfo(all[i].code), &all[i]);
    }
    EXPECT_EQ(gotServed, served);
    EXPECT_EQ(scheddCommandInfo(1), nullptr);
    EXPECT_EQ(scheddCommandInfo(223), nullptr);
}

using ScheddDaemonTest = ScheddRequestsTest;

TEST_F(ScheddDaemonTest, SenderRuleByKindOfSender) {
    Machine* cm = Machine::get_machine("cmhost");
    Machine* node = Machine::get_machine("node1");
    Machine* stranger = Machine::get_machine("stranger");
    Machine* far = Machine::get_machine("farcm");   // the remote cluster's central manager
    Machine* farsd = Machine::get_machine("farsd"); // the remote cluster's schedd
    daemon_->settings().localHostName = "node1";    // the master's rule: this machine
    const uint32_t fromMaster = tqRouteWord(TQ_KIND_MASTER, TQ_KIND_SCHEDD, 67);
    const uint32_t fromStartd = tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, 67);
    // `proven`: the request proves a daemon sent it (the cluster key, or
    // root on the Unix socket); a user on a cluster host proves nothing.
    struct Case {
        ScheddSender sender;
        Machine* peer;
        bool proven;
        uint32_t route;
        bool admitted;
    } cases[] = {
        {ScheddSender::Anyone, stranger, false, 0, true},
        {ScheddSender::Anyone, nullptr, false, 0, true},
        {ScheddSender::ClusterHost, node, false, 0, true},
        {ScheddSender::ClusterHost, stranger, true, 0, false},
        {ScheddSender::ClusterMachine, node, true, 0, true},
        {ScheddSender::ClusterMachine, node, false, 0, false},
        {ScheddSender::ClusterMachine, stranger, true, 0, false},
        {ScheddSender::ClusterMachine, nullptr, true, 0, false},
        // No scale-across step gave a machine of another cluster here.
        {ScheddSender::StepMachine, node, true, 0, true},
        {ScheddSender::StepMachine, node, false, 0, false},
        {ScheddSender::StepMachine, stranger, true, 0, false},
        {ScheddSender::StepMachine, nullptr, true, 0, false},
        {ScheddSender::CentralManager, cm, true, 0, true},
        {ScheddSender::CentralManager, cm, false, 0, false},
        {ScheddSender::CentralManager, node, true, 0, false},
        {ScheddSender::CentralManager, stranger, true, 0, false},
        {ScheddSender::Master, node, true, fromMaster, true},
        {ScheddSender::Master, node, false, fromMaster, false},
        {ScheddSender::Master, node, true, fromStartd, false},
        {ScheddSender::Master, cm, true, fromMaster, false},
        {ScheddSender::RemoteCentralManager, far, true, 0, true},
        {ScheddSender::RemoteCentralManager, far, false, 0, false},
        {ScheddSender::RemoteCentralManager, cm, true, 0, false},
        {ScheddSender::RemoteSchedd, farsd, true, 0, true},
        {ScheddSender::RemoteSchedd, farsd, false, 0, false},
        {ScheddSender::RemoteSchedd, far, true, 0, false},
        {ScheddSender::RemoteSchedd, node, true, 0, false},
        {ScheddSender::RemoteSchedd, stranger, true, 0, false},
        {ScheddSender::RemoteSchedd, nullptr, true, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scheddSenderAdmitted(c.sender, c.peer, c.route, c.proven), c.admitted)
            << "sender kind " << static_cast<int>(c.sender) << " peer " << (c.peer ? c.peer->name().c_str() : "none")
            << " proven " << c.proven;
}

// A remote cluster's central manager is proven only by the SSL port, whose
// streams exist only after the handshake checked the certificate: the
// cluster key proves this cluster's daemons, not another cluster's (two
// clusters that share a key would otherwise speak for each other).  A plain
// TCP request from its host is refused.
TEST_F(ScheddDaemonTest, ARemoteCentralManagerIsProvenBySslOnly) {
    struct RemoteRequest : ScheddInbound<ScheddSender::RemoteCentralManager> {
        using ScheddInbound::ScheddInbound;
        void do_command() override {}
    };
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ls, 4), 0);
    ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The accepted end of a loopback TCP connection.
    auto accepted = [&](std::vector<int>& keep) {
        std::string why;
        keep.push_back(tqsock::connectInet("127.0.0.1", ntohs(a.sin_port), TQ_SOCK_STREAM, 2000, &why));
        return ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    };
    std::vector<int> clients;
    struct Case {
        bool ssl;
        const char* from;
        bool admitted;
    } cases[] = {{false, "farcm", false}, {true, "farcm", true}, {true, "cmhost", false}, {true, "stranger", false}};
    for (const Case& c : cases) {
        int fd = accepted(clients);
        ASSERT_GE(fd, 0);
        FileDesc* d = c.ssl ? new SslFileDesc(fd, nullptr, true) : new FileDesc(fd);
        TqStream s(d);
        s.setRouteFlag(tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, 181));
        RemoteRequest tx(s, Machine::get_machine(c.from));
        EXPECT_EQ(tx.commandFilter() == 0, c.admitted) << (c.ssl ? "SSL" : "TCP") << " from " << c.from;
    }
    EXPECT_GE(logged("The request came on no SSL connection."), 1);
    for (int fd : clients)
        if (fd >= 0) ::close(fd);
    ::close(ls);
}

// Another cluster's schedd is proven only by the SSL port: a request from
// its host on a plain connection is refused even when it is sealed with
// the cluster key (which proves this cluster's daemons, not another
// cluster), and on the SSL port only a configured schedd of a remote
// cluster is taken, whatever cluster the request names.
TEST_F(ScheddDaemonTest, AnotherClustersScheddIsProvenBySslOnly) {
    struct FromRemoteSchedd : ScheddInbound<ScheddSender::RemoteSchedd> {
        using ScheddInbound::ScheddInbound;
        void do_command() override {}
    };
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ls, 4), 0);
    ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::vector<int> clients;
    struct Case {
        bool ssl;
        const char* from;
        bool admitted;
    } cases[] = {{false, "farsd", false},
                 {true, "farsd", true},
                 {true, "farcm", false},
                 {true, "node1", false},
                 {true, "stranger", false}};
    for (const Case& c : cases) {
        std::string why;
        clients.push_back(tqsock::connectInet("127.0.0.1", ntohs(a.sin_port), TQ_SOCK_STREAM, 2000, &why));
        int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        FileDesc* d = c.ssl ? new SslFileDesc(fd, nullptr, true) : new FileDesc(fd);
        TqStream s(d);
        s.setRouteFlag(tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD, 137));
        FromRemoteSchedd tx(s, Machine::get_machine(c.from));
        EXPECT_EQ(tx.commandFilter() == 0, c.admitted) << (c.ssl ? "SSL" : "TCP") << " from " << c.from;
    }
    EXPECT_GE(logged("The request came on no SSL connection."), 1);
    EXPECT_GE(logged("Transaction RemoteJobCmd (137) from farcm refused: only a schedd of a configured remote cluster "
                     "may send it."),
              1);
    for (int fd : clients)
        if (fd >= 0) ::close(fd);
    ::close(ls);
}

TEST_F(ScheddDaemonTest, TimersFollowTheParameters) {
    EXPECT_EQ(daemon_->jobQueueThreshold(), 75);
    daemon_->init_wakeup_timers();
    EXPECT_EQ(daemon_->housekeepingInterval(), 120000);
    EXPECT_EQ(daemon_->ckptCleanupInterval(), 0);
    EXPECT_EQ(daemon_->jobQueueInterval(), 43200000);
    EXPECT_EQ(daemon_->jobQueueThreshold(), 50);

    ScheddParams p = daemon_->params();
    p.scheddInterval = 30;
    p.housekeepingMs = 30000;
    p.ckptCleanupInterval = 60;
    p.ckptCleanupMs = 60000;
    daemon_->setParams(p);
    daemon_->init_wakeup_timers();
    EXPECT_EQ(daemon_->housekeepingInterval(), 30000);
    EXPECT_EQ(daemon_->ckptCleanupInterval(), 60000);
    EXPECT_EQ(daemon_->jobQueueThreshold(), 50);
}

TEST_F(ScheddDaemonTest, StartValuesAndCounters) {
    for (int i = 0; i < 13; ++i) EXPECT_EQ(daemon_->stepCount(i), 0) << "counter " << i;
    EXPECT_EQ(daemon_->numberOfNetworks(), -1);
    EXPECT_EQ(daemon_->jobKeys().jobKeyBase(), -1);
    EXPECT_EQ(daemon_->switchTableIndex(), 0);
    EXPECT_EQ(daemon_->switchTableIndex(), 1);
    EXPECT_EQ(daemon_->switchTableIndex(), 2);
    EXPECT_FALSE(daemon_->doISendResetCM());
    daemon_->pleaseSendResetCM();
    daemon_->pleaseSendResetCM();
    EXPECT_TRUE(daemon_->doISendResetCM());
    daemon_->resetSendResetCM();
    EXPECT_FALSE(daemon_->doISendResetCM());
    EXPECT_FALSE(daemon_->doISendResetResmgr());
    EXPECT_EQ(ZmDaemon::theZmDaemon, daemon_);
    EXPECT_EQ(daemon_->netprocessStreamPort(), 9605);
    EXPECT_EQ(daemon_->statusPort(), 9606);
}

// The daemon's step counters drive its drain and flush states: a drain or
// flush given while steps run ends when the last of them ends.
TEST_F(ScheddDaemonTest, DrainAndFlushEndWhenTheLastActiveStepEnds) {
    auto* job = new ZmJob;
    job->get_ref("test");
    job->submitHost = "node1";
    job->number = 1;
    job->id(string("node1.1"));
    for (int n : {0, 1}) {
        auto* st = new ZmStep;
        st->number = n;
        st->state_ = Step::RUNNING;
        job->addStep(st);
    }
    ASSERT_EQ(daemon_->insertJob(job, 0), 0);
    ScheddStep* a = daemon_->trees().findStep(string("node1.1.0"), "test");
    ScheddStep* b = daemon_->trees().findStep(string("node1.1.1"), "test");
    ASSERT_TRUE(a && b);
    auto move = [&](ScheddStep* ss, int state) {
        ss->Lock("test");
        daemon_->stepStates().requeueStep(ss, state);
        ss->UnLock("test");
    };
    daemon_->control().drainCommand(false);
    EXPECT_EQ(daemon_->drainState(), 2);
    move(a, Step::COMPLETED);
    EXPECT_EQ(daemon_->drainState(), 2);
    move(b, Step::PENDING); // still active
    EXPECT_EQ(daemon_->drainState(), 2);
    move(b, Step::REMOVED);
    EXPECT_EQ(daemon_->drainState(), 1);

    daemon_->control().resumeCommand();
    move(a, Step::STARTING);
    daemon_->control().flushCommand();
    EXPECT_EQ(daemon_->drainState(), 4);
    move(a, Step::IDLE);
    EXPECT_EQ(daemon_->drainState(), 3);
    a->rel_stepRef("test");
    b->rel_stepRef("test");
    daemon_->deleteJob(job);
    job->rel_ref("test");
}

TEST_F(ScheddDaemonTest, MachinesAreTheSchedds) {
    Machine* m = Machine::get_machine("node1");
    EXPECT_NE(dynamic_cast<ScheddMachine*>(m), nullptr);
}

} // namespace

namespace {

// Mail to a job's owner goes through the schedd of another cluster only
// when one is named that is not this cluster.
TEST_F(ScheddDaemonTest, OwnerMailIsLocalUnlessAnotherClusterIsNamed) {
    char tmpl[] = "/tmp/schedd-mail-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, log = dir + "/mails", script = dir + "/sendmail";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\n{ echo \"ARGS: $*\"; cat; } >> '" << log << "'\n";
    }
    chmod(script.c_str(), 0755);
    LocalMailer::setMailProgram(script.c_str());
    std::vector<std::string> remote;
    RemoteMailer::setDelivery(
        [&](const ::string& cluster, const ::string& user, const ::string&, const ::string&, const ::string& body) {
            remote.push_back(std::string(cluster.c_str()) + ":" + user.c_str() + ":" + body.c_str());
            return 0;
        });
    auto* near = new TqCluster;
    near->get_ref("test");
    near->setName("near");
    TqConfig::setThisCluster(near);

    const string user("alice"), host("sub1"), subject("Job done"), msg("step 0 completed");
    const string nearName("near"), farName("far");
    daemon_->sendRemoteMail(user, host, subject, msg, nullptr);
    daemon_->sendRemoteMail(user, host, subject, msg, &nearName);
    daemon_->sendRemoteMail(user, host, subject, msg, &farName);

    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t p = all.find("ARGS: -oi -- alice@sub1"); p != std::string::npos; p = all.find("ARGS:", p + 1)) ++n;
    EXPECT_EQ(n, 2u) << all;
    EXPECT_NE(all.find("Subject: Job done"), std::string::npos) << all;
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].rfind("far:alice:step 0 completed", 0), 0u) << remote[0];

    TqConfig::setThisCluster(nullptr);
    near->rel_ref("test");
    RemoteMailer::setDelivery(nullptr);
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
