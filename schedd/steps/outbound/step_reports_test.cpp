// The step reports to the central managers: the code by state, the
// scheduler gate, the resumed report, the reports of a scale-across step to
// its clusters first, and the wire record of a report.
#include "schedd/steps/outbound/StepReports.h"

#include "schedd/steps/state/StepStates.h"

#include <thread>

#include "schedd/model/schedd_test_util.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// The fixture replaces the reporter's three outlets with recorders, so a test reads everything
// that would have gone out, in order, as one string such as "local 114;local 8;".
class StepReportsTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        reporter_.queueLocal = [this](OutboundTransAction* tx) { return keep("local", tx); };
        reporter_.queueCluster = [this](const string& c, OutboundTransAction* tx) { keep(c.c_str(), tx); };
        reporter_.tellAPI = [this](ScheddStep*, int s) { sent_ += "api " + std::to_string(s) + ";"; };
    }
    // The step records go before the jobs whose steps they point at, and both before the base
    // fixture is taken down.
    void TearDown() override {
        for (ScheddStep* ss : steps_) ss->rel_stepRef("test");
        for (ZmJob* j : jobs_) j->rel_ref("test");
        ScheddModelTest::TearDown();
    }
    // The command is read first, because the get and release pair may destroy a transaction that
    // nobody else holds.
    int keep(const char* where, OutboundTransAction* tx) {
        sent_ += std::string(where) + " " + std::to_string(tx->command()) + ";";
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 1;
    }
    // Job numbers count up from 1, so the first step of a test is s.1.0, the id the wire test
    // expects.
    ScheddStep* step(const char* scheduler = "") {
        ZmJob* j = makeJob("s", static_cast<int>(jobs_.size()) + 1);
        j->schedulerId = scheduler;
        ZmStep* s = stepOf(j, 0);
        s->dispatchTime = 1766350000;
        jobs_.push_back(j);
        steps_.push_back(new ScheddStep(s));
        steps_.back()->get_stepRef("test");
        return steps_.back();
    }

    ScheddStepReporter reporter_;
    std::vector<ZmJob*> jobs_;
    std::vector<ScheddStep*> steps_;
    std::string sent_;
};

// Six states go through tellCM but only five reports come out. Code 11 appears twice because a
// rejection can be reported through tellCM or through tellCMReject, which also takes a machine
// name.
TEST_F(StepReportsTest, EachStateGoesUnderItsCode) {
    ScheddStep* ss = step(kScheddCmSchedulerId);
    for (int s : {Step::PENDING, Step::REMOVED, Step::VACATED, Step::PREEMPTED, Step::REJECTED, Step::NOT_RUN})
        reporter_.tellCM(ss, s);
    reporter_.tellCMCompletion(ss, Step::COMPLETED, 3);
    reporter_.tellCMReject(ss, Step::REJECTED, string("n2"));
    // Not Run has no report of its own: nothing is queued for it.
    EXPECT_EQ(sent_, "local 114;local 8;local 12;local 98;local 11;local 10;local 11;");
}

// The previous state, the last argument, picks the code: from STARTING it is 9, from
// RESUME_PENDING it is 99. With the job's apiFlag set, the API process is told before the report
// is queued.
TEST_F(StepReportsTest, RunningAfterAResumeIsTheResumedReportAndTellsTheApiProcess) {
    ScheddStep* ss = step();
    reporter_.tellCMRunning(ss, Step::RUNNING, Step::STARTING);
    reporter_.tellCMRunning(ss, Step::RUNNING, Step::RESUME_PENDING);
    EXPECT_EQ(sent_, "local 9;local 99;");
    sent_.clear();
    ss->step->job()->apiFlag = 1;
    reporter_.tellCMRunning(ss, Step::RUNNING, Step::RESUME_PENDING);
    EXPECT_EQ(sent_, "api 3;local 99;");
}

TEST_F(StepReportsTest, WrongStatesAndOutsideSchedulersSendNothing) {
    ScheddStep* ours = step();
    // Each of these three calls passes a state its method does not report, which costs one log
    // line and queues nothing.
    reporter_.tellCMRunning(ours, Step::PENDING, Step::STARTING);
    reporter_.tellCMCompletion(ours, Step::REMOVED, 0);
    reporter_.tellCMReject(ours, Step::VACATED, string("n2"));
    EXPECT_EQ(logged("tellCM: ERROR JobResumedCmd/JobStartedCmd not sent."), 1);
    EXPECT_EQ(logged("tellCM: ERROR JobCompleteCmd not sent."), 1);
    EXPECT_EQ(logged("tellCM: ERROR JobRejectedCmd not sent."), 1);
    // The states passed here do produce reports for a step of our own, for example REMOVED as 8,
    // so the empty record is due to the scheduler id alone.
    ScheddStep* theirs = step("ext-scheduler");
    reporter_.tellCM(theirs, Step::REMOVED);
    reporter_.tellCMRunning(theirs, Step::RUNNING, Step::STARTING);
    reporter_.tellClusterCMs(theirs, Step::REMOVED);
    EXPECT_EQ(sent_, "");
    EXPECT_EQ(logged("is not from Talvo scheduler"), 3);
}

