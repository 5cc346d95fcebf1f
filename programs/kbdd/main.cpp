// Talvo_kbdd: the keyboard idle daemon.
#include "programs/kbdd/Kbdd.h"

int main(int argc, char** argv) {
    // The daemon ends through a signal, with status 0; its object is left
    // to the exit.  A start that fails (a bad argument, no configuration)
    // ends with the main sequence's code, not 0.
    auto* daemon = new Kbdd();
    return daemon->main(argc, argv);
}
