// The tracker program: its command line, the owner's credentials, its
// standard error in the log, and the bounds on owner and run time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/schedd_test_util.h"
#include "schedd/support/Tracker.h"
#include "tqrapi/job/StepParts.h"

namespace {

// Each test gets a fresh directory for its scripts and for the file they write to. Tests that need
// the tracker to take another user's credentials skip themselves unless run as root.
class TrackerTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        char tmpl[] = "/tmp/schedd-tracker-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The tracker runs as another user: it must reach and write here.
        chmod(dir_.c_str(), 0777);
        out_ = dir_ + "/out";
    }
    void TearDown() override {
        std::system(("rm -rf '" + dir_ + "'").c_str());
        ScheddModelTest::TearDown();
    }
    // Returns the path of a new shell script. Mode 0755 lets the owner the tracker switches to
    // read and run it, although another user created it.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        std::ofstream f(path);
        f << "#!/bin/sh\n" << body;
        f.close();
        chmod(path.c_str(), 0755);
        return path;
    }
    // A file that was never written reads as an empty string, so a script that did not run fails
    // the comparison.
    std::string output() {
        std::ifstream in(out_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static bool root() { return geteuid() == 0; }

    std::string dir_, out_;
};

TEST_F(TrackerTest, RunsAsTheOwnerWithTheStepStateAndCode) {
    if (!root()) GTEST_SKIP() << "taking the owner's credentials needs root";
    Tracker::Run r;
    r.owner = "nobody";
    r.program = script("track", "echo \"$1|$2|$3|$4|$(id -ru)|$(id -u)|$#\" > '" + out_ + "'\n").c_str();
    r.stepId = "sub1.7.0";
    r.argument = "two words";
    r.state = Step::COMPLETED;
    // The code is a raw wait status: 1 << 8 is 256, and the script must see 256 as its fourth
    // argument.
    r.code = 1 << 8; // exit code 1
    EXPECT_EQ(Tracker::trackerProcess(r), 0);
    // The two 65534 fields are the real and the effective uid, so both must have changed. The
    // closing 4 shows that "two words" arrived as a single argument.
    EXPECT_EQ(output(), "sub1.7.0|two words|Completed|256|65534|65534|4\n");
    EXPECT_EQ(logged("invokeTracker: invoked program " + std::string(r.program.c_str()) +
                     " for sub1.7.0 with state Completed and completion code 256."),
              1);
}

TEST_F(TrackerTest, StandardErrorIsLoggedInPiecesAndStandardOutputIsNot) {
    if (!root()) GTEST_SKIP() << "taking the owner's credentials needs root";
    Tracker::Run r;
    r.owner = "nobody";
    r.program = script("noisy", "head -c 300 /dev/zero | tr '\\0' x >&2\necho to-stdout\n").c_str();
    r.stepId = "sub1.7.0";
    r.state = Step::RUNNING;
    EXPECT_EQ(Tracker::trackerProcess(r), 0);
    EXPECT_EQ(logged("Output from monitor program:"), 1);
    EXPECT_EQ(logged("to-stdout"), 0);
    // 300 bytes need at least three pieces (132 + 132 + 36); shorter reads can make more, so the
    // count is only a lower bound.
    EXPECT_GE(logged("\txxxx"), 3); // 300 bytes in pieces of at most 132
    EXPECT_EQ(logged(std::string(133, 'x')), 0);
}

// Needs no root, since these owners are refused before any change of user. The unknown and the
// empty owner give the two missing entries, root the other message.
TEST_F(TrackerTest, OwnersWithoutAnEntryOrRootAreNeverForkedFor) {
    const std::string marker = dir_ + "/ran";
    const std::string prog = script("never", "touch '" + marker + "'\n");
    for (const char* owner : {"no-such-user-here", "", "root"}) {
        Tracker::Run r;
        r.owner = owner;
        r.program = prog.c_str();
        r.stepId = "sub1.7.0";
        r.state = Step::COMPLETED;
        EXPECT_EQ(Tracker::trackerProcess(r), -1) << owner;
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a tracker ran";
    EXPECT_EQ(logged("has no user entry on this machine"), 2);
    EXPECT_EQ(logged("is not run for the owner root (uid 0)"), 1);
}

TEST_F(TrackerTest, AHangingTrackerIsKilledAtTheTimeLimit) {
    if (!root()) GTEST_SKIP() << "taking the owner's credentials needs root";
    Tracker::Run r;
    r.owner = "nobody";
    // With exec, sleep takes over the shell's process, so the process killed at the limit is the
    // sleeping one itself.
    r.program = script("hang", "exec sleep 60\n").c_str();
    r.stepId = "sub1.7.0";
    r.state = Step::RUNNING;
    r.limitMs = 500;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Tracker::trackerProcess(r), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(logged("did not end within"), 1);
}

TEST_F(TrackerTest, AMissingProgramIsReportedAndTheThreadGivesTheStepBack) {
    if (!root()) GTEST_SKIP() << "taking the owner's credentials needs root";
    ZmJob* j = makeJob("sub1", 7, {0});
    j->owner = "nobody";
    ZmStep* s = stepOf(j, 0);
    s->stepVars().tracker = (dir_ + "/missing").c_str();
    auto* ss = new ScheddStep(s);
    // The test's own reference keeps the step alive while the tracker's thread works; a count of 1
    // after waitIdle means the thread's references are gone.
    ss->get_stepRef("test");
    Tracker t;
    t.invokeTracker(ss, Step::REMOVED);
    ASSERT_TRUE(t.waitIdle(10000));
    EXPECT_EQ(ss->display_ref(), 1);
    EXPECT_EQ(logged("Error: exec of monitor process failed. errno = 2"), 1);
    EXPECT_EQ(logged("Unable to spawn tracker process(" + dir_ + "/missing)"), 1);
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

} // namespace
