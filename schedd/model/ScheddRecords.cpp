/*
 * Keeps the schedd's running records of jobs, steps and machines, and the counts and locks that
 * hold them together. A step record mirrors its step's machine list in arrays sharing one index,
 * and queues itself on a machine according to the state of its status there. Each queue entry
 * holds a step reference, and a step record gives back its job reference when it is destroyed.
 * Step locks are those of the underlying ZmStep and job locks those of the ZmJob, while short
 * separate locks guard the counts, the transaction list and the machine queues. Releases that may
 * destroy a record are made after these short locks are dropped.
 */
#include "schedd/model/ScheddRecords.h"

#include <csignal>
#include <ctime>
#include <string>

#include "thread/IntervalTimer.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/trans/TransAction.h"

// These hooks may stay null: startProxy then fails with -1, an API job gets no heartbeat timer,
// and no outbound queue is removed when the job record goes.
StepProxyProcess* (*ScheddStep::proxyStarter)(ZmJob*, ZmStep*) = nullptr;
IntervalTimer* (*ScheddJob::heartbeatMaker)(ScheddJob*) = nullptr;
void (*ScheddJob::apiQueueRemover)(ScheddJob*) = nullptr;

namespace {

constexpr uint64_t D_MACHINE_LIST = D_TREES | D_MACHINE;

// Takes the id as an argument because the release being logged may already have destroyed the job
// record. A count of 0 is logged under D_ALWAYS, higher ones under D_LOCK.
void logJobRelease(const char* fn, const string& jobId, int left) {
    if (left > 0)
        dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", fn, jobId.c_str(), left);
    else
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, jobId.c_str(), left);
}

} // namespace

// Tells whether a step in this state belongs on a machine's queue. States 0, 11 and 13 answer
// false here, but ScheddStep::enqueueStep still stores them in the status; for other states
// outside the list, such as 3, it changes nothing.
bool scheddIsQueueingState(int state) {
    switch (state) {
        case 1:
        case 2:
        case 4:
        case 6:
        case 7:
        case 8:
        case 10:
        case 14:
        case 18:
        case 19:
        case 20: return true;
        default: return false;
    }
}

// ---- ScheddStep -------------------------------------------------------------------

ScheddStep::ScheddStep(ZmStep* s) : step(s) {
    if (!step) return;
    id = step->id();
    if (step->machineCount() == 0) return;
    // The arrays must be filled first, since enqueueStep finds the machine through them.
    createMachineList();
    for (int i = 0; i < machineCount(); ++i) {
        Status* st = statusOf(machines[i]);
        // Queues the step by the state its status already has: a status in state 4 puts the step
        // on that machine's queue, one in state 0 does not.
        if (st) enqueueStep(i, st->state());
    }
}

ScheddStep::~ScheddStep() {
    static const char* fn = TQ_FUNC;
    if (job) {
        string jid = job->jobId(); // the release may delete the job record
        int left = job->rel_ref(fn);
        logJobRelease(fn, jid, left);
        job = nullptr;
    }
    machines.clear();
    machineStatus.clear();
    machineFlags.clear();
    if (proxy_) {
        // proxy() adds a reference for p, so the process object outlives proxy(nullptr), which
        // drops the record's own. With only the record holding it, the count goes from 1 to 2,
        // back to 1, and to 0 at the rel_ref below.
        StepProxyProcess* p = proxy();
        p->kill(SIGTERM);
        proxy(nullptr);
        int n = p->rel_ref(fn);
        dprintfx(D_LOCK, "%s: ProxyProcess reference count decremented to %d\n", fn, n);
    }
    if (masterTaskVars) masterTaskVars->rel_ref(fn);
    masterTaskVars = nullptr;
    activeTransactions.destroy();
}

// Looks the status up in the step's own machine list each time instead of using machineStatus;
// null means that the machine is not allocated to the step.
Status* ScheddStep::statusOf(StepMachine* m) {
    if (!step || !m) return nullptr;
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    if (!step->machineList().find(*m, cur)) return nullptr;
    return cur->element->attribute;
}

