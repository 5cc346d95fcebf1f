#include "schedd/requests/submit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/JobCommandFile.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

const char* const kSig = "void ZmDaemon::jobArrivedFromSubmit(TqStream&)";
const char* const kNegotiatorScheduler = "_Talvoen_scheduler_ID_";
constexpr int kInteractive = 1;

// Counts the jobs put on user hold for want of credentials; never reset.
std::atomic<int> delegated_dce_cred_failure{0};

int sendInt(TqStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// Creates a spool file new for writing: read-write, create, truncate, mode
// 0700; a link planted under the name is not followed.  A spare file of
// the spool serves first (a link under the name leaves it unused).
FileDesc* createSpoolFile(const std::string& dir, const std::string& name) {
    if (name.size() > 1023) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (FileDesc* spare = takeSpareSpoolFile(dir, name)) return spare;
    return FileDesc::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
}

// The stock of spare files: unnamed new files of one spool directory.
struct SpareStock {
    std::mutex lock;
    std::string dir;
    std::vector<int> fds;
    bool filling = false;
    bool unsupported = false; // the directory's file system has no unnamed files
};

SpareStock& spareStock() {
    static SpareStock* stock = new SpareStock; // lives to the process's end
    return *stock;
}

// Gives a spare file the name `name`: false (errno set) when it cannot.
bool linkSpare(int fd, const std::string& name) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    // Without /proc: by the descriptor itself (a privileged daemon may).
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

} // namespace

void stockSpareSpoolFiles(const std::string& dir) {
    SpareStock& st = spareStock();
    size_t want = 0;
    {
        std::lock_guard<std::mutex> g(st.lock);
        if (st.dir != dir) {
            for (int fd : st.fds) ::close(fd);
            st.fds.clear();
            st.dir = dir;
            st.unsupported = false;
        }
        if (st.filling || st.unsupported || st.fds.size() >= TQ_SPARE_SPOOL_FILES) return;
        st.filling = true;
        want = TQ_SPARE_SPOOL_FILES - st.fds.size();
    }
    bool unsupported = false;
    std::vector<int> made;
    for (size_t i = 0; i < want; ++i) {
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
        if (fd < 0) {
            unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
            break;
        }
        made.push_back(fd);
    }
    std::lock_guard<std::mutex> g(st.lock);
    st.filling = false;
    if (st.dir != dir) {
        for (int fd : made) ::close(fd);
        return;
    }
    st.unsupported = unsupported;
    st.fds.insert(st.fds.end(), made.begin(), made.end());
}

FileDesc* takeSpareSpoolFile(const std::string& dir, const std::string& name) {
    SpareStock& st = spareStock();
    int fd = -1;
    {
        std::lock_guard<std::mutex> g(st.lock);
        if (st.dir != dir || st.fds.empty()) return nullptr;
        fd = st.fds.back();
        st.fds.pop_back();
    }
    // Only a file as a create here and now would make it: unnamed, regular
    // and empty, owned by the daemon's present user and the group the
    // directory gives.
    struct stat sb, db;
    bool fit = ::fstat(fd, &sb) == 0 && ::stat(dir.c_str(), &db) == 0 && S_ISREG(sb.st_mode) && sb.st_nlink == 0 &&
               sb.st_size == 0 && sb.st_uid == ::geteuid() &&
               sb.st_gid == ((db.st_mode & S_ISGID) ? db.st_gid : ::getegid()) && sb.st_dev == db.st_dev;
    if (!fit) {
        ::close(fd);
        return nullptr;
    }
    if (!linkSpare(fd, name)) {
        const int e = errno;
        std::lock_guard<std::mutex> g(st.lock);
        if (e == EEXIST && st.dir == dir) {
            // Something stands under the name: the plain create deals with
            // it, and the spare waits for another file.
            st.fds.push_back(fd);
            fd = -1;
        } else if (e != EEXIST && st.dir == dir) {
            // Spares cannot be named here: no more are made.
            st.unsupported = true;
        }
        if (fd >= 0) ::close(fd);
        errno = e;
        return nullptr;
    }
    // The link changes the inode without dirtying it for a data sync: the
    // mode set again does, so that the file's sync writes it with its name.
    if (::fchmod(fd, sb.st_mode & 07777) != 0) {
        const int e = errno;
        ::unlink(name.c_str());
        ::close(fd);
        errno = e;
        return nullptr;
    }
    return new FileDesc(fd, true);
}

