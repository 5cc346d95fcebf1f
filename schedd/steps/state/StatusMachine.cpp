/*
 * Turns a status report from one machine into changes of the whole step. A report enters through
 * jobStatusCommand or purgeStatus, and updateJobStatus picks the first matching row of kRules for
 * it. run then carries out the row's operations in order: they write machine statuses, move the
 * step through states_ or call the hooks. Later operations read what earlier ones wrote, so the
 * order within a row matters as much as the order of the rows. The work relies on the step's write
 * lock, which purgeStatus takes itself when its thread is not already purging that step.
 */
#include "schedd/steps/state/StatusMachine.h"

#include <cstring>
#include <string>

#include "tqrapi/job/Status.h"
#include "tqrapi/log/dprintf.h"

namespace {

using Op = ScheddStatusMachine::Op;
using Kind = ScheddStatusMachine::Kind;
using Rule = ScheddStatusMachine::Rule;

// The shift is defined for 0 to 31 alone. Table constants are checked at compile time; run-time
// values must be range-checked first, as ruleFor does.
constexpr uint32_t bit(int n) { return 1u << n; }
template <class... T>
constexpr uint32_t bits(T... n) {
    // Folds the single bits into one mask: bits(2, 3) gives 4 | 8 = 12, and testing it against
    // bit(3) = 8 matches.
    return (bit(n) | ...);
}

// Step states.
constexpr uint32_t IDLE = bits(Step::IDLE, Step::IDLE2);
constexpr uint32_t PENDING = bit(Step::PENDING);
constexpr uint32_t STARTING = bit(Step::STARTING);
constexpr uint32_t RUNNING = bit(Step::RUNNING);
constexpr uint32_t COMPLETE_PENDING = bit(Step::COMPLETE_PENDING);
constexpr uint32_t REJECT_PENDING = bit(Step::REJECT_PENDING);
constexpr uint32_t REMOVE_PENDING = bit(Step::REMOVE_PENDING);
constexpr uint32_t VACATE_PENDING = bit(Step::VACATE_PENDING);
constexpr uint32_t PREEMPTED = bit(Step::PREEMPTED);
constexpr uint32_t PREEMPT_PENDING = bit(Step::PREEMPT_PENDING);
constexpr uint32_t RESUME_PENDING = bit(Step::RESUME_PENDING);
// The states whose handlers take the end reports alike.
constexpr uint32_t ENDING =
    PENDING | STARTING | RUNNING | COMPLETE_PENDING | PREEMPTED | PREEMPT_PENDING | RESUME_PENDING;

// Machine reports (Status codes).
// A machine that has started the step.
constexpr uint32_t STARTED = bits(Status::RUNNING_FIRST, Status::RUNNING);
// A machine that still holds the step: waiting, ready, started or preempted.
constexpr uint32_t HOLDING =
    bits(Status::PENDING, Status::READY, Status::RUNNING_FIRST, Status::RUNNING, Status::PREEMPTED);

// The operations.
constexpr ScheddStatusMachine::Action store(int c) { return {Op::Store, c}; }
// For a row that covers several reports and so cannot name one constant to store; run puts the
// received report in place of -1.
constexpr ScheddStatusMachine::Action storeReport() { return {Op::Store, -1}; }
// The argument stays 0 because run reads it for Store and for no other operation.
constexpr ScheddStatusMachine::Action op(Op o) { return {o, 0}; }
constexpr auto COPY = op(Op::CopyMessages);
constexpr auto COMPLETE = op(Op::Complete);
constexpr auto REMOVE = op(Op::Remove);
constexpr auto VACATE = op(Op::Vacate);
constexpr auto REJECT = op(Op::Reject);

// Since the first match wins, a narrow row must stand before the wider one it overlaps:
// Interactive rows before the Any rows for the same report, and the Running row for
// REMOVED_BY_SYSTEM before the ENDING row that also contains Running. Swapped, the narrow row
// would be dead. For example, REJECT on a Pending step of kind 0 passes over the Interactive row
// and takes the next: the machine goes to NONE, the step to Reject Pending, then the reject hook
// runs.
constexpr Rule kRules[] = {
    // Idle: no machine status is stored.
    {IDLE, bit(Status::REMOVE), Kind::Any, {REMOVE}},
    {IDLE, bits(Status::REJECT, Status::IDLE), Kind::Interactive, {REMOVE}},

    {PENDING, bit(Status::READY), Kind::Interactive, {store(Status::READY), op(Op::MarkRunning)}},
    {PENDING, bit(Status::READY), Kind::Any, {store(Status::READY), op(Op::TryToEnqueue)}},
    {PENDING, STARTED, Kind::Any, {op(Op::SwitchToStarting)}},

    {STARTING, STARTED, Kind::Any, {store(Status::RUNNING), op(Op::MarkRunning)}},

    {RUNNING, bit(Status::REMOVED_BY_SYSTEM), Kind::Any, {op(Op::AppendSystemText), store(Status::REMOVE), REMOVE}},

    {COMPLETE_PENDING, HOLDING, Kind::Any, {COMPLETE}},

    {REJECT_PENDING, HOLDING, Kind::Any, {REJECT}},
    {REJECT_PENDING, bit(Status::COMPLETE), Kind::Any, {store(Status::NONE), REJECT}},
    {REJECT_PENDING, bits(Status::REJECT, Status::IDLE), Kind::Interactive, {COPY, store(Status::REMOVE), REMOVE}},
    {REJECT_PENDING, bits(Status::REJECT, Status::IDLE), Kind::Any, {store(Status::NONE), REJECT}},
    {REJECT_PENDING, bits(Status::REMOVE, Status::REMOVED_BY_SYSTEM), Kind::Any, {store(Status::REMOVE), REMOVE}},
    {REJECT_PENDING, bit(Status::VACATED), Kind::Interactive, {COPY, REMOVE}},
    {REJECT_PENDING, bit(Status::VACATED), Kind::Any, {REJECT}},

    // No messages are copied while the removal is under way.
    {REMOVE_PENDING, HOLDING | bit(Status::VACATED), Kind::Any, {REMOVE}},
    {REMOVE_PENDING,
     bits(Status::COMPLETE, Status::REJECT, Status::REMOVE, Status::IDLE, Status::REMOVED_BY_SYSTEM),
     Kind::Any,
     {store(Status::REMOVE), REMOVE}},

    {VACATE_PENDING, HOLDING, Kind::Any, {VACATE}},
    {VACATE_PENDING,
     bits(Status::COMPLETE, Status::REJECT, Status::IDLE),
     Kind::Interactive,
     {COPY, store(Status::REMOVE), REMOVE}},
    {VACATE_PENDING, bits(Status::COMPLETE, Status::REJECT, Status::IDLE), Kind::Any, {store(Status::NONE), VACATE}},
    {VACATE_PENDING, bits(Status::REMOVE, Status::REMOVED_BY_SYSTEM), Kind::Any, {store(Status::REMOVE), REMOVE}},
    {VACATE_PENDING, bit(Status::VACATED), Kind::Interactive, {COPY, REMOVE}},
    {VACATE_PENDING, bit(Status::VACATED), Kind::Any, {VACATE}},

    {PREEMPTED, bits(Status::PENDING, Status::READY), Kind::Any, {storeReport(), op(Op::ToResumePending)}},
    {PREEMPTED, STARTED, Kind::Any, {store(Status::RUNNING), op(Op::ToResumePending), op(Op::Resume)}},

    {PREEMPT_PENDING, bit(Status::READY), Kind::Batch, {store(Status::READY), op(Op::TryToEnqueue)}},
    {PREEMPT_PENDING, bit(Status::PREEMPTED), Kind::Any, {store(Status::PREEMPTED), op(Op::SwitchToPreempted)}},

    {RESUME_PENDING, bits(Status::PENDING, Status::READY), Kind::Any, {storeReport(), op(Op::Resume)}},
    {RESUME_PENDING, STARTED, Kind::Any, {store(Status::RUNNING), op(Op::Resume)}},

    // The end reports of the active states (Running takes REMOVED_BY_SYSTEM above).
    {ENDING, bit(Status::COMPLETE), Kind::Any, {store(Status::COMPLETE), COMPLETE}},
    {ENDING, bit(Status::REJECT), Kind::Interactive, {COPY, store(Status::REMOVE), REMOVE}},
    {ENDING, bit(Status::REJECT), Kind::Any, {store(Status::NONE), op(Op::ToRejectPending), REJECT}},
    {ENDING, bit(Status::REMOVE), Kind::Interactive, {COPY, store(Status::REMOVE), REMOVE}},
    {ENDING, bit(Status::REMOVE), Kind::Any, {store(Status::REMOVE), REMOVE}},
    {ENDING, bit(Status::VACATED), Kind::Interactive, {COPY, REMOVE}},
    {ENDING, bit(Status::VACATED), Kind::Any, {VACATE}},
    {ENDING, bit(Status::IDLE), Kind::Interactive, {COPY, store(Status::REMOVE), REMOVE}},
    {ENDING, bit(Status::IDLE), Kind::Any, {store(Status::NONE), VACATE}},
    {ENDING, bit(Status::REMOVED_BY_SYSTEM), Kind::Any, {store(Status::REMOVE), REMOVE}},
};

// The transition filter's refused triples: step state, the machine's
// current status, the received status.
constexpr int kInvalids[][3] = {
    {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::RUNNING},
    {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::RUNNING_FIRST},
};

// The job kinds told apart are 1 (interactive) and 0 (batch). A job of kind 2 would match Any and
// NotInteractive, but neither of the other two.
bool kindMatches(Kind k, int jobKind) {
    switch (k) {
        case Kind::Any: return true;
        case Kind::Interactive: return jobKind == 1;
        case Kind::NotInteractive: return jobKind != 1;
        case Kind::Batch: return jobKind == 0;
    }
    // Reached for a value outside the enumerators; such a rule applies to no job.
    return false;
}

// A step without a job counts as kind 0, so the batch rules apply to it and the interactive ones
// do not.
int jobKindOf(ScheddStep* ss) {
    Job* j = ss && ss->step ? ss->step->job() : nullptr;
    return j ? j->kind : 0;
}

// The caller must have checked ss->step. A step that has no step variables counts as not
// co-scheduled.
bool coscheduled(ScheddStep* ss) {
    StepVars* v = ss->step->stepVarsIfAny();
    return v && (v->flags & 0x20) != 0;
}

// Skips empty slots and returns the first match. Names go through Machine::nameCompare rather than
// plain string equality, so its idea of equal names decides.
int indexOf(ScheddStep* ss, const string& machine) {
    for (int i = 0; i < ss->machineCount(); ++i)
        if (ss->machines[i] && Machine::nameCompare(ss->machines[i]->name.c_str(), machine.c_str()) == 0) return i;
    return -1;
}

} // namespace

