#include "schedd/requests/commands.h"

#include "schedd/ZmDaemon.h"
#include "schedd/control/ScheddControlCommands.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/TqStream.h"

void registerCommandRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    rows.insert(rows.end(), {
        scheddRow<GetJobidInboundTransaction>(30, "GetJobid", S::ClusterMachine),
        scheddRow<QueryInboundTransaction>(31, "Query", S::Anyone),
        scheddRow<JobArrivedInboundTransaction>(34, "JobArrived", S::Anyone),
        scheddRow<GetHistoryInboundTransaction>(49, "GetHistory", S::Anyone),
        scheddRow<ControlInboundTransaction>(71, "Purge", S::ClusterMachine),
        scheddRow<JobCheckInboundTransaction>(72, "JobCheck", S::Anyone),
        scheddRow<CompleteJobInboundTransaction>(89, "CompleteJob", S::Anyone),
        scheddRow<ScheddCkptOrderInboundTransaction>(94, "CkptOrder", S::Anyone),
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
