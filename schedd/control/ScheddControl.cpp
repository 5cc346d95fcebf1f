/*
 * Keeps the schedd's drain state and its spool failure state, and runs queued local requests one
 * at a time on a thread of its own. A reported spool failure queues a self-drain and, for a new
 * outage, a mail to the administrators. checkSpool later tests whether the spool works and has
 * room, mails the recovery and queues a resume unless an administrator's drain is on record.
 * stateLock_, spoolErrorLock_ and reqLock_ guard separate fields and are taken one after the
 * other, not nested, and the host is called outside them.
 */
#include "schedd/control/ScheddControl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "thread/Semaphore.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/trans/TransThread.h"

namespace {

const char* const kSpoolLockName = "spoolErrorLock";
const char* const kSetSpoolError = "static void ZmDaemon::setSpoolError(ZmDaemon*, const char*, const char*)";
const char* const kCheckSpool = "static void ZmDaemon::checkSpool(ZmDaemon*)";

// Not an owner: setCurrent stores the pointer, and the destructor clears it only if it still
// points to the object being destroyed.
std::atomic<ScheddControl*> g_current{nullptr};

// spoolErrorLock with its traces.
class SpoolErrorHold {
public:
    // The state words and counts in these traces are fixed texts, not read from the mutex. The
    // caller text is kept as a pointer and must outlive the hold.
    SpoolErrorHold(std::mutex& m, const char* caller) : m_(m), caller_(caller) {
        dprintfx(D_LOCK, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", caller_,
                 kSpoolLockName, "Unlocked", 0);
        m_.lock();
        dprintfx(D_LOCK, "%s : Got %s write lock.  state = %s, %d shared locks\n", caller_, kSpoolLockName,
                 "Locked Exclusive", 0);
    }
    ~SpoolErrorHold() {
        // Traced before the unlock, so the line is written while the lock is still held.
        dprintfx(D_LOCK, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", caller_, kSpoolLockName,
                 "Locked Exclusive", 0);
        m_.unlock();
    }
    SpoolErrorHold(const SpoolErrorHold&) = delete;
    SpoolErrorHold& operator=(const SpoolErrorHold&) = delete;

private:
    std::mutex& m_;
    const char* caller_;
};

// A catalogued text as a mail subject: the subject is one line, so the
// catalogue's line end goes.
::string subjectText(int set, int number, const char* text) {
    ::string s;
    dprintfToBuf(s, D_PLAIN | D_CATALOG, set, number, "%s", text);
    std::string t = s.c_str();
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return ::string(t.c_str());
}

} // namespace

ScheddControlHost::~ScheddControlHost() = default;
QueuedStepSource::~QueuedStepSource() = default;

// ---------------------------------------------------------------- life

ScheddControl::ScheddControl(ScheddControlHost& host, QueuedStepSource* steps) : host_(host), steps_(steps) {
    // Started in the body, when the members that runner() uses are already constructed.
    thread_ = std::thread([this] { runner(); });
}

ScheddControl::~ScheddControl() {
    std::deque<OutboundTransAction*> left;
    {
        std::lock_guard<std::mutex> g(reqLock_);
        // quit_ is set and the queue emptied under one lock, so a request queued later sees quit_
        // and is dropped instead of landing in a queue that nobody serves.
        quit_ = true;
        left.swap(requests_);
    }
    reqCv_.notify_all();
    // A request that is already running is finished first, because runner() looks at quit_ only
    // between requests. The ones taken into left are released without being run.
    if (thread_.joinable()) thread_.join();
    for (OutboundTransAction* tx : left) tx->rel_ref(TQ_METHOD);
    ScheddControl* self = this;
    // A no-op when another object has been made current in the meantime.
    g_current.compare_exchange_strong(self, nullptr);
}

ScheddControl* ScheddControl::current() { return g_current.load(); }
void ScheddControl::setCurrent(ScheddControl* c) { g_current.store(c); }

