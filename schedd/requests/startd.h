// The requests of the startds and their starters: status and accounting
// reports, what a starting step fetches, checkpoint updates, parallel-job
// notices and the failure reports of hierarchical job commands.
//
// Each row of the command table below binds a code to its class; a class whose
// handler is not built yet is logged, its record skipped and its connection closed.
#pragma once

#include "schedd/requests/table.h"

// Not served yet.
class SendExecutableInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class AcctUpdateInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class StatusUpdateInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class SendCredentialsInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class SendJobStepInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class ScheddCkptUpdateInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class HierarchicalFailureInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class HierarchicalStatusUpdateInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class HierarchicalAcctUpdateInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class MpichReadyInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class MpichTerminateStepInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

// Adds this family's rows to the command table's list.
void registerStartdRequests(ScheddCommandRows& rows);
