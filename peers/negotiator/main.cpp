// Talvo_negotiator stand-in: the central manager's negotiator and collector.
#include "peers/lib/StandIns.h"

int main(int argc, char** argv) {
    NegotiatorStandIn d;
    return d.run(argc, argv);
}
