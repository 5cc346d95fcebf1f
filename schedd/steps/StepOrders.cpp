/*
 * Carries out the central manager's orders on single steps (flags, priority, not runnable, remove,
 * terminate) and builds the hold commands that go back to it. The order handlers read their fields
 * in wire order, get the step referenced and locked from lockedStep, change it through the step
 * services, release it and answer with one integer. Outgoing requests leave through hooks that may
 * be unset; a negotiator request is then dropped. Terminate and remove meet in doJobRemoveCommand,
 * unless a running checkpoint has to be aborted first.
 */
#include "schedd/steps/StepOrders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "schedd/ScheddParams.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/steps/ScheddSteps.h"
#include "schedd/steps/outbound/ApiEvent.h"
#include "schedd/steps/outbound/NegotiatorRequests.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/security/DaemonSeal.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr uint64_t D_RECEIVED = D_TRANSNAME;
constexpr int kInteractiveJob = 1;
// Step variable flag: checkpointing is enabled for the step.
constexpr int kCheckpointable = 0x100;
// Step variable flag of a scale-across step.
constexpr int kScaleAcross = 0x200;
// The command number every hold command carries, and the checkpoint order
// that aborts a checkpoint in progress.
constexpr int kHoldCommand = 58;
constexpr int kCkptOrderAbort = 6;

// Each handler passes its own tag to lockedStep and release, so a lock or reference in the trace
// can be tied to the command that took it.
const char* const kFlagsTag = "void ZmDaemon::jobFlagsCommand(TqStream&)";
const char* const kPrioTag = "void ZmDaemon::jobPrioCommand(TqStream&)";
const char* const kNotRunTag = "void ZmDaemon::jobNotrunCommand(TqStream&)";
const char* const kRemoveTag = "void ZmDaemon::jobRemoveCommand(TqStream&)";
const char* const kTerminateTag = "virtual void JobTerminateInboundTransaction::do_command()";

// True for a job without a scheduler id or with the schedd's own central manager's id. Hold
// commands are sent only for such jobs; a null job counts as foreign.
bool ownScheduler(const Job* j) {
    return j && (j->schedulerId.empty() || strcmpx(j->schedulerId.c_str(), kScheddCmSchedulerId) == 0);
}

// Accepts a null step and a step without a job, answering false for both, so callers need not
// check first.
bool interactive(ZmStep* s) {
    Job* j = s ? s->job() : nullptr;
    return j && j->kind == kInteractiveJob;
}

// A removal still under way counts like a finished one: flags and priority of such a step are no
// longer changed, and the central manager is told REMOVED.
bool removedOrCompleted(int state) {
    return state == Step::REMOVED || state == Step::COMPLETED || state == Step::REMOVE_PENDING;
}

// The answer: one integer and the end of the record, sent at once.
bool answer(TqStream& s, int value) {
    // The handlers have been reading from this stream, so it is turned to encoding before the
    // integer is written.
    tqwire::encode(s);
    if (!tqwire::routeInt(s, value)) return false;
    if (!tqwire::endRecord(s)) return false;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", tqwire::fd(s));
    return true;
}

// The step of the id with its reference and write lock, or null (then
// nothing is held).  A record without a job-model step counts as none.
ScheddStep* lockedStep(ScheddSteps& steps, const string& id, const char* findTag, const char* tag) {
    ScheddStep* ss = steps.trees().findStep(id, findTag);
    if (!ss) return nullptr;
    ss->Lock(tag);
    if (ss->step) return ss;
    // A record without its step is given back here, so callers release only what they actually
    // received.
    ss->UnLock(tag);
    ss->rel_stepRef(tag);
    return nullptr;
}

// Undoes lockedStep in reverse order: the record must still exist while it is being unlocked.
void release(ScheddStep* ss, const char* tag) {
    ss->UnLock(tag);
    ss->rel_stepRef(tag);
}

// The daemon's own user: who the schedd's hold commands come from.
void daemonUser(int* uid, string* name) {
    *uid = static_cast<int>(geteuid());
    struct passwd pw, *res = nullptr;
    char buf[4096];
    // getpwuid_r also returns 0 when the user has no entry, leaving res null, so both are tested.
    // The name points into buf and is copied out before the function returns.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res)
        *name = res->pw_name;
    else
        *name = "";
}

} // namespace

