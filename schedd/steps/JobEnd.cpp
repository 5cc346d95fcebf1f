#include "schedd/steps/JobEnd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <chrono>
#include <thread>

#include "schedd/ScheddHierSend.h"
#include "schedd/ScheddParams.h"
#include "schedd/ckpt/CkptProduct.h"
#include "schedd/history/ScheddHistory.h"
#include "schedd/steps/ScheddSteps.h"
#include "schedd/ScheddEvents.h"
#include "schedd/steps/outbound/ApiEvent.h"
#include "schedd/steps/outbound/NegotiatorRequests.h"
#include "thread/TqThread.h"
#include "tqrapi/job/HistoryRecords.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/EuidScope.h"
#include "tqrapi/queue/JobQueue.h"

namespace {

bool cmScheduled(const Job* j) {
    return j && (j->schedulerId.empty() || strcmp(j->schedulerId.c_str(), kScheddCmSchedulerId) == 0);
}

// Whether the reservation that the job's first step is bound to keeps the
// job for a further occurrence.  Ids are compared without their occurrence
// number.
bool keptByReservation(UiList<Reservation>& reservations, const Step* first, time_t now) {
    int occurrence = -1;
    const string base = cut_occurrence_id(first->reservationId, occurrence);
    UiList<Reservation>::cursor_t cur = nullptr;
    while (Reservation* r = reservations.next(cur)) {
        int o = -1;
        if (strcmpx(cut_occurrence_id(r->id(), o).c_str(), base.c_str()) != 0) continue;
        dprintfx(D_RESERVATION,
                 "in stepsHaveTerminated, reservation->reservation_id = %s, step->reservation_id = %s.\n",
                 r->id().c_str(), first->reservationId.c_str());
        if (r->kind != Reservation::KIND_RECURRING) {
            dprintfx(D_ALWAYS,
                     "in function stepsHaveTerminated, reservation is a one-time reservation. remove the job step.\n");
            return false;
        }
        const time_t next = r->recurrence().nextOccurrence(now);
        const bool keep = next >= 0 && (r->endTime == -1 || next <= r->endTime);
        if (!keep)
            dprintfx(D_ALWAYS,
                     "in function stepsHaveTerminated, recurring reservation %s has no further occurrence. "
                     "Terminate the job.\n",
                     r->id().c_str());
        return keep;
    }
    dprintfx(D_ALWAYS,
             "in function stepsHaveTerminated, reservation which step is bound to is not found. Terminate the job.\n");
    return false;
}
} // namespace

// ---- steps ---------------------------------------------------------------------------

int JobEnd::storeCompleteStepStatus(Step* step, int state) {
    if (!step) return state;
    const int remembered = step->state();
    auto change = [&](int to) {
        dprintfx(D_ALWAYS, "TQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
                 Step::stateName(step->previousState), step->stateName(), Step::stateName(to));
        step->previousState = step->state();
        step->state(to, time(nullptr));
        if (auto* zs = dynamic_cast<ZmStep*>(step)) zs->stateCopy = to;
    };
    if (remembered != state) change(state);
    if (steps_.host().jobQueue()) {
        dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", "ZmDaemon::storeCompleteStepStatus");
        if (steps_.host().jobQueue()->update(*step) < 0)
            dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                     step->id().c_str(), errno, strerror(errno));
    }
    if (remembered != step->state()) change(remembered);
    return remembered;
}

