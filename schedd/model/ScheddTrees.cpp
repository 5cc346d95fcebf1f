/*
 * Keeps the records of jobs, steps and reservations in trees ordered by id, and settles who holds
 * a reference to a record. The methods whose names start with "do" work under a tree lock that the
 * caller already holds; their namesakes take the lock and call them. The find forms hand out a
 * reference that the caller must give back, while the get forms and insertStep return a record
 * that stands on the tree's reference alone. deleteJob and removeReservation take a record out
 * under an exclusive hold and give the tree's reference back afterwards, because the last release
 * destroys the record. Jobs and steps share one lock; reservations have their own.
 */
#include "schedd/model/ScheddTrees.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "thread/IntervalTimer.h"
#include "tqrapi/log/dprintf.h"

namespace {

// Given by insertJob to an accepted job that names no scheduler.
const char* const kCmSchedulerId = "_Talvoen_scheduler_ID_";

// The id comes from the caller and not from the record: `left` is the result of a release that has
// already happened, and at 0 the record no longer exists.
void jobRefDown(const char* fn, const string& id, int left) {
    if (left > 0)
        dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.c_str(), left);
    else
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(), left);
}

// The id of a job; composed from host and number when the job has none.
string jobKey(Job* job) {
    // A job without an id gets host, dot and number: submit host "nodeA" and number 12 give
    // "nodeA.12". The job itself is not changed here; doGetJob and insertJob store the result in
    // it.
    if (!job->id().empty()) return job->id();
    char num[32];
    snprintf(num, sizeof num, ".%d", job->number);
    string k = job->submitHost;
    k += num;
    return k;
}

// Returns false at the first write error; what was written before it stays in the file.
bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            // A signal that arrives before anything was written is no error; the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked: of 100 bytes with 60 taken, the next round starts
        // at byte 60 with 40 left.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Builds the whole text of a step before anything is written, so print_Step has a single result to
// check per step.
std::string stepText(Step* s) {
    std::string out = "Step ";
    out += s->id().c_str();
    out += "\n  state: ";
    out += s->stateName();
    out += "\n  previous state: ";
    out += Step::stateName(s->previousState);
    out += "\n  flags: " + std::to_string(s->flags);
    out += "\n  priority: " + std::to_string(s->priority);
    out += "\n  dispatch time: " + std::to_string(static_cast<long long>(s->dispatchTime));
    out += "\n  machines:";
    // A null cursor starts the walk. Each entry pairs a machine with its status, and either may be
    // missing: an entry without a machine prints "?", one without a status prints no parentheses.
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = s->machineListOrEmpty().list.next(cur)) {
        out += " ";
        out += a->object ? a->object->name.c_str() : "?";
        if (a->attribute) {
            out += "(";
            out += a->attribute->stateName();
            out += ")";
        }
    }
    out += "\n";
    return out;
}

} // namespace

// ---- ScheddTreeLock ----------------------------------------------------------------

void ScheddTreeLock::writeLock(const char* caller) {
    // Logged before the lock is asked for, so a thread that waits here shows up in the trace. The
    // value may change at once and serves the message only.
    dprintfx(D_LOCK, "%s%s: Attempting to get %s, value = %d\n", prefix_, caller, name_, value_.load());
    lock_.lock();
    value_.store(0);
    dprintfx(D_LOCK, "%s%s: Got %s%s, value = %d\n", prefix_, caller, name_, got_, value_.load());
}

void ScheddTreeLock::readLock(const char* caller) {
    dprintfx(D_LOCK, "%s%s: Attempting to get share of %s, value = %d\n", prefix_, caller, name_, value_.load());
    lock_.lock_shared();
    // Several sharers can arrive together, so the count moves in one atomic step. fetch_sub
    // returns the old value; taking 1 from it gives the value this thread produced, whatever the
    // others do meanwhile.
    int v = value_.fetch_sub(1) - 1;
    dprintfx(D_LOCK, "%s%s: Got share of %s%s, value = %d\n", prefix_, caller, name_, got_, v);
}

void ScheddTreeLock::unlock(const char* caller) {
    int v = value_.load();
    dprintfx(D_LOCK, "%s%s: Releasing %s, value = %d\n", prefix_, caller, name_, v);
    if (v == 0) {
        value_.store(1);
        lock_.unlock();
    } else {
        value_.fetch_add(1);
        lock_.unlock_shared();
    }
}

