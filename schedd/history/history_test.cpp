// The job history file: one record per ended step holding the job with
// that one step, synced and read back; failures, shut-down and the
// transfer bracket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include "schedd/history/HistoryFile.h"
#include "schedd/model/schedd_test_util.h"
#include "tqrapi/job/HistoryRecords.h"

namespace {

class HistoryFileTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        char tmpl[] = "/tmp/tq_history_XXXXXX";
        dir_ = mkdtemp(tmpl);
        flags_ = HistoryEnv::ACCT_JOBS;
        env_.acctFlags = &flags_;
        env_.writeFailed = &failed_;
        env_.shuttingDown = [this] { return down_; };
        env_.officialHostname = [] { return std::string("node1"); };
        path_ = dir_ + "/history";
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        ScheddModelTest::TearDown();
    }
    // The job's steps with their ids, state Completed and times set.
    ZmJob* endedJob(int steps) {
        std::vector<int> nums;
        for (int i = 0; i < steps; ++i) nums.push_back(i);
        ZmJob* j = makeJob("node1", 7, nums);
        j->owner = "alice";
        UiList<Step>::cursor_t cur = nullptr;
        int k = 0;
        for (Step* s = j->getFirstJobStep(cur); s; s = j->getNextJobStep(cur), ++k) {
            s->state(Step::COMPLETED, 1000 + k);
            s->dispatchTime = 900 + k;
            s->completionDate = 1000 + k;
            s->exitCode = 3 << 8;
        }
        return j;
    }
    ZmStep* stepAt(ZmJob* j, int index) {
        UiList<Step>::cursor_t cur = nullptr;
        Step* s = j->getFirstJobStep(cur);
        for (int i = 0; i < index && s; ++i) s = j->getNextJobStep(cur);
        return dynamic_cast<ZmStep*>(s);
    }
    std::vector<std::vector<std::string>> readBack() {
        std::vector<std::vector<std::string>> out;
        int n = tq_read_history(path_.c_str(), [&](Job* job) {
            std::vector<std::string> ids{job->owner.c_str()};
            UiList<Step>::cursor_t cur = nullptr;
            for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) ids.push_back(s->id().c_str());
            out.push_back(ids);
            return true;
        });
        EXPECT_EQ(n, static_cast<int>(out.size()));
        return out;
    }

    std::string dir_, path_;
    std::atomic<unsigned> flags_{0};
    std::atomic<bool> failed_{false};
    bool down_ = false;
    HistoryEnv env_;
};

TEST_F(HistoryFileTest, EachRecordHoldsTheJobWithOnlyTheRecordedStep) {
    ZmJob* j = endedJob(3);
    {
        JobHistoryFile f(path_, env_);
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_EQ(st.st_size, 0);
        f.append(stepAt(j, 1));
        f.append(stepAt(j, 2));
    }
    EXPECT_EQ(stepAt(j, 0)->historyWritten, 0);
    EXPECT_EQ(stepAt(j, 1)->historyWritten, 1);
    EXPECT_EQ(stepAt(j, 2)->historyWritten, 1);
    auto recs = readBack();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0], (std::vector<std::string>{"alice", stepAt(j, 1)->id().c_str()}));
    EXPECT_EQ(recs[1], (std::vector<std::string>{"alice", stepAt(j, 2)->id().c_str()}));
    // The readable form carries the exit status.
    tq_read_history(path_.c_str(), [](Job* job) {
        EXPECT_NE(tq_history_describe(job).find("exited 3"), std::string::npos);
        return false;
    });
    j->rel_ref("test");
}

TEST_F(HistoryFileTest, AFileThatCannotBeOpenedDisablesAccountingOnce) {
    ZmJob* j = endedJob(2);
    path_ = dir_ + "/gone/history";
    JobHistoryFile f(path_, env_);
    EXPECT_EQ(f.descriptor(), nullptr);
    clearLog();
    f.append(stepAt(j, 0));
    EXPECT_EQ(stepAt(j, 0)->historyWritten, 0);
    EXPECT_EQ(flags_.load() & HistoryEnv::ACCT_JOBS, 0u);
    EXPECT_TRUE(failed_.load());
    EXPECT_EQ(f.acctEnabled(), 0);
    EXPECT_EQ(logged("to history file FAILED, errno = 2"), 1);
    j->rel_ref("test");
}

// Whatever was planted under the history file's name, the schedd opens
// and changes nothing else: not a link's target, not a second name of
// another file, and it does not wait on a FIFO.  A plain file of its own is
// opened and gets the history mode.
TEST_F(HistoryFileTest, APlantedNameIsNeitherOpenedNorChanged) {
    const std::string victim = dir_ + "/victim";
    struct Case {
        const char* what;
        std::function<int()> plant;
        bool opened;
    } cases[] = {
        {"a symbolic link", [&] { return symlink(victim.c_str(), path_.c_str()); }, false},
        {"a hard link", [&] { return link(victim.c_str(), path_.c_str()); }, false},
        {"a FIFO", [&] { return mkfifo(path_.c_str(), 0644); }, false},
        {"a plain file", [&] {
             int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             return fd < 0 ? -1 : ::close(fd);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path_);
        std::filesystem::remove(victim);
        { std::ofstream(victim) << "secret"; }
        ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
        ASSERT_EQ(c.plant(), 0);
        JobHistoryFile f(path_, env_);
        EXPECT_EQ(f.descriptor() != nullptr, c.opened);
        struct stat st {};
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "the victim's mode changed";
        EXPECT_EQ(std::filesystem::file_size(victim), 6u);
        if (c.opened) {
            ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0660u);
        }
    }
}

