// The resource manager's scheduler registrations (the job key sets are
// JobKeySet.h's).  This is their shell: the lock, the spool directory,
// loading and the event hand-over; the "scheduler_registrations" file (a
// SpoolListFile, as "keys" is) and the event queues of the registered
// schedulers are served by their own handlers.
#pragma once

#include <string>

#include "resmgr/JobKeySet.h"
#include "thread/Semaphore.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/text/tqstring.h"

class rmdSchedulerRegistrationManager {
public:
    rmdSchedulerRegistrationManager();
    ~rmdSchedulerRegistrationManager();
    // "scheduler_registrations".
    Semaphore& lock() { return lock_; }
    void spoolDirectory(const string& dir) { spool_ = dir; }
    const string& spoolDirectory() const { return spool_; }
    // Reads the "scheduler_registrations" list of the spool directory; the
    // caller holds the lock for writing.  0.
    int loadSchedulerRegistrations();
    // Takes the event over and hands it to every registered scheduler; the
    // caller holds the lock for writing.  Answers the number of schedulers
    // it went to.
    int queueEvent(RmEvent* event);
    ContextList<SchedulerRegistration>& registrations() { return registrations_; }

private:
    Semaphore lock_{1, 0};
    string spool_;
    ContextList<SchedulerRegistration> registrations_;
};