std::span<const Rule> ScheddStatusMachine::rules() { return kRules; }

// The range test comes before bit(), because shifting a 32-bit value by a negative count or by 32
// and more is undefined. The pointer returned refers to the static table and stays valid.
const Rule* ScheddStatusMachine::ruleFor(int stepState, int report, int jobKind) {
    if (stepState < 0 || stepState > 31 || report < 0 || report > 31) return nullptr;
    for (const Rule& r : kRules)
        if ((r.states & bit(stepState)) && (r.reports & bit(report)) && kindMatches(r.kind, jobKind)) return &r;
    return nullptr;
}

// currentStatus must be read before the report overwrites it. For a Preempt Pending step, a
// machine at PREEMPTED that reports RUNNING gives 0; the same report from a machine still at READY
// gives 1. Triples that are not listed pass.
int ScheddStatusMachine::fsmCheck(int stepState, int currentStatus, int receivedStatus) {
    for (const auto& t : kInvalids)
        if (t[0] == stepState && t[1] == currentStatus && t[2] == receivedStatus) return 0;
    return 1;
}

// Takes no status code: the new status must already stand in the step's entry for the machine,
// from which it is read below.
void ScheddStatusMachine::jobStatusCommand(const string& machine, ScheddStep* ss) {
    if (!ss || !ss->step) return;
    const string id = ss->id;
    Status* status = ss->step->machineStatus(machine);
    if (!status) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n", id.c_str(),
                 machine.c_str());
        return;
    }
    status->unprocessed = 0;
    // The first machine with a start date sets the step's, and later reports leave it alone.
    // enqueueStep puts it back to 0 when the step returns to idle, so the next run gets its own
    // date.
    if (ss->step->startDate == 0 && status->startDate > 0) ss->step->startDate = status->startDate;
    const int i = indexOf(ss, machine);
    if (i < 0) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n", id.c_str(),
                 machine.c_str());
        return;
    }
    // Keeps the record's pointer in line with the entry just looked up. The size test is needed
    // because this array can be shorter than the machine list.
    if (static_cast<int>(ss->machineStatus.size()) > i) ss->machineStatus[i] = status;
    updateJobStatus(ss, status->state(), i);
}

