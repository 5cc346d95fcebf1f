// Checkpoint orders and the user processes of the master (MasterCkpt.h).
#include "master/MasterCkpt.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "master/Master.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Looked up in the directory that holds the configured starter program, and used as the program's
// name in log lines and error texts.
constexpr const char* kProgram = "tq_obkp-checkpoint";
// Bytes of standard error kept for the update to the startd; whatever the program writes beyond
// this is read and dropped.
constexpr size_t kStdErrLimit = 64 * 1024;

const char* peerName(Machine* m) { return m ? m->name().c_str() : "an unknown address"; }

int nowSeconds() { return static_cast<int>(::time(nullptr)); }

// The job's user as this machine knows it: the name from the order's
// credential, its uid, group and groups from the local user data base.
struct CkptUser {
    std::string name, home;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Fills *u only after all checks have passed; on failure it answers false with a sentence in *why.
// It runs twice for one order: in do_command, so that a bad order is refused at once, and again in
// masterRunCkptProcess, whose result gives the child its ids.
bool resolveUser(OmbrigridCkptParms* order, CkptUser* u, std::string* why) {
    Credential* c = order->credential();
    if (!c || c->userName.length() == 0) {
        *why = "Unable to receive the job's credential.";
        return false;
    }
    struct passwd pw, *res = nullptr;
    // The strings in pw point into this buffer, so the name and home directory are copied out
    // before it goes away.
    std::vector<char> buf(16384);
    if (getpwnam_r(c->userName.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) {
        *why = std::string("The job's user ") + c->userName.c_str() + " is not a user of this machine.";
        return false;
    }
    // The test is on the uid and not on the name, so another account name that maps to uid 0 is
    // refused too.
    if (pw.pw_uid == 0) {
        *why = std::string("The job's user ") + c->userName.c_str() + " is root; nothing is run for root.";
        return false;
    }
    u->name = pw.pw_name;
    u->home = pw.pw_dir ? pw.pw_dir : "/";
    u->uid = pw.pw_uid;
    u->gid = pw.pw_gid;
    u->groups = tq_user_groups(pw.pw_uid, pw.pw_gid);
    return true;
}

// Hands the update to the startd's queue. The transaction takes its own reference on data, so the
// caller may release its own right afterwards. Without a master nothing is queued and only the log
// line is written. An errorLog text moves that line from the checkpoint debug level to the one
// that is always logged.
void queueUpdate(Master* m, CkptUpdateData* data, const char* errorLog) {
    const std::string machine = m ? m->localName() : "";
    if (errorLog)
        dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
                 data->eventName(), machine.c_str(), errorLog);
    else
        dprintfx(D_CHECKPOINT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n", data->eventName(),
                 machine.c_str());
    if (m) m->forwardToDaemon(TQ_DAEMON_STARTD, new CkptUpdateOutboundTransaction(data));
}

} // namespace

// ---- the user process ------------------------------------------------------------------------

MasterUserProcess::MasterUserProcess(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::string& programName,
                                     const std::string& stepId, std::vector<std::string> env)
    : uid_(uid),
      gid_(gid),
      groups_(std::move(groups)),
      programName_(programName),
      stepId_(stepId),
      envText_(std::move(env)) {
    // env_ holds raw pointers into the strings of envText_, so envText_ must not be changed once
    // this loop has run. The closing null pointer is what execve needs to find the end.
    for (std::string& e : envText_) env_.push_back(e.data());
    env_.push_back(nullptr);
}

// Chooses the environment entry that will end in the child's own process id. It must be called
// before the spawn: the buffer is allocated here because the child may not allocate memory between
// fork and exec. An index outside the environment is ignored and leaves every entry as it was.
void MasterUserProcess::setPidEntry(int index, const std::string& prefix) {
    if (index < 0 || index >= static_cast<int>(envText_.size())) return;
    pidEntry_ = index;
    pidPrefix_ = prefix;
    // Room for the prefix, a process id and the end; the child only copies.
    pidBuffer_.assign(prefix.size() + 24, '\0');
    std::memcpy(pidBuffer_.data(), prefix.data(), prefix.size());
    // From here the entry points to the buffer and no longer to its string in envText_, so what
    // the child writes there is what execve passes on.
    env_[index] = pidBuffer_.data();
}

