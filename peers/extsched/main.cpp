// tq_ext_scheduler: the external scheduler stand-in (ExtScheduler.h); with
// --send, one request of a test script to a schedd (ExtSend.cpp).
#include <cstdio>
#include <cstring>

#include "peers/extsched/ExtScheduler.h"

int extSchedulerSend(int argc, char** argv);

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--send") == 0) return extSchedulerSend(argc, argv);
    ExtSchedulerStandIn d;
    std::string err = d.takeOwnOptions(argc, argv);
    if (!err.empty()) {
        std::fprintf(stderr, "tq_ext_scheduler: %s\n", err.c_str());
        return 2;
    }
    return d.run(argc, argv);
}
