/*
 * Appends job records and reservation texts to history files that are reopened by name for each
 * append. The base class pairs init, which leaves lock_ held, with complete, which releases it. A
 * job append writes its record under lock_, notes its number and start offset, then waits in
 * waitDurable, where one thread syncs for the others. A failed write or sync cuts the file back to
 * where the first bad record began, and outside shutdown it also clears the accounting bit and
 * mails the admins. Where both locks are held, lock_ is taken before syncLock_.
 */
#include "schedd/history/HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "schedd/model/ZmJobModel.h"
#include "thread/TqThread.h"
#include "tqrapi/job/HistoryRecords.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqopen.h"

namespace {
const char* kProgram = "Talvo_schedd";
// Bit 39 does not fit in 32 bits, so the shifts start from 1ULL and whatever carries this value
// must be 64 bits wide.
constexpr unsigned long long kUsageCategory = (1ULL << 29) | (1ULL << 39);
} // namespace

// Reads the text as octal: "660" gives 6*64 + 6*8 + 0 = 432, which is 0660, and "0640" gives 0640.
// Empty text means the default 0660. Any other length than 3 or 4, a digit above 7, a bit for
// others ("664") or a special bit ("2660") gives -1, which open() replaces by 0660.
int historyPermissionMode(const std::string& text) {
    if (text.empty()) return 0660;
    if (text.size() < 3 || text.size() > 4) return -1;
    int mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return -1;
        mode = mode * 8 + (c - '0');
    }
    // Owner and group only: accounting records are nobody else's.
    if (mode & 07007) return -1;
    return mode;
}

// ---- HistoryFile ------------------------------------------------------------------

void HistoryFile::open() {
    // Closing first means that each early return below leaves desc_ null. Callers take a null
    // desc_ as their only sign that the open failed or that the schedd is shutting down.
    close();
    if (env_.shuttingDown && env_.shuttingDown()) return;
    int mode = historyPermissionMode(env_.permission);
    if (mode < 0) {
        dprintfx(D_ALWAYS, "%s: The history permission %s is not an owner and group mode; 660 is used.\n", kProgram,
                 env_.permission.c_str());
        mode = 0660;
    }
    dprintfx(D_PROGRESS, "%s: Attempting to open %s with permission %03o\n", TQ_FUNC, path_.c_str(), mode);
    // Never through a planted link, nor onto a FIFO or a device (which could
    // hold the open), nor a second name of another file: the mode is changed
    // through the descriptor, on the file that was opened and nothing else.
    const int fd = tq_open_checked(path_.c_str(), O_RDWR | O_CREAT | O_APPEND, static_cast<mode_t>(mode),
                                   TQ_OPEN_REGULAR | TQ_OPEN_ONE_NAME);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", path_.c_str(), errno);
        return;
    }
    desc_ = new FileDesc(fd);
    // The mode given at open counts only when the file is created, and is then narrowed by the
    // umask. Setting it here gives an existing file the configured mode too. A failure is logged
    // and the file stays in use.
    if (::fchmod(desc_->fd(), static_cast<mode_t>(mode)) != 0)
        dprintfx(D_ALWAYS | D_CATALOG, "%1$s: 7261-031 Cannot change mode on file %2$s to %3$03o.\n", kProgram,
                 path_.c_str(), mode);
}

void HistoryFile::close() {
    delete desc_;
    desc_ = nullptr;
}

// Starts exclusive use of the file: lock_ stays held on return whatever the result, so each call
// must be followed by complete(). Returns -2 when there is no file, -1 when it is empty or cannot
// be positioned, and 1 when there is content, with the offset back at the start for reading.
int HistoryFile::init() {
    lock_.lock();
    open();
    if (!desc_) return -2;
    if (desc_->lseek(0, SEEK_END) < 1) return -1;
    desc_->lseek(0, SEEK_SET);
    return 1;
}

