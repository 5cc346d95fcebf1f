// The fail-over state machine of one role, driven through a fake machine
// whose clock the tests set by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "master/Failover.h"

namespace {

// One recorded call of failoverSendToMaster. The tests compare these instead of looking at any
// network traffic.
struct Sent {
    int code;
    std::string to;
    std::string name; // the manager named, "" when the request names none
    bool datagram;
};

// Answers the role's questions from public fields that a test sets beforehand, and records what
// the role asks for. By default this machine is m2, second of two candidates, so a fresh role
// starts in stand-by.
class FakeHost : public FailoverHost {
public:
    // Seconds, from an arbitrary start; time moves only when a test changes it.
    long now = 1000000;
    std::string me = "m2";
    std::vector<std::string> candidates = {"m1", "m2"};
    std::vector<std::string> machines = {"m1", "m2", "m3", "m4"};
    std::string region = "r1";
    bool hasRegion = true;
    // 1 lets the daemon run here; a value below 1 makes the set-up leave this machine without a
    // place in the role.
    int validation = 1;
    // Seconds, like the time-out below: six intervals of 300 fit into one time-out of 1800.
    int interval = 300;
    int timeout = 1800;
    // Follows the last start or stop, while the two counters below keep every call, so a needless
    // second start would show in starts even though this flag stays the same.
    bool daemon = false;
    int starts = 0, stops = 0;
    std::vector<Sent> sent;
    std::vector<std::pair<int, std::string>> local; // daemon, name
    std::map<std::string, std::string> records;     // only the last one
    std::vector<std::string> changes;
    std::vector<std::string> mails;
    std::vector<std::string> errors;
    std::vector<int> queryTimer;
    bool localDaemons = true;

    long failoverNow() override { return now; }
    std::string failoverLocalName() override { return me; }
    // Without a region the outputs stay untouched and the answer is false. The region is optional
    // for the caller, so r may be null.
    bool failoverCandidates(int, std::vector<std::string>* out, std::string* r) override {
        if (!hasRegion) return false;
        *out = candidates;
        if (r) *r = region;
        return true;
    }
    std::vector<std::string> failoverMachines(int) override { return machines; }
    bool failoverIsClusterMachine(const std::string& n) override {
        return std::find(machines.begin(), machines.end(), n) != machines.end();
    }
    // Tells equal from different only; the result gives no order of names.
    int failoverNameCompare(const std::string& a, const std::string& b) override { return a == b ? 0 : 1; }
    int failoverHeartbeatInterval(int) override { return interval; }
    int failoverTimeout(int) override { return timeout; }
    int failoverValidateDaemon(int) override { return validation; }
    void failoverStartDaemon(int) override {
        ++starts;
        daemon = true;
    }
    void failoverStopDaemon(int) override {
        ++stops;
        daemon = false;
    }
    bool failoverDaemonExists(int) override { return daemon; }
    std::string failoverDaemonPath(int) override { return "/bin/Talvo_negotiator"; }
    void failoverSendToMaster(int, int code, const std::string& machine, const std::string* name,
                              bool datagram) override {
        // The name is copied, as the pointer need not outlive the call. A null pointer is recorded
        // as an empty string.
        sent.push_back({code, machine, name ? *name : std::string(), datagram});
    }
    void failoverSendLocal(int, int d, const std::string& name) override { local.emplace_back(d, name); }
    bool failoverLocalDaemonRuns(int) override { return localDaemons; }
    void failoverManagerChanged(int, const std::string& name) override { changes.push_back(name); }
    void failoverWriteRecord(int, const std::string& name) override { records["record"] = name; }
    void failoverRemoveRecord(int) override { records.erase("record"); }
    void failoverMail(const char* subject, const std::string& body, int) override {
        mails.push_back(std::string(subject) + body);
    }
    void failoverErrorLog(unsigned, const std::string& text) override { errors.push_back(text); }
    void failoverScheddQueryTimer(int ms) override { queryTimer.push_back(ms); }

