// The command interface: how a command program opens and closes its link
// to the resource manager.
//
//   TqrResmgrHandle* h = nullptr;
//   TqError* err = nullptr;
//   if (tqr_init_resmgr(TQR_INTERFACE_LEVEL, &h, &err) != 0) {
//       err->explain(D_ALWAYS);
//       delete err;
//       ...
//   }
//   ... TqNetProcess::theConfig (null when no configuration could be read)
//   tqr_free_resmgr(&h, &err);
//
// A query of the resource manager (jobs, machines or regions) is prepared,
// run and freed:
//
//   char* hosts[] = {(char*)"n1", nullptr};
//   TqrQueryFilter f = {TQR_FILTER_HOSTS, hosts};
//   TqrQuery* q = nullptr;
//   if (tqr_query_set(h, &q, TQR_QUERY_MACHINES, 1, &f, &err) != 0) ...
//   void** answer = nullptr;
//   int rc = tqr_query_get_data(h, q, TQR_SOURCE_RESMGR, nullptr, &answer, &err);
//   // rc 0: answer is a null-terminated array (or null: nothing to report)
//   for (void** p = answer; p && *p; ++p) ... static_cast<TqMachine*>(*p) ...
//   tqr_query_free_data(h, &q, &err);   // frees the answer and the query
#pragma once

#include <string>

class TqError;
class TqStream;

// The interface level the commands of this release are built for.
inline constexpr int TQR_INTERFACE_LEVEL = 410;

// An open command interface (opaque).
struct TqrResmgrHandle;

// Opens the interface: makes the interface's process object
// (ResourceManagerApiProcess::theResourceManagerApiProcess), reads the
// configuration into TqNetProcess::theConfig and picks the resource manager
// host of the local cluster: the first of resource_mgr_list that takes a
// connection (at most 2 s each; the connection is ended at once), else the
// first configured.  A configuration that cannot be read is not a
// failure of the open: theConfig is then null (the reason is traced under
// the configuration category) and the caller reports it.  Answers 0 with
// *handle set; otherwise nonzero with a new error in *error (the caller
// deletes it): -1 for a level other than 410 or a null handle pointer, -2
// when an open interface exists already.
int tqr_init_resmgr(int level, TqrResmgrHandle** handle, TqError** error);

// Closes what tqr_init_resmgr opened: the configuration object, the process
// object and the handle; *handle becomes null.  0, or -1 with a new error in
// *error (when given) for a handle that is not the open one.
int tqr_free_resmgr(TqrResmgrHandle** handle, TqError** error = nullptr);

// ---- queries --------------------------------------------------------------------

// Object kinds of a query and what the answer array holds.
enum TqrQueryKind {
    TQR_QUERY_REGIONS = 0,  // TqRegion*
    TQR_QUERY_JOBS = 1,     // Job*, each with the steps the query selected
    TQR_QUERY_MACHINES = 2, // TqMachine*
    TQR_QUERY_WLM = 3,      // WlmStat* (tqrapi/cmdapi/WlmStat.h), asked of one host's startd
};

// Filter types: the texts of a filter are a null-terminated array.
enum TqrFilterType {
    TQR_FILTER_USERS = 0, // owners of jobs
    TQR_FILTER_JOBS = 2,  // job identifiers "host.jobid"
    TQR_FILTER_STEPS = 3, // step identifiers "host.jobid.stepid"
    TQR_FILTER_HOSTS = 6, // schedd hosts of jobs; machines to list
};

struct TqrQueryFilter {
    int type;
    char** list;
};

// Data sources of tqr_query_get_data.
enum TqrDataSource {
    TQR_SOURCE_RESMGR = 0, // the resource manager (no host)
    TQR_SOURCE_STARTD = 1, // the startd of the host named
};

// A prepared query and, once run, its answer (opaque).
struct TqrQuery;

// The most filters one query takes.
inline constexpr int TQR_MAX_FILTERS = 2;

// Prepares a query of `kind` with `count` filters (0 to 2) on an open
// interface.  A job query without filters asks for every job; with a job
// or step list only the lists count; with users and hosts the jobs must
// match both.  A machine query with a host filter asks for those machines,
// else for all; a region query asks for every region.  Answers 0 with
// *query set (the caller frees it with tqr_query_free_data); otherwise -1
// with a new error in *error: a handle that is not the open one, a kind or
// filter type the kind does not take, a filter without texts, more than two
// filters.
int tqr_query_set(TqrResmgrHandle* handle, TqrQuery** query, int kind, int count, TqrQueryFilter* filters,
                  TqError** error);

// Runs the query: one request to the resource manager of the local cluster
// (the Unix socket in COMM when this machine is the resource manager, else
// its stream port; the hosts of resource_mgr_list are tried in order).
// A workload query (kind 3) goes instead to the startd of `host` with
// source TQR_SOURCE_STARTD (its stream port, WlmWire.h); its answer is
// the host's statistics, or null when the startd has none to report.
// Any other pairing of kind and source is refused (-1).
// Answers 0 with *answer the objects (a null-terminated array owned by the
// query, valid until tqr_query_free_data or the next run), or null when the
// answer held none; 1 when the answer could not be received from the daemon
// (none reachable, or the connection failed or broke off); -1 for other
// failures, with a new error in *error.
int tqr_query_get_data(TqrResmgrHandle* handle, TqrQuery* query, int source, const char* host, void*** answer,
                       TqError** error);

// Frees the query's answer and the query; *query becomes null.  0, or -1
// with a new error for a handle that is not the open one.
int tqr_query_free_data(TqrResmgrHandle* handle, TqrQuery** query, TqError** error);

// The ending integer of the last answer of the query: 1 when the resource
// manager took the requester for an administrator, 0 otherwise, -1 while no
// answer was received.
int tqr_query_admin_flag(const TqrQuery* query);
