// The resource manager's shell: its command table and sender rule, the
// machine mark of the report transactions, its two notices on the wire and
// their retry limit, its settings, its paths and its tear-down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "resmgr/ResMgrCommands.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrParams.h"
#include "resmgr/ResMgrTransactions.h"
#include "tqrapi/log/logtest_util.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/log/dprintf.h"

namespace {

// The daemon kind that sends a row's requests.
int kindOf(ResMgrSender s) {
    switch (s) {
        case ResMgrSender::Startd: return TQ_KIND_STARTD;
        case ResMgrSender::RegionManager: return TQ_KIND_REGMGR;
        case ResMgrSender::Master: return TQ_KIND_MASTER;
        // Command and ClusterMachine rows land here too. Neither is tied to one daemon kind, so a
        // schedd serves as well as any other for them.
        default: return TQ_KIND_SCHEDD;
    }
}

// One daemon object per test, with parameters given by hand.
class ResMgrShell : public ::testing::Test {
protected:
    // The three machines cover the sender rules: s1 is a listed schedd, r1 a listed region manager
    // and n1 a member on neither list. The index is cleared before the daemon is made so that no
    // record of an earlier test is reused.
    void SetUp() override {
        Machine::clearIndex();
        daemon = new ResMgrDaemon();
        ResMgrParams p;
        p.comm = "/tmp/comm";
        p.scheddHosts = {"s1"};
        p.regionManagers = {"r1"};
        p.clusterMachines = {"s1", "r1", "n1"};
        daemon->setParams(p);
    }
    void TearDown() override {
        // The pointer may be null here, since the shut-down test deletes the daemon itself;
        // deleting null does nothing.
        delete daemon;
        Machine::clearIndex();
    }
    ResMgrMachine* machine(const char* name) { return dynamic_cast<ResMgrMachine*>(Machine::get_machine(name)); }

    // Sends one request of `code` (one int as its body) and runs the
    // table's driver for it on the other end; answers the driver's verdict.
    int drive(const CommandTable& table, int code, Machine* peer, int kind = TQ_KIND_SCHEDD) {
        // The whole request is written before any of it is read, all on one thread, which works
        // because it is small enough to wait in the socket. A result of -1 means the header could
        // not be read and -2 that the table has no entry for the code; other results are the
        // driver's own.
        nettest::StreamPair sp;
        // The route word carries the kind of the sending daemon beside the code. Changing `kind`
        // alone is how the tests pose as another daemon on the same machine.
        tqwire::writeHeader(*sp.peer, tqRouteWord(kind, TQ_KIND_RESMGR, code), TQ_PROTOCOL_CURRENT);
        int body = 7;
        tqwire::routeInt(*sp.peer, body);
        tqwire::endRecord(*sp.peer);
        uint32_t route = 0;
        int version = 0;
        if (!tqwire::readHeader(*sp.ours, &route, &version)) return -1;
        const CommandTableEntry* e = table.get(code);
        if (!e) return -2;
        // The name is set just for the driver's run and cleared afterwards, so that one request's
        // name does not carry over to the next.
        tqtrans::setCurrentEntryName(e->name);
        int keep = e->driver(*sp.ours, peer, nullptr);
        tqtrans::setCurrentEntryName(nullptr);
        return keep;
    }

    ResMgrDaemon* daemon = nullptr;
};

} // namespace

