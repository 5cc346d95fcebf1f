// The job queue, the reservation queue and the fair-share queue: jobs,
// steps, reservations and fair-share tables kept on disk in the queue store.
//
// Records are stored in the plain record form under the job-queue route
// word: the job without its steps under its job-queue key, and each step in
// a record of its own, so that one step is rewritten without the rest.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tqrapi/job/Job.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/queue/QueueStore.h"

// A small spool file that a new job carries in its queue record, so that
// the job and its files are made durable by one sync of the journal: the
// files are written beside it and synced later, in batches, after which the
// record's copy goes (releaseCarried).  At a restart the files still carried
// are written again from the record.
struct CarriedFile {
    static constexpr int kExecutable = 1;  // the executable of position `index`
    static constexpr int kCommandFile = 2; // the user's job command file (index 0)
    int kind = kExecutable;
    int index = 0;
    std::string bytes;
};

class JobQueue {
public:
    // Called after a failed access with the argument given at construction
    // and the name of the failed function.
    using ErrorCallback = void (*)(void* arg, const char* function);

    // Opens or creates "<path>.pag" and "<path>.dir" with the open flags and
    // mode given.  Throws a new TqError when the files cannot be opened.
    JobQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg, int type = 0);
    virtual ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // The job and all its steps as one unit.  `flag` is kept for callers
    // that pass one.  0, or negative on failure.
    int store(Job& job, int flag = 0);
    // As store(Job&), but answers once the job is written, before it is
    // synced; `*ticket` names the change for sync().  Lets a caller make the
    // job durable together with files of its own (one commit of the file
    // system for both) and lets concurrent callers share one sync.
    // With `carried`, the files go into the same journal entry.
    int storeUnsynced(Job& job, uint64_t* ticket, const std::vector<CarriedFile>* carried = nullptr);
    // Until the change named by `ticket` (and every one before it) is on
    // disk: 0, or negative.
    int sync(uint64_t ticket);
    // One step of a job that is in the queue.
    int store(Step& step);
    // The job record alone, or one step.
    int update(Job& job);
    int update(Step& step);
    // As update(Step&), but answers once the step is written, before it is
    // synced; `*ticket` names the change for sync().  The change is the
    // store's to keep (written again when its write or its sync fails), so a
    // caller that goes on may also wait for the sync elsewhere, later.
    int updateUnsynced(Step& step, uint64_t* ticket);
    // Removes the job and its steps (and what it carries).
    int terminate(Job& job);
    int terminate(int key);

    // Every job's carried files, in job key order; a record that cannot be
    // read is reported and skipped.  A nonzero answer from `fn` ends the
    // scan.  The number of records delivered, or -1.
    using CarriedFn = std::function<int(int key, std::vector<CarriedFile>& files)>;
    int scanCarried(const CarriedFn& fn);
    // The files at `paths` now hold what the job `key` carries (written, not
    // necessarily on disk yet).  A thread of the queue syncs them with their
    // directories, in batches of many jobs, and then drops the record's
    // copy.  A batch goes once no job has been handed over for
    // kReleaseIdleMs (the intake pauses), or once it holds kReleaseBatch
    // jobs, or once its first has waited kReleaseMostMs: while submissions
    // keep coming, the batches' syncs do not queue up at the disk before
    // theirs.  A file missing while its job is still stored, or a sync that
    // fails, keeps the copy.  Nothing waits for the disk here.
    void releaseCarried(int key, std::vector<std::string> paths);
    // Until every release handed over so far is done (the close does it too).
    void flushCarried();
    static constexpr size_t kReleaseBatch = 2048;
    static constexpr int kReleaseIdleMs = 100;
    static constexpr int kReleaseMostMs = 10000;
    // The carried record's stored form; decode answers false for bytes
    // that do not hold one.
    static std::string encodeCarried(const std::vector<CarriedFile>& files);
    static bool decodeCarried(std::string_view bytes, std::vector<CarriedFile>* files);

    // A fully built job with its steps (from the installed makers), holding
    // one reference for the caller; null when absent or unreadable.
    Job* fetch(int jobQueueKey);
    // Reads a step back into `step` (its job gives the key); 0 or negative.
    int fetch(Step& step);

    // Calls `fn` once per stored job, in key order, each fully built with its
    // steps.  The job is the callee's: it comes with a count of 0 (a record
    // is released by its first get_ref/rel_ref pair).  A nonzero answer ends
    // the scan.  Answers the number of jobs delivered, or -1.
    using JobFn = int (*)(Job*);
    int scan(JobFn fn);
    int scan(const std::function<int(Job*)>& fn);
    // Every stored job appended to `out`, each with one reference (the list's).
    int scan_all(UiList<Job>& out);

    // Numbers never handed out before by this file, -1 on failure.
    int getCluster();
    int setCluster(int n);
    // Forgets a job's key: the job's records go and the key is never reused.
    int clearJobQueueKey(int key);

    int compress();
    int efficiency() const;
    long long dataSize() const;
    long long fileSize() const;
    // Nonzero while the file cannot be accessed.
    int error();
    // The last failure of any queue file of the process.
    static TqError* err();

    int type() const { return type_; }
    tq::queue::QueueStore& store_() { return *store_p; }
    // Test hook: the next `n` writes fail.
    void failNextWrites(int n) { store_p->failNextWrites(n); }

    // Encoded forms (exposed for tools and benchmarks).
    static std::string encodeRecord(Context& rec, unsigned route = TQ_ROUTE_JOB_QUEUE);
    // Decodes into `rec`; false when the bytes do not hold one whole record.
    static bool decodeRecord(std::string_view bytes, Context& rec, unsigned route = TQ_ROUTE_JOB_QUEUE);
    // A whole job from its stored records (null when the job record is bad).
    static Job* buildJob(std::string_view job, const std::vector<tq::queue::QueueStore::StepRecord>& steps);
    static Job* buildJob(std::string_view job, const std::vector<tq::queue::QueueStore::StepView>& steps);

