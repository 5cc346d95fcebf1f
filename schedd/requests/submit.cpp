#include "schedd/requests/submit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
        want = std::min(TQ_SPARE_SPOOL_FILES - st.fds.size(), TQ_SPARE_SPOOL_FILLS);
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

bool CarriedSpoolFiles::take(int kind, int index, FileDesc& fd, uint64_t size, const std::string& path) {
    if (size > room) return false;
    CarriedFile f;
    f.kind = kind;
    f.index = index;
    f.bytes.resize(size_t(size));
    // Read back from the file just written (the page cache holds it).
    size_t got = 0;
    while (got < f.bytes.size()) {
        const ssize_t r = ::pread(fd.fd(), f.bytes.data() + got, f.bytes.size() - got, off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    room -= size_t(size);
    files.push_back(std::move(f));
    paths.push_back(path);
    return true;
}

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

// ---- what a submitter may send --------------------------------------------------------

std::string scheddSubmissionProblem(Job* job, const std::string& scheddHost) {
    const std::string id = job->id().c_str();
    const std::string want = scheddHost + "." + std::to_string(job->number);
    // A job for other clusters is a submitter's job like any other (its own
    // id and key); it names the cluster it goes to.
    if (const ClusterInfo* ci = job->clusterInfo()) {
        if (ci->clusterList.size() == 0) return "it names no cluster to go to";
    }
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

// ---- the request ------------------------------------------------------------------

// The exchange takes the global control lock itself, where it needs it.
void JobArrivedInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

void JobArrivedInboundTransaction::do_command() {
    dprintfx(D_TRANSNAME, "@@@ JobArrived\n");
    auto [s, d] = scheddOpenRequest<ScheddCommandHost>(*this);
    if (!s) return;
    d->jobArrivedFromSubmit(*s);
    // The exchange ends the connection's use: the submitter reads nothing
    // more and a half-read record must not be taken for a header.
    setStatus(0);
    // The spare files this job used are made again now, between
    // submissions, with the submitter answered and no lock held.
    stockSpareSpoolFiles(d->spoolDirectory());
}