// ---------------------------------------------------------------- state

int ScheddControl::drainState() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return drainState_;
}

bool ScheddControl::refusesNewWork() const {
    int s = drainState();
    // The two flushed states are not listed: a flushed schedd still takes work, but
    // mayStartSteps() keeps it from starting any.
    return s == DRAINED || s == DRAINING;
}

bool ScheddControl::mayStartSteps() const { return drainState() == NORMAL; }

bool ScheddControl::drainedBeforeSpoolError() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return drainedBeforeSpoolError_;
}

bool ScheddControl::spoolError() const {
    std::lock_guard<std::mutex> g(spoolErrorLock_);
    return spoolError_;
}

std::string ScheddControl::failingFile() const {
    std::lock_guard<std::mutex> g(spoolErrorLock_);
    return failingFile_;
}

// ---------------------------------------------------------------- operations

void ScheddControl::drainCommand(bool fromSpoolError) {
    dprintfx(D_TRANSNAME, "@@@ DrainSchedd\n");
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    if (host_.isScaleAcrossMain()) host_.removeScaleAcrossSteps();
    // Counted after the scale-across removal and before stateLock_ is taken, so the host is not
    // called under the lock.
    const int active = host_.activeStepCount();
    bool adminMark;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        // With 3 active steps the state becomes DRAINING, and activeStepChanged() turns it into
        // DRAINED once the count reaches 0.
        drainState_ = active == 0 ? DRAINED : DRAINING;
        // An administrator's drain since the last resume stays recorded: a
        // self-drain that runs after it must not make the recovery resume a
        // schedd that an administrator wants drained.
        if (!fromSpoolError) drainedBeforeSpoolError_ = true;
        adminMark = drainedBeforeSpoolError_;
    }
    if (fromSpoolError) {
        // Cleared only after the drain state is set. From here on setSpoolError() is stopped by
        // that state, and after a later resume a new failure can queue a drain again instead of
        // being taken for one already queued.
        std::lock_guard<std::mutex> g(spoolErrorLock_);
        selfDrainQueued_ = false;
    }
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : %s\n", adminMark ? "true" : "false");
    host_.wakeHousekeeping();
}

void ScheddControl::flushCommand() {
    dprintfx(D_TRANSNAME, "@@@ FlushSchedd\n");
    dprintfx(D_PROGRESS, "FLUSH_COMMAND: Schedd is flushing.\n");
    const int active = host_.activeStepCount();
    {
        std::lock_guard<std::mutex> g(stateLock_);
        // drainedBeforeSpoolError_ is left as it was, so a flush after an administrator's drain
        // does not erase the record of that drain. Only a resume does.
        drainState_ = active == 0 ? FLUSHED : FLUSHED_ACTIVE;
    }
    host_.wakeHousekeeping();
}

void ScheddControl::resumeCommand() {
    dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
    dprintfx(D_TRANSNAME, "@@@ ResumeSchedd\n");
    {
        std::lock_guard<std::mutex> g(stateLock_);
        // spoolError_ is not touched here: if the spool still fails after a manual resume, the
        // next report drains again without a second failure mail.
        drainedBeforeSpoolError_ = false;
        drainState_ = NORMAL;
    }
    host_.wakeHousekeeping();
}

void ScheddControl::activeStepChanged() {
    const int active = host_.activeStepCount();
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        // Only the two waiting states move, and only at a count of 0. A DRAINED or FLUSHED schedd
        // does not go back when the count rises, and a NORMAL one is unaffected.
        if (drainState_ == DRAINING && active == 0) {
            drainState_ = DRAINED;
            changed = true;
        } else if (drainState_ == FLUSHED_ACTIVE && active == 0) {
            drainState_ = FLUSHED;
            changed = true;
        }
    }
    if (changed) host_.wakeHousekeeping();
}

