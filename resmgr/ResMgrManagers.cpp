#include "resmgr/ResMgrManagers.h"

#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"

int JobKeySet::routeFastPath(TqStream& s) {
    static const char* fn = TQ_FUNC;
    if (!s.route(_name)) {
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 "Talvo_resource_mgr", "_name", 1L, fn);
        return 0;
    }
    if (!s.route(_job_key_range_start)) {
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 "Talvo_resource_mgr", "_job_key_range_start", 2L, fn);
        return 0;
    }
    return 1;
}

JobKeySetManager::JobKeySetManager() = default;
JobKeySetManager::~JobKeySetManager() = default;

int JobKeySetManager::loadJobKeySets() {
    dprintfx(D_DAEMON, "%s: job key sets of %s/keys: %d.\n", TQ_FUNC, spool_.c_str(), sets_.list.count);
    return 0;
}
