/*
 * Supervises one child daemon of the master: takes its settings from the host, checks them, builds
 * its command line and keeps it running until told to stop. startDaemonThread launches a detached
 * thread that loops in runDaemon, spawning the child, waiting on endEvent_ and spawning again
 * while keepRunning_ is set and the restart budget lasts. terminateDaemon, killDaemon and
 * reconfigDaemon steer the child from other threads under the same daemonLock_. configParms,
 * directly or through validate, has to run before the start, because path_ is empty and the budget
 * 0 until then. The object is reference counted and deletes itself in rel_ref.
 */
#include "master/DaemonProcess.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"

namespace {

constexpr uint32_t kErrorId = 0x7E329831u;
constexpr uint32_t kStartedId = 0xAF2764D6u;
constexpr uint32_t kDiedId = 0xFDD5FA3Au;

void errorLog(uint32_t id, int line, const std::string& text) { ZentixErrorLog(id, __FILE__, line, text.c_str()); }

// Formatted text; the library's string does the formatting.
template <class... A>
std::string format(const char* fmt, A... a) {
    // The characters are copied into the returned std::string before the temporary that owns them
    // is destroyed.
    return ::string::format(fmt, a...).c_str();
}

} // namespace

DaemonProcess::DaemonProcess(int kind, DaemonHost* host) : kind_(kind), host_(host), name_(masterDaemonName(kind)) {
    // Waiting on a daemon that never ran returns at once.
    endEvent_.do_post(0);
}

DaemonProcess::~DaemonProcess() = default;

DaemonProcess* DaemonProcess::allocateDaemonProcess(int kind, DaemonHost* host) {
    if (kind < 0 || kind > TQ_DAEMON_STARTER) return nullptr;
    return new DaemonProcess(kind, host);
}

void DaemonProcess::configParms() {
    commDirectory_ = host_->hostCommDirectory();
    restartsPerHour_ = host_->hostRestartBudget();
    MasterDaemonConfig c = host_->hostDaemonConfig(kind_);
    name_ = masterDaemonName(kind_);
    path_ = c.path;
    logPath_ = c.logPath;
    cDirectory_ = c.cValue;
    if (kind_ == TQ_DAEMON_STARTD) debugFlag_ = host_->hostStartdDebug() ? 1 : 0;
}

int DaemonProcess::validate() {
    configParms();
    if (path_.empty()) {
        std::string m = format("%s not specified in config file.", name_.c_str());
        errorLog(kErrorId, __LINE__, m);
        dprintfx(D_ALWAYS, "%s\n", m.c_str());
        return -1;
    }
    if (access(path_.c_str(), X_OK) != 0) {
        // errno is saved first, as the formatting and logging calls below may change it.
        int err = errno;
        std::string m = format("%s=%s: cannot execute.", name_.c_str(), path_.c_str());
        errorLog(kErrorId, __LINE__, m);
        dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n", m.c_str(), -1, err);
        return -1;
    }
    if (logPath_.empty()) {
        std::string m = format("%s log not specified in config file.", name_.c_str());
        errorLog(kErrorId, __LINE__, m);
        dprintfx(D_ALWAYS, "%s\n", m.c_str());
        return -1;
    }
    if (kind_ != TQ_DAEMON_STARTD) return 1;
    // The startd runs its starter: its configuration must be usable too.
    DaemonProcess starter(TQ_DAEMON_STARTER, host_);
    // This starter lives on the stack and is never counted, so rel_ref must not be called on it.
    // The recursion ends after one level, since its kind is not the startd.
    return starter.validate();
}

// The startd gets "-C" before "-c", the other kinds the reverse; an empty cDirectory_ drops the
// "-C" pair. A startd with debug on, "/tmp" and "/comm" gets: name -f -d -C /tmp -c /comm.
std::vector<std::string> DaemonProcess::arguments() const {
    std::vector<std::string> a{name_, "-f"};
    if (kind_ == TQ_DAEMON_STARTD) {
        if (debugFlag_) a.push_back("-d");
        if (!cDirectory_.empty()) {
            a.push_back("-C");
            a.push_back(cDirectory_);
        }
        a.push_back("-c");
        a.push_back(commDirectory_);
        return a;
    }
    a.push_back("-c");
    a.push_back(commDirectory_);
    if (!cDirectory_.empty()) {
        a.push_back("-C");
        a.push_back(cDirectory_);
    }
    return a;
}

int DaemonProcess::spawn() {
    std::vector<std::string> args = arguments();
    std::vector<char*> argv;
    // argv only points into the strings of args, so args must stay alive and unchanged until
    // spawnv returns.
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    return spawnv(&endEvent_, 0, nullptr, path_.c_str(), argv.data());
}

// The library calls this in the master once the child has reported that
// its exec failed: the line goes to the master's log.
void DaemonProcess::exec_failure() {
    dprintfx(D_ALWAYS, "Error: exec of %s process failed, errno = %d.\n", name_.c_str(), errno);
}

void DaemonProcess::startDaemonThread() {
    if (host_->hostNoStart()) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", path_.c_str());
        return;
    }
    // Taken before the thread exists, so a thread that ends quickly cannot drop a reference it
    // does not yet hold. startDaemon releases it at its end, or the handler below when no thread
    // was made.
    get_ref(TQ_FUNC);
    try {
        std::thread([this] { startDaemon(); }).detach();
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", name_.c_str(), -e.code().value());
        rel_ref(TQ_FUNC);
        host_->hostFatal(1);
    }
}

