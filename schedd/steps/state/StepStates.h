// Step state changes and the schedd's per-state step counters.
//
// Every change of a step's state goes through dequeueStep (out of the
// counters of the old state), the change, and enqueueStep (into the counters
// of the new state, then that state's entry actions).  The counters are read
// and written under count_lock only; the lock is taken and released inside
// the counting and never held across other work.  A caller holds the step's
// lock (the tree lock may be held before it, never after: see ScheddTrees.h).
//
// What the entry actions ask of the step's operations, the reports, the
// history and the multi-cluster code goes through the hooks, which
// ScheddSteps::wire sets; an unset hook is skipped.
#pragma once

#include <functional>
#include <vector>

#include "schedd/model/ScheddTrees.h"

// The purge of a step's queued requests by the holder of its write lock:
// sets the step's purging mark and remembers, for this thread only, that it
// holds the lock, so that a dropped request's own report for that step
// (run on this thread by the purge) does not take the lock again, while the
// same report from any other thread waits for the lock as usual.
class ScheddPurgeScope {
public:
    explicit ScheddPurgeScope(ScheddStep* ss);
    ~ScheddPurgeScope();
    ScheddPurgeScope(const ScheddPurgeScope&) = delete;
    ScheddPurgeScope& operator=(const ScheddPurgeScope&) = delete;
    // Whether this thread is purging `ss` under its write lock.
    static bool heldHere(const ScheddStep* ss);

private:
    ScheddStep* ss_;
    const ScheddStep* outer_;
};

class ScheddStepStates {
public:
    enum Counter {
        RUNNING_COUNT,
        STARTING_COUNT,
        PENDING_COUNT,
        IDLE_COUNT,
        IDLE15_COUNT,
        HELD_COUNT,
        REMOVED_COUNT,
        REMOVE_PENDING_COUNT,
        COMPLETED_COUNT,
        NOT_RUN_COUNT,
        COUNTERS
    };

    struct Hooks {
        // Reports to the central manager (local, or every cluster of the step).
        std::function<void(ScheddStep*, int state)> tellCM;
        std::function<void(ScheddStep*, int state, int completionCode)> tellCMCompletion;
        std::function<void(ScheddStep*, int state)> tellClusterCMs;
        std::function<void(Step*, int key)> returnJobKey;
        // The job history file: whether one is kept with accounting on, and
        // the append (which marks the step written).
        std::function<bool()> historyEnabled;
        std::function<void(ZmStep*)> appendHistory;
        std::function<void(ScheddStep*, int state)> storeCompleteStepStatus;
        std::function<void(ScheddJob*)> startStepsTerminatedThread;
        // Before the read-back's requeue: marks the steps whose records are
        // already in the job history file.
        std::function<void(const std::vector<ScheddStep*>&)> markRecordedSteps;
        std::function<void(ScheddStep*, int state)> writeGlobusLogFile;
        std::function<int()> drainState; // 1 drained, 2 draining
        // The counters changed (called with no counter lock held).
        std::function<void()> activeStepsChanged;
        // Start order of a parallel or PVM step to its first machine.
        std::function<void(ScheddStep*, StepMachine*)> initiateExec;
        std::function<void(ZmStep*)> updateJobQueue;
        // The step written to the job queue without waiting for its sync:
        // the change's ticket for the sync (0: nothing to wait for).  Unset:
        // updateJobQueue.
        std::function<uint64_t(ZmStep*)> writeJobQueue;
        std::function<void(ScheddStep*, int command)> sendCommands;
        std::function<void(ScheddStep*, StepMachine*, const std::string& text)> forceReject;
        std::function<void(ScheddStep*, int index)> forceIdle;
        std::function<void(ScheddStep*, int index)> forceRemove;
        std::function<void(ScheddStep*, int index)> startdPreempt;
    };

    ScheddStepStates() = default;

    void dequeueStep(ScheddStep* ss);
    void enqueueStep(ScheddStep* ss);
    void requeueStep(ScheddStep* ss, int state);
    void requeueStepFlags(ScheddStep* ss, int flags, long userHoldTime, long lastHoldTime, long lastSystemHoldTime);
    void setStepCounts(Step* step);
    void syncNewStep(ScheddStep* ss);
    void tryToEnqueue(ScheddStep* ss);

    // After the start-up read-back: every step loses its read-back mark and
    // is requeued to its own state, one step lock at a time.
    void requeueAllSteps(ScheddTrees& trees);

    void verifyJobStatus(ScheddStep* ss);
    void noVerification(ScheddStep* ss, int hostIndex);
    void switchToPreempted(ScheddStep* ss);

    int count(Counter c);
    // All counters under one hold (the machine record's refresh).
    void snapshot(int out[COUNTERS]);
    // True when no step is running, starting, pending or being removed: the
    // drain and flush commands decide on it.
    bool noActiveSteps();

    Hooks hooks;
    ScheddTreeLock count_lock{"count_lock", "", ""};

private:
    static int counterOf(int state);
    void returnJobKey(ScheddStep* ss);
    int counts_[COUNTERS] = {};
};

// The id of the jobs that the central manager schedules.
extern const char* const kScheddCmSchedulerId;
