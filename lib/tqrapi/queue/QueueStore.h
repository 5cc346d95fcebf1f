// The durable store under the queue files (job queue, reservation queue,
// fair-share queue).
//
// One store is two files: "<path>.pag", a gdbm file that holds the records as
// of the last checkpoint and is only ever replaced whole (written beside,
// synced, renamed over), and "<path>.dir", the journal of every change since
// that checkpoint.  A change is appended to the journal as one checksummed
// entry and synced before the caller hears of its success; writers that wait
// at the same moment share one fdatasync.  The journal is folded into a fresh
// "<path>.pag" when it grows past its limit and by compress(); an empty
// journal is the normal state after that.  See docs/queue-files.md.
//
// Every stored value carries a header of its own (length and CRC-32C over key
// and payload, QueueRecord.h); a damaged record is reported and skipped, and
// the records around it stay readable.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tq::queue {

// Thrown by the QueueStore constructor when the files cannot be opened or
// created.
class QueueError : public std::runtime_error {
public:
    QueueError(const std::string& text, int sysErrno) : std::runtime_error(text), sysErrno_(sysErrno) {}
    int sysErrno() const { return sysErrno_; }

private:
    int sysErrno_;
};

// The last failure of any queue store in this process.
struct QueueErrorInfo {
    int sysErrno = 0;
    std::string text;
};

struct OpView;

// Several changes that reach the file as one unit: after a crash either all
// of them are there or none.
class WriteBatch {
public:
    enum Kind : uint8_t { Put = 1, Erase = 2, ErasePrefix = 3 };
    struct Op {
        Kind kind;
        std::string key;
        std::string record; // stored form (header + payload) for Put
    };

    void put(std::string key, std::string_view payload);
    void erase(std::string key);
    // Erases every key that starts with `prefix` at the moment the batch is
    // applied (after every change committed before it).
    void erasePrefix(std::string prefix);
    bool empty() const { return ops_.empty(); }
    size_t size() const { return ops_.size(); }

private:
    friend class QueueStore;
    std::vector<Op> ops_;
};

class QueueStore {
public:
    // Called after a failed access with the argument given at construction and
    // the name of the failed function.  Never called with the store's lock held.
    using ErrorCallback = void (*)(void* arg, const char* function);

    enum : int { kOk = 0, kNotFound = 1, kFailed = -1, kCorrupt = -2 };

    struct StepRecord {
        int index;
        std::string data;
    };
    struct ScanStats {
        size_t delivered = 0; // records (scan) or jobs (scanJobs) handed out
        size_t bad = 0;       // damaged records reported and skipped
    };
    struct Stats {
        uint64_t commits = 0;     // journal entries made durable
        uint64_t syncs = 0;       // fdatasync calls on the journal
        uint64_t checkpoints = 0; // journal folds into a new "<path>.pag"
    };

    // Opens or creates the store.  `flags` are open(2) flags: O_RDONLY or
    // O_RDWR, with O_CREAT to create missing files and O_TRUNC to start empty.
    // New files get `mode` (less the umask).  Throws QueueError on failure (and
    // records it as lastError()).
    QueueStore(const std::string& path, int flags, mode_t mode, ErrorCallback cb = nullptr, void* cbArg = nullptr);
    ~QueueStore();
    QueueStore(const QueueStore&) = delete;
    QueueStore& operator=(const QueueStore&) = delete;

    // Plain records.  Writers answer kOk once the change is on disk, or kFailed.
    // `fn` names the caller for the error callback (a default name otherwise).
    int put(std::string_view key, std::string_view payload, const char* fn = nullptr);
    int erase(std::string_view key, const char* fn = nullptr);
    int commit(const WriteBatch& batch, const char* fn = nullptr);
    // kOk with the payload, kNotFound, kCorrupt (reported), or kFailed.
    int fetch(std::string_view key, std::string* payload, const char* fn = nullptr);
    bool contains(std::string_view key) const;

    // Calls `fn` for every record whose key starts with `prefix`, in
    // naturalLess order; a nonzero answer from `fn` ends the scan.  Damaged
    // records are reported and skipped.  Answers kOk or kFailed (read error).
    // The views handed to `fn` are valid during the call only; `fn` may call
    // the store.
    using RecordFn = std::function<int(std::string_view key, std::string_view payload)>;
    int scan(std::string_view prefix, const RecordFn& fn, ScanStats* stats = nullptr);

