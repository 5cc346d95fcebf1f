#include "schedd/requests/master.h"

#include "schedd/control/ScheddControl.h"
#include "schedd/control/ScheddControlCommands.h"
#include "tqrapi/log/dprintf.h"

void registerMasterRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    rows.insert(rows.end(), {
                                scheddRow<DrainInboundTransaction>(45, "DrainSchedd", S::Master),
                                scheddRow<ResumeInboundTransaction>(46, "ResumeSchedd", S::Master),
                                scheddRow<FlushInboundTransaction>(47, "FlushSchedd", S::Master),
                                scheddRow<CMnotifyInboundTransaction>(67, "CM_Notify"),
                                scheddRow<ControlAccountingCommand>(113, "ControlAccounting"),
                                scheddRow<ControlReservationAccountingCommand>(145, "ControlReservationAccounting"),
                                scheddRow<RESDnotifyInboundTransaction>(193, "RESD_Notify"),
                            });
}

void ScheddExclusiveConfigInbound::log_trans_start() {
    sharedHolds_ = tq_config_to_exclusive(TQ_FUNC);
    InboundTransAction::log_trans_start();
}

void ScheddExclusiveConfigInbound::log_trans_end() {
    tq_config_to_shared(TQ_FUNC, sharedHolds_);
    InboundTransAction::log_trans_end();
}
