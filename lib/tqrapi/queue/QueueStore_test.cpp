#include "tqrapi/queue/QueueStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <map>
#include <memory>

#include "tqrapi/queue/QueueErrors.h"
#include "tqrapi/queue/QueueJournal.h"
#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/queue/QueueTestUtil.h"

namespace tq::queue {
namespace {

using testing::fileSizeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr int kRw = O_RDWR | O_CREAT;

class QueueStoreTest : public ::testing::Test {
protected:
    std::string base() const { return dir_.file("job_queue"); }
    std::unique_ptr<QueueStore> open(int flags = kRw) { return std::make_unique<QueueStore>(base(), flags, 0660); }
    // Every record except the header, read through scan.
    static std::map<std::string, std::string> all(QueueStore& q, QueueStore::ScanStats* st = nullptr) {
        std::map<std::string, std::string> out;
        q.scan(
            "",
            [&](std::string_view k, std::string_view v) {
                if (k != kHeaderKey) out.emplace(k, v);
                return 0;
            },
            st);
        return out;
    }
    TempDir dir_;
};

// ------------------------------------------------------------ round trips

enum class Reload { None, Reopen, CompressReopen };

class RoundTripTest : public QueueStoreTest, public ::testing::WithParamInterface<Reload> {
protected:
    void reload(std::unique_ptr<QueueStore>& q) {
        if (GetParam() == Reload::None) return;
        if (GetParam() == Reload::CompressReopen) {
            ASSERT_EQ(q->compress(), QueueStore::kOk);
        }
        q.reset();
        q = open();
    }
};

TEST_P(RoundTripTest, StoreFetchUpdateErase) {
    auto q = open();
    std::string big(70000, 'x');
    big[12345] = '\0'; // payloads are bytes, not text
    ASSERT_EQ(q->put("Fgroup", "one"), 0);
    ASSERT_EQ(q->put("R7", big), 0);
    ASSERT_EQ(q->put("Fempty", ""), 0);
    ASSERT_EQ(q->put("Fgone", "soon"), 0);
    ASSERT_EQ(q->put("Fgroup", "two"), 0); // update
    ASSERT_EQ(q->erase("Fgone"), 0);
    ASSERT_EQ(q->erase("Fnever"), 0); // erasing a missing key is not an error
    reload(q);

    std::string v;
    EXPECT_EQ(q->fetch("Fgroup", &v), QueueStore::kOk);
    EXPECT_EQ(v, "two");
    EXPECT_EQ(q->fetch("R7", &v), QueueStore::kOk);
    EXPECT_EQ(v, big);
    EXPECT_EQ(q->fetch("Fempty", &v), QueueStore::kOk);
    EXPECT_EQ(v, "");
    EXPECT_EQ(q->fetch("Fgone", &v), QueueStore::kNotFound);
    EXPECT_FALSE(q->contains("Fgone"));
    EXPECT_EQ(all(*q).size(), 3u);
}

TEST_P(RoundTripTest, JobsWithSteps) {
    auto q = open();
    ASSERT_EQ(q->storeJob(10, "job10", {"s0", "s1", "s2"}), 0);
    ASSERT_EQ(q->storeJob(2, "job2", {"a0"}), 0);
    ASSERT_EQ(q->storeJob(100, "job100", {}), 0);
    ASSERT_EQ(q->storeJob(5, "job5", {"x0", "x1"}), 0);
    // Storing a job again replaces its steps: the third step of job 10 goes.
    ASSERT_EQ(q->storeJob(10, "job10b", {"t0", "t1"}), 0);
    ASSERT_EQ(q->updateStep(2, 11, "a11"), 0);
    ASSERT_EQ(q->updateStep(2, 3, "a3"), 0);
    ASSERT_EQ(q->updateJob(2, "job2b"), 0);
    ASSERT_EQ(q->terminateJob(5), 0);
    reload(q);

    std::vector<std::string> seen;
    ASSERT_EQ(q->scanJobs([&](int key, std::string_view job, const std::vector<QueueStore::StepRecord>& steps) {
        std::string line = std::to_string(key);
        line.append("=").append(job).append(":");
        for (const auto& s : steps) line.append(" ").append(std::to_string(s.index)).append("/").append(s.data);
        seen.push_back(line);
        return 0;
    }),
              0);
    EXPECT_EQ(seen, (std::vector<std::string>{"2=job2b: 0/a0 3/a3 11/a11", "10=job10b: 0/t0 1/t1", "100=job100:"}));

    std::string job;
    std::vector<QueueStore::StepRecord> steps;
    EXPECT_EQ(q->fetchJob(10, &job, &steps), QueueStore::kOk);
    EXPECT_EQ(job, "job10b");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].data, "t1");
    EXPECT_EQ(q->fetchJob(5, &job, &steps), QueueStore::kNotFound);
    EXPECT_FALSE(q->contains(stepKey(5, 0)));
}

INSTANTIATE_TEST_SUITE_P(Reloads, RoundTripTest,
                         ::testing::Values(Reload::None, Reload::Reopen, Reload::CompressReopen), [](const auto& info) {
                             switch (info.param) {
                                 case Reload::None: return std::string("InMemory");
                                 case Reload::Reopen: return std::string("FromJournal");
                                 default: return std::string("FromCompressedFile");
                             }
                         });

TEST_F(QueueStoreTest, ScanOrdersNumbersByValueAndStopsWhenAsked) {
    auto q = open();
    for (const char* k : {"R10", "R9", "R100", "R1", "Rx", "Q1"}) ASSERT_EQ(q->put(k, k), 0);
    std::vector<std::string> keys;
    q->scan("R", [&](std::string_view k, std::string_view) {
        keys.emplace_back(k);
        return 0;
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"R1", "R9", "R10", "R100", "Rx"}));
    keys.clear();
    q->scan("R", [&](std::string_view k, std::string_view) {
        keys.emplace_back(k);
        return keys.size() == 2;
    });
    EXPECT_EQ(keys.size(), 2u);
}

// ------------------------------------------------------------- numbering

TEST_F(QueueStoreTest, GetClusterNeverRepeatsAcrossReopenAndCompress) {
    auto q = open();
    EXPECT_EQ(q->getCluster(), 1);
    EXPECT_EQ(q->getCluster(), 2);
    q.reset();
    q = open();
    EXPECT_EQ(q->getCluster(), 3);
    EXPECT_EQ(q->setCluster(10), 0);
    EXPECT_EQ(q->getCluster(), 11);
    EXPECT_EQ(q->setCluster(4), 0); // lower: no effect
    EXPECT_EQ(q->getCluster(), 12);
    ASSERT_EQ(q->compress(), 0);
    q.reset();
    q = open();
    EXPECT_EQ(q->getCluster(), 13);
}

