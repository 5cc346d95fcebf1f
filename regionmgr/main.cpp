// Talvo_region_mgr: the region manager daemon.
#include "regionmgr/RegMgrDaemon.h"

int main(int argc, char** argv) {
    auto* daemon = new RegMgrDaemon();
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
