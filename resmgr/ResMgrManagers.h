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
#include "tqrapi/job/SchedulerRegistrations.h"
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

// The registered schedulers, kept in the spool's "scheduler_registrations"
// file as well (ResMgrRegistrations.cpp).  The caller holds lock()
// ("scheduler_registrations") for writing around every operation.
class rmdSchedulerRegistrationManager : public SchedulerRegistrationManager {
public:
    rmdSchedulerRegistrationManager();
    ~rmdSchedulerRegistrationManager() override;
    void spoolDirectory(const string& dir) { spool_ = dir; }
    const string& spoolDirectory() const { return spool_; }
    // The file's path: the spool directory, "/" and the file's name.
    std::string path() const;
    // Reads the file into the list (start-up).  0; -1 when the file could
    // not be opened and locked (the list is kept as it is).
    int loadSchedulerRegistrations();
    // Re-reads the file (registrations other processes wrote are kept),
    // adds the registration and writes the list back.  0 when the file
    // holds it; -1 when the file could not be opened, locked or written
    // (the list in memory is then unchanged).
    int persistSchedulerRegistration(SchedulerRegistration* r);
    // Re-reads the file and removes the registration of that id, writing
    // the file only when one was removed.  1 removed, 0 none of that id,
    // -1 the file could not be opened, locked or written.
    int unpersistSchedulerRegistration(const string& id);
    // The base operations, kept in the file as well.
    void addSchedulerRegistration(SchedulerRegistration* r) override { persistSchedulerRegistration(r); }
    int removeSchedulerRegistration(const string& id) override { return unpersistSchedulerRegistration(id) == 1; }
    void printSchedulerRegistrations(ContextList<SchedulerRegistration>& list);
    // How long a lock attempt waits before the next (tests shorten it).
    int lockRetryMs = 1000;

private:
    int openFile(bool* created);
    void closeFile();
    int doLoadSchedulerRegistrations(ContextList<SchedulerRegistration>& into);
    int doSaveSchedulerRegistrations(ContextList<SchedulerRegistration>& list);
    // Re-reads the file into the list; false when it could not be read.
    bool reread();

    string spool_;
    int fd_ = -1;
};
