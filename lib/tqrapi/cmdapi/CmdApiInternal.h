// What the command interface's own files share: the open handle.
#pragma once

#include <string>

#include "tqrapi/cmdapi/CmdApi.h"

class ResourceManagerApiProcess;
class TqConfig;

struct TqrResmgrHandle {
    ResourceManagerApiProcess* process = nullptr;
    TqConfig* config = nullptr;
};

// Whether the handle is the interface opened last and not yet closed.
bool tqr_handle_open(const TqrResmgrHandle* handle);

// A connection to the first resource manager of resource_mgr_list that
// takes one (the Unix socket in COMM for this machine, else the stream
// port), each tried for at most `connectMs`; the host reached becomes the
// process object's resource manager host.  The descriptor, or -1 with the
// last reason in *why.
int tqr_connect_resmgr(ResourceManagerApiProcess* p, int connectMs, std::string* host, std::string* why);
// The opening's reach of the resource manager: the first that takes a
// connection (which is ended at once) becomes the host; when none does,
// the first configured one stays.
void tqr_reach_resmgr(ResourceManagerApiProcess* p);

class QueryParms;
struct TqrQuery;

// The parameters a prepared query sends (the query keeps them).
QueryParms* tqr_query_parms(TqrQuery* query);
