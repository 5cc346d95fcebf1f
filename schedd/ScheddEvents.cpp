/*
 * Turns changes of jobs and steps into events for the registered schedulers, and applies changes
 * to the registrations themselves. The event functions build their event and queue it under the
 * lock of the one registration manager, and do so only while something is registered. Applying
 * registrations takes the same lock, so a new scheduler's registration and its initial list of
 * jobs go in without another event of these functions between them. The source that names the
 * current resource manager is kept apart, under its own mutex.
 */
#include "schedd/ScheddEvents.h"

#include <mutex>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/texthelpers.h"

namespace {

constexpr const char* kLockName = "scheduler_registrations";
// The scheduler id that sees every job, and whose jobs every scheduler sees.
constexpr const char* kEveryScheduler = "NULL";

// Guards g_resourceManager, both when it is replaced and while it is called.
std::mutex g_sourceLock;
std::function<std::string()> g_resourceManager;

// Queues an event made by `make` when a scheduler is registered.
template <class Make>
void queueIfRegistered(const char* fn, Make make) {
    SchedulerRegistrationManager& m = scheddRegistrations();
    m.lock().p(fn, kLockName);
    // With nobody registered, make is not called at all, so neither the event nor its log line is
    // produced. A null from make queues nothing.
    if (m.count() > 0) {
        if (RmEvent* ev = make()) m.queueEvent(ev);
    }
    m.lock().v(fn, kLockName);
}

// The resource manager's own registration (the empty id) keeps the copy of
// every job that the queries answer from: it sees them all, as "NULL" does.
bool seesJob(const char* registration, const char* jobScheduler) {
    // A scheduler registered as "A" sees the jobs of "A" and of "NULL" but not those of "B". The
    // empty id is tested first and sees everything.
    return !*registration || strcmpx(jobScheduler, kEveryScheduler) == 0 ||
           strcmpx(registration, kEveryScheduler) == 0 || strcmpx(registration, jobScheduler) == 0;
}

const char* actionName(int action) {
    switch (action) {
        case 0: return "SCHEDULER_REGISTRATION_REPLACE";
        case 1: return "SCHEDULER_REGISTRATION_ADD";
        case 2: return "SCHEDULER_REGISTRATION_REMOVE";
        default: return "SCHEDULER_REGISTRATION_UNKNOWN";
    }
}

} // namespace

SchedulerRegistrationManager& scheddRegistrations() {
    // Created on the first call and never deleted, so it stays usable for threads that still queue
    // events while the process exits.
    static SchedulerRegistrationManager* m = new SchedulerRegistrationManager(TQ_KIND_SCHEDD);
    return *m;
}

void scheddAddJobEvent(Job* job) {
    if (!job) return;
    queueIfRegistered("void scheddAddJobEvent(Job*)", [job]() -> RmEvent* {
        dprintfx(D_DAEMON, "Send TQR_JOB_ADD_EVENT for job %s.\n", job->id().c_str());
        auto* ev = new AddJobRmEvent;
        ev->jobId = job->id();
        ev->job(job);
        return ev;
    });
}

void scheddUpdateStepEvent(Step* step) {
    if (!step) return;
    queueIfRegistered("void scheddUpdateStepEvent(Step*)", [step]() -> RmEvent* {
        auto* ev = new UpdateStepRmEvent;
        ev->stepId = step->id();
        // A step that is not attached to a job still gives an event, with the job identifier left
        // as the event was made.
        if (step->job()) ev->jobId = step->job()->id();
        ev->step(step);
        return ev;
    });
}

void scheddStepStateEvent(Step* step) {
    if (!step) return;
    queueIfRegistered("void scheddStepStateEvent(Step*)", [step]() -> RmEvent* {
        RmEvent* ev = makeStepStateChangeEvent(step->id(), step->state(), step->previousState, step->stateTime,
                                               step->completionDate, step->exitCode);
        if (step->job()) ev->jobId = step->job()->id();
        return ev;
    });
}