// Ends what init() began and must run on the same thread, because it unlocks the mutex taken
// there. The truncation comes before the unlock, so no append can slip in between and lose its
// record. The descriptor is kept only while accounting is on.
void HistoryFile::complete(int truncate) {
    if (truncate && desc_ && ::ftruncate(desc_->fd(), 0) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot truncate history file %s, errno = %d.\n", kProgram, path_.c_str(), errno);
    if (acctEnabled() == 0) close();
    lock_.unlock();
}

// Clears just the given bit, so the other kind of accounting goes on. During shutdown nothing
// changes, since open() then leaves no file on purpose and that is no reason to turn accounting
// off.
void HistoryFile::disable(unsigned bit) {
    if (env_.shuttingDown && env_.shuttingDown()) return;
    if (env_.acctFlags) env_.acctFlags->fetch_and(~bit);
    if (env_.writeFailed) env_.writeFailed->store(true);
}

// disabledFormat must hold exactly two %s, filled with the program name and then the host. Longer
// results are cut to the buffer size. Both append methods call this after releasing lock_, so a
// slow mailer does not hold up other appends.
void HistoryFile::mailFailure(const std::string& first, const char* disabledFormat) {
    const std::string host = env_.officialHostname ? env_.officialHostname() : std::string();
    char disabled[512], again[512];
    std::snprintf(disabled, sizeof disabled, disabledFormat, kProgram, host.c_str());
    std::snprintf(again, sizeof again, "%s: Re-enable with: tqrctl -h %s reconfig or tqrctl -h %s recycle.\n", kProgram,
                  host.c_str(), host.c_str());
    std::string to;
    for (const std::string& a : env_.admins) to += a + " ";
    LocalMailer mail;
    char subject[256];
    std::snprintf(subject, sizeof subject, "%s: Problem with history file.", kProgram);
    mail.initialize(string(to.c_str()), string(""), string(subject));
    // The lines go in as arguments of "%s", so a percent sign in a job name or host is not taken
    // as a conversion.
    for (const char* l : {first.c_str(), static_cast<const char*>(disabled), static_cast<const char*>(again)})
        mail.append_line("%s", l);
    mail.send();
}

// ---- JobHistoryFile ----------------------------------------------------------------

JobHistoryFile::JobHistoryFile(const std::string& path, HistoryEnv& env) : HistoryFile(path, env) {
    std::lock_guard<std::mutex> g(lock_);
    JobHistoryFile::open();
    mendTail();
}

// Finishes a cut that is still owed: tornAt_ is the offset where the file must end, and a negative
// value means nothing is owed. It is reset only after both the truncation and the sync succeed, so
// a failure is tried again at the next append. That failure is logged once until a cut succeeds.
// The caller holds lock_.
bool JobHistoryFile::cutBack() {
    if (tornAt_ < 0 || !desc_) return true;
    if (::ftruncate(desc_->fd(), tornAt_) != 0 || desc_->sync() != 0) {
        // Logging may change errno, and append() reads it after a false return, so it is saved
        // here and put back below.
        const int err = errno;
        if (!cutFailedLogged_)
            dprintfx(D_ALWAYS,
                     "%s: Cannot cut the history file %s back to its last whole record at %lld, errno = %d.\n",
                     kProgram, path_.c_str(), static_cast<long long>(tornAt_), err);
        cutFailedLogged_ = true;
        errno = err;
        return false;
    }
    dprintfx(D_ALWAYS, "%s: The history file %s is cut back to its last whole record (%lld bytes).\n", kProgram,
             path_.c_str(), static_cast<long long>(tornAt_));
    tornAt_ = -1;
    cutFailedLogged_ = false;
    return true;
}

void JobHistoryFile::mendTail() {
    if (!desc_) return;
    // A schedd killed in the middle of a write leaves the start of a record
    // at the end of the file; the records appended from now on must not
    // follow it.
    off_t whole = 0;
    if (!tq_history_torn_tail(desc_->fd(), &whole)) return;
    const off_t size = desc_->lseek(0, SEEK_END);
    dprintfx(D_ALWAYS,
             "%s: The history file %s ends inside a record: %lld bytes after offset %lld are no whole record.\n",
             kProgram, path_.c_str(), static_cast<long long>(size - whole), static_cast<long long>(whole));
    // With 4200 bytes in the file and the last whole record ending at 4096, tornAt_ becomes 4096
    // and 104 bytes go. The result of cutBack() can be ignored because tornAt_ stays set on
    // failure and append() tries again before it writes.
    tornAt_ = whole;
    cutBack();
}

JobHistoryFile::~JobHistoryFile() {
    std::lock_guard<std::mutex> g(lock_);
    JobHistoryFile::close();
    if (syncFd_ >= 0) ::close(syncFd_);
    syncFd_ = -1;
}

void JobHistoryFile::open() {
    HistoryFile::open();
    if (!desc_) return;
    // This comes before the stream is made: it may sync pending records, and settleLocked()
    // deletes stream_ when that sync fails.
    keepSyncDescriptorLocked();
    // The stream writes through the descriptor but does not own it.
    stream_ = new TqStream(desc_, false);
    stream_->encode();
    stream_->setRouteFlag(0);
}

// The stream writes through desc_, so it goes before the descriptor is closed. syncFd_ stays open,
// because records not yet synced may still depend on it.
void JobHistoryFile::close() {
    delete stream_;
    stream_ = nullptr;
    HistoryFile::close();
}

int JobHistoryFile::init() {
    const int rc = HistoryFile::init();
    // Records still pending are settled before the caller reads the file or empties it through
    // complete(). Otherwise unsynced_ would keep offsets into content that is gone. Appends
    // waiting in waitDurable() are woken with the outcome.
    syncPendingLocked();
    return rc;
}

uint64_t JobHistoryFile::recordsSynced() const {
    std::lock_guard<std::mutex> g(syncLock_);
    return durable_;
}

uint64_t JobHistoryFile::groupSyncs() const {
    std::lock_guard<std::mutex> g(syncLock_);
    return syncs_;
}

// Keeps a descriptor for syncing that outlives desc_, which is closed at each reopen. Device and
// inode tell whether the name still leads to the same file; after a rename and a new file under
// the old name they differ. The caller holds lock_ and has desc_ open.
void JobHistoryFile::keepSyncDescriptorLocked() {
    struct stat now {
    }, kept{};
    if (syncFd_ >= 0 && ::fstat(desc_->fd(), &now) == 0 && ::fstat(syncFd_, &kept) == 0 && now.st_dev == kept.st_dev &&
        now.st_ino == kept.st_ino)
        return;
    // Another file under the name (or none kept yet): what went to the old
    // one is synced there first.
    if (syncFd_ >= 0) {
        syncPendingLocked();
        ::close(syncFd_);
    }
    syncFd_ = ::fcntl(desc_->fd(), F_DUPFD_CLOEXEC, 0);
}

// Syncs while the caller keeps lock_, unlike waitDurable(), so no record can be added meanwhile
// and the target covers everything in unsynced_.
void JobHistoryFile::syncPendingLocked() {
    if (unsynced_.empty()) return;
    const uint64_t target = written_;
    errno = 0;
    const bool ok = syncFd_ >= 0 && ::fdatasync(syncFd_) == 0;
    // With no descriptor no call is made and errno is still 0, so EBADF stands for that case and a
    // failure never carries the value 0.
    const int err = ok ? 0 : (errno ? errno : EBADF);
    {
        std::lock_guard<std::mutex> g(syncLock_);
        ++syncs_;
    }
    settleLocked(ok, target, err);
}

// Records the outcome of one sync and wakes the waiters; the caller holds lock_. unsynced_ maps
// record numbers to start offsets. Say 4, 5 and 6 start at 100, 180 and 260: success with target 5
// drops 4 and 5 and leaves 6 for the next sync. A failure with the same target sets tornAt_ to
// 100, drops all three and fails everything through 6.
void JobHistoryFile::settleLocked(bool ok, uint64_t target, int err) {
    uint64_t through = target;
    if (ok) {
        unsynced_.erase(unsynced_.begin(), unsynced_.upper_bound(target));
    } else if (!unsynced_.empty()) {
        // Whatever is not known durable goes again, from the first such
        // record on, so that the file ends with its last whole durable
        // record; every append since then fails with this sync.
        through = written_;
        tornAt_ = unsynced_.begin()->second;
        unsynced_.clear();
        delete stream_;
        stream_ = nullptr;
        cutBack();
        disable(HistoryEnv::ACCT_JOBS);
    }
    std::lock_guard<std::mutex> g(syncLock_);
    if (ok) {
        durable_ = std::max(durable_, target);
    } else {
        failedThrough_ = std::max(failedThrough_, through);
        failedErrno_ = err;
    }
    synced_.notify_all();
}

// Blocks until record seq is synced or has failed, and must be called without lock_. One caller at
// a time does the sync and the others sleep on synced_. On false, errno holds the cause and *first
// tells whether this caller should send the mail; on true, *first is left alone.
bool JobHistoryFile::waitDurable(uint64_t seq, bool* first) {
    std::unique_lock<std::mutex> s(syncLock_);
    for (;;) {
        if (durable_ >= seq) return true;
        if (failedThrough_ >= seq && durable_ < seq) {
            // One mail for each failed sync, from the first append to learn of it.
            *first = reportedThrough_ < failedThrough_;
            // If a sync fails through 6, the first waiter finds a lower number here, gets *first =
            // true and stores 6. The others then compare 6 with 6 and get false.
            reportedThrough_ = failedThrough_;
            errno = failedErrno_;
            return false;
        }
        if (!syncing_) break;
        synced_.wait(s);
    }
    // This append syncs what every append has written so far; those that
    // come meanwhile wait for the next sync.
    syncing_ = true;
    ++syncs_;
    // syncLock_ is dropped before lock_ is taken, since settleLocked() takes them in the opposite
    // order and holding both here could deadlock.
    s.unlock();
    uint64_t target = 0;
    int fd = -1;
    {
        std::lock_guard<std::mutex> g(lock_);
        target = written_;
        // The sync runs on a duplicate because lock_ is released during it, and an append that
        // finds another file under the name may close syncFd_ in the meantime.
        if (syncFd_ >= 0) fd = ::fcntl(syncFd_, F_DUPFD_CLOEXEC, 0);
    }
    errno = 0;
    const bool ok = fd >= 0 && ::fdatasync(fd) == 0;
    const int err = ok ? 0 : (errno ? errno : EBADF);
    if (fd >= 0) ::close(fd);
    {
        std::lock_guard<std::mutex> g(lock_);
        settleLocked(ok, target, err);
    }
    s.lock();
    syncing_ = false;
    synced_.notify_all();
    s.unlock();
    // The target was read after seq had been written, so it is at least seq. The settled result
    // therefore covers this record, and the second call returns at once with the outcome.
    return waitDurable(seq, first);
}

int JobHistoryFile::acctEnabled() { return env_.acctFlags && (env_.acctFlags->load() & HistoryEnv::ACCT_JOBS) ? 1 : 0; }

// Writes the job of a finished step in two stages: the record goes to the file under lock_, then
// its sync is awaited without it. An object that is no Step, or a step without a job, is ignored.
void JobHistoryFile::append(Context* object) {
    static const char* fn = TQ_FUNC;
    Step* step = dynamic_cast<Step*>(object);
    if (!step) return;
    Job* job = step->job();
    if (!job) return;
    display_job_usage(job);
    bool failed = false;
    int err = 0;
    uint64_t seq = 0; // the number of this record, once written whole
    {
        std::lock_guard<std::mutex> g(lock_);
        open();
        // The filter lets through only this step of the job, see enableRoute(). It is the thread's
        // current transaction just for this block, and the reference taken here keeps it alive
        // until it has been replaced.
        auto* filter = new HistoryFileTransaction(step->id().c_str());
        filter->get_ref(fn);
        TransAction* saved = Thread::current_transaction();
        Thread::set_current_transaction(filter);
        if (!desc_) {
            disable(HistoryEnv::ACCT_JOBS);
            failed = true;
            err = ENOENT;
        } else if (!cutBack()) {
            // Bytes of a record that failed earlier are still at the end:
            // nothing is appended after them.
            err = errno ? errno : EIO;
            failed = true;
            disable(HistoryEnv::ACCT_JOBS);
        } else {
            // The file is opened for appends and every writer holds the
            // lock: its end now is where this record starts.
            const off_t before = desc_->lseek(0, SEEK_END);
            if (!stream_) {
                dprintfx(D_ALWAYS, "%s: Failed to update job history file for job %s. historyStream = NULL.\n", fn,
                         job->id().c_str());
            } else {
                // A record counts as written only when both the item and its end mark went out.
                // errno is cleared first so that an old value is not reported, and EIO stands in
                // when the stream sets none.
                stream_->setRouteFlag(0x27000000u);
                Element* e = job;
                errno = 0;
                if (!tq_route_item(*stream_, e)) {
                    err = errno ? errno : EIO;
                    failed = true;
                } else if (!stream_->endofrecord(TRUE)) {
                    err = errno ? errno : EIO;
                    failed = true;
                } else {
                    dprintfx(D_STREAM, "%s, fd = %d.\n", fn, desc_->fd());
                }
                if (failed) disable(HistoryEnv::ACCT_JOBS);
            }
            if (failed && before >= 0) {
                // Whatever part of the record reached the file goes again,
                // so that the file ends with its last whole record.
                delete stream_;
                stream_ = nullptr;
                tornAt_ = before;
                const int keep = errno;
                cutBack();
                errno = keep;
            }
            if (!failed && stream_ && before >= 0) {
                // The start offset is kept with the number, so that a failed sync can cut the file
                // back to exactly this point.
                seq = ++written_;
                unsynced_.emplace(seq, before);
            }
        }
        // The old transaction returns before the reference is given up, or the thread could be
        // left pointing at a deleted filter.
        Thread::set_current_transaction(saved);
        filter->rel_ref(fn);
    }
    // Outside the lock: the appends of other step ends write meanwhile and
    // share this sync, or the next.
    bool report = true;
    if (seq > 0) {
        if (waitDurable(seq, &report)) {
            // The mark is set only once the sync has succeeded, not when the record was merely
            // written.
            if (auto* zs = dynamic_cast<ZmStep*>(step)) zs->historyWritten = 1;
            return;
        }
        failed = true;
        err = errno;
    } else if (!failed) {
        return;
    }
    dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", job->id().c_str(), job->name.c_str(),
             err);
    // Each failed append logs its own line, but after a shared sync failure only one sends mail.
    // report stays true for failures before the sync stage, so those mail each time.
    if (!report || (env_.shuttingDown && env_.shuttingDown())) return;
    char line[1024];
    std::snprintf(line, sizeof line, "%s: Error appending job %s to the history file, errno = %d.\n", kProgram,
                  job->name.c_str(), err);
    mailFailure(line, "%s: Accounting has been disabled on machine: %s.\n");
}