// Gives the child a process group of its own, completes the process id entry and takes on the
// user's ids. A result of -1 with errno set means the program must not be run.
int MasterUserProcess::initialize() {
    // In the child, between fork and exec: system calls only.
    if (setpgid(0, getpid()) != 0) return -1;
    if (pidEntry_ >= 0) {
        char digits[24];
        int n = 0;
        // The digits come out last first and are then copied backwards: process id 407 is stored
        // as 7, 0, 4 and written after the prefix as "407". At most 23 digits and the end mark fit
        // into the 24 spare bytes.
        for (unsigned long v = static_cast<unsigned long>(getpid()); v > 0 && n < 23; v /= 10)
            digits[n++] = static_cast<char>('0' + v % 10);
        char* at = pidBuffer_.data() + pidPrefix_.size();
        while (n > 0) *at++ = digits[--n];
        *at = '\0';
    }
    // A second barrier behind resolveUser: even if an object is created with uid 0, its program
    // does not start.
    if (uid_ == 0) {
        errno = EPERM;
        return -1;
    }
    int err = 0;
    // Group, supplementary groups and uid change together; a failure that reports no error number
    // is turned into EPERM, so that errno is never left at 0.
    if (tq_linux_setpcred(uid_, gid_, groups_.data(), groups_.size(), &err) != 0) {
        errno = err != 0 ? err : EPERM;
        return -1;
    }
    return 0;
}

// Uses env_ in place of the master's environment, so the program sees only the entries given to
// the constructor. execve returns only when it fails, hence the plain -1 at the end.
int MasterUserProcess::execIt() {
    const SpawnRequest* r = spawnRequest();
    if (!r || !r->path || !r->argv) {
        errno = EINVAL;
        return -1;
    }
    execve(r->path, r->argv, env_.data());
    return -1;
}

// Leaves a sentence that masterRunCkptProcess adds to the update's text when the spawn fails.
void MasterUserProcess::init_failure() {
    startFailure_ = "Cannot take on the credentials of user id " + std::to_string(uid_) + ".";
}

void MasterUserProcess::exec_failure() { startFailure_ = programName_ + ": Unable to exec."; }

int MasterUserProcess::get_ref(const char*) { return ++refs_; }