// ---- compare functions -----------------------------------------------------------------

int ScheddTrees::sj_compare(void* element, void* key) {
    auto* sj = static_cast<ScheddJob*>(element);
    return strcmpx(sj->jobId().c_str(), static_cast<const string*>(key)->c_str());
}

int ScheddTrees::ss_compare(void* element, void* key) {
    auto* ss = static_cast<ScheddStep*>(element);
    return strcmpx(ss->id.c_str(), static_cast<const string*>(key)->c_str());
}

// Reservation ids have a compare function of their own, so the order of this tree need not be
// plain string order.
int ScheddTrees::res_compare(void* element, void* key) {
    auto* r = static_cast<Reservation*>(element);
    return reservation_id_compare(r->id(), *static_cast<const string*>(key));
}

ScheddTrees::ScheddTrees() = default;

// Takes no lock, so no other thread may still use the trees. Each round searches for the first
// element again, because the deletion has changed the tree under the path.
ScheddTrees::~ScheddTrees() {
    // The trees' references go back at the end, without the locks.
    std::vector<std::function<void()>> releases;
    PathVec p(0, 5);
    while (auto* ss = static_cast<ScheddStep*>(stepPath_.locate_first(p))) {
        // Out of the tree first, then the release: the release may destroy the record, and the
        // tree must not be left pointing at it.
        stepPath_.delete_element(p);
        ss->rel_stepRef(TQ_FUNC);
    }
    PathVec pj(0, 5);
    while (auto* sj = static_cast<ScheddJob*>(jobPath_.locate_first(pj))) {
        jobPath_.delete_element(pj);
        sj->rel_ref(TQ_FUNC);
    }
    PathVec pr(0, 5);
    while (auto* r = static_cast<Reservation*>(reservationPath_.locate_first(pr))) {
        reservationPath_.delete_element(pr);
        r->rel_ref(TQ_FUNC);
    }
}

// ---- lookups under the caller's hold -----------------------------------------------------

ScheddStep* ScheddTrees::doFindStep(const string& id, const char*) {
    // The reference is taken while the caller's hold still keeps the record in the tree. Without
    // it, another thread could remove and destroy the record as soon as the hold ends. Null means
    // the id is unknown, and then there is nothing to give back.
    static const char* fn = "virtual ScheddStep* ZmDaemon::doFindStep(const string&, const char*)";
    PathVec p(0, 5);
    auto* ss = static_cast<ScheddStep*>(stepPath_.locate_value(p, const_cast<string*>(&id)));
    if (ss) ss->get_stepRef(fn);
    return ss;
}

ScheddStep* ScheddTrees::doFindStep(ZmStep* step, const char* caller) {
    if (!step) return nullptr;
    string id = step->id();
    return doFindStep(id, caller);
}

// As with steps, a record that is found carries one reference for the caller, to be given back
// with rel_ref.
ScheddJob* ScheddTrees::doFindJob(const string& id) {
    static const char* fn = TQ_FUNC;
    PathVec p(0, 5);
    auto* sj = static_cast<ScheddJob*>(jobPath_.locate_value(p, const_cast<string*>(&id)));
    if (!sj) return nullptr;
    int n = sj->get_ref(nullptr);
    if (sj->job && !sj->job->submitHost.empty())
        dprintfx(D_LOCK, "%s: Job %s, jobRef count incremented to %d.\n", fn, id.c_str(), n);
    return sj;
}

// Needs an exclusive hold, since a missing record is made here. The result carries no reference
// for the caller, whether it was found or made.
ScheddJob* ScheddTrees::doGetJob(ZmJob* job) {
    static const char* fn = "virtual ScheddJob* ZmDaemon::doGetJob(ZmJob*)";
    if (!job) return nullptr;
    string key = jobKey(job);
    // The composed id is stored before the record is made, so that later calls of jobKey take it
    // as it stands.
    if (job->id().empty()) job->id(key);
    PathVec p(0, 5);
    if (auto* sj = static_cast<ScheddJob*>(jobPath_.locate_value(p, &key))) return sj;
    // The failed search has left the path at the place where the key belongs, and the new record
    // is inserted there without a second search.
    return newJobRecord(job, p, key, fn);
}

