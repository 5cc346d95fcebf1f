// Child processes started with fork and execv.
#include "tqrapi/process/TqProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "thread/SynchronizationEvent.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/SignalThread.h"

namespace {

// Starts child programs with fork and execv, collects their exit statuses, reads their output and
// switches a process to another user's ids. A start runs from open or spawnl through spawnv, which
// records the request, to the manager's spawn and on to startChild, which forks and learns over a
// pipe whether the exec worked. The end of a child is claimed under locks by reapAll or tryReap;
// finish then stores the status, runs terminated() and posts the event. Where both locks are
// needed, the manager's lock_ is taken before the Process's lock_.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Every descriptor above 2 is closed at the exec.
void cloexec_above_2() {
#ifdef SYS_close_range
    // The descriptors are marked, not closed, because the child still needs its report pipe until
    // the exec succeeds.
    if (syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    // The cap bounds the fallback loop, which makes a system call or two per number, when the
    // limit is unknown or huge.
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) {
        int fl = fcntl(fd, F_GETFD);
        if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    }
}

// Gives up silently on an error: the callers are children about to exit, with no other way to
// report.
void write_all(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

ProcessMgr& default_manager() {
    static ProcessMgr* m = new ProcessMgr(); // lives to the end of the process
    return *m;
}

ProcessMgr* manager_or_die() {
    ProcessMgr* m = ProcessQueuedInterrupt::process_manager;
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "Assertion failed: process_manager (lib/thread/Process)\n");
        abort();
    }
    return m;
}

} // namespace

// ---------------------------------------------------------------- ArgList

ArgList::ArgList() { args_.push_back(nullptr); }

ArgList::~ArgList() { clear(); }

void ArgList::clear() {
    for (char* a : args_) free(a);
    // The vector keeps one null at its end even when empty, so that it can serve as an argv for
    // execv.
    args_.assign(1, nullptr);
}

int ArgList::add(const char* text) {
    if (text == nullptr) return -1;
    return add(text, static_cast<int>(strlen(text)));
}

int ArgList::add(const char* text, int length) {
    if (text == nullptr || length < 0) return -1;
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (copy == nullptr) return -1;
    memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    try {
        // The copy takes the place of the closing null and a new null is appended: {a, null}
        // becomes {a, copy, null}. If the append throws, the null is put back and the copy freed,
        // so the list is as it was before the call.
        args_.back() = copy;
        args_.push_back(nullptr);
    } catch (...) {
        args_.back() = nullptr;
        free(copy);
        return -1;
    }
    return 0;
}

// Splits at blanks, tabs and newlines and appends to what is already there. Quotes have no
// meaning: "ls 'a b'" gives the three words "ls", "'a" and "b'". On a failure the words added so
// far stay in the list.
int ArgList::make(const char* line) {
    if (line == nullptr) return -1;
    const char* p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        const char* b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
        if (p > b && add(b, static_cast<int>(p - b)) != 0) return -1;
    }
    return 0;
}

const char* ArgList::operator[](int i) const {
    if (i < 0 || i >= count()) return nullptr;
    return args_[static_cast<size_t>(i)];
}

// ---------------------------------------------------------------- manager

ProcessMgr* ProcessQueuedInterrupt::process_manager = &default_manager();

int ProcessQueuedInterrupt::initial_code() { return manager_or_die()->initial_code(); }

void ProcessMgr::init() {
    std::lock_guard<std::mutex> g(lock_);
    if (initialized_) return;
    initialized_ = true;
    // The hook captures this manager, so the manager must live as long as the signal thread can
    // call it.
    SignalThread::instance().addLibraryHook(SIGCHLD, [this](int) { reapAll(); });
}

int ProcessMgr::spawn(Process* p) {
    lock();
    // startChild takes lock_ through add() and remove(), so lock() must not be a hold on lock_
    // itself, or this call would deadlock.
    int rc = fork(p);
    unlock();
    return rc;
}

int ProcessMgr::fork(Process* p) { return p->startChild(); }

void ProcessMgr::post(Process* p) {
    const SpawnRequest* r = p->spawnRequest();
    if (r != nullptr && r->event != nullptr) r->event->post_ready();
}

void ProcessMgr::add(Process* p) {
    std::lock_guard<std::mutex> g(lock_);
    live_.insert(p);
}