// The release that brings the count to zero deletes the object, so the caller must not touch it
// afterwards. A count below zero means one release too many, and the process is aborted rather
// than run on with a freed object.
int MasterUserProcess::rel_ref(const char*) {
    const int n = --refs_;
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

// ---- the master's list of user processes -------------------------------------------------------

void Master::addUserProcess(MasterUserProcess* p) {
    // The reference is taken before the process becomes visible in the list, so whoever finds it
    // there under the lock finds a live object.
    p->get_ref(TQ_FUNC);
    std::unique_lock<std::shared_mutex> g(userProcessListLock_);
    userProcesses_.push_back(p);
}

bool Master::removeUserProcess(MasterUserProcess* p, bool* aborted) {
    bool found = false;
    {
        std::unique_lock<std::shared_mutex> g(userProcessListLock_);
        auto it = std::find(userProcesses_.begin(), userProcesses_.end(), p);
        if (it != userProcesses_.end()) {
            userProcesses_.erase(it);
            found = true;
        }
        // Read under the exclusive lock: abortCheckpoint sets the mark under the shared lock, so
        // once the process is out of the list the mark can no longer change through it.
        if (aborted) {
            auto* c = dynamic_cast<MasterUserObkpCheckpointProcess*>(p);
            *aborted = c && c->aborted.load();
        }
    }
    // Released only after the lock is dropped, since this may be the last reference and would then
    // run the destructor. Nothing is released for a process that was not in the list.
    if (found) p->rel_ref(TQ_FUNC);
    return found;
}

// The shared lock is held across the signal, so the process cannot be taken out of the list, and
// lose the list's reference, in between. Only the first match is signalled.
bool Master::abortCheckpoint(const std::string& stepId, bool limitAbort) {
    std::shared_lock<std::shared_mutex> g(userProcessListLock_);
    for (MasterUserProcess* p : userProcesses_) {
        // The type test comes first because the cast below is valid only for a checkpoint process.
        if (p->type() != 1 || p->stepId() != stepId) continue;
        dprintfx(D_CHECKPOINT, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n", stepId.c_str(),
                 static_cast<int>(p->pid()));
        // Marked before the signal goes out: the program may end at once, and masterRunCkptProcess
        // must then already see that the limit was the cause.
        if (limitAbort) static_cast<MasterUserObkpCheckpointProcess*>(p)->aborted.store(true);
        p->kill(SIGINT);
        return true;
    }
    return false;
}

// Only signals; the list stays as it is. The thread that runs each checkpoint program takes its
// process out after the program has ended.
void Master::terminateUserProcesses() {
    std::shared_lock<std::shared_mutex> g(userProcessListLock_);
    for (MasterUserProcess* p : userProcesses_) p->kill(SIGTERM);
}

int Master::userProcessCount() {
    std::shared_lock<std::shared_mutex> g(userProcessListLock_);
    return static_cast<int>(userProcesses_.size());
}

// ---- CkptUpdate (93) -------------------------------------------------------------------------

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* data)
    : OutboundTransAction(93, TQ_SOCK_STREAM), data_(data) {
    // This reference keeps the data alive while the request waits in the queue; the destructor
    // gives it back.
    if (data_) data_->get_ref(TQ_FUNC);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
    if (data_) data_->rel_ref(TQ_FUNC);
}

// Status 1 means that both the item and the end of the record were written; a missing stream,
// missing data or a failed write gives 0.
void CkptUpdateOutboundTransaction::do_command() {
    TqStream* s = stream();
    if (!s || !data_) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    Element* e = data_;
    int ok = tq_route_item(*s, e);
    if (ok) ok = tqwire::endRecord(*s);
    setStatus(ok ? 1 : 0);
}

// ---- the checkpoint program ------------------------------------------------------------------

int getOmbrigridCkptTag(const std::string& directory) {
    struct stat one, zero;
    if (lstat((directory + "/ckpt_1").c_str(), &one) != 0) return 0;
    if (lstat((directory + "/ckpt_0").c_str(), &zero) != 0) return 1;
    const auto t1 = std::make_pair(one.st_mtim.tv_sec, one.st_mtim.tv_nsec);
    const auto t0 = std::make_pair(zero.st_mtim.tv_sec, zero.st_mtim.tv_nsec);
    return t1 > t0 ? 1 : 0;
}

// The new checkpoint goes to the file that is not the newest, so the latest one survives if this
// run fails. With ckpt_1 newer than ckpt_0 the tag is 1 and the target is ckpt_0; in an empty
// directory the tag is 0 and the target is ckpt_1.
std::vector<std::string> masterCkptCommandLine(const std::string& program, const std::string& jobId,
                                               const std::string& directory, int orderType) {
    std::vector<std::string> v = {program, jobId,
                                  directory + "/ckpt_" + (getOmbrigridCkptTag(directory) == 0 ? "1" : "0")};
    if (orderType != 0 && orderType != 1) v.push_back("-k");
    return v;
}