// ---- making a job's files durable ---------------------------------------------------

namespace {

// The threads, shared by every submission, that run the syncs of the spool
// files, so that a job's files, the spool directory and the queue's journal
// are synced at the same moment, not one after the other.  A thread is made
// when a sync finds none idle, up to kMost; they live to the process's end.
class SyncThreads {
public:
    static SyncThreads& get() {
        static SyncThreads* pool = new SyncThreads; // never destroyed: its threads wait on it
        return *pool;
    }
    void run(std::function<void()> task) {
        std::unique_lock<std::mutex> g(lock_);
        tasks_.push_back(std::move(task));
        // Each waiting sync has a thread of its own: a woken thread may not
        // have taken its task yet, so the idle count alone would let two
        // syncs share one thread, one after the other.
        if (static_cast<int>(tasks_.size()) > idle_ && threads_ < kMost) {
            try {
                std::thread([this] { work(); }).detach();
                ++threads_;
            } catch (const std::system_error&) {
                if (threads_ == 0) {
                    // No thread at all: the caller runs its own sync.
                    std::function<void()> t = std::move(tasks_.back());
                    tasks_.pop_back();
                    g.unlock();
                    t();
                    return;
                }
            }
        }
        wake_.notify_one();
    }

private:
    static constexpr int kMost = 16;
    void work() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            ++idle_;
            wake_.wait(g, [this] { return !tasks_.empty(); });
            --idle_;
            std::function<void()> t = std::move(tasks_.front());
            tasks_.pop_front();
            g.unlock();
            t();
            g.lock();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    int idle_ = 0;
    int threads_ = 0;
};

} // namespace

struct SpoolSyncs::State {
    std::mutex lock;
    std::condition_variable done;
    int pending = 0;
    int err = 0;
    std::string what;
};

SpoolSyncs::SpoolSyncs() : st_(std::make_shared<State>()) {}

SpoolSyncs::~SpoolSyncs() { wait(); }

void SpoolSyncs::start(const std::string& path, bool directory) {
    {
        std::lock_guard<std::mutex> g(st_->lock);
        ++st_->pending;
    }
    std::shared_ptr<State> st = st_;
    SyncThreads::get().run([st, path, directory] {
        int err = 0;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : O_NOFOLLOW));
        if (fd < 0) {
            err = errno;
        } else {
            if ((directory ? ::fsync(fd) : ::fdatasync(fd)) != 0) err = errno;
            ::close(fd);
        }
        std::lock_guard<std::mutex> g(st->lock);
        if (err != 0 && st->err == 0) {
            st->err = err;
            st->what = path;
        }
        if (--st->pending == 0) st->done.notify_all();
    });
}

void SpoolSyncs::file(const std::string& path) { start(path, false); }

void SpoolSyncs::directory(const std::string& path) { start(path, true); }

int SpoolSyncs::wait(std::string* what) {
    std::unique_lock<std::mutex> g(st_->lock);
    st_->done.wait(g, [this] { return st_->pending == 0; });
    if (what) *what = st_->what;
    return st_->err;
}

namespace {

// The global control lock for the steps of the exchange that change the
// daemon's state; reading from the submitter and waiting for the disk run
// without it, so that arrivals overlap and share their syncs.
class ControlHold {
public:
    ControlHold() { tqtrans::gainControl(); }
    ~ControlHold() { tqtrans::loseControl(); }
    ControlHold(const ControlHold&) = delete;
    ControlHold& operator=(const ControlHold&) = delete;
};

void logQueueSizes(JobQueue* q, const char* what, long long data0, long long file0) {
    if (!q || !dprintf_flag_is_set(0x1000000)) return;
    long long d = q->dataSize(), f = q->fileSize();
    dprintfx(0x1000000,
             "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by +%lld(%lld)\n",
             kSig, what, d - data0, d, f - file0, f);
}

} // namespace

// ---- what a submitter may send --------------------------------------------------------

