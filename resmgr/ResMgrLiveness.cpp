// Machine liveness: the availability changes of a machine record and the
// liveness pass.
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "tqrapi/log/dprintf.h"

void ResMgrMachine::resdInit(const char*) {}
void ResMgrMachine::machine_down() { clearFlags(SCHEDD_UP); }
void ResMgrMachine::schedd_down() { clearFlags(SCHEDD_UP); }
void ResMgrMachine::schedd_reset(int) { setFlags(SCHEDD_UP); }
void ResMgrMachine::schedd_up() {}
int ResMgrMachine::check_schedd() { return 0; }