TEST_F(ResMgrShell, EighteenEntriesInTheirOrderAndNoOther) {
    const std::vector<std::pair<int, const char*>> order = {
        {120, "SendAllAdapters"},    {189, "RegMgrNotifyCmd"},    {208, "RegionMgrInfo"}, {20, "StartdInfo"},
        {27, "StartdShutdown"},      {207, "QueryRegions"},       {31, "QueryJobs"},      {32, "QueryMachines"},
        {202, "RegisterScheduler"},  {14, "GetActiveScheddsCmd"}, {22, "ScheddReset"},    {24, "ScheddShutdown"},
        {19, "ScheddInfo"},          {206, "HeartbeatStatus"},    {203, "RmApiEvent"},    {223, "QueryRegisteredHosts"},
        {225, "EventQueueDisabled"}, {156, "MoveSpoolJobs"},
    };
    const auto& rows = resMgrCommands();
    // The sizes must agree before the loop indexes rows by a position in `order`, hence the
    // assertion that stops the test.
    ASSERT_EQ(rows.size(), order.size());
    CommandTable t;
    ASSERT_EQ(fillResMgrCommandTable(t), 18);
    // A set drops duplicates, so two codes that shared a driver would leave 17 here instead of 18.
    std::set<CommandDriverFn> drivers;
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(rows[i].code, order[i].first);
        const CommandTableEntry* e = t.get(order[i].first);
        ASSERT_NE(e, nullptr) << order[i].first;
        EXPECT_STREQ(e->name, order[i].second);
        drivers.insert(e->driver);
    }
    EXPECT_EQ(drivers.size(), 18u) << "every entry drives its own class";
    // The sweep over all slots catches an entry filled in for a code that the row list does not
    // know, which the loop above would miss.
    for (int code = 0; code < CommandTable::SLOTS; ++code) {
        if (!resMgrCommand(code)) {
            EXPECT_EQ(t.get(code), nullptr) << code;
        }
    }
}

// Each entry, sent by a machine its row admits, is read and answered as a
// request not served yet; sent by one it does not admit, it is refused
// before anything of it runs.
TEST_F(ResMgrShell, EveryEntryChecksItsSenderBeforeItRuns) {
    CommandTable& t = daemon->commandTable();
    fillResMgrCommandTable(t);
    ResMgrMachine* schedd = machine("s1");
    ResMgrMachine* region = machine("r1");
    ResMgrMachine* node = machine("n1");
    // Looking the stranger up gives it a record without making it a cluster member. A refusal
    // therefore rests on membership and not on a missing record.
    ResMgrMachine* stranger = machine("outsider.example");
    ASSERT_TRUE(schedd && region && node && stranger);
    ASSERT_TRUE(node->isClusterMember());
    ASSERT_FALSE(stranger->isClusterMember());
    for (const ResMgrCommandRow& r : resMgrCommands()) {
        SCOPED_TRACE(r.name);
        // The admitted sender is s1 for schedd rows, r1 for region manager rows and n1 for the
        // rest, where membership of the cluster is enough.
        Machine* good = r.sender == ResMgrSender::Schedd          ? schedd
                        : r.sender == ResMgrSender::RegionManager ? region
                                                                  : node;
        // The intake rows, the registration and event rows, the region
        // notices and the query service's (resmgr_query_test.cpp) are served.
        const bool served =
            std::set<int>{19, 20, 22, 24, 27, 120, 206, 202, 203, 225, 31, 32, 207, 223, 189, 208, 14, 156}.count(
                r.code) > 0;
        {
            DefaultPrinterScope log(D_ALWAYS);
            int keep = drive(t, r.code, good, kindOf(r.sender));
            const bool notServed =
                log.all().find(std::string("Transaction ") + r.name + " (" + std::to_string(r.code) + ") from " +
                               good->name().c_str() + " is not served yet") != std::string::npos;
            EXPECT_EQ(notServed, !served) << log.all();
            EXPECT_EQ(log.all().find("refused"), std::string::npos) << log.all();
            if (!served) {
                EXPECT_EQ(keep, 0);
            }
        }
        // A command is admitted from any sender, so there is no bad one to try.
        if (r.sender == ResMgrSender::Command) continue;
        // The stranger is outside the cluster. Rows that go by a list are also tried with n1, a
        // member that is not on the list; for other rows n1 would be admitted, so the stranger
        // simply takes a second turn.
        for (Machine* bad : {static_cast<Machine*>(stranger),
                             r.sender == ResMgrSender::Schedd || r.sender == ResMgrSender::RegionManager
                                 ? static_cast<Machine*>(node)
                                 : static_cast<Machine*>(stranger)}) {
            DefaultPrinterScope log(D_ALWAYS);
            EXPECT_EQ(drive(t, r.code, bad, kindOf(r.sender)), 0);
            EXPECT_NE(log.all().find("refused: the sender is not"), std::string::npos) << log.all();
            EXPECT_EQ(log.all().find("not served yet"), std::string::npos);
        }
        // From the right machine, but another daemon of it: a request that
        // only one kind of daemon sends is refused from any other.
        if (r.sender != ResMgrSender::ClusterMachine) {
            DefaultPrinterScope log(D_ALWAYS);
            // The wrong kind is a startd, except for startd rows, where it is a schedd.
            // ClusterMachine rows are left out above because they accept either.
            const int other = kindOf(r.sender) == TQ_KIND_STARTD ? TQ_KIND_SCHEDD : TQ_KIND_STARTD;
            EXPECT_EQ(drive(t, r.code, good, other), 0);
            EXPECT_NE(log.all().find("refused: the sender is not"), std::string::npos) << log.all();
        }
    }
    // A refused report does not mark its sender as seen.
    EXPECT_EQ(stranger->flags() & ResMgrMachine::SEEN, 0);
    // The control for the line above: n1 was admitted for the startd reports, so its mark is set
    // and the stranger's clear flag means something.
    EXPECT_NE(node->flags() & ResMgrMachine::SEEN, 0);
}

