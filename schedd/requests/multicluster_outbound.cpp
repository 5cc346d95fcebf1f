/*
 * Carries requests from this schedd to other schedds and to central managers, and lets a thread
 * wait for the result of one. Where an exchange is written out here, do_command sends one record,
 * reads one integer back and sets the status to 1 on success or 0 on failure; reInit then counts
 * failures against a limit. Requests that carry a job add a walk over a list of target machines:
 * when one target has used up its attempts, reQueueTx moves the request, or a copy for the local
 * schedd, to the next queue, and giveUp reports once none is left. The queues are reached through
 * static function hooks, which have to be set before such a request can move on. Each job request
 * holds its own job reference until it is destroyed.
 */
#include "schedd/requests/multicluster_outbound.h"

#include <chrono>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "thread/Semaphore.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

// ---- waiting for a request -----------------------------------------------------------

void MClusterCompletion::post(int result) {
    {
        // The first result stands: a later post changes nothing and wakes nobody. The mutex is
        // released before the notify, so a woken waiter doesn't at once block on it.
        std::lock_guard<std::mutex> g(lock_);
        if (posted_) return;
        posted_ = true;
        result_ = result;
    }
    cv_.notify_all();
}

bool MClusterCompletion::posted() const {
    std::lock_guard<std::mutex> g(lock_);
    return posted_;
}

int MClusterCompletion::result() const {
    std::lock_guard<std::mutex> g(lock_);
    return result_;
}

// Answers true once a result is posted and false when the time runs out first; result() has a
// meaning only after true. Zero or negative seconds make this a check without waiting.
bool MClusterCompletion::wait(int seconds) {
    {
        // A result that is already there is answered without giving up any lock, so the caller's
        // view of the shared data stays unbroken in that case.
        std::lock_guard<std::mutex> g(lock_);
        if (posted_) return true;
    }
    // The request runs on its queue's thread, which takes the configuration
    // lock shared and, for its exchange, the global control hold: a waiter
    // that kept either would wait for ever behind a reconfiguration or the
    // request itself.  Taken back in the order they are taken: the
    // configuration lock first.
    const bool control = tqtrans::holdsControl();
    // From here until the locks are taken back, other threads may change jobs and configuration; a
    // caller must look up again what it read under those locks before the wait.
    if (control) tqtrans::loseControl();
    // Keeps what was given up, so that retake_shared restores the same hold the caller had.
    const int given = SemaphoreConfig::global().yield_shared();
    bool done;
    {
        std::unique_lock<std::mutex> lk(lock_);
        // The predicate covers a post that came between the first check and this lock, as well as
        // wakeups without a post.
        done = cv_.wait_for(lk, std::chrono::seconds(seconds > 0 ? seconds : 0), [this] { return posted_; });
    }
    // The completion's own mutex is free again by now. Holding it while queueing for the global
    // locks would block post(), and with it the request that may hold those locks.
    SemaphoreConfig::global().retake_shared(given);
    if (control) tqtrans::gainControl();
    return done;
}

// Counts one more failure and chooses the answer for reInit. With a limit of 3, failures 1 to 3
// answer RETRY and the fourth answers GIVE_UP with attempts at 4, the number the give-up logs
// print.
int mclusterRetryWithin(int& attempts, int limit) {
    return ++attempts <= limit ? OutboundTransAction::RETRY : OutboundTransAction::GIVE_UP;
}

void mclusterReleaseJob(ScheddJob*& job, const char* who) {
    if (!job) return;
    // The id is copied first because rel_ref may delete the job, and the log lines below still
    // need it.
    const std::string id = job->jobId().c_str();
    int left = job->rel_ref(nullptr);
    // The caller's pointer is cleared, so a second release through it does nothing.
    job = nullptr;
    if (left > 0)
        dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", who, id.c_str(), left);
    else
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", who, id.c_str(), left);
}

