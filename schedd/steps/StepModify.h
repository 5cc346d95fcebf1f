// The central manager's modify command (JobModify, 35): the changes a user
// asked for on job steps, applied to the schedd's copy of each named step
// and stored with it in the job queue.  A wall-clock extension under a gang
// or API scheduler also goes to the startd of the step's primary machine
// (ExtendWallClockLimits, 35).  Nothing is answered.
//
// The whole request is checked before a step is touched: every kind word's
// option bits (extend the hard limit, the soft limit, the central manager
// runs a gang or API scheduler) are collected first and hold for every
// change of every step, and a request with fewer values than changes, or a
// value that cannot be read as its kind's, changes nothing.
//
// The caller holds the global control lock; one step's write lock is held
// at a time, from its first change to its job queue write.
#pragma once

#include <functional>

class OutboundTransAction;
class ScheddStep;
class ScheddSteps;
class TqModifyParms;
class TqStream;
class ZmStep;

class StepModify {
public:
    // The change kinds this schedd applies.
    enum Kind {
        KIND_WALL_CLOCK = 3,     // 64-bit minutes added to the limits the bits name
        KIND_CLASS = 4,          // class name
        KIND_ACCOUNT = 5,        // account number
        KIND_PREEMPTABLE = 6,    // integer, nonzero preemptable
        KIND_FLAG = 12,          // integer: the step variables' flag 0x10
        KIND_CLUSTER_OPTION = 16 // text; "scale_across" marks the step
    };

    explicit StepModify(ScheddSteps& steps) : steps_(steps) {}

    // Reads one routed modify request and applies it; false when the
    // request could not be read (nothing changed).
    bool jobModifyCommand(TqStream& s);
    // Applies a request that was read.  False when it was refused whole
    // (nothing changed).
    bool apply(TqModifyParms& parms);

    struct Hooks {
        // Writes the step to the job queue; negative on failure.
        std::function<int(ZmStep*)> store;
        // A request to the startd of the step's machine `index`; false when
        // no queue took it.
        std::function<bool(ScheddStep*, int index, OutboundTransAction*)> queueToMachine;
    };
    Hooks hooks;

private:
    struct Options {
        bool hard = false;
        bool soft = false;
        bool gangOrApi = false;
    };
    void applyKind(ScheddStep* ss, int kind, TqModifyParms& parms, int index, const Options& o);
    void extendWallClock(ScheddStep* ss, long long minutes, const Options& o);

    ScheddSteps& steps_;
};
