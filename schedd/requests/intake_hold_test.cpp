// The intake's user hold of a job whose credentials could not be had: every
// step is changed under its own lock, one step's lock at a time, also while
// the caller holds the first step's lock (the central manager may know the
// other steps through a job list and read them at any time).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "schedd/ScheddParams.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/model/schedd_test_util.h"
#include "schedd/requests/intake.h"
#include "tqrapi/process/TqMailer.h"

namespace {

class IntakeHold : public ScheddModelTest {};

struct Host : ScheddIntakeHost {
    ScheddParams p;
    ScheddTrees t;
    const ScheddParams& params() const override { return p; }
    std::string spoolDirectory() const override { return "/nonexistent"; }
    void setSpoolError(const char*, const char*) override {}
    std::string localMachineName() override { return "a1"; }
    bool claimJobNumber(const std::string&, int) override { return false; }
    ScheddTrees& trees() override { return t; }
    JobQueue* jobQueue() const override { return nullptr; }
    int insertJob(ZmJob* job, int readBack) override { return t.insertJob(job, readBack); }
    int terminateJob(Job*, int, bool) override { return 0; }
    void clearSpoolDirectory(Job*, int) override {}
    int queueNegotiator(OutboundTransAction*) override { return 0; }
    int queueJobUpdateToNegotiator(OutboundTransAction*) override { return 0; }
};

} // namespace

TEST_F(IntakeHold, EveryStepIsHeldUnderItsOwnLock) {
    LocalMailer::setMailProgram("/bin/true");
    Host host;
    ScheddIntake intake(host);
    ZmJob* job = makeJob("a1", 7, {0, 1, 2});
    ASSERT_EQ(host.t.insertJob(job, 0), 0);
    ScheddStep* first = host.t.findStep(stepOf(job, 0)->id(), "test");
    ScheddStep* second = host.t.findStep(stepOf(job, 1)->id(), "test");
    ASSERT_TRUE(first && second);

    // The reader of the second step holds its lock; the intake holds the
    // first step's, as at the end of a submission.
    second->Lock("test");
    std::atomic<bool> locked{false};
    std::thread intakeThread([&] {
        first->Lock("intake");
        locked = true;
        intake.putJobOnUserHold(job, first);
        first->UnLock("intake");
    });
    while (!locked) std::this_thread::yield();
    // The intake gives the first step's lock up before it waits for the
    // second's: the first step is held by then, the second is not, for its
    // reader still has it.
    first->Lock("test");
    EXPECT_EQ(stepOf(job, 0)->holdType, 1);
    EXPECT_TRUE(stepOf(job, 0)->flags & Step::FLAG_USER_HOLD);
    EXPECT_EQ(stepOf(job, 1)->holdType, 0) << "the second step was changed while its reader held its lock";
    first->UnLock("test");
    second->UnLock("test");
    intakeThread.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stepOf(job, i)->holdType, 1) << i;
        EXPECT_TRUE(stepOf(job, i)->flags & Step::FLAG_USER_HOLD) << i;
    }

    // Without a step of the caller's, each step is taken in turn.
    ZmJob* other = makeJob("a1", 8, {0, 1});
    ASSERT_EQ(host.t.insertJob(other, 0), 0);
    intake.putJobOnUserHold(other);
    EXPECT_EQ(stepOf(other, 0)->holdType, 1);
    EXPECT_EQ(stepOf(other, 1)->holdType, 1);

    first->rel_stepRef("test");
    second->rel_stepRef("test");
    host.t.deleteJob(job);
    host.t.deleteJob(other);
    job->rel_ref("test");
    other->rel_ref("test");
}