namespace {

// The receiver's one integer, the rest of its record skipped; false, logged
// for `fn`, when it cannot be read.
bool readAck(TqStream& s, int* ack, const char* fn, const char* target) {
    tqwire::decode(s);
    *ack = -1;
    // The value starts at -1, so a failed read can't be taken for the 1 that callers accept. The
    // value itself is left to the caller to judge.
    if (!tqwire::routeInt(s, *ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", fn, target);
        return false;
    }
    tqwire::skipRecord(s);
    return true;
}

} // namespace

// ---- DistributeFail ------------------------------------------------------------------

DistributeFailOutboundTransaction::DistributeFailOutboundTransaction(const string& step, const string& c, int r)
    : OutboundTransAction(183, TQ_SOCK_STREAM), stepId(step), cluster(c), reason(r) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
}
DistributeFailOutboundTransaction::~DistributeFailOutboundTransaction() = default;
// The step id, the reason and the cluster, then one integer back: its value
// is not examined (the central manager has the report once it answered).
void DistributeFailOutboundTransaction::do_command() {
    dprintfx(D_DAEMON, "SA:%s:Distributing Step %s failed, report main CM.\n", TQ_FUNC, stepId.c_str());
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    if (!tq_route_item(*s, stepId)) {
        dprintfx(D_ALWAYS, "SA:%s:can't send step id\n", TQ_FUNC);
        setStatus(0);
        return;
    }
    if (!tqwire::routeInt(*s, reason)) {
        dprintfx(D_ALWAYS, "SA:%s:can't send failed reason\n", TQ_FUNC);
        setStatus(0);
        return;
    }
    // The order step id, reason, cluster is the record's layout; the receiver has to read it the
    // same way. The record's end is part of this check, as the request isn't complete without it.
    if (!tq_route_item(*s, cluster) || !tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "SA:%s:can't send cluster name\n", TQ_FUNC);
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    int ack = 0;
    if (!tqwire::routeInt(*s, ack)) {
        dprintfx(D_ALWAYS, "%s:can't receive ack\n", TQ_FUNC);
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    setStatus(1);
}

// Only the log line marks the loss: after GIVE_UP nothing else here records that the report didn't
// arrive.
int DistributeFailOutboundTransaction::reInit(int) {
    const int answer = mclusterRetryWithin(attempts, limit);
    if (answer == GIVE_UP)
        dprintfx(D_ALWAYS,
                 "SA:(%s): Sched tried to report failue of distribution of job %s to central manager %d times. Giving "
                 "up.\n",
                 TQ_FUNC, stepId.c_str(), attempts);
    return answer;
}

// ---- RemoveMovedJob ------------------------------------------------------------------

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const string& id, int rc)
    : OutboundTransAction(144, TQ_SOCK_STREAM), jobId(id), returnCode(rc) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD);
}
RemoveMovedJobOutboundTransaction::~RemoveMovedJobOutboundTransaction() = default;
// Drops the global control hold, so the exchange, including a `delivered` callback, can't count on
// having it.
void RemoveMovedJobOutboundTransaction::set_thread_control() { tqtrans::loseControl(); }

void RemoveMovedJobOutboundTransaction::do_command() {
    TqStream* s = stream();
    const char* target = queue() ? queue()->host().c_str() : "";
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    if (!tq_route_item(*s, jobId) || !tqwire::routeInt(*s, returnCode) || !tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", TQ_FUNC, target);
        setStatus(0);
        return;
    }
    int ack = -1;
    if (!readAck(*s, &ack, TQ_FUNC, target)) {
        setStatus(0);
        return;
    }
    // Any answer but 1 counts as a failed attempt, just like a broken connection, and uses up one
    // of the tries in reInit.
    if (ack != 1) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", TQ_FUNC, target);
        setStatus(0);
        return;
    }
    // Runs only after the other schedd answered 1, and before the status is set. An attempt whose
    // answer was lost doesn't reach it, so a retry can send the same job id again.
    if (delivered) delivered();
    setStatus(1);
}

int RemoveMovedJobOutboundTransaction::reInit(int) {
    int answer = mclusterRetryWithin(attempts, limit);
    if (answer == GIVE_UP)
        dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n", TQ_FUNC, jobId.c_str(),
                 queue() ? queue()->host().c_str() : "");
    return answer;
}

// ---- queries and commands ------------------------------------------------------------