    // Jobs: "J<key>" holds the job, "S<key>.<i>" its steps, "C<key>" the
    // files it carries (read with scan("C", ...)).
    // storeJob writes the job and exactly these steps (older steps beyond them
    // go) as one unit.
    int storeJob(int key, std::string_view job, const std::vector<std::string>& steps, const char* fn = nullptr);
    // As storeJob, but answers once the change is written to the journal and
    // visible to readers, before it is synced: `*ticket` names it for sync().
    // Changes written later by anyone come after it in the journal.  A crash
    // before the sync may lose it (never half of it).  A non-empty `carried`
    // is stored in the same entry under "C<key>" (the job's small files,
    // carried with it until they are on disk; dropCarried lets it go).
    int storeJobUnsynced(int key, std::string_view job, const std::vector<std::string>& steps, uint64_t* ticket,
                         const char* fn = nullptr, std::string_view carried = {});
    // Removes the carried records of these jobs, without waiting for the
    // sync (a later sync by anyone covers it; lost in a crash, the record
    // only comes back).  kOk or kFailed.
    int dropCarried(const std::vector<int>& keys, const char* fn = nullptr);
    // Until the change named by `ticket`, and every change before it, is on
    // disk: kOk, or kFailed when the journal could not be synced.  Waiters at
    // the same moment share one fdatasync.
    int sync(uint64_t ticket, const char* fn = nullptr);
    int updateJob(int key, std::string_view job, const char* fn = nullptr);
    int updateStep(int key, int index, std::string_view step, const char* fn = nullptr);
    // As updateStep, but answers once the change is written to the journal,
    // before it is synced: `*ticket` names it for sync().  Unlike a new job,
    // the change is the store's to keep: when its write, or a later sync that
    // should cover it, fails, it is kept and written again as a synced change
    // that failed is (the caller has gone on with it).
    int updateStepUnsynced(int key, int index, std::string_view step, uint64_t* ticket, const char* fn = nullptr);
    // Removes the job, all its steps and its carried record as one unit.
    int terminateJob(int key, const char* fn = nullptr);
    // kOk, kNotFound, kCorrupt (the job record is damaged) or kFailed; damaged
    // step records are reported and left out of `steps`.
    int fetchJob(int key, std::string* job, std::vector<StepRecord>* steps, const char* fn = nullptr);
    // Every job in ascending key order with its steps in ascending index order.
    // A job whose record is damaged is reported and skipped; so is a damaged
    // step record (the job comes without it).  A nonzero answer ends the scan.
    using JobFn = std::function<int(int key, std::string_view job, const std::vector<StepRecord>& steps)>;
    int scanJobs(const JobFn& fn, ScanStats* stats = nullptr);
    // As scanJobs, but the records are handed out where they lie, in the
    // mapped files, mostly without a copy.  With a `finish` (run once after
    // the last job, also when `fn` ended the scan), the views stay valid until
    // it has returned, and a fold waits until the scan is over: neither `fn`
    // nor `finish` may then call compress().  Without one, the views are valid
    // during the call only, and `fn` may call the store as in scanJobs.
    // Changes made meanwhile are seen as by scanJobs.
    struct StepView {
        int index;
        std::string_view data;
    };
    using JobViewFn = std::function<int(int key, std::string_view job, const std::vector<StepView>& steps)>;
    int scanJobsInPlace(const JobViewFn& fn, const std::function<void()>& finish, ScanStats* stats = nullptr);

    // The next number (1, 2, ...), never handed out before by this file, even
    // across a crash: it is on disk before it is answered.  One write reserves
    // a block of kNumberBlock numbers, while the journal has room for 64 KiB
    // more; after a crash numbering goes on past the block, after a close at
    // the first number not handed out.  -1 on failure.
    static constexpr int kNumberBlock = 64;
    int getCluster(const char* fn = nullptr);
    // Makes sure getCluster never answers `n` or below from now on.
    int setCluster(int n, const char* fn = nullptr);

    // Bytes of live records (keys, headers, payloads) and of both files.
    int64_t dataSize() const;
    int64_t fileSize() const;
    // 100 x dataSize / fileSize, 0..100 (100 for an empty file).
    int efficiency() const;
    // Folds the journal into a fresh "<path>.pag" that holds only the live
    // records.  kOk or kFailed.
    int compress(const char* fn = nullptr);

