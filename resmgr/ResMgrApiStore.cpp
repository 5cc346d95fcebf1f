/*
 * Keeps a copy of the schedds' jobs and steps in two trees, one by job identifier and one by step
 * identifier, and changes it as events arrive. apply() picks the operation for an event; those
 * that add, replace or remove entries hold contentLock_ exclusively, while a step's fields are
 * changed under that step's own lock. A job with a running step is not deleted at once: its
 * identifier is noted in pendingDeletes_, and a later state change of one of its steps tries the
 * delete again.
 */
#include "resmgr/ResMgrApiStore.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "tqrapi/log/dprintf.h"

namespace {

// The steps of a job, in the job's order, each with a reference.
std::vector<Step*> stepsOf(Job* job) {
    // The references keep the steps alive after the job's list changes or a lock is dropped; each
    // result has to go through release().
    std::vector<Step*> out;
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        s->get_ref(TQ_FUNC);
        out.push_back(s);
    }
    return out;
}

void release(std::vector<Step*>& steps) {
    for (Step* s : steps) s->rel_ref(TQ_FUNC);
    steps.clear();
}

} // namespace

// "a.5@b" becomes "a.5"; an identifier without '@' comes back whole.
string ResMgrApiStore::cutAtSign(const string& id) {
    const char* s = id.c_str();
    const char* at = std::strchr(s, '@');
    return at ? string(s, static_cast<int>(at - s)) : id;
}

// A job found carries a reference that the caller must give up with rel_ref(), as scheddHost()
// does. findStep() works the same way.
Job* ResMgrApiStore::findJob(const string& id) {
    string key = id;
    return jobs_.find(&key);
}

Step* ResMgrApiStore::findStep(const string& id) {
    string key = id;
    return steps_.find(&key);
}

string ResMgrApiStore::scheddHost(const string& jobId) {
    Job* j = findJob(jobId);
    if (!j) return string();
    string host;
    {
        // changeJobMgr() writes the host under the exclusive side of this lock, so the copy is
        // made before letting go.
        std::shared_lock<std::shared_mutex> g(contentLock_);
        host = j->scheddHost;
    }
    j->rel_ref(TQ_FUNC);
    return host;
}

// An event whose object is not of the expected class, or lacks its job or step, gives -1; a code
// without a case is ignored with 0. A delete can also answer -2, when it is put off.
int ResMgrApiStore::apply(RmEvent& event, const char* scheddHost) {
    switch (event.code) {
        case RmEvent::ADD_JOB: {
            auto* ev = dynamic_cast<AddJobRmEvent*>(&event);
            return ev && ev->job() ? addJob(ev->job(), scheddHost) : -1;
        }
        case RmEvent::DELETE_JOB: return deleteJob(event.jobId);
        case RmEvent::JOB_STEP_STATE_CHANGE: {
            tqr_state_change_event_data* d = stateChangeData(event);
            int rc = changeStepState(d);
            freeEventData(d);
            return rc;
        }
        case RmEvent::ALL_JOBS: {
            auto* ev = dynamic_cast<AllJobsRmEvent*>(&event);
            if (!ev) return -1;
            // One job that fails does not stop the rest, but turns the answer into -1. Stored jobs
            // that the event does not list stay.
            int rc = 0;
            UiList<Job>::cursor_t cur = nullptr;
            while (Job* j = ev->jobs().next(cur))
                if (updateJob(j, scheddHost) != 0) rc = -1;
            return rc;
        }
        case RmEvent::UPDATE_STEP: {
            auto* ev = dynamic_cast<UpdateStepRmEvent*>(&event);
            return ev && ev->step() ? updateStep(ev->step(), ev->stepId) : -1;
        }
        // Only the job's schedd host changes; the job stays under the same identifier.
        case RmEvent::JOB_ID_CHANGE: return changeJobMgr(cutAtSign(event.jobId), event.scheddHost);
        default: return 0;
    }
}

int ResMgrApiStore::addJob(Job* job, const char* scheddHost) {
    if (!job) return -1;
    std::unique_lock<std::shared_mutex> g(contentLock_);
    return doAddJob(job, scheddHost);
}