void JobHistoryFile::display_job_usage(Job* job) {
    if (!job || !dprintf_flag_is_set(kUsageCategory)) return;
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) display_step_usage(s);
}

void JobHistoryFile::display_step_usage(Step* step) {
    if (!step) return;
    // The fraction is padded to six digits, so 5 s and 42 us print as 5.000042 and not 5.42. The
    // first four values belong to the starter, the last four to the step.
    const char* two = " starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = %6d.%6.6d, utime = %6d.%6.6d\n";
    CpuUsage starter;
    UiList<MachineUsage>::cursor_t mc = nullptr;
    // The starter total has to be summed over all machines first, because the overall line is
    // printed ahead of the details; hence two passes.
    while (MachineUsage* m = step->machineUsages.next(mc))
        for (int i = 0; i < m->dispatchUsage.size(); ++i)
            if (m->dispatchUsage[i]) starter.add(m->dispatchUsage[i]->starterUsage);
    auto line = [&](const std::string& head, const CpuUsage& a, const CpuUsage& b) {
        dprintfx(kUsageCategory, (head + two).c_str(), a.sysSec, a.sysUsec, a.userSec, a.userUsec, b.sysSec, b.sysUsec,
                 b.userSec, b.userUsec);
    };
    dprintfx(kUsageCategory, "Job Step Id: %s\n", step->id().c_str());
    line("Overall Step -\n", starter, step->usage);
    // The first pass used up the cursor; null starts again at the first machine.
    mc = nullptr;
    while (MachineUsage* m = step->machineUsages.next(mc)) {
        dprintfx(kUsageCategory, "Machine %s\n", m->machineName.c_str());
        for (int i = 0; i < m->dispatchUsage.size(); ++i) {
            DispatchUsage* d = m->dispatchUsage[i];
            if (!d) continue;
            // The number after "Dispatch" is how many events the entry holds, not its position in
            // the list.
            line("Dispatch " + std::to_string(d->events.size()) + " -\n", d->starterUsage, d->stepUsage);
            UiList<EventUsage>::cursor_t ec = nullptr;
            while (EventUsage* e = d->events.next(ec))
                line(std::string("Event ") + e->name.c_str() + " -\n", e->starterUsage, e->stepUsage);
        }
    }
}

