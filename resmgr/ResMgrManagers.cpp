#include "resmgr/ResMgrManagers.h"

#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"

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
