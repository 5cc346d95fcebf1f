#include "schedd/steps/ApiJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <algorithm>
#include <vector>

#include "schedd/steps/ScheddSteps.h"
#include "schedd/steps/outbound/ApiEvent.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "schedd/ScheddParams.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "thread/TqThread.h"
#include "tqrapi/job/JobCommandFile.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/process/EuidScope.h"
#include "tqrapi/text/tqformats.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransThread.h"

namespace {

std::string timeText(time_t t) {
    char buf[128];
    return NLS_Time_r(buf, sizeof buf, t);
}

// Gives the lookup's job reference back, tracing it.
void releaseJob(ScheddJob* sj, const char* fn) {
    const std::string id = sj->jobId().c_str();
    const int n = sj->rel_ref(fn);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(), n);
    else
        dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.c_str(), n);
}

// Only the process on the job's submitting host may ask about a job, and
// on this machine's Unix socket (where the kernel names the user) only
// the job's owner or root.
bool requesterMayAsk(const char* tag, Job* job, const ScheddApiRequester* from) {
    if (!from) return true;
    if (from->host.empty() || Machine::nameCompare(from->host.c_str(), job->submitHost.c_str()) != 0) {
        dprintfx(D_ALWAYS, "%s: Job %s was submitted from %s; a request from %s is refused.\n", tag, job->id().c_str(),
                 job->submitHost.c_str(), from->host.empty() ? "an unknown host" : from->host.c_str());
        return false;
    }
    if (from->uid > 0 && from->uid != job->uid) {
        dprintfx(D_ALWAYS, "%s: Job %s belongs to %s; a request of the user %ld is refused.\n", tag, job->id().c_str(),
                 job->owner.c_str(), from->uid);
        return false;
    }
    return true;
}

bool endedState(int st) { return st == Step::COMPLETED || st == Step::REMOVED || st == Step::NOT_RUN; }

// Holds the global control lock: the completion changes steps as a request
// does, also on the heartbeat's own thread.
class ControlScope {
public:
    ControlScope() { tqtrans::gainControl(); }
    ~ControlScope() { tqtrans::loseControl(); }
    ControlScope(const ControlScope&) = delete;
    ControlScope& operator=(const ControlScope&) = delete;
};

} // namespace

// ---- JobCheck ---------------------------------------------------------------------------

int scheddJobCheck(ScheddTrees& trees, const std::string& jobId, time_t submitTime, const ScheddApiRequester* from) {
    static const char* fn = "int ZmDaemon::jobCheckCommand(string&, time_t)";
    ScheddJob* sj = trees.findJob(string(jobId.c_str()));
    if (!sj) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
        return -1;
    }
    int rc = -1;
    Job* job = sj->job;
    if (!job) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", jobId.c_str());
    } else if (!requesterMayAsk("JobCheckCmd", job, from)) {
        rc = -1;
    } else if (submitTime != 0 && job->submitTime == submitTime) {
        dprintfx(D_DAEMON, "JobCheckCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
                 timeText(job->submitTime).c_str());
        rc = 0;
    } else {
        dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
                 timeText(job->submitTime).c_str());
    }
    releaseJob(sj, fn);
    return rc;
}

// ---- CompleteJob ------------------------------------------------------------------------