TEST(ResMgrSenderRule, AdmitsBySenderKindListAndProof) {
    Machine::clearIndex();
    Machine* member = Machine::get_machine("s1");
    // No daemon runs in this test to derive membership from parameters, so it is set by hand. s1
    // and n7 are members and far.example is not.
    member->setClusterMember(true);
    Machine* other = Machine::get_machine("n7");
    other->setClusterMember(true);
    Machine* stranger = Machine::get_machine("far.example");
    // Only s1 is a listed schedd, while the list of region managers is empty, which admits any
    // member that proves the region manager kind. An empty list thus widens the rule rather than
    // closing it.
    ResMgrSenderLists lists{{"s1"}, {}};
    // `kind`: the daemon kind the request proves (sealed with the cluster
    // key, or root on the Unix socket), 0 for none.
    const int none = 0, schedd = TQ_KIND_SCHEDD, startd = TQ_KIND_STARTD, regmgr = TQ_KIND_REGMGR,
              master = TQ_KIND_MASTER;
    // Each row changes one condition at a time. A schedd on n7 proves its kind but is not on the
    // list, a startd on s1 is on a listed host but proves the wrong kind, and both are turned
    // away. A null peer passes for a command and fails for a startd.
    struct Case {
        const char* what;
        ResMgrSender sender;
        Machine* peer;
        int kind;
        bool admitted;
    } cases[] = {
        {"a command from anywhere", ResMgrSender::Command, stranger, none, true},
        {"a command without a record", ResMgrSender::Command, nullptr, none, true},
        {"a schedd of schedd_list", ResMgrSender::Schedd, member, schedd, true},
        {"a user on a host of schedd_list", ResMgrSender::Schedd, member, none, false},
        {"a startd on a host of schedd_list posing as its schedd", ResMgrSender::Schedd, member, startd, false},
        {"a member outside schedd_list", ResMgrSender::Schedd, other, schedd, false},
        {"a startd from outside the cluster", ResMgrSender::Startd, stranger, startd, false},
        {"a startd without a record", ResMgrSender::Startd, nullptr, startd, false},
        {"a startd of the cluster", ResMgrSender::Startd, other, startd, true},
        {"a schedd posing as a startd", ResMgrSender::Startd, other, schedd, false},
        {"any member as region manager without a list", ResMgrSender::RegionManager, other, regmgr, true},
        {"a startd posing as a region manager", ResMgrSender::RegionManager, other, startd, false},
        {"a master of the cluster", ResMgrSender::Master, other, master, true},
        {"a schedd posing as a master", ResMgrSender::Master, other, schedd, false},
        {"a user posing as a master", ResMgrSender::Master, other, none, false},
        {"a daemon of the cluster", ResMgrSender::ClusterMachine, other, schedd, true},
        {"a user posing as a startd", ResMgrSender::Startd, other, none, false},
    };
    for (const Case& c : cases) EXPECT_EQ(resMgrSenderAdmitted(c.sender, c.peer, c.kind, lists), c.admitted) << c.what;
    Machine::clearIndex();
}

