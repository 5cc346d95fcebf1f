// Job-level tests of the queue files: jobs with their steps stored, changed,
// killed mid-write and read back; damaged files; numbers across restarts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/queue/QueueTestUtil.h"

namespace {

using tq::queue::testing::readFile;
using tq::queue::testing::TempDir;
using tq::queue::testing::writeFile;

// The shared test job with an executable, and each step of class "batch"
// pending on node1.
Job* makeJob(int key, int steps = 2) {
    Job* j = tq::queue::testing::makeJob(key, steps, [](Step* s) {
        s->stepVars().className = "batch";
        s->addMachine("node1")->update(Status::PENDING);
    });
    j->executables.insert("/bin/a");
    return j;
}

// Records what a queue reports through its error callback: how often it was called and the
// function name given last. cb is static because the queue takes a plain function with a void*
// argument, which here is the address of the fixture's Errors.
struct Errors {
    int calls = 0;
    std::string last;
    static void cb(void* arg, const char* fn) {
        auto* e = static_cast<Errors*>(arg);
        ++e->calls;
        // A std::string must not be assigned a null pointer, so a missing name becomes an empty
        // text.
        e->last = fn ? fn : "";
    }
};

class JobQueueTest : public ::testing::Test {
protected:
    // Makes a new queue object over the same path on each call, so a test that closes one queue
    // and calls this again reads back what reached the files. O_CREAT lets the first call start
    // from an empty directory.
    std::unique_ptr<JobQueue> open() {
        return std::make_unique<JobQueue>(path.c_str(), O_RDWR | O_CREAT, 0660, Errors::cb, &errors, 2);
    }
    // Must stay declared before path: members are initialised in the order of their declaration,
    // and path is built by calling dir.file().
    TempDir dir;
    std::string path = dir.file("job_queue");
    Errors errors;
};

TEST_F(JobQueueTest, JobWithTwoStepsSurvivesReopenAndStepUpdates) {
    {
        // This queue lives in a block of its own, so it is closed before the second one opens and
        // the job has to come back from the files.
        auto q = open();
        Job* j = makeJob(7);
        ASSERT_EQ(q->store(*j, 1), 0);
        Step* s1 = j->stepAt(1);
        s1->state(Step::RUNNING, 200);
        s1->messages("on its way");
        ASSERT_EQ(q->update(*s1), 0);
        // The name is changed after the step was written; the checks below expect update of the
        // job to keep the RUNNING state that update of the step stored.
        j->name = "renamed";
        ASSERT_EQ(q->update(*j), 0);
        j->rel_ref("test");
    }
    EXPECT_EQ(::access((path + ".pag").c_str(), F_OK), 0);
    EXPECT_EQ(::access((path + ".dir").c_str(), F_OK), 0);
    auto q = open();
    Job* back = q->fetch(7);
    ASSERT_NE(back, nullptr);
    // fetch gives its caller one reference, which the rel_ref at the end of the test drops.
    EXPECT_EQ(back->display_ref(), 1);
    EXPECT_EQ(back->name, "renamed");
    ASSERT_EQ(back->steps().size(), 2);
    EXPECT_EQ(back->stepAt(0)->state(), Step::IDLE);
    Step* s1 = back->stepAt(1);
    EXPECT_EQ(s1->state(), Step::RUNNING);
    EXPECT_EQ(s1->previousState, Step::IDLE);
    string m;
    EXPECT_EQ(s1->getMessages(m), "on its way");
    EXPECT_EQ(s1->id(), "host.7.1");
    EXPECT_EQ(s1->machineStatus("node1")->state(), Status::PENDING);
    // A step reads itself back through its own queue operation.
    s1->state(Step::IDLE, 300);
    // The change to IDLE was made in memory and never passed to update, so the read must replace
    // it with the stored RUNNING.
    EXPECT_EQ(s1->getFromQueue(*q), 0);
    EXPECT_EQ(s1->state(), Step::RUNNING);
    back->rel_ref("test");
    EXPECT_EQ(q->fetch(8), nullptr);
}

TEST_F(JobQueueTest, StepIsWrittenBackUnderItsOwnWriteLock) {
    auto q = open();
    Job* j = makeJob(5);
    ASSERT_EQ(q->store(*j), 0);
    Step* s = j->stepAt(0);
    // Takes the step's lock as a caller would before changing it. The same thread then calls
    // update, so an update that tried to take this lock again would hang the test.
    s->contextLock(nullptr);
    s->state(Step::PENDING, 10);
    EXPECT_EQ(q->update(*s), 0); // must not wait for the lock its caller holds
    s->contextUnLock(nullptr);
    Job* back = q->fetch(5);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->stepAt(0)->state(), Step::PENDING);
    back->rel_ref("test");
    j->rel_ref("test");
}

