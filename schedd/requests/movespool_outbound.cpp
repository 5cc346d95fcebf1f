/*
 * Tells the other daemons that a moved job now belongs to this schedd, and counts the startds'
 * answers until the move can be reported. Once the manager notice is answered favourably or given
 * up, scheddSendMoveSpoolStartdUpdates queues the startd notices and raises the counts. A startd
 * notice that is answered or given up goes to scheddMoveSpoolCountOff; the one that brings the
 * job's step count to zero runs scheddCheckMoveSpoolStartdCompletion, which sends the success
 * record. A job that is refused or has left the trees gets an error record instead. Each notice
 * holds a reference to its job until it is destroyed.
 */
#include "schedd/requests/movespool_outbound.h"

#include "schedd/ZmDaemon.h"
#include "schedd/requests/host.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/steps/state/ScheddForce.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr const char* kCommand = "tqrmovespool";

ZmDaemon* daemon() { return ZmDaemon::theZmDaemon; }

// Empty while no daemon object exists; the notices then carry an empty target name.
std::string targetName() {
    ZmDaemon* d = daemon();
    return d ? static_cast<ScheddSenderRuleHost&>(d->requestHost()).localMachineName() : std::string();
}

// The states in which a step's machines are contacted: 1 to 7 and 20 to 22. The recovery in
// scheddMoveSpoolCountOff has a branch for each of them, so a state added here needs one there as
// well.
bool activeState(int st) { return (st >= 1 && st <= 7) || (st >= 20 && st <= 22); }

// The job's record with a reference, or null.
ScheddJob* recordOf(const std::string& id) {
    ZmDaemon* d = daemon();
    return d ? d->trees().findJob(string(id.c_str())) : nullptr;
}

void releaseRecord(ScheddJob* r, const char* fn) {
    if (!r) return;
    // Copied first, because rel_ref may delete the record and the log lines below still need the
    // id.
    const std::string id = r->jobId().c_str();
    const int left = r->rel_ref(fn);
    if (left == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(), left);
    else
        dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.c_str(), left);
}

// The receiver's one integer after a notice (the rest of its record
// skipped); false when it cannot be read.
bool readAnswer(TqStream& s, int* answer) {
    // Turns the stream round from sending to receiving, so the notice must already be closed with
    // endofrecord.
    s.decode();
    if (!s.route(*answer)) return false;
    s.skiprecord();
    return true;
}

// The job has left the trees while a notice was under way.
void jobGone(ZmJob* job, const char* fn, const std::string& jobId, bool withCommand) {
    // Refusing still works with the record gone, because the notice that leads here holds its own
    // reference to the ZmJob. snprintf cuts an overlong text at 511 characters.
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s7288-843 The Schedd cannot find the recently arrived job %s in the job tree. No further "
                  "processing of the job will occur.\n",
                  withCommand ? "tqrmovespool: " : "", jobId.c_str());
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, text);
    scheddMoveSpoolRefuse(job, -33, text);
}

} // namespace

// ---- the wait ------------------------------------------------------------------------------

void MoveSpoolWait::post(int result) {
    std::lock_guard<std::mutex> g(m_);
    // The first result stands; a later post changes nothing and wakes nobody.
    if (posted_) return;
    posted_ = true;
    result_ = result;
    cv_.notify_all();
}

int MoveSpoolWait::wait() {
    std::unique_lock<std::mutex> g(m_);
    // The predicate covers a post that came before this call, which then returns at once, and
    // wakeups that no post caused. posted_ is not reset, so one object serves one takeover.
    cv_.wait(g, [&] { return posted_; });
    return result_;
}

// ---- results and refusals ------------------------------------------------------------------------

void scheddMoveSpoolResult(ZmJob* job, int result, const std::string& text) {
    // The return port and host are read from the job itself, so without a job there is nobody to
    // answer.
    if (!job) return;
    TqNetProcess::sendMoveSpoolReturnData(job, 1, result, string(text.c_str()), job->moveSpoolApiPort,
                                          string(job->moveSpoolApiHost.c_str()), 1);
}