// Rebuilds the three arrays so that index i means the same machine in each. The statuses start
// null and are filled in by enqueueStep(index, state), one machine at a time.
void ScheddStep::createMachineList() {
    rejectMachineIndex = -1;
    const int n = step ? step->machineCount() : 0;
    machineFlags.assign(n, 0);
    machineStatus.assign(n, nullptr);
    machines.assign(n, nullptr);
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    for (int i = 0; i < n; ++i) {
        auto* a = step->machineList().list.next(cur);
        // If the list ends before the count does, the remaining slots stay null, and machineAt
        // answers null for them.
        if (!a) break;
        machines[i] = a->object;
        if (!a->object) continue;
        dprintfx(D_MACHINE_LIST, "createMachineList: Step %s on %s.\n", id.c_str(), a->object->name.c_str());
    }
}

ScheddMachine* ScheddStep::machineAt(int index) {
    if (index < 0 || index >= machineCount() || !machines[index]) return nullptr;
    // The cast gives null when the machine's record is not a ScheddMachine, so callers handle that
    // like a bad index.
    return dynamic_cast<ScheddMachine*>(machines[index]->machineRecord(true));
}

// Three outcomes: 0, 11 and 13 only update the status, a queueing state updates it and adds the
// step to the machine's queue, and another state leaves both alone. The answer is the status's
// state afterwards, which need not be the state asked for.
int ScheddStep::enqueueStep(ScheddMachine* m, Status* st, int state) {
    if (!st) return NO_MACHINE;
    if (state == 0 || state == 11 || state == 13) {
        st->update(state);
    } else if (scheddIsQueueingState(state)) {
        st->update(state);
        if (m) m->enqueueStep(this);
    }
    return st->state();
}

// Taking the step off the queue releases the entry's reference, so the caller must hold one of its
// own to go on using the record. Without a machine the status is not reset either.
void ScheddStep::dequeueStep(ScheddMachine* m, Status* st) {
    if (!m) return;
    m->dequeueStep(this);
    if (st) st->update(0);
}

// Dequeueing first keeps a step already queued here from getting a second entry. A state that
// enqueueStep does not act on, such as 3, therefore leaves the step off the queue with its status
// reset.
int ScheddStep::requeueOnMachine(ScheddMachine* m, Status* st, int state) {
    dequeueStep(m, st);
    return enqueueStep(m, st, state);
}

int ScheddStep::enqueueStep(int index, int state) {
    StepMachine* sm = (index >= 0 && index < machineCount()) ? machines[index] : nullptr;
    ScheddMachine* m = sm ? machineAt(index) : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n", index,
                 id.c_str());
        return NO_MACHINE;
    }
    Status* st = statusOf(sm);
    if (!st) {
        dprintfx(D_ALWAYS, "enqueueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 sm->name.c_str(), index, id.c_str());
        return NO_MACHINE;
    }
    // Remembers the status under the machine's index, even when the state then leads to no
    // queueing; dequeueStep does not clear this slot.
    machineStatus[index] = st;
    return enqueueStep(m, st, state);
}

void ScheddStep::dequeueStep(int index) {
    StepMachine* sm = (index >= 0 && index < machineCount()) ? machines[index] : nullptr;
    ScheddMachine* m = sm ? machineAt(index) : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "dequeueStep: Unable to find machine object, index(%d) for step %s.\n", index, id.c_str());
        return;
    }
    Status* st = statusOf(sm);
    if (!st) {
        dprintfx(D_ALWAYS, "dequeueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 sm->name.c_str(), index, id.c_str());
        return;
    }
    dequeueStep(m, st);
}

// A bad index is logged by both halves and ends in NO_MACHINE.
int ScheddStep::requeueOnMachine(int index, int state) {
    dequeueStep(index);
    return enqueueStep(index, state);
}