TEST_F(JobQueueTest, ScanDeliversWholeJobsInKeyOrderAndTerminateRemovesThem) {
    auto q = open();
    for (int key : {10, 2, 33}) {
        // Job 33 gets three steps and the others two, so the scan result also shows whether steps
        // were joined to the right job.
        Job* j = makeJob(key, key == 33 ? 3 : 2);
        ASSERT_EQ(q->store(*j), 0);
        j->rel_ref("test");
    }
    // A second object with key 2, never stored itself: terminate has to find the records by the
    // key, not by the object that was stored.
    Job* gone = makeJob(2);
    EXPECT_EQ(q->terminate(*gone), 0);
    gone->rel_ref("test");
    std::vector<std::pair<int, int>> seen;
    // The scan callback is a plain function pointer, as the + forces, and cannot capture anything.
    // A static pointer to the local vector is how it reaches the test's data.
    static std::vector<Job*>* kept = nullptr;
    std::vector<Job*> mine;
    kept = &mine;
    int n = q->scan(+[](Job* j) {
        // Without a reference of its own the test could not use the job once the scan has moved
        // on. The count of 1 checked afterwards is this one, so the scan has dropped its own by
        // then.
        j->get_ref("test keeps it");
        kept->push_back(j);
        return 0;
    });
    EXPECT_EQ(n, 2);
    for (Job* j : mine) {
        seen.push_back({j->jobQueueKey, j->steps().size()});
        EXPECT_EQ(j->display_ref(), 1);
        EXPECT_EQ(j->stepAt(0)->job(), j);
        j->rel_ref("test keeps it");
    }
    // Of the keys 10, 2 and 33, the terminated 2 is missing and the other two carry their own step
    // counts.
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{10, 2}, {33, 3}}));
    UiList<Job> all;
    EXPECT_EQ(q->scan_all(all), 2);
    EXPECT_EQ(all.size(), 2);
    tq_release_list(all, "test");
}

TEST_F(JobQueueTest, AJobWithoutANumberIsNeverStored) {
    // -1 is the answer of a job queue that has no number to give; a job that
    // carries it must not become record "J-1".
    auto q = open();
    Job* j = makeJob(-1);
    EXPECT_LT(q->store(*j), 0);
    EXPECT_LT(q->update(*j), 0);
    j->rel_ref("test");
    UiList<Job> all;
    // Neither refused call may have left a record behind, not even one that a fetch by number
    // would miss.
    EXPECT_EQ(q->scan_all(all), 0);
    tq_release_list(all, "test");
    EXPECT_EQ(q->fetch(-1), nullptr);
}