void scheddMoveSpoolRefuse(ZmJob* job, int result, const std::string& text) {
    if (!job) return;
    // The error record goes first, since it takes its return address from the job that
    // terminateJob then ends. Without a daemon object the record is all that happens.
    scheddMoveSpoolResult(job, result, text);
    if (ZmDaemon* d = daemon()) {
        d->clearSpoolDirectory(job, 1);
        d->terminateJob(job, 0, false);
    }
}

// ---- the count-down ---------------------------------------------------------------------------

void scheddSendMoveSpoolStartdUpdates(ScheddJob* record, int lastJob) {
    static const char* fn = "void ZmDaemon::sendMoveSpoolStartdUpdates(ZmJob*, int)";
    ZmDaemon* d = daemon();
    if (!d || !record || !record->job) return;
    ZmJob* job = record->job;
    const int port = d->params().startdPort;
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        const std::string stepId = st->id().c_str();
        dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS) %s: Processing step %s.\n", fn, stepId.c_str());
        ScheddStep* ss = d->trees().findStep(string(stepId.c_str()), fn);
        // findStep's reference has to be given back on this early way out too, when there is an
        // entry but no step in it.
        if (!ss || !ss->step) {
            if (ss) ss->rel_stepRef(fn);
            continue;
        }
        // Held over the whole machine loop, as movespool_machine_count changes under this lock. An
        // early answer waits in scheddMoveSpoolCountOff and so cannot bring the count from 1 to 0
        // while further machines are still being added.
        ss->Lock(fn);
        const int state = ss->step->state();
        if (activeState(state)) {
            const int n = ss->machineCount();
            dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS) %s: Need to contact %d machines for step %s\n", fn, n,
                     stepId.c_str());
            int queued = 0;
            for (int i = 0; i < n; ++i) {
                StepMachine* m = ss->machines[i];
                const char* name = m ? m->name.c_str() : "";
                Machine* mach = m ? Machine::get_machine(name) : nullptr;
                // A null entry or an unknown machine is passed over before anything is counted, so
                // no answer is waited for from it.
                if (!mach) {
                    dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn, name);
                    continue;
                }
                // The machine name travels with the notice, because recovery later finds the
                // machine in the step by that name and not by its index, which may have changed by
                // then.
                auto* tx = new MoveSpoolJobsStartdOutboundTransaction(
                    job, stepId, name, static_cast<int>(ss->step->dispatchTime), lastJob);
                // Counted before it is queued: its answer cannot come first.
                ss->step->incrementMoveSpoolMachineCount();
                if (!mach->queueTransaction("startd", port, tx, TQ_SOCK_STREAM, 0)) {
                    ss->step->decrementMoveSpoolMachineCount();
                    dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn, name);
                    // Marks the notice as finished, so that its destructor does not log it as
                    // dropped unsent; the count was already taken back above.
                    tx->settle();
                    // No queue owns the notice, so taking and dropping one reference is what frees
                    // it. Its destructor then drops the reference to the job.
                    tx->get_ref(nullptr);
                    tx->rel_ref(nullptr);
                    continue;
                }
                ++queued;
                dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS) %s: Sending MoveSpoolJobsStartdOutbound to %s.\n", fn, name);
            }
            // A step none of whose startds could be told holds nothing back.
            if (queued > 0) job->incrementMoveSpoolStepCount();
        } else if (state < 23) {
            dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n", fn, stepId.c_str());
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
}

// The two flags are handled independently, and with both clear nothing is sent. It can therefore
// be called from each place where the last job may end.
void scheddMoveSpoolSendDueResets(const char* fn) {
    ZmDaemon* d = daemon();
    if (!d) return;
    // A flag is cleared only once its reset is on its way: a reset that no
    // queue takes stays due for the next last job.
    if (d->doISendResetCM()) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n", fn);
        if (d->resetCM()) d->resetSendResetCM();
    }
    if (d->doISendResetResmgr()) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetResmgr.\n", fn);
        if (d->resetResMgr()) d->resetSendResetResmgr();
    }
}