TEST_F(ResMgrShell, ReportsMarkTheirPeerSeenExceptCode180) {
    ResMgrMachine* n = machine("n1");
    // Code 180 has to come first: the mark stays on the record, so after 19 had set it the check
    // for 180 could not find it clear.
    for (int code : {180, 19}) {
        nettest::StreamPair sp;
        // The code is put straight into the stream's route word and nothing is sent. Both rounds
        // use the same transaction class, so the differing result comes from the code alone.
        tqwire::setRouteWord(*sp.ours, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_RESMGR, code));
        StartdInfoInboundTransaction tx(*sp.ours, n);
        tx.log_trans_start();
        EXPECT_EQ(n->flags() & ResMgrMachine::SEEN, code == 180 ? 0 : ResMgrMachine::SEEN) << code;
    }
}

TEST(ResMgrNotices, ResdNotifyIsOneEmptyRecordTriedThreeTimes) {
    nettest::StreamPair sp;
    RESDnotifyTxOut tx;
    EXPECT_EQ(tx.command(), 193);
    EXPECT_EQ(tx.receiverKind(), TQ_KIND_MASTER);
    tx.setStream(sp.ours);
    tx.do_command();
    EXPECT_EQ(tx.getStatus(), 1);
    tqwire::decode(*sp.peer);
    int v = 0;
    // Reading an int has to fail, since the record ends without a field.
    EXPECT_EQ(tqwire::routeInt(*sp.peer, v), 0) << "the record carries a field";
    tx.setStream(nullptr);

    // Failures to connect and failures in the exchange count against the same limit. The first two
    // are answered with a retry, and the third, whichever kind it is, ends the attempts.
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::RETRY);
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_EXCHANGE), OutboundTransAction::RETRY);
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::GIVE_UP);
    EXPECT_EQ(tx.attempts(), RESMGR_NOTICE_ATTEMPTS);
}

