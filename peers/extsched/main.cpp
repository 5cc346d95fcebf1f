// tq_ext_scheduler: the external scheduler stand-in (registration and
// events; ExtScheduler.h).
#include <cstdio>

#include "peers/extsched/ExtScheduler.h"

int main(int argc, char** argv) {
    ExtSchedulerStandIn d;
    std::string err = d.takeOwnOptions(argc, argv);
    if (!err.empty()) {
        std::fprintf(stderr, "tq_ext_scheduler: %s\n", err.c_str());
        return 2;
    }
    return d.run(argc, argv);
}
