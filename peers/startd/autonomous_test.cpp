// The autonomous startd's own logic: the starter's channel, the state of a
// step under the job commands, the step directory, the step's arguments
// and environment, and the settings.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "peers/lib/peer_test_util.h"
#include "peers/startd/StartdStandIn.h"
#include "peers/startd/StarterChannel.h"
#include "peers/startd/StarterRun.h"
#include "peers/startd/StepRunner.h"
#include "peers/startd/StepTable.h"

using peertest::Scratch;

// ---- the channel -------------------------------------------------------------------

TEST(StarterChannel, ReportsAreReadOnlyWhenWhole) {
    // The refused lines break one rule each: a missing or extra field, a doubled or trailing
    // blank, a number out of range, hexadecimal, or the wrong case. On Linux 768 is the wait
    // status of exit code 3 (3 * 256), while 65536 no longer fits in 16 bits. 1000000 stands in a
    // microseconds place, where 999999 is the largest value.
    struct Case {
        const char* line;
        StarterReport::Kind kind; // NONE: refused by the parser
    } cases[] = {
        {"running 4242 1700000000", StarterReport::RUNNING},
        {"refused steps of root are not run", StarterReport::REFUSED},
        {"ended 768 1 2 3 4 5 6 7 8 9 10", StarterReport::ENDED},
        // pid 1 or below would make a kill of the group reach everything
        {"running 1 1700000000", StarterReport::NONE},
        {"running 0 1700000000", StarterReport::NONE},
        {"running -4242 1700000000", StarterReport::NONE},
        {"running 4242", StarterReport::NONE},
        {"running 4242 1700000000 9", StarterReport::NONE},
        {"running  4242 1700000000", StarterReport::NONE},
        {"running 4242 1700000000 ", StarterReport::NONE},
        {"running 99999999999999999999 1", StarterReport::NONE},
        {"running 0x10 1", StarterReport::NONE},
        {"ended 768 1 2 3 4 5 6 7 8 9", StarterReport::NONE},
        {"ended 768 1 1000000 3 4 5 6 7 8 9 10", StarterReport::NONE},
        {"ended 65536 1 2 3 4 5 6 7 8 9 10", StarterReport::NONE},
        {"ended -1 1 2 3 4 5 6 7 8 9 10", StarterReport::NONE},
        {"refused ", StarterReport::NONE},
        {"refused a\tb", StarterReport::NONE},
        {"RUNNING 4242 1", StarterReport::NONE},
        {"", StarterReport::NONE},
    };
    for (const auto& c : cases) {
        StarterReport r;
        // The kind is compared only for accepted lines; for a refused one just the return value
        // counts.
        EXPECT_EQ(parseStarterReport(c.line, &r), c.kind != StarterReport::NONE) << c.line;
        if (c.kind != StarterReport::NONE) {
            EXPECT_EQ(r.kind, c.kind) << c.line;
        }
    }
}

// Format and parser are tested against each other, so a change of the line's layout has to be made
// on both sides. The two usages get different numbers in every field that is set, which would show
// a swap between step and starter or between user and system time.
TEST(StarterChannel, WhatTheStarterWritesTheStartdReadsBack) {
    StarterReport r;
    ASSERT_TRUE(parseStarterReport(formatRunning(31337, 1766350000), &r));
    EXPECT_EQ(r.pid, 31337);
    EXPECT_EQ(r.start, 1766350000);

    struct rusage job {
    }, self{};
    job.ru_utime = {12, 345678};
    job.ru_stime = {1, 999999};
    // The starter's usage has 3 here, so the two memory figures cannot be mistaken for each other.
    job.ru_maxrss = 40960;
    self.ru_utime = {0, 1};
    self.ru_stime = {0, 2};
    self.ru_maxrss = 3;
    ASSERT_TRUE(parseStarterReport(formatEnded(9, job, self), &r));
    EXPECT_EQ(r.kind, StarterReport::ENDED);
    EXPECT_EQ(r.waitStatus, 9);
    EXPECT_EQ(r.stepUsage.userSec, 12);
    EXPECT_EQ(r.stepUsage.userUsec, 345678);
    EXPECT_EQ(r.stepUsage.sysSec, 1);
    EXPECT_EQ(r.stepUsage.sysUsec, 999999);
    EXPECT_EQ(r.stepUsage.maxRss, 40960);
    EXPECT_EQ(r.starterUsage.userUsec, 1);
    EXPECT_EQ(r.starterUsage.sysUsec, 2);
    EXPECT_EQ(r.starterUsage.maxRss, 3);

    // A reason stays one line, whatever it held; an empty one still says so.
    ASSERT_TRUE(parseStarterReport(formatRefused("cannot make /x\nrunning 1 1\r"), &r));
    EXPECT_EQ(r.kind, StarterReport::REFUSED);
    // The newline and the carriage return each become one blank, hence the blank at the end. Left
    // as it was, the newline would let the text after it pass for a separate "running" report.
    EXPECT_EQ(r.reason, "cannot make /x running 1 1 ");
    // The parser refuses "refused " with nothing after it, so the formatter has to put some text
    // in place of an empty reason.
    ASSERT_TRUE(parseStarterReport(formatRefused(""), &r));
    // "refused " takes 8 characters and the reason is cut at 512, so 2000 characters give a line
    // of 520.
    EXPECT_EQ(formatRefused(std::string(2000, 'x')).size(), 8u + 512u);
}

