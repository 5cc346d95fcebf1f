/*
 * Carries a failed hierarchical command back into the step it was meant for. reportFailure looks
 * the step up through a process-wide host, walks the machines the command did not reach and, under
 * the step's lock, acts by command code: remove, verify, vacate and complete change the step, the
 * other codes are only logged. ScheddHierStates serves the host's calls by passing them to the
 * trees and the step states. The host has to be installed before failures arrive, since without
 * one a report ends in a log line.
 */
#include "schedd/ScheddJobCmd.h"

#include <atomic>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/steps/state/StepStates.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/text/tqformats.h"

namespace {

// The node's delivery could not be made (not reachable, or failed there).
constexpr int kDeliveryBits = 0x4 | 0x8;

// Atomic because failures are reported from sending threads while the host may be set elsewhere.
// The pointer is not owned.
std::atomic<ScheddHierHost*> g_host{nullptr};

// The (machine, status) association of the step for a machine record.
Status* statusOf(ZmStep* step, Machine* m, StepMachine** which) {
    *which = nullptr;
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = step->machineList().list.next(cur)) {
        // Records are compared by address and not by name, so different names that resolve to the
        // same record find the same machine.
        if (a->object && a->object->machineRecord(false) == m) {
            *which = a->object;
            return a->attribute;
        }
    }
    return nullptr;
}

// The first index of the step's host array that names the machine, or -1.
int hostIndexOf(ScheddStep* ss, Machine* m) {
    // The result is a position in the host array, the form forceRemove and noVerification take.
    // Empty slots are passed over but still count: in a, empty, b the index of b is 2.
    for (int k = 0; k < ss->machineCount(); ++k)
        if (ss->machines[k] && ss->machines[k]->machineRecord(false) == m) return k;
    return -1;
}

// Vacate and complete: the node's status goes to `state` unless it is
// final already, and the status machine takes it from there.
void settleStatus(ScheddHierHost* host, ScheddStep* ss, Machine* m, int state) {
    StepMachine* sm = nullptr;
    Status* st = statusOf(ss->step, m, &sm);
    if (!st) {
        dprintfx(D_ALWAYS, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n", m->name().c_str(),
                 ss->id.c_str());
        return;
    }
    // A final status stays as it is, so a late or repeated report cannot reopen or change it.
    if (st->isTerminated()) return;
    // The new state is written first because jobStatusCommand is given only the machine and the
    // step and has to find the state in the record.
    st->update(state);
    if (host) host->jobStatusCommand(sm, ss);
}

} // namespace

// The step comes with a reference that the caller gives back with rel_stepRef, as reportFailure
// does on each of its paths.
ScheddStep* ScheddHierStates::findStep(const string& id, const char* tag) { return trees_.findStep(id, tag); }

void ScheddHierStates::noVerification(ScheddStep* ss, int index) { states_.noVerification(ss, index); }

// Does nothing when the hook is unset.
void ScheddHierStates::forceRemove(ScheddStep* ss, int index) {
    if (states_.hooks.forceRemove) states_.hooks.forceRemove(ss, index);
}

// Replaces the earlier host without deleting it; null turns later reports into log lines only.
void ScheddJobCmd::host(ScheddHierHost* h) { g_host.store(h); }
ScheddHierHost* ScheddJobCmd::host() { return g_host.load(); }