// `at` must come from a failed search for `key` under the same exclusive hold; any change of the
// tree in between would spoil the position.
ScheddJob* ScheddTrees::newJobRecord(ZmJob* job, PathVec& at, const string& key, const char* fn) {
    auto* sj = new ScheddJob(job);
    jobPath_.insert_element(at, sj);
    // This is the tree's own reference. A new record starts with a count of 0, so it stands at 1
    // from here on.
    int n = sj->get_ref(nullptr);
    dprintfx(D_LOCK, "%s: Job %s, jobRef count incremented to %d.\n", fn, key.c_str(), n);
    return sj;
}

// An id that is already known returns the existing record, even if it wraps another ZmStep object;
// insertStep compares the two to notice this.
ScheddStep* ScheddTrees::doGetStep(ZmStep* step, const char*) {
    static const char* fn = TQ_FUNC;
    if (!step) return nullptr;
    string key = step->id();
    PathVec p(0, 5);
    if (auto* ss = static_cast<ScheddStep*>(stepPath_.locate_value(p, &key))) return ss;
    // The reference that doFindJob takes passes to the new step record and is not given back here.
    // If the job has no record in the tree yet, the step record keeps a null job.
    return newStepRecord(step, p, step->job() ? doFindJob(jobKey(step->job())) : nullptr, fn);
}

// `job` is null or comes with a reference already taken for this step record; the function takes
// none itself.
ScheddStep* ScheddTrees::newStepRecord(ZmStep* step, PathVec& at, ScheddJob* job, const char* fn) {
    auto* ss = new ScheddStep(step);
    // The tree's reference first: the constructor may already have queued the
    // step on machines, each with a reference of its own.
    ss->get_stepRef(fn);
    stepPath_.insert_element(at, ss);
    ss->job = job;
    return ss;
}

// Takes the job and its steps out of the trees and leaves the giving back of the trees' references
// to the caller, as entries in `releases`. The entries must be run, or the records are never
// destroyed. A job without a record changes nothing and sends no event.
void ScheddTrees::doDeleteJob(Job* job, std::vector<std::function<void()>>& releases) {
    static const char* fn = "virtual void ZmDaemon::doDeleteJob(Job*)";
    if (!job) return;
    string key = jobKey(job);
    // The event names the job with its submit host added: key "nodeA.12" and host "nodeA" give
    // "nodeA.12@nodeA".
    string qualified = key;
    qualified += "@";
    qualified += job->submitHost;
    PathVec p(0, 5);
    auto* sj = static_cast<ScheddJob*>(jobPath_.locate_value(p, &key));
    if (!sj) return;
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        string sid = st->id();
        PathVec sp(0, 5);
        auto* ss = static_cast<ScheddStep*>(stepPath_.locate_value(sp, &sid));
        // A step of the job that has no record is passed over; the rest of the job is still
        // removed.
        if (!ss) continue;
        stepPath_.delete_element(sp);
        // The pointer stays valid until the entry runs, because the tree's reference has not been
        // given back yet.
        releases.push_back([ss] { ss->rel_stepRef("virtual void ZmDaemon::doDeleteJob(Job*)"); });
    }
    jobPath_.delete_element(p);
    // The key is copied into the entry, which runs after this function's own strings are gone. The
    // job's release stands behind those of its steps.
    releases.push_back([sj, key] { jobRefDown(fn, key, sj->rel_ref(nullptr)); });

    dprintfx(D_DAEMON, "Send TQR_JOB_DELETE_EVENT for job %s.\n", key.c_str());
    auto* ev = new DeleteJobRmEvent;
    ev->schedulerId = job->schedulerId;
    ev->jobId = qualified;
    // The hook is called while the caller's hold on the trees still lasts. With no hook set, the
    // event has no owner and is deleted here.
    if (queueEventHook)
        queueEventHook(ev); // the hook owns it
    else
        delete ev;
}

// This form gives the references back before it returns, and so under whatever lock its caller
// holds. deleteJob uses the other form to run them after its hold.
void ScheddTrees::doDeleteJob(Job* job) {
    std::vector<std::function<void()>> releases;
    doDeleteJob(job, releases);
    for (auto& r : releases) r();
}

// ---- lookups that take the lock ---------------------------------------------------------------

