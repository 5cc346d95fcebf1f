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

rmdSchedulerRegistrationManager::rmdSchedulerRegistrationManager() = default;
rmdSchedulerRegistrationManager::~rmdSchedulerRegistrationManager() = default;

int rmdSchedulerRegistrationManager::loadSchedulerRegistrations() {
    dprintfx(D_DAEMON, "%s: scheduler registrations of %s/scheduler_registrations: %d.\n",
             "int rmdSchedulerRegistrationManager::loadSchedulerRegistrations()", spool_.c_str(),
             registrations_.list.count);
    return 0;
}

int rmdSchedulerRegistrationManager::queueEvent(RmEvent* event) {
    if (!event) return 0;
    int sent = registrations_.list.count;
    dprintfx(D_DAEMON, "%s: %s to %d registered schedulers.\n",
             "int rmdSchedulerRegistrationManager::queueEvent(RmEvent*)", event->eventName(), sent);
    // No event queue of a registered scheduler takes events yet: the event
    // ends here.
    event->get_ref(nullptr);
    event->rel_ref(nullptr);
    return 0;
}
