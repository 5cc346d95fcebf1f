#include "schedd/requests/schedulers.h"

void registerSchedulerRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    rows.insert(rows.end(), {
        scheddRow<JobDeleteInboundTransaction>(204, "DeleteJob", S::Anyone),
        scheddRow<JobIdleInboundTransaction>(205, "JobIdle", S::Anyone),
        scheddRow<SchedulerRegistrationInboundTransaction>(210, "SchedulerRegistrationCmd", S::ClusterMachine),
        scheddRow<RmStartJobStepInboundTransaction>(217, "RmJobStepStartCmd", S::Anyone),
        scheddRow<JobControlSignalInboundTransaction>(220, "JobControlSigCmd", S::Anyone),
        scheddRow<JobControlResumeInboundTransaction>(221, "JobControlResumeCmd", S::Anyone),
        scheddRow<JobControlPreemptInboundTransaction>(222, "JobControlPreempt", S::Anyone),
    });
}