ScheddStep* ScheddTrees::findStep(const string& id, const char* caller) {
    // A shared hold is enough, as the tree is not changed. It lasts until the return value is
    // formed, so the reference is taken inside it.
    ScheddTreeHold h(globalScheddTreeLock, caller ? caller : "", false);
    return doFindStep(id, caller);
}

ScheddStep* ScheddTrees::findStep(ZmStep* step, const char* caller) {
    ScheddTreeHold h(globalScheddTreeLock, caller ? caller : "", false);
    return doFindStep(step, caller);
}

ScheddJob* ScheddTrees::findJob(const string& id) {
    ScheddTreeHold h(globalScheddTreeLock, "ZmDaemon::findJob", true);
    return doFindJob(id);
}

ScheddJob* ScheddTrees::getJob(ZmJob* job) {
    // Exclusive, because a missing record is inserted.
    ScheddTreeHold h(globalScheddTreeLock, "ZmDaemon::getJob", true);
    return doGetJob(job);
}

ScheddStep* ScheddTrees::getStep(ZmStep* step, const char* caller) {
    ScheddTreeHold h(globalScheddTreeLock, caller ? caller : "", true);
    return doGetStep(step, caller);
}

// The result is the bare job without a reference: the caller must know from elsewhere that the job
// stays.
Job* ScheddTrees::fetchJob(const string& id) {
    static const char* fn = TQ_FUNC;
    ScheddJob* sj = findJob(id);
    if (!sj) {
        // findJob has given its hold back by now, so the display can take the same lock itself.
        displayScheddJobTree("fetchJob");
        return nullptr;
    }
    // Read before the release, which may destroy the record.
    Job* j = sj->job;
    jobRefDown(fn, id, sj->rel_ref(nullptr));
    return j;
}

// ---- insertion and removal ------------------------------------------------------------------

ScheddStep* ScheddTrees::insertStep(ZmStep* step, int readBack) {
    static const char* caller = "ScheddStep* ZmDaemon::insertStep(ZmStep*, int)";
    if (!step) return nullptr;
    if (ScheddStep* dup = findStep(step, caller)) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", dup->id.c_str());
        // findStep took a reference for this call, and the refusal must not keep it.
        dup->rel_stepRef(caller);
        return nullptr;
    }
    ScheddStep* ss;
    bool made = false;
    {
        ScheddTreeHold h(globalScheddTreeLock, caller, true);
        string key = step->id();
        PathVec p(0, 5);
        // Asked before doGetStep, which does not tell a record it found from one it made.
        made = stepPath_.locate_value(p, &key) == nullptr;
        ss = doGetStep(step, caller);
    }
    // Another thread may have inserted the same id between the two holds.
    if (!made || !ss || ss->step != step) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().c_str());
        // The record that was found belongs to the other insertion and came without a reference,
        // so nothing is given back.
        return nullptr;
    }
    // Set before the hooks run, so that they already see it.
    if (readBack) ss->flags |= ScheddStep::FLAG_READ_BACK;
    // The hooks run under the step's lock but outside the trees' hold, so tree lookups by other
    // threads need not wait for them.
    ss->Lock(caller);
    if (enqueueStepHook) enqueueStepHook(ss);
    if (syncNewStepHook) syncNewStepHook(ss);
    ss->UnLock(caller);
    dprintfx(D_LOCK, "insertStep: Step %s reference count incremented to %d.\n", ss->id.c_str(), ss->display_ref());
    return ss;
}