std::string scheddSubmissionProblem(Job* job, const std::string& scheddHost) {
    const std::string id = job->id().c_str();
    const std::string want = scheddHost + "." + std::to_string(job->number);
    // A job for other clusters keeps the key it brings, which names spool
    // files: not taken until the multi-cluster support checks those keys.
    if (job->clusterInfo()) return "multi-cluster submission is not served by this schedd";
    if (id != want) return "its id " + id + " is not " + want;
    if (job->jobQueueKey != job->number) return "its job queue key is not its number";
    const int steps = job->steps().size();
    if (steps < 1 || steps > TQ_MAX_SUBMITTED_STEPS) return "it has " + std::to_string(steps) + " steps";
    if (job->executables.size() > steps) return "it has more executables than steps";
    UiList<Step>::cursor_t cur = nullptr;
    int position = 0;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur), ++position) {
        if (st->number != position) return "its steps are not numbered in order";
        if (st->state() != Step::IDLE) return "step " + std::to_string(position) + " is not Idle";
        if (st->machineCount() != 0) return "step " + std::to_string(position) + " names machines";
        if (st->flags & ~Step::FLAG_USER_HOLD) return "step " + std::to_string(position) + " carries flags";
    }
    return std::string();
}

void ZmDaemon::jobNumberIssued(const std::string& requester, int number) { jobNumbers_.issued(requester, number); }

bool ZmDaemon::claimJobNumber(const std::string& requester, int number) { return jobNumbers_.claim(requester, number); }

// ---- the request ------------------------------------------------------------------

// The exchange takes the global control lock itself, where it needs it.
void JobArrivedInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

void JobArrivedInboundTransaction::do_command() {
    dprintfx(0x20000000000ULL, "@@@ JobArrived\n");
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    TqStream* s = stream();
    if (!d || !s) {
        setStatus(0);
        return;
    }
    d->jobArrivedFromSubmit(*s);
    // The exchange ends the connection's use: the submitter reads nothing
    // more and a half-read record must not be taken for a header.
    setStatus(0);
    // The spare files this job used are made again now, between
    // submissions, with the submitter answered and no lock held.
    stockSpareSpoolFiles(d->spoolDirectory());
}

// ---- the spool files --------------------------------------------------------------

std::string ZmDaemon::spoolDirectory() const { return recovery_ ? recovery_->spoolDirectory() : params_.spool; }

// A spool file that cannot be made or written for want of room (or because
// the file system failed) is a failure of the spool itself, as a failed
// queue file is: the schedd drains itself until submissions fit again.
void ZmDaemon::spoolFileFailed(int err, const char* function, const std::string& file) {
    if (err == ENOSPC || err == EDQUOT || err == EIO || err == EROFS) control_->setSpoolError(function, file.c_str());
}

FileDesc* ZmDaemon::initReceiveSubmitUsersJCF(int key, string& name) {
    std::string n = ScheddRecovery::jcfPath(spoolDirectory(), key);
    dprintfx(0x800000000ULL, "(QELMOR) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", n.c_str(), key);
    name = n.c_str();
    return createSpoolFile(spoolDirectory(), n);
}

int ZmDaemon::receiveSubmitUsersJCF(TqStream& stream, Job* job, SpoolSyncs* syncs, std::string* why) {
    string name;
    FileDesc* fd = initReceiveSubmitUsersJCF(job->jobQueueKey, name);
    if (!fd) {
        const int e = errno;
        if (why) *why = std::string("the schedd cannot create the job command file: ") + std::strerror(e);
        spoolFileFailed(e, "receiveSubmitUsersJCF", ScheddRecovery::jcfPath(spoolDirectory(), job->jobQueueKey));
        return 0;
    }
    int result = 1;
    {
        NetFile nf(name, fd, stream);
        // Bounded as the parser bounds the file it reads.
        if (nf.receiveFile(static_cast<uint64_t>(TQ_JCF_MAX_BYTES)) < 0) {
            const int e = errno;
            dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                     "int ZmDaemon::receiveSubmitUsersJCF(TqStream&, Job*)", name.c_str(), e);
            ::unlink(name.c_str());
            result = 0;
            if (why && e == EFBIG)
                *why = "the job command file is larger than " + std::to_string(TQ_JCF_MAX_BYTES) + " bytes";
            else if (why && e != EPROTO)
                *why = std::string("the schedd cannot write the job command file: ") + std::strerror(e);
            spoolFileFailed(e, "receiveSubmitUsersJCF", name.c_str());
        }
    }
    delete fd;
    if (result && syncs) syncs->file(name.c_str());
    return result;
}

