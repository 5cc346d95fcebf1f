// The jobs of an application interface process: JobCheck and CompleteJob
// (the requester, the submission time, what the completion does to each
// step and when the job leaves), their exchange on the wire, the heartbeat
// timer's tries and periods, and the grid log line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/requests_test_util.h"
#include "schedd/requests/table.h"
#include "schedd/steps/ApiJobs.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/text/tqformats.h"
#include "tqrapi/trans/MachineQueue.h"

namespace {

constexpr time_t kSubmitted = 1766000000;

class ApiJobsTest : public ScheddRequestsTest {
protected:
    void TearDown() override {
        for (ScheddStep* ss : held_) ss->rel_stepRef("test");
        held_.clear();
        daemon_->steps().jobEnd().waitForTerminations(5000);
        ScheddRequestsTest::TearDown();
    }

    // Job node1.N of an API process on node1, owned by uid 1234, one step per
    // entry of `states`, each on `machines` when it is active.
    std::string storeJob(int number, const std::vector<int>& states, const std::vector<std::string>& machines = {}) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "node1";
        j->number = number;
        j->kind = 1;
        j->apiFlag = 1;
        j->apiPort = 1; // nobody listens there: the notices stay queued
        j->uid = 1234;
        j->gid = 1234;
        j->owner = "carol";
        j->submitTime = kSubmitted;
        j->schedulerId = "_Talvoen_scheduler_ID_";
        const std::string id = "node1." + std::to_string(number);
        j->id(string(id.c_str()));
        for (size_t i = 0; i < states.size(); ++i) {
            auto* s = new ZmStep;
            s->number = static_cast<int>(i);
            s->state_ = states[i];
            j->addStep(s);
        }
        EXPECT_EQ(daemon_->insertJob(j, 0), 0);
        j->rel_ref("test");
        for (size_t i = 0; i < states.size(); ++i) {
            ScheddStep* ss = daemon_->trees().findStep(string((id + "." + std::to_string(i)).c_str()), "test");
            EXPECT_NE(ss, nullptr);
            if (!ss) continue;
            held_.push_back(ss);
            ss->Lock("test");
            if (states[i] != Step::IDLE)
                for (auto& m : machines) ss->step->addMachine(string(m.c_str()));
            ss->createMachineList();
            ss->UnLock("test");
        }
        return id;
    }
    ScheddStep* step(size_t i) { return held_.at(i); }
    bool jobHeld(const std::string& id) {
        ScheddJob* sj = daemon_->trees().findJob(string(id.c_str()));
        if (sj) sj->rel_ref("test");
        return sj != nullptr;
    }
    // Until the job left the trees (its termination may run on a thread).
    bool jobLeaves(const std::string& id) {
        for (int i = 0; i < 300 && jobHeld(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !jobHeld(id);
    }
    int check(const std::string& id, time_t t, const ScheddApiRequester* from) {
        return scheddJobCheck(daemon_->trees(), id, t, from);
    }
    int complete(const std::string& id, time_t t, const ScheddApiRequester* from) {
        return scheddCompleteJob(daemon_->steps(), id, t, from);
    }
    std::vector<ScheddStep*> held_;
};

ScheddApiRequester from(const char* host, long uid = -1) {
    ScheddApiRequester r;
    r.host = host;
    r.uid = uid;
    return r;
}

std::string stored() {
    char buf[128];
    return NLS_Time_r(buf, sizeof buf, kSubmitted);
}

// A request on the queue to an API process that holds a job record's
// reference and gives it back when it goes: the last of its job's
// references, as a job's last notice holds it.
struct HoldsTheJob : OutboundTransAction {
    ScheddJob* job;
    std::atomic<bool>& gone;
    std::thread::id& where;
    HoldsTheJob(ScheddJob* j, std::atomic<bool>& g, std::thread::id& w)
        : OutboundTransAction(29, TQ_SOCK_STREAM), job(j), gone(g), where(w) {
        setKinds(TQ_KIND_SCHEDD, TQ_KIND_API);
    }
    ~HoldsTheJob() override {
        where = std::this_thread::get_id();
        job->rel_ref("HoldsTheJob");
        gone.store(true);
    }
    void do_command() override { setStatus(0); }
    int reInit(int) override { return GIVE_UP; }
};

// A local port nobody listens on.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// The outbound queue to a job's process, and its thread, go with the job's
// record, also when the record goes on that queue's own thread; the queue
// of a job that is no API job's, or of another port, stays.
TEST_F(ApiJobsTest, TheQueueToTheProcessLeavesWithTheJob) {
    const char* host = "127.0.0.1";
    Machine* m = Machine::get_machine(host);
    ASSERT_NE(m, nullptr);
    auto record = [host](int port, int apiFlag) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = host;
        j->kind = apiFlag;
        j->apiFlag = apiFlag;
        j->apiPort = port;
        auto* sj = new ScheddJob(j);
        j->rel_ref("test");
        sj->get_ref("test");
        return sj;
    };

    // The record goes on the queue's thread: its last reference was the
    // request's.
    const int port = freePort();
    ASSERT_GT(port, 0);
    std::atomic<bool> gone{false};
    std::thread::id where;
    ScheddJob* sj = record(port, 1);
    ASSERT_EQ(m->queueTransaction("API", port, new HoldsTheJob(sj, gone, where), TQ_SOCK_STREAM, 0), 1);
    ASSERT_TRUE(waitFor([&] { return gone.load(); }));
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_TRUE(waitFor([&] { return !m->hasQueue(port, TQ_SOCK_STREAM); })) << "the queue stayed";

    // The record goes here, its queue idle: the same.
    const int other = freePort();
    ASSERT_TRUE(m->getQueue(other, TQ_SOCK_STREAM));
    record(other, 1)->rel_ref("test");
    EXPECT_TRUE(waitFor([&] { return !m->hasQueue(other, TQ_SOCK_STREAM); })) << "the queue stayed";

    // A job that is no API job's takes no queue, nor does a record with
    // another port.
    ASSERT_TRUE(m->getQueue(other, TQ_SOCK_STREAM));
    record(other, 0)->rel_ref("test");
    record(other + 1, 1)->rel_ref("test");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MachineQueue* kept = m->takeQueue(other, TQ_SOCK_STREAM);
    ASSERT_NE(kept, nullptr) << "the queue went with a record that was not its job's";
    kept->rel_ref("test");
}

// Who may ask and with which time: only the submitting host, only the
// owner (or root) where the kernel names the user, never time 0.
TEST_F(ApiJobsTest, JobCheckAndCompleteJobAnswerOnlyTheJobsOwnProcess) {
    const std::string id = storeJob(7, {Step::RUNNING}, {"node1"});
    struct Case {
        const char* name;
        ScheddApiRequester requester;
        time_t time;
        int answer;
    };
    const Case cases[] = {
        {"the submitting host, the stored time", from("node1"), kSubmitted, 0},
        {"the owner on the Unix socket", from("node1", 1234), kSubmitted, 0},
        {"root on the Unix socket", from("node1", 0), kSubmitted, 0},
        {"another user on the Unix socket", from("node1", 999), kSubmitted, -1},
        {"another host", from("cmhost"), kSubmitted, -1},
        {"no host", from(""), kSubmitted, -1},
        {"another submission time", from("node1"), kSubmitted + 1, -1},
        {"submission time 0", from("node1"), 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check(id, c.time, &c.requester), c.answer) << c.name;
        // A refused completion leaves the job as it was.
        if (c.answer != 0) {
            EXPECT_EQ(complete(id, c.time, &c.requester), -1) << c.name;
        }
    }
    EXPECT_EQ(step(0)->step->state(), Step::RUNNING);
    EXPECT_EQ(step(0)->job->completing.load(), 0);
    EXPECT_GE(logged("JobCheckCmd: found wrong job with id=node1.7 submission time " + stored() + "."), 2);
    EXPECT_EQ(logged("JobCheckCmd: Job node1.7 was submitted from node1; a request from cmhost is refused."), 1);
    EXPECT_EQ(check("node1.99", kSubmitted, nullptr), -1);
    EXPECT_EQ(logged("JobCheckCmd: Cannot find ScheddJob for job node1.99."), 1);
    EXPECT_EQ(complete("node1.99", kSubmitted, nullptr), -1);
    EXPECT_EQ(logged("CompleteJobCmd: Cannot find ScheddJob for job node1.99."), 1);
}

// A running step goes to Complete Pending with one CompleteJob per machine;
// the completion runs once.
TEST_F(ApiJobsTest, CompleteJobSendsOneOrderPerMachineAndRunsOnce) {
    const std::string id = storeJob(8, {Step::RUNNING}, {"node1", "cmhost"});
    const ScheddApiRequester r = from("node1");
    ASSERT_EQ(complete(id, kSubmitted, &r), 0);
    EXPECT_EQ(step(0)->step->state(), Step::COMPLETE_PENDING);
    EXPECT_EQ(logged("CompleteJobCmd: Sending step node1.8.0 to 2 machines."), 1);
    EXPECT_EQ(logged("CompleteJobCmd: Sending CompleteJobCmd to node1."), 1);
    EXPECT_EQ(logged("CompleteJobCmd: Sending CompleteJobCmd to cmhost."), 1);
    // A second request, and the heartbeat's own, find the completion begun.
    EXPECT_EQ(complete(id, kSubmitted, &r), -1);
    EXPECT_EQ(complete(id, kSubmitted, nullptr), -1);
    EXPECT_EQ(logged("CompleteJobCmd: Job node1.8 is in the process of being completed."), 2);
    EXPECT_EQ(step(0)->step->state(), Step::COMPLETE_PENDING);
    EXPECT_TRUE(jobHeld(id));
}

// Steps that have ended are counted; the last ends the job, and a step the
// schedd keeps no record of does not hold it back.
TEST_F(ApiJobsTest, CompletionEndsTheJobOnceEveryStepHasEnded) {
    {
        const std::string id = storeJob(9, {Step::REMOVED, Step::NOT_RUN});
        EXPECT_EQ(complete(id, kSubmitted, nullptr), 0);
        EXPECT_TRUE(jobLeaves(id)) << "two ended steps";
        EXPECT_EQ(logged("tellAPI: Sent state Removed to node1."), 1);
        EXPECT_EQ(logged("tellAPI: Sent state Not Run to node1."), 1);
    }
    {
        // An idle step has no machine: it is removed at once, and counts.
        const std::string id = storeJob(10, {Step::IDLE});
        EXPECT_EQ(complete(id, kSubmitted, nullptr), 0);
        EXPECT_TRUE(jobLeaves(id)) << "an idle step";
    }
    {
        const std::string id = storeJob(11, {Step::REMOVED});
        ScheddJob* sj = daemon_->trees().findJob(string(id.c_str()));
        ASSERT_NE(sj, nullptr);
        // A second step of the job that has no record in the step tree.
        auto* orphan = new ZmStep;
        orphan->number = 1;
        sj->job->addStep(orphan);
        sj->stepCount = 2;
        sj->rel_ref("test");
        EXPECT_EQ(complete(id, kSubmitted, nullptr), 0);
        EXPECT_EQ(logged("CompleteJobCmd: Cannot find ScheddStep for step node1.11.1."), 1);
        EXPECT_TRUE(jobLeaves(id)) << "a step without its record";
    }
}

// A step that reaches its end after the completion began counts then: the
// job leaves with its last step.  Before a completion an API job's ended
// step does not count.
TEST_F(ApiJobsTest, AStepEndingAfterTheCompletionEndsTheJob) {
    const std::string id = storeJob(12, {Step::RUNNING, Step::RUNNING}, {"node1"});
    ScheddStep* a = step(0);
    a->Lock("test");
    daemon_->steps().jobEnd().completeStep(a, Step::COMPLETED);
    a->UnLock("test");
    EXPECT_EQ(a->job->completedStepCount, 0);
    ASSERT_EQ(complete(id, kSubmitted, nullptr), 0);
    EXPECT_EQ(a->job->completedStepCount, 1);
    EXPECT_EQ(step(1)->step->state(), Step::COMPLETE_PENDING);
    EXPECT_TRUE(jobHeld(id));
    ScheddStep* b = step(1);
    b->Lock("test");
    daemon_->steps().jobEnd().completeStep(b, Step::COMPLETED);
    b->UnLock("test");
    EXPECT_TRUE(jobLeaves(id));
}

// ---- the exchange ---------------------------------------------------------------------

struct Exchange {
    std::vector<std::string> strings;
    std::vector<int> ints;
};

int exchange(int code, const Exchange& e, const char* from) {
    nettest::StreamPair p;
    tqwire::encode(*p.peer);
    EXPECT_TRUE(tqwire::writeHeader(*p.peer, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, code), 204));
    for (const std::string& t : e.strings) {
        string v(t.c_str());
        EXPECT_TRUE(p.peer->route(v));
    }
    for (int i : e.ints) {
        int v = i;
        EXPECT_TRUE(p.peer->route(v));
    }
    EXPECT_TRUE(tqwire::endRecord(*p.peer));
    uint32_t route = 0;
    int version = 0;
    EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
    const ScheddCommandInfo* row = scheddCommandInfo(code);
    EXPECT_NE(row, nullptr);
    EXPECT_TRUE(row && row->served);
    if (row) row->driver(*p.ours, Machine::get_machine(from), nullptr);
    tqwire::decode(*p.peer);
    int answer = -99;
    if (!p.peer->route(answer)) return -99;
    return answer;
}

