#include "schedd/requests/commands.h"

#include "schedd/ZmDaemon.h"
#include "schedd/control/ScheddControlCommands.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

void registerCommandRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    rows.insert(rows.end(), {
        scheddRow<GetJobidInboundTransaction>(30, "GetJobid"),
        scheddRow<QueryInboundTransaction>(31, "Query"),
        scheddRow<JobArrivedInboundTransaction>(34, "JobArrived"),
        scheddRow<GetHistoryInboundTransaction>(49, "GetHistory"),
        scheddCheckedRow<ControlInboundTransaction, S::ClusterMachine>(71, "Purge"),
        scheddRow<JobCheckInboundTransaction>(72, "JobCheck"),
        scheddRow<CompleteJobInboundTransaction>(89, "CompleteJob"),
        scheddRow<ScheddCkptOrderInboundTransaction>(94, "CkptOrder"),
    });
}

void GetJobidInboundTransaction::do_command() {
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    TqStream* s = stream();
    if (!d || !s) {
        setStatus(0);
        return;
    }
    const bool drained = d->control().refusesNewWork();
    string host;
    int number = -1;
    if (drained) {
        host = "Drained";
    } else {
        Machine* me = d->localMachine();
        host = me ? me->name() : string(d->settings().localHostName.c_str());
        number = d->createCluster();
        d->jobNumberIssued(number);
    }
    s->encode();
    if (!s->route(host)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.c_str(), number);
        setStatus(0);
        return;
    }
    if (!s->route(number) || !s->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
        setStatus(0);
        return;
    }
    if (drained) {
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    } else {
        dprintfx(0x100000, "GET_JOBID: Returned jobid %d.\n", number);
        dprintfx(0x20000000000ULL, "@@@ GetJobid jobid %d\n", number);
    }
}

// ---- 31, 49 ---------------------------------------------------------------------------

QueryInboundTransaction::~QueryInboundTransaction() {
    if (parms) parms->deallocate();
}

namespace {

// Answers a request that failed the library's validation check with one
// integer and the end of the record; the status takes the result.
int answerValidationFailure(InboundTransAction& tx, int answer) {
    TqStream* s = tx.stream();
    int ok = 0;
    if (s) {
        s->encode();
        ok = s->route(answer) && s->endofrecord(TRUE);
    }
    tx.setStatus(ok ? 1 : 0);
    return tx.getStatus();
}

} // namespace

int QueryInboundTransaction::validateFailure() {
    dprintfx(D_ALWAYS, "QUERY: Validation check failed, returning ack. \n");
    return answerValidationFailure(*this, 1);
}

int GetHistoryInboundTransaction::validateFailure() {
    dprintfx(D_ALWAYS, "GET_HISTORY: Validation check failed, returning %d size.\n", -2);
    return answerValidationFailure(*this, -2);
}