QueryRemoteJobOutboundTransaction::QueryRemoteJobOutboundTransaction(QueryParms* p, int code)
    : OutboundTransAction(code, TQ_SOCK_STREAM), parms(p) {}
// The parameters belong to this request from construction on and are deleted here; the caller must
// not keep or free them.
QueryRemoteJobOutboundTransaction::~QueryRemoteJobOutboundTransaction() {
    delete parms;
    parms = nullptr;
}

CkptCmdOutboundTransaction::CkptCmdOutboundTransaction(CkptParms* p)
    : OutboundTransAction(94, TQ_SOCK_STREAM), parms(p) {
    // These parameters are reference counted: the request adds its own reference and gives it back
    // at destruction, so the caller keeps its own. Null is accepted.
    if (parms) parms->get_ref(nullptr);
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD);
}
CkptCmdOutboundTransaction::~CkptCmdOutboundTransaction() {
    if (parms) parms->rel_ref(nullptr);
    parms = nullptr;
}

RemoteCkptUpdateOutboundTransaction::RemoteCkptUpdateOutboundTransaction(CkptUpdateData* u, RemoteCmdParms* r)
    : OutboundTransAction(146, TQ_SOCK_STREAM), update(u), remote(r) {
    // Both records are required, as neither is tested for null here or later. The references keep
    // them alive across retries, whatever the caller does with its own.
    update->get_ref(TQ_FUNC);
    remote->get_ref(TQ_FUNC);
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD);
}
RemoteCkptUpdateOutboundTransaction::~RemoteCkptUpdateOutboundTransaction() {
    remote->rel_ref(TQ_FUNC);
    update->rel_ref(TQ_FUNC);
}

void RemoteCkptUpdateOutboundTransaction::do_command() {
    TqStream* s = stream();
    const char* target = queue() ? queue()->host().c_str() : "";
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    // Both records are routed through pointers to their Element base, the update first and the
    // remote command's parameters after it.
    Element* u = update;
    Element* r = remote;
    if (!tq_route_item(*s, u) || !tq_route_item(*s, r) || !tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "%s: Cannot send the checkpoint update (%s) of step %s to schedd on %s\n", TQ_FUNC,
                 update->eventName(), update->stepId.c_str(), target);
        setStatus(0);
        return;
    }
    int ack = -1;
    if (!readAck(*s, &ack, TQ_FUNC, target)) {
        setStatus(0);
        return;
    }
    // A refusal is logged with its value but handled like a failed send, so the same update is
    // offered again until the limit is passed.
    if (ack != 1) {
        dprintfx(D_ALWAYS, "%s: Schedd on %s refused the checkpoint update of step %s (%d).\n", TQ_FUNC, target,
                 update->stepId.c_str(), ack);
        setStatus(0);
        return;
    }
    setStatus(1);
}

int RemoteCkptUpdateOutboundTransaction::reInit(int) {
    int answer = mclusterRetryWithin(attempts, limit);
    if (answer == GIVE_UP)
        dprintfx(D_ALWAYS, "%s: Could not send the checkpoint update of step %s to schedd on %s.\n", TQ_FUNC,
                 update->stepId.c_str(), queue() ? queue()->host().c_str() : "");
    return answer;
}

ModifyCmdOutboundTransaction::ModifyCmdOutboundTransaction(TqModifyParms* p)
    : OutboundTransAction(35, TQ_SOCK_STREAM), parms(p) {
    if (parms) parms->get_ref(TQ_FUNC);
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
}
ModifyCmdOutboundTransaction::~ModifyCmdOutboundTransaction() {
    if (parms) parms->rel_ref(TQ_FUNC);
    parms = nullptr;
}

// Takes ownership of the parameters and deletes them in the destructor. The sender and receiver
// kinds are left to the derived classes, which set them for their own destination.
RemoteParmsOutboundTransaction::RemoteParmsOutboundTransaction(int code, CmdParms* p)
    : OutboundTransAction(code, TQ_SOCK_STREAM), parms(p) {}
RemoteParmsOutboundTransaction::~RemoteParmsOutboundTransaction() {
    delete parms;
    parms = nullptr;
}

