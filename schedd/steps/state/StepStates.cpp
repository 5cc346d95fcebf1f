/*
 * Moves steps between states and keeps the per-state counters in line. A requeue takes the step
 * out of the counters under its old state, changes it, and hands it to enqueueStep, which counts
 * it again and does what entering that state requires. tryToEnqueue and switchToPreempted wait
 * until the machines agree before they requeue, while verifyJobStatus and noVerification choose an
 * action from the state the step is in. The counters are guarded by count_lock, the step itself by
 * its own lock, and work outside this class goes through hooks that are skipped when unset.
 */
#include "schedd/steps/state/StepStates.h"

#include <ctime>

#include "thread/Timer.h"
#include "tqrapi/log/dprintf.h"

const char* const kScheddCmSchedulerId = "_Talvoen_scheduler_ID_";

namespace {

bool heldType(Step* s) { return s->holdType == 1 || s->holdType == 2; }

bool isApiJob(Step* s) { return scheddIsApiJob(s->job()); }

} // namespace

namespace {
// One value per thread, so a purge on one thread is not mistaken for a purge on another.
thread_local const ScheddStep* tlsPurging = nullptr;
}

// The earlier value is kept in outer_, so scopes can nest and must end in reverse order. The step
// must not be null.
ScheddPurgeScope::ScheddPurgeScope(ScheddStep* ss) : ss_(ss), outer_(tlsPurging) {
    ss_->flags |= ScheddStep::FLAG_PURGING;
    tlsPurging = ss_;
}

ScheddPurgeScope::~ScheddPurgeScope() {
    tlsPurging = outer_;
    // When a scope is opened directly inside another for the same step, outer_ equals ss_ and the
    // flag stays set until the outer scope ends.
    if (outer_ != ss_) ss_->flags &= ~ScheddStep::FLAG_PURGING;
}

// The null test matters: outside a purge tlsPurging is null too, and a null step would otherwise
// compare equal.
bool ScheddPurgeScope::heldHere(const ScheddStep* ss) { return ss && tlsPurging == ss; }

// States without a counter, such as Complete Pending, give -1, which callers must test before
// indexing. A step going from Running to Complete Pending thus lowers one counter and raises none.
int ScheddStepStates::counterOf(int state) {
    switch (state) {
        case Step::RUNNING: return RUNNING_COUNT;
        case Step::STARTING: return STARTING_COUNT;
        case Step::PENDING: return PENDING_COUNT;
        case Step::IDLE: return IDLE_COUNT;
        case Step::IDLE2: return IDLE15_COUNT;
        case Step::REMOVED: return REMOVED_COUNT;
        case Step::REMOVE_PENDING: return REMOVE_PENDING_COUNT;
        case Step::COMPLETED: return COMPLETED_COUNT;
        case Step::NOT_RUN: return NOT_RUN_COUNT;
        default: return -1;
    }
}

int ScheddStepStates::count(Counter c) {
    ScheddTreeHold h(count_lock, TQ_METHOD, false);
    // An index out of range answers 0 instead of reading past the array.
    return c >= 0 && c < COUNTERS ? counts_[c] : 0;
}

// Copies all counters under one hold, so they belong to the same moment, which separate calls of
// count would not ensure. The array must have room for COUNTERS values.
void ScheddStepStates::snapshot(int out[COUNTERS]) {
    ScheddTreeHold h(count_lock, TQ_FUNC, true);
    for (int i = 0; i < COUNTERS; ++i) out[i] = counts_[i];
}

void ScheddStepStates::requeueAllSteps(ScheddTrees& trees) {
    static const char* fn = "void ZmDaemon::requeueAllSteps()";
    // References first under the shared hold, step locks only after it.
    std::vector<ScheddStep*> steps = trees.collectSteps(fn);
    // Must come before the loop: the requeues below append finished steps to the history unless
    // they are already marked as written.
    if (hooks.markRecordedSteps) hooks.markRecordedSteps(steps);
    for (ScheddStep* ss : steps) {
        ss->Lock(fn);
        // Cleared before the requeue, because enqueueStep neither records nor counts a finished
        // step while this flag is set. The requeue keeps the state and is done for those effects.
        ss->flags &= ~ScheddStep::FLAG_READ_BACK;
        if (ss->step) requeueStep(ss, ss->step->state());
        ss->UnLock(fn);
        // Given back after the unlock, so the step is still referenced while its lock is being
        // released.
        ss->rel_stepRef(fn);
    }
}