// Names for the log only. The numbers that terminateActions has no case for can still be printed
// here.
const char* StepOrders::terminateTypeName(int type) {
    switch (type) {
        case TERMINATE_REMOVE: return "REMOVE";
        case TERMINATE_VACATE: return "VACATE";
        case TERMINATE_USER_HOLD: return "VACATE_AND_USER_HOLD";
        case TERMINATE_SYSTEM_HOLD: return "VACATE_AND_SYSTEM_HOLD";
        case TERMINATE_SIGNAL: return "SIGNAL";
        default: return "UNKNOWN";
    }
}

// Reports by id alone, for a step that was not found: the reporter's tellCM needs a step record,
// and here there is none.
void StepOrders::removedStepNotice(const string& stepId) {
    auto* tx = new JobStatusOutboundTransaction(stepId);
    if (hooks.queueToNegotiator) {
        hooks.queueToNegotiator(tx);
        return;
    }
    // Without a negotiator hook the notice has no taker; taking and dropping a reference lets it
    // go.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
}

// The job queue traces its own writes (and keeps errno for the caller).
int StepOrders::store(ZmStep* step) { return hooks.store ? hooks.store(step) : 0; }

// ---- JobFlags (4) ----------------------------------------------------------------------

void StepOrders::jobFlagsCommand(TqStream& s, int peerVersion) {
    // When a field cannot be read this handler returns without an answer, unlike the not-run,
    // remove and terminate handlers, which answer -1.
    tqwire::decode(s);
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_RECEIVED, "@@@ JobFlags stepid %s\n", id.c_str());
    int flags = 0;
    if (!tqwire::routeInt(s, flags)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", id.c_str());
        return;
    }
    dprintfx(D_PROGRESS, "JOB_FLAGS: Step %s new flags %d.\n", id.c_str(), flags);

    ScheddStep* ss = lockedStep(steps_, id, "jobFlagsCommand->findStep", kFlagsTag);
    if (!ss) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", id.c_str());
        // A record that exists but has lost its step comes this way too, since lockedStep answers
        // null for it.
        removedStepNotice(id);
    } else if (removedOrCompleted(ss->step->state())) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", id.c_str());
        steps_.reporter().tellCM(ss, Step::REMOVED);
        release(ss, kFlagsTag);
    } else {
        ZmStep* st = ss->step;
        // Flags and state are noted before requeueStepFlags runs: the flags to undo a failed
        // store, the state to know later whether the step was Idle when the order came.
        const int oldFlags = st->flags;
        const int arrivalState = st->state();
        // The step's own times are the starting values, so a time the peer does not send stays as
        // it is. A peer of version 160, for example, leaves the system hold time alone.
        int userHold = static_cast<int>(st->userHoldTime);
        int lastHold = static_cast<int>(st->lastHoldTime);
        int lastSystemHold = static_cast<int>(st->systemHoldTime);
        // Second copies, because the reads below overwrite the first three and a failed store has
        // to put the old times back.
        const int keptUser = userHold, keptLast = lastHold, keptSystem = lastSystemHold;
        // A central manager of version 159 sends no hold time, 160 the first
        // two, later ones all three.
        const char* failed = nullptr;
        if (peerVersion > 159) {
            if (!tqwire::routeInt(s, userHold))
                failed = "user_hold_time";
            else if (!tqwire::routeInt(s, lastHold))
                failed = "last_hold_time";
            else if (peerVersion > 160 && !tqwire::routeInt(s, lastSystemHold))
                failed = "last_system_hold_time";
        }
        // Nothing has been applied yet, so giving the step back is all the cleanup there is.
        if (failed) {
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive %s from CM.\n", id.c_str(), failed);
            release(ss, kFlagsTag);
            return;
        }
        // Comparing held before and after finds a real move into or out of hold. A flag change
        // that leaves isHeld the same is stored but sends no event.
        const bool wasHeld = st->isHeld();
        steps_.states().requeueStepFlags(ss, flags, userHold, lastHold, lastSystemHold);
        const bool held = st->isHeld();
        if (store(st) < 0) {
            // errno is saved at once, because the log call may change it before it is printed.
            const int err = errno;
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n", id.c_str(), err,
                     strerror(err));
            // Memory follows the disk: the old flags go back through the
            // step's state bookkeeping, and nobody hears of a change that
            // did not take.
            steps_.states().requeueStepFlags(ss, oldFlags, keptUser, keptLast, keptSystem);
        } else if (held != wasHeld) {
            // The event speaks of Hold or Idle, so it goes out only for a step in one of the two
            // idle states. In another state the new flags are kept without an event.
            const int now = st->state();
            if ((now == Step::IDLE || now == Step::IDLE2) && hooks.stateEvent) {
                dprintfx(D_DAEMON,
                         "JOB_FLAGS: Send TQR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is Hold or Idle.\n",
                         id.c_str());
                dprintfx(D_DAEMON, "JOB_FLAGS: Step %s new state %s.\n", id.c_str(), held ? "HOLD" : "IDLE");
                hooks.stateEvent(ss, held ? Step::HOLD : Step::IDLE);
            }
            StepVars* v = st->stepVarsIfAny();
            // The state at arrival is tested, not the present one, as requeueStepFlags may have
            // moved the step in between. The step variables may be absent, hence the null test.
            if (held && arrivalState == Step::IDLE && v && (v->flags & kScaleAcross)) {
                dprintfx(D_ALWAYS, "SA: Idle step %s is going to hold, remove it from all local clusters\n",
                         id.c_str());
                // The clusters are told before the step's cluster list is emptied, while the step
                // still knows them.
                steps_.reporter().tellClusterCMs(ss, Step::REMOVED);
                st->removeAllStepClusters();
            }
        }
        release(ss, kFlagsTag);
    }
    // The answer is 1 for a missing step, an ended step and a failed store alike: it says that the
    // order was read and dealt with, not that the flags changed.
    if (!answer(s, 1)) dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", id.c_str());
}