void JobEnd::recordCkptFileName(Step* step) {
    if (!step || steps_.host().params().ckptCleanupInterval <= 0) return;
    StepVars* v = step->stepVarsIfAny();
    if (!v || (v->ckptSubdir.empty() && !(v->flags & TQ_STEPVARS_OMBRIGRID))) return;
    // The same directory the checkpoint files went to.  One directory a
    // line: a name with a line break would hand the cleanup program (run
    // as the administrative user) lines of the owner's choosing.
    std::string why;
    const std::string dir = ckptproduct::checkpointDirectory(*step, why);
    if (dir.empty()) {
        dprintfx(D_ALWAYS, "%s: The checkpoint directory of the step is not recorded: %s.\n", step->id().c_str(),
                 why.c_str());
        return;
    }
    const std::string file = steps_.host().spoolDirectory() + "/ckpt_file_list";
    // As the owner of the spool directory (the administrative user).
    struct stat st {};
    const bool known = ::stat(steps_.host().spoolDirectory().c_str(), &st) == 0;
    EuidScope as(known ? st.st_uid : geteuid(), known ? st.st_gid : getegid());
    std::lock_guard<std::mutex> g(steps_.host().ckptFileListLock());
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", step->id().c_str(), file.c_str(),
                 flags, errno, strerror(errno));
        return;
    }
    const std::string line = dir + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
        dprintfx(D_CHECKPOINT, "%s: Wrote checkpoint basename, %s, to file %s.\n", step->id().c_str(), dir.c_str(),
                 file.c_str());
    else
        dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n", step->id().c_str(),
                 dir.c_str(), file.c_str(), errno, strerror(errno));
    ::close(fd);
}

void JobEnd::setStepMessages(ScheddStep* ss, int machine) {
    ZmStep* s = ss ? ss->step : nullptr;
    Status* st = nullptr;
    if (s && machine >= 0 && machine < ss->machineCount() && ss->machines[machine])
        st = s->machineStatus(ss->machines[machine]->name);
    if (!st || st->messages.size() == 0) {
        dprintfx(D_PROGRESS, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    for (int i = 0; i < st->messages.size(); ++i) s->messages(st->messages[i]);
}

void JobEnd::completeStep(ScheddStep* ss, int state) {
    ZmStep* s = ss ? ss->step : nullptr;
    if (!s) return;
    if (s->ckptTime >= 0 && s->ckptActiveFlag) {
        // A checkpoint is under way: the completion waits for its end,
        // unless an order already decides what becomes of the step.
        if (s->ckptOrderFlag || s->ckptAbortFlag || s->vacateFlag) return;
        s->completionPending = true;
        s->pendingCompletionState = state;
        return;
    }
    s->completionDate = time(nullptr);
    s->recalcUsageTotal();
    if (ckptproduct::releasesAtEnd(*s)) ckptproduct::releaseVirtualAddresses(*s);
    storeCompleteStepStatus(s, state);
    Job* job = s->job();
    const bool tell = !(ss->flags & ScheddStep::FLAG_NOT_RUN);
    switch (state) {
        case Step::REMOVED:
            steps_.host().notifyUser(ss, OwnerMail::MAIL_COMPLETION, Step::REMOVED);
            if (tell) steps_.reporter().tellCM(ss, Step::REMOVED);
            break;
        case Step::NOT_RUN: steps_.host().notifyUser(ss, OwnerMail::MAIL_NOT_RUNNABLE, Step::NOT_RUN); break;
        case Step::COMPLETED:
            steps_.host().notifyUser(ss, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
            if (tell) {
                dprintfx(D_PROGRESS, "%s: Telling CM that step %s is complete.\n", TQ_FUNC, ss->id.c_str());
                steps_.reporter().tellCMCompletion(ss, Step::COMPLETED, s->exitCode);
            }
            break;
        default: break;
    }
    steps_.states().requeueStep(ss, state);
    if (ss->machineCount() != 0) {
        std::vector<std::vector<string>> nodes;
        s->getStartdNodes(nodes);
        for (auto& cluster : nodes) {
            std::vector<std::string> names;
            for (auto& n : cluster) names.emplace_back(n.c_str());
            if (!names.empty()) steps_.hierSender().sendHierJobCmd(ss->id.c_str(), 17, names, s->dispatchTime);
        }
    }
    // An API job's process hears of the end (not of a step that allocated
    // no machines: its own notice ends it).
    if (scheddIsApiJob(job) && !(s->flags & 0x20000)) scheddTellAPI(ss);
    recordCkptFileName(s);
}

void JobEnd::removeStep(ScheddStep* ss, int* argument) {
    ZmStep* s = ss ? ss->step : nullptr;
    if (!s) return;
    const int before = s->state();
    switch (before) {
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING: steps_.states().requeueStep(ss, Step::REMOVE_PENDING); break;
        case Step::REMOVE_PENDING: break;
        case Step::REMOVED: return;
        case Step::NOT_RUN: steps_.states().requeueStep(ss, Step::REMOVED); return;
        default: {
            steps_.states().requeueStep(ss, Step::REMOVE_PENDING);
            if (ss->flags & ScheddStep::FLAG_PURGING) return;
            const int n = ss->activeTransactionCount();
            if (n > 0) {
                dprintfx(D_PROGRESS, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n",
                         ss->id.c_str(), n);
                ScheddPurgeScope purging(ss);
                ss->purgeTransActions();
            } else {
                dprintfx(D_PROGRESS, "REMOVE_STEP: Step %s no transactions to be purged.\n", ss->id.c_str());
            }
        }
    }
    if (steps_.hierSender().sendCommands(ss, s, 53, argument) != 0) {
        completeStep(ss, Step::REMOVED);
        if (before == Step::IDLE) {
            dprintfx(D_DAEMON, "Send TQR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is REMOVED.\n",
                     ss->id.c_str());
            scheddStepStateEvent(s);
        }
    }
}

// ---- jobs ------------------------------------------------------------------------------

int JobEnd::startStepsTerminatedThread(ScheddJob* job) {
    static const char* fn = TQ_FUNC;
    if (!job) return -1;
    job->get_ref(fn);
    running_.fetch_add(1);
    int rc;
    rc = steps_.host().startTerminationThread(&JobEnd::terminationThread, this, job);
    if (rc < 0) running_.fetch_sub(1);
    if (rc >= 0) {
        dprintfx(D_PROGRESS, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n", fn, rc,
                 job->jobId().c_str());
        return rc;
    }
    if (rc != -99)
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                 Thread::active_thread_list.count(), strerror(-rc));
    dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n", fn,
             job->jobId().c_str(), rc);
    // Not dropped: housekeeping starts it again (the reference stays with
    // the pending list).
    std::lock_guard<std::mutex> g(pendingLock_);
    pendingTerminations_.push_back(job);
    return rc;
}

void JobEnd::terminationThread(void* owner, void* arg) {
    static const char* fn = TQ_FUNC;
    auto* self = static_cast<JobEnd*>(owner);
    auto* job = static_cast<ScheddJob*>(arg);
    if (self) self->stepsHaveTerminated(job);
    const std::string id = job->jobId().c_str();
    const int left = job->rel_ref(fn);
    if (left == 0) dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(), 0);
    if (self) self->running_.fetch_sub(1);
}

