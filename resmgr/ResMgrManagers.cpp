// The scheduler registrations live in ResMgrRegistrations.cpp, the job key
// sets in JobKeySet.cpp.
#include "resmgr/ResMgrManagers.h"
