// tqrctl: the administrator's control of the daemons of this machine, of
// one machine (-h) or of the whole cluster (-g).
#include "commands/frame/CmdFrame.h"
#include "commands/tqrctl/TqrctlCommand.h"

namespace {

void usage() {}

} // namespace

int main(int argc, char** argv) {
    // The command parses every option itself ("-q -H" prints nothing).
    CmdFrameSpec spec{"tqrctl", CMD_OWN_OPTIONS, usage, usage};
    int rc = cmd_frame_start(argc, argv, spec);
    if (rc >= 0) return rc;
    set_rc(tqrctl_run(argc, argv, tqrctl_default_hooks()));
    return cmd_frame_end();
}