// Ends the move if no step is outstanding. Called right after the startd notices are queued, it
// finishes a job for which none was counted, such as one without active steps; otherwise the last
// count-off calls it. The caller holds the job's lock.
void scheddCheckMoveSpoolStartdCompletion(ScheddJob* record, int lastJob) {
    static const char* fn = "void ZmDaemon::checkMoveSpoolStartdCompletion(ZmJob*, int)";
    ZmDaemon* d = daemon();
    if (!d || !record || !record->job) return;
    ZmJob* job = record->job;
    if (job->movespool_step_count != 0) return;
    dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS) %s: Step Count is zero.\n", fn);
    if (lastJob == 1) scheddMoveSpoolSendDueResets(fn);
    // The API notice is an extra: an unknown submit host or a full stop at the queue is logged,
    // and the success record below still goes out.
    if (job->apiFlag == 1) {
        Machine* m = Machine::get_machine(job->submitHost.c_str());
        if (!m) {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS)%s: Could not find machine object for job's submitHost in order to contact "
                     "PQE process.\n",
                     fn);
        } else {
            dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS)%s: Sending transaction to PQE on port %d on machine %s \n", fn,
                     job->apiPort, job->submitHost.c_str());
            auto* tx = new MoveSpoolJobsAPIOutboundTransaction(job);
            if (!m->queueTransaction("API", job->apiPort, tx, TQ_SOCK_STREAM, 0)) {
                dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The notice to the PQE process of job %s cannot be queued.\n",
                         fn, job->id().c_str());
                // As with an untaken startd notice, this pair of calls frees the notice and its
                // hold on the job.
                tx->get_ref(nullptr);
                tx->rel_ref(nullptr);
            }
        }
    }
    // The job id with its schedd host, in the form id@host, as the success text shows it.
    const std::string qualified = std::string(job->id().c_str()) + "@" + job->scheddHost.c_str();
    char text[512];
    std::snprintf(text, sizeof text, "The records for job %s were successfully transferred.\n", qualified.c_str());
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, text);
    scheddMoveSpoolResult(job, 0, text);
}

