// The requests of the master of this machine and of the central manager's
// and resource manager's daemons' notices: drain, resume and flush, the
// accounting switches and the start notices.
//
// Each row of the command table below binds a code to its class; a class whose
// handler is not built yet is logged, its record skipped and its connection closed.
#pragma once

#include "schedd/requests/table.h"

// Not served yet.
class CMnotifyInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class ControlAccountingCommand : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class ControlReservationAccountingCommand : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class RESDnotifyInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

// Adds this family's rows to the command table's list.
void registerMasterRequests(ScheddCommandRows& rows);
