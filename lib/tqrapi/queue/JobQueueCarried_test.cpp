// The small spool files a new job carries in its queue record: stored in the
// job's own journal entry, read back after a reopen and after kill -9, let go
// only once the files that hold them are on disk, and gone with the job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/queue/QueueTestUtil.h"

namespace {

using tq::queue::testing::makeJob;
using tq::queue::testing::readFile;
using tq::queue::testing::TempDir;
using tq::queue::testing::writeFile;

std::vector<CarriedFile> filesOf(int key) {
    std::vector<CarriedFile> f(3);
    f[0] = {CarriedFile::kExecutable, 0, "#!/bin/sh\necho " + std::to_string(key) + "\n"};
    f[1] = {CarriedFile::kExecutable, 1, std::string(5000, char('a' + key % 26))};
    f[2] = {CarriedFile::kCommandFile, 0, "executable = ./w.sh\nqueue\n"};
    return f;
}

std::map<int, std::vector<CarriedFile>> carriedIn(JobQueue& q) {
    std::map<int, std::vector<CarriedFile>> out;
    EXPECT_GE(q.scanCarried([&](int key, std::vector<CarriedFile>& files) {
        out[key] = files;
        return 0;
    }),
              0);
    return out;
}

bool same(const std::vector<CarriedFile>& a, const std::vector<CarriedFile>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].index != b[i].index || a[i].bytes != b[i].bytes) return false;
    return true;
}

class CarriedFilesTest : public ::testing::Test {
protected:
    std::unique_ptr<JobQueue> open() {
        return std::make_unique<JobQueue>(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
    }
    // Stores job `key` with its files carried, synced as the intake does.
    void storeCarrying(JobQueue& q, int key) {
        Job* j = makeJob(key);
        std::vector<CarriedFile> files = filesOf(key);
        uint64_t ticket = 0;
        ASSERT_EQ(q.storeUnsynced(*j, &ticket, &files), 0);
        ASSERT_EQ(q.sync(ticket), 0);
        j->rel_ref("test");
    }
    // Writes the job's files into the scratch directory; their paths.
    std::vector<std::string> writeOut(int key) {
        std::vector<std::string> paths;
        for (const CarriedFile& f : filesOf(key)) {
            paths.push_back(
                dir.file("job" + std::to_string(key) + "." + std::to_string(f.kind) + "." + std::to_string(f.index)));
            writeFile(paths.back(), f.bytes);
        }
        return paths;
    }
    TempDir dir;
    std::string path = dir.file("job_queue");
};

// The record goes into the job's own journal entry: after a reopen (and so
// after a kill, which leaves the journal as written) the job and its files
// come back together; a job stored without files carries none, and a
// rewrite of the job keeps what it carries.
TEST_F(CarriedFilesTest, TheFilesTravelInTheJobsEntryAndReadBackWithIt) {
    {
        auto q = open();
        const uint64_t commits = q->store_().stats().commits;
        storeCarrying(*q, 3);
        EXPECT_EQ(q->store_().stats().commits, commits + 1) << "one journal entry for the job and its files";
        Job* plain = makeJob(4);
        ASSERT_EQ(q->store(*plain), 0);
        ASSERT_EQ(q->update(*plain), 0);
        plain->rel_ref("test");
        Job* again = q->fetch(3);
        ASSERT_NE(again, nullptr);
        ASSERT_EQ(q->store(*again), 0); // a rewrite of the job and its steps
        again->rel_ref("test");
    }
    auto q = open();
    auto carried = carriedIn(*q);
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_TRUE(same(carried[3], filesOf(3)));
    Job* j = q->fetch(3);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->steps().size(), 2);
    j->rel_ref("test");
    // The job's end takes the record with it.
    ASSERT_EQ(q->terminate(3), 0);
    EXPECT_TRUE(carriedIn(*q).empty());
    EXPECT_FALSE(q->store_().contains(tq::queue::carriedKey(3)));
}

// The copy goes only once every file is synced: a file that is missing while
// its job is stored, or a link under its name, keeps the copy; a file that
// went with its job leaves nothing behind.  The close finishes what was
// handed over.
TEST_F(CarriedFilesTest, TheCopyGoesOnlyOnceItsFilesAreSynced) {
    struct Case {
        const char* what;
        int key;
        void (*spoil)(const std::vector<std::string>& paths);
        bool terminated; // the job ended before its files were synced
        bool kept;
    };
    const std::vector<Case> cases = {
        {"every file written", 1, [](const std::vector<std::string>&) {}, false, false},
        {"a file missing", 2, [](const std::vector<std::string>& p) { ::unlink(p[1].c_str()); }, false, true},
        {"a link under a name", 3,
         [](const std::vector<std::string>& p) {
             ::unlink(p[2].c_str());
             ASSERT_EQ(::symlink(p[0].c_str(), p[2].c_str()), 0);
         },
         false, true},
        {"the job ended, its files removed", 4,
         [](const std::vector<std::string>& p) {
             for (const std::string& f : p) ::unlink(f.c_str());
         },
         true, false},
    };
    {
        auto q = open();
        for (const Case& c : cases) {
            storeCarrying(*q, c.key);
            std::vector<std::string> paths = writeOut(c.key);
            c.spoil(paths);
            if (c.terminated) {
                ASSERT_EQ(q->terminate(c.key), 0);
            }
            q->releaseCarried(c.key, paths);
        }
        q->flushCarried();
        auto carried = carriedIn(*q);
        for (const Case& c : cases) EXPECT_EQ(carried.count(c.key) == 1, c.kept) << c.what;
        // Handed over and closed at once: the close syncs and drops it.
        storeCarrying(*q, 5);
        q->releaseCarried(5, writeOut(5));
    }
    auto q = open();
    auto carried = carriedIn(*q);
    for (const Case& c : cases) {
        EXPECT_EQ(carried.count(c.key) == 1, c.kept) << c.what << ", after a reopen";
        EXPECT_EQ(q->store_().contains(tq::queue::jobKey(c.key)), !c.terminated) << c.what;
    }
    EXPECT_EQ(carried.count(5), 0u) << "the close finished the release";
}

