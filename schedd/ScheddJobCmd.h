// The schedd's hierarchical job command and what its failure report needs
// of the daemon.
//
// Every job command the class library builds in the schedd is a
// ScheddJobCmd (the daemon installs allocScheddJobCmd as HierJobCmd's
// _allocFcn): the one the schedd sends, and the one decoded from a failure
// report (102).  Its reportFailure makes the step's bookkeeping catch up
// with the nodes that did not get the command: a remove is forced, a
// verification given up, a vacate or completion run through the status
// machine.
#pragma once

#include <functional>
#include <string>

#include "tqrapi/job/HierOrders.h"

class ScheddStep;
class ScheddStepStates;
class ScheddTrees;
class StepMachine;

// The daemon's side of a failure report.  Called with the step's write
// lock held (except findStep).
class ScheddHierHost {
public:
    virtual ~ScheddHierHost() = default;
    // The step record with one step reference for the caller, or null.
    virtual ScheddStep* findStep(const string& id, const char* tag) = 0;
    // The startd of host `index` never verified the step.
    virtual void noVerification(ScheddStep* ss, int index) = 0;
    // Removes the step on host `index` as if its startd had reported it.
    virtual void forceRemove(ScheddStep* ss, int index) = 0;
    // Runs the machine's (changed) status through the status machine.
    virtual void jobStatusCommand(StepMachine* m, ScheddStep* ss) = 0;
};

// A host made of the schedd's model: the step tree, the step states'
// noVerification and forceRemove hook, and a status function (an unset
// function or hook is skipped).
class ScheddHierStates : public ScheddHierHost {
public:
    ScheddHierStates(ScheddTrees& trees, ScheddStepStates& states) : trees_(trees), states_(states) {}
    ScheddStep* findStep(const string& id, const char* tag) override;
    void noVerification(ScheddStep* ss, int index) override;
    void forceRemove(ScheddStep* ss, int index) override;
    void jobStatusCommand(StepMachine* m, ScheddStep* ss) override {
        if (statusCommand) statusCommand(m, ss);
    }

    std::function<void(StepMachine*, ScheddStep*)> statusCommand;

private:
    ScheddTrees& trees_;
    ScheddStepStates& states_;
};

class ScheddJobCmd : public HierJobCmd {
public:
    ScheddJobCmd() = default;
    ~ScheddJobCmd() override = default;
    // The maker the daemon installs as HierJobCmd::_allocFcn.
    static HierJobCmd* allocScheddJobCmd() { return new ScheddJobCmd; }
    // The daemon that failure reports act on; set before the first command
    // travels.  Without one a report is only logged.
    static void host(ScheddHierHost* h);
    static ScheddHierHost* host();

    void reportFailure() override;
};
