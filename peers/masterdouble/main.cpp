// Talvo_master (double): records what the schedd and the configurator send
// the master; with --send, sends the local schedd one request.
#include <cstdio>
#include <cstring>

#include "peers/lib/StandIns.h"

int main(int argc, char** argv) {
    MasterDouble d;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--send") == 0) {
            PeerOptions o;
            PeerOptionSet set{{"master"}, false, false, true};
            std::string err = parsePeerOptions(argc, argv, set, &o);
            if (!err.empty()) {
                std::fprintf(stderr, "Talvo_master: %s\n", err.c_str());
                return 2;
            }
            d.setOptions(o);
            return d.sendMode();
        }
    return d.run(argc, argv);
}