bool ScheddStepStates::noActiveSteps() {
    ScheddTreeHold h(count_lock, TQ_METHOD, false);
    return counts_[RUNNING_COUNT] == 0 && counts_[PENDING_COUNT] == 0 && counts_[STARTING_COUNT] == 0 &&
           counts_[REMOVE_PENDING_COUNT] == 0;
}

// Must run while the step still has its old state. If the state were changed first, the wrong
// counter would be lowered and the old one would stay too high.
void ScheddStepStates::dequeueStep(ScheddStep* ss) {
    if (!ss || !ss->step) return;
    Step* s = ss->step;
    ScheddTreeHold h(count_lock, "void ZmDaemon::dequeueStep(ScheddStep*)", true);
    int c = counterOf(s->state());
    if (c >= 0) --counts_[c];
    if (heldType(s)) --counts_[HELD_COUNT];
}

void ScheddStepStates::setStepCounts(Step* s) {
    if (!s) return;
    ScheddTreeHold h(count_lock, TQ_FUNC, true);
    const int st = s->state();
    int c = counterOf(st);
    if (c >= 0) ++counts_[c];
    const bool holdable = st == Step::IDLE || st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING ||
                          st == Step::REMOVE_PENDING || st == Step::IDLE2;
    if (holdable && heldType(s)) ++counts_[HELD_COUNT];
}

void ScheddStepStates::returnJobKey(ScheddStep* ss) {
    Step* s = ss->step;
    Job* j = s->job();
    if (s->jobType != 1 || !j) return;
    // strcmpx answers 0 for equal strings, so jobs with this scheduler id keep their key out of
    // the return.
    if (strcmpx(j->schedulerId.c_str(), kScheddCmSchedulerId) == 0) return;
    if (hooks.returnJobKey) hooks.returnJobKey(s, s->jobKey);
}

// Expects the new state to be set already. A requeue that keeps the state comes through here as
// well, so work that must happen once is guarded by historyWritten and FLAG_COUNTED.
void ScheddStepStates::enqueueStep(ScheddStep* ss) {
    if (!ss || !ss->step) return;
    ZmStep* s = ss->step;
    setStepCounts(s);
    // Only here do the counters settle (a requeue's dequeue is always
    // followed by this): the drain and flush states follow them.
    if (hooks.activeStepsChanged) hooks.activeStepsChanged();
    const int st = s->state();
    switch (st) {
        case Step::IDLE:
        case Step::IDLE2: {
            s->startDate = 0;
            // A step that starts over ends (and counts) again.
            ss->flags &= ~ScheddStep::FLAG_COUNTED;
            s->removeDispatchData();
            // The machines went with the dispatch data: the record's arrays must
            // not keep pointing at them.
            ss->createMachineList();
            s->flags &= ~Step::FLAG_SA_WAIT;
            s->cancelSATimer();
            const int drain = hooks.drainState ? hooks.drainState() : 0;
            if ((s->flags & (0x2 | 0x8 | 0x8000 | 0x10)) || drain == 1 || drain == 2) {
                // The notice goes out before the clusters are removed, while the step still has
                // them.
                if (hooks.tellClusterCMs) hooks.tellClusterCMs(ss, Step::REMOVED);
                s->removeAllStepClusters();
            }
            returnJobKey(ss);
            int n = ss->activeTransactionCount();
            if (n > 0) {
                dprintfx(D_PROGRESS, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                         ss->id.c_str(), n);
                // A purged transaction may report back through purgeStatus on this thread. The
                // scope tells it that the step's lock is already held here, so it does not try to
                // take it again.
                ScheddPurgeScope purging(ss);
                ss->purgeTransActions();
            }
            break;
        }
        case Step::REJECT_PENDING: ++ss->reject_count; break;
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::NOT_RUN: {
            // A step being read back is recorded by the requeue after the
            // read-back, once the steps already in the history file are known.
            if (!(ss->flags & ScheddStep::FLAG_READ_BACK) && hooks.historyEnabled && hooks.historyEnabled() &&
                s->historyWritten == 0) {
                // The append marks the step written once its record is on disk.
                if (hooks.appendHistory) hooks.appendHistory(s);
                // Tested again after the append: if the append failed, the mark is still 0, the
                // status is not stored, and a later requeue tries once more.
                if (s->historyWritten && hooks.storeCompleteStepStatus) hooks.storeCompleteStepStatus(ss, st);
            }
            returnJobKey(ss);
            ScheddJob* sj = ss->job;
            // An API job's steps count once its last notice is gone or its
            // completion has begun; a step counts once.
            const bool waitNotice = isApiJob(s) && sj && sj->finalNotice.load() == 0 && sj->completing.load() == 0;
            if (sj && !waitNotice && !(ss->flags & (ScheddStep::FLAG_READ_BACK | ScheddStep::FLAG_COUNTED))) {
                // Set only when the step is really counted. A step still waiting for its job's
                // notice keeps the flag clear, so a later requeue can count it.
                ss->flags |= ScheddStep::FLAG_COUNTED;
                if (sj->incrementCompletedCount() == 0 && hooks.startStepsTerminatedThread)
                    hooks.startStepsTerminatedThread(sj);
            }
            break;
        }
        default: break;
    }
    // Uses the state read on entry, even if a hook or the purge has moved the step since.
    if (hooks.writeGlobusLogFile) hooks.writeGlobusLogFile(ss, st);
}