namespace {

// One step of a completion; answers whether the job was ended here (the
// last step counted).
bool completeOneStep(ScheddSteps& steps, ScheddJob* sj, ZmStep* zs) {
    static const char* fn = "int ZmDaemon::completeJobCommand(string&, time_t)";
    Job* job = sj->job;
    ScheddStep* ss = steps.trees().findStep(zs, fn);
    if (!ss || !ss->step) {
        // A step the schedd keeps no record of has nothing left to end: it
        // does not hold the job back.
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", zs->id().c_str());
        if (ss) ss->rel_stepRef(fn);
        return sj->incrementCompletedCount() == 0;
    }
    bool last = false;
    ss->Lock(fn);
    const int st = ss->step->state();
    if (endedState(st)) {
        if (job->kind == 1 && (st == Step::NOT_RUN || st == Step::REMOVED)) scheddTellAPI(ss);
        // An ended step that entered its end state before the completion was
        // not counted then: it counts now, once.
        if (!(ss->flags & ScheddStep::FLAG_COUNTED)) {
            ss->flags |= ScheddStep::FLAG_COUNTED;
            last = sj->incrementCompletedCount() == 0;
        }
    } else if (st == Step::REMOVE_PENDING) {
        // Being removed already: it counts when it reaches Removed.
        steps.jobEnd().removeStep(ss, nullptr);
    } else {
        steps.states().requeueStep(ss, Step::COMPLETE_PENDING);
        const int n = ss->machineCount();
        dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", ss->id.c_str(), n);
        if (n == 0) steps.jobEnd().completeStep(ss, Step::REMOVED);
        const int port = steps.host().params().startdPort;
        for (int i = 0; i < n; ++i) {
            StepMachine* m = ss->machines[i];
            const char* name = m ? m->name.c_str() : "";
            if (!m || !Machine::get_machine(name)) {
                dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n", name);
                continue;
            }
            if (queueToStartd(ss, i, port, new CompleteJobOutboundTransaction(ss, i)))
                dprintfx(D_PROGRESS, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", name);
            else
                dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n", name);
        }
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    return last;
}

} // namespace

int scheddCompleteJob(ScheddSteps& steps, const std::string& jobId, time_t submitTime, const ScheddApiRequester* from) {
    static const char* fn = "int ZmDaemon::completeJobCommand(string&, time_t)";
    ScheddJob* sj = steps.trees().findJob(string(jobId.c_str()));
    if (!sj) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
        return -1;
    }
    if (sj->completing.load() != 0) {
        dprintfx(D_PROGRESS, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.c_str());
        releaseJob(sj, fn);
        return -1;
    }
    ZmJob* job = sj->job;
    if (!job) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.c_str());
        releaseJob(sj, fn);
        return -1;
    }
    if (!requesterMayAsk("CompleteJobCmd", job, from)) {
        releaseJob(sj, fn);
        return -1;
    }
    // No job was submitted at time 0: such a request names no job.
    if (submitTime == 0 || job->submitTime != submitTime) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
                 timeText(job->submitTime).c_str());
        releaseJob(sj, fn);
        return -1;
    }
    dprintfx(D_DAEMON, "CompleteJobCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
             timeText(job->submitTime).c_str());
    // Once only: a second request (or the heartbeat's) finds the mark.
    int expected = 0;
    if (!sj->completing.compare_exchange_strong(expected, 1)) {
        dprintfx(D_PROGRESS, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.c_str());
        releaseJob(sj, fn);
        return -1;
    }
    if (sj->heartbeatTimer) {
        sj->heartbeatTimer->update_interval(0);
        sj->heartbeatTimer->wait_till_inactive();
    }
    // The steps in job order; a step added after the record was made is
    // not the record's to count.
    std::vector<ZmStep*> list;
    {
        // Listed under the job's lock, handled without it (a job's lock is
        // taken before a step's, never held while one is waited for here).
        sj->ShareLock(fn);
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st && static_cast<int>(list.size()) < sj->stepCount;
             st = job->getNextJobStep(cur))
            if (auto* zs = dynamic_cast<ZmStep*>(st)) {
                // Held for the walk: the job may end on another thread meanwhile.
                zs->get_ref(fn);
                list.push_back(zs);
            }
        sj->UnLock(fn);
    }
    bool ended = false;
    for (ZmStep* zs : list) {
        if (completeOneStep(steps, sj, zs)) ended = true;
    }
    for (ZmStep* zs : list) zs->rel_ref(fn);
    if (ended) {
        // Every step has ended: the job's files go and the job leaves the
        // queue and the trees.
        steps.host().clearSpoolDirectory(job, 1);
        steps.jobEnd().terminateJob(job, 1, false);
    }
    releaseJob(sj, fn);
    return 0;
}

// ---- the heartbeat ----------------------------------------------------------------------

std::function<int(const std::string&, time_t)> HeartbeatTimer::completer;