void ScheddControl::purgeCommand(const char* machineName) {
    std::string name = machineName ? machineName : "";
    // An unknown machine ends the purge here, before the queued steps are looked at. A null name
    // is treated as an empty one.
    if (!host_.cancelMachineTransactions(name)) {
        dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", name.c_str());
        return;
    }
    // The steps are copied with their references while the trees are locked;
    // the vacate orders are queued after the locks are gone, so that the
    // purge never waits on a step lock while holding the trees.
    std::vector<ScheddStep*> queued;
    if (steps_) steps_->copyQueuedSteps(name, queued);
    for (ScheddStep* s : queued) host_.queueVacateOrder(s);
    // The references are given back in a second pass, when the vacate orders for the copied steps
    // have been queued. Without a step source only the transactions are cancelled.
    if (steps_)
        for (ScheddStep* s : queued) steps_->releaseStep(s);
    dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", name.c_str());
}

// ---------------------------------------------------------------- spool

void ScheddControl::setQueuePaths(const std::string& jobQueue, const std::string& reservationQueue,
                                  const std::string& fairShareQueue) {
    // Locked because the failure callbacks read these paths when a queue reports an error. The job
    // queue path also determines the spool directory that is probed for room.
    std::lock_guard<std::mutex> g(spoolErrorLock_);
    jobQueuePath_ = jobQueue;
    reservationQueuePath_ = reservationQueue;
    fairShareQueuePath_ = fairShareQueue;
}

// The opaque pointer must be a ScheddControl or null, and null is ignored. The path is copied and
// the lock dropped before setSpoolError() is called, because that takes the same non-recursive
// mutex and would deadlock. The two functions below follow the same pattern.
void ScheddControl::setJobQueueSpoolError(void* control, const char* function) {
    auto* c = static_cast<ScheddControl*>(control);
    if (!c) return;
    std::string path;
    {
        std::lock_guard<std::mutex> g(c->spoolErrorLock_);
        path = c->jobQueuePath_;
    }
    c->setSpoolError(function, path.c_str());
}

void ScheddControl::setReservationQueueSpoolError(void* control, const char* function) {
    auto* c = static_cast<ScheddControl*>(control);
    if (!c) return;
    std::string path;
    {
        std::lock_guard<std::mutex> g(c->spoolErrorLock_);
        path = c->reservationQueuePath_;
    }
    c->setSpoolError(function, path.c_str());
}

void ScheddControl::setFairshareQueueSpoolError(void* control, const char* function) {
    auto* c = static_cast<ScheddControl*>(control);
    if (!c) return;
    std::string path;
    {
        std::lock_guard<std::mutex> g(c->spoolErrorLock_);
        path = c->fairShareQueuePath_;
    }
    c->setSpoolError(function, path.c_str());
}

void ScheddControl::setSpoolError(const char* function, const char* file) {
    const char* fn = function ? function : "";
    const char* path = file ? file : "";
    dprintfx(D_ALWAYS, "DrainSchedd: spool access function %s failed, the spool filesytem %s is not available now.\n",
             fn, path);
    int state = drainState();
    // In this case the report is only logged: spoolError_ stays as it is, no mail is queued, and a
    // later checkSpool() has no new failure to recover from.
    if (state == DRAINED || state == DRAINING) {
        dprintfx(D_DAEMON, "DrainSchedd: This Talvo_schedd has been drained already.\n");
        return;
    }
    // The choice is made under the lock and carried out after it. When two threads report at once,
    // one gets FIRST_FAILURE and the other ALREADY_QUEUED, so there is one drain and one mail.
    enum { ALREADY_QUEUED, DRAIN_AGAIN, FIRST_FAILURE } what;
    {
        SpoolErrorHold hold(spoolErrorLock_, kSetSpoolError);
        if (!spoolError_) {
            spoolError_ = true;
            failingFile_ = path;
            selfDrainQueued_ = true;
            what = FIRST_FAILURE;
        } else if (selfDrainQueued_) {
            what = ALREADY_QUEUED;
        } else {
            // The spool still fails but the schedd was resumed (or flushed) during
            // the failure: it drains again, without a second mail.
            selfDrainQueued_ = true;
            what = DRAIN_AGAIN;
        }
    }
    if (what == ALREADY_QUEUED) {
        dprintfx(D_DAEMON, "DrainSchedd: This Talvo_schedd is being drained now.\n");
        return;
    }
    // The reporting thread may hold the trees' lock: the mail, which can take
    // the mailer's whole time-out, goes to the request thread, after the
    // self-drain so that a slow mailer does not hold the drain up.
    queueSelfDrain();
    if (what == FIRST_FAILURE) queueLocalRequest(new SpoolMailLocalScheddCommand(*this, path, fn));
    dprintfx(D_ALWAYS, "DrainSchedd: This Talvo_schedd will be drained now.\n");
}