// Both ends of the range are tried: 64 is taken, 0 and 65 are not. As in the reports, a trailing
// blank or a second number spoils the line.
TEST(StarterChannel, OnlySignalsInRangeAreCommands) {
    struct Case {
        const char* line;
        int sig; // 0: refused
    } cases[] = {{"signal 15", 15}, {"signal 9", 9},  {"signal 64", 64}, {"signal 0", 0},
                 {"signal 65", 0},  {"signal -9", 0}, {"signal", 0},     {"signal 9 9", 0},
                 {"signal 9 ", 0},  {"kill 9", 0},    {"signal x", 0},   {"", 0}};
    for (const auto& c : cases) {
        int sig = 0;
        EXPECT_EQ(parseSignalLine(c.line, &sig), c.sig != 0) << c.line;
        if (c.sig) {
            EXPECT_EQ(sig, c.sig);
        }
    }
    EXPECT_EQ(formatSignal(SIGTERM), "signal 15");
}

// ---- the state of a step -------------------------------------------------------------

namespace {

// A fresh order with the defaults of AutoStep: state 2, final code 11, not held and not
// interactive. The fixed dispatch time makes two calls with the same id the same order.
AutoStep order(const std::string& id, long long dispatch = 1700000000) {
    AutoStep s;
    s.id = id;
    s.dispatch = dispatch;
    s.schedd = "sched";
    return s;
}

} // namespace

// Walks one id through two dispatches. The second is BUSY while the first has not ended and NEW
// afterwards, whereas the first stays a REPEAT even after its end.
TEST(StepTable, OrdersAreTakenOnceAndAnotherDispatchOnlyAfterTheEnd) {
    StepTable t;
    EXPECT_EQ(t.addOrder(order("s.1.0")), StepTable::OrderResult::NEW);
    EXPECT_EQ(t.addOrder(order("s.1.0")), StepTable::OrderResult::REPEAT);
    EXPECT_EQ(t.addOrder(order("s.1.0", 1700000100)), StepTable::OrderResult::BUSY);
    // The BUSY order must not have touched the record of the step in progress.
    EXPECT_EQ(t.find("s.1.0")->dispatch, 1700000000);
    t.running("s.1.0", 100, 5);
    t.ended("s.1.0", 0);
    EXPECT_EQ(t.addOrder(order("s.1.0")), StepTable::OrderResult::REPEAT);
    EXPECT_EQ(t.addOrder(order("s.1.0", 1700000100)), StepTable::OrderResult::NEW);
    // The end had set the state to 11; 2 shows that the new order replaced the whole record.
    EXPECT_EQ(t.find("s.1.0")->state, 2);
    EXPECT_FALSE(t.find("s.1.0")->ended);
}