std::function<int(Machine*, int)> HeartbeatTimer::attemptConnection = [](Machine* m, int port) {
    std::string why;
    const int fd = tqsock::connectInet(m->name().c_str(), port, TQ_SOCK_STREAM, 5000, &why);
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
};

std::function<void(int)> HeartbeatTimer::delay = [](int ms) { Timer::delay(ms); };

HeartbeatTimer::HeartbeatTimer(ScheddJob* record) {
    if (!record) {
        dprintfx(D_ALWAYS, "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n");
        return;
    }
    Job* job = record->job;
    if (!job) {
        dprintfx(D_ALWAYS, "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take place.\n");
        return;
    }
    // Only a machine of the cluster is ever connected to, and only a port the
    // job could have listened on.
    Machine* m = job->apiPort > 0 && job->apiPort <= 65535 ? Machine::get_machine(job->submitHost.c_str()) : nullptr;
    if (m && !m->isClusterMember()) m = nullptr;
    if (!m)
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
                 job->submitHost.c_str(), job->id().c_str());
    machine_ = m;
    jobId_ = job->id().c_str();
    apiPort_ = job->apiPort;
    submitTime_ = job->submitTime;
}

HeartbeatTimer::~HeartbeatTimer() {
    update_interval(0);
    wait_till_inactive();
    stop();
}