// Both requests answer one integer on every path, also when the request
// could not be read.
TEST_F(ApiJobsTest, TheRequestsAnswerOnEveryPath) {
    const std::string id = storeJob(13, {Step::RUNNING}, {"node1"});
    const int t = static_cast<int>(kSubmitted);
    EXPECT_EQ(exchange(72, {{id}, {t}}, "node1"), 0);
    EXPECT_EQ(exchange(72, {{id}, {t}}, "cmhost"), -1);
    EXPECT_EQ(exchange(72, {{id}, {}}, "node1"), -1);
    EXPECT_EQ(logged("JobCheckCmd: Error receiving job submission time from API."), 1);
    EXPECT_EQ(exchange(89, {{}, {}}, "node1"), -1);
    EXPECT_EQ(logged("CompleteJobCmd: Error receiving job id from API."), 1);
    EXPECT_EQ(exchange(89, {{id}, {0}}, "node1"), -1);
    EXPECT_EQ(exchange(89, {{id}, {t}}, "node1"), 0);
    EXPECT_EQ(logged("@@@ COMPLETE_JOB order from API stepid node1.13"), 2);
    EXPECT_EQ(exchange(89, {{id}, {t}}, "node1"), -1);
}

// ---- the heartbeat ----------------------------------------------------------------------

