// The job, step and reservation trees: references, duplicates, removal and
// the dump files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "schedd/model/schedd_test_util.h"

namespace {

// These tests drive ScheddTrees, which indexes jobs, steps and reservations by id string, and
// check it through answers, reference counts and log text. insertJob enters a job together with
// its steps, and deleteJob takes them out again. The find calls hand out counted records that the
// finder must release, while the test holds its own reference on every ZmJob it makes and drops it
// after its last use of the job. The dump tests add a temporary directory around a trees object
// and check the files written there.
class Trees : public ScheddModelTest {};

TEST_F(Trees, FindHoldsAReferenceAndReleaseGivesItBack) {
    ScheddTrees t;
    ZmJob* j = makeJob("h", 1, {0, 1});
    ASSERT_EQ(t.insertJob(j, 0), 0);
    EXPECT_EQ(t.jobCount(), 1);
    EXPECT_EQ(t.stepCount(), 2);

    ScheddJob* sj = t.findJob(string("h.1"));
    ASSERT_NE(sj, nullptr);
    // The tree, each of the two step records, and this lookup.
    EXPECT_EQ(sj->display_ref(), 4);
    EXPECT_EQ(sj->stepCount, 2);
    EXPECT_EQ(sj->rel_ref(nullptr), 3);

    ScheddStep* ss = t.findStep(string("h.1.1"), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->step, stepOf(j, 1));
    EXPECT_EQ(ss->job, sj);
    // One count is the tree's and one is this lookup's, so the release below answers 1.
    EXPECT_EQ(ss->display_ref(), 2);
    EXPECT_EQ(ss->rel_stepRef("test"), 1);

    EXPECT_EQ(t.findStep(string("h.1.7"), "test"), nullptr);
    EXPECT_EQ(t.findJob(string("h.2")), nullptr);
    // fetchJob answers the ZmJob itself, whereas findJob answers the tree's record of it.
    EXPECT_EQ(t.fetchJob(string("h.1")), j);

    t.deleteJob(j);
    // Deleting from the trees gives back only the trees' hold on the job; the test's own reference
    // is still due.
    j->rel_ref("test");
}

// A record found before its job leaves the trees stays valid until its
// finder gives it back; then the last reference destroys it, and with the
// step record gone the job record goes too.
TEST_F(Trees, RemovalDestroysAtTheLastReference) {
    ScheddTrees t;
    ZmJob* j = makeJob("h", 2, {0});
    // Later counts are compared with this one, so the test does not depend on how many references
    // makeJob leaves.
    const int jobRefsBefore = j->display_ref();
    ASSERT_EQ(t.insertJob(j, 0), 0);
    EXPECT_EQ(j->display_ref(), jobRefsBefore + 1); // the job record's

    ScheddStep* held = t.findStep(string("h.2.0"), "test");
    ASSERT_NE(held, nullptr);
    t.deleteJob(j);
    EXPECT_EQ(t.findStep(string("h.2.0"), "test"), nullptr);
    EXPECT_EQ(t.findJob(string("h.2")), nullptr);
    // Still usable; the step record still holds the job record.
    EXPECT_STREQ(held->id.c_str(), "h.2.0");
    EXPECT_EQ(j->display_ref(), jobRefsBefore + 1);
    EXPECT_EQ(held->rel_stepRef("test"), 0);
    // Back at the starting count: the job record has let go of the job. Reading j here is valid
    // only because the test still holds its own reference.
    EXPECT_EQ(j->display_ref(), jobRefsBefore);
    EXPECT_EQ(logged("stepRef count decremented to 0. ScheddStep deleted."), 1);
    j->rel_ref("test");
}

TEST_F(Trees, DuplicateJobIsRefusedAndTheTreeKeepsOneRecord) {
    ScheddTrees t;
    ZmJob* a = makeJob("h", 3, {0});
    ZmJob* b = makeJob("h", 3, {0});
    ASSERT_EQ(t.insertJob(a, 0), 0);
    // getJob adds no reference for its caller, so sj needs no release and the count read next is
    // undisturbed.
    ScheddJob* sj = t.getJob(a);
    const int refs = sj->display_ref();
    // b is another object with the same id, so the match is by id, not by pointer. insertJob
    // answers 0 for accepted and 1 for refused.
    EXPECT_EQ(t.insertJob(b, 0), 1);
    EXPECT_EQ(logged("insertJob: ATTENTION Job h.3 is a duplicate."), 1);
    EXPECT_EQ(t.jobCount(), 1);
    // An unchanged count shows that the refused insert left neither a lookup reference nor a step
    // record holding sj.
    EXPECT_EQ(sj->display_ref(), refs);
    EXPECT_EQ(t.insertJob(nullptr, 0), 1);
    t.deleteJob(a);
    a->rel_ref("test");
    b->rel_ref("test");
}

// A step id the tree already has, or two steps of one job with the same id,
// refuse the job without touching the trees, and the process goes on.
TEST_F(Trees, DuplicateStepIdRefusesTheJob) {
    ScheddTrees t;
    // In both cases the clash comes after a step that would fit: h.10.0 and h.10.1 precede the
    // second h.10.1, and h.11.4 precedes h.11.0. An insert that entered steps one by one without
    // undoing them would change the step count.
    struct Case {
        const char* what;
        std::vector<int> steps;
        bool preinsert;
    } cases[] = {{"twice in the job", {0, 1, 1}, false}, {"already in the tree", {4, 0}, true}};
    int number = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZmJob* j = makeJob("h", number, c.steps);
        ZmJob* lone = nullptr;
        if (c.preinsert) {
            // The same step id reached the tree through another job object that
            // was never indexed itself.
            lone = makeJob("h", number, {0});
            ASSERT_NE(t.insertStep(stepOf(lone, 0), 0), nullptr);
        }
        // The counts are taken after the lone step went in, so they already include it and only
        // insertJob can change them.
        const int jobs = t.jobCount(), steps = t.stepCount();
        EXPECT_EQ(t.insertJob(j, 0), 1);
        EXPECT_EQ(t.jobCount(), jobs);
        EXPECT_EQ(t.stepCount(), steps);
        EXPECT_GE(logged("is a duplicate."), 1);
        EXPECT_EQ(logged("Aborting"), 0);
        if (lone) {
            ScheddStep* kept = t.findStep(string((std::string("h.") + std::to_string(number) + ".0").c_str()), "test");
            ASSERT_NE(kept, nullptr);
            // The record still points to the first object's step; the refused job did not replace
            // it.
            EXPECT_EQ(kept->step, stepOf(lone, 0));
            EXPECT_EQ(kept->display_ref(), 2);
            kept->rel_stepRef("test");
        }
        j->rel_ref("test");
        if (lone) lone->rel_ref("test");
        ++number;
    }
    // A lone insertStep of an id that is there answers null and leaves the
    // existing record's count alone.
    ZmJob* x = makeJob("h", 11, {0});
    EXPECT_EQ(t.insertStep(stepOf(x, 0), 0), nullptr);
    x->rel_ref("test");
}

