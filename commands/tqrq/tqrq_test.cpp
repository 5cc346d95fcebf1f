/*
 * Checks the standard job listing of tqrq over jobs built in memory, and beneath it the helpers
 * for step identifiers, state names, sort ranks, records and padded cells. makeJob builds a job
 * and takes a reference, the fixture keeps the jobs, and its list() passes them on as a null-ended
 * array and captures stdout, so that whole rows can be compared as text. Before printing, the time
 * zone, the command frame and the listing's global state have to be set up. The remaining tests
 * call the helpers directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "commands/frame/CmdFrame.h"
#include "commands/listing/Listing.h"
#include "commands/tqrq/JobListing.h"
#include "commands/tqrq/JobRecords.h"
#include "commands/tqrq/StepStatus.h"
#include "commands/tqrq/TqrqCommand.h"
#include "tqrapi/job/Job.h"

namespace {

// 2026-03-04 05:06 UTC and later minutes.
constexpr time_t kBase = 1772600760;

// What makeJob needs to know about one step. The defaults allow a test to give just a number and a
// state, and the step is then a batch step without flags or hosts.
struct StepSpec {
    int number;
    int state;
    int flags = 0;
    const char* cls = "batch";
    std::vector<const char*> machines = {};
    bool scaleAcross = false;
};

// The job comes back with one reference held under the name test, which the caller has to release.
// Its steps take the submission time as the time of their state.
Job* makeJob(const char* id, int number, const char* owner, time_t submitted, std::vector<StepSpec> steps) {
    Job* j = Job::allocate();
    j->id(id);
    j->number = number;
    j->owner = owner;
    j->submitTime = submitted;
    for (const StepSpec& sp : steps) {
        Step* s = Step::allocate();
        s->number = sp.number;
        s->state(sp.state, submitted);
        s->flags = sp.flags;
        // Every step made here has its variables filled in. A step without any has to be allocated
        // by hand, as the test of the edge cases does.
        s->stepVars().className = sp.cls;
        if (sp.scaleAcross) s->stepVars().flags |= TQ_STEPVARS_SCALE_ACROSS;
        for (const char* m : sp.machines) s->addMachine(m);
        j->addStep(s);
    }
    j->get_ref("test");
    return j;
}

// The printers of the frame without the command interface; the listing's
// output captured.
class ListingTest : public testing::Test {
protected:
    void SetUp() override {
        // The rows hold local times as fixed text, so the zone must not depend on the machine.
        setenv("TZ", "UTC", 1);
        tzset();
        char name[] = "tqrq";
        char* argv[] = {name, nullptr};
        const CmdFrameSpec spec{"tqrq", CMD_NULL_PRINTER, nullptr, nullptr};
        ASSERT_EQ(cmd_frame_start(1, argv, spec), -1);
        init_default_disp_recs();
        // The listing keeps state in globals, so it is reset both before and after each test.
        tqrq_listing_reset();
    }
    void TearDown() override {
        // Gives back the reference that makeJob took for each job.
        for (Job* j : jobs_) j->rel_ref("test");
        tqrq_listing_reset();
        cmd_frame_reset();
    }
    std::string list(int format = TQRQ_FORMAT_STANDARD, TqrqCounts* counts = nullptr) {
        testing::internal::CaptureStdout();
        // Works on a copy, so that the closing null does not become part of jobs_ and the count
        // passed below covers the jobs alone.
        std::vector<Job*> answer = jobs_;
        answer.push_back(nullptr); // as an answer ends
        TqrqCounts c = DisplayJobInfo(answer.data(), static_cast<int>(jobs_.size()), nullptr, 0, format);
        // Text still in the stdio buffer has to get out before the capture is read.
        fflush(stdout);
        if (counts) *counts = c;
        return testing::internal::GetCapturedStdout();
    }
    std::vector<Job*> jobs_;
};

// The dashes give the column widths 24, 10, 11, 2, 12 and 11, each followed by a blank except the
// last.
const char* kHeader =
    "Id                       Owner      Submitted   ST Class        Running On \n"
    "------------------------ ---------- ----------- -- ------------ -----------\n";

TEST_F(ListingTest, StandardListingSortsRunningPendingHeldCompletedAndCounts) {
    // The jobs go in as 3, 1, 2, so the expected order cannot come from the input.
    jobs_.push_back(makeJob("c1.example.com.3", 3, "carol", kBase + 120,
                            {{0, Step::RUNNING, 0, "long", {"n2.example.com"}}, {1, Step::COMPLETED}}));
    jobs_.push_back(
        makeJob("c1.example.com.1", 1, "alice", kBase,
                {{0, Step::PENDING, 0, "batch", {"n1.example.com"}}, {1, Step::IDLE, Step::FLAG_USER_HOLD}}));
    jobs_.push_back(makeJob("c1.example.com.2", 2, "bob", kBase + 60,
                            {{0, Step::RUNNING, 0, "batch", {"n1.example.com", "n2"}}, {1, Step::IDLE}}));
    TqrqCounts c;
    const std::string out = list(TQRQ_FORMAT_STANDARD, &c);
    // The two running steps come first, the one submitted earlier on top. The held step is an idle
    // one with a flag, and it stands before the other idle step, which was submitted a minute
    // later. A step on two hosts shows the first, without its domain.
    const std::string want = std::string(kHeader) +
                             "c1.2.0@c1.example.com    bob         3/4  05:07 R  batch        n1         \n"
                             "c1.3.0@c1.example.com    carol       3/4  05:08 R  long         n2         \n"
                             "c1.1.0@c1.example.com    alice       3/4  05:06 P  batch        n1         \n"
                             "c1.1.1@c1.example.com    alice       3/4  05:06 H  batch                   \n"
                             "c1.2.1@c1.example.com    bob         3/4  05:07 I  batch                   \n"
                             "c1.3.1@c1.example.com    carol       3/4  05:08 C  batch                   \n"
                             "\n"
                             "6 job step(s) in queue, 1 waiting, 1 pending, 2 running, 1 held, 0 preempted\n";
    EXPECT_EQ(out, want);
    // The total includes the completed step, which has no figure of its own in the summary: 1 + 1
    // + 2 + 1 + 0 makes 5 of the 6.
    EXPECT_EQ(c.total, 6);
}

TEST_F(ListingTest, NarrowedQuerySpeaksOfTheQueryAndAnEmptyAnswerHasOnlyTheSummary) {
    // Not set back by hand. The tests after this one expect the word queue again and rely on the
    // fixture's resets.
    query_all_jobs = 0;
    EXPECT_EQ(list(), "\n0 job step(s) in query, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");
}

TEST_F(ListingTest, UnknownStatesAreNeitherListedNorCountedAndMovedJobsAreHeld) {
    jobs_.push_back(makeJob("h.7", 7, "dave", kBase,
                            {{0, 23},
                             {1, Step::IDLE, Step::FLAG_MOVING},
                             {2, Step::HOLD},
                             {3, Step::DEFERRED},
                             {4, Step::NOT_QUEUED},
                             {5, Step::PREEMPTED},
                             {6, Step::RESUME_PENDING}}));
    TqrqCounts c;
    const std::string out = list(TQRQ_FORMAT_STANDARD, &c);
    EXPECT_EQ(out.find("h.7.0@"), std::string::npos) << out;
    EXPECT_NE(out.find("h.7.1@h                  dave        3/4  05:06 S  batch"), std::string::npos) << out;
    // Seven steps go in and the one in state 23 drops out. The moving, held, deferred and not
    // queued steps count as held, the step waiting to resume counts as pending, and one is
    // preempted: 4 + 1 + 1 = 6.
    EXPECT_EQ(c.total, 6);
    EXPECT_EQ(c.held, 4);
    EXPECT_EQ(c.preempted, 1);
    EXPECT_EQ(c.pending, 1);
    EXPECT_NE(out.find("6 job step(s) in queue, 0 waiting, 1 pending, 0 running, 4 held, 1 preempted\n"),
              std::string::npos);
}

TEST_F(ListingTest, RunningOnShowsScaleAcrossAndNothingForInactiveSteps) {
    jobs_.push_back(makeJob("h.1", 1, "erin", kBase,
                            {{0, Step::STARTING, 0, "batch", {"m1.x.y"}, true},
                             {1, Step::RUNNING, 0, "batch", {"10.1.2.3"}},
                             {2, Step::VACATED, 0, "batch", {"m2.x"}}}));
    const std::string out = list();
    // The marker takes the place of the host name. With 12 characters it is one wider than its
    // column and is printed whole.
    EXPECT_NE(out.find("ST batch        scale_across\n"), std::string::npos) << out;
    // An address keeps all its parts, since cutting at the first dot would leave just 10.
    EXPECT_NE(out.find("R  batch        10.1.2.3   \n"), std::string::npos) << out;
    // The vacated step still has a machine, but it is not active, so the column is blank.
    EXPECT_NE(out.find("V  batch                   \n"), std::string::npos) << out;
}

TEST_F(ListingTest, WideListingWidensIdOwnerAndClassAndKeepsIdsWhole) {
    // The id column grows to 56, which is 21 characters of host, 6 for the numbers and signs
    // between, and 29 for the full name. Owner and class grow to 17 and 22, the lengths of their
    // texts.
    W_option = 1;
    jobs_.push_back(makeJob("abcdefghijklmnopqrstu.example.12", 12, "a_very_long_owner", kBase,
                            {{0, Step::IDLE, 0, "a_class_longer_than_12"}}));
    const std::string out = list();
    // The option is a global, so it is cleared before the check and cannot widen the listings of
    // later tests.
    W_option = 0;
    EXPECT_EQ(out, "Id" + std::string(55, ' ') + "Owner             Submitted   ST Class" + std::string(18, ' ') +
                       "Running On \n"
                       "-------------------------------------------------------- ----------------- ----------- -- "
                       "---------------------- -----------\n"
                       "abcdefghijklmnopqrstu.12.0@abcdefghijklmnopqrstu.example a_very_long_owner  3/4  05:06 I  "
                       "a_class_longer_than_12            \n"
                       "\n1 job step(s) in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");
}

// All jobs share the identifier s.1, so the differing numbers in the rows come from the job
// number.
TEST_F(ListingTest, ManyRowsAllArriveInOrder) {
    // More rows than one piece of the line printer holds.
    for (int j = 1; j <= 3000; ++j) jobs_.push_back(makeJob("s.1", j, "u", kBase + j, {{0, Step::IDLE}}));
    const std::string out = list();
    size_t lines = 0, at = 0;
    while ((at = out.find('\n', at)) != std::string::npos) ++lines, ++at;
    // The four extra lines are the two of the header, the blank line and the summary.
    EXPECT_EQ(lines, 3000u + 4u);
    EXPECT_LT(out.find("s.1.0@s "), out.find("s.2.0@s "));
    EXPECT_LT(out.find("s.2999.0@s "), out.find("s.3000.0@s "));
}

// ---- identifiers and states ---------------------------------------------------------

TEST(StepIdTest, CutsHostAndIdToTheColumn) {
    struct Case {
        const char* idHost;
        const char* schedd;
        const char* want;
    };
    // A dash marks a name that was cut. In the second case 16 characters of host, 6 of numbers and
    // signs and 2 of the other name fill the 24. In the fourth the short host leaves 17 for the
    // name after the sign. A missing host leaves nothing before the first dot.
    const Case cases[] = {
        {"abcdefghijklmnopqrstu", "cluster", "abcdefghijklmnopq-.12.0@clus-"},
        {"abcdefghijklmnopqrstu", "c1", "abcdefghijklmno-.12.0@c1"},
        {"short.example.com", "c1", "short.12.0@c1"},
        {"h", "a_schedd_host_name_that_is_long", "h.12.0@a_schedd_host_na-"},
        {nullptr, "s", ".12.0@s"},
    };
    for (const Case& c : cases) {
        TQQ_JOB job{};
        job.schedd_host = const_cast<char*>(c.schedd);
        TQQ_STEP step{};
        step.job_rec = &job;
        step.job_number = 12;
        step.step_number = 0;
        step.id_host = const_cast<char*>(c.idHost);
        EXPECT_STREQ(CreateIdString(&step, 24, 18, 10), c.want) << (c.idHost ? c.idHost : "(none)");
    }
}

TEST(StepStatusTest, NamesEveryStateLongAndShort) {
    // Expected names and marks for one state together with its hold flags and preemption text.
    struct Case {
        int state;
        int flags;
        const char* preemption;
        const char* longName;
        const char* shortName;
        int active, idle;
    };
    // Hold flags replace the name of an idle step, but it still counts as idle, while state 17
    // does not. Just states 1 to 3 are active. A preemption text makes the step system-initiated;
    // state 20 also prints the text and state 21 does not. Numbers outside the known states, such
    // as 23 and -1, give a question mark.
    const Case cases[] = {
        {0, 0, "", "Idle", "I", 0, 1},
        {15, TQQ_USER_HOLD, "", "User Hold", "H", 0, 1},
        {0, TQQ_SYSTEM_HOLD, "", "System Hold", "S", 0, 1},
        {0, TQQ_SYSTEM_HOLD | TQQ_MOVE_HOLD, "", "System Hold (MoveJob)", "S", 0, 1},
        {0, TQQ_USER_HOLD | TQQ_MOVE_HOLD, "", "User & System Hold (Move Job)", "HS", 0, 1},
        {15, TQQ_USER_HOLD | TQQ_SYSTEM_HOLD, "", "User & System Hold", "HS", 0, 1},
        {17, 0, "", "Hold", "H", 0, 0},
        {17, TQQ_SYSTEM_HOLD, "", "System Hold", "S", 0, 0},
        {1, 0, "", "Pending", "P", 1, 0},
        {2, 0, "", "Starting", "ST", 1, 0},
        {3, 0, "", "Running", "R", 1, 0},
        {3, TQQ_CHECKPOINTING, "", "Checkpointing", "CK", 1, 0},
        {4, 0, "", "Complete Pending", "CP", 0, 0},
        {5, 0, "", "Reject Pending", "XP", 0, 0},
        {6, 0, "", "Remove Pending", "RP", 0, 0},
        {7, 0, "", "Vacate Pending", "VP", 0, 0},
        {8, 0, "", "Completed", "C", 0, 0},
        {9, 0, "", "Rejected", "X", 0, 0},
        {10, 0, "", "Removed", "RM", 0, 0},
        {11, 0, "", "Vacated", "V", 0, 0},
        {12, 0, "", "Canceled", "CA", 0, 0},
        {13, 0, "", "Not Run", "NR", 0, 0},
        {14, 0, "", "Terminated", "TX", 0, 0},
        {16, 0, "", "Submission Error", "SX", 0, 0},
        {18, 0, "", "Deferred", "D", 0, 0},
        {19, 0, "", "Not Queued", "NQ", 0, 0},
        {20, 0, "", "Preempted (user-initiated)", "E", 0, 0},
        {20, 0, "by a class", "Preempted (system-initiated-by a class)", "E", 0, 0},
        {21, 0, "", "Preempt Pending (user-initiated)", "EP", 0, 0},
        {21, 0, "x", "Preempt Pending (system-initiated)", "EP", 0, 0},
        {22, 0, "", "Resume Pending", "MP", 0, 0},
        {23, 0, "", "Unknown", "?", 0, 0},
        {-1, 0, "", "Unknown", "?", 0, 0},
    };
    for (const Case& c : cases) {
        // Starts from 9, which no case expects, so a mark that the function leaves unset is
        // noticed.
        int active = 9, idle = 9;
        EXPECT_STREQ(GetStepStatus(c.state, c.flags, 1, &active, &idle, c.preemption), c.longName) << c.state;
        EXPECT_EQ(active, c.active) << c.state;
        EXPECT_EQ(idle, c.idle) << c.state;
        EXPECT_STREQ(GetStepStatus(c.state, c.flags, 0, &active, &idle, c.preemption), c.shortName) << c.state;
    }
}

TEST(StepStatusTest, ALongPreemptionTextIsCutToTheBuffer) {
    const std::string reason(500, 'r');
    // Both mark pointers may be null when the caller wants just the name. The 500 letters are cut
    // so that the closing bracket still fits.
    const std::string name = GetStepStatus(20, 0, 1, nullptr, nullptr, reason.c_str());
    EXPECT_LT(name.size(), 64u);
    EXPECT_EQ(name.rfind("Preempted (system-initiated-rrr", 0), 0u);
    EXPECT_EQ(name.back(), ')');
}

// A higher rank is listed earlier, so running comes before starting, pending and idle. Among the
// ending states, those still pending rank above those that are done.
TEST(StepStatusTest, SortRanks) {
    EXPECT_GT(StepSortRank(3), StepSortRank(2));
    EXPECT_GT(StepSortRank(2), StepSortRank(1));
    EXPECT_GT(StepSortRank(1), StepSortRank(0));
    EXPECT_GT(StepSortRank(0), StepSortRank(15));
    EXPECT_GT(StepSortRank(17), StepSortRank(19));
    EXPECT_EQ(StepSortRank(11), 6);
    EXPECT_GT(StepSortRank(4), StepSortRank(6));
    EXPECT_GT(StepSortRank(6), StepSortRank(10));
    EXPECT_GT(StepSortRank(10), StepSortRank(8));
}

// ---- records ---------------------------------------------------------------------

TEST(JobRecordTest, CopiesTheJobAndHoldsReferences) {
    Job* j = makeJob("sched.example.com.44", 44, "fay", kBase, {{0, Step::RUNNING, 0, "b", {"m1", "m2"}}});
    Step* s = j->stepAt(0);
    // The slash at the end is there to be dropped: the record is expected to hold the path without
    // it.
    s->stepVars().ckptDir = "/ckpt/";
    j->stepAt(0)->name = "s0";
    // makeJob already holds a reference, so the checks compare with this count and not with a
    // fixed number.
    const int jobRefs = j->display_ref();
    TQQ_JOB* r = Create_TQQ_JOB(j);
    ASSERT_NE(r, nullptr);
    // The record keeps the job alive with a reference of its own, which Free_TQQ_JOB gives back.
    EXPECT_EQ(j->display_ref(), jobRefs + 1);
    EXPECT_EQ(r->version, 10);
    EXPECT_EQ(r->job_number, 44);
    EXPECT_STREQ(r->schedd_host, "sched.example.com");
    EXPECT_STREQ(r->owner, "fay");
    EXPECT_EQ(r->queue_date, static_cast<int>(kBase));
    ASSERT_EQ(r->step_count, 1);
    ASSERT_NE(r->steps, nullptr);
    // The list has a null behind its last step, so it can be walked with or without the count.
    EXPECT_EQ(r->steps[1], nullptr);
    TQQ_STEP* st = r->steps[0];
    EXPECT_STREQ(st->id_host, "sched.example.com");
    EXPECT_STREQ(st->step_name, "s0");
    EXPECT_STREQ(st->class_name, "b");
    EXPECT_STREQ(st->ckpt_dir, "/ckpt");
    EXPECT_STREQ(st->blocking, "UNSPECIFIED");
    EXPECT_STREQ(st->cluster_option, "none");
    ASSERT_EQ(st->machine_count, 2);
    EXPECT_STREQ(st->machines[0]->name, "m1");
    EXPECT_STREQ(st->machines[1]->name, "m2");
    EXPECT_EQ(st->machines[2], nullptr);
    // Each step record points back to its job record, so it must not be used after that record is
    // freed.
    EXPECT_EQ(st->job_rec, r);
    EXPECT_TRUE(st->flags & TQQ_SERIAL);
    EXPECT_TRUE(st->flags & TQQ_BATCH);
    EXPECT_TRUE(st->flags & TQQ_RESTART);
    Free_TQQ_JOB(r);
    EXPECT_EQ(j->display_ref(), jobRefs);
    j->rel_ref("test");
}

TEST(JobRecordTest, EdgeCasesOfTheRecords) {
    // A job without steps; an identifier without a dot; a root checkpoint
    // directory; a step without variables.
    Job* j = makeJob("plainhost", 5, "g", kBase, {});
    // With no steps the list itself is null and not an empty array, so a caller has to look at the
    // count or the pointer first.
    TQQ_JOB* r = Create_TQQ_JOB(j);
    EXPECT_EQ(r->step_count, 0);
    EXPECT_EQ(r->steps, nullptr);
    EXPECT_STREQ(r->schedd_host, "plainhost");
    Free_TQQ_JOB(r);

    // stepVars is not called on this step, which leaves its class and limits null and marks it as
    // not restartable.
    Step* s = Step::allocate();
    j->addStep(s);
    r = Create_TQQ_JOB(j);
    TQQ_STEP* st = r->steps[0];
    EXPECT_EQ(st->class_name, nullptr);
    EXPECT_EQ(st->limits, nullptr);
    EXPECT_TRUE(st->flags & TQQ_NO_RESTART);
    EXPECT_EQ(st->machines, nullptr);
    Free_TQQ_JOB(r);

    // This call gives the step its variables. The slash must stay here, because dropping it as for
    // other directories would leave an empty path.
    s->stepVars().ckptDir = "/";
    r = Create_TQQ_JOB(j);
    EXPECT_STREQ(r->steps[0]->ckpt_dir, "/");
    Free_TQQ_JOB(r);
    j->rel_ref("test");
}

TEST(CategoryTest, KeywordsAreExactAndRepeatsAreReported) {
    int out = 0;
    EXPECT_EQ(TqrqCheckUserFormat("jn", nullptr, 0, &out), 1);
    EXPECT_EQ(out, 1);
    const int chosen[] = {1, 524288};
    // The category of h is the second entry in the list. The result says it is repeated, and out
    // still holds its value.
    EXPECT_EQ(TqrqCheckUserFormat("h", chosen, 2, &out), -2);
    EXPECT_EQ(out, 524288);
    EXPECT_EQ(TqrqCheckUserFormat("JN", chosen, 2, &out), -1);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(TqrqCheckUserFormat("Xu", nullptr, 0, &out), -1);
}

// ---- cells ---------------------------------------------------------------------------

TEST(CellTest, AppendCellRendersAsPrintWithWidth) {
    const char* texts[] = {"", "abc", "exactly10!", "a text of fifteen"};
    // The widths include zero, negative ones, and values below, at and above the ten characters of
    // the third text.
    const int widths[] = {0, 1, 6, 10, 24, -3, -11, -24};
    for (const char* t : texts)
        for (int w : widths)
            for (int right : {0, 1}) {
                DISPLAY_RECORD r;
                set_disp_rec(&r, "h", 1, 1, w);
                string cell;
                print_with_width(cell, &r, t, right);
                // The line already holds an x, so the comparison also shows that the cell is added
                // behind existing text and does not replace it.
                std::string line = "x";
                append_cell(line, &r, t, right != 0);
                EXPECT_EQ(line, std::string("x") + cell.c_str()) << t << " " << w << " " << right;
            }
}

TEST(CellTest, TrimDomainKeepsAddresses) {
    EXPECT_EQ(trim_domain("n1.example.com"), "n1");
    EXPECT_EQ(trim_domain("n1"), "n1");
    // The dots of an address do not separate a domain, so nothing is cut.
    EXPECT_EQ(trim_domain("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(trim_domain(""), "");
}

} // namespace