// Each startd notice that was answered or given up passes here. With recover set, the step is
// first put right for the lost machine; the count-down after that is the same for both cases. The
// job record's reference and lock are held to the end, since the completion check works on that
// record.
void scheddMoveSpoolCountOff(ZmJob* job, const std::string& stepId, const std::string& machine, int lastJob,
                             bool recover) {
    static const char* fn = "void ZmDaemon::moveSpoolStartdRecovery(string&, TqMachine*)";
    ZmDaemon* d = daemon();
    if (!d || !job) return;
    if (recover) dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Performing recovery on step %s.\n", fn, stepId.c_str());
    ScheddJob* record = recordOf(job->id().c_str());
    if (!record) {
        jobGone(job, fn, job->id().c_str(), false);
        return;
    }
    // The job's lock before the step's: the count-down and the check are
    // one hold of it.
    record->Lock(fn);
    ScheddStep* ss = d->trees().findStep(string(stepId.c_str()), fn);
    if (!ss || !ss->step) {
        if (recover) dprintfx(D_ALWAYS, "%s: Could not obtain step in order to change it's state.\n", fn);
        if (ss) ss->rel_stepRef(fn);
        record->UnLock(fn);
        releaseRecord(record, fn);
        return;
    }
    ss->Lock(fn);
    if (recover) {
        int index = -1;
        // The first machine with a matching name is taken. The index is kept because forceIdle and
        // forceRemove want it, while forceReject gets the machine itself.
        for (int i = 0; i < ss->machineCount(); ++i)
            if (ss->machines[i] && Machine::nameCompare(ss->machines[i]->name.c_str(), machine.c_str()) == 0) {
                index = i;
                break;
            }
        const int st = ss->step->state();
        // A machine no longer of the step has nothing to recover there.
        if (index >= 0) {
            // The state is read again here, since the step may have moved on after the notice was
            // queued. Outside the active states no branch applies, and the machine is merely
            // counted off.
            if (st == 1 || st == 2) {
                char text[512];
                std::snprintf(text, sizeof text, "The update of schedd_host for step %s on %s failed.", stepId.c_str(),
                              machine.c_str());
                d->force().forceReject(ss, ss->machines[index], text);
            } else if (st == 3 || st == 4 || st == 5 || st == 7 || st == 20 || st == 21 || st == 22) {
                d->force().forceIdle(ss, index);
            } else if (st == 6) {
                d->force().forceRemove(ss, index);
            }
        }
    }
    bool jobDone = false;
    // The guards keep both counts from going below zero. Example: with machine counts 3 and 1 and
    // step count 2, three answers for the first step take it to 0 and the step count to 1. The one
    // answer for the second step takes the step count to 0 and sets jobDone. With a step count
    // already at 0, jobDone stays false, so the completion is not run again.
    if (ss->step->movespool_machine_count > 0) {
        ss->step->decrementMoveSpoolMachineCount();
        if (ss->step->movespool_machine_count == 0) {
            dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS) %s: step machine count is 0.\n", fn);
            if (job->movespool_step_count > 0) {
                job->decrementMoveSpoolStepCount();
                jobDone = job->movespool_step_count == 0;
            }
        }
    }
    // The step's lock is let go before the completion check, which needs only the job's lock; that
    // one stays held, so no other count-off comes between.
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    if (jobDone) scheddCheckMoveSpoolStartdCompletion(record, lastJob);
    record->UnLock(fn);
    releaseRecord(record, fn);
}

// ---- the manager notice ----------------------------------------------------------------------

MoveSpoolJobsManagerOutboundTransaction::MoveSpoolJobsManagerOutboundTransaction(bool toCentralManager, ZmJob* job,
                                                                                 const std::string& original,
                                                                                 int lastJob,
                                                                                 std::shared_ptr<MoveSpoolWait> wait)
    : OutboundTransAction(156, TQ_SOCK_STREAM),
      cm_(toCentralManager),
      job_(job),
      jobId_(job ? job->id().c_str() : ""),
      original_(original),
      lastJob_(lastJob),
      wait_(std::move(wait)) {
    setKinds(TQ_KIND_SCHEDD, toCentralManager ? TQ_KIND_CM : TQ_KIND_RESMGR);
    // Keeps the ZmJob alive until the destructor, even if the job leaves the trees while the
    // notice waits in a queue.
    if (job_) job_->get_ref("MoveSpoolJobsManagerOutboundTransaction");
}

MoveSpoolJobsManagerOutboundTransaction::~MoveSpoolJobsManagerOutboundTransaction() {
    // A notice that ends without an answer still lets the takeover go on.
    finish(result_);
    if (job_) job_->rel_ref("MoveSpoolJobsManagerOutboundTransaction");
}

// Several ends of the notice call this, the destructor last; only the first call posts. A notice
// may also have no waiter.
void MoveSpoolJobsManagerOutboundTransaction::finish(int result) {
    if (posted_) return;
    posted_ = true;
    if (wait_) wait_->post(result);
}