// ---- ReservationHistoryFile ------------------------------------------------------------

ReservationHistoryFile::ReservationHistoryFile(const std::string& path, HistoryEnv& env, Texts texts)
    : HistoryFile(path, env), texts_(std::move(texts)) {
    std::lock_guard<std::mutex> g(lock_);
    HistoryFile::open();
}

ReservationHistoryFile::~ReservationHistoryFile() {
    std::lock_guard<std::mutex> g(lock_);
    HistoryFile::close();
}

int ReservationHistoryFile::acctEnabled() {
    return env_.acctFlags && (env_.acctFlags->load() & HistoryEnv::ACCT_RESERVATIONS) ? 1 : 0;
}

// Makes one text for each number in occurrencesToRecord, in that order. An object that is no
// Reservation gives an empty list.
std::vector<std::string> ReservationHistoryFile::occurrenceTexts(Context* object) {
    std::vector<std::string> out;
    auto* r = dynamic_cast<Reservation*>(object);
    if (!r) return out;
    string buffer;
    for (int occurrence : r->occurrencesToRecord) {
        Reservation* source = r;
        // In a recurring reservation the first occurrence has its own object. If its number is 0
        // and 0 and 3 are to be recorded, 0 is taken from that object and 3 from r. A negative
        // number means it is not set there, so it is read from the id.
        if (Reservation* first = r->firstOccurrence(); first && r->recurrence().recurring()) {
            int n = first->occurrence;
            if (n < 0) cut_occurrence_id(first->id(), n);
            if (n == occurrence) source = first;
        }
        source->getHistory(buffer, occurrence);
        out.emplace_back(buffer.view());
    }
    return out;
}