TEST_F(JobQueueTest, NumbersNeverRepeatAcrossRestartsAndClearedKeys) {
    int a, b, c;
    {
        auto q = open();
        // Two numbers come from one opening and the third from the next, so a < b < c covers both
        // the running counter and the stored one.
        a = q->getCluster();
        b = q->getCluster();
    }
    {
        auto q = open();
        c = q->getCluster();
        EXPECT_EQ(q->setCluster(100), 0);
        // After setCluster(100) the next number must lie above 100, whatever had been drawn
        // before.
        EXPECT_GT(q->getCluster(), 100);
        Job* j = makeJob(500);
        ASSERT_EQ(q->store(*j), 0);
        // Clearing key 500 removes the job and also keeps its number from being given out: the
        // next draw must be above 500, although the counter had only just passed 100.
        EXPECT_EQ(q->clearJobQueueKey(500), 0);
        EXPECT_EQ(q->fetch(500), nullptr);
        EXPECT_GT(q->getCluster(), 500);
        j->rel_ref("test");
    }
    EXPECT_GT(a, 0);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST_F(JobQueueTest, UnopenableFileThrowsTqError) {
    // O_CREAT creates a file but not the directory above it, so this open has to fail.
    std::string bad = dir.file("missing_dir/job_queue");
    try {
        JobQueue q(bad.c_str(), O_RDWR | O_CREAT, 0660, Errors::cb, &errors, 2);
        FAIL() << "opened " << bad;
    } catch (TqError* e) {
        // The constructor throws a pointer, so whoever catches it owns the error and deletes it.
        EXPECT_NE(e, nullptr);
        delete e;
    }
    // err() hands out a separate object describing the last failure, which the caller must delete
    // too.
    TqError* last = JobQueue::err();
    EXPECT_NE(last, nullptr);
    delete last;
}

TEST_F(JobQueueTest, FailedWritesAreNegativeReportedAndClearedBySuccess) {
    auto q = open();
    Job* j = makeJob(4);
    // Makes one write fail, so the first store is refused and the second store of the same job
    // goes through. The success must also bring error() back to 0.
    q->failNextWrites(1);
    EXPECT_LT(q->store(*j), 0);
    EXPECT_GE(errors.calls, 1);
    EXPECT_NE(errors.last.find("JobQueue::store"), std::string::npos) << errors.last;
    EXPECT_EQ(q->store(*j), 0);
    EXPECT_EQ(q->error(), 0);
    // A step of a job it does not belong to has no place in the queue.
    Step loose;
    EXPECT_LT(q->update(loose), 0);
    j->rel_ref("test");
}

TEST_F(JobQueueTest, DamagedStepRecordLeavesTheJobAndOtherStepsReadable) {
    {
        auto q = open();
        for (int key : {1, 2}) {
            Job* j = makeJob(key);
            // Both jobs get the same step name, so the search below finds one of two copies and
            // the other must stay readable.
            j->stepAt(1)->name = "needle-step-name";
            ASSERT_EQ(q->store(*j), 0);
            j->rel_ref("test");
        }
        // The search below looks in the .pag file alone, so the records have to be in that file
        // before the queue closes.
        ASSERT_EQ(q->compress(), 0);
    }
    // Flip one byte inside the first stored copy of a step name.
    std::string pag = readFile(path + ".pag");
    size_t at = pag.find("needle-step-name");
    ASSERT_NE(at, std::string::npos);
    // Turns the d of needle into D (0x64 to 0x44). The length stays the same, so the record's
    // layout gives no hint and only a check of its content can notice.
    pag[at + 3] ^= 0x20;
    writeFile(path + ".pag", pag);
    auto q = open();
    int jobs = 0, steps = 0;
    // Static pointers again stand in for captures, since this scan callback is a plain function as
    // well.
    static int* pj = nullptr;
    static int* ps = nullptr;
    pj = &jobs;
    ps = &steps;
    EXPECT_EQ(q->scan(+[](Job* j) {
        ++*pj;
        *ps += j->steps().size();
        // A balanced take and release inside the callback must not free the job while the scan
        // still holds it.
        j->get_ref("t");
        j->rel_ref("t");
        return 0;
    }),
              2);
    // Two jobs with two steps each make four step records. With one damaged, both jobs are still
    // delivered and three steps are left.
    EXPECT_EQ(jobs, 2);
    EXPECT_EQ(steps, 3); // the damaged step is skipped, nothing else
}

TEST_F(JobQueueTest, GarbageInsideAValidRecordIsSkipped) {
    {
        auto q = open();
        Job* j = makeJob(3);
        ASSERT_EQ(q->store(*j), 0);
        j->rel_ref("test");
        // A record that passes the checksum but does not decode as a job.
        ASSERT_EQ(q->store_().put(tq::queue::jobKey(9), std::string(16, '\xff')), 0);
    }
    auto q = open();
    UiList<Job> all;
    // Only job 3 is counted; record 9 must neither end the scan nor appear in the list.
    EXPECT_EQ(q->scan_all(all), 1);
    tq_release_list(all, "test");
    EXPECT_EQ(q->fetch(9), nullptr);
}

TEST_F(JobQueueTest, KilledWriterLosesNoAcknowledgedJob) {
    // Each round works on the files left by the previous kill and on its own range of keys,
    // starting at 1, 1001, 2001 and 3001.
    for (int round = 0; round < 4; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(fds[0]);
            // The child opens the queue itself, after the fork. Its loop has no end of its own: it
            // stops by the parent's kill, or by _exit, which skips the test framework's cleanup.
            auto q = open();
            for (int key = 1 + round * 1000;; ++key) {
                Job* j = makeJob(key);
                if (q->store(*j) != 0) ::_exit(2);
                Step* s = j->stepAt(1);
                s->state(Step::RUNNING, key);
                if (q->update(*s) != 0) ::_exit(2);
                j->rel_ref("child");
                // The key is sent only after both the store and the step update have answered 0,
                // so a key in the pipe stands for a job whose step 1 is RUNNING in the queue.
                if (::write(fds[1], &key, sizeof key) != sizeof key) ::_exit(3);
            }
        }
        ::close(fds[1]);
        // Waits 30, 50, 70 and 90 ms in the four rounds, so the kills fall at different points of
        // the writing.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * round));
        ::kill(pid, SIGKILL);
        int st = 0;
        ::waitpid(pid, &st, 0);
        // What the child wrote before it died stays readable in the pipe, and the read ends once
        // the write end is closed on both sides. The last key read is the highest one
        // acknowledged.
        int last = 0, k = 0;
        while (::read(fds[0], &k, sizeof k) == sizeof k) last = k;
        ::close(fds[0]);
        auto q = open();
        // With last at 1040 in round 1, keys 1001 to 1040 are checked. A job stored after that may
        // exist or not and is not looked at. With no acknowledgement last is 0 and nothing is
        // checked.
        for (int key = 1 + round * 1000; key <= last; ++key) {
            Job* j = q->fetch(key);
            ASSERT_NE(j, nullptr) << "round " << round << " key " << key;
            ASSERT_EQ(j->steps().size(), 2);
            EXPECT_EQ(j->stepAt(1)->state(), Step::RUNNING);
            j->rel_ref("test");
        }
    }
}