// One write reserves a block of numbers; a crash skips the rest of the
// block, a close gives it back, and a failing file shows at the next draw.
TEST_F(QueueStoreTest, NumbersComeInBlocksThatNeverRepeatAfterACrash) {
    constexpr int kBlock = QueueStore::kNumberBlock;
    {
        auto q = open();
        const uint64_t syncs0 = q->stats().syncs;
        for (int i = 1; i <= kBlock + 1; ++i) ASSERT_EQ(q->getCluster(), i);
        // The first draw and the first one past the block went to the disk.
        EXPECT_EQ(q->stats().syncs - syncs0, 2u);
    }
    // A clean close: numbering goes on without a gap.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The process ends without closing the store, as after kill -9.
        QueueStore q(base(), kRw, 0660);
        bool ok = q.getCluster() == kBlock + 2 && q.getCluster() == kBlock + 3;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the numbers before the crash were not consecutive";
    auto q = open();
    const int after = q->getCluster();
    EXPECT_GT(after, kBlock + 3) << "a number handed out before the crash came again";
    EXPECT_LE(after, 2 * kBlock + 2);
    // While the file fails, no draw is answered from the block.
    q->failNextWrites(1);
    EXPECT_EQ(q->getCluster(), -1);
    q->failNextWrites(1);
    EXPECT_EQ(q->getCluster(), -1);
    EXPECT_GT(q->getCluster(), after);
}

// The scan reads the journal once; a fold and new changes made during the
// scan are what the later jobs of the scan show.
TEST_F(QueueStoreTest, ScanSeesChangesMadeWhileItRuns) {
    auto q = open();
    for (int k = 1; k <= 3; ++k) ASSERT_EQ(q->storeJob(k, "old" + std::to_string(k), {"s"}), 0);
    std::map<int, std::string> seen;
    QueueStore::ScanStats st;
    ASSERT_EQ(q->scanJobs(
                  [&](int key, std::string_view job, const std::vector<QueueStore::StepRecord>&) {
                      seen[key] = std::string(job);
                      if (key == 1) {
                          // The fold empties the journal; the new entries start
                          // at its beginning again, where the old bytes were.
                          EXPECT_EQ(q->compress(), QueueStore::kOk);
                          EXPECT_EQ(q->storeJob(3, "new3", {"t"}), QueueStore::kOk);
                          EXPECT_EQ(q->updateJob(2, "new2"), QueueStore::kOk);
                      }
                      return 0;
                  },
                  &st),
              QueueStore::kOk);
    EXPECT_EQ(st.bad, 0u);
    EXPECT_EQ(seen[1], "old1");
    EXPECT_EQ(seen[2], "new2");
    EXPECT_EQ(seen[3], "new3");
}

// A job written without its sync is visible at once and made durable by
// the next sync of anyone; a failed sync leaves what it covered in doubt.
TEST_F(QueueStoreTest, UnsyncedStoreIsVisibleAndDurableAfterItsSync) {
    auto q = open();
    const uint64_t syncs0 = q->stats().syncs;
    uint64_t t1 = 0, t2 = 0;
    ASSERT_EQ(q->storeJobUnsynced(1, "job1", {"s0", "s1"}, &t1), QueueStore::kOk);
    ASSERT_EQ(q->storeJobUnsynced(2, "job2", {"s0"}, &t2), QueueStore::kOk);
    EXPECT_LT(t1, t2);
    EXPECT_EQ(q->stats().syncs, syncs0);
    std::string job;
    std::vector<QueueStore::StepRecord> steps;
    ASSERT_EQ(q->fetchJob(1, &job, &steps), QueueStore::kOk);
    EXPECT_EQ(job, "job1");
    EXPECT_EQ(steps.size(), 2u);
    // One sync covers both; the second asks nothing of the disk.
    EXPECT_EQ(q->sync(t2), QueueStore::kOk);
    EXPECT_EQ(q->sync(t1), QueueStore::kOk);
    EXPECT_EQ(q->stats().syncs, syncs0 + 1);
    // A synced change of another writer covers an unsynced one before it.
    uint64_t t3 = 0;
    ASSERT_EQ(q->storeJobUnsynced(3, "job3", {"s0"}, &t3), QueueStore::kOk);
    ASSERT_EQ(q->put("Fshare", "x"), QueueStore::kOk);
    EXPECT_EQ(q->sync(t3), QueueStore::kOk);
    EXPECT_EQ(q->stats().syncs, syncs0 + 2);
    // A sync that fails: its change stays failed, even when the disk works
    // again, while later changes sync as usual.
    uint64_t t4 = 0, t5 = 0;
    ASSERT_EQ(q->storeJobUnsynced(4, "job4", {"s0"}, &t4), QueueStore::kOk);
    q->failNextWrites(1);
    EXPECT_EQ(q->sync(t4), QueueStore::kFailed);
    EXPECT_EQ(q->sync(t4), QueueStore::kFailed);
    ASSERT_EQ(q->storeJobUnsynced(5, "job5", {"s0"}, &t5), QueueStore::kOk);
    EXPECT_EQ(q->sync(t5), QueueStore::kOk);
    // The jobs come back after a reopen, the unsynced ones of a closed store
    // too (the close syncs them).
    uint64_t t6 = 0;
    ASSERT_EQ(q->storeJobUnsynced(6, "job6", {"s0"}, &t6), QueueStore::kOk);
    q.reset();
    q = open();
    for (int k : {1, 2, 3, 4, 5, 6}) {
        ASSERT_EQ(q->fetchJob(k, &job, &steps), QueueStore::kOk) << k;
        EXPECT_EQ(job, "job" + std::to_string(k));
    }
}

