#include "schedd/requests/multicluster.h"

void registerMultiClusterRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    rows.insert(rows.end(), {
        scheddRow<CopyOutputFilesInboundTx>(58, "CopyOutputFilesCmd", S::Anyone),
        scheddRow<SendJobMapInboundTransaction>(108, "SendJobMapCmd", S::Anyone),
        scheddRow<LocalResourcesInboundTransaction>(109, "LocalResourcesTx", S::Anyone),
        scheddRow<RefetchJobsInboundTx>(116, "RefetchJobsTx", S::CentralManager),
        scheddRow<RemoteCmdInboundTransaction>(135, "RemoteCmd", S::Anyone),
        scheddRow<RemoteReturnInboundTransaction>(136, "RemoteReturnCmd", S::Anyone),
        scheddRow<RemoteJobInboundTransaction>(137, "RemoteJobCmd", S::Anyone),
        scheddRow<ForwardRemoteJobInboundTransaction>(138, "ForwardRemoteJobCmd", S::Anyone),
        scheddRow<RemoteMailInboundTransaction>(139, "RemoteMailCmd", S::Anyone),
        scheddRow<QueryMClusterCmdInboundTransaction>(141, "QueryMClusterCmd", S::Anyone),
        scheddRow<ScheddRemoteCmdInboundTransaction>(142, "ScheddRemoteCmd", S::Anyone),
        scheddRow<MoveJobInboundTransaction>(143, "MoveJobCmd", S::CentralManager),
        scheddRow<RemoveMovedJobInboundTransaction>(144, "RemoveMovedJobCmd", S::Anyone),
        scheddRow<ScheddRemoteCkptUpdateInboundTransaction>(146, "RemoteCkptUpdate", S::Anyone),
        scheddRow<RemoveDuplicateRemoteJobInboundTransaction>(148, "RemoveDuplicateRemoteJobCmd", S::Anyone),
        scheddRow<ForwardMailInboundTransaction>(149, "ForwardMailCmd", S::Anyone),
        scheddRow<ClearJobQueueKeyInboundTransaction>(152, "ClearJobQueueKeyCmd", S::Anyone),
        scheddRow<MoveSpoolJobsInboundTransaction>(156, "MoveSpoolJobsCmd", S::Anyone),
        scheddRow<DistributeJobInboundTransaction>(173, "DistributeJobCmd", S::CentralManager),
        scheddRow<ClusterFailureInboundTransaction>(187, "ClusterFailure", S::CentralManager),
    });
}