void ScheddControl::queueSelfDrain() {
    // When run, this command calls drainCommand(true), which is also what clears selfDrainQueued_.
    auto* tx = new DrainLocalScheddCommand(*this);
    queueLocalRequest(tx);
}

void ScheddControl::checkSpool() {
    dprintfx(D_DAEMON, "%s: check spool for ZmDaemon %p.\n", kCheckSpool, static_cast<void*>(this));
    std::string file;
    {
        SpoolErrorHold hold(spoolErrorLock_, kCheckSpool);
        if (!spoolError_) {
            dprintfx(D_DAEMON, "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
            return;
        }
        // Copied now, because the recovery mail needs the name without the lock and the field is
        // cleared below.
        file = failingFile_;
    }
    dprintfx(D_DAEMON, "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
    for (JobQueue* q : host_.spoolQueues()) {
        // One queue still in error is enough to leave the failure state as it is. Null entries are
        // skipped.
        if (q && q->error()) return; // the next run checks again
    }
    // The queue files having room for their own failed write is not enough:
    // the first submission after the resume also brings its files, and if
    // they do not fit, the outage starts over with another pair of mails.
    if (!submissionFits()) return; // the next run checks again
    dprintfx(D_ALWAYS, "ResumeSchedd: the spool file system has been recovered now.\n");
    sendSpoolRecoveryMail(file.c_str());
    {
        SpoolErrorHold hold(spoolErrorLock_, kCheckSpool);
        failingFile_.clear();
        spoolError_ = false;
    }
    bool resume;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        // A flushed schedd, or one already resumed by hand, is left in its state. One that an
        // administrator drained stays drained although the spool failure is over.
        resume = (drainState_ == DRAINED || drainState_ == DRAINING) && !drainedBeforeSpoolError_;
    }
    // Queued rather than called directly, so that it runs after any self-drain still waiting in
    // the queue. Otherwise that drain would undo the resume.
    if (resume) queueLocalRequest(new ResumeLocalScheddCommand(*this));
}

std::string ScheddControl::spoolDirectory() const {
    // The queue files live in the spool directory.
    std::lock_guard<std::mutex> g(spoolErrorLock_);
    // "/var/spool/job_queue" gives "/var/spool". A path without a slash gives an empty name, which
    // submissionRoom() does not scan and submissionFits() does not probe.
    const size_t slash = jobQueuePath_.rfind('/');
    return slash == std::string::npos ? std::string() : jobQueuePath_.substr(0, slash);
}

uint64_t ScheddControl::submissionRoom() {
    const std::string spool = spoolDirectory();
    // The spool files of one job: "jobNNNNNN.<anything>", summed per job.
    std::map<long, uint64_t> perJob;
    if (DIR* d = spool.empty() ? nullptr : ::opendir(spool.c_str())) {
        const int dfd = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            long key = -1;
            int used = 0;
            // %n is not counted in the return value and is stored only when the dot was matched.
            // "job12.x" gives key 12 and used 6, while "job12" leaves used at 0 and is skipped
            // even though the number was read.
            if (std::sscanf(e->d_name, "job%ld.%n", &key, &used) != 1 || used == 0 || key < 0) continue;
            struct stat st;
            // Looked up relative to the open directory and without following links, so a link's
            // target is not counted. A file that vanished since it was listed is skipped.
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                perJob[key] += uint64_t(st.st_size);
        }
        ::closedir(d);
    }
    uint64_t largest = 0;
    for (const auto& [key, bytes] : perJob) largest = std::max(largest, bytes);
    std::lock_guard<std::mutex> g(spoolErrorLock_);
    // A high-water mark: the largest job seen stays in force after its files are gone, so the
    // requirement does not shrink when the spool empties.
    largestSubmission_ = std::max(largestSubmission_, largest);
    // Twice the largest job, but not below the minimum. Files of 40 and 60 bytes for one job make
    // 100, so 200 bytes are asked for unless the minimum is higher.
    return std::max(kMinimumSubmissionRoom, 2 * largestSubmission_);
}

