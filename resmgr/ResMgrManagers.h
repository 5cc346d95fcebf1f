// The resource manager's job key sets and scheduler registrations: the two
// stores that live in spool list files.  This is their shell: the lock, the
// spool directory, loading and the event hand-over; the contents of the
// "keys" and "scheduler_registrations" files and the event queues of the
// registered schedulers are served by their own handlers.
#pragma once

#include <string>

#include "thread/Semaphore.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/text/tqstring.h"

// The job key range of one schedd.
class JobKeySet : public Context {
public:
    int sub_type() const override { return TQ_TYPE_JOB_KEY_SET; }
    static JobKeySet* createNew() { return new JobKeySet; }
    // The schedd's name (a string), then the start of its range (an int).
    int routeFastPath(TqStream& s) override;
    // List support: every set has the same key and none matches another,
    // so a received list is always appended.
    Element* key() { return Element::allocate_int(0); }
    int matches(Element*) { return 0; }
    int enableRoute() { return 1; }

    string _name;
    int _job_key_range_start = 0;
};

class JobKeySetManager {
public:
    JobKeySetManager();
    ~JobKeySetManager();
    // "job_key_set_manager"; taken alone, never with another lock.
    Semaphore& lock() { return lock_; }
    void spoolDirectory(const string& dir) { spool_ = dir; }
    const string& spoolDirectory() const { return spool_; }
    // Reads the "keys" list of the spool directory; the caller holds the
    // lock for writing.  0.
    int loadJobKeySets();
    ContextList<JobKeySet>& sets() { return sets_; }

private:
    Semaphore lock_{1, 0};
    string spool_;
    ContextList<JobKeySet> sets_;
};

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