// The answer is 1 on every path, so a caller cannot tell from it whether a rule matched.
int ScheddStatusMachine::updateJobStatus(ScheddStep* ss, int report, int index) {
    if (!ss || !ss->step) return 1;
    ZmStep* s = ss->step;
    StepMachine* m = index >= 0 && index < ss->machineCount() ? ss->machines[index] : nullptr;
    if (dprintf_flag_is_set(D_PROGRESS)) {
        Status* st = m ? s->machineStatus(m->name) : nullptr;
        const std::string code = std::to_string(report);
        dprintfx(D_PROGRESS,
                 "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%s).\n",
                 ss->id.c_str(), s->stateName(), m ? m->name.c_str() : "unknown", st ? st->stateName() : code.c_str());
    }
    // Read before the rule runs, since its operations may move the step; the partner test and the
    // change test below both need the state the report found.
    const int old = s->state();
    // Without a matching rule the steps below still run. An idle co-scheduled batch step that gets
    // REJECT changes nothing itself, yet its partners are ended.
    if (const Rule* r = ruleFor(old, report, jobKindOf(ss))) run(*r, ss, report, index);

    // Co-scheduled partners go with the step.
    const bool early =
        (old >= Step::IDLE && old <= Step::RUNNING) || (old >= Step::PREEMPTED && old <= Step::RESUME_PENDING);
    // A reject and an idle report both reach the partners as IDLE, a remove as REMOVE. Other
    // reports, such as COMPLETE or VACATED, leave the partners alone.
    if (coscheduled(ss) && early && hooks.terminateCoscheduleSteps) {
        if (report == Status::REJECT || report == Status::IDLE)
            hooks.terminateCoscheduleSteps(ss, Status::IDLE);
        else if (report == Status::REMOVE)
            hooks.terminateCoscheduleSteps(ss, Status::REMOVE);
    }
    // Stands before the early return so that the drain is checked even when the step's state did
    // not change.
    if (hooks.drainCheck) hooks.drainCheck();
    // A report that settles one machine while the step waits for others ends here without an
    // event. The READY of the first of two machines, for instance, is stored, but tryToEnqueue
    // does not move the step yet.
    if (s->state() == old) return 1;
    dprintfx(D_DAEMON, "Send TQR_JOB_STEP_STATE_CHANGE_EVENT for step %s, the new state is %s.\n", ss->id.c_str(),
             s->stateName());
    // Sent after the whole rule has run, so the event carries the final state. A rule that passes
    // through Resume Pending and goes on from there causes one event here, not two.
    if (hooks.stateChanged) hooks.stateChanged(ss, s->state(), report);
    return 1;
}

