#include "schedd/requests/master.h"

#include "schedd/control/ScheddControlCommands.h"

void registerMasterRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    rows.insert(rows.end(), {
        scheddRow<DrainInboundTransaction>(45, "DrainSchedd", S::ClusterMachine),
        scheddRow<ResumeInboundTransaction>(46, "ResumeSchedd", S::ClusterMachine),
        scheddRow<FlushInboundTransaction>(47, "FlushSchedd", S::ClusterMachine),
        scheddRow<CMnotifyInboundTransaction>(67, "CM_Notify", S::ClusterMachine),
        scheddRow<ControlAccountingCommand>(113, "ControlAccounting", S::ClusterMachine),
        scheddRow<ControlReservationAccountingCommand>(145, "ControlReservationAccounting", S::ClusterMachine),
        scheddRow<RESDnotifyInboundTransaction>(193, "RESD_Notify", S::ClusterMachine),
    });
}