// The report code and the wait status are separate: a program that exits with code 3 (wait status
// 768) still reports 11, and the status travels in the step's copy.
TEST(StepTable, ARunThatEndsReportsRunningThenItsEndWithTheWaitStatus) {
    StepTable t;
    t.addOrder(order("s.1.0"));
    StepAction a = t.running("s.1.0", 4242, 1766350000);
    EXPECT_EQ(a.report, 3);
    EXPECT_EQ(a.step.startDate, 1766350000);
    EXPECT_EQ(t.activeCount(), 1);
    // A second "running" is not a second start.
    EXPECT_EQ(t.running("s.1.0", 4243, 1).result, StepAction::UNKNOWN);
    a = t.ended("s.1.0", 768);
    EXPECT_EQ(a.report, 11);
    EXPECT_EQ(a.step.exitStatus, 768);
    EXPECT_EQ(t.activeCount(), 0);
    // The first end marked the step ended, so a second one changes nothing and asks for no second
    // report.
    EXPECT_EQ(t.ended("s.1.0", 0).result, StepAction::UNKNOWN);
    // Verify tells the end again, with its status.
    a = t.command("s.1.0", 55, 0, 0, false);
    EXPECT_EQ(a.report, 11);
    EXPECT_EQ(a.step.exitStatus, 768);
}

// Each command on a running step: what it signals, what it reports now and
// what the end then reports.
TEST(StepTable, CommandsOnARunningStep) {
    struct Case {
        int code;
        int argument;
        bool hasArgument;
        std::vector<int> signals;
        bool grace;
        int reportNow;
        int reportAtEnd;
    } cases[] = {
        {53, 0, false, {SIGTERM, SIGCONT}, true, 0, 13},
        {56, 0, false, {SIGTERM, SIGCONT}, true, 0, 14},
        {89, 0, false, {SIGTERM, SIGCONT}, true, 0, 11},
        {161, 0, false, {SIGKILL}, false, 0, 0},
        {95, 0, false, {SIGSTOP}, false, 18, 11},
        {219, SIGUSR1, true, {SIGUSR1}, false, 0, 11},
        {219, SIGUSR1, false, {}, false, 0, 11},
        {219, 99, true, {}, false, 0, 11},
        {55, 0, false, {}, false, 3, 11},
        {96, 0, false, {}, false, 0, 11}, // not stopped
        {17, 0, false, {}, false, 0, 11}, // not a command on the step
    };
    // Each case gets its own table, because a command leaves its mark on the step, such as a new
    // final code or state 18.
    for (const auto& c : cases) {
        StepTable t;
        t.addOrder(order("s.1.0"));
        t.running("s.1.0", 4242, 5);
        // The dispatch time equals the default of order(), so no command is ignored for a
        // mismatch.
        StepAction a = t.command("s.1.0", c.code, 1700000000, c.argument, c.hasArgument);
        // DONE means that the step was found and the dispatch matched, not that something
        // happened: code 17 and signal 99 give it too.
        EXPECT_EQ(a.result, StepAction::DONE) << c.code;
        EXPECT_EQ(a.signals, c.signals) << c.code;
        EXPECT_EQ(a.killAfterGrace, c.grace) << c.code;
        EXPECT_EQ(a.report, c.reportNow) << c.code;
        // The wait status 15 is the same for every case, so the differing reports come from the
        // command alone. For 161 the report is 0: the step ends, but no status code is to be sent.
        EXPECT_EQ(t.ended("s.1.0", 15).report, c.reportAtEnd) << c.code;
    }
}

// The state decides whether a signal is needed: 95 works unless it is already 18, 96 only while it
// is 18. That keeps repeated commands from sending repeated signals and reports.
TEST(StepTable, PreemptAndResumeStopAndContinueOnce) {
    StepTable t;
    t.addOrder(order("s.1.0"));
    t.running("s.1.0", 4242, 5);
    EXPECT_EQ(t.command("s.1.0", 95, 0, 0, false).report, 18);
    StepAction again = t.command("s.1.0", 95, 0, 0, false);
    EXPECT_EQ(again.report, 0);
    EXPECT_TRUE(again.signals.empty());
    // Verify reads the state without changing it, so the Resume below still finds 18.
    EXPECT_EQ(t.command("s.1.0", 55, 0, 0, false).report, 18);
    StepAction r = t.command("s.1.0", 96, 0, 0, false);
    EXPECT_EQ(r.report, 4);
    EXPECT_EQ(r.signals, std::vector<int>{SIGCONT});
    // The first Resume set the state to 4, so this one finds nothing to continue.
    EXPECT_EQ(t.command("s.1.0", 96, 0, 0, false).report, 0);
}

