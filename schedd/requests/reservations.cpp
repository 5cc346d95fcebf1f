#include "schedd/requests/reservations.h"

void registerReservationRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    rows.insert(rows.end(), {
        scheddRow<MakeReservationInboundTransaction>(123, "MakeReservationCmd", S::Anyone),
        scheddRow<ChangeReservationInboundTransaction>(124, "ChangeReservationCmd", S::Anyone),
        scheddRow<RemoveReservationInboundTransaction>(125, "RemoveReservationCmd", S::Anyone),
        scheddRow<JobBindInboundTransaction>(126, "JobBindCmd", S::Anyone),
        scheddRow<SendAllReservationsInboundTransaction>(131, "SendAllReservationsCmd", S::CentralManager),
    });
}