// A step's change written before its sync (the start order syncs it later):
// readers see it at once, and when its write or the sync fails it is kept and
// written again as a synced change is, without undoing a later change.
TEST_F(QueueStoreTest, AStepWrittenBeforeItsSyncIsKeptWhenItsWriteOrItsSyncFails) {
    auto q = open();
    for (int k : {1, 2, 3}) ASSERT_EQ(q->storeJob(k, "j" + std::to_string(k), {"idle"}), QueueStore::kOk);
    std::string job;
    std::vector<QueueStore::StepRecord> steps;
    auto stepOf = [&](QueueStore& s, int key) {
        EXPECT_EQ(s.fetchJob(key, &job, &steps), QueueStore::kOk) << key;
        return steps.empty() ? std::string() : steps[0].data;
    };
    uint64_t t = 0;
    ASSERT_EQ(q->updateStepUnsynced(1, 0, "pending", &t), QueueStore::kOk);
    EXPECT_EQ(stepOf(*q, 1), "pending");
    EXPECT_EQ(q->sync(t), QueueStore::kOk);

    // The write works, its sync fails: the caller hears of it (again at a
    // second wait), the store keeps the change; a later change of the record
    // wins over the kept one.
    ASSERT_EQ(q->updateStepUnsynced(3, 0, "pending", &t), QueueStore::kOk);
    q->failNextWrites(1);
    EXPECT_EQ(q->sync(t), QueueStore::kFailed);
    EXPECT_EQ(q->sync(t), QueueStore::kFailed);
    EXPECT_EQ(q->updateStep(1, 0, "running"), QueueStore::kOk);
    EXPECT_EQ(q->error(), 0);
    ASSERT_EQ(q->updateStepUnsynced(3, 0, "pending", &t), QueueStore::kOk);
    q->failNextWrites(1);
    EXPECT_EQ(q->sync(t), QueueStore::kFailed);
    EXPECT_EQ(q->updateStep(3, 0, "running"), QueueStore::kOk);

    // The write fails: kept as well.
    q->failNextWrites(1);
    EXPECT_EQ(q->updateStepUnsynced(2, 0, "pending", &t), QueueStore::kFailed);
    ASSERT_EQ(q->updateStepUnsynced(1, 0, "completed", &t), QueueStore::kOk);
    EXPECT_EQ(q->sync(t), QueueStore::kOk);
    EXPECT_EQ(q->error(), 0);

    q.reset(); // as a kill -9 leaves the files
    q = open();
    EXPECT_EQ(stepOf(*q, 1), "completed");
    EXPECT_EQ(stepOf(*q, 2), "pending");
    EXPECT_EQ(stepOf(*q, 3), "running");
}

TEST_F(QueueStoreTest, DamagedHeaderNumbersPastEveryStoredKey) {
    {
        auto q = open();
        ASSERT_EQ(q->storeJob(41, "j", {"s"}), 0);
        ASSERT_EQ(q->getCluster(), 1);
    }
    {
        // The close gave the unused numbers back; the fold puts that header
        // into the file.
        auto q = open();
        ASSERT_EQ(q->compress(), 0);
    }
    // Break the header record inside the file.
    std::string pag = readFile(base() + ".pag");
    std::string hdr = encodeRecord(kHeaderKey, encodeHeader(QueueHeader{2}));
    size_t at = pag.find(hdr);
    ASSERT_NE(at, std::string::npos);
    pag[at + hdr.size() - 1] ^= 0x40;
    writeFile(base() + ".pag", pag);
    auto q = open();
    EXPECT_EQ(q->getCluster(), 42);
}

// ---------------------------------------------------------- damaged files

// Flips one byte inside the stored payload `marker` of `file`.
void flipInside(const std::string& file, const std::string& marker) {
    std::string bytes = readFile(file);
    size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    ASSERT_EQ(bytes.find(marker, at + 1), std::string::npos) << marker;
    bytes[at + marker.size() / 2] ^= 0x01;
    writeFile(file, bytes);
}

TEST_F(QueueStoreTest, FlippedByteInCompressedFileIsReportedAndSkipped) {
    {
        auto q = open();
        for (int k = 1; k <= 5; ++k)
            ASSERT_EQ(
                q->storeJob(k, "JOB-" + std::to_string(k) + "-PAYLOAD",
                            {"STEP-" + std::to_string(k) + "-0-PAYLOAD", "STEP-" + std::to_string(k) + "-1-PAYLOAD"}),
                0);
        ASSERT_EQ(q->compress(), 0);
    }
    flipInside(base() + ".pag", "JOB-2-PAYLOAD");
    flipInside(base() + ".pag", "STEP-4-1-PAYLOAD");
    auto q = open();
    std::vector<std::string> seen;
    QueueStore::ScanStats st;
    ASSERT_EQ(q->scanJobs(
                  [&](int key, std::string_view, const std::vector<QueueStore::StepRecord>& steps) {
                      seen.push_back(std::to_string(key) + "/" + std::to_string(steps.size()));
                      return 0;
                  },
                  &st),
              0);
    EXPECT_EQ(seen, (std::vector<std::string>{"1/2", "3/2", "4/1", "5/2"}));
    EXPECT_EQ(st.bad, 2u);
    std::string v;
    EXPECT_EQ(q->fetch(jobKey(2), &v), QueueStore::kCorrupt);
    EXPECT_EQ(q->error(), 0); // a damaged record is not a spool failure
    // The damaged record can be replaced, and the store stays usable.
    ASSERT_EQ(q->updateJob(2, "JOB-2-AGAIN"), 0);
    EXPECT_EQ(q->fetch(jobKey(2), &v), QueueStore::kOk);
}

TEST_F(QueueStoreTest, DamagedJournalEntryDoesNotHideLaterOnes) {
    // One test per kind of damage in the middle of the journal.
    struct Case {
        const char* name;
        bool inHeader; // damage the entry header rather than its body
    };
    for (Case c : {Case{"body", false}, Case{"header", true}}) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::string b = d.file("q");
        {
            QueueStore q(b, kRw, 0660);
            ASSERT_EQ(q.put("Fa", "FIRST-RECORD"), 0);
            ASSERT_EQ(q.put("Fb", "SECOND-RECORD"), 0);
            ASSERT_EQ(q.put("Fc", "THIRD-RECORD"), 0);
        }
        if (c.inHeader) {
            ASSERT_TRUE(testing::damageEntryHolding(b + ".dir", "SECOND-RECORD"));
        } else {
            std::string j = readFile(b + ".dir");
            size_t at = j.find("SECOND-RECORD");
            ASSERT_NE(at, std::string::npos);
            j[at + 3] ^= 0x10;
            writeFile(b + ".dir", j);
        }
        QueueStore q(b, kRw, 0660);
        std::string v;
        EXPECT_EQ(q.fetch("Fa", &v), QueueStore::kOk);
        EXPECT_EQ(q.fetch("Fb", &v), QueueStore::kNotFound);
        EXPECT_EQ(q.fetch("Fc", &v), QueueStore::kOk);
        EXPECT_EQ(v, "THIRD-RECORD");
    }
}

