// tqrmovespool [-d directory] -h hostname: moves the job spool records of a
// schedd's spool directory to the schedd on hostname.
#include "commands/frame/CmdFrame.h"
#include "commands/tqrmovespool/MoveSpoolCommand.h"

namespace {

void none() {}

} // namespace

int main(int argc, char** argv) {
    CmdFrameSpec spec{"tqrmovespool", CMD_OWN_OPTIONS, none, none};
    int rc = cmd_frame_start(argc, argv, spec);
    if (rc >= 0) return rc;
    set_rc(tqrmovespool_run(argc, argv, tqrmovespool_library_calls()));
    return cmd_frame_end();
}
