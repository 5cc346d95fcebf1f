#include "schedd/requests/startd.h"

void registerStartdRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    rows.insert(rows.end(), {
        scheddRow<SendExecutableInboundTransaction>(59, "SendExecutable", S::ClusterMachine),
        scheddRow<AcctUpdateInboundTransaction>(60, "AcctUpdate", S::ClusterMachine),
        scheddRow<StatusUpdateInboundTransaction>(63, "JobStatus", S::ClusterMachine),
        scheddRow<SendCredentialsInboundTransaction>(81, "SendCredentials", S::ClusterMachine),
        scheddRow<SendJobStepInboundTransaction>(88, "SendJobStep", S::ClusterMachine),
        scheddRow<ScheddCkptUpdateInboundTransaction>(93, "CkptUpdate", S::ClusterMachine),
        scheddRow<HierarchicalFailureInboundTransaction>(102, "HierarchicalFailureCmd", S::Anyone),
        scheddRow<HierarchicalStatusUpdateInboundTransaction>(158, "HierarchicalStatusCmd", S::ClusterMachine),
        scheddRow<HierarchicalAcctUpdateInboundTransaction>(160, "HierarchicalAcctCmd", S::ClusterMachine),
        scheddRow<MpichReadyInboundTransaction>(164, "MpichReadyCmd", S::ClusterMachine),
        scheddRow<MpichTerminateStepInboundTransaction>(166, "MpichTerminateStepCmd", S::ClusterMachine),
    });
}