// Returns 0 when the job and all its steps are in the trees, and 1 when the job is null, a
// duplicate or refused. With `records`, an accepted job appends its new step records, each with
// one reference to be given back with rel_stepRef; otherwise the vector stays as it was.
int ScheddTrees::insertJob(ZmJob* job, int readBack, std::vector<ScheddStep*>* records) {
    static const char* fn = "int ZmDaemon::insertJob(ZmJob*, int)";
    static const char* stepFn = "ScheddStep* ZmDaemon::insertStep(ZmStep*, int)";
    if (!job) return 1;
    string key = jobKey(job);
    // The job and all its steps go into the trees under one exclusive hold:
    // no other thread can take one of their ids in between.  A step id that
    // is already known, or twice in the job, or a step that is not the
    // schedd's, refuses the whole job: what was inserted of it goes again.
    std::vector<ScheddStep*> added;
    std::vector<std::function<void()>> releases;
    {
        ScheddTreeHold h(globalScheddTreeLock, "ZmDaemon::insertJob", true);
        // One search finds a duplicate or the place of the new job record.
        if (job->id().empty()) job->id(key);
        PathVec jp(0, 5);
        if (jobPath_.locate_value(jp, &key)) {
            dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", key.c_str());
            return 1;
        }
        ScheddJob* sj = newJobRecord(job, jp, key, "virtual ScheddJob* ZmDaemon::doGetJob(ZmJob*)");
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
            string sid = st->id();
            auto* zs = dynamic_cast<ZmStep*>(st);
            PathVec p(0, 5);
            // This one search covers an id known from another job and one that comes twice in this
            // job, since the first of the pair is already in the tree.
            if (zs && !stepPath_.locate_value(p, &sid)) {
                // The step record holds a reference on its job record.
                int n = sj->get_ref(nullptr);
                dprintfx(D_LOCK, "%s: Job %s, jobRef count incremented to %d.\n", fn, key.c_str(), n);
                // With two steps accepted, the job record stands at 3 references: one for the tree
                // and one for each step record.
                added.push_back(newStepRecord(zs, p, sj, stepFn));
                continue;
            }
            dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", sid.c_str());
            dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", sid.c_str());
            dprintfx(D_ALWAYS, "insertJob: Job %s is refused.\n", key.c_str());
            for (ScheddStep* ss : added) {
                string aid = ss->id;
                PathVec ap(0, 5);
                // The path is searched anew for each record, and the comparison with `ss` makes
                // sure that only a record added by this call is removed.
                if (stepPath_.locate_value(ap, &aid) == ss) stepPath_.delete_element(ap);
                releases.push_back([ss] { ss->rel_stepRef("int ZmDaemon::insertJob(ZmJob*, int)"); });
            }
            added.clear();
            // A fresh path, as the old one was used for the insertion of the job record.
            jp = PathVec(0, 5);
            if (jobPath_.locate_value(jp, &key) == sj) {
                jobPath_.delete_element(jp);
                releases.push_back(
                    [sj, key] { jobRefDown("int ZmDaemon::insertJob(ZmJob*, int)", key, sj->rel_ref(nullptr)); });
            }
            // The steps behind the refused one are not looked at. `releases` now holds an entry
            // for each step that was added and one for the job, so an empty list stands for an
            // accepted job.
            break;
        }
        // The caller's references are taken while the trees still hold theirs.
        if (records && releases.empty())
            for (ScheddStep* ss : added) {
                ss->get_stepRef(fn);
                records->push_back(ss);
            }
    }
    if (!releases.empty()) {
        // No record is destroyed under the trees' lock.
        for (auto& r : releases) r();
        return 1;
    }
    if (job->schedulerId.empty()) job->schedulerId = kCmSchedulerId;
    // Each step is queued by its state under its own lock, after the trees'
    // lock is given up.
    for (ScheddStep* ss : added) {
        if (readBack) ss->flags |= ScheddStep::FLAG_READ_BACK;
        // One step is locked at a time, in the order of the job's step list.
        ss->Lock(stepFn);
        if (enqueueStepHook) enqueueStepHook(ss);
        if (syncNewStepHook) syncNewStepHook(ss);
        ss->UnLock(stepFn);
        dprintfx(D_LOCK, "insertStep: Step %s reference count incremented to %d.\n", ss->id.c_str(), ss->display_ref());
    }
    return 0;
}

void ScheddTrees::deleteJob(Job* job) {
    static const char* fn = TQ_FUNC;
    if (!job) return;
    string key = jobKey(job);
    // The reference from findJob keeps the record and its timer while this thread waits below.
    if (ScheddJob* sj = findJob(key)) {
        if (sj->heartbeatTimer) {
            // The heartbeat is stopped before the job leaves the tree. The wait is done with no
            // tree lock held, so a timer routine that needs that lock can still finish.
            sj->heartbeatTimer->update_interval(0);
            sj->heartbeatTimer->wait_till_inactive();
        }
        jobRefDown(fn, key, sj->rel_ref(nullptr));
    }
    std::vector<std::function<void()>> releases;
    {
        ScheddTreeHold h(globalScheddTreeLock, "ZmDaemon::deleteJob", true);
        // Searches for the job again, so if another thread has removed it since findJob, this does
        // nothing and sends no second event.
        doDeleteJob(job, releases);
    }
    for (auto& r : releases) r();
}

