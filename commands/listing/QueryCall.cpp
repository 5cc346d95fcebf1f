/*
 * Runs one query from start to finish for a command: it sets the filters, fetches the objects and
 * returns their null-terminated array. Any failure prints a message and ends the process with 1,
 * so callers need no error path.
 */
#include "commands/listing/QueryCall.h"

#include <cstdlib>

#include "commands/frame/CmdFrame.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"

namespace {

// Accepts a null error, which ends the process without an explanation.
[[noreturn]] void explainAndExit(TqError* error) {
    if (error) error->explain(D_ALWAYS);
    delete error;
    std::exit(1);
}

} // namespace

void** cmd_run_query(CmdQuerySource& src, int kind, int nfilters, CmdQueryFilter* filters, int source,
                     const char* host) {
    TqError* error = nullptr;
    if (src.set(kind, nfilters, filters, &error) != 0) explainAndExit(error);
    void** data = nullptr;
    error = nullptr;
    const int rc = src.get(source, host, &data, &error);
    if (rc == 0) return data;
    // Code 1 gets its own message naming the daemon and host; other failures are explained by the
    // error object.
    if (rc == 1) {
        delete error;
        const char* daemon = source == 1 ? "Talvo_startd" : "Talvo_resource_mgr";
        const char* where = source == 1 && host ? host : src.managerHost();
        dprintfx(CMD_MSG, 15, 112,
                 "%1$s: 7261-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
                 daemon, where ? where : "");
        std::exit(1);
    }
    explainAndExit(error);
}

int cmd_count_objects(void** data) {
    int n = 0;
    // A null array counts as 0 objects.
    if (data)
        while (data[n]) ++n;
    return n;
}