void ProcessMgr::remove(Process* p) {
    std::lock_guard<std::mutex> g(lock_);
    if (live_.erase(p) != 0) {
        std::lock_guard<std::mutex> pg(p->lock_);
        // A child that outlives its Process object still has to be waited for, or it would stay a
        // zombie. Its pid moves to orphans_, where reapAll collects it without running a hook or
        // posting an event.
        if (p->running_ && p->pid_ > 0) orphans_.insert(p->pid_);
        p->running_ = false;
    }
}

void ProcessMgr::ensureReaper() {
    // With a signal thread that handles SIGCHLD, the polling helper below is not needed.
    if (SignalThread::instance().running() && SignalThread::instance().isRegistered(SIGCHLD)) return;
    std::lock_guard<std::mutex> g(lock_);
    if (reaperRunning_) return;
    reaperRunning_ = true;
    try {
        std::thread([this] {
            // Signals are for the signal thread, never for this helper.
            SignalThread::blockAllSignals();
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                reapAll();
                std::lock_guard<std::mutex> g2(lock_);
                // The test and the clearing of reaperRunning_ happen under the same lock_ that
                // add() and ensureReaper() take. A child added before this point keeps the helper
                // going; one added later finds the flag false and starts a new helper.
                if (live_.empty() && orphans_.empty()) {
                    reaperRunning_ = false;
                    return;
                }
            }
        }).detach();
    } catch (...) {
        reaperRunning_ = false; // waiters still reap for themselves
    }
}

// Asks about each known pid instead of waiting for any child, so children started by other code
// keep their status. All live children are checked on each call because several exits can merge
// into one SIGCHLD. Finished ones are gathered under the lock and completed after it is released,
// so terminated() may start another process.
void ProcessMgr::reapAll() {
    std::vector<std::pair<Process*, int>> done;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = live_.begin(); it != live_.end();) {
            Process* p = *it;
            std::unique_lock<std::mutex> pg(p->lock_);
            int st = 0;
            if (p->running_ && p->pid_ > 0 && waitpid(p->pid_, &st, WNOHANG) == p->pid_) {
                p->running_ = false;
                // Set in the same locked step that claims the exit, so that ~Process and wait()
                // hold back until finish() has run.
                p->inCallback_ = true;
                done.emplace_back(p, st);
                it = live_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = orphans_.begin(); it != orphans_.end();) {
            int st = 0;
            pid_t r = waitpid(*it, &st, WNOHANG);
            // ECHILD means that the pid is no longer a child to wait for, so keeping it would keep
            // the helper thread polling for nothing.
            if (r == *it || (r < 0 && errno == ECHILD))
                it = orphans_.erase(it);
            else
                ++it;
        }
    }
    for (auto& d : done) d.first->finish(d.second);
}

// ---------------------------------------------------------------- Process

Process::Process() = default;

// remove() comes first so that no reaper can claim this object any more; the wait then lets a
// finish() already under way end, since that still reads request_. A terminated() hook must
// therefore not destroy its own object: the wait would never end.
Process::~Process() {
    ProcessMgr* m = ProcessQueuedInterrupt::process_manager;
    if (m != nullptr) m->remove(this);
    {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait(g, [this] { return !inCallback_; });
    }
    delete request_;
    for (char* a : spawnlArgs_) free(a);
}

int Process::open(SynchronizationEvent* event, int fds[3], const char* path, char* const argv[]) {
    if (fds == nullptr) return -EINVAL;
    // On success the entries become the parent's ends: fds[0] to write the child's input, fds[1]
    // and fds[2] to read its output and errors.
    fds[0] = fds[1] = fds[2] = PIPE;
    return spawnv(event, 3, fds, path, argv);
}

int Process::open(SynchronizationEvent* event, int fds[3], const char* path, ArgList& args) {
    return open(event, fds, path, args.argv());
}

int Process::spawnv(SynchronizationEvent* event, int count, int* fds, const char* path, char* const argv[]) {
    ProcessMgr* m = manager_or_die();
    {
        std::lock_guard<std::mutex> g(lock_);
        if (running_) return -EBUSY;
        delete request_;
        // The request keeps the caller's pointers, not copies. fds, path and argv are used while
        // the child starts, but the event is posted when it ends, so the event must live until
        // then.
        request_ = new SpawnRequest{1, 0, event, count, fds, path, argv, 0};
    }
    return m->spawn(this);
}