// ---- walks ------------------------------------------------------------------------------

void ScheddTrees::displayScheddStepTree(const char* caller) {
    ScheddTreeHold h(globalScheddTreeLock, caller ? caller : "", false);
    PathVec p(0, 5);
    auto* ss = static_cast<ScheddStep*>(stepPath_.locate_first(p));
    // An empty tree prints nothing, not even the heading.
    if (!ss) return;
    dprintfx(D_TREES, "%s: Display ScheddStepTree: \n", caller ? caller : "");
    for (; ss; ss = static_cast<ScheddStep*>(stepPath_.locate_next(p)))
        dprintfx(D_TREES, "Step id: %s, State: %s \n", ss->id.c_str(), ss->step ? ss->step->stateName() : "");
}

void ScheddTrees::displayScheddJobTree(const char* caller) {
    ScheddTreeHold h(globalScheddTreeLock, caller ? caller : "", false);
    PathVec p(0, 5);
    auto* sj = static_cast<ScheddJob*>(jobPath_.locate_first(p));
    if (!sj) return;
    dprintfx(D_TREES, "%s: Display ScheddJobTree: \n", caller ? caller : "");
    for (; sj; sj = static_cast<ScheddJob*>(jobPath_.locate_next(p)))
        dprintfx(D_TREES, "Job id: %s \n", sj->jobId().c_str());
}

// Takes a snapshot in tree order. Each record carries a reference, so the caller can work on it
// without the trees' lock even if the step is removed meanwhile, and gives it back with
// rel_stepRef.
std::vector<ScheddStep*> ScheddTrees::collectSteps(const char* caller) {
    std::vector<ScheddStep*> out;
    ScheddTreeHold h(globalScheddTreeLock, caller ? caller : "", false);
    PathVec p(0, 5);
    for (auto* ss = static_cast<ScheddStep*>(stepPath_.locate_first(p)); ss;
         ss = static_cast<ScheddStep*>(stepPath_.locate_next(p))) {
        ss->get_stepRef(caller);
        out.push_back(ss);
    }
    return out;
}

std::vector<ScheddJob*> ScheddTrees::collectJobs(const std::function<bool(ScheddJob*)>& keep, const char* caller) {
    std::vector<ScheddJob*> out;
    ScheddTreeHold h(globalScheddTreeLock, caller ? caller : "", true);
    PathVec p(0, 5);
    for (auto* sj = static_cast<ScheddJob*>(jobPath_.locate_first(p)); sj;
         sj = static_cast<ScheddJob*>(jobPath_.locate_next(p))) {
        // An empty `keep` accepts all jobs. The filter runs under the exclusive hold and before a
        // reference is taken, so a job it turns down needs no release.
        if (keep && !keep(sj)) continue;
        int n = sj->get_ref(caller);
        dprintfx(D_LOCK, "%s: Job %s, jobRef count incremented to %d.\n", caller ? caller : "", sj->jobId().c_str(), n);
        out.push_back(sj);
    }
    return out;
}

// The number may be out of date as soon as the hold ends.
int ScheddTrees::jobCount() {
    ScheddTreeHold h(globalScheddTreeLock, TQ_METHOD, false);
    return jobTree_.count();
}

int ScheddTrees::stepCount() {
    ScheddTreeHold h(globalScheddTreeLock, TQ_METHOD, false);
    return stepTree_.count();
}

// ---- reservations ---------------------------------------------------------------------

int ScheddTrees::insertReservation(Reservation* r) {
    if (!r) return 0;
    ScheddTreeHold h(globalScheddReservationTreeLock, TQ_METHOD, true);
    string key = r->id();
    PathVec p(0, 5);
    if (reservationPath_.locate_value(p, &key)) return 0;
    reservationPath_.insert_element(p, r);
    r->get_ref(TQ_METHOD);
    return 1;
}

