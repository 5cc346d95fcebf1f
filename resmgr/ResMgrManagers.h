// The resource manager's scheduler registrations (the job key sets are
// JobKeySet.h's): the list with its event queue (the class library's
// SchedulerRegistrationManager) kept in the spool's
// "scheduler_registrations" file, a SpoolListFile as "keys" is.
#pragma once

#include <string>

#include "resmgr/JobKeySet.h"
#include "resmgr/SpoolListFile.h"
#include "thread/Semaphore.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/job/SchedulerRegistrations.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/text/tqstring.h"

// The registered schedulers, kept in the spool's "scheduler_registrations"
// file as well (ResMgrRegistrations.cpp).  The caller holds lock()
// ("scheduler_registrations") for writing around every operation.
class rmdSchedulerRegistrationManager : public SchedulerRegistrationManager {
public:
    rmdSchedulerRegistrationManager();
    ~rmdSchedulerRegistrationManager() override;
    void spoolDirectory(const string& dir);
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

private:
    int doLoadSchedulerRegistrations(ContextList<SchedulerRegistration>& into);
    int doSaveSchedulerRegistrations(ContextList<SchedulerRegistration>& list);
    // Re-reads the file into the list; false when it could not be read.
    bool reread();

    string spool_;
    SpoolListFile file_;
};