TEST_F(ResMgrShell, RegistrationListGoesAsListThenActionAndStopsForADownSchedd) {
    nettest::StreamPair sp;
    // No header passes between the two ends here, so each is told the protocol version by hand
    // before anything is routed.
    tqwire::setRemoteVersion(*sp.ours, TQ_PROTOCOL_CURRENT);
    tqwire::setRemoteVersion(*sp.peer, TQ_PROTOCOL_CURRENT);
    auto* tx = new SchedulerRegistrationOutboundTransaction();
    tx->get_ref(nullptr);
    auto* reg = new SchedulerRegistration;
    reg->schedulerId = string("sched1");
    reg->host = string("h1");
    reg->port = 5555;
    // The test keeps its own reference so that the registration outlives the request. Adding it to
    // the request takes a second one, which gives the count of 2 below.
    reg->get_ref("test");
    tx->addSchedulerRegistration(reg);
    EXPECT_EQ(reg->display_ref(), 2);
    tx->action(SchedulerRegistrationOutboundTransaction::UNREGISTERED);
    tx->setStream(sp.ours);
    tx->do_command();
    EXPECT_EQ(tx->getStatus(), 1);
    tx->setStream(nullptr);

    tqwire::decode(*sp.peer);
    ContextList<SchedulerRegistration> got;
    // The reads must follow the order of the writes, first the list and then the action.
    // UNREGISTERED arrives as 2.
    ASSERT_EQ(got.routeFastPath(*sp.peer), 1);
    ASSERT_EQ(got.list.count, 1);
    ContextList<SchedulerRegistration>::cursor_t cur = nullptr;
    SchedulerRegistration* first = got.list.next(cur);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->schedulerId.c_str(), "sched1");
    EXPECT_EQ(first->port, 5555);
    int action = 0;
    ASSERT_EQ(tqwire::routeInt(*sp.peer, action), 1);
    EXPECT_EQ(action, 2);

    // The schedd of s1 is down: no further attempt.
    ResMgrMachine* s1 = machine("s1");
    auto* q = new MachineQueue("s1", 9605, TQ_SOCK_STREAM);
    // The queue ties the request to s1, whose state decides what reInit answers. With the schedd
    // down the very first failure gives up, although the limit of three is not reached.
    tx->enqueued(q);
    EXPECT_EQ(tx->reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::GIVE_UP);
    // Up, it is tried three times in all.
    s1->setFlags(ResMgrMachine::SCHEDD_UP);
    // A fresh request starts its count at zero; the first one has already used an attempt.
    auto* again = new SchedulerRegistrationOutboundTransaction();
    again->get_ref(nullptr);
    again->enqueued(q);
    EXPECT_EQ(again->reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::RETRY);
    EXPECT_EQ(again->reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::RETRY);
    EXPECT_EQ(again->reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::GIVE_UP);
    // Both requests are taken off the queue before they and the queue are released, so neither is
    // left holding a queue that is gone.
    tx->dequeued();
    again->dequeued();
    tx->rel_ref(nullptr);
    again->rel_ref(nullptr);
    q->rel_ref("test");
    // The count can be read here thanks to the test's own reference. Going from 2 to 1 shows that
    // the destroyed request dropped the one it had taken.
    EXPECT_EQ(reg->display_ref(), 1) << "the request gave its reference back";
    reg->rel_ref("test");
}

TEST_F(ResMgrShell, UnixPathIsBuiltOnceUnderTheCommDirectory) {
    daemon->settings().commDirectory = "/tmp/comm";
    const char* first = daemon->netprocessUnixPath();
    EXPECT_STREQ(first, "/tmp/comm/resource_mgr_stream");
    daemon->settings().commDirectory = "/elsewhere";
    // The pointers are compared, not the text: the path built by the first call is kept, and a
    // later change of the directory does not alter it.
    EXPECT_EQ(daemon->netprocessUnixPath(), first);
}

TEST(ResMgrDaemonPorts, WithoutAConfigurationThePortIs9618) {
    Machine::clearIndex();
    {
        // The inner block ends the daemon's life before the last checks, which look at what its
        // destructor leaves behind.
        ResMgrDaemon d;
        EXPECT_EQ(d.netprocessStreamPort(), 9618);
        ResMgrParams p;
        p.streamPort = 7001;
        // Parameters given later replace the default port, so the port is worked out on each call
        // and not fixed when the daemon is made.
        d.setParams(p);
        EXPECT_EQ(d.netprocessStreamPort(), 7001);
        EXPECT_EQ(d.transactionOrigin(), 12);
        EXPECT_STREQ(d.myDebugName(), "resd_debug");
        EXPECT_STREQ(d.netprocessService(), "ResourceManagerService");
        // Every machine record of the daemon is its own kind.
        EXPECT_NE(dynamic_cast<ResMgrMachine*>(Machine::get_machine("x1")), nullptr);
    }
    EXPECT_EQ(ResMgrDaemon::theResMgr, nullptr);
    Machine::clearIndex();
}