// Sets flags and sends nothing. A central manager that missed the move makes both resets due, a
// resource manager only its own. The callers do this before the completion check, because for the
// last job that check may run at once and sends only what is flagged by then.
void MoveSpoolJobsManagerOutboundTransaction::notTaken(const char* fn, bool unreachable) {
    ZmDaemon* d = daemon();
    if (!d) return;
    if (cm_) {
        dprintfx(D_ALWAYS,
                 unreachable ? "(MOVE_SPOOL_JOBS) %s: Setting sendResetCM.\n"
                             : "(MOVE_SPOOL_JOBS) %s: CM did not recognize the job, setting sendResetCM.\n",
                 fn);
        d->pleaseSendResetCM();
        d->pleaseSendResetResmgr();
    } else {
        dprintfx(D_ALWAYS,
                 unreachable ? "(MOVE_SPOOL_JOBS) %s: Setting sendResetResmgr.\n"
                             : "(MOVE_SPOOL_JOBS) %s: Resmgr did not recognize the job, setting sendResetResmgr.\n",
                 fn);
        d->pleaseSendResetResmgr();
    }
}

// Sends the notice, reads the acknowledgement and acts on it. 1 and 2 let the move go on, 2 with
// the resets flagged; any other value refuses the job. Only a failed exchange sets status 0.
void MoveSpoolJobsManagerOutboundTransaction::do_command() {
    static const char* fn = "virtual void MoveSpoolJobsCMOutboundTransaction::do_command()";
    TqStream* s = stream();
    const std::string target = targetName();
    dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS) %s: Job: %s original schedd: %s target schedd: %s.\n", fn, jobId_.c_str(),
             original_.c_str(), target.c_str());
    // The same route call writes after encode and reads after decode, so it is given local strings
    // instead of the members.
    string id(jobId_.c_str()), orig(original_.c_str()), tgt(target.c_str());
    int ack = 1;
    // A notice that does not get through is a failed attempt: the queue
    // asks reInit, which retries it and in the end gives up on the manager.
    if (!s || (s->encode(), !s->route(id) || !s->route(orig) || !s->route(tgt) || !s->endofrecord(TRUE))) {
        setStatus(0);
        return;
    }
    if (!readAnswer(*s, &ack)) {
        setStatus(0);
        return;
    }
    // From here the exchange counts as done. A refusal by the manager is a final answer and must
    // not lead to a retry.
    setStatus(1);
    ScheddJob* record = recordOf(jobId_);
    if (!record) {
        jobGone(job_, fn, jobId_, true);
        // No completion check will follow for this job, so the resets left due by earlier jobs
        // have to be sent here.
        if (lastJob_ == 1) scheddMoveSpoolSendDueResets(fn);
        finish(0);
        return;
    }
    if (ack == 1 || ack == 2) {
        if (ack == 1)
            dprintfx(D_DAEMON,
                     cm_ ? "(MOVE_SPOOL_JOBS) %s: CM found job and updated successfully.\n"
                         : "(MOVE_SPOOL_JOBS) %s: RESD found job and updated successfully.\n",
                     fn);
        else
            notTaken(fn, false);
        // Queuing and checking share one hold of the lock. If it were dropped in between, quick
        // startd answers could complete the job, and the check here would find the step count at
        // zero and report success a second time.
        record->Lock(fn);
        scheddSendMoveSpoolStartdUpdates(record, lastJob_);
        scheddCheckMoveSpoolStartdCompletion(record, lastJob_);
        record->UnLock(fn);
        // The waiter gets 1 only when the manager took the move; after acknowledgement 2 it gets 0
        // although the startds were told.
        result_ = ack == 1 ? 1 : 0;
    } else {
        char text[512];
        int code = 0;
        // Acknowledgement 4 names the original schedd's host, 5 the target's; every other value
        // ends in the general error text.
        if (ack == 4) {
            std::snprintf(text, sizeof text, "%s: 7261-730 The Talvo_schedd on host %s is not fenced.\n", kCommand,
                          original_.c_str());
            code = -44;
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s", fn, text);
        } else if (ack == 5) {
            std::snprintf(text, sizeof text, "%s: 7261-732 The Talvo_schedd on host %s is fenced.\n", kCommand,
                          target.c_str());
            code = -1;
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s", fn, text);
        } else {
            std::snprintf(text, sizeof text, "%s: 7261-200 Errors encountered, processing halted.\n", kCommand);
            // A failure must not read as success: not 0.
            code = -1;
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, text);
        }
        scheddMoveSpoolRefuse(job_, code, text);
        // Sent after the refusal, as the request has no later job that could send them. result_ is
        // still 0 here, so the waiter learns that the job was not taken.
        if (lastJob_ == 1) scheddMoveSpoolSendDueResets(fn);
    }
    releaseRecord(record, fn);
    finish(result_);
}