void ScheddStep::enqueued(OutboundTransAction* tx) {
    static const char* fn = TQ_FUNC;
    if (!tx) return;
    dprintfx(D_LOCK, "%s: Attempting to get activeTransactions lock, value = %d\n", fn, 1);
    std::lock_guard<WordLock> g(activeTransactionsLock);
    dprintfx(D_LOCK, "%s: Got activeTransactions lock, value = %d\n", fn, 0);
    activeTransactions.insert_last(tx);
    // The reference is taken while the list lock is still held; otherwise dequeued or
    // purgeTransActions on another thread could find the entry and release a reference not yet
    // counted.
    int n = tx->get_ref(fn);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn, static_cast<void*>(tx), n);
    dprintfx(D_LOCK, "%s: Releasing activeTransactions lock, value = %d\n", fn, 0);
}

void ScheddStep::dequeued(OutboundTransAction* tx) {
    static const char* fn = TQ_FUNC;
    bool found = false;
    {
        dprintfx(D_LOCK, "%s: Attempting to get activeTransactions lock, value = %d\n", fn, 1);
        std::lock_guard<WordLock> g(activeTransactionsLock);
        dprintfx(D_LOCK, "%s: Got activeTransactions lock, value = %d\n", fn, 0);
        // Only the call that really removes the entry goes on to release its reference. If
        // purgeTransActions emptied the list first, found is false and the count is left alone.
        found = tx && activeTransactions.delete_elem(tx) == tx;
        dprintfx(D_LOCK, "%s: Releasing activeTransactions lock, value = %d\n", fn, 0);
    }
    if (!found) return;
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, static_cast<void*>(tx),
             tx->display_ref() - 1);
    // Released outside the list lock, as this may be the transaction's last reference.
    tx->rel_ref(fn);
}

// Moves the entries to a local list under the lock and purges them without it. A dequeued call
// arriving meanwhile can take the lock, finds no entry, and so does not release the same reference
// twice.
void ScheddStep::purgeTransActions() {
    static const char* fn = TQ_FUNC;
    std::vector<OutboundTransAction*> local;
    {
        std::lock_guard<WordLock> g(activeTransactionsLock);
        while (OutboundTransAction* tx = activeTransactions.delete_first()) local.push_back(tx);
    }
    for (OutboundTransAction* tx : local) {
        tx->purge();
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, static_cast<void*>(tx),
                 tx->display_ref() - 1);
        tx->rel_ref(fn);
    }
}

int ScheddStep::activeTransactionCount() {
    std::lock_guard<WordLock> g(activeTransactionsLock);
    return activeTransactions.size();
}

// The record takes a reference of its own and the caller keeps the one it has. Setting the same
// process again changes no count.
void ScheddStep::proxy(StepProxyProcess* p) {
    static const char* fn = TQ_FUNC;
    if (p == proxy_) return;
    if (proxy_) {
        int n = proxy_->rel_ref(fn);
        dprintfx(D_LOCK, "%s: ProxyProcess reference count decremented to %d\n", fn, n);
    }
    if (p) {
        int n = p->get_ref(fn);
        dprintfx(D_LOCK, "%s: ProxyProcess reference count incremented to %d\n", fn, n);
    }
    proxy_ = p;
}

// A process returned here carries a new reference that the caller must release, as startProxy and
// the destructor do.
StepProxyProcess* ScheddStep::proxy() {
    static const char* fn = TQ_FUNC;
    if (!proxy_) return nullptr;
    int n = proxy_->get_ref(fn);
    dprintfx(D_LOCK, "%s: ProxyProcess reference count incremented to %d\n", fn, n);
    return proxy_;
}

// Returns 1 when a proxy is there, whether found or newly started, and -1 when none could be
// started. The step lock is held from the check to the store, so that two callers do not each
// start one.
int ScheddStep::startProxy() {
    static const char* fn = TQ_FUNC;
    Lock(fn);
    StepProxyProcess* p = proxy();
    if (!p) {
        ZmJob* j = job ? job->job : nullptr;
        p = proxyStarter ? proxyStarter(j, step) : nullptr;
        if (!p) {
            dprintfx(D_ALWAYS, "ScheddStep::startProxy failed to start proxy for job step %s.\n", id.c_str());
            UnLock(fn);
            return -1;
        }
        proxy(p);
    }
    // This one release serves both paths: it gives back what proxy() added for an existing
    // process, or the reference that came from the starter. A new process handed over with count 1
    // goes to 2 in proxy(p) and returns to 1 here, held by the record.
    int n = p->rel_ref(fn);
    dprintfx(D_LOCK, "%s: ProxyProcess reference count decremented to %d\n", fn, n);
    UnLock(fn);
    return 1;
}