bool ScheddControl::submissionFits() {
    const uint64_t need = submissionRoom();
    const std::string spool = spoolDirectory();
    // With no known directory there is nothing to probe, and the room check does not hold up the
    // recovery.
    if (spool.empty()) return true;
    // Room is proven by taking it: free blocks that a quota, reserved blocks
    // or a nearly full tmpfs would refuse do not count.
    const std::string probe = spool + "/.spool_room_check";
    ::unlink(probe.c_str());
    // A leftover probe was unlinked just before, and O_EXCL then makes sure that the file opened
    // is newly created, not an existing one or a link.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // posix_fallocate returns its error number and does not set errno, so both outcomes end up in
    // rc as error codes, with 0 for success.
    int rc = fd < 0 ? errno : ::posix_fallocate(fd, 0, off_t(need));
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
    }
    // Where the file system cannot preallocate, the free block count has to do. 1000 available
    // blocks of 4096 bytes give 4096000 bytes to compare with need. The product is formed in 64
    // bits so that it does not wrap, and a failing statvfs counts as no room.
    if (rc == EOPNOTSUPP || rc == EINVAL) {
        struct statvfs v;
        rc = ::statvfs(spool.c_str(), &v) == 0 && uint64_t(v.f_bavail) * v.f_frsize >= need ? 0 : ENOSPC;
    }
    if (rc != 0)
        dprintfx(D_DAEMON, "CheckSpool: the spool directory %s has no room for a submission (%llu bytes): %s.\n",
                 spool.c_str(), static_cast<unsigned long long>(need), std::strerror(rc));
    return rc == 0;
}

// ---------------------------------------------------------------- mail

std::string ScheddControl::adminRecipients() {
    // Each address is followed by a blank, the last one included. Without administrators the
    // result is empty.
    std::string r;
    for (const std::string& a : host_.administrators()) {
        r += a;
        r += " ";
    }
    return r;
}

void ScheddControl::sendAdminMail(const ::string& subject, const std::vector<::string>& lines) {
    LocalMailer m;
    m.initialize(::string(adminRecipients().c_str()), ::string(""), subject);
    for (const ::string& l : lines) {
        m.append_line(l);
        // The mail text also goes to the log, so the problem is on record there whatever becomes
        // of the mail.
        dprintfx(D_ALWAYS, "%s\n", l.c_str());
    }
    m.send();
}

