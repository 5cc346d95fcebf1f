// The schedd's run-time records of its jobs and steps, and its machine
// record.
//
// ScheddStep wraps one ZmStep while the step is in the step tree; it is a
// record so that its life follows its reference count: one for the tree,
// one per entry on a machine's queue of steps, one for each caller of a
// tree lookup until it gives it back.  It keeps the step's machines with a
// status and a flag word per machine index, the outbound transactions still
// queued for the step and the step's credential proxy process.
//
// ScheddJob wraps one ZmJob while the job is in the job tree: one reference
// for the tree and one per step record of the job.  It counts the job's
// completed steps and, for a job of an API process, owns the heartbeat
// timer to that process.
//
// ScheddMachine is the schedd's machine index record: the library's machine
// with the list of steps queued on it.
//
// Locks: a step's lock is the wrapped step's read/write lock; the reference
// counts and the completed-step count have their own locks, which are leaves
// (nothing else is taken while they are held).  A machine's queue lock is a
// leaf too: the step reference of a queue entry is taken before it and given
// back after it, so a step record is never destroyed under a machine lock.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "schedd/model/ZmJobModel.h"
#include "tqrapi/containers/UiList.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/WordLock.h"

class IntervalTimer;
class OutboundTransAction;
class ScheddJob;
class ScheddMachine;
class TaskVars;

// The credential proxy process of a step (reference counted).
class StepProxyProcess {
public:
    virtual ~StepProxyProcess() = default;
    virtual int get_ref(const char* tag) = 0;
    virtual int rel_ref(const char* tag) = 0;
    virtual int kill(int sig) = 0;
};

// A job submitted by an application interface process (API flag 1).
inline bool scheddIsApiJob(const Job* j) { return j && j->apiFlag == 1; }

// Status codes that put a step on its machine's queue, that only set the
// code, or that change nothing.
bool scheddIsQueueingState(int state);

class ScheddStep : public Context {
public:
    // Read-back mark: set while the start-up read-back inserts the step.
    static constexpr int FLAG_NOT_RUN = 0x1;
    static constexpr int FLAG_PURGING = 0x2;
    static constexpr int FLAG_REMOVE_NOT_RUNNING = 0x8;
    static constexpr int FLAG_READ_BACK = 0x20;
    // The step's end counts in its job record (set once it was counted).
    static constexpr int FLAG_COUNTED = 0x100;
    static constexpr int NO_MACHINE = 17; // answer of the index forms on failure

    explicit ScheddStep(ZmStep* s);
    ~ScheddStep() override;

    // Never travels itself.
    int encode(TqStream&) override { return 1; }
    int decode(TQ_Specification, TqStream&) override { return 1; }
    Element* fetch(TQ_Specification) override { return nullptr; }
    using Context::fetch;
    int insert(TQ_Specification, Element*) override { return 1; }

    void createMachineList();
    // The step's entry on one machine: its status there and its place on
    // that machine's queue of steps.  The step's own state moves through
    // ScheddStepStates::requeueStep, never here.
    int enqueueStep(ScheddMachine* m, Status* st, int state);
    void dequeueStep(ScheddMachine* m, Status* st);
    int requeueOnMachine(ScheddMachine* m, Status* st, int state);
    int enqueueStep(int index, int state);
    void dequeueStep(int index);
    int requeueOnMachine(int index, int state);

    void enqueued(OutboundTransAction* tx);
    void dequeued(OutboundTransAction* tx);
    void purgeTransActions();
    int activeTransactionCount();

    // Replaces the held proxy (null drops it).
    void proxy(StepProxyProcess* p);
    // The held proxy with one reference for the caller, or null.
    StepProxyProcess* proxy();
    // 1: a proxy runs, -1: it could not be started.
    int startProxy();
    // Starts a step's proxy with one reference for the caller; set by the
    // credential code.  Null: no proxy can be started.
    static StepProxyProcess* (*proxyStarter)(ZmJob* job, ZmStep* step);

