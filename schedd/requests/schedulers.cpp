/*
 * Takes a resource manager's list of scheduler registrations off a connection, and ties the codes
 * of this request family to their handler types. The registration handler works in a fixed order:
 * open the request, check the sender, read the list, read the action, and only then apply both to
 * the shared registrations. A failed read clears the status, which the later steps test, so a
 * partial record never reaches those registrations. The other requests run their exchange in the
 * host and appear here only as table rows.
 */
#include "schedd/requests/schedulers.h"

#include "schedd/ScheddEvents.h"
#include "schedd/requests/host.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

SchedulerRegistrationInboundTransaction::SchedulerRegistrationInboundTransaction(TqStream& stream, Machine* peer)
    : ScheddInbound(stream, peer) {
    // Set before do_command() decodes anything, so the same settings hold while the list fills and
    // when the destructor clears it.
    registrations.referenceElements = true;
    registrations.deleteElements = 0;
}

SchedulerRegistrationInboundTransaction::~SchedulerRegistrationInboundTransaction() { registrations.clearList(); }

void SchedulerRegistrationInboundTransaction::do_command() {
    static const char* fn = "virtual void SchedulerRegistrationInboundTransaction::do_command()";
    dprintfx(D_ALWAYS, "Receive SchedulerRegistrationInbound.\n");
    dprintfx(D_TRANSNAME, "@@@ SchedulerRegistrationCmd\n");
    ScheddRequest<ScheddIntakeHost> rq = scheddOpenRequest<ScheddIntakeHost>(*this, ScheddStreamTurn::Decode);
    if (!rq.stream) return;
    TqStream& s = *rq.stream;
    // Only the resource manager this schedd reports to, and only its
    // daemon: another daemon of that machine proves the cluster key too.
    const std::string rm = scheddCurrentResourceManager();
    const char* from = peer() ? peer()->name().c_str() : "";
    // Either test refuses alone: with rm1 current, rm2 fails on its name, and a sender on rm1
    // proven as another kind of daemon fails on the second.
    if ((!rm.empty() && Machine::nameCompare(rm.c_str(), from) != 0) ||
        (s.senderProof().provenKind != 0 && s.senderProof().provenKind != TQ_KIND_RESMGR)) {
        dprintfx(D_ALWAYS, "%s: The scheduler registrations from %s are refused: it is not the resource manager %s.\n",
                 fn, from, rm.empty() ? "(none)" : rm.c_str());
        // List and action are still unread here, so the rest of the record is passed over.
        tqwire::skipRecord(s);
        setStatus(0);
        return;
    }
    // The reads follow the order on the wire; if opening the request already cleared the status,
    // neither is tried.
    if (getStatus()) {
        setStatus(registrations.routeFastPath(s) ? 1 : 0);
        if (!getStatus()) dprintfx(D_DAEMON, "%s: unable to receive the list of SchedulerRegistration objects\n", fn);
    }
    if (getStatus()) {
        setStatus(tqwire::routeInt(s, action) ? 1 : 0);
        if (!getStatus()) dprintfx(D_DAEMON, "%s: unable to receive _scheduler_registrations_action\n", fn);
    }
    // A list or action that did not come whole changes nothing.
    if (!getStatus()) return;
    // An unknown action, say 7, is only logged: the status stays 1.
    if (scheddApplyRegistrations(registrations, action, &rq.host->trees()) != 0)
        dprintfx(D_ALWAYS, "%s: ERROR: unrecognized scheduler_registrations_action = %d\n", fn, action);
}

void registerSchedulerRequests(ScheddCommandRows& rows) {
    // Appends, so rows already in the list stay; each number is the code the sender puts in the
    // record's route word.
    rows.insert(rows.end(), {
                                scheddRow<JobDeleteInboundTransaction>(204, "DeleteJob"),
                                scheddRow<JobIdleInboundTransaction>(205, "JobIdle"),
                                scheddRow<SchedulerRegistrationInboundTransaction>(210, "SchedulerRegistrationCmd"),
                                scheddRow<RmStartJobStepInboundTransaction>(217, "RmJobStepStartCmd"),
                                scheddRow<JobControlSignalInboundTransaction>(220, "JobControlSigCmd"),
                                scheddRow<JobControlResumeInboundTransaction>(221, "JobControlResumeCmd"),
                                scheddRow<JobControlPreemptInboundTransaction>(222, "JobControlPreempt"),
                            });
}
