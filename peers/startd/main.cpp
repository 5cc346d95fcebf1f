// Talvo_startd: the recording startd stand-in.
#include "peers/startd/StartdStandIn.h"

int main(int argc, char** argv) {
    StartdStandIn d;
    return d.runStartd(argc, argv);
}