TEST_F(JobQueueTest, EfficiencyAndCompress) {
    auto q = open();
    for (int key = 1; key <= 20; ++key) {
        Job* j = makeJob(key);
        ASSERT_EQ(q->store(*j), 0);
        // Rewriting the same step three times and then ending 15 of the 20 jobs leaves replaced
        // and removed records for compress to reclaim.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(q->update(*j->stepAt(0)), 0);
        j->rel_ref("test");
    }
    for (int key = 1; key <= 15; ++key) ASSERT_EQ(q->terminate(key), 0);
    int before = q->efficiency();
    EXPECT_GE(before, 0);
    EXPECT_LE(before, 100);
    long long data = q->dataSize();
    EXPECT_EQ(q->compress(), 0);
    // Compressing may drop dead space only: the size of the live data must stay equal, and the
    // efficiency must not fall.
    EXPECT_EQ(q->dataSize(), data);
    EXPECT_GE(q->efficiency(), before);
    EXPECT_GT(q->fileSize(), 0);
}

// ---- reservations and fair share -------------------------------------------

TEST(OtherQueues, ReservationsAndFairShareTablesReadBack) {
    TempDir dir;
    {
        ReservationQueue rq(dir.file("reservation_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        int rid = rq.getCluster();
        EXPECT_GT(rid, 0);
        for (const char* id : {"h.1.0", "h.2.0", "h.3.0"}) {
            Reservation r;
            r.id(id);
            r.duration = 30;
            ASSERT_EQ(rq.store(r), 0);
        }
        // Removes the middle one of three, so the scan after reopening must deliver h.1.0 and
        // h.3.0 and nothing between them.
        EXPECT_EQ(rq.eliminate(string("h.2.0")), 0);
        FairShareQueue fq(dir.file("fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        FairShareHashtable t;
        auto* a = new FairShare;
        a->name = "alice";
        a->cpu = 2;
        t.do_add(a, &fq);
        auto* a2 = new FairShare;
        a2->name = "alice";
        a2->cpu = 3;
        // The table already has an entry for alice, so a2 is only merged into it. The test's own
        // reference keeps a2 valid until the test drops it.
        a2->get_ref("test");
        t.do_add(a2, &fq); // merged into the first
        a2->rel_ref("test");
        auto* g = new FairShare;
        g->name = "staff";
        // With type 1 the table files the entry as GROUP_staff, while alice with the default type
        // is found as USER_alice.
        g->type = 1;
        t.do_add(g);
        // The group was added without a queue, so update_all is what has to write it.
        EXPECT_EQ(t.update_all(&fq), 0);
    }
    ReservationQueue rq(dir.file("reservation_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    std::vector<std::string> ids;
    EXPECT_EQ(rq.scan([&](Reservation* r) {
        ids.push_back(std::string(r->id().view()));
        return 0;
    }),
              2);
    EXPECT_EQ(ids, (std::vector<std::string>{"h.1.0", "h.3.0"}));
    EXPECT_GT(rq.getCluster(), 1);
    FairShareQueue fq(dir.file("fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    FairShareHashtable t;
    // Three objects were added but two records come back, because the shares of alice were merged:
    // 2 + 3 gives the cpu of 5 checked below.
    EXPECT_EQ(t.readFairShareQueue(&fq), 2);
    ASSERT_NE(t.find("USER_alice"), nullptr);
    EXPECT_DOUBLE_EQ(t.find("USER_alice")->cpu, 5);
    EXPECT_NE(t.find("GROUP_staff"), nullptr);
    EXPECT_EQ(t.do_clear_db(&fq), 0);
    FairShareHashtable empty;
    // A fresh table reads nothing, which shows that do_clear_db emptied the queue and not just the
    // table it was called on.
    EXPECT_EQ(empty.readFairShareQueue(&fq), 0);
}

// A reservation record as stored before the kind, end time and recurrence
// were kept: the same type and the fields it had then.
class StoredReservationV1 : public TqTableRecord<StoredReservationV1, TQ_TYPE_RESERVATION> {
public:
    static std::span<const TqField<StoredReservationV1>> fieldTable() {
        static const TqField<StoredReservationV1> t[] = {
            {TQS_ResId, RC_ALL, &StoredReservationV1::id},
            {TQS_ResOwner, RC_ALL, &StoredReservationV1::owner},
            {TQS_ResStartTime, RC_ALL, &StoredReservationV1::startTime},
            {TQS_ResDuration, RC_ALL, &StoredReservationV1::duration},
            {TQS_ResActualEndTime, RC_ALL, &StoredReservationV1::actualEndTime},
        };
        return t;
    }
    string id, owner;
    time_t startTime = 0, actualEndTime = 0;
    int duration = 0;
};

TEST(OtherQueues, ReservationRecordsOfBothFormsReadBackWhole) {
    TempDir dir;
    {
        ReservationQueue rq(dir.file("reservation_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        StoredReservationV1 old;
        old.id = "h.1.r";
        old.owner = "alice";
        old.startTime = 5000;
        old.duration = 600;
        Reservation back;
        // Encodes the short form and decodes it into today's Reservation. Fields the record lacks
        // must keep the defaults of back, and back is what gets stored.
        ASSERT_TRUE(JobQueue::decodeRecord(JobQueue::encodeRecord(old), back));
        ASSERT_EQ(rq.store(back), 0);
        Reservation r;
        r.id("h.2.r");
        r.kind = Reservation::KIND_RECURRING;
        r.endTime = 90000;
        r.recurrence(RecurringSchedule{7200, 3600});
        ASSERT_EQ(rq.store(r), 0);
    }
    ReservationQueue rq(dir.file("reservation_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    UiList<Reservation> list;
    ASSERT_EQ(rq.scan_all(list), 2);
    std::vector<Reservation*> all;
    // A null cursor starts the walk at the head of the list, and next answers null after the last
    // entry.
    UiList<Reservation>::cursor_t cur = nullptr;
    while (Reservation* r = list.next(cur)) all.push_back(r);
    ASSERT_EQ(all.size(), 2u);
    // The old record: its own fields, and a one-time reservation without an end.
    EXPECT_EQ(all[0]->id(), "h.1.r");
    EXPECT_EQ(all[0]->owner, "alice");
    EXPECT_EQ(all[0]->startTime, 5000);
    EXPECT_EQ(all[0]->duration, 600);
    EXPECT_NE(all[0]->kind, Reservation::KIND_RECURRING);
    EXPECT_EQ(all[0]->endTime, -1);
    EXPECT_FALSE(all[0]->recurrence().recurring());
    EXPECT_EQ(all[1]->id(), "h.2.r");
    EXPECT_EQ(all[1]->kind, Reservation::KIND_RECURRING);
    EXPECT_EQ(all[1]->endTime, 90000);
    EXPECT_EQ(all[1]->recurrence().start, 7200);
    EXPECT_EQ(all[1]->recurrence().period, 3600);
    // scan_all hands one reference each to the list.
    while (Reservation* r = list.delete_first()) EXPECT_EQ(r->rel_ref("test"), 0);
}

} // namespace