void DaemonProcess::startDaemon() {
    DaemonTermRC rc = runDaemon();
    // The host hears of the exceeded budget before endDaemon makes it give up. After rel_ref the
    // object may be gone, so nothing may follow that call.
    if (rc == DAEMON_RESTARTS_EXCEEDED) host_->hostExceededRestarts(name_);
    endDaemon(rc);
    rel_ref(TQ_FUNC);
}

// Runs with daemonLock_ held except while it waits for the child and while the host sends the
// obituary. Both early returns post endEvent_, so that waitEnd does not hang on a child that was
// never started.
DaemonTermRC DaemonProcess::runDaemon() {
    std::unique_lock<std::mutex> g(daemonLock_);
    for (;;) {
        if (!keepRunning_) {
            endEvent_.post_ready();
            return DAEMON_STOPPED;
        }
        // Must come before the spawn: a child that ends at once posts the event, and a later reset
        // would lose that post.
        endEvent_.reset();
        if (spawn() < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", name_.c_str());
            endEvent_.post_ready();
            return DAEMON_NOT_STARTED;
        }
        // Kept in a local because the message about the death needs the pid after the wait.
        const int childPid = pid();
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", name_.c_str(), childPid);
        errorLog(kStartedId, __LINE__, format("Started %s, pid and pgroup = %d", name_.c_str(), childPid));
        g.unlock();
        endEvent_.wait();
        const int st = status();
        g.lock();
        const bool keep = keepRunning_ != 0;
        const int restartsNow = restarts_;
        g.unlock();
        // An obituary goes out only for the first death after the budget
        // window has drained, and never for a SIGKILL.
        if (keep && (st & 0x7F) != SIGKILL && restartsNow == 0) host_->hostObituary(st, name_, path_, logPath_);
        g.lock();
        // Checked again because terminateDaemon may have run while the lock was free; an end that
        // was asked for is not counted as a death.
        if (!keepRunning_) return DAEMON_STOPPED;
        const std::string machine = host_->hostMachineName();
        // The low seven bits of the wait status hold the signal and the next byte the exit code:
        // status 9 means killed by signal 9, status 0x0300 means exit code 3.
        if (st & 0x7F)
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", name_.c_str(),
                     machine.c_str(), st & 0x7F);
        else
            dprintfx(D_ALWAYS, "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     name_.c_str(), path_.c_str(), machine.c_str(), (st >> 8) & 0xFF);
        errorLog(kDiedId, __LINE__, format("The %s (process %d) died.\n", name_.c_str(), childPid));
        // With a budget of 2, the first and second deaths lead to a restart and the third ends
        // supervision, unless decrementRestartCount has lowered the count in between.
        if (++restarts_ > restartsPerHour_) return DAEMON_RESTARTS_EXCEEDED;
    }
}

void DaemonProcess::endDaemon(DaemonTermRC rc) {
    if (rc == DAEMON_STOPPED) return;
    host_->hostGiveUp();
}

void DaemonProcess::terminateDaemon() {
    std::lock_guard<std::mutex> g(daemonLock_);
    // Cleared before the signal is sent, under the lock the loop needs, so the loop finds 0 when
    // it wakes and does not start the child again. If no child runs, the flag alone stops the next
    // spawn.
    keepRunning_ = 0;
    if (running()) kill(SIGTERM);
}

void DaemonProcess::killDaemon() {
    std::lock_guard<std::mutex> g(daemonLock_);
    if (running()) {
        dprintfx(D_ALWAYS, "%s (pid %d) did not end after SIGTERM; sending SIGKILL.\n", name_.c_str(), pid());
        kill(SIGKILL);
    }
}

void DaemonProcess::reconfigDaemon() {
    std::lock_guard<std::mutex> g(daemonLock_);
    if (running()) kill(SIGHUP);
}

void DaemonProcess::decrementRestartCount() {
    std::lock_guard<std::mutex> g(daemonLock_);
    // Forgives one earlier death and stops at 0, so quiet periods do not build up extra restarts.
    if (restarts_ > 0) --restarts_;
}

// A negative ms waits without limit, as the deadline is then never consulted. An ms of 0 still
// makes one full round of both waits before it answers 0.
int DaemonProcess::waitEnd(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        if (endEvent_.posted()) return 1;
        // Reaps the child here too: once the signal thread has stopped
        // (a recycle closes the process's loop first) nobody else would.
        wait(20);
        int code = 0;
        if (endEvent_.wait(20, &code)) return 1;
        if (ms >= 0 && std::chrono::steady_clock::now() >= deadline) return endEvent_.posted() ? 1 : 0;
    }
}

int DaemonProcess::restarts() {
    std::lock_guard<std::mutex> g(daemonLock_);
    return restarts_;
}

int DaemonProcess::keepRunning() {
    std::lock_guard<std::mutex> g(daemonLock_);
    return keepRunning_;
}

int DaemonProcess::get_ref(const char* who) {
    std::lock_guard<std::mutex> g(refLock_);
    ++refCount_;
    dprintfx(D_LOCK, "%s : %s reference count incremented to %d\n", who, name_.c_str(), refCount_);
    return refCount_;
}

int DaemonProcess::rel_ref(const char* who) {
    int n;
    {
        std::lock_guard<std::mutex> g(refLock_);
        n = --refCount_;
        dprintfx(D_LOCK, "%s : %s reference count decremented to %d\n", who, name_.c_str(), n);
    }
    // Done outside the block above because the guard must unlock refLock_ while that member still
    // exists. The result comes from the local n, as no member may be touched after the delete.
    if (n == 0) delete this;
    return n;
}

int DaemonProcess::display_ref() {
    std::lock_guard<std::mutex> g(refLock_);
    return refCount_;
}