    // Nonzero while the files cannot be written (or read, when opened
    // read-only).  While an error stands, each call tries the file again and
    // the first access that works clears the error.
    int error();
    int lastErrno() const;
    std::string errorText() const;
    static QueueErrorInfo lastError();
    void setErrorCallback(ErrorCallback cb, void* arg);

    const std::string& path() const { return path_; }
    Stats stats() const;

    // Test hook: the next `n` writes (or syncs) fail as if the disk had
    // refused them.
    void failNextWrites(int n);
    // Test hook: runs in the folding thread after the bulk copy, without the
    // lock; changes it makes must reach the folded file.
    void setFoldHook(std::function<void()> hook);
    // The journal is folded into "<path>.pag" once it holds more than
    // max(limit, size of "<path>.pag") bytes.
    void setJournalLimit(uint64_t bytes);

private:
    enum class Where : uint8_t { Image, Journal };
    struct Loc {
        Where where;
        uint64_t offset; // of the stored record in the journal, or in the mapped image (0: fetch it through gdbm)
        uint32_t length; // of the stored record
    };
    struct Pending;

    // Runs with the lock held just before the change is queued; may add to the
    // change, or refuse it (false: nothing is written, no error is set).
    using LockedStep = std::function<bool(std::vector<WriteBatch::Op>&)>;
    // `unsyncedTicket`: written, not synced (the caller syncs); `keep`: such a
    // change is kept when its write or its sync fails, as a synced one is.
    int commitOps(std::vector<WriteBatch::Op> ops, const char* fn, bool probe = false,
                  const LockedStep* underLock = nullptr, uint64_t* unsyncedTicket = nullptr, bool keep = false);
    // Runs the group commit until `p` is done (as its leader or by another).
    void waitPendingLocked(std::unique_lock<std::mutex>& lk, Pending& p, bool* led);
    // Writes (and syncs) the queued group; `mine` is the leader's own entry.
    void flushLocked(std::unique_lock<std::mutex>& lk, Pending* mine = nullptr);
    // The written group enters the index and the journal's end.  `allDone`:
    // every entry is done (else only those that asked for no sync are);
    // `durable`: a sync covered the group.
    void applyBatchLocked(const std::vector<Pending*>& batch, uint64_t start, uint32_t chain, uint64_t lastSeq,
                          bool allDone, bool durable);
    // After the sync of a group applied before it (0 or the errno): its
    // entries that waited for the sync.
    void finishSyncLocked(const std::vector<Pending*>& waiting, int syncErr);
    // A sync failed: what was written since the last good one is in doubt,
    // and the kept changes that waited for a sync join the unwritten ones.
    void doubtLocked();
    void applyLocked(const std::vector<OpView>& ops, uint64_t entryOffset);
    void putIndexLocked(const std::string& key, Loc loc);
    void eraseIndexLocked(std::map<std::string, Loc>::iterator it);
    int readStored(void* handle, const std::string& key, const Loc& loc, std::string* stored, int* err);
    // The journal mapped at one moment, for a scan: its bytes below `size`
    // do not change until a fold empties the journal (a new generation).
    struct JournalCopy {
        uint64_t generation = 0;
        const char* data = nullptr;
        size_t size = 0;
        JournalCopy() = default;
        JournalCopy(const JournalCopy&) = delete;
        JournalCopy& operator=(const JournalCopy&) = delete;
        ~JournalCopy();
    };
    int fetchLocked(const std::string& key, std::string* payload, int* err, bool report,
                    const JournalCopy* copy = nullptr);
    int fold(std::unique_lock<std::mutex>& lk, int* err, std::string* what);
    bool foldDueLocked() const;
    void autoFold(std::unique_lock<std::mutex>& lk);
    void acquireLeaderLocked(std::unique_lock<std::mutex>& lk);
    void releaseLeaderLocked();
    // Whether the journal can grow by the largest failed group again.
    bool journalHasRoom(uint64_t atLeast = 0);