// Three reasons to leave a step alone, told apart by the result: UNKNOWN for no record, IGNORED
// for another dispatch, and DONE without signals for a step that has ended.
TEST(StepTable, UnknownStepsOtherDispatchesAndEndedStepsAreLeftAlone) {
    StepTable t;
    EXPECT_EQ(t.command("s.9.0", 53, 0, 0, false).result, StepAction::UNKNOWN);
    EXPECT_EQ(t.command("s.9.0", 55, 0, 0, false).result, StepAction::UNKNOWN);
    t.addOrder(order("s.1.0"));
    t.running("s.1.0", 4242, 5);
    // 1700000999 is not the dispatch of the order (1700000000), so the Remove belongs to another
    // run and must not touch this one.
    StepAction a = t.command("s.1.0", 53, 1700000999, 0, false);
    EXPECT_EQ(a.result, StepAction::IGNORED);
    EXPECT_TRUE(a.signals.empty());
    // Dispatch 0 is any dispatch.
    EXPECT_FALSE(t.command("s.1.0", 95, 0, 0, false).signals.empty());
    t.ended("s.1.0", 0);
    // The dispatch is 0, so the command gets past that check and is stopped by the ended flag
    // alone.
    a = t.command("s.1.0", 53, 0, 0, false);
    EXPECT_TRUE(a.signals.empty());
    EXPECT_EQ(a.report, 0);
}

// Before the running report there is no pid to signal, so the kill is kept in the record and
// carried out by running(). Its kind is kept too: 53 gives SIGTERM with a grace, 161 SIGKILL
// alone.
TEST(StepTable, AKillAskedBeforeTheProgramRunsWaitsForIt) {
    StepTable t;
    t.addOrder(order("s.1.0"));
    StepAction a = t.command("s.1.0", 53, 0, 0, false);
    EXPECT_TRUE(a.signals.empty());
    // When it runs it is terminated at once, without a running report.
    a = t.running("s.1.0", 4242, 5);
    EXPECT_EQ(a.report, 0);
    EXPECT_EQ(a.signals, (std::vector<int>{SIGTERM, SIGCONT}));
    EXPECT_TRUE(a.killAfterGrace);
    // The pending Remove had already stored 13, which the end now reports in place of 11.
    EXPECT_EQ(t.ended("s.1.0", SIGTERM).report, 13);

    t.addOrder(order("s.2.0"));
    t.command("s.2.0", 161, 0, 0, false);
    EXPECT_EQ(t.running("s.2.0", 4243, 5).signals, std::vector<int>{SIGKILL});
    // Refused before it ran: the refusal is the end.
    t.addOrder(order("s.3.0"));
    t.command("s.3.0", 53, 0, 0, false);
    a = t.refused("s.3.0", "steps of root are not run");
    // No program ever ran, so 12 is reported although a Remove had set the final code to 13.
    EXPECT_EQ(a.report, 12);
    EXPECT_EQ(a.step.message, "steps of root are not run");
}

// The same loss has three outcomes: 14 with a SIGKILL while the program runs, 12 without a signal
// before it ran, and nothing once the end was reported.
TEST(StepTable, AStarterLostWhileTheProgramRunsVacatesAndKillsIt) {
    StepTable t;
    t.addOrder(order("s.1.0"));
    t.running("s.1.0", 4242, 5);
    StepAction a = t.lost("s.1.0");
    EXPECT_EQ(a.report, 14);
    EXPECT_EQ(a.signals, std::vector<int>{SIGKILL});
    // The caller needs the pid from the returned copy to reach the program's group, since the
    // starter can no longer do it.
    EXPECT_EQ(a.step.jobPid, 4242);
    EXPECT_FALSE(a.step.message.empty());
    t.addOrder(order("s.2.0"));
    a = t.lost("s.2.0");
    EXPECT_EQ(a.report, 12);
    EXPECT_TRUE(a.signals.empty());
    // After the last word, the starter's end is no loss.
    t.addOrder(order("s.3.0"));
    t.running("s.3.0", 4244, 5);
    t.ended("s.3.0", 0);
    EXPECT_EQ(t.lost("s.3.0").result, StepAction::UNKNOWN);
}

