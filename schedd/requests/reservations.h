// The reservation requests of the central manager and the commands.
//
// Lock needs: the reservation requests hold globalScheddReservationTreeLock (alone)
// while they work on the reservation tree.  SendAllReservationsCmd drains
// the central manager's queues before it runs; EnableNegotiatorQueue (118)
// lifts the drain.
//
// Classes marked "not served yet" derive from ScheddPending: the request is
// logged, its record skipped and the connection closed.
#pragma once

#include "schedd/requests/table.h"

// Not served yet.
class MakeReservationInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
};

class ChangeReservationInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
};

class RemoveReservationInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
};

class JobBindInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
};

// SendAllReservationsCmd (131): the central manager's resynchronisation
// of the reservations.
class SendAllReservationsInboundTransaction : public ScheddPending<InboundCmTransAction> {
public:
    using ScheddPending::ScheddPending;
    // Drains the central manager's queues, then logs the start.
    void log_trans_start() override;
};

// Adds this family's rows to the command table's list.
void registerReservationRequests(ScheddCommandRows& rows);