namespace {

// The program's standard error until its end (at most kStdErrLimit kept);
// waits for the process to end.
void collectStdErr(Process& p, int fd, ::string& text) {
    std::string got;
    if (fd >= 0) {
        // Waits in steps of 200 ms so that the end of the program is noticed even while the pipe
        // stays open.
        for (;;) {
            struct pollfd pf = {fd, POLLIN, 0};
            const int r = ::poll(&pf, 1, 200);
            if (r < 0 && errno != EINTR) break;
            if (r > 0) {
                char buf[4096];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
                // Reading goes on past the limit, because a program facing a full pipe would block
                // and never end. With 65000 bytes kept, a block of 4096 adds only 536.
                if (n > 0 && got.size() < kStdErrLimit)
                    got.append(buf, std::min(static_cast<size_t>(n), kStdErrLimit - got.size()));
                continue;
            }
            // A child of the program may hold the pipe: the program's end is
            // what counts.
            if (r == 0 && p.ended()) break;
        }
        ::close(fd);
    }
    // Collects the exit status, which the caller reads from status() afterwards. It is also
    // reached when there was no pipe to read.
    p.wait(-1);
    text += got.c_str();
}

} // namespace

// Runs one checkpoint from start to end on the calling thread and blocks until the program is
// over. On each path it answers an ENDED update carrying one reference for the caller; failures
// are told through returnCode and text, not by a null result.
CkptUpdateData* masterRunCkptProcess(OmbrigridCkptParms* order, int orderTime) {
    Master* m = Master::theMaster;
    const char* me = Master::masterName();
    auto* data = new CkptUpdateData;
    data->get_ref(TQ_FUNC);
    data->event = CkptUpdateData::ENDED;
    data->stepId = order->stepId;
    data->startTime = orderTime;

    const MasterParams p = m ? m->params() : MasterParams{};
    std::string starter = p.daemons[TQ_DAEMON_STARTER].path;
    const size_t slash = starter.rfind('/');
    // "/opt/x/starter" gives "/opt/x", "/starter" gives "/", and a bare "starter" gives "."; the
    // next line avoids a double slash for the root directory.
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : starter.substr(0, slash));
    const std::string program = (dir == "/" ? "" : dir) + "/" + kProgram;
    const std::vector<std::string> words =
        masterCkptCommandLine(program, order->jobId.c_str(), order->directory.c_str(), order->action);
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    dprintfx(D_CHECKPOINT, "CKPT: Invoking \"%s\".\n", line.c_str());

    CkptUser user;
    std::string why;
    if (!resolveUser(order, &user, &why)) {
        // The order was checked when it came; the user went away since.
        data->endTime = nowSeconds();
        data->returnCode = -1;
        data->text += (std::string(me) + ": " + why + "\n").c_str();
        return data;
    }
    // The program's environment: its own, never the master's.
    std::vector<std::string> env = {"PATH=/bin:/usr/bin", "HOME=" + user.home, "USER=" + user.name,
                                    "LOGNAME=" + user.name};
    int pidEntry = -1;
    std::string pidPrefix;
    // A value in the master's own environment wins. Otherwise, with checkpoint debugging on and a
    // log directory set, the entry is only a prefix that the child completes with its process id,
    // giving each run its own log file.
    if (const char* given = getenv("TQ_OBKP_LOG")) {
        env.push_back(std::string("TQ_OBKP_LOG=") + given);
    } else if (dprintf_flag_is_set(D_CHECKPOINT) && !p.logDir.empty()) {
        pidPrefix = "TQ_OBKP_LOG=" + p.logDir + "/ckptlog.";
        env.push_back(pidPrefix);
        pidEntry = static_cast<int>(env.size()) - 1;
    }
    auto* proc = new MasterUserObkpCheckpointProcess(user.uid, user.gid, user.groups, kProgram, order->stepId.c_str(),
                                                     std::move(env));
    // This function's own reference; it keeps proc valid after removeUserProcess has dropped the
    // list's one.
    proc->get_ref(TQ_FUNC);
    if (pidEntry >= 0) proc->setPidEntry(pidEntry, pidPrefix);

    std::vector<char*> argv;
    // argv needs writable pointers, so they point into this copy, which must outlive the spawn.
    std::vector<std::string> owned = words;
    for (std::string& w : owned) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Only standard error is piped back; after the spawn fds[2] is the end that collectStdErr
    // reads and closes.
    int fds[3] = {Process::NUL, Process::NUL, Process::PIPE};
    const int rc = proc->spawnv(nullptr, 3, fds, program.c_str(), argv.data());
    if (rc != 0) {
        // spawnv answers a negative error number: -13 becomes errno 13 in the message, while
        // returnCode keeps the -13.
        const int err = -rc;
        char buf[128];
        data->endTime = nowSeconds();
        data->returnCode = rc;
        ::string msg;
        dprintfToBuf(msg, D_CATALOG, 19, 18, "%1$s: 7261-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n", me,
                     kProgram, static_cast<long>(err), tq_linux_strerror_r(err, buf, sizeof buf));
        data->text += msg;
        if (!proc->startFailure().empty()) data->text += (proc->startFailure() + "\n").c_str();
        proc->rel_ref(TQ_FUNC);
        return data;
    }
    // Listed only once it runs, so that abortCheckpoint and terminateUserProcesses can reach it
    // while this thread waits for its end.
    if (m) m->addUserProcess(proc);
    ::string err;
    collectStdErr(*proc, fds[2], err);
    bool aborted = false;
    if (m) m->removeUserProcess(proc, &aborted);
    data->endTime = nowSeconds();
    const int status = proc->status();
    // Splits the wait status: 256 is exit code 1 with no signal, 9 is signal 9 with code 0, and
    // 139 is signal 11 with the core dump bit (128) set.
    const int code = (status >> 8) & 0xFF, sig = status & 0x7F;
    dprintfx(D_CHECKPOINT, "CKPT: %s exits with rc=%d, termsig=%d, coredump=%d.\n", kProgram, code, sig, status & 0x80);
    ::string msg;
    // A signal outranks everything else: the exit code means nothing then, so returnCode is -1 and
    // the collected standard error is not passed on.
    if (sig != 0) {
        dprintfToBuf(msg, D_CATALOG, 6, 16,
                     "%1$s: 7261-841 Checkpoint operation failed because the process initiating the checkpoint "
                     "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                     me, code, sig);
        data->text += msg;
        // Both conditions are needed. Exit code 1 without the mark is the program's own failure
        // and is reported with its standard error; a marked program that still ended with 0 counts
        // as a normal end.
        data->returnCode = -1;
    } else if (code == 1 && aborted) {
        dprintfToBuf(msg, D_CATALOG, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", me,
                     order->limitName.c_str(), order->limit.soft, order->limit.hard);
        data->text += msg;
        data->returnCode = 1;
    } else {
        data->text += err;
        data->returnCode = code;
    }
    proc->rel_ref(TQ_FUNC);
    return data;
}

