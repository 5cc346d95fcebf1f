// The step's life in the schedd, from the central manager's start order to
// the job's end, in one place.
//
//   state/     the step states with their counters and entry actions
//              (StepStates), the status machine and its rule table
//              (StatusMachine), and the schedd's own settling of a step on a
//              machine it cannot hear from (ScheddForce);
//   StepStart  the start (JobStart, the move to Pending and to Running);
//   StepEnd    vacate, reject, resume, remove, hold;
//   JobEnd     completion, removal, the job's termination and history;
//   StepOrders the central manager's flags, priority, not-run, remove and
//              terminate orders, and the hold commands to it;
//   StepPreempt its preemption and resumption of a step;
//   StepModify its modify command;
//   outbound/  what goes out about a step: to the startds (StepRequests,
//              StartdRequests), to the central managers (StepReports, and
//              NegotiatorRequests for holds, reservations and recurring
//              jobs) and to an API job's process (ApiEvent).
//
// ScheddSteps owns them all.  The parts call each other through the hooks
// of the state classes and the request classes; wire() is the one place
// where those hooks are set, to these parts and to what the daemon offers
// through StepHost.  Nothing here reaches the daemon object itself.
#pragma once

#include <functional>

#include "schedd/steps/JobEnd.h"
#include "schedd/steps/StepEnd.h"
#include "schedd/steps/StepHost.h"
#include "schedd/steps/StepCkpt.h"
#include "schedd/steps/StepModify.h"
#include "schedd/steps/StepOrders.h"
#include "schedd/steps/StepPreempt.h"
#include "schedd/steps/StepStart.h"
#include "schedd/steps/outbound/StepReports.h"
#include "schedd/steps/state/ScheddForce.h"
#include "schedd/steps/state/StatusMachine.h"
#include "schedd/steps/state/StepStates.h"

class ScheddHierSender;
class ScheddHistory;
class ScheddTrees;

class ScheddSteps {
public:
    explicit ScheddSteps(ScheddTrees& trees) : trees_(trees) {}
    ScheddSteps(const ScheddSteps&) = delete;
    ScheddSteps& operator=(const ScheddSteps&) = delete;

    // The daemon's parts the step's life works with.
    struct Peers {
        StepHost& host;
        ScheddHierSender& hierSender;
        ScheddHistory& history;
    };
    // Sets every hook of the step's parts, once, before the daemon serves.
    void wire(const Peers& peers);
    // Takes back the hooks that the step requests and the start orders keep
    // for the whole process.
    void unwireProcessHooks();
    // A machine's status for the step through the status machine (the
    // caller holds the step's lock): what the read-back and the failure
    // reports of job commands hand over.
    std::function<void(StepMachine*, ScheddStep*)> statusCommand();

    ScheddStepStates& states() { return states_; }
    ScheddStatusMachine& statusMachine() { return statusMachine_; }
    ScheddStepReporter& reporter() { return reporter_; }
    ScheddForce& force() { return force_; }
    StepStart& start() { return start_; }
    StepEnd& end() { return end_; }
    JobEnd& jobEnd() { return jobEnd_; }
    // The central manager's orders on a step and the schedd's holds.
    StepOrders& orders() { return orders_; }
    // The central manager's preemption and resumption, and its modify
    // command.
    StepPreempt& preempt() { return preempt_; }
    StepModify& modify() { return modify_; }
    // The checkpoint orders and their results.
    StepCkpt& ckpt() { return ckpt_; }

    // What the parts reach through the wiring (set by wire()).
    ScheddTrees& trees() { return trees_; }
    StepHost& host() { return *host_; }
    ScheddHierSender& hierSender() { return *hierSender_; }
    ScheddHistory& history() { return *history_; }

private:
    ScheddTrees& trees_;
    StepHost* host_ = nullptr;
    ScheddHierSender* hierSender_ = nullptr;
    ScheddHistory* history_ = nullptr;

    ScheddStepStates states_;
    ScheddStatusMachine statusMachine_{states_};
    ScheddStepReporter reporter_;
    ScheddForce force_{states_};
    StepStart start_{*this};
    StepEnd end_{*this};
    JobEnd jobEnd_{*this};
    StepOrders orders_{*this};
    StepPreempt preempt_{*this};
    StepModify modify_{*this};
    StepCkpt ckpt_{*this};
};