FileDesc* ZmDaemon::initReceiveSubmitExecutable(int key, int index, string& tempName, string& finalName) {
    std::string fin = ScheddRecovery::executablePath(spoolDirectory(), key, index);
    dprintfx(0x20000, "initReceiveSubmitExecutable: fname =%s job_number = %d\n", fin.c_str(), key);
    std::string tmp = fin + ".tmp";
    finalName = fin.c_str();
    tempName = tmp.c_str();
    if (fin.size() > 1023) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return createSpoolFile(spoolDirectory(), tmp);
}

int ZmDaemon::receiveSubmitExecutables(TqStream& stream, Job* job, SpoolSyncs* syncs, std::string* why) {
    const int count = job->executables.size();
    if (count < 1) return 0;
    const uint64_t limit = static_cast<uint64_t>(params_.maxExecutableBytes);
    std::vector<std::string> received;
    int result = 1;
    for (int i = 0; i < count && result; ++i) {
        string tmp, fin;
        FileDesc* fd = initReceiveSubmitExecutable(job->jobQueueKey, i, tmp, fin);
        if (!fd) {
            int e = errno;
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n", tmp.c_str(), e,
                     std::strerror(e));
            if (why) *why = std::string("the schedd cannot create the executable's file: ") + std::strerror(e);
            spoolFileFailed(e, "receiveSubmitExecutables", tmp.c_str());
            result = 0;
            break;
        }
        {
            NetFile nf(tmp, fd, stream);
            if (i > 0) stream.skiprecord();
            if (nf.receiveFile(limit) < 0) {
                const int e = errno;
                dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tmp.c_str(), e);
                ::unlink(tmp.c_str());
                result = 0;
                if (why && e == EFBIG)
                    *why = "the executable " + std::string(job->executables[i].c_str()) + " is larger than " +
                           std::to_string(params_.maxExecutableBytes) + " bytes (" + TQ_MAX_EXECUTABLE_KEY + ")";
                else if (why && e != EPROTO)
                    *why = std::string("the schedd cannot write the executable: ") + std::strerror(e);
                spoolFileFailed(e, "receiveSubmitExecutables", tmp.c_str());
            } else if (::rename(tmp.c_str(), fin.c_str()) != 0) {
                const int e = errno;
                dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n", tmp.c_str(),
                         fin.c_str(), e);
                ::unlink(tmp.c_str());
                if (why) *why = std::string("the schedd cannot store the executable: ") + std::strerror(e);
                spoolFileFailed(e, "receiveSubmitExecutables", fin.c_str());
                result = 0;
            } else {
                dprintfx(0x100000, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n", fin.c_str(),
                         std::to_string(nf.bytes()).c_str());
                received.emplace_back(fin.c_str());
                // Its sync runs while the next file arrives.
                if (syncs) syncs->file(received.back());
            }
        }
        delete fd;
    }
    if (!result)
        for (const std::string& f : received) ::unlink(f.c_str());
    return result;
}

// The user's exported credentials: a count (at most TQ_MAX_EXPORTED_CREDS)
// and that many strings in one record.  None: 0.  Kept in the spool with
// mode 0600, never logged: 1.  A list out of bounds or not stored: -1.
int ZmDaemon::receiveExportedCreds(TqStream& stream, Job* job) {
    stream.decode();
    stream.skiprecord();
    int n = -1;
    if (!stream.route(n) || n < 0 || n > TQ_MAX_EXPORTED_CREDS) return -1;
    std::string all;
    for (int i = 0; i < n; ++i) {
        string item;
        if (!stream.route(item) || item.length() > TQ_MAX_EXPORTED_CRED_BYTES) return -1;
        all.append(std::to_string(item.length())).append(":").append(item.c_str(), item.length()).append("\n");
    }
    if (n == 0) return 0;
    const std::string path = ScheddRecovery::credentialsPath(spoolDirectory(), job->jobQueueKey);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return -1;
    }
    return 1;
}

// ---- ends of a job ------------------------------------------------------------------

