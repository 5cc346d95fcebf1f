// Start-up read-back, per-state recovery, the spool sweep and the removal
// of a job's spool files, against real queue files in a scratch directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "schedd/model/schedd_test_util.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "tqrapi/job/JobKeys.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/JobQueue.h"

namespace {

// Records what recovery asks for.
class RecordingRequests : public RecoveryRequests {
public:
    void verifyJobStatus(ScheddStep* ss) override {
        std::lock_guard<std::mutex> g(lock);
        verified.emplace_back(ss->id.c_str());
    }
    void sendHierJobCmd(const std::string& stepId, int command, const std::vector<std::string>& nodes,
                        time_t dispatchTime) override {
        std::lock_guard<std::mutex> g(lock);
        hier.push_back({stepId, command, nodes, dispatchTime});
    }
    void jobStatusCommand(StepMachine* machine, ScheddStep* ss) override {
        std::lock_guard<std::mutex> g(lock);
        statuses.push_back(std::string(ss->id.c_str()) + "@" + machine->name.c_str());
        // The read-back mark is still on: the requeue pass has not run yet.
        statusBeforeRequeue = statusBeforeRequeue && (ss->flags & ScheddStep::FLAG_READ_BACK);
    }
    void deleteClusterFiles(ZmJob* job) override {
        std::lock_guard<std::mutex> g(lock);
        clusterFiles.emplace_back(job->id().c_str());
    }

