// Talvo_negotiator stand-in: the central manager's negotiator and collector;
// with --script, the central manager's requests to a schedd; with
// --multicluster, another cluster's central manager's requests to a schedd.
#include <cstdio>
#include <cstring>
#include <vector>

#include "peers/lib/CmMultiCluster.h"
#include "peers/lib/CmScaleAcross.h"
#include "peers/lib/PeerOptions.h"
#include "peers/lib/StandIns.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--multicluster") == 0) return cmMultiClusterMain(argc, argv);
    // The cluster probe of the automatic multi-cluster mode (CmScaleAcross.h):
    // taken out here, the rest goes on as it came.
    std::vector<char*> rest{argv[0]};
    int seconds = 0, misses = 0;
    for (int i = 1; i < argc; ++i) {
        const bool interval = std::strcmp(argv[i], "--cluster-probe-interval") == 0;
        const bool count = std::strcmp(argv[i], "--cluster-probe-misses") == 0;
        if (!interval && !count) {
            rest.push_back(argv[i]);
            continue;
        }
        int v = 0;
        if (i + 1 >= argc || !parsePeerInt(argv[i + 1], &v) || v < 1 || v > 3600) {
            std::fprintf(stderr, "Talvo_negotiator: %s needs a number from 1 to 3600\n", argv[i]);
            return 2;
        }
        (interval ? seconds : misses) = v;
        ++i;
    }
    cmSetClusterProbeDefaults(seconds, misses);
    rest.push_back(nullptr);
    argc = static_cast<int>(rest.size()) - 1;
    argv = rest.data();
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