TEST_F(HistoryFileTest, AFailureDuringShutdownLeavesAccountingOn) {
    ZmJob* j = endedJob(1);
    JobHistoryFile f(path_, env_);
    down_ = true;
    f.append(stepAt(j, 0));
    EXPECT_EQ(stepAt(j, 0)->historyWritten, 0);
    EXPECT_EQ(f.acctEnabled(), 1);
    EXPECT_FALSE(failed_.load());
    j->rel_ref("test");
}

TEST_F(HistoryFileTest, TransferBracketOnEmptyAndFullFile) {
    ZmJob* j = endedJob(1);
    JobHistoryFile f(path_, env_);
    EXPECT_EQ(f.init(), -1);
    f.complete(0);
    f.append(stepAt(j, 0));
    EXPECT_EQ(f.init(), 1);
    f.complete(1);
    EXPECT_EQ(std::filesystem::file_size(path_), 0u);
    // Accounting off: complete closes the file but the object stays.
    flags_.store(0);
    EXPECT_EQ(f.init(), -1);
    f.complete(0);
    EXPECT_EQ(f.descriptor(), nullptr);
    j->rel_ref("test");
}

TEST_F(HistoryFileTest, ABrokenTailIsReportedAfterTheWholeRecords) {
    ZmJob* j = endedJob(1);
    {
        JobHistoryFile f(path_, env_);
        f.append(stepAt(j, 0));
    }
    std::ofstream(path_, std::ios::app) << std::string("\x80\x00\x01\x00", 4) << "abc";
    int seen = 0;
    EXPECT_EQ(tq_read_history(path_.c_str(), [&](Job*) { return ++seen, true; }), -1);
    EXPECT_EQ(seen, 1);
    j->rel_ref("test");
}

// A reader of a growing file counts on from where it stopped: a record
// being written (here a first fragment, then its last) is counted once it
// stands whole, never before and never twice.
TEST_F(HistoryFileTest, CountingOnFromTheLastWholeRecord) {
    ZmJob* j = endedJob(2);
    {
        JobHistoryFile f(path_, env_);
        f.append(stepAt(j, 0));
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    off_t at = 0;
    bool broken = true;
    EXPECT_EQ(tq_count_history_records(fd, &at, &broken), 1);
    EXPECT_FALSE(broken);
    const off_t whole = at;
    std::ofstream(path_, std::ios::app) << std::string("\x00\x00\x00\x02", 4) << "ab";
    EXPECT_EQ(tq_count_history_records(fd, &at, &broken), 0);
    EXPECT_TRUE(broken) << "the file ends inside a record";
    EXPECT_EQ(at, whole);
    std::ofstream(path_, std::ios::app) << std::string("\x80\x00\x00\x01", 4) << "c";
    EXPECT_EQ(tq_count_history_records(fd, &at, &broken), 1);
    EXPECT_FALSE(broken);
    EXPECT_EQ(tq_count_history_records(fd, &at, &broken), 0);
    {
        JobHistoryFile f(path_, env_);
        f.append(stepAt(j, 1));
    }
    EXPECT_EQ(tq_count_history_records(fd, &at, &broken), 1);
    ::close(fd);
    j->rel_ref("test");
}

TEST(HistoryPermission, Modes) {
    struct Case {
        const char* text;
        int mode;
    } cases[] = {{"", 0660}, {"640", 0640}, {"0600", 0600}, {"0666", -1}, {"4660", -1}, {"rw", -1}, {"66", -1}};
    for (const Case& c : cases) EXPECT_EQ(historyPermissionMode(c.text), c.mode) << c.text;
}

TEST(HistoryAccounting, EachFileReadsItsOwnBit) {
    std::atomic<unsigned> flags{HistoryEnv::ACCT_RESERVATIONS};
    HistoryEnv env;
    env.acctFlags = &flags;
    JobHistoryFile jf("/nonexistent-dir/h", env);
    ReservationHistoryFile rf("/nonexistent-dir/r", env, [](Context*) { return std::vector<std::string>(); });
    EXPECT_EQ(jf.acctEnabled(), 0);
    EXPECT_EQ(rf.acctEnabled(), 1);
    flags.store(HistoryEnv::ACCT_JOBS);
    EXPECT_EQ(jf.acctEnabled(), 1);
    EXPECT_EQ(rf.acctEnabled(), 0);
}

}  // namespace