void ZmDaemon::dontRun(Job* job, string& message) {
    dprintfx(D_ALWAYS, "%s: %s\n", "void ZmDaemon::dontRun(Job*, String&)", message.c_str());
    const time_t now = time(nullptr);
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        st->messages(message);
        st->startDate = 0;
        dprintfx(0x100000, "NOT_RUN: Forwarding NOTRUN to API.\n");
        if (st->state() != Step::NOT_RUN) {
            dprintfx(D_ALWAYS, "TQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", st->id().c_str(),
                     Step::stateName(st->previousState), st->stateName(), Step::stateName(Step::NOT_RUN));
            st->state(Step::NOT_RUN, now);
            if (auto* zs = dynamic_cast<ZmStep*>(st)) zs->stateCopy = Step::NOT_RUN;
        }
        st->exitCode = 1002;
        if (ScheddStep* ss = trees_.findStep(st->id(), "void ZmDaemon::dontRun(Job*, String&)")) {
            ss->flags |= ScheddStep::FLAG_NOT_RUN;
            ss->rel_stepRef("void ZmDaemon::dontRun(Job*, String&)");
        }
    }
}

void ZmDaemon::putJobOnUserHold(Job* job) {
    static const char* fn = "void ZmDaemon::putJobOnUserHold(Job*)";
    dprintfx(D_ALWAYS,
             "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
             fn, job->id().c_str(), job->name.c_str());
    const time_t now = time(nullptr);
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        st->holdType = 1;
        st->flags |= Step::FLAG_USER_HOLD;
        st->userHoldTime = now;
        if (auto* zs = dynamic_cast<ZmStep*>(st)) zs->lastHoldTime = now;
        if (jobQueue_) jobQueue_->update(*st);
    }
    if (jobQueue_ && jobQueue_->update(*job) < 0)
        dprintfx(D_ALWAYS,
                 "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE credentials.\n",
                 fn, job->id().c_str(), job->name.c_str());
    string to;
    if (delegated_dce_cred_failure.fetch_add(1) == 0)
        for (const std::string& a : params_.admins) to += (a + " ").c_str();
    to += job->owner;
    LocalMailer mail;
    mail.initialize(to, job->submitHost, "");
    mail.append_line(
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
        programName(), job->id().c_str(), job->name.c_str());
    mail.send();
}

// ---- the exchange ---------------------------------------------------------------------

namespace {

// The test seam of the intake's crash points: with TQ_TEST_SCHEDD_KILL_AT
// in the daemon's environment naming a point, the schedd kills itself
// there with SIGKILL, as a crash at that moment would end it.  "received":
// the job's files are in the spool, the job is not in the queue yet;
// "committed": the job and its files are durable, the submitter has not
// been answered.
void intakeCrashPoint(const char* point) {
    static const char* const at = std::getenv("TQ_TEST_SCHEDD_KILL_AT");
    if (at && std::strcmp(at, point) == 0) ::kill(::getpid(), SIGKILL);
}

// The answer that refuses the job with its reason: 2 and the text, which
// the submitter shows to the user.
void sendRefusal(TqStream& s, const std::string& reason) {
    if (!sendInt(s, 2)) return;
    string text(reason.c_str());
    s.encode();
    if (s.route(text)) s.endofrecord(TRUE);
}

} // namespace

