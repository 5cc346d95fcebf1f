/*
 * Drives CmScheduler through its public calls with a made-up clock and compares the text of a pass
 * with the text expected. A test configures machines, hands over jobs, calls pass, answers the
 * starts and sends reports, then looks at the next pass, the steps held and the slots used. The
 * order matters: a start takes its slot during the pass, and the answer or report that follows
 * decides whether the slot stays taken or comes back. Each scheduler is local to one test or one
 * table row, so no state is carried over.
 */
#include <gtest/gtest.h>

#include <functional>

#include "peers/lib/AutonomousCm.h"
#include "peers/lib/CmScheduler.h"
#include "peers/lib/StartdInfo.h"

namespace {

constexpr time_t T0 = 1766350000;

// Builds a step and leaves state, flags, candidates and machines at their defaults, so a test sets
// just what it is about. The id is the job id with the number appended: idle("s.1", 0, T0) gives
// s.1.0. Asking for two or more nodes makes the step parallel.
CmStep idle(const std::string& job, int number, time_t queued, int nodes = 1) {
    CmStep s;
    s.jobId = job;
    s.id = job + "." + std::to_string(number);
    s.number = number;
    s.queueDate = queued;
    s.nodeMin = nodes;
    s.parallel = nodes > 1;
    return s;
}

// The decisions of a pass as text: "START id m1,m2" / "NOT_RUN id".
std::string render(const std::vector<CmScheduler::Decision>& ds) {
    std::string out;
    for (const auto& d : ds) {
        if (!out.empty()) out += "; ";
        out += (d.kind == CmScheduler::Decision::START ? "START " : "NOT_RUN ") + d.step;
        if (d.kind == CmScheduler::Decision::START) {
            out += " ";
            for (size_t i = 0; i < d.machines.size(); ++i) out += (i ? "," : "") + d.machines[i];
        }
    }
    return out;
}

StartdInfo info(const std::string& name, const std::string& state, int starters = 1) {
    StartdInfo i;
    i.name = name;
    i.state = state;
    i.maxStarters = starters;
    return i;
}

// Gives every start of a pass the same answer and skips NOT_RUN, which has nothing to answer. The
// answer is stamped T0 even when the pass ran at a later time.
void answerAll(CmScheduler& c, const std::vector<CmScheduler::Decision>& ds, int answer) {
    for (const auto& d : ds)
        if (d.kind == CmScheduler::Decision::START) c.startAnswered(d.step, answer, T0);
}

struct Case {
    const char* what;
    std::function<void(CmScheduler&)> setup;
    // The pass after setup.
    std::string expect;
};

// A step that only refusing machines could take is not given up (it may
// have been refused while its schedd was down): it is tried again on them
// after a short wait (5 s, at most the retry interval), and never told that it cannot fit.
TEST(CmScheduler, AStepRefusedByEveryMachineIsTriedAgainAfterAShortWait) {
    CmScheduler c;
    c.setRetryInterval(30);
    c.configureMachine("a", 1);
    c.jobArrived("s", "s.1", {idle("s.1", 0, T0)});
    for (int round = 0; round < 3; ++round) {
        // Each round falls exactly at the end of the wait before it: a refusal at T0 blocks T0 and
        // T0 + 4, and the pass at T0 + 5 starts the step again.
        const time_t t = T0 + round * 5;
        auto ds = c.pass(t);
        ASSERT_EQ(render(ds), "START s.1.0 a") << "round " << round;
        answerAll(c, ds, 1);
        bool freed = false;
        ASSERT_TRUE(c.report(11, "s.1.0", "a", &freed));
        EXPECT_TRUE(freed);
        EXPECT_EQ(render(c.pass(t)), "") << "round " << round << ": waits";
        EXPECT_EQ(render(c.pass(t + 4)), "") << "round " << round << ": still waits";
    }
}

TEST(CmScheduler, PassesPlaceStepsAsConfiguredAndReported) {
    // Each row gets one pass at T0. A step that could run later but finds no room now leaves no
    // trace in the text; NOT_RUN appears just for a step that the configured machines could not
    // satisfy even when free.
    const Case cases[] = {
        {"first fit in machine-name order, queue date before step order",
         [](CmScheduler& c) {
             for (const char* m : {"n3", "n1", "n2"}) c.configureMachine(m, 1);
             // The later job arrives first and its queue date lies 5 s after the pass. It is still
             // started, last, so the date orders steps but does not delay them.
             c.jobArrived("s", "s.2", {idle("s.2", 0, T0 + 5)});
             c.jobArrived("s", "s.1", {idle("s.1", 1, T0), idle("s.1", 0, T0)});
         },
         "START s.1.0 n1; START s.1.1 n2; START s.2.0 n3"},
        {"slots: the configured maximum starters, 1 when unset",
         [](CmScheduler& c) {
             c.configureMachine("n1", 2);
             // A count of 0 is taken as unset and gives one slot. With two on n1 that makes three
             // slots for four steps, and s.1.3 waits without a decision.
             c.configureMachine("n2", 0);
             c.jobArrived("s", "s.1", {idle("s.1", 0, T0), idle("s.1", 1, T0), idle("s.1", 2, T0), idle("s.1", 3, T0)});
         },
         "START s.1.0 n1; START s.1.1 n1; START s.1.2 n2"},
        {"node minimum: a parallel step takes that many machines or waits",
         [](CmScheduler& c) {
             for (const char* m : {"a", "b", "c"}) c.configureMachine(m, 1);
             // The first step takes a and b. The second finds one free machine where it needs two
             // and waits, but it does not reserve c, so the single-node step behind it starts
             // there.
             c.jobArrived("s", "s.1", {idle("s.1", 0, T0, 2), idle("s.1", 1, T0, 2), idle("s.1", 2, T0)});
         },
         "START s.1.0 a,b; START s.1.2 c"},
        {"a step that can never fit is told once",
         [](CmScheduler& c) {
             c.configureMachine("a", 4);
             c.jobArrived("s", "s.1", {idle("s.1", 0, T0, 2), idle("s.1", 1, T0)});
         },
         "NOT_RUN s.1.0; START s.1.1 a"},
        {"held steps are not scheduled",
         [](CmScheduler& c) {
             c.configureMachine("a", 1);
             CmStep h = idle("s.1", 0, T0);
             h.flags = 0x10;
             CmStep sys = idle("s.1", 1, T0);
             sys.flags = 0x8;
             c.jobArrived("s", "s.1", {h, sys, idle("s.1", 2, T0)});
         },
         "START s.1.2 a"},
        {"a machine that rejected the step is left out",
         [](CmScheduler& c) {
             c.configureMachine("a", 1);
             c.configureMachine("b", 1);
             c.jobArrived("s", "s.1", {idle("s.1", 0, T0)});
             // The setup's own pass picks a, the first name. After the rejection the pass at the
             // same time goes to b without any wait, because another machine is left.
             answerAll(c, c.pass(T0), 1);
             bool freed = false;
             EXPECT_TRUE(c.report(11, "s.1.0", "a", &freed));
             EXPECT_TRUE(freed);
         },
         "START s.1.0 b"},
        {"rejected by every machine: the refusals are forgotten and the step waits an interval",
         [](CmScheduler& c) {
             c.configureMachine("a", 1);
             c.jobArrived("s", "s.1", {idle("s.1", 0, T0)});
             answerAll(c, c.pass(T0), 1);
             bool freed = false;
             c.report(11, "s.1.0", "a", &freed);
         },
         ""},
        {"candidate machines limit the choice",
         [](CmScheduler& c) {
             for (const char* m : {"a", "b", "c"}) c.configureMachine(m, 1);
             CmStep s = idle("s.1", 0, T0);
             // The candidate is used although a and b come first and are free. The other step
             // names only zz, which is not configured, so it is told that it cannot run.
             s.candidates = {"c"};
             CmStep none = idle("s.1", 1, T0);
             none.candidates = {"zz"};
             c.jobArrived("s", "s.1", {s, none});
         },
         "START s.1.0 c; NOT_RUN s.1.1"},
        {"until a startd reports, the configured machines are taken; then only current reports",
         [](CmScheduler& c) {
             // With reports valid for 60 s, the one from c is 61 s old and no longer counts. Once
             // a startd has reported, a is passed over for having sent nothing, and b is passed
             // over as Busy, which leaves d and its single slot.
             c.setUpdateInterval(60);
             for (const char* m : {"a", "b", "c", "d"}) c.configureMachine(m, 1);
             c.startdInfo(info("b", "Busy"), T0);
             c.startdInfo(info("c", "Idle"), T0 - 61);
             c.startdInfo(info("d", "Running"), T0);
             c.jobArrived("s", "s.1", {idle("s.1", 0, T0), idle("s.1", 1, T0)});
         },
         "START s.1.0 d"},
        {"drained, unschedulable and down machines take no starts",
         [](CmScheduler& c) {
             for (const char* m : {"a", "b", "c", "d"}) c.configureMachine(m, 1);
             c.setDrained("a", true);
             c.setUnschedulable("b", true);
             c.setDown("c", true);
             c.jobArrived("s", "s.1", {idle("s.1", 0, T0), idle("s.1", 1, T0)});
         },
         "START s.1.0 d"},
        {"a startd that shut down takes nothing",
         [](CmScheduler& c) {
             c.configureMachine("a", 1);
             c.startdInfo(info("a", "Idle"), T0);
             c.startdShutdown("a", T0);
             c.jobArrived("s", "s.1", {idle("s.1", 0, T0)});
         },
         ""},
        {"StartdInfo's starters replace the configured count",
         [](CmScheduler& c) {
             c.configureMachine("a", 1);
             c.startdInfo(info("a", "Running", 2), T0);
             c.jobArrived("s", "s.1", {idle("s.1", 0, T0), idle("s.1", 1, T0), idle("s.1", 2, T0)});
         },
         "START s.1.0 a; START s.1.1 a"},
    };
    for (const Case& k : cases) {
        CmScheduler c;
        k.setup(c);
        EXPECT_EQ(render(c.pass(T0)), k.expect) << k.what;
    }
}

// What each answer to a start and each report does to the slots.
TEST(CmScheduler, StartAnswersAndReportsFreeOrKeepSlots) {
    struct R {
        const char* what;
        int answer;          // to the JobStart
        int report;          // 0: none
        bool known;          // the step is still held after it
        bool slotFree;       // the machine has its slot back
        bool startsAgainNow; // a pass at once starts it again
    } rows[] = {
        {"started", 1, 0, true, false, false},
        {"refused -1: waits one interval", -1, 0, true, true, false},
        {"no job key -4", -4, 0, true, true, false},
        {"no answer: stays Pending", 0, 0, true, false, false},
        {"Pending report", 1, 114, true, false, false},
        {"Running report", 1, 9, true, false, false},
        {"Resumed report", 1, 99, true, false, false},
        {"Preempted report keeps the slot", 1, 98, true, false, false},
        {"Completed: done", 1, 10, false, true, false},
        {"Removed: done", 1, 8, false, true, false},
        {"Vacated: Idle again", 1, 12, true, true, true},
        {"Rejected: Idle, elsewhere", 1, 11, true, true, false},
    };
    for (const R& r : rows) {
        CmScheduler c;
        c.setRetryInterval(30);
        c.configureMachine("a", 1);
        c.jobArrived("s", "s.1", {idle("s.1", 0, T0)});
        ASSERT_EQ(render(c.pass(T0)), "START s.1.0 a") << r.what;
        EXPECT_EQ(c.machine("a")->used, 1) << r.what;
        c.startAnswered("s.1.0", r.answer, T0);
        if (r.report) {
            bool freed = false;
            // The machine is named just for the rejection, where the scheduler must know which
            // machine to leave out next time; for the other reports the held step tells whose slot
            // is meant.
            EXPECT_TRUE(c.report(r.report, "s.1.0", r.report == 11 ? "a" : "", &freed)) << r.what;
            EXPECT_EQ(freed, r.slotFree) << r.what;
        }
        EXPECT_EQ(c.step("s.1.0") != nullptr, r.known) << r.what;
        EXPECT_EQ(c.machine("a")->used, r.slotFree ? 0 : 1) << r.what;
        const std::string again = render(c.pass(T0));
        // Only a vacated step goes straight back to the same machine. A rejected one has no other
        // machine to go to and waits, and a finished one is gone.
        EXPECT_EQ(again == "START s.1.0 a", r.startsAgainNow) << r.what << ": " << again;
        if (r.answer == -1 || r.answer == -4) {
            EXPECT_EQ(render(c.pass(T0 + 30)), "START s.1.0 a") << r.what << ": after the interval";
        }
    }
}

TEST(CmScheduler, AFreedSlotGoesToTheNextStep) {
    CmScheduler c;
    c.configureMachine("a", 1);
    c.jobArrived("s", "s.1", {idle("s.1", 0, T0)});
    c.jobArrived("s", "s.2", {idle("s.2", 0, T0 + 1)});
    auto first = c.pass(T0);
    EXPECT_EQ(render(first), "START s.1.0 a");
    answerAll(c, first, 1);
    EXPECT_EQ(render(c.pass(T0)), "");
    bool freed = false;
    EXPECT_TRUE(c.report(10, "s.1.0", "", &freed));
    EXPECT_TRUE(freed);
    EXPECT_EQ(render(c.pass(T0)), "START s.2.0 a");
    // An unknown step changes nothing.
    EXPECT_FALSE(c.report(10, "s.9.0", "", &freed));
    // freed is still true from the completion above, so the call must write false itself and not
    // just leave the flag alone.
    EXPECT_FALSE(freed);
}

TEST(CmScheduler, JobsOfOneSecondGoInTheOrderOfTheirNumbers) {
    CmScheduler c;
    c.configureMachine("a", 3);
    // Sorted as text the order would be s.10, s.100, s.9. The arrival order is mixed too, so the
    // result can come only from comparing the numbers.
    for (const char* j : {"s.10", "s.9", "s.100"}) c.jobArrived("s", j, {idle(j, 0, T0)});
    EXPECT_EQ(render(c.pass(T0)), "START s.9.0 a; START s.10.0 a; START s.100.0 a");
}

TEST(CmScheduler, AJobArrivingTwiceIsReplacedNotDoubled) {
    CmScheduler c;
    c.configureMachine("a", 1);
    c.configureMachine("b", 1);
    c.jobArrived("s", "s.1", {idle("s.1", 0, T0), idle("s.1", 1, T0)});
    auto ds = c.pass(T0);
    answerAll(c, ds, 1);
    ASSERT_EQ(c.machine("a")->used + c.machine("b")->used, 2);
    // Sent again (the schedd's retry): one step now, Idle; the slots of the
    // old copy are given back.
    c.jobArrived("s", "s.1", {idle("s.1", 0, T0)});
    EXPECT_EQ(c.steps().size(), 1u);
    EXPECT_EQ(c.machine("a")->used + c.machine("b")->used, 0);
    EXPECT_EQ(render(c.pass(T0)), "START s.1.0 a");
}

// One schedd cannot take over or drop another's steps.
TEST(CmScheduler, AStepIdHeldForAnotherScheddStaysItsOwn) {
    CmScheduler c;
    c.configureMachine("a", 1);
    c.jobArrived("s1", "s1.1", {idle("s1.1", 0, T0)});
    answerAll(c, c.pass(T0), 1);
    // The same step id sent by another schedd is ignored: accepting it would reset a pending step
    // to Idle and release a slot that is still in use.
    c.jobArrived("s2", "s1.1", {idle("s1.1", 0, T0)});
    ASSERT_NE(c.step("s1.1.0"), nullptr);
    EXPECT_EQ(c.step("s1.1.0")->schedd, "s1");
    EXPECT_EQ(c.step("s1.1.0")->state, CmStep::PENDING);
    EXPECT_EQ(c.machine("a")->used, 1);
    c.resetSchedd("s2", {});
    EXPECT_NE(c.step("s1.1.0"), nullptr);
    // A move needs the job's present schedd.
    EXPECT_EQ(c.moveJob("s1.1", "s2", "s3"), 0);
    EXPECT_EQ(c.moveJob("s1.1", "s1", "s3"), 1);
    EXPECT_EQ(c.step("s1.1.0")->schedd, "s3");
}

TEST(CmScheduler, ScheddResetReplacesWhatIsHeldForThatScheddOnly) {
    CmScheduler c;
    c.configureMachine("a", 2);
    c.configureMachine("b", 1);
    c.jobArrived("s1", "s1.1", {idle("s1.1", 0, T0)});
    c.jobArrived("s1", "s1.2", {idle("s1.2", 0, T0)});
    c.jobArrived("s2", "s2.1", {idle("s2.1", 0, T0)});
    answerAll(c, c.pass(T0), 1);
    ASSERT_EQ(c.machine("a")->used + c.machine("b")->used, 3);

    // The schedd's list: one job left, its step already running on b.
    CmStep running = idle("s1.2", 0, T0);
    running.state = CmStep::RUNNING;
    // The machine list is needed along with the state: it tells the scheduler whose slot the
    // running step occupies.
    running.machines = {"b"};
    CmStep fresh = idle("s1.3", 0, T0 + 2);
    fresh.jobId = "s1.3";
    c.resetSchedd("s1", {running, fresh});
    EXPECT_EQ(c.step("s1.1.0"), nullptr);
    ASSERT_NE(c.step("s1.2.0"), nullptr);
    EXPECT_EQ(c.step("s1.2.0")->state, CmStep::RUNNING);
    ASSERT_NE(c.step("s2.1.0"), nullptr) << "another schedd's job survives";
    // b: s2.1.0 and the step the schedd says runs there; a: s1's old
    // steps gave theirs back.
    EXPECT_EQ(c.machine("b")->used, 2);
    EXPECT_EQ(c.machine("a")->used, 0);
    EXPECT_EQ(render(c.pass(T0)), "START s1.3.0 a");
    // A completion of the running step frees its slot on b.
    bool freed = false;
    EXPECT_TRUE(c.report(10, "s1.2.0", "", &freed));
    EXPECT_EQ(c.machine("b")->used, 1);
}

// A job list the schedd made before a start reached it shows the step Idle:
// the step stays Starting and is not placed again; a list that shows the
// start taken holds.
TEST(CmScheduler, AStartOnItsWayOutlivesAnOlderJobList) {
    CmScheduler c;
    c.configureMachine("a", 2);
    c.jobArrived("s1", "s1.1", {idle("s1.1", 0, T0)});
    EXPECT_EQ(render(c.pass(T0)), "START s1.1.0 a");
    ASSERT_EQ(c.step("s1.1.0")->state, CmStep::STARTING);
    // Taken at face value this list would free the slot and let the next pass start the step a
    // second time while the first start is still under way.
    c.resetSchedd("s1", {idle("s1.1", 0, T0)});
    ASSERT_NE(c.step("s1.1.0"), nullptr);
    EXPECT_EQ(c.step("s1.1.0")->state, CmStep::STARTING);
    EXPECT_EQ(c.machine("a")->used, 1);
    EXPECT_EQ(render(c.pass(T0)), "") << "placed twice";
    c.startAnswered("s1.1.0", 1, T0);
    EXPECT_EQ(c.step("s1.1.0")->state, CmStep::PENDING);

    c.jobArrived("s1", "s1.2", {idle("s1.2", 0, T0)});
    EXPECT_EQ(render(c.pass(T0)), "START s1.2.0 a");
    CmStep taken = idle("s1.2", 0, T0);
    taken.state = CmStep::PENDING;
    taken.machines = {"a"};
    // The list names s1.2.0 alone. s1.1.0 is Pending by now and not listed, so it is dropped with
    // its slot and the use of a falls from 2 to 1.
    c.resetSchedd("s1", {taken});
    EXPECT_EQ(c.step("s1.2.0")->state, CmStep::PENDING);
    EXPECT_EQ(c.step("s1.1.0"), nullptr) << "a step the list no longer holds is gone";
    EXPECT_EQ(c.machine("a")->used, 1);
}

TEST(CmScheduler, RequirementsNameTheCandidateMachines) {
    // Accepts blanks and tabs in any number, also at the ends. An empty result means no limit on
    // machines, as for the steps made by idle().
    EXPECT_EQ(cmCandidateMachines(" n1  n2.example\tn-3 "), (std::vector<std::string>{"n1", "n2.example", "n-3"}));
    EXPECT_TRUE(cmCandidateMachines("").empty());
    // An expression is not picked apart for names: n1 appears in it, but the whole text yields no
    // candidates.
    EXPECT_TRUE(cmCandidateMachines("(Arch == \"x86\") n1").empty());
    EXPECT_TRUE(cmCandidateMachines("n1 && n2").empty());
}

TEST(CmScheduler, HeldStepsWaitUntilReleased) {
    CmScheduler c;
    c.configureMachine("a", 1);
    CmStep h = idle("s.1", 0, T0);
    h.flags = 0x10;
    c.jobArrived("s", "s.1", {h});
    EXPECT_EQ(render(c.pass(T0)), "");
    EXPECT_EQ(c.stepsNamed("s.1"), std::vector<std::string>{"s.1.0"});
    c.setFlags("s.1.0", 0);
    EXPECT_EQ(render(c.pass(T0)), "START s.1.0 a");
}

} // namespace
