// Drain states, the spool-failure episode (self-drain, mails, recovery) and
// purge, with a real job queue whose writes can be made to fail and a mail
// program that records what it is given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "schedd/control/ScheddControl.h"
#include "thread/Semaphore.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/queue/JobQueue.h"

// The run-time record of a step as the purge sees it: only its references.
class ScheddStep {
public:
    int refs = 1;
};

namespace {

// Collects every log line while it lives.
class LogCapture {
public:
    LogCapture() {
        dprintf_set_sink([this](uint64_t, const char* text) {
            std::lock_guard<std::mutex> g(m_);
            lines_.push_back(text);
        });
    }
    ~LogCapture() { dprintf_set_sink({}); }
    int count(const std::string& what) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (auto& l : lines_)
            if (l.find(what) != std::string::npos) ++n;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        lines_.clear();
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

class FakeHost : public ScheddControlHost {
public:
    std::atomic<int> active{0};
    std::atomic<int> wakes{0};
    std::vector<JobQueue*> queues;
    std::vector<std::string> knownMachines = {"node2"};
    std::vector<std::string> cancelled;
    std::vector<ScheddStep*> vacated;
    std::mutex* treeLock = nullptr; // the trees' lock, as the vacate path takes it
    bool vacateFoundTreeLocked = false;

    int activeStepCount() override { return active.load(); }
    void wakeHousekeeping() override { ++wakes; }
    std::string localMachineName() override { return "node1"; }
    std::vector<std::string> administrators() override { return {"root", "tqadmin"}; }
    std::vector<JobQueue*> spoolQueues() override { return queues; }
    bool cancelMachineTransactions(const std::string& m) override {
        for (auto& k : knownMachines)
            if (k == m) {
                cancelled.push_back(m);
                return true;
            }
        return false;
    }
    void queueVacateOrder(ScheddStep* s) override {
        if (treeLock) {
            if (treeLock->try_lock()) {
                treeLock->unlock();
            } else {
                vacateFoundTreeLocked = true;
            }
        }
        vacated.push_back(s);
        vacatedRefs.push_back(s->refs);
    }
    std::vector<int> vacatedRefs;
};

// The mails handed to the mail program.
struct Mail {
    std::string args;
    std::string text;
};

class ScheddControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/h14-control-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        mailLog_ = dir_ + "/mails";
        std::string script = dir_ + "/sendmail";
        {
            std::ofstream f(script);
            f << "#!/bin/sh\n{ echo \"ARGS: $*\"; cat; echo '----END----'; } >> '" << mailLog_ << "'\n";
        }
        chmod(script.c_str(), 0755);
        LocalMailer::setMailProgram(script.c_str());
        LocalMailer::setSendTimeout(10000);

        control_ = new ScheddControl(host_);
        queuePath_ = dir_ + "/spool/job_queue";
        mkdir((dir_ + "/spool").c_str(), 0700);
        control_->setQueuePaths(queuePath_, dir_ + "/spool/reservation_queue", dir_ + "/spool/fair_share_queue");
        queue_ =
            new JobQueue(queuePath_.c_str(), O_RDWR | O_CREAT, 0660, &ScheddControl::setJobQueueSpoolError, control_);
        host_.queues = {queue_};
    }
    void TearDown() override {
        delete control_;
        delete queue_;
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }

    // One failed access of the job queue, reported through its callback.
    void failAccess() {
        queue_->failNextWrites(1);
        EXPECT_LT(queue_->getCluster(), 0);
    }

    std::vector<Mail> mails() {
        std::vector<Mail> out;
        std::ifstream f(mailLog_);
        std::string line;
        Mail cur;
        bool in = false;
        while (std::getline(f, line)) {
            if (!in && line.rfind("ARGS: ", 0) == 0) {
                cur = Mail{line.substr(6), ""};
                in = true;
            } else if (line == "----END----") {
                out.push_back(cur);
                in = false;
            } else {
                cur.text += line + "\n";
            }
        }
        return out;
    }

    std::string dir_, mailLog_, queuePath_;
    FakeHost host_;
    ScheddControl* control_ = nullptr;
    JobQueue* queue_ = nullptr;
    LogCapture log_;
};

