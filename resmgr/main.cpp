// Talvo_resource_mgr: the resource manager daemon.
#include "resmgr/ResMgrDaemon.h"

int main(int argc, char** argv) {
    auto* daemon = new ResMgrDaemon();
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
