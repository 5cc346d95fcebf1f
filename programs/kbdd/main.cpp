// Talvo_kbdd: the keyboard idle daemon.
#include "programs/kbdd/Kbdd.h"

int main(int argc, char** argv) {
    // The daemon ends through a signal; its object is left to the exit.
    auto* daemon = new Kbdd();
    daemon->main(argc, argv);
    return 0;
}