int MoveSpoolJobsManagerOutboundTransaction::reInit(int) {
    // With a limit of 3, the first three calls raise attempts_ to 1, 2 and 3 and ask for a retry;
    // the fourth makes it 4 and gives up.
    if (++attempts_ <= kAttemptLimit) return RETRY;
    dprintfx(D_ALWAYS,
             cm_ ? "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job %s.\n"
                 : "(MOVE_SPOOL_JOBS): Failed to connect to Resouce Manager during the transfer of job %s.\n",
             jobId_.c_str());
    giveUp();
    return GIVE_UP;
}

// An unreachable manager does not stop the move: the resets are flagged and the startds told just
// as after acknowledgement 2. The waiter is released with 0 on both branches.
void MoveSpoolJobsManagerOutboundTransaction::giveUp() {
    static const char* fn = "virtual int MoveSpoolJobsCMOutboundTransaction::reInit(int)";
    ScheddJob* record = recordOf(jobId_);
    if (!record) {
        jobGone(job_, fn, jobId_, true);
        if (lastJob_ == 1) scheddMoveSpoolSendDueResets(fn);
    } else {
        notTaken(fn, true);
        record->Lock(fn);
        scheddSendMoveSpoolStartdUpdates(record, lastJob_);
        scheddCheckMoveSpoolStartdCompletion(record, lastJob_);
        record->UnLock(fn);
        releaseRecord(record, fn);
    }
    finish(0);
}

// ---- the startd notice ------------------------------------------------------------------------

MoveSpoolJobsStartdOutboundTransaction::MoveSpoolJobsStartdOutboundTransaction(ZmJob* job, const std::string& stepId,
                                                                               const std::string& machine,
                                                                               int dispatchTime, int lastJob)
    : OutboundTransAction(156, TQ_SOCK_STREAM),
      job_(job),
      jobId_(job ? job->id().c_str() : ""),
      stepId_(stepId),
      machine_(machine),
      dispatchTime_(dispatchTime),
      lastJob_(lastJob) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_STARTD);
    if (job_) job_->get_ref("MoveSpoolJobsStartdOutboundTransaction");
}

MoveSpoolJobsStartdOutboundTransaction::~MoveSpoolJobsStartdOutboundTransaction() {
    // Every attempt ends in do_command's count-down or reInit's recovery; a
    // notice dropped unsent goes only with the schedd's queues at its stop.
    if (!done_)
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) The notice of step %s to %s was dropped unsent.\n", stepId_.c_str(),
                 machine_.c_str());
    if (job_) job_->rel_ref("MoveSpoolJobsStartdOutboundTransaction");
}

