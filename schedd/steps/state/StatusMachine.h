// The step status machine: what a step does when one of its machines
// reports a new status.
//
// Every reader of machine statuses ends here: the startds' status reports
// (63 and the hierarchical form), start-up recovery, the failure reports of
// job commands and the schedd's own reports for startds it cannot reach.
// jobStatusCommand finds the reporting machine's index in the step's
// machine list and hands its status code to updateJobStatus, which looks the
// (step state, report, job kind) triple up in one table of rules and runs the
// rule's operations in order; then it ends co-scheduled partners, completes a
// pending drain and tells the registered schedulers of a changed state.
//
// fsmCheck is the transition filter the status reports apply before they
// touch the machine's status: it refuses the late running reports of a
// machine that has already reported its preemption.
//
// Callers hold the step's write lock.  Nothing here takes a tree lock; the
// operations behind the hooks take their own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "schedd/steps/state/StepStates.h"

class ScheddStatusMachine {
public:
    // What a rule does, in the order its operations are listed.
    enum class Op : uint8_t {
        None,
        Store,            // the reporting machine's status := arg (-1: the report)
        CopyMessages,     // the machine's messages to the step
        AppendSystemText, // "Talvoren" to the step's message text
        Complete,         // handleCompletion
        Remove,
        Vacate,
        Reject,
        ToRejectPending, // the step to Reject Pending
        ToResumePending, // the step to Resume Pending
        MarkRunning,
        TryToEnqueue,
        SwitchToStarting, // machines at 1 to 2, then the report as Starting takes it
        Resume,
        SwitchToPreempted,
    };
    // Which jobs a rule applies to.
    enum class Kind : uint8_t { Any, Interactive, NotInteractive, Batch /* kind 0 */ };

    struct Action {
        Op op = Op::None;
        int arg = 0;
    };
    struct Rule {
        uint32_t states;  // bit s: step state s
        uint32_t reports; // bit c: machine status c
        Kind kind;
        Action ops[3];
    };

    // The table, searched in order; the first rule that matches is run.
    static std::span<const Rule> rules();
    // The first rule for the triple, or null (the report changes nothing).
    static const Rule* ruleFor(int stepState, int report, int jobKind);

    // 0 when the transition is refused, 1 otherwise.
    static int fsmCheck(int stepState, int currentStatus, int receivedStatus);

    // The step's operations (StepStart, StepEnd, JobEnd), set by
    // ScheddSteps::wire (unset: skipped, logged).
    struct Hooks {
        std::function<void(ScheddStep*)> markStepRunning;
        std::function<void(ScheddStep*)> removeStep;
        std::function<void(ScheddStep*)> vacateStep;
        std::function<void(ScheddStep*, int index)> rejectStep;
        std::function<void(ScheddStep*)> resumeStep;
        std::function<void(ScheddStep*, int state)> completeStep;
        std::function<void(ScheddStep*, int state)> terminateCoscheduleSteps;
        // A pending drain may be complete now.
        std::function<void()> drainCheck;
        // The step's state changed: the event for the registered schedulers.
        std::function<void(ScheddStep*, int newState, int report)> stateChanged;
    };

    explicit ScheddStatusMachine(ScheddStepStates& states) : states_(states) {}

    // The step's status for `machine` through the state machine.
    void jobStatusCommand(const string& machine, ScheddStep* ss);
    // Status `report` of machine `index`; answers 1.
    int updateJobStatus(ScheddStep* ss, int report, int index);
    void handleCompletion(ScheddStep* ss);
    // The schedd's own report for a machine it cannot reach, from a request
    // being purged: takes the step's write lock unless this thread purges
    // the step's requests under it (ScheddPurgeScope).
    int purgeStatus(ScheddStep* ss, int report, int index);

    Hooks hooks;

private:
    void run(const Rule& r, ScheddStep* ss, int report, int index);
    void switchToStarting(ScheddStep* ss, int report, int index);
    void copyMessages(ScheddStep* ss, int index);

    ScheddStepStates& states_;
};