void ScheddStep::get_stepRef(const char* tag) {
    int n = get_ref(tag);
    dprintfx(D_LOCK, "%s: Step %s stepRef count incremented to %d.\n", tag ? tag : "", id.c_str(), n);
}

int ScheddStep::rel_stepRef(const char* tag) {
    const char* t = tag ? tag : "";
    // The count is taken from the release itself: a count read before it
    // could be changed meanwhile by another holder.  The id is copied first,
    // since the last release destroys the record.
    const std::string who = id.c_str();
    int n = rel_ref(tag); // may delete this
    dprintfx(D_LOCK, "%s: Step %s stepRef count decremented to %d.\n", t, who.c_str(), n);
    if (n == 0) dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n", t, who.c_str());
    return n;
}

// The relaxed read gives a momentary figure and orders nothing else, so it cannot decide whether a
// record may be destroyed.
int ScheddStep::display_ref() { return ref_count.load(std::memory_order_relaxed); }

// The lock belongs to the ZmStep, so it also excludes code that locks the step directly. UnLock
// chooses its branch by the step pointer again, hence that pointer must not change between null
// and non-null while the lock is held.
void ScheddStep::Lock(const char*) {
    if (step)
        step->contextLock(nullptr);
    else
        Step::contextLock(nullptr, nullptr);
}

void ScheddStep::ShareLock(const char*) {
    if (step)
        step->contextReadLock(nullptr);
    else
        Step::contextReadLock(nullptr, nullptr);
}

void ScheddStep::UnLock(const char*) {
    if (step)
        step->contextUnLock(nullptr);
    else
        Step::contextUnLock(nullptr, nullptr);
}

// For an API job this is the machine of the first instance found with taskId 0, for other jobs
// that of the first instance of a master task. Null is returned when no such instance exists or
// its machine is not in the step's list.
StepMachine* ScheddStep::getPrimaryMachine() {
    if (!step) return nullptr;
    const bool api = scheddIsApiJob(step->job());
    // Turns the instance's machine name into the entry of the step's own list, the object that
    // statusOf and the index arrays work with.
    auto byName = [&](const string& name) -> StepMachine* {
        AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
        while (auto* a = step->machineListOrEmpty().list.next(cur))
            if (a->object && strcmpx(a->object->name.c_str(), name.c_str()) == 0) return a->object;
        return nullptr;
    };
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = step->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.next(tc)) {
            UiList<TaskInstance>::cursor_t ic = nullptr;
            if (api) {
                while (TaskInstance* ti = t->instances.next(ic))
                    if (ti->taskId == 0) return byName(ti->machineName);
                continue;
            }
            // A master task without instances does not end the search; the next tasks and nodes
            // are tried.
            if (t->isMaster != 1) continue;
            if (TaskInstance* ti = t->instances.next(ic)) return byName(ti->machineName);
        }
    }
    return nullptr;
}

// The status and the machine's usage entry are given the same new record, so both see one set of
// figures. Without a usage entry only the status gets it, and each further call makes another
// record.
void ScheddStep::initDispatchUsage(StepMachine* m, Status* st) {
    if (!step || !m || !st) return;
    auto* u = new DispatchUsage;
    st->dispatchUsage(u);
    MachineUsage* mu = step->findMachineUsage(m->name);
    if (mu) mu->addDispatchUsage(u);
    dprintfx(D_LOCK | D_REFCOUNT, "%s: DispatchUsage(%p) reference count incremented to %d\n",
             "void MachineUsage::addDispatchUsage(DispatchUsage*)", static_cast<void*>(u), u->display_ref());
}

// ---- ScheddJob ------------------------------------------------------------------------