// ------------------------------------------------------------ drain states

TEST_F(ScheddControlTest, DrainFlushResumeFollowTheActiveSteps) {
    enum Op { DRAIN, FLUSH, RESUME, STEP_ENDED };
    struct Case {
        Op op;
        int active;
        int state;
    } sequence[] = {
        {DRAIN, 0, 1}, {RESUME, 0, 0}, {DRAIN, 2, 2},  {STEP_ENDED, 1, 2}, {STEP_ENDED, 0, 1},
        {FLUSH, 0, 3}, {DRAIN, 0, 1},  {FLUSH, 2, 4},  {STEP_ENDED, 1, 4}, {STEP_ENDED, 0, 3},
        {FLUSH, 1, 4}, {RESUME, 2, 0}, {RESUME, 0, 0}, {STEP_ENDED, 0, 0},
    };
    int step = 0;
    for (const Case& c : sequence) {
        host_.active = c.active;
        int wakes = host_.wakes;
        switch (c.op) {
            case DRAIN: control_->drainCommand(false); break;
            case FLUSH: control_->flushCommand(); break;
            case RESUME: control_->resumeCommand(); break;
            case STEP_ENDED: control_->activeStepChanged(); break;
        }
        EXPECT_EQ(control_->drainState(), c.state) << "step " << step;
        EXPECT_EQ(control_->mayStartSteps(), c.state == 0) << "step " << step;
        EXPECT_EQ(control_->refusesNewWork(), c.state == 1 || c.state == 2) << "step " << step;
        // Every command wakes the housekeeping, even a resume of a running schedd.
        if (c.op != STEP_ENDED) {
            EXPECT_EQ(host_.wakes, wakes + 1) << "step " << step;
        }
        ++step;
    }
    EXPECT_EQ(log_.count("DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true"), 3);
}

// ------------------------------------------------------------ spool failure

TEST_F(ScheddControlTest, SpoolFailureDrainsOnceMailsOnceAndRecoveryResumes) {
    {
        // While this thread holds the configuration lock shared, the queued
        // self-drain cannot take it: the second report finds it waiting.
        SemaphoreConfig::global().pr();
        failAccess();
        failAccess();
        EXPECT_EQ(control_->drainState(), 0);
        EXPECT_EQ(log_.count("This Talvo_schedd will be drained now"), 1);
        EXPECT_EQ(log_.count("This Talvo_schedd is being drained now"), 1);
        SemaphoreConfig::global().v();
    }
    control_->waitLocalRequests();
    EXPECT_EQ(control_->localRequestsRun(), 2); // the self-drain, then the mail
    EXPECT_EQ(control_->drainState(), 1);
    EXPECT_TRUE(control_->refusesNewWork());
    EXPECT_TRUE(control_->spoolError());
    EXPECT_EQ(control_->failingFile(), queuePath_);
    EXPECT_FALSE(control_->drainedBeforeSpoolError());

    // A third report once drained changes nothing.
    failAccess();
    EXPECT_EQ(log_.count("has been drained already"), 1);

    // The spool still fails at the first check, works at the second.
    queue_->failNextWrites(1);
    control_->checkSpool();
    control_->waitLocalRequests();
    EXPECT_TRUE(control_->spoolError());
    EXPECT_EQ(control_->drainState(), 1);
    control_->checkSpool();
    control_->waitLocalRequests();
    EXPECT_FALSE(control_->spoolError());
    EXPECT_EQ(control_->failingFile(), "");
    EXPECT_EQ(control_->drainState(), 0);
    EXPECT_FALSE(control_->refusesNewWork());
    EXPECT_GE(queue_->getCluster(), 0);

    std::vector<Mail> m = mails();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].args, "-oi -- root tqadmin");
    EXPECT_NE(m[0].text.find("Subject: Talvoren Problem\n"), std::string::npos) << m[0].text;
    EXPECT_NE(m[0].text.find("7288-780 An error occurred in the function"), std::string::npos) << m[0].text;
    EXPECT_NE(m[0].text.find("on node1 while attempting to read or update the file job_queue in the spool directory " +
                             dir_ + "/spool."),
              std::string::npos)
        << m[0].text;
    EXPECT_NE(m[0].text.find("Cannot access the Talvoren spool file system, " + queuePath_ + ", on machine node1."),
              std::string::npos)
        << m[0].text;
    EXPECT_NE(m[1].text.find("Subject: Talvoren Recovery\n"), std::string::npos) << m[1].text;
    EXPECT_NE(
        m[1].text.find("The Talvoren spool file system, " + queuePath_ + ", on machine node1 can be accessed again."),
        std::string::npos)
        << m[1].text;

    // A later failure is a new episode with a mail of its own.
    failAccess();
    control_->waitLocalRequests();
    EXPECT_EQ(control_->drainState(), 1);
    EXPECT_EQ(mails().size(), 3u);
}