int Process::spawnl(SynchronizationEvent* event, int count, int* fds, const char* path, ...) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Checked before the old argument copies are freed, because the request of a running child
        // still points to them.
        if (running_) return -EBUSY;
    }
    for (char* a : spawnlArgs_) free(a);
    spawnlArgs_.clear();
    va_list ap;
    va_start(ap, path);
    for (const char* a = va_arg(ap, const char*); a != nullptr; a = va_arg(ap, const char*)) {
        spawnlArgs_.push_back(strdup(a));
    }
    va_end(ap);
    spawnlArgs_.push_back(nullptr);
    return spawnv(event, count, fds, path, spawnlArgs_.data());
}

int Process::execIt() {
    if (request_ == nullptr || request_->path == nullptr || request_->argv == nullptr) {
        errno = EINVAL;
        return -1;
    }
    execv(request_->path, request_->argv);
    return -1;
}

// Returns 0 once the exec has succeeded, or a negative errno. Pipes and duplicates are made before
// the fork, so a failure there leaves no child behind.
int Process::startChild() {
    SpawnRequest* r = request_;
    if (r == nullptr || r->path == nullptr || r->argv == nullptr || r->argv[0] == nullptr) {
        return -EINVAL;
    }
    // A count of 5 is treated as 3 and a count of -2 as 0. Slots beyond the count leave the child
    // with the parent's own descriptor.
    int slots = r->count < 0 ? 0 : (r->count > 3 ? 3 : r->count);
    if (slots > 0 && r->fds == nullptr) return -EINVAL;

    // Parent and child ends of the pipes asked for.
    int parentEnd[3] = {-1, -1, -1};
    int childEnd[3] = {-1, -1, -1};
    auto close_all = [&]() {
        for (int i = 0; i < 3; ++i) {
            if (parentEnd[i] >= 0) close(parentEnd[i]);
            if (childEnd[i] >= 0) close(childEnd[i]);
            parentEnd[i] = childEnd[i] = -1;
        }
    };
    for (int i = 0; i < slots; ++i) {
        int v = r->fds[i];
        if (v == PIPE) {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) {
                int e = errno;
                close_all();
                return -e;
            }
            parentEnd[i] = (i == 0) ? p[1] : p[0];
            childEnd[i] = (i == 0) ? p[0] : p[1];
        } else if (v == NUL) {
            childEnd[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (childEnd[i] < 0) {
                int e = errno;
                close_all();
                return -e;
            }
        } else if (v >= 0) {
            // The duplicate is numbered 3 or higher so that the dup2 calls in the child cannot
            // overwrite a source still needed. With fds {1, 0}, using the numbers directly would
            // replace 0 before slot 1 had copied it.
            childEnd[i] = fcntl(v, F_DUPFD_CLOEXEC, 3);
            if (childEnd[i] < 0) {
                int e = errno;
                close_all();
                return -e;
            }
        }
    }
    int report[2];
    // Both ends close on exec. A successful exec thus shows up in the parent as an end of file,
    // while a failure arrives as two ints: the stage (1 for set-up, 2 for exec) and the errno.
    if (pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        return -e;
    }

    ProcessMgr* m = ProcessQueuedInterrupt::process_manager;
    // Registered before the fork, but with pid_ at -1, which reapers skip. The child cannot be
    // claimed until its start is known to have worked.
    m->add(this);
    {
        std::lock_guard<std::mutex> g(lock_);
        ended_ = false;
        status_ = 0;
        running_ = true; // a reaper takes it only once pid_ is set
        pid_ = -1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        m->remove(this);
        {
            std::lock_guard<std::mutex> g(lock_);
            running_ = false;
        }
        close(report[0]);
        close(report[1]);
        close_all();
        return -e;
    }
    if (pid == 0) {
        // The child: only what is needed before the exec.
        sigset_t none;
        // The signal mask survives an exec, and daemons block every asynchronous signal; without
        // this the new program could not be stopped with SIGTERM.
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // An exec resets caught signals but keeps ignored ones ignored, so the defaults are
        // restored explicitly.
        for (int s = 1; s < NSIG; ++s) {
            if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
        }
        for (int i = 0; i < slots; ++i) {
            if (childEnd[i] >= 0) {
                // dup2 leaves close-on-exec off on the new descriptor, so slots 0 to 2 stay open
                // in the new program although their sources close.
                if (dup2(childEnd[i], i) < 0) {
                    int msg[2] = {1, errno};
                    write_all(report[1], msg, sizeof msg);
                    _exit(127);
                }
            }
        }
        cloexec_above_2();
        // Runs in the child, after its descriptors are in place. Members it changes are the
        // child's copy, so the parent learns of a failure only through the report pipe.
        if (initialize() != 0) {
            int msg[2] = {1, errno != 0 ? errno : EPERM};
            write_all(report[1], msg, sizeof msg);
            _exit(127);
        }
        execIt();
        int msg[2] = {2, errno};
        write_all(report[1], msg, sizeof msg);
        _exit(127);
    }

    // The parent.
    close(report[1]);
    // If the parent kept these, a reader of the child's output would not see the end of file while
    // its own copy of the write end was open.
    for (int i = 0; i < 3; ++i) {
        if (childEnd[i] >= 0) close(childEnd[i]);
        childEnd[i] = -1;
    }
    int msg[2] = {0, 0};
    ssize_t got;
    // Blocks until the child execs or reports a failure, so the caller gets an exec error as the
    // return value of the start.
    do {
        got = read(report[0], msg, sizeof msg);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof msg)) {
        // The start failed in the child: collect it here, no event.  The pid
        // was never published, so no reaper can have taken it.
        {
            std::lock_guard<std::mutex> g(lock_);
            running_ = false;
        }
        m->remove(this);
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        {
            std::lock_guard<std::mutex> g(lock_);
            // A failed start is recorded as an ended child, normally with exit code 127, so wait()
            // returns 0 and succeeded() is false.
            running_ = false;
            ended_ = true;
            status_ = st;
        }
        close_all();
        if (msg[0] == 1)
            init_failure();
        else
            exec_failure();
        int e = msg[1] != 0 ? msg[1] : ENOEXEC;
        return -e;
    }
    // The caller's array is changed only after a successful start; after a failure it holds no new
    // descriptors to close.
    for (int i = 0; i < slots; ++i) {
        if (parentEnd[i] >= 0) r->fds[i] = parentEnd[i];
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        pid_ = pid;
    }
    // A SIGCHLD that came before the pid was published found nothing to do.
    tryReap();
    m->ensureReaper();
    return 0;
}