TEST_F(QueueStoreTest, EntryHeadersInsideARecordNeverTakeOverTheJournal) {
    // A record whose payload carries whole journal entries with a high
    // sequence number (a job's text is the user's), and damage to the header
    // of the entry that holds it: the walk must not take the forged entries for
    // real ones, and the real entries after it must not look stale.
    std::string forgedBody;
    std::vector<OpView> views;
    ASSERT_TRUE(encodeBody({WriteBatch::Op{WriteBatch::Erase, "Fa", {}},
                            WriteBatch::Op{WriteBatch::Put, "Finjected", encodeRecord("Finjected", "EVIL")}},
                           &forgedBody, &views));
    struct Case {
        const char* name;
        std::string forged;
    };
    std::string v2 = entryHeader(uint64_t(1) << 60, forgedBody, 0) + forgedBody;
    std::string chained =
        v2 + entryHeader((uint64_t(1) << 60) + 1, forgedBody, entryChain(v2.substr(0, 28))) + forgedBody;
    std::string old = testing::olderEntryHeader(uint64_t(1) << 60, forgedBody) + forgedBody; // no chain
    for (const Case& c : {Case{"one entry", v2}, Case{"a chain of two", chained}, Case{"older form", old}}) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::string b = d.file("q");
        {
            QueueStore q(b, kRw, 0660);
            ASSERT_EQ(q.put("Fa", "FIRST"), 0);
            ASSERT_EQ(q.put("Fuser", "<<" + c.forged + ">>"), 0);
            ASSERT_EQ(q.put("Fc", "THIRD"), 0);
            ASSERT_EQ(q.put("Fd", "FOURTH"), 0);
        }
        ASSERT_TRUE(testing::damageEntryHolding(b + ".dir", "<<"));
        QueueStore q(b, kRw, 0660);
        std::string got;
        EXPECT_EQ(q.fetch("Fa", &got), QueueStore::kOk);
        EXPECT_EQ(q.fetch("Finjected", &got), QueueStore::kNotFound);
        EXPECT_EQ(q.fetch("Fuser", &got), QueueStore::kNotFound);
        ASSERT_EQ(q.fetch("Fc", &got), QueueStore::kOk);
        EXPECT_EQ(got, "THIRD");
        ASSERT_EQ(q.fetch("Fd", &got), QueueStore::kOk);
        // And later writes go on the chain: they survive the next open.
        ASSERT_EQ(q.put("Fe", "FIFTH"), 0);
    }
}

TEST_F(QueueStoreTest, ARecordFullOfForgedEntriesIsWalkedOnce) {
    // 40,000 chained entries inside one record: each is a place the walk could
    // take up again, and each must not cost a walk over all the others.
    std::string body;
    std::vector<OpView> views;
    ASSERT_TRUE(encodeBody({}, &body, &views));
    std::string forged;
    uint32_t chain = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string h = entryHeader((uint64_t(1) << 60) + uint64_t(i), body, chain);
        chain = entryChain(h);
        forged += h + body;
    }
    {
        auto q = open();
        ASSERT_EQ(q->put("Fa", "FIRST"), 0);
        ASSERT_EQ(q->put("Fuser", "<<" + forged + ">>"), 0);
        ASSERT_EQ(q->put("Fc", "THIRD"), 0);
    }
    ASSERT_TRUE(testing::damageEntryHolding(base() + ".dir", "<<"));
    const auto t0 = std::chrono::steady_clock::now();
    auto q = open();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)); // one walk per entry: ~8 s
    std::string got;
    EXPECT_EQ(q->fetch("Fuser", &got), QueueStore::kNotFound);
    ASSERT_EQ(q->fetch("Fc", &got), QueueStore::kOk);
    EXPECT_EQ(got, "THIRD");
}

TEST_F(QueueStoreTest, JournalOfTheOlderFormIsReadAndWrittenOn) {
    // Entries without a chain, as older versions wrote them.
    std::string j;
    uint64_t seq = 0;
    for (const char* k : {"Fa", "Fb"}) {
        std::string body;
        std::vector<OpView> views;
        ASSERT_TRUE(
            encodeBody({WriteBatch::Op{WriteBatch::Put, k, encodeRecord(k, std::string("V") + k)}}, &body, &views));
        j += testing::olderEntryHeader(++seq, body) + body;
    }
    {
        QueueStore q(base(), kRw, 0660); // makes the files
    }
    writeFile(base() + ".dir", j);
    {
        auto q = open();
        std::string v;
        ASSERT_EQ(q->fetch("Fb", &v), QueueStore::kOk);
        EXPECT_EQ(v, "VFb");
        ASSERT_EQ(q->put("Fc", "VFc"), 0);
    }
    auto q = open();
    std::string v;
    EXPECT_EQ(q->fetch("Fa", &v), QueueStore::kOk);
    ASSERT_EQ(q->fetch("Fc", &v), QueueStore::kOk);
    EXPECT_EQ(v, "VFc");
}

TEST_F(QueueStoreTest, TornJournalTailIsCutAndLaterWritesSurvive) {
    {
        auto q = open();
        ASSERT_EQ(q->put("Fa", "first"), 0);
        ASSERT_EQ(q->put("Fb", std::string(5000, 'b')), 0);
    }
    off_t size = fileSizeOf(base() + ".dir");
    ASSERT_EQ(::truncate((base() + ".dir").c_str(), size - 100), 0);
    {
        auto q = open();
        std::string v;
        EXPECT_EQ(q->fetch("Fa", &v), QueueStore::kOk);
        EXPECT_EQ(q->fetch("Fb", &v), QueueStore::kNotFound);
        ASSERT_EQ(q->put("Fc", "after"), 0);
    }
    auto q = open();
    std::string v;
    EXPECT_EQ(q->fetch("Fc", &v), QueueStore::kOk);
    EXPECT_EQ(v, "after");
    EXPECT_EQ(q->fetch("Fa", &v), QueueStore::kOk);
}

TEST_F(QueueStoreTest, TruncatedCompressedFileNeverOpensSilentlyEmpty) {
    struct Case {
        const char* name;
        off_t cut; // bytes cut off the end; 0: a quarter of the file
    };
    for (Case c : {Case{"last bytes", 100}, Case{"last quarter", 0}}) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::string b = d.file("job_queue");
        {
            QueueStore q(b, kRw, 0660);
            for (int k = 1; k <= 400; ++k) ASSERT_EQ(q.storeJob(k, std::string(300, 'j'), {std::string(200, 's')}), 0);
            ASSERT_EQ(q.compress(), 0);
        }
        off_t size = fileSizeOf(b + ".pag");
        std::string original = readFile(b + ".pag");
        ASSERT_EQ(::truncate((b + ".pag").c_str(), c.cut ? size - c.cut : size * 3 / 4), 0);
        std::string damaged = readFile(b + ".pag");
        // Either the readable records come back, or the file is refused with an
        // error naming it and left as it was.  It never opens as an empty queue.
        try {
            QueueStore q(b, kRw, 0660);
            size_t jobs = 0;
            ASSERT_EQ(q.scanJobs([&](int, std::string_view job, const std::vector<QueueStore::StepRecord>& steps) {
                EXPECT_EQ(job, std::string(300, 'j'));
                for (const auto& s : steps) EXPECT_EQ(s.data, std::string(200, 's'));
                ++jobs;
                return 0;
            }),
                      0);
            EXPECT_GT(jobs, 0u);
            EXPECT_LE(jobs, 400u);
            ASSERT_EQ(q.put("Fafter", "x"), 0);
        } catch (const QueueError& e) {
            EXPECT_NE(std::string(e.what()).find(".pag"), std::string::npos) << e.what();
            EXPECT_EQ(readFile(b + ".pag"), damaged);
        }
    }
}