void ZmDaemon::jobArrivedFromSubmit(TqStream& stream) {
    // J1: the job.  A job of more steps than a submitter may send is
    // refused on its count, before its steps are decoded.
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
    stream.decode();
    Element* e = nullptr;
    ZmJob* job = nullptr;
    int tooManySteps = 0;
    {
        Job::StepDecodeLimit bound(TQ_MAX_SUBMITTED_STEPS);
        if (Element::route_decode(stream, e)) job = dynamic_cast<ZmJob*>(e);
        tooManySteps = Job::StepDecodeLimit::refusedCount();
    }
    if (!job) {
        if (e) tq_release_element(e);
        if (tooManySteps > 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Job refused: it has %d steps, more than %d.\n", tooManySteps,
                     TQ_MAX_SUBMITTED_STEPS);
            sendInt(stream, 0);
        } else {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        }
        return;
    }
    // J2: the handler's reference, held to the end.
    job->get_ref(kSig);
    dprintfx(0x20000000000ULL, "@@@ JOB_ARRIVED from tqsubmit jobid %d sched %s\n", job->number,
             job->submitHost.c_str());
    Machine* me = localMachine();
    const string scheddHost = me ? me->name() : string(settings().localHostName.c_str());
    // The schedd host is the host part of the job id.
    std::string jid = job->id().c_str();
    const std::string hostPart = jid.substr(0, jid.rfind('.') == std::string::npos ? jid.size() : jid.rfind('.'));

    // J3: the owner is the proven submitter.
    if (deCryption(job) < 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n", hostPart.c_str(),
                 job->number, job->owner.c_str());
        sendInt(stream, 0);
        job->rel_ref(kSig);
        return;
    }
    // Only a job as a submitter builds it: its own number, handed out here,
    // and steps that have not run.  A job of another id or key could take
    // over another job's queue record and spool files.  A job for other
    // clusters is refused here, so none goes on below.
    const std::string problem = scheddSubmissionProblem(job, scheddHost.c_str());
    if (!problem.empty() || !claimJobNumber(JobNumberWindow::requesterOf(stream), job->number)) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d refused: %s.\n", hostPart.c_str(), job->number,
                 problem.empty() ? "its number was not handed out by this schedd" : problem.c_str());
        sendInt(stream, 0);
        job->rel_ref(kSig);
        return;
    }
    // J4 comes at the commit below; a job of an id the trees hold already
    // (none can be: its number was claimed just now) is refused here.
    if (ScheddJob* known = trees_.findJob(job->id())) {
        known->rel_ref(kSig);
        dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                 hostPart.c_str(), job->number);
        sendInt(stream, 0);
        job->rel_ref(kSig);
        return;
    }
    const bool interactive = job->kind == kInteractive;

    // J6: first acknowledgement.  Nothing of the job is stored yet: the job
    // goes into the queue once its files are in the spool, so that a crash
    // before that leaves no job without its files (what the crash leaves
    // in the spool goes at the next start, no job owning it).
    if (!sendInt(stream, 1)) {
        job->rel_ref(kSig);
        return;
    }

    const std::string spool = spoolDirectory();
    // The job's spool files under their final names, removed where the
    // job is not taken before it is in the trees.
    auto removeSpoolFiles = [&] {
        for (int i = 0; i < job->executables.size(); ++i)
            ::unlink(ScheddRecovery::executablePath(spool, job->jobQueueKey, i).c_str());
        ::unlink(ScheddRecovery::jcfPath(spool, job->jobQueueKey).c_str());
    };
    // A failure before the commit: the files go, the job was never stored.
    // The submitter hears the reason where there is one.
    auto refuseBeforeCommit = [&](const char* logLine, const std::string& why) {
        dprintfx(D_ALWAYS, "%s", logLine);
        if (!why.empty()) dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s refused: %s.\n", job->id().c_str(), why.c_str());
        removeSpoolFiles();
        if (why.empty())
            sendInt(stream, 0);
        else
            sendRefusal(stream, why);
        job->rel_ref(kSig);
    };

    // J7: the files.  Each file's sync starts once the file is whole.
    SpoolSyncs syncs;
    if (!interactive) {
        std::string why;
        stream.decode();
        stream.skiprecord();
        if (!receiveSubmitExecutables(stream, job, &syncs, &why)) {
            syncs.wait();
            refuseBeforeCommit("JOB_ARRIVED: Cannot receive executables from request.\n", why);
            return;
        }
        TransAction* tx = stream.transaction();
        Machine* from = tx ? tx->peer() : nullptr;
        const int version = from ? from->getLastKnownVersion() : stream.remoteVersion();
        if (version > 99) {
            stream.decode();
            stream.skiprecord();
            int flag = 0;
            if (!stream.route(flag)) {
                syncs.wait();
                refuseBeforeCommit("JOB_ARRIVED: Cannot receive JCF flag from request.\n", "");
                return;
            }
            if (flag) {
                dprintfx(0x800000000ULL, "(QELMOR)JOB_ARRIVED: Receiving users JCF.\n");
                stream.skiprecord();
                if (!receiveSubmitUsersJCF(stream, job, &syncs, &why)) {
                    syncs.wait();
                    refuseBeforeCommit("JOB_ARRIVED: Cannot receive users JCF from request.\n", why);
                    return;
                }
            }
        }
        // The names the renames made.
        syncs.directory(spool);
    } else {
        // J8.  The job is not in the trees yet: nobody else sees its steps.
        const time_t now = time(nullptr);
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) st->startDate = now;
    }
    // J12's credential, before the job is stored: the stored job carries
    // it, and no rewrite (another wait for the disk) follows the answer.
    if (Context* c = job->credential()) job->submittingCredential(*c);
    intakeCrashPoint("received");

    // The commit.  J5 before J4: the job's entry goes into the queue's
    // journal first, without the control lock (its write may wait for
    // another submission's sync); only then does the job enter the trees,
    // so whatever a later request does to it is journaled after its entry.
    // The journal's sync then runs, also without the lock, beside the
    // files' syncs (started above) and shared with every submission that
    // waits at the same moment: one wait for the disk.
    uint64_t ticket = 0;
    dprintfx(0x1000000, "(%s)Writing to job Q\n", job->name.c_str());
    const long long d0 = jobQueue_ ? jobQueue_->dataSize() : 0, f0 = jobQueue_ ? jobQueue_->fileSize() : 0;
    if (!jobQueue_ || jobQueue_->storeUnsynced(*job, &ticket) < 0) {
        // Nothing was written: the job is not in the queue.
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                 job->id().c_str());
        syncs.wait();
        removeSpoolFiles();
        sendRefusal(stream, "the schedd cannot store the job in its job queue");
        job->rel_ref(kSig);
        return;
    }
    logQueueSizes(jobQueue_, job->name.c_str(), d0, f0);
    {
        ControlHold c;
        if (insertJob(job, 0) != 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                     hostPart.c_str(), job->number);
            const bool gone = jobQueue_->terminate(*job) >= 0;
            syncs.wait();
            removeSpoolFiles();
            if (gone) sendInt(stream, 0);
            job->rel_ref(kSig);
            return;
        }
    }
    const bool queueDurable = jobQueue_->sync(ticket) >= 0;
    std::string failedFile;
    const int fileErr = syncs.wait(&failedFile);
    if (!queueDurable || fileErr != 0) {
        // Whether the job is on disk is not known: it is ended in the queue
        // (no history record: it never was a job of this schedd).  The
        // submitter hears of the refusal only once the end is on disk;
        // otherwise it is told nothing and says it cannot tell.
        if (!queueDurable)
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                     job->id().c_str());
        else
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store the spool file %s of job %s: %s.\n", failedFile.c_str(),
                     job->id().c_str(), std::strerror(fileErr));
        if (queueDurable) spoolFileFailed(fileErr, "jobArrivedFromSubmit", failedFile);
        int ended;
        {
            ControlHold c;
            clearSpoolDirectory(job, 1);
            ended = terminateJob(job, 0, false);
        }
        if (ended >= 0)
            sendRefusal(stream, queueDurable
                                    ? std::string("the schedd cannot store the job's files: ") + std::strerror(fileErr)
                                    : std::string("the schedd cannot store the job in its job queue"));
        job->rel_ref(kSig);
        return;
    }
    intakeCrashPoint("committed");

    // J10: second acknowledgement, before any lock: the job is taken.
    if (!sendInt(stream, 1)) {
        ControlHold c;
        clearSpoolDirectory(job, 1);
        terminateJob(job, 0, false);
        job->rel_ref(kSig);
        return;
    }

    // J11: the exported credentials (from the submit command only), read
    // before the lock is taken: a slow submitter holds up nobody.
    int credentials = 0;
    if ((stream.routeFlag() & 0xffffff) == 34) credentials = receiveExportedCreds(stream, job);

    // From here to the end the exchange holds the control lock, as a
    // request does: the first step's lock is taken under it.
    ControlHold control;

    // J9: the first step's lock.  A step missing now was removed by a
    // request since the commit; the job is that request's.
    ScheddStep* first = nullptr;
    {
        UiList<Step>::cursor_t cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        first = st ? trees_.findStep(st->id(), kSig) : nullptr;
        if (!first) {
            dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n", kSig,
                     st ? st->id().c_str() : "", job->id().c_str());
            job->rel_ref(kSig);
            return;
        }
        first->Lock(kSig);
        dprintfx(0x100000000ULL, "AR: %s: step %s is locked.\n", kSig, first->id.c_str());
        // The local cluster input files are copied by the multi-cluster
        // support; a job of this cluster names none.
    }
    auto unlock = [&] {
        if (!first) return;
        first->UnLock(kSig);
        dprintfx(0x100000000ULL, "AR: %s: step %s is unlocked.\n", kSig, first->id.c_str());
        first->rel_stepRef(kSig);
        first = nullptr;
    };

    if (credentials > 0) {
        if (jobQueue_->update(*job) < 0) {
            unlock();
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot update job %s in JobQueue. No further processing will occur.\n",
                     job->id().c_str());
            clearSpoolDirectory(job, 1);
            terminateJob(job, 0, false);
            job->rel_ref(kSig);
            return;
        }
        dprintfx(0x1000000, "(%s)Spooled exported credentials\n", job->id().c_str());
    } else if (credentials < 0) {
        if (interactive) {
            unlock();
            char buf[1024];
            std::snprintf(buf, sizeof buf,
                          "Error occured obtaining delegated DCE credentials for job %s[%s]. Job is not run.",
                          job->id().c_str(), job->name.c_str());
            string text(buf);
            dontRun(job, text);
            job->rel_ref(kSig);
            return;
        }
        putJobOnUserHold(job);
    }
    // J12: the submitting credential went into the queue with the job.
    dprintfx(0x1000000, "(%s)Spooled credentials\n", job->id().c_str());

    // J13: the job's record.
    ScheddJob* record = trees_.findJob(job->id());
    if (!record) {
        // Removed by a request since the commit: nothing is left to do.
        char buf[1024];
        std::snprintf(buf, sizeof buf,
                      "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
                      job->id().c_str(), job->name.c_str());
        unlock();
        dprintfx(D_ALWAYS, "%s", buf);
        if (interactive) {
            string text(buf);
            dontRun(job, text);
        }
        job->rel_ref(kSig);
        return;
    }

    // J14: hand the job on.
    if (job->schedulerId == kNegotiatorScheduler) {
        auto* tx = new JobArrivedOutboundTransaction(job, record);
        UiList<Step>::cursor_t cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        if (st && st->reservationId == "MAKERES")
            queueNegotiator(tx);
        else
            queueJobUpdateToNegotiator(tx);
    }
    // The add-job event to registered external schedulers ("Send
    // TQR_JOB_ADD_EVENT for job %s.") comes with their registration
    // manager; nothing is sent or logged until then.

    // J15.
    record->rel_ref(kSig);
    unlock();
    job->rel_ref(kSig);
}

