// The wire form of the workload query to a startd, shared by the command
// interface (the asking end) and the startd (the answering end).
//
// The request is one record: the header (the command kind 8 to the startd
// 4, code 31 "Query"), the query parameters (a QueryParms routed type
// first, object kind 3, the step list when one is given and the requester,
// without a credential: the startd gives the same answer to everyone of
// the cluster) and the end of the record.  The answer is one
// record under the route word 0x4800001F: the statistics (WlmStat, type
// 430, routed type first; none when the startd has nothing to report),
// then the ending integer 0, then the end of the record.
#pragma once

#include <string>
#include <vector>

class Element;
class QueryParms;

inline constexpr int TQ_QUERY_WLM_CODE = 31;
inline constexpr unsigned TQ_ROUTE_STARTD_WLM_ANSWER = 0x4800001Fu;
inline constexpr int TQ_STARTD_DEFAULT_PORT = 9611; // STARTD_STREAM_PORT
// The most statistics records one answer may hold.
inline constexpr int TQ_WLM_MAX_OBJECTS = 16;

// Outcome of one workload query to one startd.
enum TqWlmExchange {
    TQ_WLM_DONE = 0,
    TQ_WLM_NO_CONNECTION = 1, // the startd could not be reached
    TQ_WLM_BROKEN = 2,        // the answer broke off or could not be read
};

// Asks the startd of `host` (STARTD_STREAM_PORT of the configuration) with
// `parms`, waiting at most connectMs for the connection and ioMs for each
// read or write.  On TQ_WLM_DONE *objects holds the records of the answer
// (one reference each, the caller's: tq_release_query_objects) and
// *ending the ending integer; otherwise *why tells what failed.
TqWlmExchange tq_wlm_exchange(QueryParms* parms, const std::string& host, int connectMs, int ioMs,
                              std::vector<Element*>* objects, int* ending, std::string* why);