// Does for this one child what reapAll does for all, under the same two locks, so an exit is
// claimed by just one of them. Returns true only when this call claimed it, and finish() has then
// run on the calling thread.
bool Process::tryReap() {
    ProcessMgr* m = ProcessQueuedInterrupt::process_manager;
    int st = 0;
    {
        std::lock_guard<std::mutex> g(m->lock_);
        if (m->live_.count(this) == 0) return false;
        std::lock_guard<std::mutex> pg(lock_);
        if (!running_ || pid_ <= 0) return false;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
        running_ = false;
        inCallback_ = true;
        m->live_.erase(this);
    }
    finish(st);
    return true;
}

void Process::finish(int st) {
    // The status is readable before the hook runs and the event is posted,
    // so that whoever the event wakes sees it.
    {
        std::lock_guard<std::mutex> g(lock_);
        status_ = st;
        ended_ = true;
    }
    terminated();
    ProcessMgr* m = ProcessQueuedInterrupt::process_manager;
    if (m != nullptr) m->post(this);
    // The notify happens with lock_ held: ~Process may be waiting for inCallback_ to clear, and it
    // must not destroy cv_ while this thread still uses it.
    std::lock_guard<std::mutex> g(lock_);
    inCallback_ = false;
    cv_.notify_all();
}

int Process::kill(int sig) {
    std::lock_guard<std::mutex> g(lock_);
    // Reapers clear running_ under this lock in the same step as their waitpid. While it is true
    // the pid has not been released, so the signal cannot reach an unrelated process that got the
    // same number.
    if (!running_ || pid_ <= 0) return -1;
    return ::kill(pid_, sig) == 0 ? 0 : -1;
}