int ScheddStatusMachine::purgeStatus(ScheddStep* ss, int report, int index) {
    static const char* fn = TQ_FUNC;
    if (!ss) return 1;
    // Only the thread that purges the step under its lock runs without
    // taking it; a request dropped on any other thread waits for the lock.
    if (ScheddPurgeScope::heldHere(ss)) return updateJobStatus(ss, report, index);
    // The scope is compared by step, so a thread that is purging one step still takes the lock of
    // another.
    ss->Lock(fn);
    const int rc = updateJobStatus(ss, report, index);
    ss->UnLock(fn);
    return rc;
}

// A row stores the machine's status before the operation that judges it. With COMPLETE stored
// after handleCompletion instead, the last machine to finish would still look unfinished and the
// step would stay open.
void ScheddStatusMachine::run(const Rule& r, ScheddStep* ss, int report, int index) {
    auto missing = [ss](const char* what) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Step %s: no %s operation in this schedd; the report is not acted on further.\n",
                 ss->id.c_str(), what);
    };
    for (const Action& a : r.ops) {
        switch (a.op) {
            // Rows with fewer than three operations are filled up with None, which ends them.
            case Op::None: return;
            case Op::Store: ss->requeueOnMachine(index, a.arg < 0 ? report : a.arg); break;
            case Op::CopyMessages: copyMessages(ss, index); break;
            case Op::AppendSystemText: ss->step->messages(string("Talvoren")); break;
            case Op::Complete: handleCompletion(ss); break;
            case Op::Remove: hooks.removeStep ? hooks.removeStep(ss) : missing("remove"); break;
            case Op::Vacate: hooks.vacateStep ? hooks.vacateStep(ss) : missing("vacate"); break;
            case Op::Reject: hooks.rejectStep ? hooks.rejectStep(ss, index) : missing("reject"); break;
            // Goes before Reject so that the hook finds the step in Reject Pending. Entering that
            // state also raises reject_count in enqueueStep. Later rejects from other machines
            // match the Reject Pending rows, which lack this operation and so do not raise it
            // again.
            case Op::ToRejectPending: states_.requeueStep(ss, Step::REJECT_PENDING); break;
            case Op::ToResumePending: states_.requeueStep(ss, Step::RESUME_PENDING); break;
            case Op::MarkRunning: hooks.markStepRunning ? hooks.markStepRunning(ss) : missing("mark running"); break;
            case Op::TryToEnqueue: states_.tryToEnqueue(ss); break;
            case Op::SwitchToStarting: switchToStarting(ss, report, index); break;
            case Op::Resume: hooks.resumeStep ? hooks.resumeStep(ss) : missing("resume"); break;
            case Op::SwitchToPreempted: states_.switchToPreempted(ss); break;
        }
    }
}