void scheddDeleteJobEvent(Job* job) {
    if (!job) return;
    queueIfRegistered("void scheddDeleteJobEvent(Job*)", [job]() -> RmEvent* {
        dprintfx(D_DAEMON, "Send TQR_JOB_DELETE_EVENT for job %s.\n", job->id().c_str());
        auto* ev = new DeleteJobRmEvent;
        // Only the identifier goes into the event, not the job, so the event does not depend on
        // the record that is being deleted.
        ev->jobId = job->id();
        return ev;
    });
}

void scheddSetResourceManagerSource(std::function<std::string()> source) {
    std::lock_guard<std::mutex> g(g_sourceLock);
    g_resourceManager = std::move(source);
}

std::string scheddCurrentResourceManager() {
    std::lock_guard<std::mutex> g(g_sourceLock);
    // The source runs with g_sourceLock held. It must not call this function or
    // scheddSetResourceManagerSource, because std::mutex cannot be locked twice by one thread.
    // With no source set the answer is an empty string.
    return g_resourceManager ? g_resourceManager() : std::string();
}

int scheddApplyRegistrations(ContextList<SchedulerRegistration>& list, int action, ScheddTrees* trees) {
    static const char* fn = "int scheddApplyRegistrations(ContextList<SchedulerRegistration>&, int, ScheddTrees*)";
    // An unknown action is turned away before anything is logged or changed.
    if (action < 0 || action > 2) return -1;
    UiList<SchedulerRegistration>::cursor_t cur = nullptr;
    while (SchedulerRegistration* r = list.list.next(cur))
        dprintfx(D_ALWAYS, "SchedulerRegistration = <%s, %s, %d>, action = %s\n", r->schedulerId.c_str(),
                 r->host.c_str(), r->port, actionName(action));
    // The jobs are taken from the trees before the registration lock, a
    // leaf, is held.
    std::vector<Job*> jobs;
    // Removal sends no job list, so action 2 skips the collecting, as does an empty list of
    // registrations.
    if (action != 2 && trees && list.list.count > 0) {
        for (ScheddJob* sj : trees->collectJobs([](ScheddJob*) { return true; }, fn)) {
            if (sj->job) {
                // The job gets its own reference before the one on its ScheddJob is given back, so
                // it stays valid until the events are built.
                sj->job->get_ref(fn);
                jobs.push_back(sj->job);
            }
            sj->rel_ref(fn);
        }
    }
    SchedulerRegistrationManager& m = scheddRegistrations();
    m.lock().p(fn, kLockName);
    // Replacing is clearing followed by the same additions as action 1, all within one hold of the
    // lock.
    if (action == 0) m.destroySchedulerRegistrations();
    cur = nullptr;
    while (SchedulerRegistration* r = list.list.next(cur)) {
        if (action == 2) {
            m.removeSchedulerRegistration(r->schedulerId);
            continue;
        }
        m.addSchedulerRegistration(r);
        auto* ev = new AllJobsRmEvent;
        // Held across the hand-over: the request may be done with it first.
        ev->get_ref(fn);
        ev->schedulerId = r->schedulerId;
        for (Job* j : jobs)
            if (seesJob(r->schedulerId.c_str(), j->schedulerId.c_str())) ev->addJob(j);
        const int n = ev->jobs().count;
        // A scheduler that sees no jobs is registered but gets no event; the rel_ref below then
        // gives up the reference taken here.
        if (n > 0) {
            dprintfx(D_DAEMON, "Send TQR_ALL_JOBS_EVENT to the new registered process, job cont is %d.\n", n);
            m.queueEvent(ev, *r);
        }
        ev->rel_ref(fn);
    }
    m.lock().v(fn, kLockName);
    // Balances the get_ref of the collecting loop, after the registration lock has been released.
    for (Job* j : jobs) j->rel_ref(fn);
    return 0;
}
