// The job key ranges of the schedds: one JobKeySet per schedd, kept in the
// spool list file "keys" by the JobKeySetManager.
//
// A schedd learns the start of its range from the answer to its
// ScheddReset; a range is 0x10000 keys wide and starts at a multiple of
// 0x10000 (never 0).  A schedd keeps its range for the life of the file.
#pragma once

#include <string>

#include "resmgr/SpoolListFile.h"
#include "thread/Semaphore.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/text/tqstring.h"

// The job key range of one schedd.
class JobKeySet : public Context {
public:
    static constexpr int RANGE = 0x10000;
    static constexpr int FIRST_START = 0x10000;
    static constexpr int LAST_START = 0x7FFF0000;

    JobKeySet() = default;
    JobKeySet(const string& name, int start) : _name(name), _job_key_range_start(start) {}
    int sub_type() const override { return TQ_TYPE_JOB_KEY_SET; }
    static JobKeySet* createNew() { return new JobKeySet; }
    // The fast path: the schedd's name, then (only when the name went) the
    // start of its range.
    int routeFastPath(TqStream& s) override;
    // The plain form carries nothing.
    int encode(TqStream&) override { return 0; }
    // List support: every set has the key 0 and none matches another, so a
    // list read from the file is always appended.
    Element* key() { return Element::allocate_int(0); }
    int matches(Element*) { return 0; }
    int enableRoute() { return 1; }

    string _name;
    int _job_key_range_start = 0;
};

// The list as the file holds it: both list flags 0; elements are held by
// reference and never deleted by the list.
class JobKeySetList : public ContextList<JobKeySet> {
public:
    JobKeySetList() {
        deleteElements = 0;
        locateElements = 0;
        referenceElements = true;
    }
};

class JobKeySetManager {
public:
    JobKeySetManager();
    virtual ~JobKeySetManager();
    JobKeySetManager(const JobKeySetManager&) = delete;
    JobKeySetManager& operator=(const JobKeySetManager&) = delete;

    // "job_key_set_manager" ("job_keys" in ScheddReset's traces).  The
    // manager does not lock itself: its callers hold this lock for writing
    // around every call, and take no other lock with it.
    Semaphore& lock() { return lock_; }
    void spoolDirectory(const string& dir);
    const string& spoolDirectory() const { return spool_; }

    // ---- the operations of the resource manager --------------------------------
    // The set of the schedd of that name.  A schedd not in the list gets a
    // new range: the file is opened and locked, read again (another resource
    // manager on this spool directory may have handed out ranges meanwhile,
    // and a range it gave this schedd is kept), the lowest free start is
    // taken, and the whole list is saved and synced before the set is
    // answered.  Null when the file cannot be used or every start is taken.
    // The answer stays the manager's (the list holds it).
    virtual JobKeySet* getJobKeySet(const string& name);
    virtual void addJobKeySet(JobKeySet* set);
    // Drops the sets held and takes over every set of `from` (which ends
    // empty).
    virtual void replaceJobKeySets(ContextList<JobKeySet>& from);
    virtual void destroyJobKeySets();

    // The start-up load of the file into the list; a file that cannot be
    // used leaves the list as it is.  0, or -1 when the file could not be
    // used.
    int loadJobKeySets();
    void printJobKeySets(ContextList<JobKeySet>& list);

    // ---- the file ------------------------------------------------------------------
    int openFile();
    void closeFile();
    void doLoadJobKeySets(ContextList<JobKeySet>& into);
    void doSaveJobKeySets(ContextList<JobKeySet>& list);

    JobKeySetList& sets() { return sets_; }
    SpoolListFile& file() { return file_; }

private:
    // The lowest start not in the list; 0 when none is free.
    int freeStart();

    Semaphore lock_{1, 0};
    string spool_{"/tmp/spool"};
    SpoolListFile file_;
    JobKeySetList sets_;
};
