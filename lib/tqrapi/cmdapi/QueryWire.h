// The wire form of the resource manager's queries, shared by the command
// interface (the asking end) and the resource manager (the answering end).
//
// A query is one request: the header (the command kind 8 to the resource
// manager 12, code 31 jobs, 32 machines or 207 regions), then the query
// parameters (a QueryParms routed type first) and the end of the record.
// The answer is one record: the selected objects, each routed type first,
// then the ending integer (an integer element: 1 when the resource manager
// took the requester for an administrator, else 0), then the end of the
// record.  The objects are encoded under the answer's route word, which the
// reader sets on its stream too.
#pragma once

#include <vector>

class Element;
class QueryParms;
class TqStream;

// Transaction codes.
inline constexpr int TQ_QUERY_JOBS_CODE = 31;
inline constexpr int TQ_QUERY_MACHINES_CODE = 32;
inline constexpr int TQ_QUERY_REGIONS_CODE = 207;
inline constexpr int TQ_QUERY_REGISTERED_HOSTS_CODE = 223;

// Route words of the answers: the resource manager (12) to a receiver of
// job query answers (1) or to a command process (8).
inline constexpr unsigned TQ_ROUTE_RM_JOB_ANSWER = 0xC100001Fu;
inline constexpr unsigned TQ_ROUTE_RM_MACHINE_ANSWER = 0xC8000020u;
inline constexpr unsigned TQ_ROUTE_RM_REGION_ANSWER = 0xC80000CFu;

// Bits of QueryParms::queryFlags.
inline constexpr int QUERY_ALL = 0x01;    // every job, machine or region
inline constexpr int QUERY_JOBID = 0x02;  // a job list is given (the list itself decides)
inline constexpr int QUERY_STEPID = 0x04; // a step list is given (the list itself decides)
inline constexpr int QUERY_USER = 0x08;   // jobs of the owners listed
inline constexpr int QUERY_GROUP = 0x10;  // jobs whose step names one of the groups listed
inline constexpr int QUERY_CLASS = 0x20;  // jobs whose step is of one of the classes listed
inline constexpr int QUERY_HOST = 0x40;   // jobs of the schedd hosts listed; the machines listed

// The most objects a reader takes from one answer; an answer with more is
// refused (a daemon that never ends its answer cannot fill the memory).
inline constexpr int TQ_QUERY_MAX_OBJECTS = 1000000;

// The answer's route word for a query code (0 for another code).
unsigned tq_query_answer_route(int code);

// Reads one answer from `s` (which holds the request's connection): sets
// the answer's route word on the stream, reads the objects until the
// ending integer and skips the rest of the record.  Each object kept in
// *objects carries one reference of the caller's (a record) or is owned (a
// value element).  An object whose type is not `objectType` fails the read,
// as does a broken or cut record and an answer of more than `maxObjects`.
// Answers 1 with *ending set, else 0; on failure *objects holds nothing.
int tq_read_query_answer(TqStream& s, int code, int objectType, std::vector<Element*>* objects, int* ending,
                         int maxObjects = TQ_QUERY_MAX_OBJECTS);

// The same read for an answer under `route` (a startd's answer, for one).
int tq_read_routed_answer(TqStream& s, unsigned route, int objectType, std::vector<Element*>* objects, int* ending,
                          int maxObjects = TQ_QUERY_MAX_OBJECTS);

// Gives back what tq_read_query_answer kept.
void tq_release_query_objects(std::vector<Element*>* objects);