    void get_stepRef(const char* tag);
    int rel_stepRef(const char* tag);
    // The count, read under the count's lock.
    int display_ref() override;

    void Lock(const char* tag);
    void ShareLock(const char* tag);
    void UnLock(const char* tag);

    // The machine of the step's master task (of task id 0 for an API job).
    StepMachine* getPrimaryMachine();
    void initDispatchUsage(StepMachine* m, Status* st);

    // The machine index record of the entry at `index` (made when missing).
    ScheddMachine* machineAt(int index);
    int machineCount() const { return static_cast<int>(machines.size()); }

    // (The 4-byte fields in pairs, the first in the record's padding: one
    // record per queued step.)
    int flags = 0;
    ZmStep* step;
    CompactString id;
    TaskVars* masterTaskVars = nullptr; // owned: one reference
    ScheddJob* job = nullptr;
    std::vector<StepMachine*> machines;
    UiList<OutboundTransAction> activeTransactions;
    std::vector<Status*> machineStatus;
    std::vector<int> machineFlags;
    WordLock activeTransactionsLock; // used exclusively, as a mutex
    // Held shared while the job's spool files of the step are read.
    WordLock executableLock;
    int reject_count = 0;
    int rejectMachineIndex = -1;
    int masterPort = -1;
    // Accounting updates since the step's usage totals were last summed.
    int acctCount = 0;

private:
    Status* statusOf(StepMachine* m);
    StepProxyProcess* proxy_ = nullptr;
};

class ScheddJob {
public:
    explicit ScheddJob(ZmJob* j);
    ScheddJob(const ScheddJob&) = delete;
    ScheddJob& operator=(const ScheddJob&) = delete;

    virtual int get_ref(const char* tag);
    // Destroys the record when the count reaches 0.
    virtual int rel_ref(const char* tag);
    virtual int display_ref();

    void Lock(const char* tag);
    void ShareLock(const char* tag);
    void UnLock(const char* tag);
    void restoreJobToIdle();
    // Steps still to complete after counting one more.
    int incrementCompletedCount();
    int resolvePathNames() { return 0; }

    const CompactString& jobId() const;

    // Makes the heartbeat timer of an API job; set by the dispatch code.
    static IntervalTimer* (*heartbeatMaker)(ScheddJob* job);
    // Deletes the outbound queue "API" of an API job on its submitting host;
    // set by the dispatch code.
    static void (*apiQueueRemover)(ScheddJob* job);

    ZmJob* job;
    int stepCount = 0;
    int completedStepCount = 0;
    IntervalTimer* heartbeatTimer = nullptr;
    // Set when the job's last application notice request is gone; an API
    // job's steps count as completed only then.
    std::atomic<int> finalNotice{0};
    // Set once when a completion of the whole job begins (CompleteJob, or
    // the heartbeat's); never cleared.  From then on every step that ends
    // counts, also of an API job.
    std::atomic<int> completing{0};

protected:
    // Only rel_ref destroys the record.
    virtual ~ScheddJob();

private:
    // Leaf locks taken exclusively, as mutexes (one word each: one job
    // record per queued job).
    WordLock refLock_;
    int refCount_ = 0;
    WordLock completedStepCount_lock;
};

class ScheddMachine : public TqMachine {
public:
    explicit ScheddMachine(const char* name) : TqMachine(name) {}
    ~ScheddMachine() override;

    virtual void scanQueuedSteps(void (*fn)(ScheddStep*));
    // Appends the queued steps, each with one reference (tag `tag`) that the
    // caller gives back with rel_stepRef.
    void copyQueuedSteps(std::vector<ScheddStep*>& out, const char* tag);
    virtual void enqueueStep(ScheddStep* s);
    virtual void dequeueStep(ScheddStep* s);
    int queuedCount();

    static Machine* allocate(const char* name) { return new ScheddMachine(name); }

private:
    std::mutex queueLock_;
    UiList<ScheddStep> queuedSteps;
};