void HeartbeatTimer::IntervalAction() {
    if (interval() == 0) return;
    if (jobId_.empty()) {
        update_interval(3600000);
        return;
    }
    if (!machine_) return;
    connectToAPI();
    ++beats_;
    if (beats_ == 15) {
        dprintfx(D_DAEMON, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
        update_interval(120000);
    } else if (beats_ == 30) {
        dprintfx(D_DAEMON, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
        update_interval(300000);
    } else if (beats_ == 42) {
        dprintfx(D_DAEMON, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
        update_interval(600000);
    }
}

void HeartbeatTimer::connectToAPI() {
    int waitMs = 1000;
    for (int failed = 0;; ++failed) {
        if (attemptConnection && attemptConnection(machine_, apiPort_)) return;
        if (failed == 2) break;
        dprintfx(D_CATALOG | D_NOTICE, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n", dprintf_command(),
                 waitMs / 1000);
        if (delay) delay(waitMs);
        waitMs *= 2;
    }
    dprintfx(D_ALWAYS, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
             jobId_.c_str(), timeText(submitTime_).c_str());
    auto* id = new std::string(jobId_);
    const int rc = Thread::start(Thread::default_attrs, &HeartbeatTimer::forceCompleteThread, id,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(submitTime_)), 1, "forceCompleteThread");
    if (rc >= 0) {
        dprintfx(D_PROGRESS, "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n", rc,
                 jobId_.c_str());
        return;
    }
    delete id;
    if (rc != -99)
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "void HeartbeatTimer::connectToAPI()", Thread::active_thread_list.count(), strerror(-rc));
    dprintfx(D_ALWAYS, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n", jobId_.c_str(), rc);
}

void HeartbeatTimer::forceCompleteThread(void* jobId, void* submitTime) {
    std::unique_ptr<std::string> id(static_cast<std::string*>(jobId));
    const auto t = static_cast<time_t>(reinterpret_cast<intptr_t>(submitTime));
    // The completion changes steps as a request does: under the control
    // hold, and with the configuration held shared as a request's thread.
    tqtrans::configShared();
    {
        ControlScope control;
        if (completer) completer(*id, t);
    }
    tqtrans::configRelease();
}

IntervalTimer* scheddMakeHeartbeat(ScheddJob* record) { return new HeartbeatTimer(record); }

// ---- the API process's queue ------------------------------------------------------------

namespace {

struct ApiQueueName {
    std::string host;
    int port;
    MachineQueue* queue; // the machine's reference, taken over
};

void releaseApiQueueThread(void* arg) {
    std::unique_ptr<ApiQueueName> name(static_cast<ApiQueueName*>(arg));
    // What was queued before the job went (its last notices, a checkpoint
    // result) is sent first.  The wait holds no configuration hold: a
    // reconfiguration need not wait for it.
    SemaphoreConfig& config = SemaphoreConfig::global();
    const int given = config.yield_shared();
    const bool idle = name->queue->waitIdle(kApiQueueDrainMs);
    config.retake_shared(given);
    if (!idle)
        dprintfx(D_ALWAYS, "The queue to the API process on %s port %d is not idle after %d seconds; it is removed.\n",
                 name->host.c_str(), name->port, kApiQueueDrainMs / 1000);
    name->queue->rel_ref(TQ_FUNC);
    dprintfx(D_PROGRESS, "Removed the queue to the API process on %s port %d.\n", name->host.c_str(), name->port);
}

} // namespace

void scheddRemoveApiQueue(ScheddJob* record) {
    Job* job = record ? record->job : nullptr;
    if (!job || job->apiPort <= 0 || job->apiPort > 65535 || job->submitHost.length() == 0) return;
    const std::string host = job->submitHost.c_str();
    // The queue leaves the machine at once (a later request for that port
    // gets a new one); it is released on a thread of its own.
    Machine* m = Machine::find_machine(host.c_str(), 1);
    if (!m) return;
    MachineQueue* q = m->takeQueue(job->apiPort, TQ_SOCK_STREAM);
    m->rel_ref(TQ_FUNC);
    if (!q) return; // nothing was ever sent to the process
    auto* name = new ApiQueueName{host, job->apiPort, q};
    const int rc = Thread::start(Thread::default_attrs, &releaseApiQueueThread, name, 0, "removeApiQueue");
    if (rc >= 0) return;
    // Releasing it here could be on its own thread: it is left as it is.
    dprintfx(D_ALWAYS, "Cannot start a thread to remove the queue to the API process on %s port %d; it stays.\n",
             host.c_str(), job->apiPort);
    delete name;
}

// ---- the grid log -----------------------------------------------------------------------

int scheddGridState(int state) {
    switch (state) {
        case Step::IDLE:
        case Step::PENDING:
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
        case Step::REJECTED:
        case Step::VACATED:
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOT_QUEUED: return 1;
        case Step::STARTING:
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::PREEMPT_PENDING: return 2;
        case Step::COMPLETED: return 8;
        case Step::PREEMPTED:
        case Step::RESUME_PENDING: return 16;
        default: return 4;
    }
}

void scheddWriteGridLog(ScheddStep* ss, int state) {
    if (!ss || !ss->step) return;
    StepVars* v = ss->step->stepVarsIfAny();
    // Most steps ask for none: the environment is split only when it can.
    if (!v || !std::strstr(v->environment.c_str(), "GLOBUS_NOTIFY_USER=YES")) return;
    std::vector<std::string> env;
    if (!tqJcfSplitEnvironment(v->environment.c_str(), &env, nullptr)) return;
    if (env.size() < 2 || env[0] != "GLOBUS_NOTIFY_USER=YES") return;
    const size_t eq = env[1].find('=');
    if (eq == std::string::npos) return;
    const std::string path = env[1].substr(eq + 1);
    Job* job = ss->step->job();
    const char* id = ss->id.c_str();
    // The file is the owner's: opened with the owner's rights, never through
    // a link and only when it is a plain file (a pipe would hold the state
    // change up).  A relative name would be the daemon's directory.
    int fd = -1;
    if (job && job->uid > 0 && job->gid >= 0 && !path.empty() && path[0] == '/') {
        EuidScope as(static_cast<uid_t>(job->uid), static_cast<gid_t>(job->gid));
        if (as.ok())
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        0644);
    }
    struct stat sb;
    if (fd >= 0 && (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot open globus Talvoren log file for %s.\n", id);
        return;
    }
    char line[256];
    const int exitCode = (ss->step->exitCode >> 8) & 0xff;
    const int n = std::snprintf(line, sizeof line, "001;%d;%s;%d;%d\n", static_cast<int>(time(nullptr)), id,
                                scheddGridState(state), exitCode);
    if (n > 0 && ::write(fd, line, static_cast<size_t>(std::min<int>(n, sizeof line - 1))) < 0)
        dprintfx(D_ALWAYS, "Cannot write globus Talvoren log file for %s: %s.\n", id, strerror(errno));
    ::close(fd);
}
