#include "schedd/requests/reservations.h"

#include "schedd/ZmDaemon.h"

void registerReservationRequests(ScheddCommandRows& rows) {
    rows.insert(rows.end(), {
        scheddRow<MakeReservationInboundTransaction>(123, "MakeReservationCmd"),
        scheddRow<ChangeReservationInboundTransaction>(124, "ChangeReservationCmd"),
        scheddRow<RemoveReservationInboundTransaction>(125, "RemoveReservationCmd"),
        scheddRow<JobBindInboundTransaction>(126, "JobBindCmd"),
        scheddRow<SendAllReservationsInboundTransaction>(131, "SendAllReservationsCmd"),
    });
}

void SendAllReservationsInboundTransaction::log_trans_start() {
    if (ZmDaemon* d = ZmDaemon::theZmDaemon) d->drainNegotiator();
    InboundCmTransAction::log_trans_start();
}