// The names of the damaged copies kept in `dir`.
std::vector<std::string> keptCopies(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).find(".damaged-") != std::string::npos) out.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(QueueStoreTest, JunkOverTheFileHeaderIsSalvagedFromTheRecordsAndTheJournal) {
    // Jobs in the compressed file and in the journal after it; then junk over
    // the start of the file, the same damage twice within one second.
    {
        auto q = open();
        for (int k = 1; k <= 60; ++k)
            ASSERT_EQ(
                q->storeJob(k, "JOB-" + std::to_string(k), {"S0-" + std::to_string(k), "S1-" + std::to_string(k)}), 0);
        ASSERT_EQ(q->put("Fshares", "FAIR"), 0);
        ASSERT_EQ(q->setCluster(100), 0);
        ASSERT_EQ(q->compress(), 0);
        ASSERT_EQ(q->storeJob(61, "JOB-61", {"S0-61"}), 0);
        ASSERT_EQ(q->updateJob(5, "JOB-5-CHANGED"), 0);
        ASSERT_EQ(q->terminateJob(7), 0);
    }
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        std::string bytes = readFile(base() + ".pag");
        for (int i = 0; i < 64; ++i) bytes[size_t(i)] = char(0xA5 ^ i);
        writeFile(base() + ".pag", bytes);
        auto q = open();
        std::map<int, std::string> jobs;
        std::map<int, size_t> steps;
        ASSERT_EQ(q->scanJobs([&](int key, std::string_view job, const std::vector<QueueStore::StepRecord>& st) {
            jobs[key] = std::string(job);
            steps[key] = st.size();
            return 0;
        }),
                  0);
        EXPECT_EQ(jobs.size(), 60u); // 60 stored, one added, one removed
        EXPECT_EQ(jobs[1], "JOB-1");
        EXPECT_EQ(steps[1], 2u);
        EXPECT_EQ(jobs[5], "JOB-5-CHANGED");
        EXPECT_EQ(jobs.count(7), 0u);
        EXPECT_EQ(jobs[61], "JOB-61");
        std::string v;
        EXPECT_EQ(q->fetch("Fshares", &v), QueueStore::kOk);
        EXPECT_EQ(v, "FAIR");
        // The queue's own header came back with the records: numbering goes on.
        EXPECT_GE(q->getCluster(), 100);
        // The damaged file is kept as it was, under a name of its own each time.
        std::vector<std::string> kept = keptCopies(dir_.path());
        ASSERT_EQ(kept.size(), size_t(round));
        EXPECT_EQ(readFile(dir_.file(kept.back())), bytes) << kept.back();
        ASSERT_EQ(q->put("Fafter", "x"), 0);
        ASSERT_EQ(q->compress(), 0);
    }
}

