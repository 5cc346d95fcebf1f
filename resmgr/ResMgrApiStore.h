// The resource manager's copy of the cluster's jobs and steps, fed by the
// schedds' events (RmApiEvent, 203) and read by the query service.
//
// The copy lives in the daemon's two trees: "jobpath" (jobs by job
// identifier) and "steppath" (steps by step identifier, the identifier of
// the job and the step number).  Each tree holds one reference on every
// record in it; a look-up hands the caller one more.  A job reaches its
// steps through its step list; the steps of a stored job are the steps in
// steppath under their identifiers (a step of the same identifier that was
// stored first is kept).
//
// Locks, outermost first:
//   contentLock()  the jobs' step lists and schedd hosts: held for writing
//                  while a job's steps are replaced or its schedd host set,
//                  held shared by a reader that walks a stored job's steps;
//   a step's own lock (Step::contextLock / contextReadLock);
//   the tree locks ("jobpath", "steppath.lock"), each taken for its own
//   operation only; the two are never held together.
// Events are applied one at a time (RmApiEvent keeps the global control
// hold), so the operations below do not race each other; the locks guard
// the readers that run beside them.
#pragma once

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "resmgr/store/ResMgrStores.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/job/SchedulerRegistrations.h"
#include "tqrapi/text/tqstring.h"

class ResMgrApiStore {
public:
    ResMgrApiStore(ResMgrJobStore& jobs, ResMgrStepStore& steps) : jobs_(jobs), steps_(steps) {}

    // Applies one event by its code (add job 0, delete job 1, step state
    // change 2, all jobs 10, update step 12, job identity changed 13; any
    // other code changes nothing).  `scheddHost` is the machine the event
    // came from: the schedd that manages the jobs it carries.  Answers the
    // operation's result (0 for the all-jobs event when every job went in).
    int apply(RmEvent& event, const char* scheddHost);

    // 0, or -1 when a job of that identifier is already stored (the stored
    // job and its steps stay).
    int addJob(Job* job, const char* scheddHost = nullptr);
    // Replaces a stored job of the same identifier, with its steps, by the
    // new one (the all-jobs event); the result of addJob.
    int updateJob(Job* job, const char* scheddHost = nullptr);
    // 0; -1 when the job is not stored; -2 when one of its steps is running
    // (nothing is removed).  The identifier is cut at its first "@".
    int deleteJob(const string& id);
    // Replaces the stored step of the same identifier (in steppath and in
    // its job's step list).  0, or -1 when no such step is stored.  A step
    // that travelled alone knows no job: `stepId` (the event's) names it.
    int updateStep(Step* step, const string& stepId = string());
    // The step's new state, completion date and code; a step back in Idle
    // loses its dispatch data (machines, dispatch time), as the schedd's
    // does.  0, or -1 when the step is not stored.  The step identifier is
    // cut at its first "@".
    int changeStepState(const tqr_state_change_event_data* data);
    // The schedd that now manages the job.  0, or -1 when not stored.
    int changeJobMgr(const string& id, const string& host);

    // The stored job or step with a reference for the caller, or null.
    Job* findJob(const string& id);
    Step* findStep(const string& id);
    // The schedd host of a stored job (read under contentLock shared).
    string scheddHost(const string& jobId);

    std::shared_mutex& contentLock() { return contentLock_; }
    ResMgrJobStore& jobs() { return jobs_; }
    ResMgrStepStore& steps() { return steps_; }

    // "host.n@cluster" -> "host.n".
    static string cutAtSign(const string& id);

private:
    int doAddJob(Job* job, const char* scheddHost);
    void removeSteps(Job* job);

    ResMgrJobStore& jobs_;
    ResMgrStepStore& steps_;
    std::shared_mutex contentLock_;
    // Jobs whose delete came while a step still ran (the schedd's events may
    // arrive out of order): deleted once their steps' last state change is in.
    std::mutex pendingLock_;
    std::set<std::string> pendingDeletes_;
};