UserCmdOutboundTransaction::UserCmdOutboundTransaction(int code, CmdParms* p)
    : RemoteParmsOutboundTransaction(code, p) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
}

RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(CmdParms* p, const SimpleVector<TqMachine*>& t)
    : RemoteParmsOutboundTransaction(142, p), targets(t) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD);
}
RemoteCmdOutboundTransaction::~RemoteCmdOutboundTransaction() { targets.clear(); }

MClusterQueryOutboundTransaction::MClusterQueryOutboundTransaction(int code, QueryParms* p)
    : OutboundTransAction(code, TQ_SOCK_STREAM), parms(p) {
    // Code 141 is addressed to another schedd; the other codes used with this class go to a
    // central manager.
    setKinds(TQ_KIND_SCHEDD, code == 141 ? TQ_KIND_SCHEDD : TQ_KIND_CM);
}
MClusterQueryOutboundTransaction::~MClusterQueryOutboundTransaction() {
    delete parms;
    parms = nullptr;
}

// ---- jobs sent to another cluster ----------------------------------------------------

namespace {
constexpr const char* kRemoteJobDtor = "virtual RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction()";
constexpr const char* kCopyOutputDtor = "virtual CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()";

// The code reported back to the requester: 143 for a job whose cluster record has moved equal to
// 1, otherwise 34, also when there is no cluster record.
int originCodeOf(const ClusterInfo* ci) { return ci && ci->moved == 1 ? 143 : 34; }
} // namespace

std::function<void(ScheddJob*)> RemoteJobOutboundTransaction::jobCleanup;

// Each value is drawn from the one before: a null scheddJob gives a null job, a null cluster
// record, an empty id and origin code 34. Members are initialised in the order of their
// declaration, so the class must keep scheddJob, job, clusterInfo, jobId and originCode in that
// order.
RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int code, SocketType type, ScheddJob* sj,
                                                           const SimpleVector<TqMachine*>& t, const string& req)
    : OutboundTransAction(code, type),
      targets(t),
      scheddJob(sj),
      job(sj ? sj->job : nullptr),
      clusterInfo(job ? job->clusterInfo() : nullptr),
      requester(req),
      jobId(job ? string(job->id().c_str()) : string()),
      originCode(originCodeOf(clusterInfo)) {
    if (scheddJob) scheddJob->get_ref(nullptr);
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD);
}

// Builds a new request for the same job rather than copying the transaction state: attempts and
// message aren't carried over. It takes its own job reference, since both destructors release one.
RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(const RemoteJobOutboundTransaction& o)
    : OutboundTransAction(o.command(), o.socketType()),
      target(o.target),
      targets(o.targets),
      scheddJob(o.scheddJob),
      job(o.job),
      clusterInfo(o.clusterInfo),
      requester(o.requester),
      jobId(o.jobId),
      originCode(originCodeOf(o.clusterInfo)),
      distributing(o.distributing),
      distributeCluster(o.distributeCluster) {
    if (scheddJob) scheddJob->get_ref(nullptr);
    setKinds(o.senderKind(), o.receiverKind());
}

RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction() {
    mclusterReleaseJob(scheddJob, kRemoteJobDtor);
    targets.clear();
}

// Null means the list is used up, which is how the walk ends: with two targets, positions 0 and 1
// give a machine and position 2 gives null.
TqMachine* RemoteJobOutboundTransaction::currentTarget() {
    return target >= 0 && target < targets.size() ? targets[target] : nullptr;
}

// Without an override there is no further target, and the 0 sends reInit on to giveUp.
int RemoteJobOutboundTransaction::reQueueTx() { return 0; }