protected:
    static int stepIndex(Step& step);

    std::unique_ptr<tq::queue::QueueStore> store_p;
    // The queue's own lock, for what is read and written in one go (the job
    // numbers, the compression, the reservation and fair-share records).  A
    // job's or a step's change goes to the store without it: the store orders
    // concurrent writers itself, and those that wait at the same moment share
    // one fdatasync (a change that held the lock through its sync made every
    // other writer wait for a sync of its own).
    std::mutex lock_;
    int type_;

private:
    // The thread that syncs released files and drops their records.
    class CarriedRelease;
    // Does what was handed over and ends the thread (before the store goes).
    void stopCarriedRelease();
    std::shared_ptr<CarriedRelease> release_; // shared: made and ended in JobQueueCarried.cpp
    std::mutex releaseLock_;                  // guards release_ being made
};

class ReservationQueue : public JobQueue {
public:
    ReservationQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg);
    // Stores (or replaces) a reservation under its number.
    int store(Reservation& r);
    int update(Reservation& r) { return store(r); }
    // Removes a reservation; 0, or negative on failure.
    int eliminate(Reservation& r);
    int eliminate(const string& id);
    // Calls `fn` once per stored reservation (no reference, as JobQueue::scan).
    using ResFn = int (*)(Reservation*);
    int scan(ResFn fn);
    int scan(const std::function<int(Reservation*)>& fn);
    // Every stored reservation appended to `out`, each with one reference
    // (the list's); the number delivered, or -1.
    using JobQueue::scan_all;
    int scan_all(UiList<Reservation>& out);
    // The key a reservation is stored under: its id text.
    static std::string keyOf(const string& id);
};

// One user's or group's fair-share usage.
class FairShare : public TqTableRecord<FairShare, TQ_TYPE_FAIR_SHARE> {
public:
    static std::span<const TqField<FairShare>> fieldTable();
    // "USER_<name>" or "GROUP_<name>".
    string key() const;
    string name;
    int type = 0; // 0 user, 1 group
    double cpu = 0;
    double bgCpu = 0;
    time_t timeStamp = 0;

    // The process's fair-share scheduling: on while the central manager's
    // collector answers an interval above 0, which is then the interval.
    static std::atomic<bool> isOn;
    static std::atomic<int> fair_share_interval;
    // The central manager's orders on a schedd's table, and their names;
    // null for a number outside the table.
    static constexpr int ORDER_RESET = 0;
    static constexpr int ORDER_RESTORE = 1;
    static const char* fair_share_orders(int order);
};

class FairShareQueue : public JobQueue {
public:
    FairShareQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg);
    int store(FairShare& fs);
    int eliminate(FairShare& fs);
    int clear();
    int scan(const std::function<int(FairShare*)>& fn);
};

// The fair-share table of the schedd: entries by key, kept in the
// fair-share queue.
class FairShareHashtable {
public:
    // A table without a name is "NewTable".
    explicit FairShareHashtable(const char* name = nullptr);
    ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;

    // Adds an entry or merges it into the one of the same key (usage added);
    // the table keeps one reference.  Stored at once when a queue is given.
    void do_add(FairShare* fs, FairShareQueue* q = nullptr);
    FairShare* find(const string& key);
    void do_clear();
    // Empties the table and the queue.
    int do_clear_db(FairShareQueue* q);
    // Loads every stored entry; answers the number read, or -1.
    int readFairShareQueue(FairShareQueue* q);
    // Stores every entry; 0 or negative.
    int update_all(FairShareQueue* q);
    int size() const { return static_cast<int>(table_.size()); }
    const char* name() const { return name_.c_str(); }

    // The write lock's operations: each takes the table's write lock (traced
    // with `tag`, or the operation's own name without one) around the work.
    // add: every entry of `other` added (merged by key); clear: the entries
    // dropped; clear_db: dropped, and the fair-share queue emptied;
    // clear_db_and_add: both, as one step for every other writer.
    void add(FairShareHashtable* other, const char* tag);
    void clear(const char* tag);
    void clear_db(const char* tag);
    void clear_db_and_add(FairShareHashtable* other, const char* tag);
    // The fair-share queue that add and clear_db keep in step (not owned).
    void setQueue(FairShareQueue* q) { queue_ = q; }
    FairShareQueue* queue() const { return queue_; }
    // The entries, each with a reference for the caller, in key order.
    std::vector<FairShare*> entries();
    // The entries on a stream: encoding, their count as an integer element
    // and each entry routed; decoding, the same into this table (at most
    // kMaxEntries).  Nonzero on success.
    static constexpr int kMaxEntries = 100000;
    int route(TqStream& s, const char* caller);
    // Set while the table's data still has to reach the central manager.
    std::atomic<bool> waitToBeSent{false};

private:
    std::string name_;
    std::mutex lock_;
    std::map<std::string, FairShare*> table_;
    // The write lock of the operations above, apart from the map's own.
    std::mutex writeLock_;
    std::atomic<int> writeLockValue_{1};
    FairShareQueue* queue_ = nullptr;
};
