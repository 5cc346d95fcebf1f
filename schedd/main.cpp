// Talvo_schedd: the schedd daemon.
#include "schedd/ZmDaemon.h"

int main(int argc, char** argv) {
    auto* daemon = new ZmDaemon(1);
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
