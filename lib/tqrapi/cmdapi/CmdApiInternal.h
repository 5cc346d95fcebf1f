// What the command interface's own files share: the open handle.
#pragma once

#include "tqrapi/cmdapi/CmdApi.h"

class ResourceManagerApiProcess;
class TqConfig;

struct TqrResmgrHandle {
    ResourceManagerApiProcess* process = nullptr;
    TqConfig* config = nullptr;
};

// Whether the handle is the interface opened last and not yet closed.
bool tqr_handle_open(const TqrResmgrHandle* handle);

class QueryParms;
struct TqrQuery;

// The parameters a prepared query sends (the query keeps them).
QueryParms* tqr_query_parms(TqrQuery* query);
