// tqrclusterauth -k: creates the cluster's security material (the key pair,
// its certificate, the directory of authorized keys and the cluster key)
// where it is missing; what exists is never replaced.
#include "commands/frame/CmdFrame.h"
#include "commands/tqrclusterauth/ClusterAuthCommand.h"
#include "tqrapi/cmdapi/ClusterAuth.h"

namespace {

void none() {}

} // namespace

int main(int argc, char** argv) {
    // The command parses every option itself ("-x -v" is refused).
    CmdFrameSpec spec{"tqrclusterauth", CMD_OWN_OPTIONS, none, none};
    int rc = cmd_frame_start(argc, argv, spec);
    if (rc >= 0) return rc;
    set_rc(tqrclusterauth_run(argc, argv, tqr_cluster_auth));
    return cmd_frame_end();
}