ScheddJob::ScheddJob(ZmJob* j) : job(j) {
    if (!job) return;
    job->get_ref(TQ_FUNC);
    // The count is taken once, here; incrementCompletedCount measures against it, so steps added
    // to the job later are not included.
    stepCount = job->steps().size();
    if (scheddIsApiJob(job) && heartbeatMaker) {
        heartbeatTimer = heartbeatMaker(this);
        if (heartbeatTimer) heartbeatTimer->update_interval(60000);
    }
}

ScheddJob::~ScheddJob() {
    if (heartbeatTimer) {
        // The timer was made with a pointer to this record, so it is stopped and waited for before
        // it is deleted and the record's memory goes.
        heartbeatTimer->update_interval(0);
        heartbeatTimer->wait_till_inactive();
        delete heartbeatTimer;
        heartbeatTimer = nullptr;
    }
    // The outbound queue to the API process goes with the job.
    if (scheddIsApiJob(job) && apiQueueRemover) apiQueueRemover(this);
    // Matches the constructor's reference and comes last, because the queue remover above still
    // gets a record with its job attached.
    if (job) job->rel_ref("ScheddJob::~ScheddJob()");
    job = nullptr;
}

const CompactString& ScheddJob::jobId() const {
    // A static empty id lets the function return a reference that stays valid when there is no
    // job.
    static const CompactString none;
    return job ? job->id() : none;
}

int ScheddJob::get_ref(const char*) {
    std::lock_guard<WordLock> g(refLock_);
    return ++refCount_;
}

// The count is copied to n under the lock and the decision made on the copy, so of two holders
// releasing from 2, one sees 1 and the other sees 0 and deletes. The inner scope ends before the
// delete because refLock_ is a member of the record.
int ScheddJob::rel_ref(const char*) {
    int n;
    {
        std::lock_guard<WordLock> g(refLock_);
        n = --refCount_;
    }
    // A negative count means one release too many; the process stops instead of going on with a
    // record that may already be gone.
    if (n < 0) {
        dprintfx(D_ALWAYS, "ScheddJob %s: reference count fell below zero.\n", jobId().c_str());
        abort();
    }
    if (n == 0) delete this;
    return n;
}

int ScheddJob::display_ref() {
    std::lock_guard<WordLock> g(refLock_);
    return refCount_;
}

// Takes the semaphore of the ZmJob exclusively, so two records of the same job would share one
// lock. The record itself is not kept alive by it: a reference is needed as well. With no job
// nothing is locked, and UnLock does nothing to match.
void ScheddJob::Lock(const char* tag) {
    const char* fn = tag ? tag : "void ScheddJob::Lock(const char*)";
    if (!job) {
        dprintfx(D_LOCK, "%s: Attempt to lock null Job exclusive at line %d\n", fn, __LINE__);
        return;
    }
    Semaphore& s = job->jobLock();
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "%s: Attempting to lock Job %s for write, value = %d\n", fn, jobId().c_str(),
                 s.shared_count());
    s.p();
    dprintfx(D_LOCK, "%s: Got Job write lock, value = %d\n", fn, s.shared_count());
}

void ScheddJob::ShareLock(const char* tag) {
    const char* fn = tag ? tag : "void ScheddJob::ShareLock(const char*)";
    if (!job) {
        dprintfx(D_LOCK, "%s: Attempt to lock null Job shared at line %d\n", fn, __LINE__);
        return;
    }
    Semaphore& s = job->jobLock();
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "%s: Attempting to lock Job %s for read, value = %d\n", fn, jobId().c_str(), s.shared_count());
    s.pr();
    dprintfx(D_LOCK, "%s: Got Job read lock, value = %d\n", fn, s.shared_count());
}

void ScheddJob::UnLock(const char* tag) {
    const char* fn = tag ? tag : "void ScheddJob::UnLock(const char*)";
    if (!job) {
        dprintfx(D_LOCK, "%s: Attempt to release lock on null Job at line %d\n", fn, __LINE__);
        return;
    }
    Semaphore& s = job->jobLock();
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "%s: Releasing lock on Job %s , value = %d\n", fn, jobId().c_str(), s.shared_count());
    // The same v() ends both Lock and ShareLock.
    s.v();
}