// Decides what follows a failed attempt: the same target again, the next target through reQueueTx,
// or the end through giveUp. Only the last of these tells the requester.
int RemoteJobOutboundTransaction::reInit(int) {
    // A distributed copy of a job that has left this schedd (removed,
    // completed) is not tried again, nor reported.
    if (distributing)
        if (RemoteJobSendHost* h = remoteJobSendHost(); h && h->jobGone(scheddJob)) {
            dprintfx(D_ALWAYS, "(QELMOR) %s: Job %s is gone from this schedd; its copy for cluster %s is not sent.\n",
                     TQ_FUNC, jobId.c_str(), distributeCluster.c_str());
            return GIVE_UP;
        }
    // The count is for one target, as reQueueTx sets it back to 0. With a limit of 3 and two
    // remote targets, a job is tried up to four times at each before giveUp.
    if (++attempts <= limit) return RETRY;
    TqMachine* m = currentTarget();
    dprintfx(D_ALWAYS,
             "(QELMOR) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
             jobId.c_str(), m ? m->name().c_str() : (queue() ? queue()->host().c_str() : ""), attempts);
    int answer = reQueueTx();
    // A copy carries the job on: this request is done, without the give-up
    // path (it is deleted, as nothing else holds it).
    if (answer == HANDED_TO_COPY) return GIVE_UP;
    // A request that now belongs to another queue answers LET_GO here. Its members must not be
    // touched after that, so the value is passed straight on.
    if (answer) return answer;
    giveUp();
    return GIVE_UP;
}

// Ends the request for good: builds the message, sends it to the requester, then either reports
// the failed distribution or cleans up the job.
void RemoteJobOutboundTransaction::giveUp() {
    const std::string prefix = requester.empty() ? std::string() : std::string(requester.c_str()) + ": ";
    char text[1024];
    snprintf(text, sizeof text, "%s7288-837 The job %s failed to connect to the remote Schedd.\n", prefix.c_str(),
             jobId.c_str());
    message = text;
    dprintfx(D_ALWAYS, "(QELMOR) %s: %s", TQ_FUNC, text);
    // Every target was tried: the requester learns it with -2 (the
    // refusals of a remote schedd answer -1), a distribution with failure
    // kind 0 (kind 1 is a refusal by an insertion or a drain).
    if (job) TqNetProcess::sendSubmitReturnData(job, 1, 1, originCode, -2, message);
    // A distributed job stays in this schedd, as only this cluster's copy failed; the cleanup hook
    // is for the other jobs. The hook gets the job while this request still holds its reference,
    // so the job outlives the call.
    if (distributing) {
        dprintfx(D_ALWAYS, "SA: distributing scale across job failed\n");
        reportDistributeFail(distributeCluster, 0);
        // The copy's send ended: its pending mark goes.
        if (RemoteJobSendHost* h = remoteJobSendHost()) h->distributionEnded(scheddJob, distributeCluster, false);
    } else if (scheddJob && jobCleanup) {
        jobCleanup(scheddJob);
    }
}

// Does nothing unless the request is a distribution. The first step's id stands for the whole job
// in the report, so a job without steps isn't reported.
void RemoteJobOutboundTransaction::reportDistributeFail(const string& cluster, int kind) {
    if (!distributing || !job) return;
    Step* first = job->stepAt(0);
    if (!first) return;
    auto* tx = new DistributeFailOutboundTransaction(string(first->id().c_str()), cluster, kind);
    // A hook that answers 0 must not have kept or freed the request, because it is dropped here:
    // taking and giving back one reference lets the count fall to nothing and deletes it.
    if (!distributeFailQueue || !distributeFailQueue(tx)) {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    }
}

std::function<int(OutboundTransAction*)> RemoteJobOutboundTransaction::distributeFailQueue;

SubmitRemoteJobOutboundTransaction::SubmitRemoteJobOutboundTransaction(int code, SocketType type, ScheddJob* sj,
                                                                       const SimpleVector<TqMachine*>& t,
                                                                       const string& req, const string& dc)
    : RemoteJobOutboundTransaction(code, type, sj, t, req) {
    // The requester text doubles as the mode switch: exactly "DistributeJob" makes this a
    // distribution, which changes the checks in reInit and the path through giveUp.
    distributing = req == "DistributeJob" ? 1 : 0;
    distributeCluster = dc;
}

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(int code, SocketType type, ScheddJob* sj,
                                                                   const SimpleVector<TqMachine*>& t, const string& req,
                                                                   TqMachine* s)
    : RemoteJobOutboundTransaction(code, type, sj, t, req), self(s) {}