// ---- the notice to the central manager ------------------------------------------------

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(ZmJob* job, ScheddJob* record)
    : ScheddManagerRequest(7, TQ_SOCK_STREAM), job_(job), record_(record) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
    if (job_) job_->get_ref("JobArrivedOutboundTransaction");
    if (record_) {
        int n = record_->get_ref("JobArrivedOutboundTransaction");
        dprintfx(D_LOCK, "%s: Job %s, jobRef count incremented to %d.\n", "JobArrivedOutboundTransaction",
                 job_ ? job_->id().c_str() : "", n);
    }
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
    if (record_) record_->rel_ref("JobArrivedOutboundTransaction");
    if (job_) job_->rel_ref("JobArrivedOutboundTransaction");
}

void JobArrivedOutboundTransaction::do_command() {
    TqStream* s = stream();
    const char* id = job_ ? job_->id().c_str() : "";
    dprintfx(0x100000 | (1ULL << 41), "JOB_NEW: Job %s queued to CM.\n", id);
    if (!s || !job_) {
        setStatus(0);
        return;
    }
    s->encode();
    s->setRouteFlag(routeFlag());
    Element* e = job_;
    if (!tq_route_item(*s, e)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", id);
        setStatus(0);
        return;
    }
    if (!scheddSendEndingInteger(*s)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", id);
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    int ack = 0;
    if (!tqwire::routeInt(*s, ack) || !tqwire::skipRecord(*s)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n",
                 id);
        setStatus(0);
        return;
    }
    UiList<Step>::cursor_t cur = nullptr;
    Step* st = job_->getFirstJobStep(cur);
    StepVars* v = st ? st->stepVarsIfAny() : nullptr;
    // The distributing copy of a scale-across job keeps no spool data.
    if (v && (v->flags & 0x2000)) {
        dprintfx(0x20000, "SA: Clean spool data for distributing SA job %s .\n", id);
        if (ZmDaemon::theZmDaemon) ZmDaemon::theZmDaemon->clearSpoolDirectory(job_, 1);
    }
    setStatus(1);
}

int JobArrivedOutboundTransaction::reInit(int) {
    ++attempts_;
    if (attempts_ <= ATTEMPT_LIMIT) return RETRY;
    const char* id = job_ ? job_->id().c_str() : "";
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Job %s tried to send to central manager %d times. Giving up.\n",
             "virtual int JobArrivedOutboundTransaction::reInit(int)", id, attempts_);
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Queuing ResetCMOutboundTransaction to central manager.\n",
             "virtual int JobArrivedOutboundTransaction::reInit(int)");
    if (resetCM) resetCM();
    return GIVE_UP;
}