// Returns how many steps are still to complete, worked out under the lock that covers the
// increment. With two steps the calls answer 1 and then 0, even from two threads, so a single
// caller sees the 0 that marks the job's end.
int ScheddJob::incrementCompletedCount() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_LOCK, "%s: Attempting to lock completedStepCount_lock for writing, value = %d\n", fn, 1);
    std::lock_guard<WordLock> g(completedStepCount_lock);
    dprintfx(D_LOCK, "%s: Got completedStepCount_lock, value = %d\n", fn, 0);
    ++completedStepCount;
    int left = stepCount - completedStepCount;
    dprintfx(D_LOCK, "%s: Releasing lock on completedStepCount_lock, value = %d\n", fn, 0);
    return left;
}

void ScheddJob::restoreJobToIdle() {
    static const char* fn = TQ_FUNC;
    {
        dprintfx(D_LOCK, "%s: Attempting to lock completedStepCount_lock for writing, value = %d\n", fn, 1);
        std::lock_guard<WordLock> g(completedStepCount_lock);
        dprintfx(D_LOCK, "%s: Got completedStepCount_lock, value = %d\n", fn, 0);
        // Back at zero, incrementCompletedCount counts the whole job again and reaches 0 only
        // after stepCount further completions.
        completedStepCount = 0;
        dprintfx(D_LOCK, "%s: Releasing lock on completedStepCount_lock, value = %d\n", fn, 0);
    }
    if (job) {
        // A job queued again: new queue date, no move-spool work left over.
        job->submitTime = time(nullptr);
        job->movespool_step_count = 0;
    }
}

// ---- ScheddMachine ------------------------------------------------------------------------

ScheddMachine::~ScheddMachine() {
    // The entries' step references are not given back: the machine goes only
    // at the end of the process.
    std::lock_guard<std::mutex> g(queueLock_);
    queuedSteps.destroy();
}

void ScheddMachine::enqueueStep(ScheddStep* s) {
    if (!s) return;
    // The reference is taken before the step can be seen in the queue, so an entry is never
    // without one. Duplicates are not checked for: a step queued twice has two entries and two
    // references.
    s->get_stepRef(TQ_FUNC);
    std::lock_guard<std::mutex> g(queueLock_);
    queuedSteps.insert_last(s);
}

void ScheddMachine::dequeueStep(ScheddStep* s) {
    bool found;
    {
        std::lock_guard<std::mutex> g(queueLock_);
        found = s && queuedSteps.delete_elem(s) == s;
    }
    // Only a removed entry gives back a reference, so dequeueing a step that is not queued is
    // harmless to the count. The release may run the step's destructor and is therefore made after
    // the queue lock is dropped.
    if (found) s->rel_stepRef(TQ_FUNC);
}

// The callback runs without the machine lock: it may lock the step (whose
// holders take the machine lock under it) and may queue or dequeue the step
// on this machine.  Each step is kept by a reference of the scan's own
// until the callback is done with it.
void ScheddMachine::copyQueuedSteps(std::vector<ScheddStep*>& out, const char* tag) {
    std::lock_guard<std::mutex> g(queueLock_);
    UiList<ScheddStep>::cursor_t cur = nullptr;
    while (ScheddStep* s = queuedSteps.next(cur)) {
        s->get_ref(tag); // the entry's reference keeps it alive meanwhile
        out.push_back(s);
    }
}

// Works on a copy of the queue: a step queued during the scan is not visited, and one dequeued
// during it still is. The references are released even when fn is null.
void ScheddMachine::scanQueuedSteps(void (*fn)(ScheddStep*)) {
    static const char* tag = TQ_FUNC;
    std::vector<ScheddStep*> steps;
    copyQueuedSteps(steps, tag);
    for (ScheddStep* s : steps) {
        if (fn) fn(s);
        s->rel_stepRef(tag);
    }
}

int ScheddMachine::queuedCount() {
    std::lock_guard<std::mutex> g(queueLock_);
    return queuedSteps.size();
}
