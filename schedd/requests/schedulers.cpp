#include "schedd/requests/schedulers.h"

void registerSchedulerRequests(ScheddCommandRows& rows) {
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