// A journal that began on an empty file holds the whole queue: the file,
// removed or destroyed whole, is made anew from it, and a destroyed one is
// kept beside the queue.
TEST_F(QueueStoreTest, AFileLostWholeIsRebuiltFromAJournalThatHoldsTheQueue) {
    struct Case {
        const char* name;
        bool removed;     // else overwritten
        size_t bytes;     // of junk written over it
        bool reopenFirst; // one clean reopen before the damage
    } cases[] = {
        {"removed", true, 0, false},
        {"removed after a reopen", true, 0, true},
        {"overwritten with junk", false, 8192, false},
        {"cut to nothing", false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string b = d.file("job_queue");
        int numbered = 0;
        {
            QueueStore q(b, kRw, 0660);
            for (int k = 1; k <= 30; ++k)
                ASSERT_EQ(q.storeJob(k, "JOB-" + std::to_string(k), {"S0-" + std::to_string(k), "S1"}), 0);
            ASSERT_EQ(q.updateJob(4, "JOB-4-CHANGED"), 0);
            ASSERT_EQ(q.terminateJob(9), 0);
            ASSERT_EQ(q.put("Fshares", "FAIR"), 0);
            numbered = q.getCluster();
            ASSERT_GT(numbered, 0);
        }
        if (c.reopenFirst) {
            QueueStore q(b, kRw, 0660);
            ASSERT_EQ(q.storeJob(31, "JOB-31", {}), 0);
        }
        std::string junk;
        if (c.removed) {
            ASSERT_EQ(::unlink((b + ".pag").c_str()), 0);
        } else {
            for (size_t i = 0; i < c.bytes; ++i) junk.push_back(char(0x5a ^ (i * 7)));
            writeFile(b + ".pag", junk);
        }
        QueueStore q(b, kRw, 0660);
        std::map<int, std::string> jobs;
        std::map<int, size_t> steps;
        ASSERT_EQ(q.scanJobs([&](int key, std::string_view job, const std::vector<QueueStore::StepRecord>& st) {
            jobs[key] = std::string(job);
            steps[key] = st.size();
            return 0;
        }),
                  0);
        EXPECT_EQ(jobs.size(), c.reopenFirst ? 30u : 29u);
        EXPECT_EQ(jobs[1], "JOB-1");
        EXPECT_EQ(steps[1], 2u);
        EXPECT_EQ(jobs[4], "JOB-4-CHANGED");
        EXPECT_EQ(jobs.count(9), 0u);
        std::string v;
        EXPECT_EQ(q.fetch("Fshares", &v), QueueStore::kOk);
        // Numbers handed out before are never handed out again.
        EXPECT_GT(q.getCluster(), numbered);
        // The destroyed file is kept as it was; a removed one leaves nothing.
        std::vector<std::string> kept = keptCopies(d.path());
        if (c.removed) {
            EXPECT_TRUE(kept.empty());
        } else {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(readFile(d.file(kept[0])), junk);
        }
        // The queue goes on as usual, through a fold and a reopen.
        ASSERT_EQ(q.storeJob(40, "JOB-40", {}), 0);
        ASSERT_EQ(q.compress(), 0);
    }
}

// Only a journal whose first entry is intact and says it began on an empty
// file counts; anything else keeps the refusal.
TEST_F(QueueStoreTest, AJournalThatMayNotHoldTheQueueIsNotRebuiltFrom) {
    {
        auto q = open();
        ASSERT_EQ(q->storeJob(1, "JOB-1", {}), 0);
        ASSERT_EQ(q->storeJob(2, "JOB-2", {}), 0);
    }
    // The first entry damaged: what it held may be lost.
    std::string j = readFile(base() + ".dir");
    j[kEntryHeaderSize + 2] ^= 0x40;
    writeFile(base() + ".dir", j);
    ASSERT_EQ(::unlink((base() + ".pag").c_str()), 0);
    EXPECT_THROW(open(), QueueError);
    EXPECT_EQ(fileSizeOf(base() + ".pag"), -1);
    // A reader never makes the file.
    j[kEntryHeaderSize + 2] ^= 0x40;
    writeFile(base() + ".dir", j);
    EXPECT_THROW(open(O_RDONLY), QueueError);
    EXPECT_EQ(fileSizeOf(base() + ".pag"), -1);
    // Restored, the journal rebuilds the file.
    auto q = open();
    std::string job;
    std::vector<QueueStore::StepRecord> steps;
    EXPECT_EQ(q->fetchJob(2, &job, &steps), QueueStore::kOk);
    EXPECT_EQ(job, "JOB-2");
}

TEST_F(QueueStoreTest, AFileWithNoRecognisableRecordIsRefusedAndLeftAsItIs) {
    {
        auto q = open();
        ASSERT_EQ(q->storeJob(1, "JOB-1", {}), 0);
        ASSERT_EQ(q->compress(), 0);
    }
    std::string junk(size_t(fileSizeOf(base() + ".pag")), '\x5a');
    writeFile(base() + ".pag", junk);
    EXPECT_THROW(open(), QueueError);
    EXPECT_EQ(readFile(base() + ".pag"), junk);
    EXPECT_TRUE(keptCopies(dir_.path()).empty());
    // A read-only open does not try to mend it either.
    EXPECT_THROW(open(O_RDONLY), QueueError);
}

// ------------------------------------------------------------- failures

struct CallbackLog {
    int calls = 0;
    std::string function;
    void* arg = nullptr;
};
void recordCallback(void* arg, const char* function) {
    auto* log = static_cast<CallbackLog*>(arg);
    ++log->calls;
    log->function = function;
    log->arg = arg;
}

// A spool that is full but for a few bytes is not back: the retry must find
// room for what failed, not only for its own small probe entry.
TEST_F(QueueStoreTest, ASpoolWithRoomOnlyForTheProbeIsStillFailing) {
    CallbackLog log;
    QueueStore q(base(), kRw, 0660, recordCallback, &log);
    ASSERT_EQ(q.put("Fa", "x"), QueueStore::kOk);
    struct stat st {};
    ASSERT_EQ(::stat((base() + ".dir").c_str(), &st), 0);
    // Writes past the limit fail with EFBIG instead of filling a disk.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit lim{static_cast<rlim_t>(st.st_size + 40), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const std::string big(300, 'b');
    EXPECT_EQ(q.put("Fb", big), QueueStore::kFailed);
    EXPECT_EQ(log.calls, 1);
    EXPECT_NE(q.error(), 0); // a probe of a few bytes would still fit
    EXPECT_NE(q.error(), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(q.error(), 0);
    EXPECT_EQ(q.put("Fb", big), QueueStore::kOk);
    EXPECT_EQ(log.calls, 1);
}

TEST_F(QueueStoreTest, FailedWriteSetsErrorCallsBackAndNextSuccessClears) {
    CallbackLog log;
    QueueStore q(base(), kRw, 0660, recordCallback, &log);
    ASSERT_EQ(q.storeJob(1, "old", {"s"}), 0);

    q.failNextWrites(3);
    EXPECT_EQ(q.storeJob(1, "new", {"t"}, "int JobQueue::store(Job&, int)"), QueueStore::kFailed);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.function, "int JobQueue::store(Job&, int)");
    EXPECT_EQ(log.arg, &log);
    EXPECT_EQ(q.lastErrno(), EIO);
    EXPECT_NE(QueueStore::lastError().text.find("int JobQueue::store(Job&, int)"), std::string::npos);
    EXPECT_EQ(q.getCluster(), -1);
    EXPECT_EQ(log.calls, 2);

    // Nothing of the failed store reached the file.
    std::string job;
    std::vector<QueueStore::StepRecord> steps;
    ASSERT_EQ(q.fetchJob(1, &job, &steps), 0);
    EXPECT_EQ(job, "old");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].data, "s");

    // error() retries the file; the retry is not a failure of the caller.
    // The store the caller went on without is written with it.
    EXPECT_NE(q.error(), 0);
    EXPECT_EQ(q.error(), 0);
    EXPECT_EQ(log.calls, 2);
    ASSERT_EQ(q.fetchJob(1, &job, &steps), 0);
    EXPECT_EQ(job, "new");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].data, "t");

    // An empty key is the caller's mistake: refused, but no spool failure.
    EXPECT_EQ(q.put("", "y"), QueueStore::kFailed);
    EXPECT_EQ(q.error(), 0);
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(q.compress(), QueueStore::kOk);

    q.failNextWrites(1);
    EXPECT_EQ(q.put("Fx", "y"), QueueStore::kFailed);
    EXPECT_EQ(q.put("Fx", "y"), QueueStore::kOk);
    EXPECT_EQ(q.error(), 0);
    // A draw refused before anything was written leaves its number unused.
    EXPECT_EQ(q.getCluster(), 1);
}

// A change that failed while its caller went on (a step's end, a job's
// removal) is written once the file takes writes again (the spool check's
// retry, or the next write that works), in its place among the changes that
// did reach the file, and the file does not count as working before: read
// back after a crash, the queue is as the callers left it, not as it was
// before the failure.
TEST_F(QueueStoreTest, ChangesThatFailedAreWrittenOnceTheFileWorksAgain) {
    CallbackLog log;
    auto q = std::make_unique<QueueStore>(base(), kRw, 0660, recordCallback, &log);
    ASSERT_EQ(q->storeJob(1, "j1", {"running", "idle"}), QueueStore::kOk);
    ASSERT_EQ(q->storeJob(2, "j2", {"running"}), QueueStore::kOk);
    ASSERT_EQ(q->storeJob(3, "j3", {"idle"}), QueueStore::kOk);
    ASSERT_EQ(q->storeJob(4, "j4", {"idle"}), QueueStore::kOk);

    q->failNextWrites(1);
    EXPECT_EQ(q->updateStep(1, 0, "completed"), QueueStore::kFailed); // step 0 of job 1 ended
    EXPECT_EQ(log.calls, 1);
    q->failNextWrites(1);
    EXPECT_EQ(q->terminateJob(2), QueueStore::kFailed); // job 2 ended
    q->failNextWrites(1);
    EXPECT_EQ(q->terminateJob(4), QueueStore::kFailed);
    q->failNextWrites(1);
    uint64_t ticket = 0;
    // A new job's store that is not synced is its caller's to refuse: not kept.
    EXPECT_EQ(q->storeJobUnsynced(5, "j5", {"idle"}, &ticket), QueueStore::kFailed);

    // While the kept changes cannot be written, the file still fails, and it
    // holds the old records.
    q->failNextWrites(1);
    EXPECT_NE(q->error(), 0);
    EXPECT_EQ(log.calls, 4); // the retry is not a failure of a caller
    std::string job;
    std::vector<QueueStore::StepRecord> steps;
    ASSERT_EQ(q->fetchJob(1, &job, &steps), QueueStore::kOk);
    EXPECT_EQ(steps[0].data, "running");
    ASSERT_EQ(q->fetchJob(2, &job, &steps), QueueStore::kOk);

    // A job made anew under a key whose end failed: the write works, and the
    // kept changes follow it without undoing it.
    EXPECT_EQ(q->storeJob(4, "j4 again", {"idle"}), QueueStore::kOk);
    EXPECT_EQ(q->error(), 0);
    // A change that failed and a later one of the same record that worked.
    q->failNextWrites(1);
    EXPECT_EQ(q->updateStep(3, 0, "pending"), QueueStore::kFailed);
    EXPECT_EQ(q->updateStep(3, 0, "running"), QueueStore::kOk);
    EXPECT_EQ(q->error(), 0);

    q.reset(); // as a kill -9 leaves the files
    q = std::make_unique<QueueStore>(base(), kRw, 0660);
    ASSERT_EQ(q->fetchJob(1, &job, &steps), QueueStore::kOk);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].data, "completed");
    EXPECT_EQ(steps[1].data, "idle");
    EXPECT_EQ(q->fetchJob(2, &job, &steps), QueueStore::kNotFound);
    ASSERT_EQ(q->fetchJob(3, &job, &steps), QueueStore::kOk);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].data, "running");
    ASSERT_EQ(q->fetchJob(4, &job, &steps), QueueStore::kOk);
    EXPECT_EQ(job, "j4 again");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(q->fetchJob(5, &job, &steps), QueueStore::kNotFound);
    EXPECT_EQ(q->error(), 0);
}