    // The changes that did not reach the journal while the caller went on as
    // if they had (a step's new state, a job's end), and every change made
    // after the first of them, in journal order, each key's last change
    // only.  Written again as one entry once the files take writes again
    // (error()), so that the files end up as the callers left the records.
    struct Unwritten {
        std::list<WriteBatch::Op> ops;
        std::map<std::string, std::list<WriteBatch::Op>::iterator> byKey; // Put and Erase
    };
    // Adds the ops of `p`, dropping the earlier ones they replace.
    void keepUnwrittenLocked(const Pending& p);
    void keepUnwrittenLocked(std::vector<WriteBatch::Op> ops);
    // The ops of an entry as a batch's ops.
    static std::vector<WriteBatch::Op> opsOf(const Pending& p);
    // Every entry up to writtenSeq_ is on disk: the kept entries that waited
    // for a sync are let go.
    void markDurableLocked();
    // Writes the kept changes after every change queued before them; kOk
    // when there are none or they are on disk.
    int writeUnwritten();
    static constexpr uint64_t kNumberBlockRoom = 64 * 1024;

    // Opens "<path>.pag"; one that gdbm refuses is salvaged when allowed.
    void openImage(bool maySalvage = true);
    void createEmptyImage();
    void buildIndexFromImage();
    // The index from the image's own buckets (QueueImage.h); false when they
    // cannot be read that way, and the index is then left empty.
    bool indexImageInPlace();
    void salvageImage(const std::string& why);
    void salvageRawImage(const std::string& why);
    void installSalvagedImage(const std::string& tmp);
    // Links the damaged "<path>.pag" to a hidden name of its own beside it
    // and answers that name.
    std::string keepDamagedImage(const std::string& cleanUp);
    // Whether the journal began on an empty "<path>.pag" (its first entry is
    // the mark that says so), so that it holds the whole queue by itself.
    bool journalHoldsTheQueue();
    // Makes "<path>.pag" anew, empty, when the journal holds the whole queue
    // (the damaged file, when there is one, is kept beside it), and opens it;
    // false, with nothing changed, when the journal does not.
    bool rebuildFromJournal(const std::string& why);
    // Writes the mark as the first entry of an empty journal over a file that
    // holds no record.
    void markEmptyBase();
    void replayJournal();
    void loadHeader();

    void returnUnusedNumbers();
    void fail(int sysErrno, const char* fn, const std::string& what);
    void succeed();
    [[noreturn]] void throwOpen(int sysErrno, const std::string& what);

    std::string path_;
    std::string pagPath_;
    std::string dirPath_;
    bool readOnly_ = false;
    mode_t mode_ = 0;

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Pending*> queue_;
    bool leaderActive_ = false;
    bool folding_ = false;

    void* image_ = nullptr; // GDBM_FILE of "<path>.pag"
    // "<path>.pag" mapped whole, when the index was read from its buckets: an
    // image Loc with a nonzero offset is read from here.  Held by in-place
    // scans as well, so a fold's new file does not unmap it under them.
    struct ImageMap;
    std::shared_ptr<const ImageMap> imageMap_;
    uint64_t changes_ = 0; // counts the changes to the index (and folds)
    int inPlaceScans_ = 0; // scans that hand out views; no fold meanwhile
    int journalFd_ = -1;
    uint32_t journalChain_ = 0; // what the next journal entry chains on
    uint64_t journalEnd_ = 0;
    uint64_t journalGeneration_ = 0; // counts the folds that emptied the journal
    bool journalTailDirty_ = false;  // bytes past journalEnd_ need cutting off
    uint64_t seq_ = 0;
    uint64_t writtenSeq_ = 0; // the last entry written to the journal
    uint64_t durableSeq_ = 0; // the last entry known to be on disk
    uint64_t doubtSeq_ = 0;   // entries up to this one were written, but their sync failed
    uint64_t imageSize_ = 0;
    uint64_t journalLimit_ = 64ull << 20;
    uint64_t nextCheckpointAt_ = 0; // journal size that triggers the next fold

    std::map<std::string, Loc> index_;
    std::string scratch_; // journal reads, under m_
    int64_t liveBytes_ = 0;
    int64_t next_ = 1;
    int64_t reservedTo_ = 1; // the header on disk: numbering after a crash starts here

    ErrorCallback cb_ = nullptr;
    void* cbArg_ = nullptr;
    bool failing_ = false;
    uint64_t failedBytes_ = 0; // the largest group of entries that could not be written
    Unwritten unwritten_;
    // Changes written without a sync that the store keeps (updateStepUnsynced)
    // until a sync covers them, by sequence number: when that sync fails they
    // join the unwritten changes, in journal order.
    std::map<uint64_t, std::vector<WriteBatch::Op>> awaitingSync_;
    int lastErrno_ = 0;
    std::string errorText_;
    int failNext_ = 0;
    std::function<void()> foldHook_;
    Stats stats_;
};

} // namespace tq::queue
