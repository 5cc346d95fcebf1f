#include "schedd/requests/multicluster.h"

#include <cstdlib>

#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "schedd/requests/multicluster_relay.h"
#include "schedd/requests/remote_cmds.h"
#include "schedd/requests/moved_jobs.h"
#include "schedd/requests/remote_jobs.h"

void registerMultiClusterRequests(ScheddCommandRows& rows) {
    rows.insert(rows.end(),
                {
                    scheddRow<CopyOutputFilesInboundTx>(58, "CopyOutputFilesCmd"),
                    scheddRow<SendJobMapInboundTransaction>(108, "SendJobMapCmd"),
                    scheddRow<LocalResourcesInboundTransaction>(109, "LocalResourcesTx"),
                    scheddRow<RefetchJobsInboundTx>(116, "RefetchJobsTx"),
                    scheddRow<RemoteCmdInboundTransaction>(135, "RemoteCmd"),
                    scheddRow<RemoteReturnInboundTransaction>(136, "RemoteReturnCmd"),
                    scheddRow<RemoteJobInboundTransaction>(137, "RemoteJobCmd"),
                    scheddRow<ForwardRemoteJobInboundTransaction>(138, "ForwardRemoteJobCmd"),
                    scheddRow<RemoteMailInboundTransaction>(139, "RemoteMailCmd"),
                    scheddRow<QueryMClusterCmdInboundTransaction>(141, "QueryMClusterCmd"),
                    scheddRow<ScheddRemoteCmdInboundTransaction>(142, "ScheddRemoteCmd"),
                    scheddRow<MoveJobInboundTransaction>(143, "MoveJobCmd"),
                    scheddRow<RemoveMovedJobInboundTransaction>(144, "RemoveMovedJobCmd"),
                    scheddRow<ScheddRemoteCkptUpdateInboundTransaction>(146, "RemoteCkptUpdate"),
                    scheddRow<RemoveDuplicateRemoteJobInboundTransaction>(148, "RemoveDuplicateRemoteJobCmd"),
                    scheddRow<ForwardMailInboundTransaction>(149, "ForwardMailCmd"),
                    scheddRow<ClearJobQueueKeyInboundTransaction>(152, "ClearJobQueueKeyCmd"),
                    scheddRow<MoveSpoolJobsInboundTransaction>(156, "MoveSpoolJobsCmd"),
                    scheddRow<DistributeJobInboundTransaction>(173, "DistributeJobCmd"),
                    scheddRow<ClusterFailureInboundTransaction>(187, "ClusterFailure"),
                });
}

string mclusterLocalHostName() {
    ScheddSenderRuleHost* h = ScheddRequestHost::installed();
    return h ? string(h->localMachineName().c_str()) : string();
}

Machine* mclusterLocalMachine() {
    TqNetProcess* p = TqNetProcess::theTqNetProcess;
    return p ? p->localMachine() : nullptr;
}

void mclusterFreeMapBuffer(datum*& buffer) {
    if (!buffer) return;
    free(buffer->dptr);
    buffer->dptr = nullptr;
    buffer->dsize = 0;
    delete buffer;
    buffer = nullptr;
}

SendJobMapInboundTransaction::~SendJobMapInboundTransaction() {
    // What the handler stored with the step it set to null.
    mclusterFreeMapBuffer(credentialMap);
    mclusterFreeMapBuffer(jobMap);
}

LocalResourcesInboundTransaction::~LocalResourcesInboundTransaction() {
    for (int i = 0; i < machines.size(); ++i)
        if (machines[i]) machines[i]->rel_ref(TQ_FUNC);
    machines.clear();
}
