#include "schedd/requests/startd.h"

#include "schedd/ZmDaemon.h"
#include "schedd/status/StatusMachine.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqformats.h"
#include "tqrapi/trans/TransThread.h"

void registerStartdRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    rows.insert(rows.end(), {
        scheddRow<SendExecutableInboundTransaction>(59, "SendExecutable"),
        scheddRow<AcctUpdateInboundTransaction>(60, "AcctUpdate"),
        scheddRow<StatusUpdateInboundTransaction>(63, "JobStatus"),
        scheddRow<SendCredentialsInboundTransaction>(81, "SendCredentials"),
        scheddRow<SendJobStepInboundTransaction>(88, "SendJobStep"),
        scheddRow<ScheddCkptUpdateInboundTransaction>(93, "CkptUpdate"),
        scheddRow<HierarchicalFailureIn>(102, "HierarchicalFailureCmd", S::Anyone),
        scheddRow<HierarchicalStatusUpdateInboundTransaction>(158, "HierarchicalStatusCmd"),
        scheddRow<HierarchicalAcctUpdateInboundTransaction>(160, "HierarchicalAcctCmd"),
        scheddRow<MpichReadyInboundTransaction>(164, "MpichReadyCmd"),
        scheddRow<MpichTerminateStepInboundTransaction>(166, "MpichTerminateStepCmd"),
    });
}

void StatusUpdateInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

void HierarchicalStatusUpdateInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

void HierarchicalAcctUpdateInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

// ---- JobStatus (63) ---------------------------------------------------------------

namespace {

const char* const kStatusFn = "virtual void StatusUpdateInboundTransaction::do_command()";

std::string statusTime(time_t t) {
    if (t == 0) return "UNKNOWN";
    char buf[64];
    return NLS_Time_r(buf, sizeof buf, t);
}

// The step's own status for the machine (names compared as machine names),
// or null; `name` then holds the name the step knows the machine by.
Status* stepMachineStatus(ZmStep* step, const char* machine, string* name) {
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = step->machineList().list.next(cur)) {
        if (!a->object || Machine::nameCompare(a->object->name.c_str(), machine) != 0) continue;
        if (name) *name = a->object->name;
        return a->attribute;
    }
    return nullptr;
}

// A received status merged into the machine's.
void updateStatus(Status& to, const Status& from) {
    to.update(from.state());
    to.exitStatus = from.exitStatus;
    if (from.startDate > 0) to.startDate = from.startDate;
    for (int i = 0; i < from.messages.size(); ++i) to.messages.insert(from.messages[i]);
}

} // namespace

int StatusUpdateInboundTransaction::decideAck(ScheddStep* ss, const std::string& when, const char* machine) {
    if (!ss) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
                 stepId.c_str(), when.c_str());
        return -1;
    }
    if (!ss->step) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 stepId.c_str(), when.c_str());
        return -1;
    }
    Status* st = stepMachineStatus(ss->step, machine, nullptr);
    if (!st) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", ss->id.c_str(), machine);
        return -1;
    }
    if (st->isTerminated()) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", ss->id.c_str(), machine);
        return -1;
    }
    const time_t stepTime = ss->step->dispatchTime;
    if (dispatch_time != 0 && dispatch_time != stepTime) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), for "
                 "step %s.\n",
                 when.c_str(), statusTime(stepTime).c_str(), stepId.c_str());
        return -1;
    }
    dprintfx(0x20000, "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n", stepId.c_str(),
             when.c_str());
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    return d && d->numberOfNetworks() < 0 ? 99 : 1;
}

void StatusUpdateInboundTransaction::apply(ScheddStep* ss, Status& received, const char* machine) {
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    ss->Lock(kStatusFn);
    string name;
    Status* st = stepMachineStatus(ss->step, machine, &name);
    if (!st) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", ss->id.c_str(), machine);
    } else if (st->isTerminated()) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", ss->id.c_str(), machine);
    } else if (!ScheddStatusMachine::fsmCheck(ss->step->state(), st->state(), received.state())) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Cannot update step status. Current step status is %s, the step machine status is %s, "
                 "received step machine status is %s.\n",
                 ss->step->stateName(), st->stateName(), received.stateName());
        dprintfx(D_ALWAYS, "STATUS_UPDATE: The received step status will be ignored.\n");
    } else {
        updateStatus(*st, received);
        if (d) d->statusMachine().jobStatusCommand(name, ss);
    }
    ss->UnLock(kStatusFn);
}

void StatusUpdateInboundTransaction::do_command() {
    TqStream& s = *stream();
    const char* machine = peer() ? peer()->name().c_str() : "";
    setStatus(0);
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step id from Startd on %s.\n", machine);
        return;
    }
    if (!s.route(dispatch_time)) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n", machine,
                 stepId.c_str());
        return;
    }
    const std::string when = statusTime(dispatch_time);
    dprintfx(0x100000, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n", stepId.c_str(),
             when.c_str(), machine);
    Element* e = nullptr;
    const bool decoded = tq_route_item(s, e) != 0;
    Status* received = dynamic_cast<Status*>(e);
    if (!decoded || !received) {
        if (e) tq_release_element(e);
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 stepId.c_str(), when.c_str(), machine);
        return;
    }
    if (!s.skiprecord()) {
        tq_release_element(e);
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on %s.\n",
                 stepId.c_str(), when.c_str(), machine);
        return;
    }
    setStatus(1);
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    ScheddStep* ss = d ? d->trees().findStep(stepId, "StatusUpdateInboundTx") : nullptr;
    int ack = decideAck(ss, when, machine);
    if (ack != -1)
        dprintfx(0x80000000000ULL, "PQE: %s: Step %s: send ack=%d to Startd %s%s\n", kStatusFn, stepId.c_str(), ack,
                 machine, ack == 99 ? " asking for number_of_networks." : "");
    s.encode();
    if (!s.route(ack) || !s.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", stepId.c_str());
    bool applies = ack != -1;
    if (ack == 99) {
        // The number comes in the startd's next record.
        int n = -1;
        s.decode();
        const bool read = s.route(n) != 0;
        if (read) s.skiprecord();
        if (!read) {
            dprintfx(D_ALWAYS, "PQE: STATUS_UPDATE: Error receiving num_network for step %s.\n", stepId.c_str());
            applies = false;
        } else {
            dprintfx(0x80000000000ULL, "PQE: %s: Step %s: received number_of_networks=%d from Startd %s\n", kStatusFn,
                     stepId.c_str(), n, machine);
            if (n > 0 && d) d->number_of_networks.store(n);
        }
    }
    dprintfx(0x100000, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n", stepId.c_str(),
             received->stateName(), machine);
    dprintfx(1ULL << 41, "@@@ JobStatus %s stepid %s from %s\n", received->stateName(), stepId.c_str(), machine);
    if (applies) apply(ss, *received, machine);
    if (ss) ss->rel_stepRef("StatusUpdateInboundTx");
    tq_release_element(e);
}