// Ends in one of two ways: status 0 for a failed exchange, which leaves the count untouched for
// reInit, or one call of scheddMoveSpoolCountOff after an answer.
void MoveSpoolJobsStartdOutboundTransaction::do_command() {
    static const char* fn = "virtual void MoveSpoolJobsStartdOutboundTransaction::do_command()";
    TqStream* s = stream();
    const std::string target = targetName();
    dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS) %s: Step id: %s target schedd: %s.\n", fn, stepId_.c_str(), target.c_str());
    string sid(stepId_.c_str()), tgt(target.c_str());
    int dispatch = dispatchTime_;
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    // The version test comes first, so for a peer at 159 the dispatch time is not routed and the
    // record holds just the two strings.
    if (!s->route(sid) || !s->route(tgt) || (remoteVersion() >= 160 && !s->route(dispatch))) {
        setStatus(0);
        return;
    }
    if (!s->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Error sending endofrecord.\n", fn);
        setStatus(0);
        return;
    }
    int ack = 1;
    if (!readAnswer(*s, &ack)) {
        // A failed exchange is a failed attempt (retried, then recovered),
        // not a silent end that would leave the job's count open.
        setStatus(0);
        return;
    }
    setStatus(1);
    // Set before the count-off, so that the destructor does not report an answered notice as
    // dropped.
    done_ = true;
    // Only answer 2 calls for recovery. Answer 3 is logged and then counted off like any other,
    // since a terminated step leaves nothing to recover on that machine.
    if (ack == 2) {
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The Startd on host %s did not find the step %s. Calling recovery function.\n",
                 fn, machine_.c_str(), stepId_.c_str());
        scheddMoveSpoolCountOff(job_, stepId_, machine_, lastJob_, true);
        return;
    }
    if (ack == 3)
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The Startd on host %s reports that the step %s is already terminated.\n", fn,
                 machine_.c_str(), stepId_.c_str());
    scheddMoveSpoolCountOff(job_, stepId_, machine_, lastJob_, false);
}

int MoveSpoolJobsStartdOutboundTransaction::reInit(int) {
    if (++attempts_ <= kAttemptLimit) return RETRY;
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Talvo_Schedd failed to contact the Startd on host %s.\n",
             "virtual int MoveSpoolJobsStartdOutboundTransaction::reInit(int)", machine_.c_str());
    // Giving up also settles the notice. The machine is recovered and counted off here, since no
    // answer will come to do it and the job would otherwise stay open.
    done_ = true;
    scheddMoveSpoolCountOff(job_, stepId_, machine_, lastJob_, true);
    return GIVE_UP;
}

// ---- the API notice ---------------------------------------------------------------------------

MoveSpoolJobsAPIOutboundTransaction::MoveSpoolJobsAPIOutboundTransaction(ZmJob* job)
    : OutboundTransAction(156, TQ_SOCK_STREAM), job_(job), jobId_(job ? job->id().c_str() : "") {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_API);
    if (job_) job_->get_ref("MoveSpoolJobsAPIOutboundTransaction");
}

MoveSpoolJobsAPIOutboundTransaction::~MoveSpoolJobsAPIOutboundTransaction() {
    if (job_) job_->rel_ref("MoveSpoolJobsAPIOutboundTransaction");
}

// Nothing is counted here: the job's move does not wait for this notice. A status other than 1 is
// logged, and the exchange still counts as done.
void MoveSpoolJobsAPIOutboundTransaction::do_command() {
    static const char* fn = "virtual void MoveSpoolJobsAPIOutboundTransaction::do_command()";
    TqStream* s = stream();
    const std::string target = targetName();
    dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS) %s: Job: %s target schedd: %s.\n", fn, jobId_.c_str(), target.c_str());
    string id(jobId_.c_str()), tgt(target.c_str());
    if (!s || (s->encode(), !s->route(id) || !s->route(tgt) || !s->endofrecord(TRUE))) {
        setStatus(0);
        return;
    }
    int status = 1;
    if (!readAnswer(*s, &status)) {
        setStatus(0);
        return;
    }
    setStatus(1);
    if (status != 1)
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The API process reported an error processing the inbound transaction. status = "
                 "%d\n",
                 fn, status);
}

int MoveSpoolJobsAPIOutboundTransaction::reInit(int) {
    if (++attempts_ <= kAttemptLimit) return RETRY;
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS): Job %s tried to send schedd host update to PQE process %d times. Forcing interactive "
             "job to complete.\n",
             jobId_.c_str(), attempts_);
    // The interactive job is completed from this side, because its process could not be told. The
    // submit time comes from the referenced job, or is 0 without one.
    if (ZmDaemon* d = daemon()) d->requestHost().completeJobCommand(jobId_, job_ ? job_->submitTime : 0, nullptr);
    return GIVE_UP;
}