TEST_F(QueueStoreTest, OpenFailuresThrow) {
    // Missing file without O_CREAT.
    try {
        QueueStore q(base(), O_RDWR, 0660);
        FAIL() << "opened a missing queue";
    } catch (const QueueError& e) {
        EXPECT_EQ(e.sysErrno(), ENOENT);
        EXPECT_EQ(QueueStore::lastError().sysErrno, ENOENT);
    }
    std::unique_ptr<TqError> err(newTqErrorFromLast());
    EXPECT_EQ(err->code(), ENOENT);
    EXPECT_TRUE(err->text().contains("job_queue")) << err->text().c_str();
    // Missing directory.
    EXPECT_THROW(QueueStore(dir_.file("no/such/dir/job_queue"), kRw, 0660), QueueError);
    // The file removed from under a journal that holds changes, but not the
    // whole queue (some records are only in the file since the fold).
    {
        auto q = open();
        ASSERT_EQ(q->put("Fa", "1"), 0);
        ASSERT_EQ(q->compress(), 0);
        ASSERT_EQ(q->put("Fb", "2"), 0);
    }
    ASSERT_EQ(::unlink((base() + ".pag").c_str()), 0);
    EXPECT_THROW(open(), QueueError);
    EXPECT_EQ(fileSizeOf(base() + ".pag"), -1); // nothing was made up in its place
    ASSERT_EQ(::unlink((base() + ".dir").c_str()), 0);
    // A second writer on the same files.
    auto q = open();
    try {
        open();
        FAIL() << "opened a queue twice for writing";
    } catch (const QueueError& e) {
        std::unique_ptr<TqError> t(newTqError(e));
        EXPECT_EQ(t->code(), EWOULDBLOCK);
        EXPECT_TRUE(t->text().contains("in use by another process")) << t->text().c_str();
    }
}

TEST_F(QueueStoreTest, DescriptorsOfTheFilesCloseOnExec) {
    auto q = open();
    ASSERT_EQ(q->put("Fa", "1"), 0);
    ASSERT_EQ(q->compress(), 0); // the file is reopened by a fold
    int seen = 0;
    DIR* d = ::opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        char target[4096];
        ssize_t n = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::string(target).rfind(base(), 0) != 0) continue;
        ++seen;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    }
    ::closedir(d);
    EXPECT_GE(seen, 2);
}

TEST_F(QueueStoreTest, ReadOnlyOpenReadsButRefusesWrites) {
    {
        auto q = open();
        ASSERT_EQ(q->put("Fa", "1"), 0);
    }
    auto r = open(O_RDONLY);
    std::string v;
    EXPECT_EQ(r->fetch("Fa", &v), 0);
    EXPECT_EQ(r->put("Fb", "2"), QueueStore::kFailed);
    EXPECT_EQ(r->compress(), QueueStore::kFailed);
    EXPECT_EQ(r->lastErrno(), EROFS);
}