// The caller must hold the step's lock. count_lock is released between the dequeue and the
// enqueue, so for a moment a reader finds the step in no counter.
void ScheddStepStates::requeueStep(ScheddStep* ss, int state) {
    if (!ss || !ss->step) return;
    ZmStep* s = ss->step;
    dequeueStep(ss);
    // With an unchanged state the log line, the previous state and the time are left alone, but
    // the step is still recounted and the effects of its state run again.
    if (state != s->state()) {
        dprintfx(D_ALWAYS, "TQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", ss->id.c_str(),
                 Step::stateName(s->previousState), Step::stateName(s->state()), Step::stateName(state));
        s->state(state, time(nullptr)); // keeps the previous state and the time
        s->stateCopy = state;
    }
    enqueueStep(ss);
    if (s->isScaleAcross()) s->markClusterStates(state);
}

// The state stays as it is; the requeue makes enqueueStep act on the new flags, for example to
// take an idle step out of its clusters. The flags are replaced, not merged, so the caller must
// pass the complete value.
void ScheddStepStates::requeueStepFlags(ScheddStep* ss, int flags, long userHoldTime, long lastHoldTime,
                                        long lastSystemHoldTime) {
    if (!ss || !ss->step) return;
    ZmStep* s = ss->step;
    dequeueStep(ss);
    s->flags = flags;
    s->userHoldTime = static_cast<time_t>(userHoldTime);
    s->lastHoldTime = static_cast<time_t>(lastHoldTime);
    s->systemHoldTime = static_cast<time_t>(lastSystemHoldTime);
    enqueueStep(ss);
}

void ScheddStepStates::syncNewStep(ScheddStep* ss) {
    if (!ss || !ss->step) return;
    const int st = ss->step->state();
    if (st != Step::REJECT_PENDING && st != Step::REMOVE_PENDING && st != Step::VACATE_PENDING) return;
    for (int i = 0; i < ss->machineCount(); ++i) {
        StepMachine* m = ss->machines[i];
        Status* status = m ? ss->step->machineStatus(m->name) : nullptr;
        // Other machine statuses stand: 6, 2, 7 become 4, 2, 4.
        if (status && (status->state() == 6 || status->state() == 7)) ss->requeueOnMachine(i, 4);
    }
}