void ScheddControl::sendSpoolFailureMail(const char* file, const char* function) {
    static const char* fn = TQ_FUNC;
    dprintfx(D_ALWAYS, "%s: Send Talvoren Problem email to Talvoren admin.\n", fn);
    ::string subject = subjectText(20, 32, "Talvoren Problem\n");
    std::string path = file ? file : "";
    std::string machine = host_.localMachineName();
    std::vector<::string> lines;
    size_t slash = path.rfind('/');
    // Only the line that needs a separate file and directory is left out for such a path. The
    // general line below is still mailed.
    if (slash == std::string::npos) {
        dprintfx(D_ALWAYS, "DrainSchedd: JobQueue path %s is invalid, Ignored.\n", path.c_str());
    } else {
        std::string dir = path.substr(0, slash), base = path.substr(slash + 1);
        ::string line;
        // The numbered arguments let a catalogue text place them in another order, so their
        // positions must stay as they are.
        dprintfToBuf(line, D_PLAIN | D_CATALOG, 29, 54,
                     "%1$s: 7288-780 An error occurred in the function %2$s on %3$s while attempting to read or update "
                     "the file %4$s in the spool directory %5$s.\n",
                     dprintf_command(), function ? function : "", machine.c_str(), base.c_str(), dir.c_str());
        lines.push_back(line);
    }
    ::string line;
    dprintfToBuf(line, D_PLAIN | D_CATALOG, 20, 54,
                 "Cannot access the Talvoren spool file system, %1$s, on machine %2$s. The Talvo_schedd daemon will be "
                 "drained on the machine.\n\n",
                 path.c_str(), machine.c_str());
    lines.push_back(line);
    sendAdminMail(subject, lines);
}

void ScheddControl::sendSpoolRecoveryMail(const char* file) {
    static const char* fn = TQ_FUNC;
    dprintfx(D_ALWAYS, "%s: Send Talvoren Recovery email to Talvoren admin.\n", fn);
    ::string subject = subjectText(20, 53, "Talvoren Recovery\n");
    ::string line;
    // Sent on the thread that runs checkSpool(), unlike the failure mail, so that caller waits for
    // the mailer.
    dprintfToBuf(line, D_PLAIN | D_CATALOG, 20, 55,
                 "The Talvoren spool file system, %1$s, on machine %2$s can be accessed again. This Talvo_schedd "
                 "daemon will be resumed.\n\n",
                 file ? file : "", host_.localMachineName().c_str());
    sendAdminMail(subject, {line});
}

void ScheddControl::sendLocalMailAdmin(const std::string& cluster, const std::string& text,
                                       const std::string& earlierMessage) {
    ::string subject;
    dprintfToBuf(subject, D_PLAIN | D_CATALOG, 54, 7, "An error occurred while trying to contact cluster %s.",
                 cluster.c_str());
    std::vector<::string> lines;
    lines.push_back(::string(text.c_str()));
    lines.push_back(::string("\nOriginal message:\n"));
    // The quoted message is cut after 4095 characters. The view avoids copying the whole text
    // first.
    lines.push_back(::string(std::string_view(earlierMessage).substr(0, 4095)));
    LocalMailer m;
    m.initialize(::string(adminRecipients().c_str()), ::string(""), subject);
    // Not passed to sendAdminMail(), which would also write these lines to the log.
    for (const ::string& l : lines) m.append_line(l);
    m.send();
}

// ---------------------------------------------------------------- requests

void ScheddControl::queueLocalRequest(OutboundTransAction* tx) {
    if (!tx) return;
    // The queue's own reference, taken before the request becomes visible to runner(), which gives
    // it back after the run. If the control is already quitting, it is given back at the end of
    // this function instead.
    tx->get_ref(TQ_METHOD);
    {
        std::lock_guard<std::mutex> g(reqLock_);
        if (!quit_) {
            requests_.push_back(tx);
            reqCv_.notify_all();
            return;
        }
    }
    tx->rel_ref(TQ_METHOD);
}

void ScheddControl::waitLocalRequests() {
    std::unique_lock<std::mutex> lk(reqLock_);
    // An empty queue is not enough, as the last request may still be running. A request must not
    // call this itself: running_ stays true until it returns, so it would wait for its own end.
    // Quitting ends the wait too.
    reqCv_.wait(lk, [this] { return quit_ || (requests_.empty() && !running_); });
}