// Returns 0 when the child has ended and its hook is done, or -1 on a timeout or when nothing was
// started. A negative timeout waits without limit. The wait runs in slices of up to 20 ms with a
// tryReap after each, so it works without any reaper; a wait(0) may therefore take one slice.
int Process::wait(int timeoutMs) {
    int64_t deadline = timeoutMs < 0 ? -1 : now_ms() + timeoutMs;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(lock_);
            if (ended_ && !inCallback_) return 0;
            if (!running_ && !inCallback_ && !ended_) return -1; // never started
            cv_.wait_for(g, std::chrono::milliseconds(20));
            if (ended_ && !inCallback_) return 0;
        }
        tryReap();
        if (deadline >= 0 && now_ms() >= deadline) {
            std::lock_guard<std::mutex> g(lock_);
            return (ended_ && !inCallback_) ? 0 : -1;
        }
    }
}

namespace {

// Reads what is ready on fd into `into` (up to limit); false at the end.
bool drain(int fd, std::string& into, size_t limit) {
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    // An interrupted or empty read keeps the stream open; any other error counts as its end.
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    // Bytes beyond the limit are read and dropped, so the child does not block on a full pipe.
    // With a limit of 10000 and 8192 bytes held, a read of 8192 adds 1808.
    size_t room = into.size() < limit ? limit - into.size() : 0;
    into.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    return true;
}

} // namespace

// Reads both streams together, because a child that fills one pipe would stall if the other were
// read to its end first. Closes both descriptors in every case. Unlike in wait(), a negative
// timeout counts as 0, so an open stream then leads straight to the kill.
int Process::readAll(int outFd, int errFd, ::string& out, ::string& err, int timeoutMs, size_t limit) {
    int64_t deadline = now_ms() + (timeoutMs < 0 ? 0 : timeoutMs);
    std::string o, e;
    bool openOut = outFd >= 0, openErr = errFd >= 0;
    bool timedOut = false;
    while (openOut || openErr) {
        int64_t left = deadline - now_ms();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd pf[2];
        int n = 0;
        if (openOut) pf[n++] = {outFd, POLLIN, 0};
        if (openErr) pf[n++] = {errFd, POLLIN, 0};
        int rc = poll(pf, static_cast<nfds_t>(n), static_cast<int>(left > 1000 ? 1000 : left));
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        for (int i = 0; i < n; ++i) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP,
            // and the read then returns the end of file.
            if (pf[i].revents == 0) continue;
            if (pf[i].fd == outFd && openOut)
                openOut = drain(outFd, o, limit);
            else if (pf[i].fd == errFd && openErr)
                openErr = drain(errFd, e, limit);
        }
    }
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
    out = std::string_view(o);
    err = std::string_view(e);
    if (!timedOut) {
        // The child may close its output and keep running, so it gets what is left of the same
        // deadline. With 120000 ms allowed and the output closed after 5000, it has 115000 to
        // exit.
        int64_t left = deadline - now_ms();
        if (wait(static_cast<int>(left > 0 ? left : 0)) == 0) return 0;
    }
    kill(SIGKILL);
    // Collects the killed child so that its status is set before the return; the result is
    // -ETIMEDOUT either way.
    wait(5000);
    return -ETIMEDOUT;
}

// Reads one stream until its end or the deadline and appends the bytes to text. It neither closes
// fd nor waits for the child. A timeout is no error: the count of bytes kept so far is returned,
// and -1 means a failed poll or read or a bad fd.
int Process::reportStdErr(int fd, const char* tag, int flags, ::string& text, int timeoutMs, size_t limit) {
    if (fd < 0) return -1;
    int64_t deadline = now_ms() + (timeoutMs < 0 ? 0 : timeoutMs);
    std::string got;
    int rc = 0;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) break;
        struct pollfd pf = {fd, POLLIN, 0};
        int p = poll(&pf, 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (p < 0 && errno != EINTR) {
            rc = -1;
            break;
        }
        if (p <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            rc = -1;
            break;
        }
        if (n == 0) break;
        size_t room = got.size() < limit ? limit - got.size() : 0;
        got.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    }
    text += std::string_view(got);
    // Bit 1 also logs the text line by line with the tag in front; a last line without a newline
    // is logged too.
    if (flags & 1) {
        size_t b = 0;
        while (b < got.size()) {
            size_t e = got.find('\n', b);
            if (e == std::string::npos) e = got.size();
            std::string line = got.substr(b, e - b);
            dprintfx(D_ALWAYS, "%s: %s\n", tag != nullptr ? tag : "", line.c_str());
            b = e + 1;
        }
    }
    return rc < 0 ? rc : static_cast<int>(got.size());
}

