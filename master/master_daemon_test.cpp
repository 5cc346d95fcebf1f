// Supervised daemons: argument lists, validation, and the supervising loop
// with its restart budget, against stub programs and a recording master.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "master/DaemonProcess.h"
#include "master/master_test_util.h"

namespace {

// Answers the daemon's questions from plain fields and records its reports. The supervising thread
// makes the reports while the test reads them, so the two lists need m held; giveUps is atomic and
// can be polled without the lock.
class RecordingHost : public DaemonHost {
public:
    // Indexed directly by daemon kind, so a kind must be below 7. Set an entry before the daemon
    // is validated or configured.
    MasterDaemonConfig configs[7];
    int budget = 2;
    bool debug = false;
    bool noStart = false;

    std::string hostCommDirectory() override { return "/comm"; }
    int hostRestartBudget() override { return budget; }
    MasterDaemonConfig hostDaemonConfig(int kind) override { return configs[kind]; }
    bool hostStartdDebug() override { return debug; }
    bool hostNoStart() override { return noStart; }
    std::string hostMachineName() override { return "n1"; }
    // Keeps the raw wait status, from which the tests take the exit code or the signal, and the
    // daemon's name.
    void hostObituary(int status, const std::string& name, const std::string&, const std::string&) override {
        std::lock_guard<std::mutex> g(m);
        obituaries.push_back({status, name});
    }
    void hostExceededRestarts(const std::string& name) override {
        std::lock_guard<std::mutex> g(m);
        exceeded.push_back(name);
    }
    void hostGiveUp() override { ++giveUps; }
    // No case here expects a fatal report, so any call fails the running test.
    void hostFatal(int) override { ADD_FAILURE() << "fatal"; }

    std::mutex m;
    std::vector<std::pair<int, std::string>> obituaries;
    std::vector<std::string> exceeded;
    std::atomic<int> giveUps{0};
};

// Runs a DaemonProcess against shell stubs. Each stub start adds a line with its pid to the file
// starts, which is how the tests count starts and find the process to signal.
class DaemonProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        dir = scratch.path;
        starts = dir + "/starts";
    }

    // A stub program: records its pid per start, then runs `body`.
    std::string stub(const std::string& name, const std::string& body) {
        // The pid is written before the body runs. When the body uses exec the pid stays the same,
        // so a signal sent to the recorded number reaches the program that replaced the shell.
        return scratch.stub(name, "echo $$ >>'" + starts + "'\n" + body);
    }
    // Gives 0 while the file does not exist yet, so it can be polled before the first start.
    int startCount() {
        std::ifstream in(starts);
        std::string l;
        int n = 0;
        while (std::getline(in, l)) ++n;
        return n;
    }
    // Empty when nothing has started. Callers pass the result to std::stoi, which throws on an
    // empty string, so they first wait for a start.
    std::string lastPid() {
        std::ifstream in(starts);
        std::string l, last;
        while (std::getline(in, l)) last = l;
        return last;
    }
    void configure(int kind, const std::string& path) { host.configs[kind] = {path, dir + "/log", ""}; }
    // A validated daemon of the kind under supervision; the test holds one
    // reference.
    DaemonProcess* supervised(int kind) {
        // The reference is taken before the thread starts, so the object outlives the end of
        // supervision and can still be queried. Each test gives it back with rel_ref("test").
        auto* d = DaemonProcess::allocateDaemonProcess(kind, &host);
        d->get_ref("test");
        EXPECT_EQ(d->validate(), 1);
        d->startDaemonThread();
        return d;
    }

    ScratchDir scratch;
    std::string dir, starts;
    RecordingHost host;
};

} // namespace