TEST_F(StepReportsTest, ScaleAcrossStepTellsItsClustersFirstInListOrder) {
    ScheddStep* ss = step();
    ss->step->stepVars().flags |= TQ_STEPVARS_SCALE_ACROSS;
    for (const char* c : {"east", "west"}) {
        auto* o = new StepClusterObject(string(c));
        ss->step->addStepCluster(o);
    }
    ASSERT_TRUE(ss->step->isScaleAcross());
    // The clusters get other codes than the local central manager: a completion is 178 to them and
    // 10 locally, a vacate 177 and 12.
    reporter_.tellCMCompletion(ss, Step::COMPLETED, 0);
    EXPECT_EQ(sent_, "east 178;west 178;local 10;");
    sent_.clear();
    reporter_.tellCM(ss, Step::VACATED);
    EXPECT_EQ(sent_, "east 177;west 177;local 12;");
}

// The central manager's acknowledgement of a report.
void answer(TqStream& s) {
    // The stream was last used for reading, so it must be turned to writing before the
    // acknowledgement can go out.
    s.encode();
    int ack = 1;
    s.route(ack);
    s.endofrecord(TRUE);
}

TEST_F(StepReportsTest, TheReportCarriesStepIdDispatchTimeAndTheCompletionCode) {
    ScheddStep* ss = step();
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    auto* tx = new CMCompletionOutboundTransaction(10, ss, 42);
    // This reference keeps the transaction alive past executeCommand, so that its status can still
    // be read.
    tx->get_ref("test");
    // The central manager's side answers once the record is in.
    std::thread cm([&] {
        TqStream& s = *p.peer;
        s.decode();
        string id;
        int dispatch = 0, code = 0;
        EXPECT_TRUE(s.route(id) && s.route(dispatch) && s.route(code));
        s.skiprecord();
        EXPECT_EQ(std::string(id.c_str()), "s.1.0");
        EXPECT_EQ(dispatch, 1766350000);
        EXPECT_EQ(code, 42);
        answer(s);
    });
    // executeCommand waits for the acknowledgement, so the other side has to run on its own
    // thread; on one thread the exchange would never finish.
    EXPECT_TRUE(tx->executeCommand(p.ours));
    cm.join();
    EXPECT_EQ(tx->getStatus(), 1);
    tx->rel_ref("test");
}

// The record a central manager at `version` receives for a report of
// `code`: the ints after the step id (dispatch time first).
std::vector<int> reportInts(ScheddStep* ss, int code, int version) {
    nettest::StreamPair p;
    EXPECT_TRUE(p.ours && p.peer);
    auto* tx = new JobStatusOutboundTransaction(code, ss, ss->step->dispatchTime);
    tx->get_ref("test");
    // The version must be set before the command runs, since it decides what is written into the
    // record.
    tx->setTargetVersion(version);
    std::vector<int> ints;
    std::thread cm([&] {
        TqStream& s = *p.peer;
        s.decode();
        string id;
        EXPECT_TRUE(s.route(id));
        // Reading goes on until the record has no more ints, so the length of the result shows
        // whether a hold mark was sent at all. The cap of four bounds an overlong record.
        int v = 0;
        while (ints.size() < 4 && s.route(v)) ints.push_back(v);
        s.skiprecord();
        answer(s);
    });
    EXPECT_TRUE(tx->executeCommand(p.ours));
    cm.join();
    EXPECT_EQ(tx->getStatus(), 1);
    tx->rel_ref("test");
    return ints;
}

TEST_F(StepReportsTest, OnlyAVacatedReportToANewerCentralManagerCarriesTheHoldMark) {
    ScheddStep* held = step();
    held->step->heldAfterVacate = true;
    ScheddStep* plain = step();
    const int T = 1766350000;
    // Versions 201 and 202 stand on either side of the change: the first gets no mark, the second
    // does. A step that is not held still sends the mark, as 0, while codes 9 and 98 leave it out
    // even for a held step.
    struct {
        ScheddStep* ss;
        int code, version;
        std::vector<int> ints;
    } cases[] = {
        {held, 12, 202, {T, 1}}, {plain, 12, 204, {T, 0}}, {held, 12, 201, {T}},
        {held, 9, 204, {T}},     {held, 98, 204, {T}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " to version " + std::to_string(c.version));
        EXPECT_EQ(reportInts(c.ss, c.code, c.version), c.ints);
    }
}

} // namespace
