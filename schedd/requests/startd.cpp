#include "schedd/requests/startd.h"

#include "tqrapi/netproc/HierarchicalCommunique.h"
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
