// The job history file: one record per ended step holding the job with
// that one step, synced and read back; failures (a record is never left
// half written), damaged files, shut-down and the transfer bracket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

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

    std::string fileBytes() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A fragment header of record marking.
    static std::string header(size_t length, bool last) {
        const uint32_t w = static_cast<uint32_t>(length) | (last ? 0x80000000u : 0);
        return std::string{char(w >> 24), char(w >> 16), char(w >> 8), char(w)};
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

// Step ends on many threads at once: their appends share syncs, yet every
// one returns with its own record whole in the file and its mark set, and no
// record is torn or lost between the writes of the others.
TEST_F(HistoryFileTest, ConcurrentEndsShareSyncsAndEachRecordIsWritten) {
    constexpr int kThreads = 16, kEach = 8;
    std::vector<ZmJob*> jobs;
    for (int i = 0; i < kThreads * kEach; ++i) {
        ZmJob* j = makeJob("node1", 100 + i, {0});
        j->owner = "alice";
        stepAt(j, 0)->state(Step::COMPLETED, 1000);
        jobs.push_back(j);
    }
    std::set<std::string> want;
    for (ZmJob* j : jobs) want.insert(stepAt(j, 0)->id().c_str());
    {
        JobHistoryFile f(path_, env_);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < kEach; ++k) {
                    ZmStep* s = stepAt(jobs[t * kEach + k], 0);
                    f.append(s);
                    // Marked only once durable, and before append returns.
                    EXPECT_EQ(s->historyWritten, 1);
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(f.recordsSynced(), static_cast<uint64_t>(kThreads * kEach));
        EXPECT_LE(f.groupSyncs(), static_cast<uint64_t>(kThreads * kEach));
    }
    std::set<std::string> got;
    for (const auto& r : readBack()) {
        ASSERT_EQ(r.size(), 2u);
        got.insert(r[1]);
    }
    EXPECT_EQ(got, want);
    off_t whole = 0;
    const int fd = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(tq_history_torn_tail(fd, &whole));
    close(fd);
    for (ZmJob* j : jobs) j->rel_ref("test");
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
        {"a plain file",
         [&] {
             int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             return fd < 0 ? -1 : ::close(fd);
         },
         true},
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
    const off_t whole = static_cast<off_t>(std::filesystem::file_size(path_));
    std::ofstream(path_, std::ios::app) << std::string("\x80\x00\x01\x00", 4) << "abc";
    int seen = 0;
    std::vector<std::pair<off_t, off_t>> damage;
    EXPECT_EQ(tq_read_history(
                  path_.c_str(), [&](Job*) { return ++seen, true; },
                  [&](off_t at, off_t len) { damage.emplace_back(at, len); }),
              1);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(damage, (std::vector<std::pair<off_t, off_t>>{{whole, 7}}));
    j->rel_ref("test");
}

// A reader of a growing file counts on from where it stopped: a record
// being written (here its first fragment, then its last) is counted once it
// stands whole, never before and never twice.
TEST_F(HistoryFileTest, CountingOnFromTheLastWholeRecord) {
    ZmJob* j = endedJob(3);
    {
        JobHistoryFile f(path_, env_);
        f.append(stepAt(j, 0));
        f.append(stepAt(j, 2));
    }
    // The second record again, as two fragments.
    const std::string bytes = fileBytes();
    const off_t whole = static_cast<off_t>(bytes.size()) / 2;
    const std::string body = bytes.substr(whole + 4);
    ASSERT_GT(body.size(), 8u);
    const std::string first = header(8, false) + body.substr(0, 8);
    const std::string last = header(body.size() - 8, true) + body.substr(8);
    std::filesystem::resize_file(path_, whole);

    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    off_t at = 0;
    bool broken = true;
    EXPECT_EQ(tq_count_history_records(fd, &at, &broken), 1);
    EXPECT_FALSE(broken);
    EXPECT_EQ(at, whole);
    std::ofstream(path_, std::ios::app) << first;
    EXPECT_EQ(tq_count_history_records(fd, &at, &broken), 0);
    EXPECT_TRUE(broken) << "the file ends inside a record";
    EXPECT_EQ(at, whole);
    std::ofstream(path_, std::ios::app) << last;
    EXPECT_EQ(tq_count_history_records(fd, &at, &broken), 1);
    EXPECT_FALSE(broken);
    EXPECT_EQ(tq_count_history_records(fd, &at, &broken), 0);
    {
        JobHistoryFile f(path_, env_);
        f.append(stepAt(j, 1));
    }
    EXPECT_EQ(tq_count_history_records(fd, &at, &broken), 1);
    ::close(fd);
    EXPECT_EQ(readBack().size(), 3u) << "a record of two fragments reads back whole";
    j->rel_ref("test");
}

// Damage inside the file: each reader says where it starts and goes on
// with the next whole record.  The file holds five records A..E; the
// damage replaces or cuts record C (or comes between B and C).
TEST_F(HistoryFileTest, ReadersSkipDamageAndGoOnWithTheNextWholeRecord) {
    ZmJob* j = endedJob(5);
    {
        JobHistoryFile f(path_, env_);
        for (int i = 0; i < 5; ++i) f.append(stepAt(j, i));
    }
    const std::string good = fileBytes();
    const size_t rec = good.size() / 5;
    ASSERT_EQ(rec * 5, good.size()) << "the records of equal steps have one size";
    const std::string A = good.substr(0, rec), B = good.substr(rec, rec), C = good.substr(2 * rec, rec),
                      D = good.substr(3 * rec, rec), E = good.substr(4 * rec, rec);
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int> steps; // the steps read back
        off_t damageAt;
        off_t damageLength;
        bool framing = true; // the damage breaks the framing (the counting reader sees only that)
    } cases[] = {
        {"a record cut inside its body, the next appended after it",
         A + B + C.substr(0, rec / 2) + D + E,
         {0, 1, 3, 4},
         off_t(2 * rec),
         off_t(rec / 2)},
        {"a record cut inside its header", A + B + C.substr(0, 2) + D + E, {0, 1, 3, 4}, off_t(2 * rec), 2},
        {"only a header", A + B + C.substr(0, 4) + D + E, {0, 1, 3, 4}, off_t(2 * rec), 4},
        {"stray bytes between two records",
         A + B + std::string(37, '\x7f') + C + D + E,
         {0, 1, 2, 3, 4},
         off_t(2 * rec),
         37},
        {"a record whose body is overwritten",
         A + B + C.substr(0, 8) + std::string(rec - 8, '\xff') + D + E,
         {0, 1, 3, 4},
         off_t(2 * rec),
         off_t(rec),
         false},
        {"the first record cut", A.substr(0, rec - 3) + B + C + D + E, {1, 2, 3, 4}, 0, off_t(rec - 3)},
        {"the last record cut", A + B + C + D + E.substr(0, rec - 1), {0, 1, 2, 3}, off_t(4 * rec), off_t(rec - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(path_, std::ios::trunc | std::ios::binary);
            out << c.bytes;
        }
        std::vector<int> steps;
        std::vector<std::pair<off_t, off_t>> damage;
        const int n = tq_read_history(
            path_.c_str(),
            [&](Job* job) {
                UiList<Step>::cursor_t cur = nullptr;
                Step* s = job->getFirstJobStep(cur);
                for (int i = 0; i < 5; ++i)
                    if (s && s->id() == stepAt(j, i)->id()) steps.push_back(i);
                return true;
            },
            [&](off_t at, off_t len) { damage.emplace_back(at, len); });
        EXPECT_EQ(n, static_cast<int>(c.steps.size()));
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(damage, (std::vector<std::pair<off_t, off_t>>{{c.damageAt, c.damageLength}}));

        // The counting reader agrees on the records behind the damage.
        if (!c.framing) continue;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        off_t at = 0;
        bool broken = false;
        std::vector<off_t> where;
        const long counted = tq_count_history_records(fd, &at, &broken, [&](off_t o, off_t) { where.push_back(o); });
        ::close(fd);
        const bool tail = c.damageAt + c.damageLength == static_cast<off_t>(c.bytes.size());
        EXPECT_EQ(counted, static_cast<long>(c.steps.size()));
        EXPECT_EQ(broken, tail);
        EXPECT_EQ(where, tail ? std::vector<off_t>{} : std::vector<off_t>{c.damageAt});
    }
    j->rel_ref("test");
}

// An append that fails part-way (here the file size limit, which lets a
// write stop in the middle, as a full disk does) leaves nothing of its
// record behind: the next append, once accounting is on again, follows
// the last whole record.
TEST_F(HistoryFileTest, AnAppendThatFailsPartWayIsCutBack) {
    ZmJob* j = endedJob(3);
    std::signal(SIGXFSZ, SIG_IGN);
    for (off_t room : {off_t(2), off_t(60), off_t(-1)}) {
        SCOPED_TRACE(room);
        std::filesystem::remove(path_);
        flags_.store(HistoryEnv::ACCT_JOBS);
        for (int i = 0; i < 3; ++i) stepAt(j, i)->historyWritten = 0;
        JobHistoryFile f(path_, env_);
        f.append(stepAt(j, 0));
        const off_t whole = static_cast<off_t>(std::filesystem::file_size(path_));
        // room -1: the limit one byte short of the whole record.
        struct rlimit saved {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit lim = saved;
        lim.rlim_cur = static_cast<rlim_t>(whole + (room < 0 ? whole - 1 : room));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        clearLog();
        f.append(stepAt(j, 1));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(static_cast<off_t>(std::filesystem::file_size(path_)), whole);
        EXPECT_EQ(stepAt(j, 1)->historyWritten, 0);
        EXPECT_EQ(f.acctEnabled(), 0);
        EXPECT_EQ(logged("to history file FAILED"), 1);
        EXPECT_EQ(logged("is cut back to its last whole record"), 1);
        flags_.store(HistoryEnv::ACCT_JOBS);
        f.append(stepAt(j, 2));
        auto recs = readBack();
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[1][1], stepAt(j, 2)->id().c_str());
    }
    j->rel_ref("test");
}

// A file left ending inside a record (a schedd killed during a write) is
// cut back when it is opened for the next records.
TEST_F(HistoryFileTest, AFileEndingInsideARecordIsMendedAtTheStart) {
    ZmJob* j = endedJob(3);
    {
        JobHistoryFile f(path_, env_);
        f.append(stepAt(j, 0));
        f.append(stepAt(j, 1));
    }
    const std::string bytes = fileBytes();
    std::filesystem::resize_file(path_, bytes.size() - 5);
    clearLog();
    {
        JobHistoryFile f(path_, env_);
        EXPECT_EQ(logged("ends inside a record"), 1);
        EXPECT_EQ(std::filesystem::file_size(path_), bytes.size() / 2);
        f.append(stepAt(j, 2));
    }
    int damaged = 0;
    std::vector<std::string> ids;
    tq_read_history(
        path_.c_str(),
        [&](Job* job) {
            UiList<Step>::cursor_t cur = nullptr;
            ids.push_back(job->getFirstJobStep(cur)->id().c_str());
            return true;
        },
        [&](off_t, off_t) { ++damaged; });
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(ids, (std::vector<std::string>{stepAt(j, 0)->id().c_str(), stepAt(j, 2)->id().c_str()}));
    j->rel_ref("test");
}

// Only the start of a record is cut: a file whose end is something else
// (a path that names another file, bytes a reader reports as damage) keeps
// every byte.
TEST_F(HistoryFileTest, AnEndThatIsNoRecordStartIsNeverCut) {
    ZmJob* j = endedJob(1);
    {
        JobHistoryFile f(path_, env_);
        f.append(stepAt(j, 0));
    }
    const std::string record = fileBytes();
    const std::string text = "root:x:0:0:root:/root:/bin/bash\n";
    for (const std::string& bytes : {text, record + text, record + std::string(9, '\xff')}) {
        {
            std::ofstream out(path_, std::ios::trunc | std::ios::binary);
            out << bytes;
        }
        { JobHistoryFile f(path_, env_); }
        EXPECT_EQ(fileBytes(), bytes);
    }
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

} // namespace
