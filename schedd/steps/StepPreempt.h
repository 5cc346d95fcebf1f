// The preemption of a step and its resumption: the step's move to Preempt
// Pending (21) or Resume Pending (22), the orders to its startds and the
// step's record in the job queue; and the notice for a step the schedd
// does not hold.  The central manager's JobPreempt and JobResume and the
// external scheduler's JobControlPreempt and JobControlResumeCmd share them.
//
// The orders go one of two ways: to startds of protocol version 140 and
// later as one hierarchical job command down the tree of the step's
// machines; to older ones as one request per machine on that machine's
// queue.  The step's machines' later status reports complete the move
// (the status machine).
#pragma once

#include <functional>

#include "tqrapi/text/tqstring.h"

class HierarchicalCommunique;
class ScheddStep;
class ScheddSteps;
class ZmStep;

class StepPreemption {
public:
    enum Result {
        DONE,      // the step is pending and its startds are ordered
        REFUSED,   // its state, or a check of the caller, refused it; unchanged
        NO_MESSAGE // the hierarchical message could not be made; the step stays pending
    };
    // A check the caller adds before the step's state changes: true refuses
    // the step (the check logs why).
    using Check = std::function<bool(ScheddStep*)>;

    explicit StepPreemption(ScheddSteps& steps) : steps_(steps) {}

    // The caller found the step (one reference); the sequence takes the
    // step's write lock and gives back the lock and the reference (`tag`)
    // on every path.
    Result preempt(ScheddStep* record, const string& preemptingStepId, int adapterPreemptable, const char* tag,
                   const Check& check = {});
    Result resume(ScheddStep* record, const char* tag);

    // The removed-step notice to the central manager for a step the schedd
    // does not hold, after the log line `text` (a format of the step id;
    // null: none).
    void removedStepNotice(const string& stepId, const char* text);

    // The step's startd protocol version: the lowest its machines last
    // announced (a machine that announced none counts as this release's).
    static int stepMachineVersion(ZmStep& step);
    // Makes the hierarchical message of an order; tests make it fail.
    static std::function<HierarchicalCommunique*()> makeCommunique;

private:
    // The orders to the step's startds; false when the message could not be
    // made.  `command` 95 or 96.
    bool orderStartds(ScheddStep* record, int command, int adapterPreemptable, const char* fn);

    ScheddSteps& steps_;
};