class HeartbeatTest : public ApiJobsTest {
protected:
    void SetUp() override {
        ApiJobsTest::SetUp();
        savedAttempt_ = HeartbeatTimer::attemptConnection;
        savedDelay_ = HeartbeatTimer::delay;
        savedCompleter_ = HeartbeatTimer::completer;
        HeartbeatTimer::attemptConnection = [this](Machine*, int) {
            std::lock_guard<std::mutex> g(lock_);
            const int answer = answers_.empty() ? 1 : answers_.front();
            if (!answers_.empty()) answers_.erase(answers_.begin());
            ++tries_;
            return answer;
        };
        HeartbeatTimer::delay = [this](int ms) {
            std::lock_guard<std::mutex> g(lock_);
            delays_.push_back(ms);
        };
        HeartbeatTimer::completer = [this](const std::string& id, time_t t) {
            std::lock_guard<std::mutex> g(lock_);
            completed_ = id + " " + std::to_string(static_cast<long long>(t));
            return 0;
        };
    }
    void TearDown() override {
        HeartbeatTimer::attemptConnection = savedAttempt_;
        HeartbeatTimer::delay = savedDelay_;
        HeartbeatTimer::completer = savedCompleter_;
        ApiJobsTest::TearDown();
    }
    std::unique_ptr<HeartbeatTimer> timerOf(const std::string& id) {
        ScheddJob* sj = daemon_->trees().findJob(string(id.c_str()));
        EXPECT_NE(sj, nullptr);
        auto t = std::make_unique<HeartbeatTimer>(sj);
        if (sj) sj->rel_ref("test");
        return t;
    }
    std::string completedAfterWait() {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (!completed_.empty()) return completed_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    std::mutex lock_;
    std::vector<int> answers_, delays_;
    int tries_ = 0;
    std::string completed_;

private:
    std::function<int(Machine*, int)> savedAttempt_;
    std::function<void(int)> savedDelay_;
    std::function<int(const std::string&, time_t)> savedCompleter_;
};

// Three tries 1 and 2 seconds apart; a process silent at all three has its
// job completed on a thread of its own, with the stored submission time.
TEST_F(HeartbeatTest, ThreeFailedTriesCompleteTheJob) {
    auto t = timerOf(storeJob(20, {Step::RUNNING}, {"node1"}));
    answers_ = {0, 0, 0};
    t->connectToAPI();
    EXPECT_EQ(tries_, 3);
    EXPECT_EQ(delays_, (std::vector<int>{1000, 2000}));
    EXPECT_EQ(logged("Delaying 1 seconds and retrying ..."), 1);
    EXPECT_EQ(logged("Delaying 2 seconds and retrying ..."), 1);
    EXPECT_EQ(logged("HEARTBEAT: API Process not responding. Job node1.20 submission time " + stored() +
                     " is being removed."),
              1);
    EXPECT_EQ(completedAfterWait(), "node1.20 " + std::to_string(static_cast<long long>(kSubmitted)));
}

TEST_F(HeartbeatTest, AnAnswerOnTheSecondTryIsAHeartbeat) {
    auto t = timerOf(storeJob(21, {Step::RUNNING}, {"node1"}));
    answers_ = {0, 1};
    t->connectToAPI();
    EXPECT_EQ(tries_, 2);
    EXPECT_EQ(delays_, (std::vector<int>{1000}));
    EXPECT_EQ(logged("API Process not responding"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_TRUE(completed_.empty());
}

// The period lengthens with the job's age: 2 minutes from the 15th beat,
// 5 from the 30th, 10 from the 42nd, and stays there.
TEST_F(HeartbeatTest, ThePeriodLengthensWithTheJobsAge) {
    auto t = timerOf(storeJob(22, {Step::RUNNING}, {"node1"}));
    t->update_interval(60000);
    const std::pair<int, int> after[] = {{13, 60000},  {14, 120000}, {28, 120000}, {29, 300000},
                                         {40, 300000}, {41, 600000}, {60, 600000}};
    int beats = 0;
    for (auto [n, period] : after) {
        while (beats < n) {
            t->IntervalAction();
            ++beats;
        }
        EXPECT_EQ(t->interval(), period) << "after " << n << " beats";
    }
    EXPECT_EQ(tries_, 60);
    t->update_interval(0);
}

// A timer without a job ticks hourly and never connects; one whose host is
// not a machine of the cluster never connects either.
TEST_F(HeartbeatTest, ATimerThatCannotBeatNeverConnects) {
    auto* j = new ZmJob;
    j->get_ref("test");
    j->apiFlag = 0;
    auto* sj = new ScheddJob(j);
    sj->get_ref("test");
    {
        HeartbeatTimer t(sj);
        t.update_interval(60000);
        t.IntervalAction();
        EXPECT_EQ(t.interval(), 3600000);
        t.update_interval(0);
    }
    sj->rel_ref("test");
    j->rel_ref("test");

    const std::string id = storeJob(23, {Step::RUNNING}, {"node1"});
    ScheddJob* far = daemon_->trees().findJob(string(id.c_str()));
    ASSERT_NE(far, nullptr);
    far->job->submitHost = "stranger";
    {
        HeartbeatTimer t(far);
        EXPECT_EQ(logged("heartbeatAPI: Unable to obtain machine for stranger. Heartbeating will not take place for "
                         "job node1.23."),
                  1);
        t.update_interval(60000);
        t.IntervalAction();
        t.update_interval(0);
    }
    far->job->submitHost = "node1";
    far->rel_ref("test");
    EXPECT_EQ(tries_, 0);
}

// ---- the grid log -----------------------------------------------------------------------

TEST(GridLogTest, StateNumbers) {
    const std::pair<int, int> table[] = {
        {Step::IDLE, 1},
        {Step::PENDING, 1},
        {Step::REJECT_PENDING, 1},
        {Step::VACATE_PENDING, 1},
        {Step::REJECTED, 1},
        {Step::VACATED, 1},
        {Step::HOLD, 1},
        {Step::DEFERRED, 1},
        {Step::NOT_QUEUED, 1},
        {Step::STARTING, 2},
        {Step::RUNNING, 2},
        {Step::COMPLETE_PENDING, 2},
        {Step::PREEMPT_PENDING, 2},
        {Step::COMPLETED, 8},
        {Step::PREEMPTED, 16},
        {Step::RESUME_PENDING, 16},
        {Step::REMOVE_PENDING, 4},
        {Step::REMOVED, 4},
        {Step::CANCELED, 4},
        {Step::NOT_RUN, 4},
        {Step::TERMINATED, 4},
        {Step::IDLE2, 4},
        {Step::SUBMISSION_ERR, 4},
        {30, 4},
    };
    for (auto [state, number] : table) EXPECT_EQ(scheddGridState(state), number) << "state " << state;
}

class GridLogFileTest : public ApiJobsTest {
protected:
    void SetUp() override {
        ApiJobsTest::SetUp();
        char tmpl[] = "/tmp/tq_gridlog_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The owner (uid 1234 when run as root) writes here.
        ::chmod(dir_.c_str(), 01777);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        ApiJobsTest::TearDown();
    }
    ScheddStep* gridStep(const std::string& environment) {
        const std::string id = storeJob(30 + static_cast<int>(held_.size()), {Step::RUNNING}, {"node1"});
        ScheddStep* ss = held_.back();
        ss->step->stepVars().environment = environment.c_str();
        (void)id;
        return ss;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
};

TEST_F(GridLogFileTest, OneLinePerStateWhenTheEnvironmentAsks) {
    const std::string log = dir_ + "/grid.log";
    ScheddStep* ss = gridStep("GLOBUS_NOTIFY_USER=YES; GRIDLOG=" + log);
    ss->step->exitCode = 2 << 8;
    scheddWriteGridLog(ss, Step::COMPLETED);
    scheddWriteGridLog(ss, Step::REMOVED);
    const std::string text = read(log);
    const std::string id = ss->id.c_str();
    EXPECT_NE(text.find(";" + id + ";8;2\n"), std::string::npos) << text;
    EXPECT_NE(text.find(";" + id + ";4;2\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("001;", 0), 0u) << text;
    struct stat sb;
    ASSERT_EQ(::stat(log.c_str(), &sb), 0);
    if (geteuid() == 0) {
        EXPECT_EQ(sb.st_uid, 1234u) << "written as the owner";
    }
}

TEST_F(GridLogFileTest, NoLineUnlessAskedExactlyAndSafely) {
    const std::string log = dir_ + "/grid.log";
    const std::string target = dir_ + "/target";
    { std::ofstream(target) << "kept\n"; }
    ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
    struct Case {
        const char* name;
        std::string environment;
    };
    const Case cases[] = {
        {"another letter case", "GLOBUS_NOTIFY_USER=yes; GRIDLOG=" + log},
        {"the notice second", "GRIDLOG=" + log + "; GLOBUS_NOTIFY_USER=YES"},
        {"no path entry", "GLOBUS_NOTIFY_USER=YES"},
        {"a relative path", "GLOBUS_NOTIFY_USER=YES; GRIDLOG=grid.log"},
    };
    for (const Case& c : cases) scheddWriteGridLog(gridStep(c.environment), Step::RUNNING);
    EXPECT_NE(::access(log.c_str(), F_OK), 0) << "a grid log was written";
    ScheddStep* linked = gridStep("GLOBUS_NOTIFY_USER=YES; GRIDLOG=" + dir_ + "/link");
    scheddWriteGridLog(linked, Step::RUNNING);
    EXPECT_EQ(read(target), "kept\n");
    EXPECT_EQ(logged("Cannot open globus Talvoren log file for " + std::string(linked->id.c_str()) + "."), 1);
}

} // namespace