// Called as machines become ready, and passes once the last one has. With statuses 2, 1, 2 it
// returns; when the second is also 2 the step goes on. The caller must store the new status first.
void ScheddStepStates::tryToEnqueue(ScheddStep* ss) {
    if (!ss || !ss->step) return;
    ZmStep* s = ss->step;
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = s->machineListOrEmpty().list.next(cur))
        if (!a->attribute || a->attribute->state() != 2) return;
    // A step in Preempt Pending keeps that state but still gets its start request below.
    if (s->state() != Step::PREEMPT_PENDING) requeueStep(ss, Step::STARTING);
    // Other job types get no start request and go straight to the job queue update.
    if (s->jobType == 1 || s->jobType == 2) {
        StepMachine* first = s->getFirstMachine();
        if (!first) {
            dprintfx(D_ALWAYS,
                     "START_EXEC: The InitiateExec request for step %s cannot be queued: it has no machine.\n",
                     ss->id.c_str());
            return;
        }
        if (hooks.initiateExec) hooks.initiateExec(ss, first);
        dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n", ss->id.c_str(),
                 first->name.c_str());
    }
    if (hooks.updateJobQueue) hooks.updateJobQueue(s);
}

void ScheddStepStates::verifyJobStatus(ScheddStep* ss) {
    if (!ss || !ss->step) return;
    dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n", ss->id.c_str());
    // Idle and finished steps are reported to the central manager, with Idle sent as Vacated and
    // Completed with its exit code. The default branch asks the machines instead.
    switch (ss->step->state()) {
        case Step::IDLE:
            if (hooks.tellCM) hooks.tellCM(ss, Step::VACATED);
            break;
        case Step::COMPLETED:
            if (hooks.tellCMCompletion) hooks.tellCMCompletion(ss, Step::COMPLETED, ss->step->exitCode);
            break;
        case Step::REMOVED:
        case Step::NOT_RUN:
            if (hooks.tellCM) hooks.tellCM(ss, ss->step->state());
            break;
        default:
            if (hooks.sendCommands) hooks.sendCommands(ss, 55);
            break;
    }
}

// Picks the forced outcome by how far the step had come: not yet running is rejected, running or
// winding down goes back to idle, and a removal under way is finished as a removal.
void ScheddStepStates::noVerification(ScheddStep* ss, int hostIndex) {
    if (!ss || !ss->step) return;
    switch (ss->step->state()) {
        case Step::PENDING:
        case Step::STARTING: {
            // A bad index gives a null machine; the text then has an empty name and the hook
            // receives the null.
            StepMachine* m = (hostIndex >= 0 && hostIndex < ss->machineCount()) ? ss->machines[hostIndex] : nullptr;
            std::string text = "Verification of step ";
            text += ss->id.c_str();
            text += " on ";
            text += m ? m->name.c_str() : "";
            text += " failed.";
            if (hooks.forceReject) hooks.forceReject(ss, m, text);
            break;
        }
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            if (hooks.forceIdle) hooks.forceIdle(ss, hostIndex);
            break;
        case Step::REMOVE_PENDING:
            if (hooks.forceRemove) hooks.forceRemove(ss, hostIndex);
            break;
        default: break;
    }
}

// A machine without a status counts as not preempted. A step with no machines passes the test at
// once, as 0 equals 0.
void ScheddStepStates::switchToPreempted(ScheddStep* ss) {
    if (!ss || !ss->step) return;
    ZmStep* s = ss->step;
    const int n = ss->machineCount();
    int preempted = 0;
    for (int i = 0; i < n; ++i) {
        StepMachine* m = ss->machines[i];
        Status* st = m ? s->machineStatus(m->name) : nullptr;
        if (st && st->state() == Status::PREEMPTED) ++preempted;
    }
    if (preempted == n) {
        requeueStep(ss, Step::PREEMPTED);
        if (hooks.tellCM) hooks.tellCM(ss, Step::PREEMPTED);
        if (hooks.updateJobQueue) hooks.updateJobQueue(s);
        return;
    }
    // With four machines this fires when three are preempted. The n > 1 test keeps out a
    // one-machine step, where n - 1 is 0 and would match before its machine had reported.
    if (s->jobType == 1 && !isApiJob(s) && n > 1 && preempted == n - 1 && hooks.startdPreempt)
        hooks.startdPreempt(ss, 0);
}
