// The schedd's accounting files: the job history file (one XDR record per
// ended step: the step's job routed with that one step) and the reservation
// history file (the history text of every recorded occurrence).
//
// Both grow by appends only.  Every append closes and reopens its file,
// flushes its record and syncs the file before it returns; the job
// history's appends of concurrent step ends share one sync (one of them
// syncs what all of them wrote, the others wait for it), and none returns
// before its own record is on disk.  Each file has
// one lock, taken by every append and held from init to complete (the
// transfer of the whole file to tqracctmrg).  A failed append clears its
// accounting bit and mails the administrators once, and whatever part of its
// record reached the file is cut off again, so that the file always ends
// with a whole record; during shut-down, when
// nothing can be opened any more, a failed append leaves the bit as it was
// so that the record is written at the next start.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tqrapi/trans/TransAction.h"

class Context;
class FileDesc;
class Job;
class Step;
class TqStream;
class Element;

// What the files need of the daemon.
struct HistoryEnv {
    static constexpr unsigned ACCT_JOBS = 0x1;
    static constexpr unsigned ACCT_RESERVATIONS = 0x8;

    std::atomic<unsigned>* acctFlags = nullptr; // bit 0 jobs, bit 3 reservations
    std::function<bool()> shuttingDown;
    // The configured permission text ("" = 660), e.g. "0640".
    std::string permission;
    std::vector<std::string> admins; // TALVO_ADMIN
    std::function<std::string()> officialHostname;
    // Set once an append failed and cleared its bit; the daemon keeps jobs
    // whose records are missing while it is set.
    std::atomic<bool>* writeFailed = nullptr;
};

// The mode of a history file for the permission text: 0660 for an empty
// text, the octal value of "640" or "0640" (owner and group bits only);
// -1 for any other text.
int historyPermissionMode(const std::string& text);

class HistoryFile {
public:
    HistoryFile(const std::string& path, HistoryEnv& env) : path_(path), env_(env) {}
    virtual ~HistoryFile() = default;
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    virtual void open();
    virtual void close();
    virtual void append(Context* object) = 0;
    // Takes the lock and keeps it until complete: -2 the file cannot be
    // opened, -1 it is empty, 1 positioned at its start.
    virtual int init();
    virtual void complete(int truncate);
    virtual int acctEnabled() = 0;

    const std::string& path() const { return path_; }
    FileDesc* descriptor() const { return desc_; }

protected:
    // One mail to the administrators: `first`, the line `disabledFormat`
    // makes of the program and host names, and the line telling how to
    // turn accounting on again.
    void mailFailure(const std::string& first, const char* disabledFormat);
    // Clears `bit` after a failed write unless the daemon shuts down.
    void disable(unsigned bit);

    std::string path_;
    HistoryEnv& env_;
    FileDesc* desc_ = nullptr;
    std::mutex lock_;
};

class JobHistoryFile : public HistoryFile {
public:
    JobHistoryFile(const std::string& path, HistoryEnv& env);
    ~JobHistoryFile() override;

    void open() override;
    void close() override;
    // The records not yet synced are synced before the file is handed over.
    int init() override;
    // The object is the ended Step; sets its history-written flag once its
    // record is on disk.
    void append(Context* object) override;
    int acctEnabled() override;

    void display_job_usage(Job* job);
    void display_step_usage(Step* step);

    // Counters for the tests: records appended, and the syncs that made
    // them durable (fewer when concurrent appends shared one).
    uint64_t recordsSynced() const;
    uint64_t groupSyncs() const;

private:
    // Cuts off the bytes a failed append left from tornAt_ on; false (with
    // errno) when they cannot be cut and are still there.
    bool cutBack();
    // The group sync.  Each record written gets the next number (written_)
    // and its start offset is kept until it is durable.  waitDurable
    // returns once record `seq` is durable (true) or was cut off again
    // after a failed sync (false, errno set; *first for the one append that
    // reports the failure to the administrators).
    bool waitDurable(uint64_t seq, bool* first);
    // With lock_ held: the end of a sync of the records up to `target`.
    // A failed one cuts the file back to the first record not yet durable,
    // so every record written since then fails with it.
    void settleLocked(bool ok, uint64_t target, int err);
    // With lock_ held: syncs what is written and not yet durable, on this
    // thread (before the file is replaced or handed over).
    void syncPendingLocked();
    // With lock_ held and a file open: a descriptor of it for the syncs
    // (syncFd_); a file replaced under the same name gets the records
    // written to the old one synced first.
    void keepSyncDescriptorLocked();
    // At construction: a file that ends inside a record is cut back to its
    // last whole record.
    void mendTail();

    TqStream* stream_ = nullptr;
    off_t tornAt_ = -1; // where a failed append began, until cut
    bool cutFailedLogged_ = false;

    // Under lock_: the records written, the start of each one not yet
    // durable, and a descriptor of the file they went to.
    uint64_t written_ = 0;
    std::map<uint64_t, off_t> unsynced_;
    int syncFd_ = -1;
    // Under syncLock_: what is durable, what failed, whether a sync runs.
    mutable std::mutex syncLock_;
    std::condition_variable synced_;
    uint64_t durable_ = 0;
    uint64_t failedThrough_ = 0;
    int failedErrno_ = 0;
    bool syncing_ = false;
    uint64_t syncs_ = 0;
    uint64_t reportedThrough_ = 0; // the last failed record already reported
};

class ReservationHistoryFile : public HistoryFile {
public:
    // `texts` gives the history texts of a reservation's occurrences to
    // record, in order.
    using Texts = std::function<std::vector<std::string>(Context*)>;
    ReservationHistoryFile(const std::string& path, HistoryEnv& env, Texts texts);
    ~ReservationHistoryFile() override;

    void append(Context* object) override;
    int acctEnabled() override;
    // The texts of the reservation's occurrences to record, in order: of
    // the occurrence its first-occurrence object carries from that object,
    // of every other one from the reservation itself.
    static std::vector<std::string> occurrenceTexts(Context* reservation);

private:
    Texts texts_;
};

// The route filter of a history record: of the job's steps only the one
// being recorded goes into the file.  Never queued or run.
class HistoryFileTransaction : public TransAction {
public:
    explicit HistoryFileTransaction(const std::string& stepId) : stepId_(stepId) {}
    int enableRoute(Element* e) override;
    void do_command() override {}

private:
    std::string stepId_;
};
