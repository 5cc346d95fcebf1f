// One query of a query command and its common failures.
//
// A command asks through a query source: the command interface to the
// resource manager (cmd_interface_source) in the programs, records built
// in memory in the unit tests.  cmd_run_query prepares and runs one query
// and reports the failures as every query command does:
//   - a query that cannot be prepared: the error's explanation, exit 1;
//   - data that cannot be received: 7261-301 naming Talvo_resource_mgr and
//     its host, exit 1;
//   - any other failure: the error's explanation, exit 1.
#pragma once

class TqError;

// A filter of a query: its type and a NULL-terminated list of texts.
enum : int {
    CMD_FILTER_USERS = 0,
    CMD_FILTER_JOBS = 2,
    CMD_FILTER_STEPS = 3,
    CMD_FILTER_HOSTS = 6,
};
struct CmdQueryFilter {
    int type;
    char** list;
};

// Object kinds and data sources.
enum : int {
    CMD_QUERY_REGIONS = 0,
    CMD_QUERY_JOBS = 1,
    CMD_QUERY_MACHINES = 2,
    CMD_QUERY_WLM = 3,
};

class CmdQuerySource {
public:
    virtual ~CmdQuerySource() = default;
    // 0 when the query is prepared; else nonzero with *error set (or null).
    virtual int set(int kind, int nfilters, CmdQueryFilter* filters, TqError** error) = 0;
    // 0 with *data an array of objects ended by null, or null for no data;
    // 1 when the answer could not be received; other values with *error.
    virtual int get(int source, const char* host, void*** data, TqError** error) = 0;
    // Frees the answer and the query (nothing when there is none).
    virtual void release() = 0;
    // The host of the resource manager the query went to.
    virtual const char* managerHost() const = 0;
};

// The command interface: queries go to the active resource manager.
CmdQuerySource& cmd_interface_source();

// Prepares and runs one query of `kind` from the resource manager
// (source 0) or, with a host, from that host's startd (source 1).  Answers
// the data (null for none); every failure is reported and ends the
// program with status 1.
void** cmd_run_query(CmdQuerySource& src, int kind, int nfilters, CmdQueryFilter* filters, int source = 0,
                     const char* host = nullptr);

// The number of entries before the null that ends `data`.
int cmd_count_objects(void** data);
