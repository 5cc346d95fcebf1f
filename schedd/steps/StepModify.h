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
#include <string>
#include <utility>
#include <vector>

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
        KIND_CPUS = 1,            // 64-bit: every task's "ConsumableCpus"
        KIND_MEMORY = 2,          // 64-bit: every task's "ConsumableMemory"
        KIND_WALL_CLOCK = 3,      // 64-bit minutes added to the limits the bits name
        KIND_CLASS = 4,           // class name
        KIND_ACCOUNT = 5,         // account number
        KIND_PREEMPTABLE = 6,     // integer, nonzero preemptable
        KIND_SETTING = 7,         // integer kept with its previous value
        KIND_SIZE = 8,            // integer size request
        KIND_SHAPE = 9,           // text "AxBxC": shape request
        KIND_OPTION = 10,         // integer option
        KIND_NAME = 11,           // text name request
        KIND_FLAG = 12,           // integer: the step variables' flag 0x10
        KIND_TASK_RESOURCES = 14, // text "NAME(N) ...": every task's requirements
        KIND_NODE_RESOURCES = 15, // text: every node's requirements
        KIND_CLUSTER_OPTION = 16  // text; "scale_across" marks the step
    };
    // "NAME(N) NAME(N) ..." as requirements; false (nothing given back) for
    // a text of another form.  An empty text is no requirement.
    static bool parseResources(const char* text, std::vector<std::pair<std::string, unsigned long long>>* out);
    // "AxBxC" (or with commas) as three dimensions of 0 or more.
    static bool parseDimension(const char* text, int out[3]);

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
    void consumable(ScheddStep* ss, const char* name, long long amount);
    void resources(ScheddStep* ss, bool nodes, const char* text);

    ScheddSteps& steps_;
};