// The shut-down and the destructor wait for a liveness pass that runs.
TEST_F(ResMgrShell, ShutdownAndDestructorWaitForARunningMonitorAction) {
    // The shut-down round runs first and leaves the daemon alive for the destructor round, which
    // consumes it.
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "shut-down");
        if (!daemon) daemon = new ResMgrDaemon();
        std::mutex m;
        std::condition_variable cv;
        // Both flags are guarded by the mutex. `inside` tells the test that a pass has started,
        // and `release` lets that pass finish.
        bool inside = false, release = false;
        std::atomic<bool> actionEnded{false};
        daemon->monitorHook = [&] {
            std::unique_lock<std::mutex> g(m);
            // `inside` stays true for the rest of the round, so later passes return at once and do
            // not block the shut-down again.
            if (inside) return; // one blocking pass is enough
            inside = true;
            cv.notify_all();
            cv.wait(g, [&] { return release; });
            actionEnded = true;
        };
        // Setting an interval starts the passes. The wait below allows five seconds for the first
        // one to reach the hook, and the stopper must not start before that, or there would be no
        // running pass to wait for.
        daemon->monitor().update_interval(20);
        {
            std::unique_lock<std::mutex> g(m);
            ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return inside; }));
        }
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            if (destroy) {
                delete daemon;
            } else {
                daemon->shutdownSteps();
            }
            done = true;
        });
        // The pause gives a stopper that does not wait the time to finish and be caught. A slow
        // machine cannot make correct code fail here, because the pass stays blocked until
        // `release` is set.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(done.load()) << "it did not wait for the monitor";
        {
            // The flag changes under the mutex so that the waiting hook cannot miss it between
            // testing its condition and going to sleep.
            std::lock_guard<std::mutex> g(m);
            release = true;
        }
        cv.notify_all();
        stopper.join();
        EXPECT_TRUE(done.load());
        EXPECT_TRUE(actionEnded.load());
        if (destroy) {
            // The stopper thread has deleted the daemon; null keeps TearDown from deleting it a
            // second time.
            daemon = nullptr;
        } else {
            EXPECT_EQ(daemon->monitor().interval(), 0);
            // The hook refers to this round's mutex and flags, which end with the loop body while
            // the daemon lives on, so it is removed.
            daemon->monitorHook = nullptr;
        }
    }
}