// ---- CkptOrder (94) --------------------------------------------------------------------------

int MasterCkptOrderInboundTransaction::commandFilter() {
    Master* m = Master::theMaster;
    const bool local = peer() && m && Machine::nameCompare(peer()->name().c_str(), m->localName().c_str()) == 0;
    if (local && stream() && tqwire::senderProven(*stream()) && tqRouteSender(routeFlag()) == TQ_KIND_STARTD) return 0;
    dprintfx(D_ALWAYS, "%s: CkptOrder from %s refused: only the startd of this machine may send it.\n",
             Master::masterName(), peerName(peer()));
    setStatus(0);
    return 1;
}

// Reads the order and checks it field by field, then either signals a running checkpoint or
// reports the start and leaves the run to a thread. An empty reason is the only sign that the
// checks passed, so each failing check has to set one.
void MasterCkptOrderInboundTransaction::do_command() {
    Master* m = Master::theMaster;
    const char* me = Master::masterName();
    auto* data = new CkptUpdateData;
    data->get_ref(TQ_FUNC);
    dprintfx(D_CHECKPOINT, "CKPT: Received CkptOrder.\n");
    dprintfx(D_TRANSNAME, "@@@ CkptOrder\n");

    TqStream* s = stream();
    OmbrigridCkptParms* order = nullptr;
    Element* e = nullptr;
    std::string reason, step = "<unknown>";
    int line = 0;
    bool startdKnown = false;
    if (s) {
        tqwire::decode(*s);
        const int rc = Element::route_decode(*s, e);
        order = rc && e ? dynamic_cast<OmbrigridCkptParms*>(static_cast<Context*>(e)) : nullptr;
        if (order) {
            // Keeps the order beyond this call; each path below must give this reference back
            // once, or pass it to the thread.
            order->get_ref(TQ_FUNC);
            tqwire::skipRecord(*s);
        } else {
            tq_release_element(e);
        }
    }
    CkptUser user;
    if (!order) {
        reason = "Unable to receive CkptParms object.", line = __LINE__;
    } else if (order->stepId.length() == 0) {
        reason = "Unable to receive job step id.", line = __LINE__;
    } else if (step = order->stepId.c_str(),
               !m || !peer() || order->requestingMachine.length() == 0 ||
                   Machine::nameCompare(order->requestingMachine.c_str(), peer()->name().c_str()) != 0) {
        // The order comes from the startd of this machine, and names it.
        reason = "Unable to receive requesting machine.", line = __LINE__;
    } else if (startdKnown = true, order->jobId.length() == 0) {
        reason = "Unable to receive Ombrigrid jobid.", line = __LINE__;
    } else if (order->action != OmbrigridCkptParms::ABORT && !resolveUser(order, &user, &reason)) {
        line = __LINE__;
    }
    if (!reason.empty()) {
        // A refused order still counts as a received transaction when there was a stream; the
        // failure itself travels in the update.
        setStatus(s ? 1 : 0);
        ::string msg;
        dprintfToBuf(msg, D_CATALOG, 6, 30,
                     "%1$s: 7261-753 Checkpoint of job step %2$s failed due to an internal error (\"%3$s\", File: "
                     "%4$s, Line: %5$d).\n",
                     me, step.c_str(), reason.c_str(), __FILE__, line);
        const bool abort = order && order->action == OmbrigridCkptParms::ABORT;
        if (!abort) {
            // A FAILED update needs a step to name and a confirmed sender; otherwise the message
            // only goes to the log, as it does for an abort.
            if (order && order->stepId.length() > 0 && startdKnown) {
                data->event = CkptUpdateData::FAILED;
                data->stepId = order->stepId;
                data->text += msg;
                queueUpdate(m, data, data->text.c_str());
            } else {
                dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s", msg.c_str());
            }
        } else {
            dprintfx(D_ALWAYS, "%s", msg.c_str());
        }
        if (order) order->rel_ref(TQ_FUNC);
        data->rel_ref(TQ_FUNC);
        return;
    }
    setStatus(1);
    dprintfx(D_CHECKPOINT, "CKPT: CkptOrder: step=%s, startd=%s.\n", step.c_str(), peerName(peer()));
    if (order->action == OmbrigridCkptParms::ABORT) {
        // The result is not used: when no checkpoint runs for the step, the abort simply has no
        // effect.
        m->abortCheckpoint(step, order->limitAbort != 0);
        order->rel_ref(TQ_FUNC);
        data->rel_ref(TQ_FUNC);
        return;
    }
    // Taken once and used for both updates, so the start notice and the end notice carry the same
    // start time.
    const int orderTime = nowSeconds();
    data->stepId = order->stepId;
    data->startTime = orderTime;
    queueUpdate(m, data, nullptr);
    // The program runs on a thread of its own; the transaction ends with
    // this call, so the thread keeps the order itself.
    try {
        // The thread takes over the reference on order and builds a separate update for the end,
        // so it shares no data object with the start notice queued above.
        std::thread([order, orderTime] {
            CkptUpdateData* end = masterRunCkptProcess(order, orderTime);
            queueUpdate(Master::theMaster, end, nullptr);
            end->rel_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
            order->rel_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
        }).detach();
    } catch (const std::system_error& err) {
        dprintfx(D_ALWAYS, "Cannot start new thread MasterCkptOrderInboundTransaction::ckptProcessThread. rc = %d\n",
                 -err.code().value());
        // No thread took over the reference, so it is given back here.
        order->rel_ref(TQ_FUNC);
    }
    data->rel_ref(TQ_FUNC);
}
