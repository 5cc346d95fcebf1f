// The daemon's side of the administrative control's interface
// (ScheddControlHost) and of the purge's queued-step source: each
// operation hands off to the daemon or to the machine records.
#pragma once

#include <string>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/control/ScheddControl.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/steps/state/StepStates.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/log/dprintf.h"

// What the administrative control asks of the daemon.
class ZmControlHost : public ScheddControlHost, public QueuedStepSource {
public:
    explicit ZmControlHost(ZmDaemon& d) : d_(d) {}

    int activeStepCount() override {
        int c[ScheddStepStates::COUNTERS];
        d_.stepStates().snapshot(c);
        return c[ScheddStepStates::RUNNING_COUNT] + c[ScheddStepStates::PENDING_COUNT] +
               c[ScheddStepStates::STARTING_COUNT] + c[ScheddStepStates::REMOVE_PENDING_COUNT];
    }
    void wakeHousekeeping() override { d_.wakeHousekeeping(); }
    std::string localMachineName() override {
        Machine* me = d_.localMachine();
        return me ? me->name().c_str() : d_.settings().localHostName;
    }
    std::vector<std::string> administrators() override { return d_.params().admins; }
    std::vector<JobQueue*> spoolQueues() override { return d_.openQueueFiles(); }
    bool cancelMachineTransactions(const std::string& machine) override {
        Machine* m = Machine::find_machine(machine.c_str(), 1);
        if (!m) return false;
        if (auto* t = dynamic_cast<TqMachine*>(m))
            t->cancelTransactions();
        else
            m->deleteQueues();
        m->rel_ref(TQ_FUNC);
        return true;
    }
    void queueVacateOrder(ScheddStep* step) override {
        // One vacate request (56) to the startd of each machine of the step.
        queueStartdVacate(step, d_.params().startdPort);
    }

    // The purge's copy of the steps queued at a machine.
    void copyQueuedSteps(const std::string& machine, std::vector<ScheddStep*>& out) override {
        Machine* m = Machine::find_machine(machine.c_str(), 1);
        if (auto* sm = dynamic_cast<ScheddMachine*>(m)) sm->copyQueuedSteps(out, TQ_FUNC);
        if (m) m->rel_ref(TQ_FUNC);
    }
    void releaseStep(ScheddStep* step) override {
        if (step) step->rel_stepRef(TQ_FUNC);
    }

private:
    ZmDaemon& d_;
};