Reservation* ScheddTrees::findReservation(const string& id) {
    ScheddTreeHold h(globalScheddReservationTreeLock, TQ_METHOD, false);
    PathVec p(0, 5);
    auto* r = static_cast<Reservation*>(reservationPath_.locate_value(p, const_cast<string*>(&id)));
    // For the caller, who gives it back with rel_ref.
    if (r) r->get_ref(TQ_METHOD);
    return r;
}

int ScheddTrees::removeReservation(const string& id) {
    Reservation* r = nullptr;
    {
        ScheddTreeHold h(globalScheddReservationTreeLock, TQ_METHOD, true);
        PathVec p(0, 5);
        r = static_cast<Reservation*>(reservationPath_.locate_value(p, const_cast<string*>(&id)));
        if (r) reservationPath_.delete_element(p);
    }
    if (!r) return 0;
    // The tree's reference goes back after the hold has ended, so a last release does not destroy
    // the reservation under the lock.
    r->rel_ref(TQ_METHOD);
    return 1;
}

std::vector<Reservation*> ScheddTrees::collectReservations(const char* caller) {
    std::vector<Reservation*> out;
    ScheddTreeHold h(globalScheddReservationTreeLock, caller ? caller : "", false);
    PathVec p(0, 5);
    for (auto* r = static_cast<Reservation*>(reservationPath_.locate_first(p)); r;
         r = static_cast<Reservation*>(reservationPath_.locate_next(p))) {
        r->get_ref(caller);
        out.push_back(r);
    }
    return out;
}

int ScheddTrees::reservationCount() {
    ScheddTreeHold h(globalScheddReservationTreeLock, TQ_METHOD, false);
    return reservationTree_.count();
}

// ---- dumps --------------------------------------------------------------------------------

int scheddOpenDumpFile(const char* path) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    // Whatever stands at the path goes (a planted link is removed, not
    // followed); the new file must be ours: O_EXCL with O_NOFOLLOW fails
    // rather than open anything that appeared meanwhile.
    if (unlink(path) != 0 && errno != ENOENT) return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // The mode given to open is cut by the process's umask: with umask 0200, 0600 becomes 0400.
    // This sets exactly 0600.
    if (fchmod(fd, 0600) != 0) {
        // close and unlink may overwrite errno, and the caller reports it.
        int e = errno;
        close(fd);
        unlink(path);
        errno = e;
        return -1;
    }
    return fd;
}

// Returns 1 when all was written and 0 otherwise, also when dumping is off or the tree is empty.
// `force` writes without the debug flag.
int ScheddTrees::print_Step(const char* file, bool force) {
    if (!force && !dprintf_flag_is_set(D_DUMP)) return 0;
    ScheddTreeHold h(globalScheddTreeLock, TQ_FUNC, false);
    PathVec p(0, 5);
    auto* ss = static_cast<ScheddStep*>(stepPath_.locate_first(p));
    // Asked before the file is opened, so an empty tree leaves an earlier dump in place.
    if (!ss) return 0;
    int fd = scheddOpenDumpFile(file);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "print_Step: Cannot open %s: %s.\n", file ? file : "", strerror(errno));
        return 0;
    }
    bool ok = true;
    // Stops at the first failed write. The shared hold lasts through the writing, so insertions
    // and removals wait until the dump is done.
    for (; ss && ok; ss = static_cast<ScheddStep*>(stepPath_.locate_next(p)))
        if (ss->step) ok = writeAll(fd, stepText(ss->step));
    close(fd);
    return ok ? 1 : 0;
}

int ScheddTrees::print_Reservation(const char* file, bool force) {
    if (!force && !dprintf_flag_is_set(D_DUMP)) return 0;
    ScheddTreeHold h(globalScheddReservationTreeLock, TQ_FUNC, false);
    PathVec p(0, 5);
    auto* r = static_cast<Reservation*>(reservationPath_.locate_first(p));
    if (!r) return 0;
    int fd = scheddOpenDumpFile(file);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "print_Reservation: Cannot open %s: %s.\n", file ? file : "", strerror(errno));
        return 0;
    }
    bool ok = true;
    for (; r && ok; r = static_cast<Reservation*>(reservationPath_.locate_next(p))) {
        // A new string for each reservation, so the text of one cannot run into the next.
        string text;
        r->to_string(text);
        std::string block = text.c_str();
        block += "\n\n";
        ok = writeAll(fd, block);
    }
    close(fd);
    return ok ? 1 : 0;
}