void ReservationHistoryFile::append(Context* object) {
    bool failed = false;
    int err = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        open();
        if (!desc_) {
            disable(HistoryEnv::ACCT_RESERVATIONS);
            failed = true;
            err = ENOENT;
        } else {
            for (const std::string& text : texts_ ? texts_(object) : std::vector<std::string>()) {
                // The end is read anew for each text, as the one before has moved it. If a text
                // starts at 580 and only 50 of its 120 bytes are written, the file is cut back to
                // 580 and the loop goes on with the next text.
                const off_t before = desc_->lseek(0, SEEK_END);
                if (desc_->write(text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                    err = errno;
                    failed = true;
                    disable(HistoryEnv::ACCT_RESERVATIONS);
                    // No part of a text stays: the file ends with its last whole one.
                    if (before >= 0 && ::ftruncate(desc_->fd(), before) != 0)
                        dprintfx(D_ALWAYS, "RES: Cannot cut %s back to %lld bytes, errno = %d.\n", path_.c_str(),
                                 static_cast<long long>(before), errno);
                    continue;
                }
                // Each text is synced by itself with lock_ held; the shared sync of the job file
                // is not used here.
                desc_->sync();
            }
        }
    }
    // However many texts failed, one log line and at most one mail follow, with the errno of the
    // last failure. A texts_ that is not set writes nothing and counts as success.
    if (!failed) return;
    auto* r = dynamic_cast<Reservation*>(object);
    const std::string id = r ? r->id().c_str() : "";
    dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n", id.c_str(), err);
    if (env_.shuttingDown && env_.shuttingDown()) return;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "%s: Error appending reservation %s to the reservation history file, errno = %d.\n", kProgram,
                  id.c_str(), err);
    mailFailure(line, "%s: Accounting for reservations has been disabled on machine: %s.\n");
}

// ---- HistoryFileTransaction ---------------------------------------------------------------

int HistoryFileTransaction::enableRoute(Element* e) {
    if (!e) return 0;
    // Anything that is not a step passes, so the job's own data is kept in the record. Of the
    // steps only the one with the stored id passes, which keeps its siblings out.
    if (e->sub_type() != TQ_TYPE_STEP) return 1;
    auto* s = dynamic_cast<Step*>(e);
    return s && stepId_ == s->id().c_str() ? 1 : 0;
}