// Time is passed in as a plain number, so the test needs no waiting. Deadlines and forgetting are
// tested together because both depend on the step's end.
TEST(StepTable, TheGraceEndsInOneKillAndEndedStepsAreForgottenOnlyWhenEnded) {
    StepTable t;
    t.addOrder(order("s.1.0"));
    t.running("s.1.0", 4242, 5);
    t.armKill("s.1.0", 1000);
    t.armKill("s.1.0", 5000); // the first deadline holds
    // One millisecond early gives nothing; at exactly 1000 the deadline is due.
    EXPECT_TRUE(t.dueKills(999).empty());
    ASSERT_EQ(t.dueKills(1000).size(), 1u);
    // The deadline at 1000 was cleared when handed out, and the one at 5000 was never stored, so
    // even 10000 finds nothing.
    EXPECT_TRUE(t.dueKills(10000).empty());
    // Once cleared, a deadline can be set again; this one shows that the end of the step removes
    // it.
    t.armKill("s.1.0", 2000);
    t.ended("s.1.0", SIGKILL);
    EXPECT_TRUE(t.dueKills(10000).empty());

    bool known = false;
    t.addOrder(order("s.2.0"));
    EXPECT_FALSE(t.forgetEnded("s.2.0", &known));
    EXPECT_TRUE(known);
    EXPECT_TRUE(t.forgetEnded("s.1.0", &known));
    EXPECT_TRUE(known);
    EXPECT_FALSE(t.find("s.1.0").has_value());
    // The record is gone by now, so this is the unknown case: still true, but with known false.
    EXPECT_TRUE(t.forgetEnded("s.1.0", &known));
    EXPECT_FALSE(known);
}

// ---- the step directory ------------------------------------------------------------

TEST(StepDirectory, HostileStepIdsNameNoDirectory) {
    Scratch s;
    const std::string exec = s.path("execute");
    ASSERT_EQ(::mkdir(exec.c_str(), 0755), 0);
    // Covers the empty and dot names, path separators, blanks, a newline and characters special to
    // a shell. Each is refused as a whole; no id is cleaned up into a usable name.
    for (const char* id : {"", ".", "..", "../n1.1.0", "n1/1.0", "n1.1.0/..", "n1 1.0", "n1.1.0\n", "$(id)", "*"}) {
        std::string path, why;
        EXPECT_FALSE(makeStepDirectory(exec, id, &path, &why)) << id;
        EXPECT_FALSE(why.empty()) << id;
    }
    // Counts the entries of the execute directory: a refused id must leave nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(exec), std::filesystem::directory_iterator()), 0);
    std::string path, why;
    // With a plain id the fault can only lie in the execute directory, which has to be an absolute
    // path.
    EXPECT_FALSE(makeStepDirectory("relative/execute", "n1.1.0", &path, &why));
    EXPECT_FALSE(makeStepDirectory("", "n1.1.0", &path, &why));
}