long ScheddControl::localRequestsRun() const {
    std::lock_guard<std::mutex> g(reqLock_);
    return run_;
}

void ScheddControl::runner() {
    std::unique_lock<std::mutex> lk(reqLock_);
    for (;;) {
        reqCv_.wait(lk, [this] { return quit_ || !requests_.empty(); });
        // Checked before the queue, so a quit leaves waiting requests unrun. The destructor has
        // taken them out and releases them.
        if (quit_) return;
        OutboundTransAction* tx = requests_.front();
        requests_.pop_front();
        // Set before the lock is dropped, so that waitLocalRequests() cannot see an empty queue
        // and an idle runner while this request is still to be run.
        running_ = true;
        // The request runs without reqLock_, so it may itself queue further requests.
        lk.unlock();
        // Like any queue thread of the library: a shared configuration hold
        // while it works, given back afterwards.
        SemaphoreConfig::global().pr();
        // A result of 0 means that the request is not finished and is to be called again.
        while (tx->reExecute() == 0) {}
        tqtrans::loseControl();
        SemaphoreConfig::global().release_mine();
        // Done before the lock is retaken, so that a request destroyed here does not run its
        // destructor under reqLock_.
        tx->rel_ref(TQ_METHOD);
        lk.lock();
        running_ = false;
        ++run_;
        // Wakes the threads in waitLocalRequests(), which look at running_ and the queue again.
        reqCv_.notify_all();
    }
}

// ---------------------------------------------------------------- local requests

int tq_config_to_exclusive(const char* caller) {
    SemaphoreConfig& c = SemaphoreConfig::global();
    // A thread that already has the exclusive hold gives nothing back and takes one more.
    // Otherwise its shared holds are released before p(), since waiting for exclusive access while
    // keeping them would block on itself. With 2 shared holds the calls are v, v, p and the result
    // is 2. In between the thread has no hold, so the configuration may change.
    int shared = c.my_exclusive() > 0 ? 0 : c.my_shared();
    for (int i = 0; i < shared; ++i) c.v(caller);
    c.p(caller);
    return shared;
}

void tq_config_to_shared(const char* caller, int shared) {
    SemaphoreConfig& c = SemaphoreConfig::global();
    // The mirror of the function above: one exclusive hold is given back and the former number of
    // shared ones is taken again, v, pr, pr for a count of 2. The count must be the one returned
    // by the matching call.
    c.v(caller);
    for (int i = 0; i < shared; ++i) c.pr(caller);
}

void LocalScheddCommand::log_trans_start() {
    OutboundTransAction::log_trans_start();
    std::string who = std::string("virtual void ") + name_ + "::log_trans_start()";
    // The count is kept in the command so that log_trans_end() can restore it. The two must run in
    // pairs on the same thread, as the holds are counted per thread.
    sharedHolds_ = tq_config_to_exclusive(who.c_str());
}

void LocalScheddCommand::log_trans_end() {
    std::string who = std::string("virtual void ") + name_ + "::log_trans_end()";
    // Restored before the base class's end step, in the reverse order of the start.
    tq_config_to_shared(who.c_str(), sharedHolds_);
    OutboundTransAction::log_trans_end();
}

// The true keeps this drain from being recorded as an administrator's, which would stop
// checkSpool() from resuming the schedd.
void DrainLocalScheddCommand::do_command() { c_.drainCommand(true); }

void ResumeLocalScheddCommand::do_command() { c_.resumeCommand(); }

void SpoolMailLocalScheddCommand::set_thread_control() { tqtrans::loseControl(); }

// The mail is composed when the request runs, so the administrator list and machine name are those
// of that moment, not of the failure report.
void SpoolMailLocalScheddCommand::do_command() { c_.sendSpoolFailureMail(file_.c_str(), function_.c_str()); }
