// The end of steps and jobs: a step's completion and removal, its final
// status in the job queue, the checkpoint file list, and the termination of
// a job whose steps have all ended, on a thread of its own: its history
// records, its spool files, and either its next occurrence of a recurring
// reservation or its removal from the job queue and the trees.
//
// A job whose termination thread could not start, or whose records could
// not be written while job accounting is on, waits on a pending list that
// housekeeping works through (retryTerminations).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

class Job;
class ScheddJob;
class ScheddStep;
class ScheddSteps;
class Step;

class JobEnd {
public:
    explicit JobEnd(ScheddSteps& steps) : steps_(steps) {}
    JobEnd(const JobEnd&) = delete;
    JobEnd& operator=(const JobEnd&) = delete;

    // The callers of the step operations hold the step's write lock.
    void completeStep(ScheddStep* step, int state);
    void removeStep(ScheddStep* step, int* argument);
    // Writes the step to the job queue as if in `state`, its state in memory
    // left as it was; answers that state.
    int storeCompleteStepStatus(Step* step, int state);
    void recordCkptFileName(Step* step);
    void setStepMessages(ScheddStep* step, int machine);

    // Starts the job's termination thread (with a job reference); answers
    // the thread's number, or a negative value when the job went on the
    // pending list instead.
    int startStepsTerminatedThread(ScheddJob* job);
    // The thread's body: `owner` the JobEnd (null: nothing but the job's
    // reference is given back), `job` the job with its reference.
    static void terminationThread(void* owner, void* job);
    void stepsHaveTerminated(ScheddJob* job);
    // A job bound to a recurring reservation that has a further occurrence
    // goes back to Idle with all its steps and is announced again to the
    // central manager (RecurringJobArrived).
    void restoreForNextOccurrence(ScheddJob* job);
    // Appends the records of the job's steps not yet written (accounting
    // on); false when a record is missing, and the job is then kept for
    // housekeeping to end once accounting is back.
    bool appendJobHistory(Job* job);
    // With `history` 1 the steps' records go to the job history file first;
    // with `externalJob` a job of an external scheduler stays in place
    // (answer 0).  Otherwise answers the job queue's result.
    int terminateJob(Job* job, int history, bool externalJob);

    size_t pendingTerminations();
    void retryTerminations();
    // Waits up to `ms` until no termination thread runs.
    void waitForTerminations(int ms);

private:
    ScheddSteps& steps_;
    std::mutex pendingLock_;
    std::vector<ScheddJob*> pendingTerminations_; // one job reference each
    std::atomic<int> running_{0};
};