    struct Hier {
        std::string step;
        int command;
        std::vector<std::string> nodes;
        time_t dispatchTime;
    };
    std::mutex lock;
    std::vector<std::string> verified;
    std::vector<Hier> hier;
    std::vector<std::string> statuses;
    std::vector<std::string> clusterFiles;
    bool statusBeforeRequeue = true;
};

class RecoveryTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tq_recovery_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        spool_ = root_ + "/spool";
        ASSERT_EQ(::mkdir(spool_.c_str(), 0700), 0);
    }
    void TearDown() override {
        recovery_.reset();
        jq_.reset();
        rq_.reset();
        trees_.reset();
        ScheddModelTest::TearDown();
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    void openQueues() {
        jq_ = std::make_unique<JobQueue>((spool_ + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
        rq_ = std::make_unique<ReservationQueue>((spool_ + "/reservation_queue").c_str(), O_RDWR | O_CREAT, 0660,
                                                 nullptr, nullptr);
    }
    ScheddRecovery& recovery() {
        if (!recovery_) {
            recovery_ = std::make_unique<ScheddRecovery>(*trees_, states_, requests_, &keys_, spool_);
            recovery_->setQueues(jq_.get(), rq_.get());
        }
        return *recovery_;
    }

    // A job "host.<number>" under job queue key `key` with one step per
    // entry: {step number, state, machines, unprocessed status machines}.
    struct StepSpec {
        int number;
        int state;
        std::vector<std::string> machines;
        std::vector<std::string> unprocessed;
    };
    static ZmJob* makeJob(int number, int key, const std::vector<StepSpec>& steps) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "subhost";
        j->number = number;
        j->jobQueueKey = key;
        j->id(string(("subhost." + std::to_string(number)).c_str()));
        for (const auto& sp : steps) {
            auto* s = new ZmStep;
            s->number = sp.number;
            s->state_ = sp.state;
            s->dispatchTime = sp.machines.empty() ? 0 : 1700000000;
            j->addStep(s);
            for (const auto& m : sp.machines) {
                Status* st = s->addMachine(string(m.c_str()));
                st->state_ = Status::RUNNING;
                st->unprocessed =
                    std::find(sp.unprocessed.begin(), sp.unprocessed.end(), m) != sp.unprocessed.end() ? 1 : 0;
            }
        }
        return j;
    }
    void store(ZmJob* j) {
        ASSERT_EQ(jq_->store(*j), 0);
        j->rel_ref("test");
    }

    void touch(const std::string& name) { std::ofstream(spool_ + "/" + name) << "x"; }
    bool exists(const std::string& path) {
        struct stat sb;
        return ::lstat(path.c_str(), &sb) == 0;
    }
    bool inSpool(const std::string& name) { return exists(spool_ + "/" + name); }

    std::string root_, spool_;
    std::unique_ptr<ScheddTrees> trees_ = std::make_unique<ScheddTrees>();
    ScheddStepStates states_;
    RecordingRequests requests_;
    JobKeys keys_;
    std::unique_ptr<JobQueue> jq_;
    std::unique_ptr<ReservationQueue> rq_;
    std::unique_ptr<ScheddRecovery> recovery_;
};

// Every step state read back: the startds verify the steps that were under
// way, ended steps that still list machines get their startd files removed
// on every node, the rest get nothing; stored statuses are processed before
// the requeue pass, which then clears every read-back mark.
TEST_F(RecoveryTest, EveryStateGetsItsRecoveryRequests) {
    openQueues();
    std::vector<StepSpec> steps;
    const std::set<int> verifiedStates = {1, 2, 3, 4, 5, 6, 7, 20, 21, 22};
    int n = 0;
    for (int state = 0; state <= 22; ++state) {
        std::vector<std::string> ms;
        if (state != 0 && state != 13) ms = {"nodeA", "nodeB"};
        steps.push_back({n++, state, ms, state == 3 ? std::vector<std::string>{"nodeB"} : std::vector<std::string>{}});
    }
    steps.push_back({n++, Step::COMPLETED, {}, {}}); // ended without machines: nothing to clean up
    store(makeJob(1, 10, steps));
    ZmJob* ext = makeJob(2, 11, {{0, Step::IDLE, {}, {}}});
    ext->schedulerId = "extsched";
    static_cast<Step*>(ext->stepAt(0))->jobType = 1;
    static_cast<Step*>(ext->stepAt(0))->jobKey = 500042;
    store(ext);
    keys_.setJobKeyBase(500000);

    recovery().readJobQueue();

    EXPECT_EQ(trees_->jobCount(), 2);
    EXPECT_EQ(trees_->stepCount(), n + 1);
    std::set<std::string> wantVerified;
    for (int i = 0; i <= 22; ++i)
        if (verifiedStates.count(i)) wantVerified.insert("subhost.1." + std::to_string(i));
    EXPECT_EQ(std::set<std::string>(requests_.verified.begin(), requests_.verified.end()), wantVerified);
    EXPECT_EQ(requests_.verified.size(), wantVerified.size());

    ASSERT_EQ(requests_.hier.size(), 2u);
    std::set<std::string> hierSteps;
    for (auto& h : requests_.hier) {
        hierSteps.insert(h.step);
        EXPECT_EQ(h.command, 17);
        EXPECT_EQ(h.nodes, (std::vector<std::string>{"nodeA", "nodeB"}));
        EXPECT_EQ(h.dispatchTime, 1700000000);
    }
    EXPECT_EQ(hierSteps, (std::set<std::string>{"subhost.1.8", "subhost.1.10"}));

    EXPECT_EQ(requests_.statuses, (std::vector<std::string>{"subhost.1.3@nodeB"}));
    EXPECT_TRUE(requests_.statusBeforeRequeue);
    for (ScheddStep* ss : trees_->collectSteps("test")) {
        EXPECT_EQ(ss->flags & ScheddStep::FLAG_READ_BACK, 0) << ss->id.c_str();
        ss->rel_stepRef("test");
    }
    EXPECT_TRUE(keys_.inUse(500042));
    EXPECT_EQ(logged("Done requeuing all steps"), 1);
    EXPECT_EQ(logged("doScanQueueJob: Step subhost.1.3 is marked"), 1);
}

// A record that cannot be read, a job with one step id twice and a second
// job of an id already read back are each left out with a log line; the
// other jobs load and are recovered, and nothing is recovered twice.
TEST_F(RecoveryTest, BadRecordsAreSkippedAndTheRestLoads) {
    openQueues();
    store(makeJob(1, 1, {{0, Step::RUNNING, {"nodeA"}, {}}}));
    store(makeJob(2, 2, {{0, Step::IDLE, {}, {}}}));
    ASSERT_EQ(jq_->store_().updateJob(2, "this is no job record"), 0);
    store(makeJob(3, 3, {{0, Step::RUNNING, {"nodeA"}, {}}, {0, Step::RUNNING, {"nodeB"}, {}}}));
    store(makeJob(1, 4, {{0, Step::COMPLETED, {"nodeC"}, {}}})); // the id of key 1 again
    store(makeJob(5, 5, {{0, Step::IDLE, {}, {}}, {1, Step::RUNNING, {"nodeD"}, {}}}));
    // A job whose middle step record is damaged: the later step would take
    // its position (and its spool file names).
    store(makeJob(6, 6, {{0, Step::RUNNING, {"nodeE"}, {}}, {1, Step::IDLE, {}, {}}, {2, Step::IDLE, {}, {}}}));
    ASSERT_EQ(jq_->store_().updateStep(6, 1, "no step either"), 0);
    touch("job000006.ickpt.2");
    touch("job000002.jcf");
    touch("job000002.ickpt.0");

    recovery().readJobQueue();

    EXPECT_EQ(trees_->jobCount(), 2);
    EXPECT_EQ(trees_->stepCount(), 3);
    ScheddJob* sj = trees_->findJob(string("subhost.1"));
    ASSERT_NE(sj, nullptr);
    EXPECT_EQ(sj->job->jobQueueKey, 1); // the first one read back stays
    sj->rel_ref(nullptr);
    EXPECT_EQ(trees_->findJob(string("subhost.3")), nullptr);
    EXPECT_EQ(requests_.verified, (std::vector<std::string>{"subhost.1.0", "subhost.5.1"}));
    EXPECT_TRUE(requests_.hier.empty());
    EXPECT_EQ(recovery().refusedJobs(), 2);
    EXPECT_EQ(recovery().unreadableKeys(), (std::set<int>{2, 6}));
    EXPECT_EQ(trees_->findJob(string("subhost.6")), nullptr);
    EXPECT_EQ(logged("job key 2 cannot be read"), 1);
    EXPECT_EQ(logged("A step record of job subhost.6 (job key 6) is missing"), 1);
    EXPECT_TRUE(inSpool("job000006.ickpt.2"));
    EXPECT_EQ(logged("Job subhost.3 is not recovered"), 1);
    EXPECT_EQ(logged("Job subhost.1 is not recovered"), 1);
    // Files of the unreadable record are kept for the administrator.
    EXPECT_TRUE(inSpool("job000002.jcf"));
    EXPECT_TRUE(inSpool("job000002.ickpt.0"));
}

// A job whose executables are not all in the spool: one that never got
// under way (its submission was cut off before its files reached the disk)
// goes from the queue with its other files; one under way stays, its Idle
// step without an executable held by the system.  Jobs with all their
// executables, and jobs without any, are read back as they are.
TEST_F(RecoveryTest, AJobWithoutItsExecutablesIsNotKeptRunnable) {
    openQueues();
    struct Case {
        int key;
        std::vector<StepSpec> steps;
        int executables;
        std::vector<int> present; // executable files in the spool
        bool kept;
        std::vector<bool> held; // per step, when kept
    };
    const std::vector<Case> cases = {
        {1, {{0, Step::IDLE, {}, {}}, {1, Step::IDLE, {}, {}}}, 2, {0, 1}, true, {false, false}},
        {2, {{0, Step::IDLE, {}, {}}, {1, Step::IDLE, {}, {}}}, 2, {0}, false, {}},
        {3, {{0, Step::IDLE, {}, {}}}, 1, {}, false, {}},
        {4, {{0, Step::RUNNING, {"nodeA"}, {}}, {1, Step::IDLE, {}, {}}}, 2, {0}, true, {false, true}},
        {5, {{0, Step::IDLE, {}, {}}}, 0, {}, true, {false}},
    };
    for (const Case& c : cases) {
        ZmJob* j = makeJob(c.key, c.key, c.steps);
        for (int i = 0; i < c.executables; ++i) j->executables.insert(string("/u/work.sh"));
        store(j);
        for (int i : c.present) touch("job00000" + std::to_string(c.key) + ".ickpt." + std::to_string(i));
        touch("job00000" + std::to_string(c.key) + ".jcf");
    }

    recovery().readJobQueue();

    for (const Case& c : cases) {
        SCOPED_TRACE("job key " + std::to_string(c.key));
        const std::string id = "subhost." + std::to_string(c.key);
        ScheddJob* sj = trees_->findJob(string(id.c_str()));
        EXPECT_EQ(sj != nullptr, c.kept);
        if (sj) sj->rel_ref(nullptr);
        EXPECT_EQ(jq_->store_().contains("J" + std::to_string(c.key)), c.kept);
        EXPECT_EQ(inSpool("job00000" + std::to_string(c.key) + ".jcf"), c.kept);
        for (size_t i = 0; c.kept && i < c.held.size(); ++i) {
            ScheddStep* ss = trees_->findStep(string((id + "." + std::to_string(i)).c_str()), "test");
            ASSERT_NE(ss, nullptr);
            EXPECT_EQ((ss->step->flags & Step::FLAG_SYSTEM_HOLD) != 0, c.held[i]) << "step " << i;
            ss->rel_stepRef("test");
        }
    }
    EXPECT_EQ(logged("its submission did not end; the job is removed."), 2);
    EXPECT_EQ(logged("of step subhost.4.1 is missing; the step is held."), 1);
}

// Spool files a job still carries in its queue record are written again at
// the read-back, whatever stands under their names (nothing, a file cut
// short, a whole file, a planted link, a file half written under the name
// beside), and the record's copy goes once they are synced.  A job that
// carries nothing keeps its files as they are.
TEST_F(RecoveryTest, CarriedFilesAreWrittenAgainAtTheReadBack) {
    openQueues();
    const std::string script = "#!/bin/sh\necho carried\n";
    const std::string jcf = "executable = ./w.sh\nqueue\nqueue\n";
    struct Case {
        const char* what;
        int key;
        void (*before)(const std::string& exe, const std::string& jcf);
    };
    const std::vector<Case> cases = {
        {"nothing on disk", 1, [](const std::string&, const std::string&) {}},
        {"files cut short", 2,
         [](const std::string& exe, const std::string& jcf) {
             std::ofstream(exe) << "#!";
             std::ofstream(jcf) << "";
         }},
        {"whole files", 3,
         [](const std::string& exe, const std::string& jcf) {
             std::ofstream(exe) << "#!/bin/sh\necho carried\n";
             std::ofstream(jcf) << "executable = ./w.sh\nqueue\nqueue\n";
         }},
        {"a link planted under the name and beside it", 4,
         [](const std::string& exe, const std::string& jcf) {
             ASSERT_EQ(::symlink("/etc/passwd", exe.c_str()), 0);
             ASSERT_EQ(::symlink("/etc/passwd", (jcf + ".tmp").c_str()), 0);
         }},
        {"a write cut off beside the name", 5,
         [](const std::string& exe, const std::string&) { std::ofstream(exe + ".tmp") << "#!/b"; }},
    };
    for (const Case& c : cases) {
        ZmJob* j = makeJob(c.key, c.key, {{0, Step::IDLE, {}, {}}, {1, Step::IDLE, {}, {}}});
        j->executables.insert(string("/u/w.sh"));
        j->executables.insert(string("/u/w.sh"));
        std::vector<CarriedFile> files = {{CarriedFile::kExecutable, 0, script},
                                          {CarriedFile::kExecutable, 1, script},
                                          {CarriedFile::kCommandFile, 0, jcf}};
        uint64_t ticket = 0;
        ASSERT_EQ(jq_->storeUnsynced(*j, &ticket, &files), 0);
        ASSERT_EQ(jq_->sync(ticket), 0);
        j->rel_ref("test");
        c.before(ScheddRecovery::executablePath(spool_, c.key, 0), ScheddRecovery::jcfPath(spool_, c.key));
    }
    // A job of the older kind, its files only in the spool.
    ZmJob* older = makeJob(6, 6, {{0, Step::IDLE, {}, {}}});
    older->executables.insert(string("/u/w.sh"));
    store(older);
    touch("job000006.ickpt.0");
    touch("job000006.jcf");

    recovery().readJobQueue();
    jq_->flushCarried();

    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScheddJob* sj = trees_->findJob(string(("subhost." + std::to_string(c.key)).c_str()));
        EXPECT_NE(sj, nullptr);
        if (sj) sj->rel_ref(nullptr);
        for (int i = 0; i < 2; ++i) {
            const std::string exe = ScheddRecovery::executablePath(spool_, c.key, i);
            struct stat sb;
            ASSERT_EQ(::lstat(exe.c_str(), &sb), 0);
            EXPECT_TRUE(S_ISREG(sb.st_mode));
            EXPECT_EQ(sb.st_mode & 0777, 0700u);
            EXPECT_EQ(read(exe), script);
            EXPECT_FALSE(exists(exe + ".tmp"));
        }
        EXPECT_EQ(read(ScheddRecovery::jcfPath(spool_, c.key)), jcf);
        EXPECT_FALSE(exists(ScheddRecovery::jcfPath(spool_, c.key) + ".tmp"));
    }
    EXPECT_EQ(read(spool_ + "/job000006.ickpt.0"), "x");
    EXPECT_EQ(logged("The spool files of 5 jobs were written again from the job queue."), 1);
    EXPECT_EQ(jq_->scanCarried([](int, std::vector<CarriedFile>&) { return 0; }), 0) << "the copies are dropped";
    std::ifstream passwd("/etc/passwd");
    EXPECT_TRUE(passwd.good());
}