// A step's end that the full spool kept out of the job queue (the schedd
// ended the step in memory all the same) is written before the schedd
// resumes: the Recovery mail and the resume wait for it, and the queue
// then reads back with the step ended, not as running.
TEST_F(ScheddControlTest, RecoveryWaitsUntilTheChangesThatFailedAreWritten) {
    tq::queue::QueueStore& store = queue_->store_();
    ASSERT_EQ(store.storeJob(7, "job", {"running"}), 0);
    queue_->failNextWrites(1);
    EXPECT_NE(store.updateStep(7, 0, "completed", "int JobQueue::update(Step&)"), 0);
    control_->waitLocalRequests();
    EXPECT_EQ(control_->drainState(), 1);

    // The room is there again, but the kept change cannot be written yet.
    queue_->failNextWrites(1);
    control_->checkSpool();
    control_->waitLocalRequests();
    EXPECT_TRUE(control_->spoolError());
    EXPECT_EQ(control_->drainState(), 1);
    std::string job;
    std::vector<tq::queue::QueueStore::StepRecord> steps;
    ASSERT_EQ(store.fetchJob(7, &job, &steps), 0);
    EXPECT_EQ(steps.at(0).data, "running");

    control_->checkSpool();
    control_->waitLocalRequests();
    EXPECT_FALSE(control_->spoolError());
    EXPECT_EQ(control_->drainState(), 0);
    EXPECT_EQ(mails().size(), 2u);
    delete queue_; // as a kill -9 after the resume leaves the files
    queue_ = new JobQueue(queuePath_.c_str(), O_RDWR, 0660, &ScheddControl::setJobQueueSpoolError, control_);
    host_.queues = {queue_};
    ASSERT_EQ(queue_->store_().fetchJob(7, &job, &steps), 0);
    EXPECT_EQ(steps.at(0).data, "completed");
}

// The queue files working again is not the end of the outage: as long as
// a submission's files would not fit in the spool (here the file size
// limit stands for the full file system), the schedd stays drained and
// mails nothing more; one Recovery mail follows once they fit.
TEST_F(ScheddControlTest, RecoveryWaitsUntilASubmissionFitsInTheSpool) {
    // A job in the spool with 700 KiB of files: a submission needs 1.4 MiB.
    {
        std::ofstream(dir_ + "/spool/job000003.ickpt.0") << std::string(500 * 1024, 'x');
        std::ofstream(dir_ + "/spool/job000003.jcf") << std::string(200 * 1024, 'y');
        std::ofstream(dir_ + "/spool/job000004.ickpt.0") << std::string(600 * 1024, 'z');
    }
    EXPECT_EQ(control_->submissionRoom(), 2u * 700 * 1024);
    failAccess();
    control_->waitLocalRequests();
    ASSERT_EQ(control_->drainState(), 1);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    for (rlim_t limit : {rlim_t(64 * 1024), rlim_t(1024 * 1024), rlim_t(2 * 700 * 1024 - 1)}) {
        struct rlimit lim = saved;
        lim.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        control_->checkSpool();
        control_->waitLocalRequests();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_TRUE(control_->spoolError()) << limit;
        EXPECT_EQ(control_->drainState(), 1) << limit;
    }
    EXPECT_EQ(mails().size(), 1u);
    // The check leaves nothing of its own in the spool.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/spool/.spool_room_check"));
    control_->checkSpool();
    control_->waitLocalRequests();
    EXPECT_FALSE(control_->spoolError());
    EXPECT_EQ(control_->drainState(), 0);
    std::vector<Mail> m = mails();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[1].text.find("Subject: Talvoren Recovery\n"), std::string::npos) << m[1].text;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/spool/.spool_room_check"));
    // Once a job's files are gone, the largest set seen still counts.
    std::filesystem::remove(dir_ + "/spool/job000003.ickpt.0");
    EXPECT_EQ(control_->submissionRoom(), 2u * 700 * 1024);
}

