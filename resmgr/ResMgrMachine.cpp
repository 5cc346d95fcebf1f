#include "resmgr/ResMgrMachine.h"

#include "tqrapi/log/dprintf.h"

ResMgrMachine::ResMgrMachine(const char* name) : TqMachine(name) {}

ResMgrMachine::~ResMgrMachine() = default;

Machine* ResMgrMachine::alloc(const char* name) { return new ResMgrMachine(name); }

void ResMgrMachine::writeLock(const char* caller) { machineLock.p(caller, name().c_str()); }
void ResMgrMachine::writeUnlock(const char* caller) { machineLock.v(caller, name().c_str()); }
void ResMgrMachine::readLock(const char* caller) { machineLock.pr(caller, name().c_str()); }
void ResMgrMachine::readUnlock(const char* caller) { machineLock.v(caller, name().c_str()); }

void ResMgrMachine::resdInit(const char* machineName) {
    dprintfx(D_DAEMON, "%s: machine %s is in the configuration.\n", TQ_FUNC, machineName ? machineName : "");
}

void ResMgrMachine::machine_down() {
    dprintfx(D_ALWAYS, "%s: machine %s is down.\n", TQ_FUNC, name().c_str());
    clearFlags(SCHEDD_UP);
}

void ResMgrMachine::schedd_down() {
    dprintfx(D_ALWAYS, "%s: the schedd of %s is down.\n", TQ_FUNC, name().c_str());
    clearFlags(SCHEDD_UP);
}