// While jobs keep being handed over their copies wait for a pause; once the
// hand-overs stop, the release goes on its own, with neither a flush nor a
// close to ask for it.  (Bounded wait: the test fails, it does not hang.)
TEST_F(CarriedFilesTest, CopiesGoOnTheirOwnOnceHandOversPause) {
    auto q = open();
    for (int key = 1; key <= 40; ++key) {
        storeCarrying(*q, key);
        q->releaseCarried(key, writeOut(key));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(JobQueue::kReleaseMostMs / 1000 + 20);
    while (!carriedIn(*q).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(carriedIn(*q).empty()) << "the copies are still in the records";
    for (int key = 1; key <= 40; ++key) EXPECT_TRUE(q->store_().contains(tq::queue::jobKey(key))) << key;
}

// A record that does not hold a list of files is skipped, never half read.
TEST_F(CarriedFilesTest, BytesThatAreNoRecordAreRefused) {
    const std::string good = JobQueue::encodeCarried(filesOf(7));
    std::vector<CarriedFile> out;
    ASSERT_TRUE(JobQueue::decodeCarried(good, &out));
    EXPECT_TRUE(same(out, filesOf(7)));
    ASSERT_TRUE(JobQueue::decodeCarried(JobQueue::encodeCarried({}), &out));
    EXPECT_TRUE(out.empty());
    auto with = [&](size_t at, uint32_t v) {
        std::string b = good;
        std::string w;
        tq::queue::putU32(w, v);
        b.replace(at, 4, w);
        return b;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"cut in the header", good.substr(0, 6)},
        {"cut in a file", good.substr(0, good.size() - 3)},
        {"a byte more", good + "x"},
        {"another magic", with(0, 0x31435155u)},
        {"a count past the files", with(4, 4)},
        {"a huge count", with(4, 1u << 30)},
        {"an unknown kind", with(8, 9)},
        {"a job command file of position 1", with(8 + 12 + filesOf(7)[0].bytes.size() + 12 + 5000 + 4, 1)},
        {"a length past the end", with(16, 1u << 31)},
    };
    for (const Case& c : cases) EXPECT_FALSE(JobQueue::decodeCarried(c.bytes, &out)) << c.what;
    // Stored as a record, such bytes are reported and skipped by the scan.
    auto q = open();
    storeCarrying(*q, 8);
    ASSERT_EQ(q->store_().put(tq::queue::carriedKey(9), "TQC1junk"), tq::queue::QueueStore::kOk);
    auto carried = carriedIn(*q);
    EXPECT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried.count(8), 1u);
}

// A writer killed at any moment of the intake's cycle (store with the files,
// sync, write the files, hand them over, the queue's thread syncing and
// dropping): every job acknowledged is there after the reopen, and either
// its record still carries its files or the files are whole on disk.
TEST_F(CarriedFilesTest, KilledWriterLosesNoFileOfAnAcknowledgedJob) {
    for (int round = 0; round < 4; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(fds[0]);
            auto q = open();
            for (int key = 1 + round * 10000;; ++key) {
                Job* j = makeJob(key);
                std::vector<CarriedFile> files = filesOf(key);
                uint64_t ticket = 0;
                if (q->storeUnsynced(*j, &ticket, &files) != 0 || q->sync(ticket) != 0) ::_exit(2);
                j->rel_ref("child");
                if (::write(fds[1], &key, sizeof key) != sizeof key) ::_exit(3);
                q->releaseCarried(key, writeOut(key));
            }
        }
        ::close(fds[1]);
        // The kill comes a while after the first job was acknowledged.
        int last = 0, k = 0;
        if (::read(fds[0], &k, sizeof k) == sizeof k) last = k;
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 120 * round));
        ::kill(pid, SIGKILL);
        int st = 0;
        ::waitpid(pid, &st, 0);
        while (::read(fds[0], &k, sizeof k) == sizeof k) last = k;
        ::close(fds[0]);
        ASSERT_GT(last, round * 10000) << "round " << round << ": the writer acknowledged no job";
        auto q = open();
        auto carried = carriedIn(*q);
        int dropped = 0;
        for (int key = 1 + round * 10000; key <= last; ++key) {
            SCOPED_TRACE("round " + std::to_string(round) + " key " + std::to_string(key));
            ASSERT_TRUE(q->store_().contains(tq::queue::jobKey(key)));
            if (carried.count(key)) {
                EXPECT_TRUE(same(carried[key], filesOf(key)));
                continue;
            }
            ++dropped;
            for (const CarriedFile& f : filesOf(key))
                EXPECT_EQ(readFile(dir.file("job" + std::to_string(key) + "." + std::to_string(f.kind) + "." +
                                            std::to_string(f.index))),
                          f.bytes);
        }
        for (const auto& [key, files] : carried) EXPECT_TRUE(q->store_().contains(tq::queue::jobKey(key))) << key;
        std::printf("round %d: %d jobs acknowledged, %d of them with their copies dropped\n", round,
                    last - round * 10000, dropped);
    }
}

} // namespace
