// Talvo_negotiator stand-in: the central manager's negotiator and collector;
// with --script, the central manager's requests to a schedd; with
// --multicluster, another cluster's central manager's requests to a schedd.
#include <cstdio>
#include <cstring>

#include "peers/lib/CmMultiCluster.h"
#include "peers/lib/StandIns.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--multicluster") == 0) return cmMultiClusterMain(argc, argv);
    NegotiatorStandIn d;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--script") == 0) {
            PeerOptions o;
            PeerOptionSet set{{"negotiator", "collector"}, true, false, false, true};
            std::string err = parsePeerOptions(argc, argv, set, &o);
            if (!err.empty()) {
                std::fprintf(stderr, "Talvo_negotiator: %s\n", err.c_str());
                return 2;
            }
            d.setOptions(o);
            return d.scriptMode();
        }
    return d.run(argc, argv);
}