// The thread whose write failed may hold the trees' lock: it must not wait
// for the mailer, however slow.
TEST_F(ScheddControlTest, TheFailureMailIsSentOffTheFailingThread) {
    std::string slow = dir_ + "/slowmail";
    {
        std::ofstream f(slow);
        f << "#!/bin/sh\nsleep 2\n{ echo \"ARGS: $*\"; cat; echo '----END----'; } >> '" << mailLog_ << "'\n";
    }
    chmod(slow.c_str(), 0755);
    LocalMailer::setMailProgram(slow.c_str());
    auto t0 = std::chrono::steady_clock::now();
    failAccess();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(mails().size(), 0u);
    // Nor does the self-drain wait for it.
    for (int i = 0; i < 100 && control_->drainState() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(control_->drainState(), 1);
    EXPECT_EQ(mails().size(), 0u);
    control_->waitLocalRequests();
    ASSERT_EQ(mails().size(), 1u);
    EXPECT_NE(mails()[0].text.find("Talvoren Problem"), std::string::npos);
    EXPECT_EQ(control_->drainState(), 1);
}

TEST_F(ScheddControlTest, ConcurrentFailureReportsMailAndDrainOnce) {
    SemaphoreConfig::global().pr(); // keeps the self-drain waiting meanwhile
    queue_->failNextWrites(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([this] { queue_->getCluster(); });
    for (auto& t : threads) t.join();
    SemaphoreConfig::global().v();
    control_->waitLocalRequests();
    EXPECT_EQ(log_.count("This Talvo_schedd will be drained now"), 1);
    EXPECT_EQ(log_.count("This Talvo_schedd is being drained now"), 7);
    EXPECT_EQ(control_->localRequestsRun(), 2);
    EXPECT_EQ(control_->drainState(), 1);
    EXPECT_EQ(mails().size(), 1u);
}

TEST_F(ScheddControlTest, AdministratorsDrainSurvivesTheRecovery) {
    struct Case {
        const char* what;
        bool adminBeforeSelfDrainRuns;
    } cases[] = {{"drained after the self-drain", false}, {"drained while the self-drain waits", true}};
    for (const Case& c : cases) {
        control_->resumeCommand();
        if (c.adminBeforeSelfDrainRuns) {
            SemaphoreConfig::global().pr();
            failAccess();
            control_->drainCommand(false);
            SemaphoreConfig::global().v();
            control_->waitLocalRequests();
        } else {
            failAccess();
            control_->waitLocalRequests();
            ASSERT_EQ(control_->drainState(), 1) << c.what;
            control_->drainCommand(false);
        }
        EXPECT_TRUE(control_->drainedBeforeSpoolError()) << c.what;
        size_t before = mails().size();
        control_->checkSpool();
        control_->waitLocalRequests();
        EXPECT_FALSE(control_->spoolError()) << c.what;
        EXPECT_EQ(control_->drainState(), 1) << c.what;
        std::vector<Mail> m = mails();
        ASSERT_EQ(m.size(), before + 1) << c.what;
        EXPECT_NE(m.back().text.find("Talvoren Recovery"), std::string::npos) << c.what;
    }
}

TEST_F(ScheddControlTest, ResumeDuringTheFailureDoesNotDisableTheNextSelfDrain) {
    failAccess();
    control_->waitLocalRequests();
    ASSERT_EQ(control_->drainState(), 1);
    control_->resumeCommand();
    EXPECT_EQ(control_->drainState(), 0);
    EXPECT_TRUE(control_->spoolError());

    // The spool still fails: the schedd drains itself again, without a
    // second failure mail for the same episode.
    failAccess();
    control_->waitLocalRequests();
    EXPECT_EQ(control_->drainState(), 1);
    EXPECT_EQ(mails().size(), 1u);

    control_->checkSpool();
    control_->waitLocalRequests();
    EXPECT_EQ(control_->drainState(), 0);
    std::vector<Mail> m = mails();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[1].text.find("Talvoren Recovery"), std::string::npos);
}

TEST_F(ScheddControlTest, FailureOfADrainedScheddIsOnlyLogged) {
    control_->drainCommand(false);
    failAccess();
    control_->waitLocalRequests();
    EXPECT_EQ(log_.count("spool access function"), 1);
    EXPECT_EQ(log_.count("has been drained already"), 1);
    EXPECT_FALSE(control_->spoolError());
    EXPECT_EQ(control_->localRequestsRun(), 0);
    control_->checkSpool();
    EXPECT_EQ(log_.count("doesn't hit spool failure problem"), 1);
    EXPECT_TRUE(mails().empty());
}

TEST_F(ScheddControlTest, FailingFileWithoutDirectoryMailsWithoutTheFunctionLine) {
    control_->setSpoolError("store", "job_queue");
    control_->waitLocalRequests();
    EXPECT_EQ(log_.count("DrainSchedd: JobQueue path job_queue is invalid, Ignored."), 1);
    std::vector<Mail> m = mails();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text.find("7288-780"), std::string::npos) << m[0].text;
    EXPECT_NE(m[0].text.find("Cannot access the Talvoren spool file system, job_queue, on machine node1."),
              std::string::npos)
        << m[0].text;
}

