// The requests of the commands, the submit command and the application
// processes: job numbers and arriving jobs, queries and history, job checks
// and completions, checkpoint orders and the purge.  The class of 71 lives
// with the administrative control (schedd/control/ScheddControlCommands.h).
//
// Lock needs: every class here runs under the global control lock and a shared hold
// of the configuration lock; GetJobid takes the job queue's number under
// the tree lock.
//
// Classes marked "not served yet" derive from ScheddPending: the request is
// logged, its record skipped and the connection closed.
#pragma once

#include "schedd/requests/submit.h"
#include "schedd/requests/table.h"
#include <vector>
#include "tqrapi/text/tqstring.h"

// GetJobid (30): the submit command's request for a job number.  The answer
// is the schedd's host name and the next job number, or "Drained" and -1
// while the schedd is drained or draining (no number is taken then).
class GetJobidInboundTransaction : public ScheddInbound<ScheddSender::ClusterMachine> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

// Not served yet.
class QueryInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
    ~QueryInboundTransaction() override;
    // A request that fails the library's validation check is answered 1.
    int validateFailure() override;
    std::vector<string> answers;
    // The query parameters, owned once the handler made them.
    Element* parms = nullptr;
};

class GetHistoryInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
    // A request that fails the library's validation check is answered -2.
    int validateFailure() override;
};

class JobCheckInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
};

class CompleteJobInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
};

class ScheddCkptOrderInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
    string text;  // of its user command part
};

// Adds this family's rows to the command table's list.
void registerCommandRequests(ScheddCommandRows& rows);
