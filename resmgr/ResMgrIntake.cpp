// The intake of the startds' and schedds' updates and notices.
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "tqrapi/log/dprintf.h"

int ResMgrMachine::scheddInfo(TqStream&) { return 0; }
int ResMgrMachine::startdInfo(TqStream&) { return 0; }
int ResMgrMachine::receive_machine_group_instance(TqStream&) { return 0; }
void ResMgrMachine::correctResources() {}
std::vector<ResMgrResource> parseResMgrResources(const std::string&) { return {}; }