// A job whose carried files cannot be written at the read-back (a directory
// stands under the executable's name) stays, answered as taken: the step
// without its executable is held, and the record keeps the copy for the next
// start, which writes it once the name is free.
TEST_F(RecoveryTest, AJobWhoseCarriedFilesCannotBeWrittenKeepsThem) {
    openQueues();
    ZmJob* j = makeJob(11, 11, {{0, Step::IDLE, {}, {}}});
    j->executables.insert(string("/u/w.sh"));
    std::vector<CarriedFile> files = {{CarriedFile::kExecutable, 0, "#!/bin/sh\n"},
                                      {CarriedFile::kCommandFile, 0, "queue\n"}};
    uint64_t ticket = 0;
    ASSERT_EQ(jq_->storeUnsynced(*j, &ticket, &files), 0);
    ASSERT_EQ(jq_->sync(ticket), 0);
    j->rel_ref("test");
    const std::string exe = ScheddRecovery::executablePath(spool_, 11, 0);
    ASSERT_EQ(::mkdir(exe.c_str(), 0700), 0);

    recovery().readJobQueue();
    jq_->flushCarried();

    ScheddStep* ss = trees_->findStep(string("subhost.11.0"), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_NE(ss->step->flags & Step::FLAG_SYSTEM_HOLD, 0);
    ss->rel_stepRef("test");
    EXPECT_EQ(logged("again from the job queue: Is a directory; the job keeps it in its record."), 1);
    EXPECT_EQ(logged("its submission did not end"), 0);
    EXPECT_TRUE(jq_->store_().contains("C11"));

    // The next start, the name free again, writes it.
    recovery_.reset();
    trees_ = std::make_unique<ScheddTrees>();
    ASSERT_EQ(::rmdir(exe.c_str()), 0);
    recovery().readJobQueue();
    jq_->flushCarried();
    struct stat sb;
    ASSERT_EQ(::lstat(exe.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_FALSE(jq_->store_().contains("C11"));
}

// A queue large enough to be decoded in several batches by several threads
// loads as one read in key order would: bad records in different batches
// are left out by their keys, and of two jobs of one id the one of the
// lower key stays.
TEST_F(RecoveryTest, LargeQueueLoadsInKeyOrderAcrossBatches) {
    openQueues();
    constexpr int kJobs = 1300;
    for (int k = 1; k <= kJobs; ++k) store(makeJob(k == 1000 ? 999 : k, k, {{0, Step::IDLE, {}, {}}}));
    for (int bad : {7, 600, 1299}) ASSERT_EQ(jq_->store_().updateJob(bad, "this is no job record"), 0);

    recovery().readJobQueue();

    EXPECT_EQ(trees_->jobCount(), kJobs - 4);
    EXPECT_EQ(recovery().unreadableKeys(), (std::set<int>{7, 600, 1299}));
    EXPECT_EQ(recovery().refusedJobs(), 1);
    ScheddJob* sj = trees_->findJob(string("subhost.999"));
    ASSERT_NE(sj, nullptr);
    EXPECT_EQ(sj->job->jobQueueKey, 999);
    sj->rel_ref(nullptr);
    EXPECT_EQ(logged("Job subhost.999 is not recovered"), 1);
    for (int k : {1, 513, 1024, 1298, 1300}) {
        ScheddJob* j = trees_->findJob(string(("subhost." + std::to_string(k)).c_str()));
        EXPECT_NE(j, nullptr) << k;
        if (j) j->rel_ref(nullptr);
    }
}

// The sweep after the read-back removes only per-job spool files of jobs
// that are not in the queue; the queue's own files, other names, links and
// directories stay.
TEST_F(RecoveryTest, SpoolSweepRemovesOnlyOrphanJobFiles) {
    openQueues();
    store(makeJob(123, 123, {{0, Step::IDLE, {}, {}}, {1, Step::IDLE, {}, {}}}));
    store(makeJob(9, 1234567, {{0, Step::IDLE, {}, {}}}));
    const std::string outside = root_ + "/precious";
    std::ofstream(outside) << "keep me";
    ASSERT_EQ(::symlink(outside.c_str(), (spool_ + "/job000126.jcf").c_str()), 0);
    ASSERT_EQ(::mkdir((spool_ + "/job000125.jcf").c_str(), 0700), 0);

    struct Case {
        const char* name;
        bool kept;
    };
    const Case cases[] = {
        {"job000123.jcf", true},
        {"job000123.ickpt.0", true},
        {"job000123.ckpt.1", true},
        {"job1234567.jcf", true},
        {"job000124.ickpt.1", false},
        {"job000124.ckpt.0", false},
        {"job000124.jcf", false},
        {"job7654321.ickpt.12", false},
        {"job000124.ickpt.", true},
        {"job000124.ickpt.1.bak", true},
        {"job00124.jcf", true},
        {"job0000124.jcf", true},
        {"job000124", true},
        {"job000124.JCF", true},
        {"jobnotes.txt", true},
        {"job99999999999.jcf", true},
        {"job000124.ickpt.x", true},
        {"myjob000124.jcf", true},
        {"reservation_queue.pag", true},
    };
    for (const auto& c : cases)
        if (!inSpool(c.name)) touch(c.name);

    recovery().readJobQueue();

    for (const auto& c : cases) EXPECT_EQ(inSpool(c.name), c.kept) << c.name;
    EXPECT_TRUE(inSpool("job_queue.dir"));
    EXPECT_TRUE(inSpool("job_queue.pag"));
    EXPECT_TRUE(inSpool("job000126.jcf")); // the link itself
    EXPECT_TRUE(exists(outside));
    struct stat sb;
    ASSERT_EQ(::stat((spool_ + "/job000125.jcf").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(trees_->jobCount(), 2);
}

TEST_F(RecoveryTest, EmptySpoolAndNoQueue) {
    // No queue files at all: nothing read, nothing removed, no number drawn.
    EXPECT_EQ(recovery().removeJobFilesFromSpool(), 0);
    EXPECT_EQ(logged("No job files were found"), 1);
    recovery().readJobQueue();
    EXPECT_EQ(trees_->jobCount(), 0);
    EXPECT_EQ(recovery().createCluster(), -1);
    EXPECT_EQ(logged("Error: jobQueue return -1 as the next Job ID."), 1);
    EXPECT_EQ(recovery().createRid(), -1);
    EXPECT_EQ(logged("Error: reservationQueue return -1 as the next Reservation ID."), 1);
}

// Numbers come from the queue files: new ones after a restart, too.
TEST_F(RecoveryTest, NumbersSurviveReopening) {
    openQueues();
    std::set<int> seen;
    for (int i = 0; i < 3; ++i) {
        int c = recovery().createCluster();
        int r = recovery().createRid();
        ASSERT_GT(c, 0);
        ASSERT_GT(r, 0);
        EXPECT_TRUE(seen.insert(c).second);
    }
    recovery_.reset();
    jq_.reset();
    rq_.reset();
    openQueues();
    int c = recovery().createCluster();
    EXPECT_GT(c, *seen.rbegin());
}

TEST_F(RecoveryTest, ReservationsReadBackOnce) {
    openQueues();
    for (const char* id : {"host.r.1", "host.r.2"}) {
        Reservation r;
        r.id(string(id));
        ASSERT_EQ(rq_->store(r), 0);
    }
    recovery().readReservationQueue();
    EXPECT_EQ(trees_->reservationCount(), 2);
    recovery().readReservationQueue(); // the same ids again are not added
    EXPECT_EQ(trees_->reservationCount(), 2);
    Reservation* r = trees_->findReservation(string("host.r.2"));
    ASSERT_NE(r, nullptr);
    r->rel_ref("test");
    trees_->removeReservation(string("host.r.1"));
    trees_->removeReservation(string("host.r.2"));
}

// A recurring job keeps its executables and job command file for the next
// occurrence unless everything is to go; a step that is not in the step
// tree keeps its files while its position still counts.
TEST_F(RecoveryTest, ClearSpoolDirectory) {
    struct Case {
        int removeAll;
        bool exesKept;
    };
    for (const Case c : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE(c.removeAll);
        recovery_.reset();
        trees_ = std::make_unique<ScheddTrees>();
        ZmJob* j = makeJob(7, 7, {{0, Step::IDLE, {}, {}}, {1, Step::IDLE, {}, {}}, {2, Step::IDLE, {}, {}}});
        static_cast<Step*>(j->stepAt(0))->recurring = 1;
        ASSERT_EQ(trees_->insertJob(j, 0), 0);
        // Step 1 leaves the step tree (its id changes under it).
        Step* s1 = j->stepAt(1);
        for (const char* name : {"job000007.jcf", "job000007.ickpt.0", "job000007.ckpt.0", "job000007.ickpt.1",
                                 "job000007.ckpt.1", "job000007.ickpt.2", "job000007.ckpt.2", "job000008.ckpt.0"})
            touch(name);
        s1->number = 99; // now not found by its id
        recovery().clearSpoolDirectory(j, c.removeAll);
        s1->number = 1;

        EXPECT_FALSE(inSpool("job000007.ckpt.0"));
        EXPECT_FALSE(inSpool("job000007.ckpt.2"));
        EXPECT_TRUE(inSpool("job000007.ckpt.1"));
        EXPECT_TRUE(inSpool("job000007.ickpt.1"));
        EXPECT_EQ(inSpool("job000007.ickpt.0"), c.exesKept);
        EXPECT_EQ(inSpool("job000007.ickpt.2"), c.exesKept);
        EXPECT_EQ(inSpool("job000007.jcf"), c.exesKept);
        EXPECT_TRUE(inSpool("job000008.ckpt.0"));
        EXPECT_EQ(requests_.clusterFiles.size(), c.exesKept ? 0u : 1u);
        trees_->deleteJob(j);
        j->rel_ref("test");
        requests_.clusterFiles.clear();
    }
}

// A job whose steps have all ended starts its termination only in the
// requeue pass, after every job has been read back, and only once.
TEST_F(RecoveryTest, EndedJobCompletesOnlyAfterTheReadBack) {
    openQueues();
    trees_->enqueueStepHook = [this](ScheddStep* ss) { states_.enqueueStep(ss); };
    std::vector<std::string> terminated;
    size_t terminatedDuringScan = 0;
    states_.hooks.startStepsTerminatedThread = [&](ScheddJob* sj) { terminated.emplace_back(sj->jobId().c_str()); };
    store(makeJob(1, 1, {{0, Step::COMPLETED, {}, {}}, {1, Step::REMOVED, {}, {}}}));
    store(makeJob(2, 2, {{0, Step::COMPLETED, {}, {}}, {1, Step::IDLE, {}, {}}}));
    store(makeJob(3, 3, {{0, Step::RUNNING, {"nodeA"}, {}}}));
    // The last job's verification runs after the first job was inserted.
    struct Probe : RecordingRequests {
        std::function<void()> onVerify;
        void verifyJobStatus(ScheddStep* ss) override {
            RecordingRequests::verifyJobStatus(ss);
            if (onVerify) onVerify();
        }
    } probe;
    probe.onVerify = [&] { terminatedDuringScan = terminated.size(); };
    ScheddRecovery rec(*trees_, states_, probe, &keys_, spool_);
    rec.setQueues(jq_.get(), rq_.get());
    rec.readJobQueue();

    EXPECT_EQ(probe.verified, (std::vector<std::string>{"subhost.3.0"}));
    EXPECT_EQ(terminatedDuringScan, 0u);
    EXPECT_EQ(terminated, (std::vector<std::string>{"subhost.1"}));
}

// The removal waits for an executable transfer that holds the step's
// executable lock.
TEST_F(RecoveryTest, ClearSpoolWaitsForTheExecutableLock) {
    ZmJob* j = makeJob(8, 8, {{0, Step::IDLE, {}, {}}});
    ASSERT_EQ(trees_->insertJob(j, 0), 0);
    touch("job000008.ickpt.0");
    auto lk = recovery().executableLock("subhost.8.0");
    std::thread remover;
    {
        std::shared_lock<std::shared_mutex> transfer(*lk);
        remover = std::thread([&] { recovery().clearSpoolDirectory(j, 1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(inSpool("job000008.ickpt.0"));
    }
    remover.join();
    EXPECT_FALSE(inSpool("job000008.ickpt.0"));
    trees_->deleteJob(j);
    j->rel_ref("test");
}

// The daemon's adaptor: a running step is verified through the step
// states' Verify command, an ended one reaches the hierarchical sender.
TEST_F(RecoveryTest, DaemonRequestsRouteThroughTheStepStates) {
    openQueues();
    store(makeJob(1, 1, {{0, Step::RUNNING, {"nodeA"}, {}}, {1, Step::COMPLETED, {"nodeB"}, {}}}));
    std::vector<std::string> sent;
    states_.hooks.sendCommands = [&](ScheddStep* ss, int cmd) {
        sent.push_back(std::string(ss->id.c_str()) + ":" + std::to_string(cmd));
    };
    ScheddRecoveryRequests daemon(states_);
    daemon.hierJobCmd = [&](const std::string& id, int cmd, const std::vector<std::string>& nodes, time_t) {
        sent.push_back(id + ":" + std::to_string(cmd) + ":" + nodes.at(0));
    };
    ScheddRecovery rec(*trees_, states_, daemon, &keys_, spool_);
    rec.setQueues(jq_.get(), rq_.get());
    rec.readJobQueue();
    EXPECT_EQ(sent, (std::vector<std::string>{"subhost.1.0:55", "subhost.1.1:17:nodeB"}));
}

TEST(RecoveryPaths, SpoolNames) {
    EXPECT_EQ(ScheddRecovery::jcfPath("/s", 7), "/s/job000007.jcf");
    EXPECT_EQ(ScheddRecovery::executablePath("/s", 7, 0), "/s/job000007.ickpt.0");
    EXPECT_EQ(ScheddRecovery::checkpointPath("/s", 1234567, 3), "/s/job1234567.ckpt.3");
    int key = 0;
    EXPECT_TRUE(ScheddRecovery::parseJobSpoolName("job1234567.ckpt.3", &key));
    EXPECT_EQ(key, 1234567);
}

} // namespace