TEST_F(QueueStoreTest, FilesGetTheModeAndKeepItThroughCompress) {
    mode_t old = ::umask(0);
    auto q = open();
    ::umask(old);
    ASSERT_EQ(q->put("Fa", "1"), 0);
    struct stat st;
    ASSERT_EQ(::stat((base() + ".pag").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(::stat((base() + ".dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(::chmod((base() + ".pag").c_str(), 0640), 0);
    ASSERT_EQ(q->compress(), 0);
    ASSERT_EQ(::stat((base() + ".pag").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(fileSizeOf(base() + ".dir"), 0); // folded
}

// ---------------------------------------------------------------- upkeep

TEST_F(QueueStoreTest, CompressKeepsLiveRecordsAndShrinks) {
    auto q = open();
    for (int k = 1; k <= 300; ++k) ASSERT_EQ(q->storeJob(k, std::string(900, char('a' + k % 26)), {"s0", "s1"}), 0);
    ASSERT_EQ(q->compress(), 0);
    for (int k = 1; k <= 300; ++k)
        if (k % 10 != 0) {
            ASSERT_EQ(q->terminateJob(k), 0);
        }
    for (int round = 0; round < 5; ++round) ASSERT_EQ(q->updateJob(10, std::string(900 + round, 'u')), 0);
    int64_t before = q->fileSize();
    int effBefore = q->efficiency();
    ASSERT_EQ(q->compress(), 0);
    EXPECT_LT(q->fileSize(), before / 3);
    EXPECT_GT(q->efficiency(), effBefore);
    EXPECT_LE(q->efficiency(), 100);
    EXPECT_LE(q->dataSize(), q->fileSize());
    q.reset();
    q = open();
    size_t jobs = 0;
    q->scanJobs([&](int key, std::string_view job, const std::vector<QueueStore::StepRecord>& steps) {
        EXPECT_EQ(key % 10, 0);
        EXPECT_EQ(job, key == 10 ? std::string(904, 'u') : std::string(900, char('a' + key % 26)));
        EXPECT_EQ(steps.size(), 2u);
        ++jobs;
        return 0;
    });
    EXPECT_EQ(jobs, 30u);
}

TEST_F(QueueStoreTest, ChangesMadeWhileAFoldCopiesReachTheFoldedFile) {
    auto q = open();
    ASSERT_EQ(q->storeJob(1, "one", {"1.0", "1.1"}), 0);
    ASSERT_EQ(q->storeJob(2, "two", {"2.0"}), 0);
    ASSERT_EQ(q->put("Fkeep", "k"), 0);
    ASSERT_EQ(q->compress(), 0);
    ASSERT_EQ(q->storeJob(3, "three", {"3.0"}), 0); // in the journal when the fold starts
    int hookRuns = 0;
    q->setFoldHook([&] {
        ++hookRuns;
        // Readers and writers are not held up by the copy.
        std::string v;
        EXPECT_EQ(q->fetch(jobKey(3), &v), 0);
        EXPECT_EQ(q->updateJob(1, "one again"), 0);
        EXPECT_EQ(q->terminateJob(2), 0);
        EXPECT_EQ(q->storeJob(4, "four", {"4.0"}), 0);
        EXPECT_EQ(q->updateStep(3, 0, "3.0 again"), 0);
    });
    ASSERT_EQ(q->compress(), 0);
    EXPECT_EQ(hookRuns, 1);
    q->setFoldHook(nullptr);
    EXPECT_EQ(fileSizeOf(base() + ".dir"), 0); // everything went into the file
    q.reset();
    q = open();
    std::vector<std::string> seen;
    q->scanJobs([&](int key, std::string_view job, const std::vector<QueueStore::StepRecord>& steps) {
        std::string line = std::to_string(key) + "=" + std::string(job);
        for (const auto& s : steps) line += "," + s.data;
        seen.push_back(line);
        return 0;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"1=one again,1.0,1.1", "3=three,3.0 again", "4=four,4.0"}));
    std::string v;
    EXPECT_EQ(q->fetch("Fkeep", &v), 0);
}

TEST_F(QueueStoreTest, JournalIsFoldedOnceItPassesItsLimit) {
    auto q = open();
    q->setJournalLimit(16 * 1024);
    for (int k = 1; k <= 60; ++k) ASSERT_EQ(q->storeJob(k, std::string(1000, 'j'), {std::string(600, 's')}), 0);
    EXPECT_GE(q->stats().checkpoints, 2u);
    // The journal never grows much past the larger of its limit and the file.
    EXPECT_LE(fileSizeOf(base() + ".dir"), std::max<off_t>(16 * 1024, fileSizeOf(base() + ".pag")) + 2000);
    q.reset();
    q = open();
    size_t jobs = 0;
    q->scanJobs([&](int, std::string_view, const std::vector<QueueStore::StepRecord>& s) {
        jobs += s.size();
        return 0;
    });
    EXPECT_EQ(jobs, 60u);
}

TEST_F(QueueStoreTest, LeftoverFoldFileIsRemovedOnOpen) {
    { auto q = open(); }
    writeFile(base() + ".pag.tmp", "half written");
    auto q = open();
    EXPECT_EQ(fileSizeOf(base() + ".pag.tmp"), -1);
}

// ------------------------------------------------------- record helpers

TEST(QueueRecordTest, CheckCatchesEveryKindOfDamage) {
    std::string good = encodeRecord("J1", "payload");
    std::string_view payload;
    ASSERT_EQ(checkRecord("J1", good, &payload), RecordCheck::Ok);
    EXPECT_EQ(payload, "payload");

    auto flip = [&](size_t at) {
        std::string s = good;
        s[at] ^= 0x01;
        return s;
    };
    struct Case {
        const char* name;
        std::string key;
        std::string stored;
        RecordCheck want;
    };
    for (const Case& c : std::vector<Case>{
             {"short", "J1", good.substr(0, 11), RecordCheck::Short},
             {"magic", "J1", flip(0), RecordCheck::BadMagic},
             {"length", "J1", flip(4), RecordCheck::BadLength},
             {"truncated payload", "J1", good.substr(0, good.size() - 1), RecordCheck::BadLength},
             {"checksum field", "J1", flip(8), RecordCheck::BadChecksum},
             {"payload byte", "J1", flip(good.size() - 1), RecordCheck::BadChecksum},
             {"under another key", "J2", good, RecordCheck::BadChecksum},
         }) {
        EXPECT_EQ(checkRecord(c.key, c.stored), c.want) << c.name;
    }
}

TEST(QueueRecordTest, Crc32cKnownValues) {
    EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
    std::string zeros(32, '\0');
    EXPECT_EQ(crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
    // Continuing a value equals one pass.
    EXPECT_EQ(crc32c("6789", 4, crc32c("12345", 5)), 0xE3069283u);
    // The hardware and table forms agree on every length and alignment.
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes.push_back(char(i * 37 + 11));
    for (size_t off = 0; off < 9; ++off)
        for (size_t len = 0; off + len <= bytes.size(); len += 7)
            ASSERT_EQ(crc32c(bytes.data() + off, len, 0x1234), crc32cTable(bytes.data() + off, len, 0x1234))
                << off << "+" << len;
}

TEST(QueueRecordTest, NaturalOrder) {
    struct Case {
        const char* a;
        const char* b;
    };
    for (Case c : {Case{"J9", "J10"}, Case{"J2", "J100"}, Case{"S3.2", "S3.10"}, Case{"S3.9", "S10.0"}, Case{"#", "J1"},
                   Case{"J", "J0"}, Case{"R5", "Rx"}}) {
        EXPECT_TRUE(naturalLess(c.a, c.b)) << c.a << " < " << c.b;
        EXPECT_FALSE(naturalLess(c.b, c.a)) << c.b << " < " << c.a;
    }
    EXPECT_FALSE(naturalLess("J7", "J7"));
    // Equal numbers written differently are still two different keys.
    EXPECT_NE(naturalLess("J10", "J010"), naturalLess("J010", "J10"));
}

TEST(QueueRecordTest, KeyParsing) {
    int k = 0;
    int i = 0;
    EXPECT_EQ(jobKey(123), "J123");
    EXPECT_EQ(stepKey(7, 12), "S7.12");
    EXPECT_EQ(stepPrefix(7), "S7.");
    EXPECT_EQ(reservationKey(2147483647), "R2147483647");
    EXPECT_EQ(fairShareKey("users"), "Fusers");
    EXPECT_TRUE(parseJobKey("J123", &k));
    EXPECT_EQ(k, 123);
    EXPECT_TRUE(parseStepKey("S123.4", &k, &i));
    EXPECT_EQ(i, 4);
    for (const char* bad : {"J", "J-1", "J1x", "J99999999999", "S1", "S1.", "S.1", "Sa.1"}) {
        EXPECT_FALSE(parseJobKey(bad, &k) || parseStepKey(bad, &k, &i)) << bad;
    }
}

} // namespace
} // namespace tq::queue