// What a reread does to one machine record, by the removal switch and the
// record's state.
TEST_F(ResMgrShell, RereadTakesDownRemovedMachinesAndFencedSchedds) {
    // Taking a machine down needs all three conditions: the switch set, the record seen and the
    // name gone from the configuration. Then both flags fall and the down event is logged. Fencing
    // works without the switch: it clears just the schedd flag, and logs the event if that flag
    // was set.
    struct Row {
        const char* what;
        bool removeSwitch, seen, stillConfigured, fenced, scheddUp;
        bool seenAfter, scheddUpAfter, downEvent;
    } rows[] = {
        // Taken down: its schedd goes down with it.
        {"removed, switch set, seen", true, true, false, false, true, false, false, true},
        {"removed, switch off", false, true, false, false, true, true, true, false},
        {"removed, switch set, never seen", true, false, false, false, true, false, true, false},
        {"still configured, switch set", true, true, true, false, true, true, true, false},
        {"fenced, schedd up", false, true, true, true, true, true, false, true},
        {"fenced, schedd down", false, true, true, true, false, true, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ResMgrParams p = daemon->params();
        // The copied parameters still hold the previous row's values, so the machine list and the
        // switch are both set anew. m9 starts out configured in each row, so that leaving it out
        // later counts as a removal.
        p.clusterMachines = {"s1", "r1", "n1", "m9"};
        p.removeMachines = r.removeSwitch;
        daemon->setParams(p);
        daemon->init_params();
        ResMgrMachine* m = machine("m9");
        ASSERT_NE(m, nullptr);
        // The record of m9 is shared by all rows, so the flags of the row before are wiped first.
        m->clearFlags(~0);
        m->setFlags((r.seen ? ResMgrMachine::SEEN : 0) | (r.scheddUp ? ResMgrMachine::SCHEDD_UP : 0));
        m->setFenced(r.fenced);
        // 3 has bits 0 and 1 set. The reread clears bit 0 and leaves bit 1, which gives the 2
        // checked below.
        m->setStatus2(3);
        if (!r.stillConfigured) p.clusterMachines = {"s1", "r1", "n1"};
        daemon->setParams(p);
        // Logging is captured from here on, after the preparation, so an event found in it comes
        // from the reread.
        DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
        daemon->reconfig();
        EXPECT_EQ((m->flags() & ResMgrMachine::SEEN) != 0, r.seenAfter);
        EXPECT_EQ((m->flags() & ResMgrMachine::SCHEDD_UP) != 0, r.scheddUpAfter);
        EXPECT_EQ(log.all().find("TQR_JOB_MGR_DOWN_EVENT") != std::string::npos, r.downEvent) << log.all();
        EXPECT_EQ(m->status2(), 2) << "bit 0 of the second status word is cleared";
        EXPECT_NE(log.all().find("Re reading config file"), std::string::npos);
    }
}

TEST(ResMgrParamsRead, DefaultsAndBadValues) {
    // Unusable values fall back to the default instead of being clipped: 70000 is above the
    // highest port, 65535, and "-3" and "ten" are no valid intervals. 4294968 seconds make
    // 4294968000 milliseconds, just over the 4294967295 that 32 bits hold.
    struct Case {
        const char* what;
        std::map<std::string, std::string> keys;
        int port;
        int interval;
        std::string logFile;
        bool remove;
    } cases[] = {
        {"nothing set", {}, 9618, 300, "/var/talvoren/log/ResMgrLog", false},
        {"set",
         {{"RESOURCE_MGR_PORT", "9700"},
          {"MACHINE_UPDATE_INTERVAL", "5"},
          {"LOG", "/l"},
          {"RESOURCE_MGR_REMOVE_MACHINES", "True"}},
         9700,
         5,
         "/l/ResMgrLog",
         true},
        {"bad numbers",
         {{"RESOURCE_MGR_PORT", "70000"}, {"MACHINE_UPDATE_INTERVAL", "-3"}},
         9618,
         300,
         "/var/talvoren/log/ResMgrLog",
         false},
        {"own log file",
         {{"RESOURCE_MGR_LOG", "/x/rm.log"}, {"MACHINE_UPDATE_INTERVAL", "ten"}},
         9618,
         300,
         "/x/rm.log",
         false},
        // Seconds that would overflow as milliseconds, and a relative log
        // directory: the defaults.
        {"out of range",
         {{"MACHINE_UPDATE_INTERVAL", "4294968"}, {"LOG", "logs"}},
         9618,
         300,
         "/var/talvoren/log/ResMgrLog",
         false},
    };
    for (const Case& c : cases) {
        // The reader gets its settings through a lookup function, so no configuration file is
        // needed. A key that is not set is answered with an empty string, which leads to the
        // default.
        ResMgrParams p = readResMgrParams([&](const std::string& k) {
            auto it = c.keys.find(k);
            return it == c.keys.end() ? std::string() : it->second;
        });
        EXPECT_EQ(p.streamPort, c.port) << c.what;
        EXPECT_EQ(p.machineUpdateInterval, c.interval) << c.what;
        EXPECT_EQ(p.logFile, c.logFile) << c.what;
        EXPECT_EQ(p.removeMachines, c.remove) << c.what;
    }
    ResMgrParams lists = readResMgrParams([](const std::string& k) -> std::string {
        if (k == "schedd_list") return "a, b";
        if (k == "machine_list") return "b c";
        if (k == "region_mgr_list") return "r";
        return "";
    });
    EXPECT_EQ(lists.scheddHosts, (std::vector<std::string>{"a", "b"}));
    // The cluster is the union of the three lists, schedds first, then region managers, then the
    // other machines. b is on two lists and is kept once, at its first place.
    EXPECT_EQ(lists.clusterMachines, (std::vector<std::string>{"a", "b", "r", "c"}));
    // Names match in either case, commas and blanks both separate, numbers are taken as bits, and
    // an unknown word adds nothing.
    EXPECT_EQ(parseResMgrDebugFlags("D_LOCKING, d_resmgr 0x100 bogus"), D_LOCK | D_DAEMON | 0x100ULL);
}