// ---- JobPrio (5) -----------------------------------------------------------------------

void StepOrders::jobPrioCommand(TqStream& s) {
    // Follows the same course as the flags command, but the priority is one field of the step, so
    // it is set directly and without the state bookkeeping.
    tqwire::decode(s);
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_RECEIVED, "@@@ JobPrio %s\n", id.c_str());
    int priority = 0;
    if (!tqwire::routeInt(s, priority)) {
        dprintfx(D_ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", id.c_str());
        return;
    }
    dprintfx(D_PROGRESS, "PRIO: Step %s new priority %d.\n", id.c_str(), priority);
    ScheddStep* ss = lockedStep(steps_, id, "jobPrioCommand->findStep", kPrioTag);
    if (!ss) {
        dprintfx(D_ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
        removedStepNotice(id);
    } else {
        ZmStep* st = ss->step;
        if (removedOrCompleted(st->state())) {
            dprintfx(D_ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", id.c_str());
            steps_.reporter().tellCM(ss, Step::REMOVED);
        } else {
            // Kept so that a failed store can put it back. Memory and job queue then agree on the
            // old priority.
            const int old = st->priority;
            st->priority = priority;
            if (store(st) < 0) {
                const int err = errno;
                dprintfx(D_ALWAYS, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n", id.c_str(), priority,
                         err, strerror(err));
                st->priority = old;
            }
        }
        release(ss, kPrioTag);
    }
    if (!answer(s, 1)) dprintfx(D_ALWAYS, "PRIO: Error sending ack to CM for step %s.\n", id.c_str());
}

// ---- JobNotRun (65) --------------------------------------------------------------------

void StepOrders::jobNotrunCommand(TqStream& s) {
    // An unreadable field is answered with -1 here, and the step is not looked up.
    tqwire::decode(s);
    string id, messages;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_RECEIVED, "@@@ JobNotRun stepid %s\n", id.c_str());
    if (!s.route(messages)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_DAEMON, "NOT_RUN: Received messages: %s", messages.c_str());
    dprintfx(D_PROGRESS, "NOT_RUN: Marking step %s \"not runnable\".\n", id.c_str());
    if (ScheddStep* ss = lockedStep(steps_, id, kNotRunTag, kNotRunTag)) {
        ZmStep* st = ss->step;
        // Exit code, messages and flag are set ahead of both branches, so that they are in the
        // step when it is stored or completed.
        st->exitCode = 1002;
        st->messages(messages);
        // The central manager said it: the step's end does not tell it back.
        ss->flags |= ScheddStep::FLAG_NOT_RUN;
        // An interactive step is not taken through jobEnd here: it is marked Not Run, its start
        // date is cleared, its API is told and the step is stored. Other steps leave all of that
        // to completeStep.
        if (interactive(st)) {
            dprintfx(D_PROGRESS, "NOT_RUN: Forwarding NOTRUN to API.\n");
            // A step already in Not Run skips the state change but is still reported to the API
            // and stored.
            if (st->state() != Step::NOT_RUN) steps_.states().requeueStep(ss, Step::NOT_RUN);
            st->startDate = 0;
            scheddTellAPI(ss);
            store(st);
        } else {
            steps_.jobEnd().completeStep(ss, Step::NOT_RUN);
        }
        release(ss, kNotRunTag);
    }
    // Also 1 when the step was not found; unlike the flags and priority commands, no removal
    // notice follows in that case.
    answer(s, 1);
}

// ---- the cancel note and the terminate actions -------------------------------------------

void StepOrders::cancelNote(ScheddStep* ss, const std::string& user, bool terminate) {
    // Leaves word in the step of who ended it. An interactive step gets a full sentence with the
    // time, other steps the bare user name. The terminate argument only picks the log line used
    // when there is no name.
    ZmStep* st = ss ? ss->step : nullptr;
    if (!st) return;
    if (interactive(st)) {
        char when[64] = "";
        const time_t now = time(nullptr);
        // ctime_r writes into the caller's buffer, which has to hold at least 26 characters.
        ctime_r(&now, when);
        string text;
        dprintfToBuf(text, D_CATALOG | D_PLAIN, 20, 47, "The job step was cancelled by %s at: %s\n", user.c_str(),
                     when);
        st->messages(text);
        return;
    }
    // Without a name, messages the step already has are left alone rather than overwritten with an
    // empty text.
    if (user.empty()) {
        dprintfx(D_PROGRESS,
                 terminate ? "TERMINATE_STEP: No user name stored for terminated step %s.\n"
                           : "REMOVE_STEP: No user name stored for cancelled step %s.\n",
                 ss->id.c_str());
        return;
    }
    st->messages(string(user.c_str()));
}

// Maps the terminate type to an operation with the step's write lock held. For a step that is not
// interactive, a type without a case, TERMINATE_SIGNAL among them, changes nothing. The signal
// argument is passed on for remove and vacate but not for the hold types.
void StepOrders::terminateActions(ScheddStep* ss, int type, int* signal) {
    ZmStep* st = ss ? ss->step : nullptr;
    if (!st) return;
    // An interactive step cannot go back to Idle and wait, so other types, the two holds included,
    // become a removal before the switch is reached.
    if (interactive(st) && type != TERMINATE_REMOVE) {
        type = TERMINATE_REMOVE;
        dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n", ss->id.c_str());
    }
    const time_t now = time(nullptr);
    switch (type) {
        case TERMINATE_REMOVE: {
            StepVars* v = st->stepVarsIfAny();
            // The detour through a checkpoint abort needs all of this at once: an interactive
            // step, step variables, checkpointing enabled and a checkpoint active now. If one is
            // missing, the step is removed directly.
            if (interactive(st) && v && (v->flags & kCheckpointable) && st->ckptActiveFlag)
                checkpointAbort(ss);
            else
                steps_.end().doJobRemoveCommand(ss, signal);
            break;
        }
        case TERMINATE_VACATE: steps_.end().vacateStep(ss, signal); break;
        case TERMINATE_USER_HOLD:
            // Through the state bookkeeping, so that the step counts as held.
            steps_.states().requeueStepFlags(ss, st->flags | Step::FLAG_USER_HOLD, st->userHoldTime, now,
                                             st->systemHoldTime);
            // The hold flag is already set when the vacate starts, so a step that goes back to
            // Idle arrives there held.
            steps_.end().vacateStep(ss, nullptr);
            break;
        case TERMINATE_SYSTEM_HOLD:
            // The current time goes into the system hold time here, whereas the user hold above
            // puts it into the last hold time. The two times not concerned are passed back as they
            // were.
            steps_.states().requeueStepFlags(ss, st->flags | Step::FLAG_SYSTEM_HOLD, st->userHoldTime, st->lastHoldTime,
                                             now);
            steps_.end().vacateStep(ss, nullptr);
            break;
        default: break;
    }
}

// Orders the startd of the step's first machine to abort the running checkpoint and puts the
// removal off until that is over. It does not call doJobRemoveCommand itself unless no machine can
// be found.
void StepOrders::checkpointAbort(ScheddStep* ss) {
    ZmStep* st = ss->step;
    StepMachine* first = st->getFirstMachine();
    int index = -1;
    // The order is queued by position in the record's machine list, so the first machine is
    // matched by name. A null machine skips the loop and leaves -1.
    for (int i = 0; first && i < ss->machineCount(); ++i)
        if (ss->machines[i] && ss->machines[i]->name == first->name) index = i;
    if (index < 0) {
        // No machine runs the checkpoint: nothing would ever end it, so the
        // step is removed now rather than left waiting.
        dprintfx(D_ALWAYS, "Step %s has no machine to abort its checkpoint on; the step is removed.\n", ss->id.c_str());
        steps_.end().doJobRemoveCommand(ss, nullptr);
        return;
    }
    auto* parms = new CkptParms;
    parms->get_ref(TQ_FUNC);
    parms->cmdType = 2;
    parms->stepId = ss->id;
    parms->action = kCkptOrderAbort;
    std::string why;
    // Sealing comes after the fields of the order are filled in. A failure is logged and the order
    // is still built.
    if (tq_daemon_seal(parms, &why) != 0)
        dprintfx(D_ALWAYS, "%s: The checkpoint abort order of step %s carries no authenticity data: %s.\n", TQ_FUNC,
                 ss->id.c_str(), why.c_str());
    auto* tx = new StartdCkptOrderOutboundTransaction(ss, index, parms);
    // The local reference kept the parameters alive while the transaction was built and is dropped
    // once they have been handed over.
    parms->rel_ref(TQ_FUNC);
    if (hooks.queueToMachine && hooks.queueToMachine(ss, index, tx)) {
        dprintfx(D_PROGRESS, "%s Queuing checkpoint abort order to Startd on machine %s.\n", ss->id.c_str(),
                 first->name.c_str());
    } else {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    }
    // From here on the step waits: these two marks, not a direct call, are what leads to its
    // removal.
    st->ckptAbortFlag = true;
    // The step goes once the aborted checkpoint is over (StepCkpt).
    st->removeAfterCkpt = true;
}

// ---- JobRemove (6) and JobTerminate (133) ---------------------------------------------------

void StepOrders::jobRemoveCommand(TqStream& s) {
    // Both fields are read before the id is judged, so an empty id is refused only after the whole
    // request has been taken off the stream.
    tqwire::decode(s);
    string id, user;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving step id from CM.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_RECEIVED, "@@@ JobRemove stepid %s\n", id.c_str());
    if (!s.route(user)) {
        dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving user name from CM.\n");
        answer(s, -1);
        return;
    }
    if (id.length() == 0) {
        dprintfx(D_DAEMON, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_PROGRESS, "REMOVE_STEP: Step %s queueing remove.\n", id.c_str());
    ScheddStep* ss = lockedStep(steps_, id, "jobRemoveCommand->findStep", kRemoveTag);
    if (!ss) {
        dprintfx(D_PROGRESS, "REMOVE_STEP: No ScheddStep found for step %s.\n", id.c_str());
        dprintfx(D_PROGRESS, "REMOVE_STEP: Assuming step %s already removed.\n", id.c_str());
        // A step that is gone counts as a success, so a repeated remove gets 1 and not an error.
        // The answer goes out first, and the notice follows as a request of its own.
        answer(s, 1);
        removedStepNotice(id);
        return;
    }
    // The note is written before the removal, so that the user's name is already in the step when
    // its end is processed.
    cancelNote(ss, user.c_str(), false);
    steps_.end().doJobRemoveCommand(ss, nullptr);
    release(ss, kRemoveTag);
    // Sent after the lock is given back, so a slow peer does not keep the step locked. It confirms
    // that the removal was started; the step may still be on its way out.
    answer(s, 1);
}

// Runs like the remove command with one more field, the terminate type, which selects the
// operation in terminateActions. Here too, a field that cannot be read or an empty id gives -1
// before a step is looked up.
void StepOrders::jobTerminateCommand(TqStream& s) {
    tqwire::decode(s);
    string id, user;
    int type = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from CM.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_RECEIVED, "@@@ TERMINATE_JOB from CM stepid %s\n", id.c_str());
    if (!s.route(user)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving user name from CM.\n");
        answer(s, -1);
        return;
    }
    if (!tqwire::routeInt(s, type)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
        answer(s, -1);
        return;
    }
    if (id.length() == 0) {
        dprintfx(D_DAEMON, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_PROGRESS, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.c_str(), terminateTypeName(type));
    ScheddStep* ss = lockedStep(steps_, id, kTerminateTag, kTerminateTag);
    if (!ss) {
        dprintfx(D_PROGRESS, "TERMINATE_STEP: No ScheddStep found for step %s.\n", id.c_str());
        dprintfx(D_PROGRESS, "TERMINATE_STEP: Assuming step %s already removed.\n", id.c_str());
        // As for a remove, a missing step is answered with 1 and then reported to the central
        // manager as removed.
        answer(s, 1);
        removedStepNotice(id);
        return;
    }
    cancelNote(ss, user.c_str(), true);
    // No signal comes with this command, so null is passed on to the remove and vacate operations.
    terminateActions(ss, type, nullptr);
    release(ss, kTerminateTag);
    answer(s, 1);
}

// ---- hold commands (ScheddHold, 40) ------------------------------------------------------

void StepOrders::holdStep(ScheddStep* ss, int type) {
    // A null record, a record without a step and a job of another scheduler all end here without a
    // request.
    ZmStep* st = ss ? ss->step : nullptr;
    if (!st || !ownScheduler(st->job())) return;
    // The reference held across sendHoldCmd keeps the parameters alive until the call is over,
    // whether or not the transaction was queued.
    auto* parms = new TqHoldParms;
    parms->get_ref(TQ_FUNC);
    parms->steps.insert(ss->id);
    sendHoldCmd(parms, type);
    parms->rel_ref(TQ_FUNC);
}

// A job the schedd knows is judged by its scheduler. For an unknown one there is nothing to judge,
// so the command goes out if a central manager exists.
void StepOrders::holdJob(const std::string& jobId, int type) {
    bool send;
    if (ScheddJob* sj = steps_.trees().findJob(string(jobId.c_str()))) {
        send = ownScheduler(sj->job);
        // Only the decision is kept from the job, so its reference is given back before the
        // command is built.
        const int n = sj->rel_ref(TQ_FUNC);
        dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", TQ_FUNC, jobId.c_str(), n);
    } else {
        // An unset hook counts as no central manager, and nothing is sent.
        send = hooks.hasCentralManager && hooks.hasCentralManager();
    }
    if (!send) return;
    auto* parms = new TqHoldParms;
    parms->get_ref(TQ_FUNC);
    parms->jobs.insert(string(jobId.c_str()));
    sendHoldCmd(parms, type);
    parms->rel_ref(TQ_FUNC);
}

// Fills in what step and job holds have in common, then seals and queues the command. The caller
// has put the step or job id in already and keeps its own reference during the call.
void StepOrders::sendHoldCmd(TqHoldParms* parms, int type) {
    if (!parms) return;
    parms->holdType = type;
    parms->command = kHoldCommand;
    daemonUser(&parms->uid, &parms->userName);
    parms->time = static_cast<int>(time(nullptr));
    std::string why;
    // The seal is made after type, command, user and time are set. A failure is logged and the
    // command still goes to the queue.
    if (tq_daemon_seal(parms, &why) != 0)
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: The hold parameters carry no authenticity data: %s.\n", why.c_str());
    // The transaction is also given the first step's id; a hold for a whole job names no steps and
    // gives it an empty text.
    const std::string first = parms->steps.size() > 0 ? parms->steps[0].c_str() : "";
    auto* tx = new ScheddHoldOutboundTransaction(parms, first);
    if (hooks.queueToNegotiator) {
        hooks.queueToNegotiator(tx);
        return;
    }
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
}