// Needs contentLock_ held exclusively by the caller. updateJob() calls it with the lock already
// taken, and a shared_mutex cannot be locked twice by one thread.
int ResMgrApiStore::doAddJob(Job* job, const char* scheddHost) {
    static const char* fn = "int ResMgrDaemon::addJob(Job*)";
    string id = job->id();
    if (scheddHost && *scheddHost) job->scheddHost = scheddHost;
    if (!jobs_.enqueue(job, &id)) {
        dprintfx(D_ALWAYS, "%s: Job %s already exists in jobpath\n", fn, id.c_str());
        return -1;
    }
    dprintfx(D_DAEMON, "%s: Job %s added to jobpath\n", fn, id.c_str());
    std::vector<Step*> steps = stepsOf(job);
    // One hold of the tree's lock covers the whole batch, hence the do_ calls inside it. A step
    // whose identifier is taken is logged and skipped, and the job still counts as added.
    steps_.lock_exclusive();
    for (Step* s : steps) {
        string sid = s->id();
        if (steps_.do_enqueue(s, &sid))
            dprintfx(D_DAEMON, "%s: Step %s added to steppath\n", fn, sid.c_str());
        else
            dprintfx(D_ALWAYS, "%s: Step %s already exists in steppath\n", fn, sid.c_str());
    }
    steps_.unlock();
    release(steps);
    return 0;
}

// Takes the job's steps out of steppath: those stored under their
// identifiers as this job's own steps (a step of another job stored under
// the same identifier stays).
void ResMgrApiStore::removeSteps(Job* job) {
    std::vector<Step*> steps = stepsOf(job);
    steps_.lock_exclusive();
    for (Step* s : steps) {
        string sid = s->id();
        Step* stored = steps_.do_find(&sid);
        if (stored == s) {
            steps_.do_dequeue(&sid);
            dprintfx(D_DAEMON, "%s: Step %s removed from steppath\n", "int ResMgrDaemon::deleteJob(String&)",
                     sid.c_str());
        }
        // do_find() gave a reference, which is due back whether or not the step was this job's
        // own.
        if (stored) stored->rel_ref(TQ_FUNC);
    }
    steps_.unlock();
    release(steps);
}

int ResMgrApiStore::updateJob(Job* job, const char* scheddHost) {
    static const char* fn = "int ResMgrDaemon::updateJob(Job*)";
    if (!job) return -1;
    std::unique_lock<std::shared_mutex> g(contentLock_);
    string id = job->id();
    // The reference from find() keeps the old job alive after the dequeue, so its steps can still
    // be listed. Removal and re-adding share one hold of contentLock_, so no other holder sees the
    // job missing in between.
    if (Job* old = jobs_.find(&id)) {
        jobs_.dequeue(&id);
        removeSteps(old);
        old->rel_ref(TQ_FUNC);
    } else {
        dprintfx(D_DAEMON, "%s: Job %s does not exists in jobpath, job will be added\n", fn, id.c_str());
    }
    return doAddJob(job, scheddHost);
}

// Answers 0 when the job is removed, -1 when it is not stored, and -2 when a running step puts the
// delete off.
int ResMgrApiStore::deleteJob(const string& fullId) {
    static const char* fn = "int ResMgrDaemon::deleteJob(String&)";
    string id = cutAtSign(fullId);
    std::unique_lock<std::shared_mutex> g(contentLock_);
    Job* job = jobs_.find(&id);
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", fn, id.c_str());
        return -1;
    }
    // The stored steps of the job's identifiers, looked up under the tree's
    // lock, then each judged under its own lock (a step's lock comes before
    // the tree's, never after).
    std::vector<Step*> steps = stepsOf(job);
    std::vector<Step*> stored;
    steps_.lock_exclusive();
    for (Step* s : steps) {
        string sid = s->id();
        if (Step* st = steps_.do_find(&sid)) stored.push_back(st);
    }
    steps_.unlock();
    release(steps);
    for (Step* st : stored) {
        st->contextReadLock(nullptr);
        const bool running = st->isRunningLike();
        // Read under the same lock as the running test, so the log names the state that was
        // judged.
        const char* state = st->stateName();
        st->contextUnLock(nullptr);
        if (running) {
            dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n", fn, id.c_str(), st->id().c_str(),
                     state);
            release(stored);
            job->rel_ref(TQ_FUNC);
            // pendingLock_ is taken inside contentLock_ here; code holding pendingLock_ must
            // therefore not go on to take contentLock_.
            std::lock_guard<std::mutex> p(pendingLock_);
            pendingDeletes_.insert(id.c_str());
            return -2;
        }
    }
    release(stored);
    removeSteps(job);
    jobs_.dequeue(&id);
    {
        std::lock_guard<std::mutex> p(pendingLock_);
        // A note left behind would delete a later job with the same identifier as soon as one of
        // its steps stopped running.
        pendingDeletes_.erase(id.c_str());
    }
    job->rel_ref(TQ_FUNC);
    dprintfx(D_DAEMON, "%s: Job %s removed from jobpath\n", fn, id.c_str());
    return 0;
}

