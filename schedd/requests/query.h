// Query (31): a command's question for the schedd's own jobs.
//
// Lock needs: runs under the global control lock (the default
// set_thread_control).  globalScheddTreeLock is held exclusively only while
// the jobs are chosen, never while they are encoded; each job is routed
// under its own lock held shared, kept alive in between by a reference.
//
// The requester is the user the connection proves: the kernel's peer
// credentials on the schedd's Unix socket, else the MUNGE credential of the
// query parameters.  The uid and user name in the parameters are claims
// that must agree with it and with each other; every refusal is answered
// with the ending integer alone.
#pragma once

#include <vector>

#include "schedd/requests/table.h"
#include "tqrapi/text/tqstring.h"

class QueryParms;
class ScheddTrees;

// The kinds of query (QueryParms::queryFlags); 2 or 4 is a query by id.
enum ScheddQueryFlag {
    SCHEDD_QUERY_ALL = 1,
    SCHEDD_QUERY_JOBID = 2,
    SCHEDD_QUERY_STEPID = 4,
    SCHEDD_QUERY_OWNERS = 8,
};

class QueryInboundTransaction : public ScheddInbound<ScheddSender::Anyone> {
public:
    using ScheddInbound::ScheddInbound;
    ~QueryInboundTransaction() override;
    void do_command() override;
    // While a query by step id encodes its jobs, only the named steps go.
    int enableRoute(Element* e) override;
    // A request that fails the library's validation check is answered 1.
    int validateFailure() override;

    // The step ids of a query by step id, in request order.
    std::vector<string> stepFilter;
    // The query parameters, owned once the handler made them.
    QueryParms* parms = nullptr;
};

// The three walks: each chooses the jobs of one kind of query from the
// trees, routes them under the query answer's route word and ends the
// answer with the ending integer.  `tx` decides which steps go (its
// enableRoute).  Answers the number of jobs routed.
int scheddQueryAll(ScheddTrees& trees, TqStream& s, QueryInboundTransaction& tx);
int scheddQueryOwners(ScheddTrees& trees, TqStream& s, QueryInboundTransaction& tx);
int scheddQueryIds(ScheddTrees& trees, TqStream& s, QueryInboundTransaction& tx);
