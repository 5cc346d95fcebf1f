#include "schedd/requests/central_manager.h"

void registerCentralManagerRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    rows.insert(rows.end(), {
        scheddRow<MachineFailureInboundTransaction>(2, "MachineFailure", S::CentralManager),
        scheddRow<JobStartInboundTransaction>(3, "JobStart", S::CentralManager),
        scheddRow<JobFlagsInboundTransaction>(4, "JobFlags", S::CentralManager),
        scheddRow<JobPrioInboundTransaction>(5, "JobPrio", S::CentralManager),
        scheddRow<JobRemoveInboundTransaction>(6, "JobRemove", S::CentralManager),
        scheddRow<SendAllJobsInboundTransaction>(25, "SendAllJobs", S::CentralManager),
        scheddRow<JobModifyInboundTransaction>(35, "JobModify", S::CentralManager),
        scheddRow<JobNotrunInboundTransaction>(65, "JobNotRun", S::CentralManager),
        scheddRow<JobPreemptInboundTransaction>(95, "JobPreempt", S::CentralManager),
        scheddRow<JobResumeInboundTransaction>(96, "JobResume", S::CentralManager),
        scheddRow<JobStartInboundTransaction>(110, "ScaleAcrossDispatch", S::CentralManager),
        scheddRow<EnableNegotiatorQueueInboundTransaction>(118, "EnableNegotiatorQueue", S::Anyone),
        scheddRow<JobTerminateInboundTransaction>(133, "JobTerminate", S::CentralManager),
        scheddRow<FairShareOrderInboundTransaction>(155, "FairShareOrderCmd", S::Anyone),
        scheddRow<SendAllJobsInboundTransaction>(181, "RemoteSendAllJobs", S::Anyone),
        scheddRow<EnableNegotiatorQueueInboundTransaction>(182, "RemoteEnableNegotiatorQueue", S::Anyone),
    });
}