int ResMgrApiStore::updateStep(Step* step, const string& stepId) {
    static const char* fn = "int ResMgrDaemon::updateStep(Step*)";
    if (!step) return -1;
    string sid = stepId.empty() ? step->id() : cutAtSign(stepId);
    std::unique_lock<std::shared_mutex> g(contentLock_);
    Step* stored = steps_.find(&sid);
    if (!stored) {
        dprintfx(D_DAEMON, "%s: Step %s not found, step can not be updated\n", fn, sid.c_str());
        return -1;
    }
    Job* job = stored->job();
    // The step is locked before dequeue() goes to the tree, the order that deleteJob() also keeps.
    stored->contextLock(nullptr);
    steps_.dequeue(&sid);
    if (job) {
        // The new step takes the stored one's place in the job's order.
        UiList<Step>& list = job->steps();
        // The list is rebuilt to keep positions: updating B in A, B, C gives A, new B, C.
        // References are moved by hand, one taken for the new step and one given up for the old;
        // the other steps keep theirs. If the stored step is not in the list, the job is left
        // alone and only the tree changes.
        std::vector<Step*> order;
        bool found = false;
        UiList<Step>::cursor_t cur = nullptr;
        while (Step* s = list.next(cur)) {
            if (s == stored) {
                found = true;
                order.push_back(step);
            } else {
                order.push_back(s);
            }
        }
        if (found) {
            list.destroy();
            for (Step* s : order) list.insert_last(s);
            step->get_ref(TQ_FUNC);
            step->setJob(job);
            stored->setJob(nullptr);
            stored->rel_ref(TQ_FUNC); // the job's reference on the old step
        }
    }
    // Stored under the identifier the old step was found by, even if the new step's own id()
    // differs.
    steps_.enqueue(step, &sid);
    stored->contextUnLock(nullptr);
    stored->rel_ref(TQ_FUNC);
    return 0;
}

// Takes no contentLock_ itself, because deleteJob(), called at the end, locks it.
int ResMgrApiStore::changeStepState(const tqr_state_change_event_data* data) {
    static const char* fn = "int ResMgrDaemon::changeStepState(tqr_state_change_event_data_t*)";
    if (!data) return -1;
    string sid = cutAtSign(string(data->step_id ? data->step_id : ""));
    const int state = state_to_rm_step_state(data->state);
    Step* s = steps_.find(&sid);
    if (!s) {
        dprintfx(D_ALWAYS, "%s: Step %s not found\n", fn, sid.c_str());
        return -1;
    }
    s->contextLock(nullptr);
    if (state != s->state()) {
        // Logged before the change, while the step still holds its previous and current states.
        dprintfx(D_ALWAYS, "TQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", sid.c_str(),
                 Step::stateName(s->previousState), s->stateName(), Step::stateName(state));
        s->state(state, time(nullptr));
    }
    // A step that goes back to Idle (a refused start, a vacate) has lost its
    // dispatch data at the schedd: the copy loses them too, or it would keep
    // the machines that an update-step event of its start brought.
    if (state == Step::IDLE || state == Step::IDLE2) s->removeDispatchData();
    // Set even when the state is unchanged, so a repeated event still refreshes both values.
    s->completionDate = data->completion_date;
    s->exitCode = data->completion_code;
    const bool running = s->isRunningLike();
    // Unlocked before the delete below, which read-locks the stored steps, this one included.
    s->contextUnLock(nullptr);
    s->rel_ref(TQ_FUNC);
    // A delete that came before this step's end is carried out now.
    const std::string sidText = sid.c_str();
    // Cuts the step's number off: "a.5.0" gives "a.5", the form deleteJob() puts in
    // pendingDeletes_. Without a dot there is no job to look for.
    const size_t dot = sidText.rfind('.');
    if (!running && dot != std::string::npos) {
        const std::string jobId = sidText.substr(0, dot);
        bool pending = false;
        {
            std::lock_guard<std::mutex> p(pendingLock_);
            pending = pendingDeletes_.count(jobId) > 0;
        }
        // Called after pendingLock_ is released, since deleteJob() takes it again. If another step
        // still runs, the delete is refused and the note stays for that step's end.
        if (pending) deleteJob(string(jobId.c_str()));
    }
    return 0;
}

// The identifier is used as given, so a caller has to cut the '@' part first, as apply() does.
int ResMgrApiStore::changeJobMgr(const string& id, const string& host) {
    Job* job = findJob(id);
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", "int ResMgrDaemon::changeJobMgr(String&, String&)",
                 id.c_str());
        return -1;
    }
    {
        std::unique_lock<std::shared_mutex> g(contentLock_);
        job->scheddHost = host;
    }
    job->rel_ref(TQ_FUNC);
    return 0;
}
