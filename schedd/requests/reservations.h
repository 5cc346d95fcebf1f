// The reservation requests of the central manager and the commands.
//
// Each row of the command table below binds a code to its class; a class whose
// handler is not built yet is logged, its record skipped and its connection closed.
#pragma once

#include "schedd/requests/table.h"

// Not served yet.
class MakeReservationInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class ChangeReservationInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class RemoveReservationInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobBindInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class SendAllReservationsInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

// Adds this family's rows to the command table's list.
void registerReservationRequests(ScheddCommandRows& rows);