TEST_F(Trees, InsertJobFillsTheSchedulerIdAndMarksReadBack) {
    ScheddTrees t;
    ZmJob* a = makeJob("h", 20, {0});
    ZmJob* b = makeJob("h", 21, {0});
    b->schedulerId = "ext-7";
    ASSERT_EQ(t.insertJob(a, 1), 0);
    ASSERT_EQ(t.insertJob(b, 0), 0);
    EXPECT_STREQ(a->schedulerId.c_str(), "_Talvoen_scheduler_ID_");
    EXPECT_STREQ(b->schedulerId.c_str(), "ext-7");
    ScheddStep* sa = t.findStep(string("h.20.0"), "test");
    ScheddStep* sb = t.findStep(string("h.21.0"), "test");
    // The second argument of insertJob decides this flag: a went in with 1 and b with 0.
    EXPECT_EQ(sa->flags & ScheddStep::FLAG_READ_BACK, ScheddStep::FLAG_READ_BACK);
    EXPECT_EQ(sb->flags & ScheddStep::FLAG_READ_BACK, 0);
    sa->rel_stepRef("test");
    sb->rel_stepRef("test");
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST_F(Trees, GetJobMakesOnceAndTakesNoReferenceForTheCaller) {
    ScheddTrees t;
    ZmJob* j = makeJob("h", 30, {});
    ScheddJob* first = t.getJob(j);
    ASSERT_NE(first, nullptr);
    // With no steps there are no step records to hold the job record, which leaves the tree's
    // count alone.
    EXPECT_EQ(first->display_ref(), 1);
    EXPECT_EQ(t.getJob(j), first);
    EXPECT_EQ(first->display_ref(), 1);
    t.deleteJob(j);
    j->rel_ref("test");
}

TEST_F(Trees, DeleteSendsOneEventAndRemovesOnlyTheJobsSteps) {
    ScheddTrees t;
    std::vector<std::pair<std::string, std::string>> events;
    // The hook owns the event and must delete it, so the strings are copied out first. It captures
    // events by reference, so events has to outlive each deleteJob that sends one.
    t.queueEventHook = [&](DeleteJobRmEvent* e) {
        events.emplace_back(e->jobId.c_str(), e->schedulerId.c_str());
        delete e;
    };
    ZmJob* a = makeJob("h", 40, {0, 1});
    ZmJob* b = makeJob("h", 41, {0});
    ZmJob* absent = makeJob("h", 42, {0});
    ASSERT_EQ(t.insertJob(a, 0), 0);
    ASSERT_EQ(t.insertJob(b, 0), 0);
    // This job was never inserted, so deleting it must send nothing.
    t.deleteJob(absent);
    EXPECT_TRUE(events.empty());
    t.deleteJob(a);
    ASSERT_EQ(events.size(), 1u);
    // The event carries the longer form h.40@h, while the log line below uses the plain h.40.
    EXPECT_EQ(events[0].first, "h.40@h");
    EXPECT_EQ(events[0].second, "_Talvoen_scheduler_ID_");
    // Three steps went in; taking out a's two leaves b's one.
    EXPECT_EQ(t.stepCount(), 1);
    EXPECT_EQ(t.jobCount(), 1);
    EXPECT_EQ(logged("Send TQR_JOB_DELETE_EVENT for job h.40."), 1);
    t.deleteJob(b);
    for (ZmJob* j : {a, b, absent}) j->rel_ref("test");
}

TEST_F(Trees, FetchOfAMissingJobShowsTheJobTree) {
    ScheddTrees t;
    ZmJob* a = makeJob("h", 50, {0});
    ZmJob* b = makeJob("h", 51, {0});
    t.insertJob(a, 0);
    t.insertJob(b, 0);
    // Without this, messages from the two inserts could be counted below.
    clearLog();
    EXPECT_EQ(t.fetchJob(string("nope.1")), nullptr);
    EXPECT_EQ(logged("fetchJob: Display ScheddJobTree: "), 1);
    // The blank after the id keeps a longer id such as h.500 from matching.
    EXPECT_EQ(logged("Job id: h.50 "), 1);
    EXPECT_EQ(logged("Job id: h.51 "), 1);
    t.deleteJob(a);
    t.deleteJob(b);
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST_F(Trees, ReservationsByIdWithTheirOwnLock) {
    ScheddTrees t;
    auto* r = new Reservation;
    r->id(string("h.1.r"));
    // The answers run opposite to insertJob's: here 1 means inserted and 0 means refused.
    EXPECT_EQ(t.insertReservation(r), 1);
    EXPECT_EQ(t.insertReservation(r), 0);
    Reservation* f = t.findReservation(string("h.1.r"));
    ASSERT_EQ(f, r);
    // The tree and this lookup make 2; the refused second insert added nothing.
    EXPECT_EQ(f->display_ref(), 2);
    f->rel_ref("test");
    // The tree's hold ends here and the test keeps none of its own, so r must not be used
    // afterwards.
    EXPECT_EQ(t.removeReservation(string("h.1.r")), 1);
    EXPECT_EQ(t.reservationCount(), 0);
}

TEST_F(Trees, LockTracesNameTheCallerAndTheValue) {
    ScheddTrees t;
    ZmJob* j = makeJob("h", 70, {0});
    t.insertJob(j, 0);
    clearLog();
    ScheddJob* sj = t.findJob(string("h.70"));
    sj->rel_ref(nullptr);
    // The traced value is 1 while the lock is free and 0 while it is held, so it reads 1 before
    // the lock is taken and 0 from then until the release.
    EXPECT_EQ(logged("ZmDaemon::findJob: Attempting to get globalScheddTreeLock, value = 1\n"), 1);
    EXPECT_EQ(logged("ZmDaemon::findJob: Got globalScheddTreeLock lock, value = 0\n"), 1);
    EXPECT_EQ(logged("ZmDaemon::findJob: Releasing globalScheddTreeLock, value = 0\n"), 1);
    // findStep traces under the label its caller passes, and the release uses the same label, so
    // both lines can be matched to one reader.
    ScheddStep* ss = t.findStep(string("h.70.0"), "reader");
    ss->rel_stepRef("reader");
    EXPECT_EQ(logged("reader: Got share of globalScheddTreeLock lock, value = 0\n"), 1);
    EXPECT_EQ(logged("reader: Step h.70.0 stepRef count decremented to 1.\n"), 1);
    t.insertReservation(new Reservation);
    EXPECT_EQ(logged("RES: ScheddTrees::insertReservation: Got globalScheddReservationTreeLock lock, value = 0\n"), 1);
    t.deleteJob(j);
    j->rel_ref("test");
}

// ---- dumps ----

class Dumps : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/h12dumpXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        trees_.setDumpDirectory(dir_);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ScheddModelTest::TearDown();
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    static std::string slurp(const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
    ScheddTrees trees_;
};

TEST_F(Dumps, NothingWrittenWhenEmptyOrNotAsked) {
    const std::string steps = trees_.stepDumpPath();
    EXPECT_EQ(trees_.print_Step(steps.c_str(), true), 0); // empty tree
    ZmJob* j = makeJob("h", 60, {0});
    trees_.insertJob(j, 0);
    // The tree now holds a step, so only the false argument can be what stops the dump. The answer
    // 0 means nothing was written.
    EXPECT_EQ(trees_.print_Step(steps.c_str(), false), 0); // category off
    struct stat st;
    // lstat failing shows that not even an empty file was left at the path.
    EXPECT_NE(lstat(steps.c_str(), &st), 0);
    EXPECT_EQ(trees_.print_Reservation(trees_.reservationDumpPath().c_str(), true), 0);
    trees_.deleteJob(j);
    j->rel_ref("test");
}

TEST_F(Dumps, FilesAreNewWithMode0600AndPlantedLinksAreNotFollowed) {
    ZmJob* j = makeJob("h", 61, {0, 1});
    trees_.insertJob(j, 0);
    auto* r = new Reservation;
    r->id(string("h.5.r"));
    trees_.insertReservation(r);

    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "keep me"; }
    chmod(victim.c_str(), 0644);
    for (const std::string& path : {trees_.stepDumpPath(), trees_.reservationDumpPath()}) {
        SCOPED_TRACE(path);
        // The dump path starts out as a link to the victim, so a plain open for writing would
        // overwrite the victim's text.
        ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        umask(0); // the mode must not depend on the caller's mask
        // The path decides which tree is printed, so the two dump paths must differ.
        int written = path == trees_.stepDumpPath() ? trees_.print_Step(path.c_str(), true)
                                                    : trees_.print_Reservation(path.c_str(), true);
        umask(022);
        EXPECT_EQ(written, 1);
        struct stat st;
        // lstat looks at the path itself; stat would follow a link still in place and report the
        // victim as a regular file.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(slurp(victim), "keep me");
    }
    const std::string text = slurp(trees_.stepDumpPath());
    EXPECT_NE(text.find("h.61.0"), std::string::npos);
    EXPECT_LT(text.find("h.61.0"), text.find("h.61.1")); // key order
    // A second dump replaces the first.
    EXPECT_EQ(trees_.print_Step(trees_.stepDumpPath().c_str(), true), 1);
    trees_.deleteJob(j);
    j->rel_ref("test");
}

TEST(DumpFile, AnUnusablePathFails) {
    EXPECT_EQ(scheddOpenDumpFile(""), -1);
    // A missing parent directory is a failure; it is not created.
    EXPECT_EQ(scheddOpenDumpFile("/nonexistent-dir-h12/x"), -1);
}

} // namespace