void JobEnd::waitForTerminations(int ms) {
    for (int waited = 0; running_.load() > 0 && waited < ms; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void JobEnd::stepsHaveTerminated(ScheddJob* sj) {
    static const char* fn = TQ_FUNC;
    if (!sj || !sj->job) return;
    ZmJob* job = sj->job;
    sj->Lock(fn);
    if (steps_.host().jobEndOutputFiles(sj)) {
        sj->UnLock(fn);
        return;
    }
    UiList<Step>::cursor_t cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    UiList<Reservation> reservations;
    bool stays = false;
    if (first && first->reservationBinding == 1) {
        if (steps_.host().reservationQueue()) steps_.host().reservationQueue()->scan_all(reservations);
        stays = keptByReservation(reservations, first, time(nullptr));
    }
    // A job that stays keeps its executables and command file for the next
    // occurrence; only the steps' checkpoint files go.
    if (cmScheduled(job)) steps_.host().clearSpoolDirectory(job, stays ? 0 : 1);
    if (stays)
        restoreForNextOccurrence(sj);
    else
        terminateJob(job, 1, true);
    tq_release_list(reservations, fn);
    sj->UnLock(fn);
}

void JobEnd::restoreForNextOccurrence(ScheddJob* sj) {
    static const char* fn = TQ_FUNC;
    ZmJob* job = sj->job;
    // The records of this run are written before the steps start over.
    if (!appendJobHistory(job)) return;
    const time_t now = time(nullptr);
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        auto* zs = dynamic_cast<ZmStep*>(st);
        if (!zs) continue;
        ScheddStep* ss = steps_.trees().findStep(zs, fn);
        if (ss) ss->Lock(fn);
        zs->historyWritten = 0;
        zs->ckptOrderFlag = false;
        zs->ckptAbortFlag = false;
        // The requeue moves the step's count from its end state to Idle.
        if (ss) steps_.states().requeueStep(ss, Step::IDLE);
        zs->restoreStepToIdle(now);
        steps_.host().updateJobQueue(zs);
        if (ss) {
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
    }
    sj->restoreJobToIdle();
    // The new submission time survives a restart.
    if (steps_.host().jobQueue() && job->jobQueueKey >= 0 && steps_.host().jobQueue()->update(*job) < 0)
        dprintfx(D_ALWAYS, "%s: Cannot store job %s in the job queue, errno = %d.\n", fn, job->id().c_str(), errno);
    dprintfx(D_ALWAYS, "%s: Job %s is Idle again for the next occurrence of reservation %s.\n", fn, job->id().c_str(),
             job->stepAt(0) ? job->stepAt(0)->reservationId.c_str() : "");
    steps_.host().queueToNegotiator(new RecurringJobArrivedOutboundTransaction(job, sj, steps_.host().jobQueue()));
}

bool JobEnd::appendJobHistory(Job* job) {
    static const char* fn = TQ_FUNC;
    bool missing = false;
    JobHistoryFile* file = steps_.history().jobFile();
    if (file && file->acctEnabled()) {
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
            auto* zs = dynamic_cast<ZmStep*>(st);
            if (!zs || zs->historyWritten) continue;
            ScheddStep* ss = steps_.trees().findStep(zs, fn);
            if (ss) ss->Lock(fn);
            if (file->acctEnabled()) file->append(zs);
            if (ss) {
                ss->UnLock(fn);
                ss->rel_stepRef(fn);
            }
            if (!zs->historyWritten) missing = true;
        }
    }
    if (file && steps_.history().writeFailed()) {
        // The records could not be written: the job stays in the queue and
        // the trees until accounting is back, so that nothing is lost.
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
            if (auto* zs = dynamic_cast<ZmStep*>(st); zs && !zs->historyWritten) missing = true;
    }
    if (!missing) return true;
    dprintfx(D_ALWAYS, "%s: Job %s is kept in the job queue: its history records are not written.\n",
             "int ZmDaemon::terminateJob(Job*, int, Boolean)", job->id().c_str());
    if (ScheddJob* sj = steps_.trees().findJob(job->id())) {
        std::lock_guard<std::mutex> g(pendingLock_);
        pendingTerminations_.push_back(sj); // findJob's reference
    }
    return false;
}

int JobEnd::terminateJob(Job* job, int history, bool externalJob) {
    static const char* fn = "int ZmDaemon::terminateJob(Job*, int, Boolean)";
    if (!job) return -1;
    dprintfx(D_PROGRESS, "TERMINATE_JOB: Job %s is terminating.\n", job->id().c_str());
    if (history == 1 && !appendJobHistory(job)) return 0;
    if (externalJob && !job->schedulerId.empty() && strcmp(job->schedulerId.c_str(), kScheddCmSchedulerId) != 0)
        return 0;
    int rc = 0;
    if (steps_.host().jobQueue() && job->jobQueueKey >= 0) {
        dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", fn);
        rc = steps_.host().jobQueue()->terminate(*job);
        if (rc < 0)
            dprintfx(D_ALWAYS, "%s: Cannot terminate job %s in the job queue, errno = %d.\n", fn, job->id().c_str(),
                     errno);
    }
    steps_.host().deleteJob(job);
    return rc;
}

size_t JobEnd::pendingTerminations() {
    std::lock_guard<std::mutex> g(pendingLock_);
    return pendingTerminations_.size();
}

void JobEnd::retryTerminations() {
    static const char* fn = TQ_FUNC;
    std::vector<ScheddJob*> jobs;
    {
        std::lock_guard<std::mutex> g(pendingLock_);
        if (pendingTerminations_.empty()) return;
        // Jobs kept for their records wait until accounting is on again.
        if (steps_.history().writeFailed()) return;
        jobs.swap(pendingTerminations_);
    }
    for (ScheddJob* sj : jobs) {
        dprintfx(D_ALWAYS, "%s: The termination of job %s is started again.\n", fn, sj->jobId().c_str());
        startStepsTerminatedThread(sj);
        sj->rel_ref(fn);
    }
}
