// The central manager's preemption of a step and its resumption:
//
//   JobPreempt (95)  the step makes room for another: Preempt Pending,
//   JobResume (96)   the step gets its machines back: Resume Pending,
//
// and the orders to the step's startds that follow each.  The startds'
// later status reports (the status machine) complete the change: every
// machine preempted makes the step Preempted, and the central manager hears
// of it; a running report after a resume makes it Running again.
//
// Each exchange reads its request, acknowledges it at once with 1 (the
// acknowledgement says the request arrived, not that it was carried out)
// and then runs its sequence.  A step the schedd does not hold is reported
// to the central manager as removed.  The callers hold the global control
// lock.
//
// The sequences are the one place where a preemption or a resumption
// changes a step: the external scheduler's preempt and resume requests run
// them too.
#pragma once

#include <functional>
#include <string>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqstring.h"

class OutboundTransAction;
class ScheddStep;
class ScheddSteps;
class TqStream;
class ZmStep;

class StepPreempt {
public:
    // Steps in these states are neither preempted nor resumed: Idle,
    // Complete Pending, Remove Pending, Vacate Pending, Completed, Removed.
    static bool refused(int state);
    // The startd protocol version above which one hierarchical message
    // carries the order to all the step's machines; at or below it each
    // machine gets a request of its own.
    static constexpr int kHierarchicalAbove = 139;

    explicit StepPreempt(ScheddSteps& steps) : steps_(steps) {}

    void jobPreemptCommand(TqStream& s);
    void jobResumeCommand(TqStream& s);

    // The sequences.  The caller holds one reference on `ss`; the sequence
    // takes the step's write lock and releases the lock and that reference
    // (under `tag`) before it returns, whatever it decided.
    // Preempt: the adapter-preemptable flag is set first (a refused step
    // keeps it in memory only); a step outside the refused states goes to
    // Preempt Pending, an interactive job's process is told, the startds are
    // ordered, the preempting step and the time are kept and the step is
    // written to the job queue.
    //
    // What became of the step: DONE (pending, its startds ordered), REFUSED
    // (its state or the caller's check refused it) or NO_MESSAGE (the
    // hierarchical message could not be made: the step stays pending and is
    // not written).  The external scheduler's requests answer with it.
    enum Result { DONE, REFUSED, NO_MESSAGE };
    // A check the caller adds after the state test and before the change:
    // true refuses the step (the check logs why).
    using Check = std::function<bool(ScheddStep*)>;
    Result preemptStep(ScheddStep* ss, const std::string& preemptingStep, int adapterPreemptable, const char* tag,
                       const Check& check = {});
    // Resume: Resume Pending, the startds ordered, the preempting step
    // cleared (the preempt time stays), the step written.
    Result resumeStep(ScheddStep* ss, const char* tag);
    // The notice for a step the schedd does not hold: it is removed as far
    // as the central manager is concerned.  `prefix` opens the log line
    // ("PREEMPT", "RESUME"); null: the caller logged its own.
    void removedStepNotice(const std::string& stepId, const char* prefix);

    // Set by ScheddSteps::wire; tests replace them.
    struct Hooks {
        // Writes the step to the job queue; negative on failure.
        std::function<int(ZmStep*)> store;
        // A request to the central manager (owned by the queue).
        std::function<int(OutboundTransAction*)> queueToNegotiator;
        // A request to the startd of the step's machine `index`; false when
        // no queue took it (it was dropped).
        std::function<bool(ScheddStep*, int index, OutboundTransAction*)> queueToMachine;
        // One job command for all `destinations` down the startd tree
        // (95 or 96; the adapter flag as received, kept for 95 only); false
        // when the message could not be made.
        std::function<bool(const std::string& stepId, int command, const Vector<string>& destinations,
                           int adapterPreemptable)>
            sendHierCmd;
        // The step's state to an interactive job's process.
        std::function<void(ScheddStep*)> tellAPI;
    };
    Hooks hooks;

private:
    // The orders of one command (95 or 96) to every machine of the step, on
    // the path its startds' protocol version chooses.  The caller holds the
    // step's write lock.
    // False when the hierarchical message could not be made (logged).
    bool orderStartds(ScheddStep* ss, int command, int adapterPreemptable, const char* prefix, const char* fn);
    void store(ScheddStep* ss, const char* fn);

    ScheddSteps& steps_;
};