// The link points to a directory with a file in it, so a removal that followed it would be seen by
// the loss of victim/keep.
TEST(StepDirectory, ALinkOrAnOldDirectoryInItsPlaceIsRemovedNeverFollowed) {
    Scratch s;
    const std::string exec = s.path("execute");
    ASSERT_EQ(::mkdir(exec.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(s.path("victim").c_str(), 0755), 0);
    s.write("victim/keep", "precious");
    ASSERT_EQ(::symlink(s.path("victim").c_str(), (exec + "/n1.1.0").c_str()), 0);
    std::string path, why;
    ASSERT_TRUE(makeStepDirectory(exec, "n1.1.0", &path, &why)) << why;
    EXPECT_EQ(path, exec + "/n1.1.0");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(s.exists("victim/keep"));

    // What an earlier run left goes.
    s.write("execute/n1.1.0/old", "x");
    ASSERT_TRUE(makeStepDirectory(exec, "n1.1.0", &path, &why)) << why;
    EXPECT_FALSE(s.exists("execute/n1.1.0/old"));

    // Handing over refuses a link put in the directory's place.
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    ASSERT_EQ(::symlink(s.path("victim").c_str(), path.c_str()), 0);
    // An owner other than the one running the test, so a change made through the link would show
    // in the target's uid.
    StepOwner owner{"nobody", 65534, 65534};
    EXPECT_FALSE(handStepDirectory(path, owner, &why));
    // stat on the target itself shows that the refusal came before any change: neither the owner
    // nor the mode 0755 has moved.
    ASSERT_EQ(::stat(s.path("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The reason is checked as well as the refusal, because a known user of uid 0 and an unknown user
// fail for different causes.
TEST(StepDirectory, OwnersAreResolvedHereAndRootIsNeverOne) {
    StepOwner o;
    std::string why;
    EXPECT_FALSE(resolveStepOwner("root", &o, &why));
    EXPECT_NE(why.find("root"), std::string::npos);
    EXPECT_FALSE(resolveStepOwner("no_such_user_tq", &o, &why));
    EXPECT_NE(why.find("unknown"), std::string::npos);
    EXPECT_FALSE(resolveStepOwner("", &o, &why));
    // Not every machine has this user, so the successful case is tried only where it exists, and
    // its uid is compared with the local passwd.
    if (getpwnam("nobody")) {
        ASSERT_TRUE(resolveStepOwner("nobody", &o, &why)) << why;
        EXPECT_EQ(o.uid, getpwnam("nobody")->pw_uid);
    }
}

// ---- what the step asks to run -------------------------------------------------------

TEST(StepSpec, ArgumentsAreWordsAndTheEnvironmentItsEntries) {
    // Blanks and tabs separate, and nothing else has a meaning: "$HOME;*" stays as written, and
    // the quotes do not hold 'x y' together, so it becomes two words.
    EXPECT_EQ(splitStepArguments("one two  $HOME;*\t'x y'"),
              (std::vector<std::string>{"one", "two", "$HOME;*", "'x", "y'"}));
    EXPECT_TRUE(splitStepArguments("  \t ").empty());
    // Entries end at ';' and lose their outer blanks: " B=2 " becomes "B=2", while "C= x y" keeps
    // the blanks inside. An empty entry, "=bad" without a name and "noequals" without '=' are
    // dropped; "D=" stays as a variable with an empty value.
    EXPECT_EQ(splitStepEnvironment("A=1; B=2 ;C= x y ;;=bad; noequals ; D="),
              (std::vector<std::string>{"A=1", "B=2", "C= x y", "D="}));
    EXPECT_TRUE(splitStepEnvironment("").empty());
}

// ---- the settings ------------------------------------------------------------------

TEST(AutonomousSettings, TheStageNeedsItsScheddsAndTakesOptionsOverTheFile) {
    AutonomousSettings a;
    std::string why;
    StartdOptions none;
    // No settings at all is a valid configuration with the stage off.
    ASSERT_TRUE(autonomousFromSettings({}, none, &a, &why)) << why;
    EXPECT_FALSE(a.on);

    StartdOptions on;
    on.autonomous = true;
    // Switched on without any schedd there is nobody to take orders from, so it fails, and the
    // reason names the missing setting.
    EXPECT_FALSE(autonomousFromSettings({}, on, &a, &why));
    EXPECT_NE(why.find("SCHEDD_LIST"), std::string::npos);

    // A complete and valid file; the refused cases further down are copies of it with one key
    // changed.
    std::map<std::string, std::string> file = {{"AUTONOMOUS", "true"},
                                               {"SCHEDD_LIST", "s1, s2"},
                                               {"MAX_STARTERS", "8"},
                                               {"STARTER", "/opt/x/Talvo_starter"},
                                               {"KILL_GRACE", "0"},
                                               {"CENTRAL_MANAGER", "cm"},
                                               {"MACHINE_UPDATE_INTERVAL", "2"},
                                               {"SPEED", "2.5"},
                                               {"FEATURE", "gpu fast_disk"},
                                               {"POOL_LIST", "3,1"}};
    ASSERT_TRUE(autonomousFromSettings(file, none, &a, &why)) << why;
    EXPECT_TRUE(a.on);
    EXPECT_DOUBLE_EQ(a.speed, 2.5);
    EXPECT_EQ(a.features, (std::vector<std::string>{"gpu", "fast_disk"}));
    // The order of the list is kept, not sorted.
    EXPECT_EQ(a.pools, (std::vector<int>{3, 1}));
    EXPECT_EQ(a.schedds, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(a.maxStarters, 8);
    // Zero is a valid grace, unlike for MAX_STARTERS, where the lowest accepted value must be
    // above 0.
    EXPECT_EQ(a.killGrace, 0);
    EXPECT_EQ(a.starter, "/opt/x/Talvo_starter");
    EXPECT_EQ(a.centralManager, "cm");
    EXPECT_EQ(a.updateInterval, 2);
    // The file has no CHECKPRIV, so this value is a default.
    EXPECT_FALSE(a.checkpriv.empty());

    StartdOptions given;
    given.maxStarters = 2;
    // The option replaces the list of the file: the result is s9 alone, not s1, s2 and s9.
    given.scheddList = std::vector<std::string>{"s9"};
    ASSERT_TRUE(autonomousFromSettings(file, given, &a, &why)) << why;
    EXPECT_EQ(a.maxStarters, 2);
    EXPECT_EQ(a.schedds, std::vector<std::string>{"s9"});

    // Since the unchanged file was accepted above, each failure comes from the one key that
    // differs. Among the values are numbers below their range, words where numbers belong,
    // relative program paths and a port above 65535. "inf" is a case of its own, as common number
    // parsers accept it.
    for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{{"MAX_STARTERS", "0"},
                                                                              {"MAX_STARTERS", "many"},
                                                                              {"KILL_GRACE", "-1"},
                                                                              {"STARTER", "Talvo_starter"},
                                                                              {"CHECKPRIV", "bin/tqcheckpriv"},
                                                                              {"AUTONOMOUS", "perhaps"},
                                                                              {"SCHEDD_STREAM_PORT", "70000"},
                                                                              {"SPEED", "0"},
                                                                              {"SPEED", "fast"},
                                                                              {"SPEED", "inf"},
                                                                              {"POOL_LIST", "1 two"},
                                                                              {"POOL_LIST", "-1"}}) {
        auto bad = file;
        bad[key] = value;
        EXPECT_FALSE(autonomousFromSettings(bad, none, &a, &why)) << key << " = " << value;
    }

    // The first word is the program's name, as in argv, and is not an option.
    std::vector<std::string> args{"Talvo_startd", "--autonomous", "--schedd-list", "a,b", "--max-starters",    "4",
                                  "--starter",    "/s",           "--kill-grace",  "3",   "--central-manager", "cm"};
    StartdOptions parsed;
    // An empty string means success; otherwise the result is the error text, as the refused
    // command lines below expect.
    ASSERT_EQ(takeStartdOptions(args, &parsed), "");
    EXPECT_TRUE(parsed.autonomous.value_or(false));
    EXPECT_EQ(parsed.scheddList.value_or(std::vector<std::string>{}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parsed.maxStarters.value_or(0), 4);
    EXPECT_EQ(parsed.killGrace.value_or(0), 3);
    // The same limits hold on the command line as in the file: an absolute starter path, at least
    // one starter and a valid port. A list of "," holds no name and is refused too.
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"p", "--starter", "relative"}, std::vector<std::string>{"p", "--max-starters", "0"},
          std::vector<std::string>{"p", "--schedd-list", ","},
          std::vector<std::string>{"p", "--collector-port", "70000"}}) {
        StartdOptions b;
        EXPECT_NE(takeStartdOptions(bad, &b), "") << bad[1];
    }
}

// The arguments are the steps active now and the most allowed. Full counts as Busy, so with a
// limit of 1 the machine goes from Idle straight to Busy and is never Running.
TEST(AutonomousSettings, TheMachineIsIdleRunningOrBusy) {
    EXPECT_STREQ(startdMachineState(0, 1), "Idle");
    EXPECT_STREQ(startdMachineState(0, 8), "Idle");
    EXPECT_STREQ(startdMachineState(3, 8), "Running");
    EXPECT_STREQ(startdMachineState(8, 8), "Busy");
    EXPECT_STREQ(startdMachineState(1, 1), "Busy");
}

// A parallel or PVM step waits at 2 for its start; released once, and a
// removal before the start ends it at once (nothing ever runs).
TEST(StepTable, AHeldStepStartsOnceAndEndsAtOnceWhenRemovedBeforeItsStart) {
    StepTable t;
    AutoStep p = order("s.1.0");
    p.held = true;
    t.addOrder(p);
    EXPECT_EQ(t.command("s.1.0", 55, 0, 0, false).report, 2);
    EXPECT_TRUE(t.release("s.1.0"));
    // Only the first release succeeds, so a start notice that arrives twice cannot start the step
    // twice.
    EXPECT_FALSE(t.release("s.1.0"));
    EXPECT_FALSE(t.release("s.9.0"));
    EXPECT_EQ(t.running("s.1.0", 4242, 5).report, 3);

    struct Case {
        int code;
        int report;
    } cases[] = {{53, 13}, {56, 14}, {89, 11}, {161, 0}};
    for (const auto& c : cases) {
        StepTable h;
        // The table keeps its own copy, so the release above did not change p, and every case
        // starts with a held step.
        h.addOrder(p);
        StepAction a = h.command("s.1.0", c.code, 0, 0, false);
        // The final code is reported by the command itself, because no starter report will follow.
        // For 161 it is 0, yet the step counts as ended like the others.
        EXPECT_EQ(a.report, c.report) << c.code;
        EXPECT_TRUE(a.signals.empty()) << c.code;
        EXPECT_TRUE(a.step.ended) << c.code;
        EXPECT_EQ(h.activeCount(), 0) << c.code;
        EXPECT_FALSE(h.release("s.1.0")) << c.code;
    }
}

// An interactive step's program that ends by itself waits for the schedd's
// CompleteJob: the end (with the program's wait status) is reported then;
// a remove ends it as removed.  A CompleteJob before the program's end
// ends it as any step.
TEST(StepTable, AnInteractiveStepsEndWaitsForTheCompletion) {
    struct Case {
        int code;
        int report;
    } cases[] = {{89, 11}, {53, 13}, {56, 14}};
    // Up to the end of the program the cases are alike; the command that follows decides the final
    // code. The end is asked for in one call, without a second report from the starter.
    for (const auto& c : cases) {
        StepTable t;
        AutoStep s = order("s.1.0");
        s.interactive = true;
        t.addOrder(s);
        EXPECT_EQ(t.running("s.1.0", 4242, 5).report, 3);
        StepAction a = t.ended("s.1.0", 768);
        // DONE with report 0 means that the exit was recorded but no status code is due yet.
        EXPECT_EQ(a.result, StepAction::DONE) << c.code;
        EXPECT_EQ(a.report, 0) << c.code;
        EXPECT_TRUE(a.step.exited) << c.code;
        // An exited step still counts as active, so it goes on occupying a place until the command
        // comes.
        EXPECT_EQ(t.activeCount(), 1) << c.code;
        a = t.command("s.1.0", c.code, 0, 0, false);
        EXPECT_EQ(a.report, c.report) << c.code;
        // The program is gone, so there is nothing left to signal, and its pid may already belong
        // to another process.
        EXPECT_TRUE(a.signals.empty()) << c.code;
        // The status kept from the program's own exit, not one made by the command.
        EXPECT_EQ(a.step.exitStatus, 768) << c.code;
        EXPECT_EQ(t.activeCount(), 0) << c.code;
        EXPECT_EQ(t.command("s.1.0", 89, 0, 0, false).report, 0) << "ended once";
    }
    StepTable t;
    AutoStep s = order("s.2.0");
    s.interactive = true;
    t.addOrder(s);
    t.running("s.2.0", 4243, 5);
    // The other order of events: the command comes while the program runs. It sets endAsked, so
    // the end that follows is reported at once and does not wait for a second CompleteJob.
    StepAction a = t.command("s.2.0", 89, 0, 0, false);
    EXPECT_EQ(a.signals, (std::vector<int>{SIGTERM, SIGCONT}));
    EXPECT_EQ(t.ended("s.2.0", 15).report, 11);
}
