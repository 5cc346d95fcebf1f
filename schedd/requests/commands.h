// The requests of the commands, the submit command and the application
// processes: job numbers and arriving jobs, queries and history, job checks
// and completions, checkpoint orders and the purge.
//
// Each row of the command table below binds a code to its class; a class whose
// handler is not built yet is logged, its record skipped and its connection closed.
#pragma once

#include "schedd/requests/submit.h"
#include "schedd/requests/table.h"

// GetJobid (30): the submit command's request for a job number.  The answer
// is the schedd's host name and the next job number, or "Drained" and -1
// while the schedd is drained or draining (no number is taken then).
class GetJobidInboundTransaction : public InboundTransAction {
public:
    GetJobidInboundTransaction(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    void do_command() override;
};

// Not served yet.
class QueryInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class GetHistoryInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobCheckInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class CompleteJobInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class ScheddCkptOrderInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

// Adds this family's rows to the command table's list.
void registerCommandRequests(ScheddCommandRows& rows);
