// tq_rm_double: a recording double of the resource manager.
#include "peers/lib/StandIns.h"

int main(int argc, char** argv) {
    ResourceManagerDouble d;
    return d.run(argc, argv);
}