    int count(int code) const {
        return static_cast<int>(
            std::count_if(sent.begin(), sent.end(), [code](const Sent& s) { return s.code == code; }));
    }
    // Keeps the order of sending, so a comparison with a list checks the order of the receivers
    // and any repeats too.
    std::vector<std::string> targets(int code) const {
        std::vector<std::string> t;
        for (const Sent& s : sent)
            if (s.code == code) t.push_back(s.to);
        return t;
    }
};

// The message codes of the central manager's role. The other roles send other codes, which the
// table near the end of the tests covers.
constexpr int NOTIFY = 67, HEARTBEAT = 68, REQUEST = 69, RETIRING = 70;

class FailoverTest : public ::testing::Test {
protected:
    // Declared before the role, so that it is destroyed after it: the role holds a plain pointer
    // to this host.
    FakeHost host;
    std::unique_ptr<FailoverRole> role;
    // Not the framework's SetUp: each test calls it by hand once the host is configured, because
    // setup() reads the host at once. A second call replaces the role by a new one.
    void setUp(int kind = FAILOVER_CM) {
        role = std::make_unique<FailoverRole>(kind, &host);
        role->setup();
    }
};

TEST_F(FailoverTest, SetupGivesEachMachineItsPlace) {
    struct Case {
        std::string me;
        int validation;
        int state;
        bool primary, alternate;
    } cases[] = {
        {"m1", 1, FailoverRole::ACTIVE, true, false},
        {"m2", 1, FailoverRole::STANDBY, false, true},
        {"m3", 1, FailoverRole::NONE, false, false},
        {"m2", 0, FailoverRole::NONE, false, false}, // the daemon cannot run here
    };
    for (const Case& c : cases) {
        // Assigning in place resets the recorded calls and keeps the host's address, so the
        // pointer held by the previous row's role stays valid until setUp replaces that role.
        host = FakeHost();
        host.me = c.me;
        host.validation = c.validation;
        // A left-over record is planted so that its removal can be seen; an empty map would pass
        // the check below without any work by the role.
        host.records["record"] = "old";
        setUp();
        SCOPED_TRACE(c.me + " validation " + std::to_string(c.validation));
        EXPECT_EQ(role->state(), c.state);
        EXPECT_EQ(role->isPrimary(), c.primary);
        EXPECT_EQ(role->isAlternate(), c.alternate);
        EXPECT_EQ(role->lastKnown(), "m1");
        EXPECT_EQ(host.records.count("record"), 0u) << "the old record is removed at the set-up";
        EXPECT_EQ(role->entries().size(), 2u);
        EXPECT_EQ(host.mails.size(), c.validation < 1 ? 1u : 0u);
        EXPECT_EQ(host.errors.size(), c.validation < 1 ? 1u : 0u);
        EXPECT_EQ(host.starts, 0) << "the set-up starts no daemon itself";
    }
    host = FakeHost();
    host.hasRegion = false;
    setUp(FAILOVER_REGMGR);
    EXPECT_EQ(role->state(), FailoverRole::NONE) << "no region: no region manager role";
}

// Pins the edge of the time-out. Silence counts from the set-up here, since no heartbeat has come:
// 1799 s leave the alternate in stand-by, and 1800 s, the time-out itself, are enough.
TEST_F(FailoverTest, AlternateTakesOverAtTheFirstCheckAfterTheTimeOut) {
    setUp();
    const long t0 = host.now;
    host.now = t0 + 1799;
    role->check(host.now);
    EXPECT_EQ(role->state(), FailoverRole::STANDBY) << "1799 s of silence are not yet a time-out";
    host.now = t0 + 1800;
    role->check(host.now);
    EXPECT_EQ(role->state(), FailoverRole::ACTIVE);
    EXPECT_EQ(host.starts, 1);
    EXPECT_EQ(role->lastKnown(), "m2");
    EXPECT_EQ(host.records["record"], "m2");
    EXPECT_EQ(host.changes, std::vector<std::string>{"m2"});
    EXPECT_EQ(role->currentPosition(), 1);
    ASSERT_EQ(host.mails.size(), 1u);
    EXPECT_NE(host.mails[0].find("Central manager recovery took place"), std::string::npos);
    // In milliseconds, and exactly one call: the take-over asks for the schedd query 5 s later.
    EXPECT_EQ(host.queryTimer, std::vector<int>{5000});
    EXPECT_EQ(role->timerPeriod(), 300) << "the active master ticks every heartbeat interval";
}

// A tick differs from a direct check in that a stand-by role looks at the silence only when a full
// time-out has passed since its last look. A take-over can thus come later than 1800 s after the
// last heartbeat.
TEST_F(FailoverTest, TimerChecksOncePerTimeOut) {
    setUp();
    const long t0 = host.now;
    host.now = t0 + 1799;
    role->tick(); // the first tick checks at once
    EXPECT_EQ(role->state(), FailoverRole::STANDBY);
    host.now = t0 + 1800;
    role->tick(); // 1 s after the last check: no check
    EXPECT_EQ(role->state(), FailoverRole::STANDBY);
    // Exactly 1800 s after the first tick, so this one checks. The primary has by then been silent
    // for 3599 s, nearly two time-outs.
    host.now = t0 + 1799 + 1800;
    role->tick();
    EXPECT_EQ(role->state(), FailoverRole::ACTIVE);
}

TEST_F(FailoverTest, ThirdCandidateMovesOneCandidatePerCheck) {
    host.me = "m3";
    host.candidates = {"m1", "m2", "m3"};
    setUp();
    const long t0 = host.now;
    host.now = t0 + 1800;
    // At this moment m2 has been silent for as long as m1, yet m3 does not take over. One check
    // moves the attention by one candidate, which gives m2 its chance before m3 acts.
    role->check(host.now);
    EXPECT_EQ(role->currentPosition(), 1) << "m1 silent: attention moves to m2";
    EXPECT_EQ(role->state(), FailoverRole::STANDBY);
    // m2 took over and its heartbeats come in before the next check.
    host.now = t0 + 3000;
    role->heartbeat("m2");
    host.now = t0 + 3600;
    // The last heartbeat of m2 is 600 s old here, well below the time-out, so the position stays
    // at 1.
    role->check(host.now);
    EXPECT_EQ(role->state(), FailoverRole::STANDBY) << "m2 is heard: m3 stays in stand-by";
    EXPECT_EQ(role->currentPosition(), 1);
    EXPECT_EQ(host.starts, 0);
    // m2 falls silent too: the next check after its time-out takes over.
    host.now = t0 + 3000 + 1800;
    // From the heartbeat at t0 + 3000 to this check at t0 + 4800 lie exactly 1800 s. The next
    // candidate after m2 is this machine, so it becomes active.
    role->check(host.now);
    EXPECT_EQ(role->state(), FailoverRole::ACTIVE);
    EXPECT_EQ(host.starts, 1);
}

TEST_F(FailoverTest, TakeOverTickAlsoSendsTheTicksHeartbeats) {
    // The third candidate gives m2 one below itself. It is the only receiver of the heartbeats
    // expected here; m1 stands above and gets none.
    host.candidates = {"m1", "m2", "m3"};
    setUp();
    host.now += 1800;
    role->tick();
    EXPECT_EQ(role->state(), FailoverRole::ACTIVE);
    // Once in the take-over and once more in the active branch of the tick.
    EXPECT_EQ(host.targets(HEARTBEAT), (std::vector<std::string>{"m3", "m3"}));
    for (const Sent& s : host.sent) {
        if (s.code == HEARTBEAT) {
            EXPECT_TRUE(s.datagram);
        }
    }
}

TEST_F(FailoverTest, HeartbeatsRevivalAndUnknownSenders) {
    setUp();
    host.now += 1800;
    role->check(host.now);
    ASSERT_EQ(role->state(), FailoverRole::ACTIVE);
    // Drops the messages of the take-over, so that whatever is found afterwards was caused by the
    // heartbeats alone. Several tests below clear the host for the same reason.
    host.sent.clear();
    role->heartbeat("stranger");
    EXPECT_EQ(role->state(), FailoverRole::ACTIVE) << "a sender not on the list changes nothing";
    EXPECT_TRUE(host.sent.empty());
    // The primary is heard again: the alternate steps down in its favour.
    host.now += 10;
    // The take-over came from the silence of m1, so its first heartbeat undoes it all: a retiring
    // notice, the daemon stopped, the record and the position back on m1, and the timer back from
    // 300 s to 1800 s.
    role->heartbeat("m1");
    EXPECT_EQ(role->state(), FailoverRole::STANDBY);
    EXPECT_EQ(host.targets(RETIRING), std::vector<std::string>{"m1"});
    EXPECT_EQ(host.stops, 1);
    EXPECT_EQ(role->lastKnown(), "m1");
    EXPECT_EQ(host.records["record"], "m1");
    EXPECT_EQ(role->currentPosition(), 0);
    EXPECT_EQ(role->timerPeriod(), 1800);
    // The take-over had set 5000; a last entry of 0 shows that the step-down changed the timer
    // again.
    EXPECT_EQ(host.queryTimer.back(), 0);
    // A further heartbeat of a live primary is no news.
    host.sent.clear();
    // m1 now counts as alive, so this heartbeat must not lead to a second notice or a second stop.
    role->heartbeat("m1");
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(host.stops, 1);
}

// Whether a master believes a notification depends on its own place and on the place of the
// machine named. The candidates here are m1, m2, m3 in falling rank, and m4 is a plain machine.
TEST_F(FailoverTest, NotificationsByPlace) {
    struct Case {
        std::string me;
        std::string named;
        bool switched;
    } cases[] = {
        {"m1", "m2", false}, // the primary ignores every notification
        {"m2", "m2", false}, // an alternate ignores itself
        {"m2", "m3", false}, // ... and the candidates below it
        {"m2", "m1", true},  // a candidate above it
        {"m2", "m4", true},  // a name not on the list
        {"m4", "m3", true},  // a master that is no candidate switches to every name
        {"m4", "m1", true},
    };
    for (const Case& c : cases) {
        host = FakeHost();
        host.me = c.me;
        host.candidates = {"m1", "m2", "m3"};
        setUp();
        role->notify(c.named);
        SCOPED_TRACE(c.me + " told " + c.named);
        EXPECT_EQ(role->lastKnown(), c.switched ? c.named : "m1");
        // The set-up removes the record, so one that exists now was written by notify. This check
        // and the next are needed for the rows that name m1: lastKnown is m1 from the set-up on
        // and cannot show a switch there.
        EXPECT_EQ(host.records.count("record"), c.switched ? 1u : 0u);
        EXPECT_EQ(host.local.size(), c.switched ? 2u : 0u) << "the startd and the schedd are told";
    }
}

// m1 is the primary and active since the set-up, which starts the time. Unlike the take-over, the
// limit itself does not count: 300 s do nothing, and 301 s bring one stop and one start.
TEST_F(FailoverTest, RetiringRecyclesOnlyAfterOneInterval) {
    host.me = "m1";
    setUp();
    host.now += 300;
    role->retiring("m2");
    EXPECT_EQ(host.stops + host.starts, 0) << "within one heartbeat interval nothing is recycled";
    host.now += 1;
    role->retiring("m2");
    EXPECT_EQ(host.stops, 1);
    EXPECT_EQ(host.starts, 1);
    // A stand-by master does nothing with a retiring notice.
    host = FakeHost();
    // The fresh host is m2 again and so in stand-by. 5000 s are far past the interval, so it is
    // the state and not the time that keeps the daemon alone.
    setUp();
    host.now += 5000;
    role->retiring("m3");
    EXPECT_EQ(host.stops + host.starts, 0);
}

TEST_F(FailoverTest, RequestsAndTheirAnswers) {
    host.candidates = {"m1", "m2", "m3"};
    setUp();
    role->timeout("m1"); // a local daemon lost the manager the master knows
    EXPECT_EQ(host.targets(REQUEST), (std::vector<std::string>{"m1", "m2", "m3"})) << "every candidate, this one too";
    host.sent.clear();
    role->request("m3");
    EXPECT_TRUE(host.sent.empty()) << "a master that is not active does not answer";
    // The silence of m1 makes m2 active, which is what lets it answer the same request that it
    // ignored just before.
    host.now += 1800;
    role->check(host.now);
    host.sent.clear();
    role->request("m3");
    // A fatal check, since the next lines read the first element. As the list was cleared, that
    // element is the answer itself.
    ASSERT_EQ(host.count(NOTIFY), 1);
    EXPECT_EQ(host.sent[0].to, "m3");
    EXPECT_EQ(host.sent[0].name, "m2");
}

// A reported time-out has different results by the manager named and by the state of this master:
// a wrong name is corrected locally, a daemon that exists here gives a mail, and a missing one
// leads to requests.
TEST_F(FailoverTest, TimeOutReports) {
    setUp();
    role->timeout("m9");
    EXPECT_EQ(host.local.size(), 2u) << "another manager than the master's: the local daemons are told again";
    EXPECT_EQ(host.count(REQUEST), 0);
    host.now += 1800;
    role->check(host.now);
    host.sent.clear();
    host.mails.clear();
    role->timeout("m2"); // the active master with its daemon here
    EXPECT_EQ(host.mails.size(), 1u);
    EXPECT_EQ(host.count(REQUEST), 0);
    // Set behind the role's back, as if the daemon had died: the role is still active and has not
    // been told.
    host.daemon = false;
    role->timeout("m2"); // active, but no daemon here: ask around
    EXPECT_EQ(host.count(REQUEST), 2);
}

TEST_F(FailoverTest, ReconfigurationHandsTheRoleBack) {
    setUp();
    host.now += 1800;
    role->check(host.now);
    ASSERT_EQ(role->state(), FailoverRole::ACTIVE);
    host.sent.clear();
    // No heartbeat of m1 is needed for this step-down, unlike the one a revival causes. Afterwards
    // m2 is in stand-by although nobody is known to run the role.
    role->handBack(); // the primary is still silent
    EXPECT_EQ(host.targets(RETIRING), std::vector<std::string>{"m1"});
    EXPECT_EQ(role->state(), FailoverRole::STANDBY);
    // The second set-up marks both candidates alive and starts their silence anew at host.now. The
    // old silence of m1 would otherwise make the very next check take over again.
    role->setup();
    for (const RecoveryEntry& e : role->entries()) EXPECT_EQ(e.alive, 1);
    // The time is passed to the check while the host's own clock stands still: 1799 s after the
    // second set-up, so one second too early.
    role->check(host.now + 1799);
    EXPECT_EQ(role->state(), FailoverRole::STANDBY) << "the checks find the primary silent anew first";
    role->check(host.now + 1800);
    EXPECT_EQ(role->state(), FailoverRole::ACTIVE);
}

TEST_F(FailoverTest, FanOutReachesLowerCandidatesAndOtherMachines) {
    host.me = "m2";
    host.candidates = {"m1", "m2", "m3"};
    host.machines = {"m1", "m2", "m3", "m4", "m5"};
    setUp();
    host.now += 1800;
    role->check(host.now);
    // The take-over has told others already; without the clearing its messages would be mixed with
    // those of the explicit call below.
    host.sent.clear();
    host.local.clear();
    role->sendNotifications();
    // m1 and m2 are in the list of machines too, yet get nothing: one ranks above this master and
    // the other is this master. m3 is in both lists and is told once.
    EXPECT_EQ(host.targets(NOTIFY), (std::vector<std::string>{"m3", "m4", "m5"})) << "never a candidate above";
    for (const Sent& s : host.sent) EXPECT_EQ(s.name, "m2");
    EXPECT_EQ(host.local.size(), 2u);
}

// Runs one take-over and one step-down for the two other roles, with m3 as the one candidate below
// m2. check is used and not tick, which would send a second heartbeat.
TEST_F(FailoverTest, RegionAndResourceManagerRolesUseTheirCodes) {
    struct Case {
        int kind;
        int heartbeat, retiring;
        size_t localDaemons;
    } cases[] = {{FAILOVER_RESD, 194, 196, 3}, {FAILOVER_REGMGR, 198, 200, 1}};
    for (const Case& c : cases) {
        host = FakeHost();
        host.candidates = {"m1", "m2", "m3"};
        setUp(c.kind);
        host.now += 1800;
        role->check(host.now);
        ASSERT_EQ(role->state(), FailoverRole::ACTIVE);
        EXPECT_EQ(host.count(c.heartbeat), 1);
        EXPECT_TRUE(host.queryTimer.empty()) << "only the central manager's take-over sets the schedd query timer";
        role->heartbeat("m1");
        EXPECT_EQ(host.count(c.retiring), 1);
        // Nothing is cleared since the set-up, so this number covers the take-over and the
        // step-down together.
        EXPECT_EQ(host.local.size(), c.localDaemons);
    }
}

// The same host, safe for calls from several threads at once.
class LockedHost : public FakeHost {
public:
    // Guards the records and the daemon flag of the base class. Methods that only read fields
    // fixed before the threads start are not overridden. The base methods are called by qualified
    // name and call no locked method, so this non-recursive mutex is not taken twice.
    std::mutex m;
    // Replaces the plain field now of the base class, so that threads can move the time while
    // others read it without the mutex.
    std::atomic<long> clock{1000000};
    long failoverNow() override { return clock.load(); }
    void failoverStartDaemon(int r) override {
        std::lock_guard<std::mutex> g(m);
        FakeHost::failoverStartDaemon(r);
    }
    void failoverStopDaemon(int r) override {
        std::lock_guard<std::mutex> g(m);
        FakeHost::failoverStopDaemon(r);
    }
    bool failoverDaemonExists(int r) override {
        std::lock_guard<std::mutex> g(m);
        return FakeHost::failoverDaemonExists(r);
    }
    void failoverSendToMaster(int r, int code, const std::string& to, const std::string* n, bool d) override {
        std::lock_guard<std::mutex> g(m);
        FakeHost::failoverSendToMaster(r, code, to, n, d);
    }
    void failoverSendLocal(int r, int d, const std::string& n) override {
        std::lock_guard<std::mutex> g(m);
        FakeHost::failoverSendLocal(r, d, n);
    }
    void failoverManagerChanged(int r, const std::string& n) override {
        std::lock_guard<std::mutex> g(m);
        FakeHost::failoverManagerChanged(r, n);
    }
    void failoverWriteRecord(int r, const std::string& n) override {
        std::lock_guard<std::mutex> g(m);
        FakeHost::failoverWriteRecord(r, n);
    }
    void failoverRemoveRecord(int r) override {
        std::lock_guard<std::mutex> g(m);
        FakeHost::failoverRemoveRecord(r);
    }
    void failoverMail(const char* s, const std::string& b, int l) override {
        std::lock_guard<std::mutex> g(m);
        FakeHost::failoverMail(s, b, l);
    }
    void failoverErrorLog(unsigned id, const std::string& t) override {
        std::lock_guard<std::mutex> g(m);
        FakeHost::failoverErrorLog(id, t);
    }
    void failoverScheddQueryTimer(int ms) override {
        std::lock_guard<std::mutex> g(m);
        FakeHost::failoverScheddQueryTimer(ms);
    }
};

// Heartbeats, notices, reports, checks and rereads arriving on several
// threads at once: each change runs whole, the role ends in one state, and
// its daemon runs exactly when it is active.
TEST(FailoverConcurrency, EventsFromManyThreadsKeepOneConsistentState) {
    // The host is declared before the role, which keeps its address and must end first.
    LockedHost host;
    host.candidates = {"m1", "m2", "m3"};
    FailoverRole role(FAILOVER_CM, &host);
    role.setup();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const char* names[] = {"m1", "m2", "m3", "m4"};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000 && !stop.load(); ++i) {
                // 4 and 7 have no common factor, so within 28 rounds each name meets each kind of
                // event. The offset t lets threads in the same round do different things.
                const std::string n = names[(i + t) % 4];
                switch ((i + t) % 7) {
                    case 0: role.heartbeat(n); break;
                    case 1: role.notify(n); break;
                    case 2: role.timeout(n); break;
                    case 3: role.request(n); break;
                    case 4: role.retiring(n); break;
                    case 5:
                        // One step is less than the time-out, but five make 2000 s and exceed it,
                        // so take-overs by silence happen among the heartbeats.
                        host.clock += 400;
                        role.tick();
                        break;
                    default:
                        if (i % 50 == 0) {
                            // Two separate calls on purpose of the mix: events of other threads
                            // may fall between them and find the role handed back but not yet set
                            // up again.
                            role.handBack();
                            role.setup();
                        } else {
                            role.check(host.clock.load());
                        }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    const int state = role.state();
    // NONE is ruled out because m2 is a candidate whose daemon passes validation, so each set-up
    // gives it a place.
    EXPECT_TRUE(state == FailoverRole::STANDBY || state == FailoverRole::ACTIVE);
    std::lock_guard<std::mutex> g(host.m);
    // Every start of the daemon came with a take-over and every stop with a
    // step-down or a recycle: it runs now exactly when the role is active.
    EXPECT_EQ(host.daemon, state == FailoverRole::ACTIVE);
}

} // namespace