TEST_F(ScheddControlTest, UnreachableClusterMailCarriesTheEarlierMessageCut) {
    std::string earlier(10000, 'x');
    control_->sendLocalMailAdmin("west", "The cluster did not answer.", earlier);
    std::vector<Mail> m = mails();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].text.find("Subject: An error occurred while trying to contact cluster west."), std::string::npos);
    EXPECT_NE(m[0].text.find("The cluster did not answer.\nOriginal message:\n"), std::string::npos) << m[0].text;
    EXPECT_NE(m[0].text.find(std::string(4095, 'x')), std::string::npos);
    EXPECT_EQ(m[0].text.find(std::string(4096, 'x')), std::string::npos);
}

// ------------------------------------------------------------ purge

// The trees: the steps queued at a machine, copied under the trees' lock.
class FakeTrees : public QueuedStepSource {
public:
    std::mutex lock;
    std::vector<ScheddStep*> atNode2;
    void copyQueuedSteps(const std::string& machine, std::vector<ScheddStep*>& out) override {
        std::lock_guard<std::mutex> g(lock);
        if (machine != "node2") return;
        for (ScheddStep* s : atNode2) {
            ++s->refs;
            out.push_back(s);
        }
    }
    void releaseStep(ScheddStep* s) override { --s->refs; }
};

TEST(ScheddControlPurge, VacatesTheCopiedStepsWithoutTheTreesLockAndGivesTheReferencesBack) {
    LogCapture log;
    FakeHost host;
    FakeTrees trees;
    host.treeLock = &trees.lock;
    ScheddControl control(host, &trees);
    ScheddStep a, b;
    trees.atNode2 = {&a, &b};

    control.purgeCommand("node2");
    EXPECT_EQ(host.cancelled, std::vector<std::string>{"node2"});
    EXPECT_EQ(host.vacated, (std::vector<ScheddStep*>{&a, &b}));
    EXPECT_FALSE(host.vacateFoundTreeLocked);
    EXPECT_EQ(host.vacatedRefs, (std::vector<int>{2, 2})); // held while acted on
    EXPECT_EQ(a.refs, 1);
    EXPECT_EQ(b.refs, 1);
    EXPECT_EQ(log.count("PURGE: All transactions to machine node2 are purged."), 1);

    host.vacated.clear();
    control.purgeCommand("ghost");
    EXPECT_TRUE(host.vacated.empty());
    EXPECT_EQ(host.cancelled.size(), 1u);
    EXPECT_EQ(log.count("PURGE: Machine ghost not known. Purge complete."), 1);
}

} // namespace