// The host is read once, so the whole report goes to the same one even if it is replaced
// meanwhile. A step can only have been found through a host, which is why the cases below use it
// without a test.
void ScheddJobCmd::reportFailure() {
    ScheddHierHost* h = host();
    string id = stepId;
    ScheddStep* ss = h ? h->findStep(id, "HierarchicalJobStartFailed") : nullptr;
    if (!ss || !ss->step) {
        dprintfx(D_ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n", id.c_str());
        // An entry without its step record was still handed out with a reference, which must be
        // given back before leaving.
        if (ss) ss->rel_stepRef(TQ_METHOD);
        return;
    }
    // A report that came as a request (102) was admitted by its handler
    // (ScheddHierFailureIn): it is from one of the step's machines.
    string name, text;
    int code = 0;
    for (int i = 0; getErrorMachine(i, name, code); ++i) {
        Machine* m = Machine::get_machine(name.c_str());
        if (!m) {
            // This happens before the lock is taken, so going on to the next machine leaves
            // nothing to unlock.
            dprintfx(D_ALWAYS, "H_FAILURE:The Machine object for machine(%s) is NOT found.\n", name.c_str());
            continue;
        }
        dprintfx(
            D_ALWAYS,
            "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error code(%d)\n",
            name.c_str(), id.c_str(), hicErrorString(code, text).c_str(), code);
        // The lock is taken for each machine and released in between, so the dispatch time is
        // compared afresh each time: the step may have been dispatched again meanwhile.
        ss->Lock(TQ_METHOD);
        char mine[NLS_TIME_BUFSIZE], steps[NLS_TIME_BUFSIZE];
        // A verify or vacate sent for an earlier dispatch of the step says
        // nothing about the present one.
        bool otherDispatch = dispatchTime != 0 && dispatchTime != ss->step->dispatchTime;
        NLS_Time_r(mine, sizeof mine, dispatchTime);
        NLS_Time_r(steps, sizeof steps, ss->step->dispatchTime);
        switch (command) {
            case 17:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n", id.c_str(),
                         name.c_str());
                break;
            case 53:
                // The mask is 0x4 | 0x8 = 12, so code 5 passes (5 & 12 = 4) and code 3 does not (3
                // & 12 = 0). A node that never got the remove will not answer it, so the host
                // settles that machine instead. The machine may have left the step by now, hence
                // the index test.
                if (code & kDeliveryBits) {
                    int k = hostIndexOf(ss, m);
                    if (k >= 0)
                        h->forceRemove(ss, k);
                    else
                        dprintfx(D_ALWAYS, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n",
                                 name.c_str(), id.c_str());
                }
                dprintfx(D_HIERARCHICAL, "H_FAILURE: Remove failed for step %s at machine (%s).\n", id.c_str(),
                         name.c_str());
                break;
            case 55:
                // A verify dispatched at 100 for a step now dispatched at 200 is only logged. A
                // command with dispatch time 0 carries nothing to compare and counts as matching.
                if (otherDispatch) {
                    dprintfx(D_HIERARCHICAL,
                             "H_FAILURE: Verify (dispatched at %s) does not match the step dispatch time(%s) for step "
                             "(%s).\n",
                             mine, steps, id.c_str());
                } else if (code & kDeliveryBits) {
                    // A startd that cannot be reached verifies nothing either: the
                    // step would otherwise stay in its stored state for good.
                    int k = hostIndexOf(ss, m);
                    if (k >= 0) h->noVerification(ss, k);
                }
                dprintfx(D_HIERARCHICAL, "H_FAILURE: Verify (dispatched at %s) failed for step %s at machine (%s).\n",
                         mine, id.c_str(), name.c_str());
                break;
            case 56:
                if (otherDispatch) {
                    dprintfx(D_HIERARCHICAL,
                             "H_FAILURE: Vacate (dispatched at %s) does not match the step dispatch time(%s) for step "
                             "(%s).\n",
                             mine, steps, id.c_str());
                } else if (code & kDeliveryBits) {
                    // The vacate had moved the machine to a pending state when it was sent, and no
                    // answer will come from a node it did not reach, so the status is settled
                    // here.
                    settleStatus(h, ss, m, Status::IDLE);
                }
                dprintfx(D_HIERARCHICAL, "H_FAILURE: Vacate (dispatched at %s) failed for step %s at machine (%s).\n",
                         mine, id.c_str(), name.c_str());
                break;
            case 89:
                // As with vacate, the order's sender waits for this machine, so an undelivered
                // complete is settled as if the node had finished.
                if (code & kDeliveryBits) settleStatus(h, ss, m, Status::COMPLETE);
                dprintfx(D_HIERARCHICAL, "H_FAILURE: Complete failed for step %s at machine (%s).\n", id.c_str(),
                         name.c_str());
                break;
            case 95:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n", id.c_str(),
                         name.c_str());
                break;
            case 96:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n", id.c_str(),
                         name.c_str());
                break;
            case 161:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n",
                         id.c_str(), name.c_str());
                break;
            case 219:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: SignalJobCmd for for step %s at machine (%s).\n", id.c_str(),
                         name.c_str());
                break;
            // Unknown codes are logged and change nothing, and the loop goes on to the next
            // machine.
            default:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: received unknown command code for step %s from machine (%s).\n",
                         id.c_str(), name.c_str());
                break;
        }
        ss->UnLock(TQ_METHOD);
    }
    // Gives back the reference from findStep, after the last use of the step and outside its lock.
    ss->rel_stepRef(TQ_METHOD);
}
