// The central manager's orders on one step and the schedd's hold commands:
//
//   JobFlags (4)      a new flag word and hold times (held, released),
//   JobPrio (5)       a new priority,
//   JobNotRun (65)    the step cannot run: it ends as Not Run,
//   JobRemove (6)     the step is removed, with who cancelled it,
//   JobTerminate (133) removed, vacated, or vacated onto a user or system
//                     hold, by its terminate type;
//
// and the hold commands the schedd itself sends the central manager
// (ScheddHold, 40): it never holds its own copy of a step, the central
// manager answers with the step's new flags (JobFlags).
//
// Each exchange reads its request from the stream, looks the step up with
// a reference, changes it under the step's write lock and answers after the
// lock is released.  The callers (the request handlers) hold the global
// control lock.
#pragma once

#include <functional>
#include <string>

#include "tqrapi/text/tqstring.h"

class OutboundTransAction;
class ScheddStep;
class ScheddSteps;
class TqHoldParms;
class TqStream;
class ZmStep;

class StepOrders {
public:
    // The kinds of a termination (the terminate type of JobTerminate).
    enum TerminateType {
        TERMINATE_REMOVE = 0,
        TERMINATE_VACATE = 1,
        TERMINATE_USER_HOLD = 2,
        TERMINATE_SYSTEM_HOLD = 3,
        TERMINATE_SIGNAL = 4
    };
    static const char* terminateTypeName(int type);
    // The hold kinds of a hold command.
    enum HoldType { HOLD_USER = 0, HOLD_SYSTEM = 1, HOLD_RELEASE = 3 };

    explicit StepOrders(ScheddSteps& steps) : steps_(steps) {}

    // The exchanges; `peerVersion` is the protocol version the central
    // manager announced (JobFlags reads as many hold times as it sends).
    void jobFlagsCommand(TqStream& s, int peerVersion);
    void jobPrioCommand(TqStream& s);
    void jobNotrunCommand(TqStream& s);
    void jobRemoveCommand(TqStream& s);
    void jobTerminateCommand(TqStream& s);

    // The pieces the external scheduler's signal shares (the caller holds
    // the step's write lock).  `terminate` picks the terminate texts.
    void cancelNote(ScheddStep* record, const std::string& user, bool terminate);
    void terminateActions(ScheddStep* record, int type, int* signal);
    // Asks the step's first machine to abort the checkpoint in progress and
    // marks the step to be removed at its end; a step without a machine is
    // removed at once.
    void checkpointAbort(ScheddStep* record);

    // The hold commands to the central manager.  Only jobs of the central
    // manager's own scheduling are held this way.
    void holdStep(ScheddStep* record, int type);
    void holdJob(const std::string& jobId, int type);
    // Fills the parameters (command 58, the daemon's user, the time, the
    // authenticity data) and queues ScheddHold; the caller keeps its
    // reference.
    void sendHoldCmd(TqHoldParms* parms, int type);

    // Set by ScheddSteps::wire; tests replace them.
    struct Hooks {
        // Writes the step to the job queue; negative on failure (errno set).
        std::function<int(ZmStep*)> store;
        // A request to the central manager's negotiator (owned by the queue).
        std::function<int(OutboundTransAction*)> queueToNegotiator;
        // The step's state as the registered schedulers hear of it: Hold (17)
        // or Idle (0) after a flag change.
        std::function<void(ScheddStep*, int state)> stateEvent;
        // Whether the daemon has a central manager.
        std::function<bool()> hasCentralManager;
        // Hands an order to the outbound queue of the step's machine `index`;
        // false when it was not queued (it is then the caller's).
        std::function<bool(ScheddStep*, int index, OutboundTransAction*)> queueToMachine;
    };
    Hooks hooks;

private:
    // The removed-step notice for a step the schedd does not hold.
    void removedStepNotice(const string& stepId);
    int store(ZmStep* step);

    ScheddSteps& steps_;
};
