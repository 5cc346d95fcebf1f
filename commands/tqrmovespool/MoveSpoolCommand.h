// tqrmovespool: hands the jobs recorded in a schedd's spool directory to the
// schedd of another machine of the cluster ("-h"), through the command
// interface's tqr_move_spool.
#pragma once

#include <functional>

#include "tqrapi/cmdapi/MoveSpool.h"

class TqError;

// The calls that do the work (the command interface's; a test's own).
struct TqrMoveSpoolCalls {
    std::function<int(int level, TqrResmgrHandle** handle, TqError** error)> init;
    std::function<int(TqrResmgrHandle* handle, TqrMoveSpoolRequest** requests, TqrMoveSpoolCallback cb,
                      TqError** error)>
        move;
    std::function<int(TqrResmgrHandle** handle, TqError** error)> free;
};

// The command interface's own calls.
TqrMoveSpoolCalls tqrmovespool_library_calls();

// Runs the command line after the frame has started (printers, the text
// check).  Answers the exit code: 0 after "-?", "-H", "-v" and a transfer
// that went through; 1 for a wrong command line and a failed transfer.
int tqrmovespool_run(int argc, char** argv, const TqrMoveSpoolCalls& calls);

// The callback of each job's result.
void tq_print_job_status(char* jobId, int status, TqError** error);