// Turns a request meant for another schedd into one for the local schedd, keeping its job,
// requester and distribution state.
RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(const RemoteJobOutboundTransaction& o, TqMachine* s)
    : RemoteJobOutboundTransaction(o), self(s) {}

CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob* sj, const SimpleVector<TqMachine*>& t)
    : OutboundTransAction(58, TQ_SOCK_STREAM),
      targets(t),
      scheddJob(sj),
      job(sj ? sj->job : nullptr),
      clusterInfo(job ? job->clusterInfo() : nullptr),
      jobId(job ? string(job->id().c_str()) : string()) {
    // The reference keeps the job, and the job and cluster pointers taken from it, valid until the
    // destructor releases it.
    if (scheddJob) scheddJob->get_ref(nullptr);
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD);
}

CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx() {
    mclusterReleaseJob(scheddJob, kCopyOutputDtor);
    targets.clear();
}

std::function<int(TqMachine*, OutboundTransAction*)> RemoteJobOutboundTransaction::scheddQueue;
std::function<int(OutboundTransAction*)> RemoteJobOutboundTransaction::selfQueue;

namespace {
// Compares by name, not by pointer, so two records of the same machine match. With no machine or
// no local machine known the answer is false, and the target is treated as remote.
bool isSelf(TqMachine* m) {
    TqNetProcess* p = TqNetProcess::theTqNetProcess;
    Machine* self = p ? p->localMachine() : nullptr;
    return m && self && Machine::nameCompare(m->name().c_str(), self->name().c_str()) == 0;
}

// Hands `tx` to the next queue; the queue (or the drop) owns it after.
int handTo(TqMachine* m, OutboundTransAction* tx) {
    if (m && RemoteJobOutboundTransaction::scheddQueue) return RemoteJobOutboundTransaction::scheddQueue(m, tx);
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 0;
}
} // namespace

void SubmitRemoteJobOutboundTransaction::set_thread_control() { tqtrans::loseControl(); }

// Moves to the next target. From position 0 of two targets it goes to 1 and queues there; from 1
// it goes to 2, finds nothing and returns 0, which makes reInit give up.
int SubmitRemoteJobOutboundTransaction::reQueueTx() {
    ++target;
    TqMachine* next = currentTarget();
    if (!next) return 0;
    if (isSelf(next)) {
        // The local schedd takes the job in itself: a copy of this request
        // goes on the self queue, and this one is queued nowhere again (its
        // queue lets it go and its last reference goes with that).
        auto* local = new RemoteOnLocalOutboundTransaction(*this, next);
        // The copy was made with the full list; emptying it leaves the local request with no
        // target to move on to.
        local->targets.clear();
        local->target = 0;
        // This request's list is emptied too, so it can't offer the job to another schedd while
        // the copy has it.
        targets.clear();
        target = 0;
        if (selfQueue) {
            selfQueue(local);
        } else {
            local->get_ref(nullptr);
            local->rel_ref(nullptr);
        }
        return HANDED_TO_COPY;
    }
    // The next target gets the full number of attempts. This must come before the hand-over, after
    // which the request belongs to the other queue.
    attempts = 0;
    // The request goes on with its own job reference: this queue lets it go.
    handTo(next, this);
    return LET_GO;
}

std::function<int(TqMachine*, OutboundTransAction*)> ForwardRemoteJobOutboundTransaction::clusterScheddQueue;

int ForwardRemoteJobOutboundTransaction::reQueueTx() {
    // A job already taken or cleaned up goes nowhere else.
    if (finished) return 0;
    // Steps past the failed target and then past entries naming this machine, since forwarding to
    // itself would bring the job no further. The loop stops at the end of the list, where
    // currentTarget gives null.
    ++target;
    while (currentTarget() && isSelf(currentTarget())) ++target;
    TqMachine* next = currentTarget();
    if (!next) return 0;
    attempts = 0;
    // The outbound schedds are this cluster's: their stream port.
    if (clusterScheddQueue) {
        // The hook's answer isn't used: the request has left this queue either way, and LET_GO is
        // returned without touching a member again.
        clusterScheddQueue(next, this);
    } else {
        get_ref(nullptr);
        rel_ref(nullptr);
    }
    return LET_GO;
}