pid_t Process::pid() const {
    std::lock_guard<std::mutex> g(lock_);
    return pid_;
}

bool Process::running() const {
    std::lock_guard<std::mutex> g(lock_);
    return running_;
}

bool Process::ended() const {
    std::lock_guard<std::mutex> g(lock_);
    return ended_ && !inCallback_;
}

int Process::status() const {
    std::lock_guard<std::mutex> g(lock_);
    return status_;
}

bool Process::succeeded() const {
    std::lock_guard<std::mutex> g(lock_);
    return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

int Process::exitCode() const {
    std::lock_guard<std::mutex> g(lock_);
    return (ended_ && WIFEXITED(status_)) ? WEXITSTATUS(status_) : -1;
}

// ---------------------------------------------------------------- credentials

std::vector<gid_t> tq_user_groups(uid_t uid, gid_t gid) {
    // A user without a passwd entry gets just the given group.
    std::vector<gid_t> list{gid};
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return list;
    int n = 32;
    for (int tries = 0; tries < 4; ++tries) {
        list.assign(static_cast<size_t>(n), 0);
        int got = n;
        if (getgrouplist(found->pw_name, gid, list.data(), &got) >= 0) {
            list.resize(static_cast<size_t>(got));
            return list;
        }
        // When the list is too small, getgrouplist stores the number needed in got. A user with 40
        // groups fails with 32 places and fits on the second try.
        n = got > n ? got : n * 2;
    }
    return {gid};
}

int tq_linux_setpcred(long uid, long gid, int* err) {
    if (uid < 0 || gid < 0) {
        if (err != nullptr) *err = EINVAL;
        return -1;
    }
    // The lookup may take locks and allocate memory, which can hang in a child forked from a
    // process with threads. Such a child should have its groups looked up before the fork and call
    // the overload below.
    const std::vector<gid_t> groups = tq_user_groups(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    return tq_linux_setpcred(uid, gid, groups.data(), groups.size(), err);
}

int tq_linux_setpcred(long uid, long gid, const gid_t* groups, size_t ngroups, int* err) {
    int dummy = 0;
    if (err == nullptr) err = &dummy;
    *err = 0;
    // Converting and comparing back catches values too wide for an id. Where long has 64 bits,
    // 4294968296 would become 1000; the comparison fails and EINVAL is returned.
    uid_t u = static_cast<uid_t>(uid);
    gid_t g = static_cast<gid_t>(gid);
    // -1 stored in an unsigned id is refused as well.
    if (uid < 0 || gid < 0 || u == static_cast<uid_t>(-1) || g == static_cast<gid_t>(-1) ||
        static_cast<long>(u) != uid || static_cast<long>(g) != gid) {
        *err = EINVAL;
        return -1;
    }
    // In this case the supplementary groups are neither changed nor compared; matching user and
    // group ids are enough for success.
    if (getuid() != 0 && geteuid() != 0) {
        // Without root nothing can change; the ids must be ours already.
        if (getuid() == u && geteuid() == u && getgid() == g && getegid() == g) return 0;
        *err = EPERM;
        return -1;
    }
    // Only the kernel's calls: this runs in a child between fork and exec.
    if (groups == nullptr || ngroups == 0) {
        groups = &g;
        ngroups = 1;
    }
    // The order matters: once the user id is no longer root, the groups and the group id can no
    // longer be set. The raw calls change the calling thread alone, whereas the C library's
    // functions apply a change to every thread.
    if (syscall(SYS_setgroups, ngroups, groups) != 0 || syscall(SYS_setresgid, g, g, g) != 0 ||
        syscall(SYS_setresuid, u, u, u) != 0) {
        *err = errno != 0 ? errno : EPERM;
        return -1;
    }
    // The ids are read back so that success is reported only when the real and effective ids are
    // the ones asked for.
    if (getuid() != u || geteuid() != u || getgid() != g || getegid() != g ||
        (u != 0 && (getuid() == 0 || geteuid() == 0))) {
        *err = EPERM;
        return -1;
    }
    // A non-root target must not be able to take root back.
    if (u != 0 && syscall(SYS_setresuid, 0, 0, 0) == 0) {
        *err = EPERM;
        return -1;
    }
    return 0;
}