// One machine already runs while the step is still Pending, so its other waiting machines are
// taken as ready. With statuses PENDING, PENDING and a running report at index 2, the first two
// become READY, then the Starting rule stores RUNNING at 2 and marks the step running. The step's
// own state is not set to Starting here; the lookup is simply given that state.
void ScheddStatusMachine::switchToStarting(ScheddStep* ss, int report, int index) {
    for (int k = 0; k < ss->machineCount(); ++k) {
        StepMachine* m = ss->machines[k];
        Status* st = m ? ss->step->machineStatus(m->name) : nullptr;
        if (st && st->state() == Status::PENDING) ss->requeueOnMachine(k, Status::READY);
    }
    // The report as a Starting step takes it (never Pending again: no loop).
    if (const Rule* r = ruleFor(Step::STARTING, report, jobKindOf(ss))) run(*r, ss, report, index);
}

// The rows list this before the removal, so the machine's explanation is on the step when the
// remove hook runs. An index out of range or a machine without a status copies nothing.
void ScheddStatusMachine::copyMessages(ScheddStep* ss, int index) {
    StepMachine* m = index >= 0 && index < ss->machineCount() ? ss->machines[index] : nullptr;
    Status* st = m ? ss->step->machineStatus(m->name) : nullptr;
    if (!st) return;
    for (int k = 0; k < st->messages.size(); ++k) ss->step->messages(st->messages[k]);
}

// Runs again for later reports until all machines are done, so its parts must bear repetition.
void ScheddStatusMachine::handleCompletion(ScheddStep* ss) {
    ZmStep* s = ss->step;
    const int n = ss->machineCount();
    StepMachine* first = n > 0 ? ss->machines[0] : nullptr;
    Status* st0 = first ? s->machineStatus(first->name) : nullptr;
    const bool firstDone = st0 && st0->state() == Status::COMPLETE;
    // The step's exit code comes from machine 0 alone; the exit codes of the other machines are
    // not used.
    if (firstDone) s->exitCode = st0->exitStatus;
    // The state test makes this happen once: the requeue sets Complete Pending, and the next
    // report skips the block. The code below still runs in the same call, so a one-machine step
    // can pass through Complete Pending and finish at once.
    if (s->jobType == 1 && firstDone && s->state() != Step::COMPLETE_PENDING) {
        dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n", ss->id.c_str(),
                 n - 1);
        if (states_.hooks.sendCommands) states_.hooks.sendCommands(ss, 89);
        states_.requeueStep(ss, Step::COMPLETE_PENDING);
    }
    // With no machines the loop does not run, and the step counts as done.
    bool allDone = true;
    for (int i = 0; i < n; ++i) {
        StepMachine* m = ss->machines[i];
        Status* st = m ? s->machineStatus(m->name) : nullptr;
        const int c = st ? st->state() : -1;
        // Machines at NONE or REMOVE have nothing left to report and are settled as COMPLETE. With
        // COMPLETE, NONE, RUNNING the second becomes COMPLETE and the third holds the step back
        // until its own report calls this again. The loop goes on after an unfinished machine so
        // that those behind it are settled too.
        if (c == Status::NONE || c == Status::REMOVE)
            ss->requeueOnMachine(i, Status::COMPLETE);
        else if (c != Status::COMPLETE)
            allDone = false;
    }
    if (!allDone) return;
    // A pending vacate wins over completion even though all machines are done; the return keeps
    // the step from being completed as well.
    if (s->vacateFlag || s->vacateOnCompletion) {
        if (hooks.vacateStep) hooks.vacateStep(ss);
        return;
    }
    if (hooks.completeStep) hooks.completeStep(ss, Step::COMPLETED);
}