// Builds the argument lists without starting anything. "-C" appears only when the third
// configuration field is not empty, and the debug flag changes the startd's list alone: the schedd
// and the region manager ignore it.
TEST_F(DaemonProcessTest, ArgumentLists) {
    struct Case {
        int kind;
        const char* cValue;
        bool debug;
        std::vector<std::string> want;
    } cases[] = {
        {TQ_DAEMON_SCHEDD, "", false, {"Talvo_schedd", "-f", "-c", "/comm"}},
        {TQ_DAEMON_SCHEDD, "/core", true, {"Talvo_schedd", "-f", "-c", "/comm", "-C", "/core"}},
        {TQ_DAEMON_CM, "/core", false, {"Talvo_negotiator", "-f", "-c", "/comm", "-C", "/core"}},
        {TQ_DAEMON_RESMGR, "", false, {"Talvo_resource_mgr", "-f", "-c", "/comm"}},
        {TQ_DAEMON_REGMGR, "", true, {"Talvo_region_mgr", "-f", "-c", "/comm"}},
        {TQ_DAEMON_KBDD, "/k", false, {"Talvo_kbdd", "-f", "-c", "/comm", "-C", "/k"}},
        // The startd puts "-C" before "-c", and takes the master's "-d".
        {TQ_DAEMON_STARTD, "/core", true, {"Talvo_startd", "-f", "-d", "-C", "/core", "-c", "/comm"}},
        {TQ_DAEMON_STARTD, "/core", false, {"Talvo_startd", "-f", "-C", "/core", "-c", "/comm"}},
        {TQ_DAEMON_STARTD, "", true, {"Talvo_startd", "-f", "-d", "-c", "/comm"}},
        {TQ_DAEMON_STARTD, "", false, {"Talvo_startd", "-f", "-c", "/comm"}},
    };
    for (const Case& c : cases) {
        // The path differs from the expected first argument on purpose: argument zero is the
        // daemon's own name, not the program's path.
        host.configs[c.kind] = {"/bin/true", "/log", c.cValue};
        host.debug = c.debug;
        DaemonProcess d(c.kind, &host);
        d.configParms();
        EXPECT_EQ(d.arguments(), c.want) << c.want.front() << " " << c.cValue << " " << c.debug;
    }
}

TEST_F(DaemonProcessTest, Validation) {
    std::string exe = stub("ok", "exit 0");
    std::string plain = dir + "/plain";
    // Written as an ordinary file without execute permission, so it exists but cannot be run.
    std::ofstream(plain) << "not a program\n";
    struct Case {
        std::string path, log;
        int want;
    } cases[] = {
        {"", "/log", -1}, {plain, "/log", -1}, {dir + "/missing", "/log", -1}, {exe, "", -1}, {exe, "/log", 1}};
    for (const Case& c : cases) {
        host.configs[TQ_DAEMON_SCHEDD] = {c.path, c.log, ""};
        DaemonProcess d(TQ_DAEMON_SCHEDD, &host);
        // An unusable program and an empty log path each fail on their own; the last case passes
        // with the same program that failed without a log.
        EXPECT_EQ(d.validate(), c.want) << "'" << c.path << "' '" << c.log << "'";
    }
    // The startd is started only when its starter's configuration is usable.
    host.configs[TQ_DAEMON_STARTD] = {exe, "/log", ""};
    host.configs[TQ_DAEMON_STARTER] = {"", "/log", ""};
    DaemonProcess startd(TQ_DAEMON_STARTD, &host);
    EXPECT_EQ(startd.validate(), -1);
    host.configs[TQ_DAEMON_STARTER] = {exe, "/log", ""};
    // The same object is validated again after only the starter's entry has changed, so validate()
    // has to read the host's configuration anew on each call.
    EXPECT_EQ(startd.validate(), 1);
}

// With a budget of 2, the first two deaths are each followed by a restart and the third spends the
// budget: three starts, then one report of exceeded restarts and one give-up. Only the first
// death, at a restart count of 0, brings an obituary.
TEST_F(DaemonProcessTest, ExitingDaemonIsRestartedUntilTheBudgetIsSpent) {
    configure(TQ_DAEMON_SCHEDD, stub("exit3", "exit 3"));
    host.budget = 2;
    DaemonProcess* d = supervised(TQ_DAEMON_SCHEDD);
    ASSERT_TRUE(eventually([&] { return host.giveUps.load() == 1; }));
    EXPECT_EQ(startCount(), 3); // the first start and two restarts
    std::lock_guard<std::mutex> g(host.m);
    // One obituary, for the first death of the window, with the exit code.
    ASSERT_EQ(host.obituaries.size(), 1u);
    // In a wait status the exit code is in bits 8 to 15: exit 3 gives 768, and 768 >> 8 is 3.
    EXPECT_EQ((host.obituaries[0].first >> 8) & 0xFF, 3);
    EXPECT_EQ(host.obituaries[0].second, "Talvo_schedd");
    EXPECT_EQ(host.exceeded, std::vector<std::string>{"Talvo_schedd"});
    // A wait of 0 ms succeeds, so giving up also marks the daemon as ended for whoever waits on
    // it.
    EXPECT_EQ(d->waitEnd(0), 1);
    d->rel_ref("test");
}

// With no restarts allowed, a single death brings both the obituary and the report of exceeded
// restarts.
TEST_F(DaemonProcessTest, ZeroBudgetGivesUpAtTheFirstDeath) {
    configure(TQ_DAEMON_KBDD, stub("exit3", "exit 3"));
    host.budget = 0;
    DaemonProcess* d = supervised(TQ_DAEMON_KBDD);
    ASSERT_TRUE(eventually([&] { return host.giveUps.load() == 1; }));
    EXPECT_EQ(startCount(), 1);
    std::lock_guard<std::mutex> g(host.m);
    EXPECT_EQ(host.obituaries.size(), 1u);
    EXPECT_EQ(host.exceeded.size(), 1u);
    d->rel_ref("test");
}

TEST_F(DaemonProcessTest, KilledDaemonRestartsWithoutObituaryAndStopsOnRequest) {
    configure(TQ_DAEMON_SCHEDD, stub("sleeper", "exec sleep 30"));
    host.budget = 5;
    DaemonProcess* d = supervised(TQ_DAEMON_SCHEDD);
    ASSERT_TRUE(eventually([&] { return startCount() == 1; }));
    std::string first = lastPid();
    // The count is still 0 at this death, yet SIGKILL must leave no obituary; the check for
    // exactly one obituary further down would otherwise find two.
    ASSERT_EQ(kill(std::stoi(first), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return startCount() == 2; }));
    EXPECT_NE(lastPid(), first);
    EXPECT_EQ(d->restarts(), 1);
    // The restart timer lowers the count, never below 0.
    d->decrementRestartCount();
    d->decrementRestartCount();
    EXPECT_EQ(d->restarts(), 0);
    // A SIGTERM death while the count is 0 gets its obituary.
    std::string second = lastPid();
    ASSERT_EQ(kill(std::stoi(second), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return startCount() == 3; }));
    {
        std::lock_guard<std::mutex> g(host.m);
        ASSERT_EQ(host.obituaries.size(), 1u);
        // The low seven bits of a wait status hold the signal that ended the process.
        EXPECT_EQ(host.obituaries[0].first & 0x7F, SIGTERM);
    }
    // Stopped on request: no restart, no give-up.
    d->terminateDaemon();
    EXPECT_EQ(d->waitEnd(10000), 1);
    // Leaves time for an unwanted restart to show up in the starts file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(startCount(), 3);
    EXPECT_EQ(host.giveUps.load(), 0);
    // Signal 0 only tests whether the process exists. An ended child that has not been waited for
    // would still be found, so this also shows that it was reaped.
    EXPECT_EQ(kill(std::stoi(lastPid()), 0), -1);
    d->rel_ref("test");
}

TEST_F(DaemonProcessTest, StubbornDaemonIsKilledAfterItsGrace) {
    const std::string ready = dir + "/ready";
    // The ready file is created after the trap is set. Without that order SIGTERM could arrive
    // while it still ends the shell, and the wait below would not time out.
    configure(TQ_DAEMON_SCHEDD, stub("stubborn", "trap '' TERM\n: >'" + ready + "'\nwhile :; do sleep 0.1; done"));
    DaemonProcess* d = supervised(TQ_DAEMON_SCHEDD);
    ASSERT_TRUE(eventually([&] { return access(ready.c_str(), F_OK) == 0; })); // the trap is set
    d->terminateDaemon();
    // 0 means that the time ran out with the daemon still running.
    EXPECT_EQ(d->waitEnd(500), 0); // SIGTERM is ignored
    d->killDaemon();
    EXPECT_EQ(d->waitEnd(10000), 1);
    // A death by killDaemon() after a requested stop counts as the end of that stop, not as a
    // failure to restart or give up on.
    EXPECT_EQ(host.giveUps.load(), 0);
    d->rel_ref("test");
}

TEST_F(DaemonProcessTest, NoStartLeavesTheDaemonStoppable) {
    configure(TQ_DAEMON_SCHEDD, stub("never", "exit 0"));
    host.noStart = true;
    DaemonProcess* d = supervised(TQ_DAEMON_SCHEDD);
    // There is no process to signal here; the request must still be accepted and the wait must not
    // block.
    d->terminateDaemon();
    EXPECT_EQ(d->waitEnd(0), 1); // posted at construction
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(startCount(), 0);
    d->rel_ref("test");
}
