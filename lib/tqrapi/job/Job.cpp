/*
 * Moves a job and its multi-cluster record between memory and a TqStream by way of static tables
 * that tie each field's specification to its route classes and its member. Encode, decode, fetch
 * and insert share these tables; cluster files, the cluster record, the credential and the steps
 * get code of their own. Steps are counted references that point back at their job, so the list,
 * the back pointer and the count have to change together. Decode checks a step count against a
 * per-thread bound before it builds a step. The record makers are registered once, at program
 * start or by the first job built.
 */
#include "tqrapi/job/Job.h"

#include <mutex>
#include <vector>

#include "tqrapi/job/ClusterAttribute.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/job/RmEvents.h"
#include "thread/TqThread.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/trans/TransAction.h"

// The last five entries carry RC_QUEUE alone, which keeps the schedd's own notes out of what other
// daemons receive. A member without an entry, such as `resent`, does not travel through this
// table.
std::span<const TqField<ClusterInfo>> ClusterInfo::fieldTable() {
    static const TqField<ClusterInfo> t[] = {
        {TQS_CiSchedulingCluster, RC_ALL, &ClusterInfo::schedulingCluster},
        {TQS_CiSubmittingCluster, RC_ALL, &ClusterInfo::submittingCluster},
        {TQS_CiSendingCluster, RC_ALL, &ClusterInfo::sendingCluster},
        {TQS_CiRequestedCluster, RC_ALL, &ClusterInfo::requestedCluster},
        {TQS_CiCmdCluster, RC_ALL, &ClusterInfo::cmdCluster},
        {TQS_CiCmdHost, RC_ALL, &ClusterInfo::cmdHost},
        {TQS_CiSendingScheddHost, RC_ALL, &ClusterInfo::sendingScheddHost},
        {TQS_CiOriginScheddHost, RC_ALL, &ClusterInfo::originScheddHost},
        {TQS_CiSubmittingUser, RC_ALL, &ClusterInfo::submittingUser},
        {TQS_CiMetricRequest, RC_ALL, &ClusterInfo::metricRequest},
        {TQS_CiMoved, RC_ALL, &ClusterInfo::moved},
        {TQS_CiClusterList, RC_ALL, &ClusterInfo::clusterList},
        {TQS_CiSendingScheddHosts, RC_ALL, &ClusterInfo::sendingScheddHosts},
        {TQS_CiReceivingScheddHosts, RC_ALL, &ClusterInfo::receivingScheddHosts},
        {TQS_CiHostList, RC_ALL, &ClusterInfo::hostList},
        {TQS_CiTransfer, RC_QUEUE, &ClusterInfo::transfer},
        {TQS_CiHandedOverTo, RC_QUEUE, &ClusterInfo::handedOverTo},
        {TQS_CiReception, RC_QUEUE, &ClusterInfo::reception},
        {TQS_CiMoveAnswered, RC_QUEUE, &ClusterInfo::moveAnswered},
        {TQS_CiMoveOutcome, RC_QUEUE, &ClusterInfo::moveOutcome},
    };
    return t;
}

// ---- Job --------------------------------------------------------------------

Job::AllocFcn Job::_allocFcn = nullptr;

// A static object elsewhere may build a job before this file's own initialiser has run, so
// registration is asked for here too.
Job::Job() { tq_job_model_init(); }

Job::~Job() {
    // A step that outlives its job (someone else holds it) must not point
    // back at it.
    UiList<Step>::cursor_t cur = nullptr;
    while (Step* s = steps_.next(cur))
        if (s->job() == this) s->setJob(nullptr);
    // Comes after the loop above, since a step may be gone once the list has given its reference
    // back.
    tq_release_list(steps_, TQ_FUNC);
    if (clusterInfo_) clusterInfo_->rel_ref(TQ_FUNC);
    if (credential_) credential_->rel_ref(TQ_FUNC);
    if (submittingCredential_) submittingCredential_->rel_ref(TQ_FUNC);
}

// The route classes decide who sees a field: `authenticity` carries RC_OTHER alone and so stays
// out of the queue and the history, and `scheddHost` has no entry because it is not routed.
std::span<const TqField<Job>> Job::fieldTable() {
    static const TqField<Job> t[] = {
        {TQS_JobId, RC_ALL, &Job::id_},
        {TQS_JobNumber, RC_ALL, &Job::number},
        {TQS_JobQueueKey, RC_QUEUE | RC_HISTORY | RC_OTHER | RC_QUERY, &Job::jobQueueKey},
        {TQS_JobSchedulerId, RC_ALL, &Job::schedulerId},
        {TQS_JobName, RC_ALL, &Job::name},
        {TQS_JobKind, RC_ALL, &Job::kind},
        {TQS_JobApiPort, RC_STORED, &Job::apiPort},
        {TQS_JobApiFlag, RC_ALL, &Job::apiFlag},
        {TQS_JobSubmitHost, RC_ALL, &Job::submitHost},
        {TQS_JobSubmitTime, RC_ALL, &Job::submitTime},
        {TQS_JobSubmitDir, RC_STORED | RC_QUERY, &Job::submitDir},
        {TQS_JobExecutables, RC_STORED, &Job::executables},
        {TQS_JobReturnHost, RC_STORED, &Job::returnHost},
        {TQS_JobReturnPort, RC_STORED, &Job::returnPort},
        {TQS_JobOwner, RC_ALL, &Job::owner},
        {TQS_JobGroup, RC_ALL, &Job::group},
        {TQS_JobUid, RC_ALL, &Job::uid},
        {TQS_JobGid, RC_ALL, &Job::gid},
        {TQS_JobFlags64, RC_STORED, &Job::flags64},
        {TQS_JobAuthenticity, RC_OTHER, &Job::authenticity},
    };
    return t;
}

// Written only when the job names cluster files, so that a job without
// them keeps the form it had before they existed.
std::span<const TqField<Job>> Job::clusterFileTable() {
    static const TqField<Job> t[] = {
        {TQS_JobClusterInputFrom, RC_STORED | RC_QUERY, &Job::clusterInputFrom},
        {TQS_JobClusterInputTo, RC_STORED | RC_QUERY, &Job::clusterInputTo},
        {TQS_JobClusterOutputFrom, RC_STORED | RC_QUERY, &Job::clusterOutputFrom},
        {TQS_JobClusterOutputTo, RC_STORED | RC_QUERY, &Job::clusterOutputTo},
    };
    return t;
}

bool Job::routesSteps(TqStream& s) { return s.routeFlag() != TQ_ROUTE_JOB_QUEUE; }

namespace {
// Kept per thread, so that a bound set for one request leaves the jobs decoded on other threads
// alone.
thread_local int stepDecodeLimit = TQ_MAX_LIST_RECORDS;
thread_local int stepCountRefused = 0;
} // namespace

// Bounds nest and must end in the reverse order of their making. With 1000 outside and 10 inside,
// jobs are held to 10 until the inner object ends, then to 1000 again. An inner bound replaces the
// outer one even when it is larger; TQ_MAX_LIST_RECORDS still applies.
Job::StepDecodeLimit::StepDecodeLimit(int most) : before_(stepDecodeLimit) {
    stepDecodeLimit = most;
    stepCountRefused = 0;
}

// The refused count is left alone, so it can still be read for a message after the bound has
// ended.
Job::StepDecodeLimit::~StepDecodeLimit() { stepDecodeLimit = before_; }

int Job::StepDecodeLimit::refusedCount() { return stepCountRefused; }

// Answers 0 at the first failure, with what was written until then left on the stream. An optional
// part is written only when present; decode goes by the id in front of each item, so a missing
// part needs no marker.
int Job::encode(TqStream& s) {
    if (!tq_encode_fields<Job>(*this, fieldTable(), s)) return 0;
    for (const TqField<Job>& f : clusterFileTable()) {
        // std::get throws when the member is of another type, so each entry of clusterFileTable
        // has to be a Vector<string>.
        if ((this->*std::get<Vector<string> Job::*>(f.member)).size() == 0) continue;
        if (!tq_encode_fields<Job>(*this, std::span<const TqField<Job>>(&f, 1), s)) return 0;
    }
    if (clusterInfo_ && (tq_route_class(s) & (RC_STORED | RC_QUERY)) &&
        !tq_encode_record(s, TQS_JobClusterInfo, clusterInfo_))
        return 0;
    // The owner's credential goes into the job queue and wherever the whole
    // job travels; a job stored before it was kept reads without one.
    if (credential_ && (tq_route_class(s) & (RC_QUEUE | RC_OTHER)) &&
        !tq_encode_record(s, TQS_JobCredential, credential_))
        return 0;
    if (!routesSteps(s)) return 1;
    int id = TQS_JobSteps;
    if (!xdr_int(tq_xdr(s), &id)) return 0;
    // The transaction running on the stream chooses the steps that go out (a
    // starter gets its own step only); into the history file go only the
    // steps that the thread's current transaction lets through (the one step
    // being recorded).
    std::vector<Step*> chosen;
    TransAction* tx = s.transaction();
    if (!tx && s.routeFlag() == TQ_ROUTE_HISTORY) tx = Thread::current_transaction();
    UiList<Step>::cursor_t cur = nullptr;
    // The steps are chosen before the count is written, because decode reads the count and then
    // exactly that many records. Of three steps with one let through, a 1 goes out and then that
    // step. With no transaction at all, the whole list goes.
    while (Step* st = steps_.next(cur))
        if (!tx || tx->enableRoute(st)) chosen.push_back(st);
    Element* n = Element::allocate_int(static_cast<int>(chosen.size()));
    int ok = tq_route_item(s, n);
    n->deallocate();
    // A failed step ends the loop through `ok` and not by a return, so that its read lock is given
    // back first.
    for (size_t i = 0; ok && i < chosen.size(); ++i) {
        Step* st = chosen[i];
        st->contextReadLock(&s);
        Element* e = st;
        ok = tq_route_item(s, e);
        st->contextUnLock(&s);
    }
    return ok;
}

// Handles one item for each call. A negative answer from tq_decode_field means that the table
// lacks the id and the next one is tried; a 0 is a failed read and is passed on as it is.
int Job::decode(TQ_Specification id, TqStream& s) {
    switch (static_cast<int>(id)) {
        case TQS_JobClusterInfo: return tq_decode_record(s, clusterInfo_, ClusterInfo::createNew);
        case TQS_JobCredential: return tq_decode_record(s, credential_, Credential::createNew);
        case TQS_JobSteps: {
            int n = 0;
            // A negative count or one above the list bound fails here and leaves the refused count
            // as it was; only the thread's own bound below records one.
            if (!tq_read_int_element_job(s, n) || n < 0 || n > TQ_MAX_LIST_RECORDS) return 0;
            if (n > stepDecodeLimit) {
                // Refused on the count, before a step is built.
                stepCountRefused = n;
                return 0;
            }
            // The new list replaces the old one. The old steps go only once the count is accepted,
            // so a refused count leaves them in place, while a step that fails to decode later
            // leaves just those read before it.
            while (Step* old = steps_.delete_first()) {
                // A step that has since been given to another job keeps that job as its owner.
                if (old->job() == this) old->setJob(nullptr);
                old->rel_ref(TQ_FUNC);
            }
            for (int i = 0; i < n; ++i) {
                Step* st = nullptr;
                if (!tq_decode_record(s, st, Step::allocate)) return 0;
                // A record may decode without yielding a step, so the job can end up with fewer
                // than n.
                if (!st) continue;
                st->setJob(this);
                steps_.insert_last(st); // keeps the reader's reference
            }
            return 1;
        }
        default: {
            int rc = tq_decode_field<Job>(*this, fieldTable(), static_cast<int>(id), s, *this);
            if (rc < 0) rc = tq_decode_field<Job>(*this, clusterFileTable(), static_cast<int>(id), s, *this);
            return rc >= 0 ? rc : Context::decode(id, s);
        }
    }
}

// The cluster record and the credential are handed out without a new reference; a caller that
// keeps one longer than the job must take its own.
Element* Job::fetch(TQ_Specification id) {
    if (id == TQS_JobClusterInfo) return clusterInfo_;
    if (id == TQS_JobCredential) return credential_;
    if (Element* e = tq_fetch_field<Job>(*this, fieldTable(), id)) return e;
    return tq_fetch_field<Job>(*this, clusterFileTable(), id);
}

int Job::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<Job>(*this, fieldTable(), id, e)) return 1;
    if (tq_insert_field<Job>(*this, clusterFileTable(), id, e)) return 1;
    return Context::insert(id, e);
}

int Job::get_ref(const char* tag) {
    // The flag is read once, so that a trace switched on between the two tests does not print an
    // empty id.
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    string who;
    if (trace) who = id_; // copied only for the trace (see rel_ref)
    int n = Context::get_ref(tag);
    if (trace)
        dprintfx(D_REFCOUNT, "+REF(JOB): %s(%p): count incremented to %d, label %s.\n", who.c_str(),
                 static_cast<void*>(this), n, tag ? tag : "NULL");
    return n;
}

int Job::rel_ref(const char* tag) {
    // The identifier is copied before the count changes (the job may be gone
    // after), and only while the trace is on.
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    string who;
    if (trace) who = id_;
    // The address is kept for printing only and must not be followed after the release.
    void* self = this;
    int n = Context::rel_ref(tag); // may delete this
    if (trace)
        dprintfx(D_REFCOUNT, "-REF(JOB): %s(%p): count decremented to %d, label %s.\n", who.c_str(), self, n,
                 tag ? tag : "NULL");
    return n;
}

// Lowers the count itself, since Context::rel_ref may delete. From a count of 1 it answers 0 and
// the job lives on for its next owner; a count below 0 is reported through negative_count.
int Job::rel_ref_keep(const char* tag) {
    int n = ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n < 0) negative_count(tag, n);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(JOB): %s(%p): count decremented to %d, label %s.\n", id_.c_str(),
                 static_cast<void*>(this), n, tag ? tag : "NULL");
    return n;
}

// The new reference is taken before the old one goes. Setting the same credential again at a count
// of 1 runs 1, 2, 1; the other order would pass through 0 and could delete it.
void Job::setCred(Context*& slot, Context& c, const char* tag) {
    c.get_ref(tag);
    if (slot) slot->rel_ref(tag);
    slot = &c;
}

void Job::addStep(Step* s) {
    if (!s) return;
    s->get_ref(TQ_FUNC);
    s->setJob(this);
    steps_.insert_last(s);
}

// A step that is not on this job's list is left untouched, its back pointer and count included.
// The back pointer is cleared before rel_ref, which may delete the step.
void Job::removeStep(Step* s) {
    if (!s || !steps_.delete_elem(s)) return;
    s->setJob(nullptr);
    s->rel_ref(TQ_FUNC);
}

// The index counts list positions from 0 and has nothing to do with the step's `number`; a
// negative index or one past the end gives null.
Step* Job::stepAt(int index) {
    UiList<Step>::cursor_t cur = nullptr;
    int i = 0;
    while (Step* s = steps_.next(cur))
        if (i++ == index) return s;
    return nullptr;
}

void Job::clusterInfo(ClusterInfo* ci) {
    if (ci == clusterInfo_) return;
    if (ci) ci->get_ref(TQ_FUNC);
    if (clusterInfo_) clusterInfo_->rel_ref(TQ_FUNC);
    clusterInfo_ = ci;
}

// ---- record makers ----------------------------------------------------------

namespace {
template <class R>
Context* make() {
    return new R;
}
// Jobs and steps go through allocate, so records decoded by the factory get the daemon's own
// class. The hook is looked at on each call and may be installed after registration.
Context* makeJob() { return Job::allocate(); }
Context* makeStep() { return Step::allocate(); }
} // namespace

// Threads that build their first job together wait here until the registration is complete.
// Nothing inside may build a Job, whose constructor would come back to the same flag while it is
// still held.
void tq_job_model_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        ContextFactory& f = context_factory();
        f.add_context_allocator(TQ_TYPE_JOB, makeJob);
        f.add_context_allocator(TQ_TYPE_STEP, makeStep);
        f.add_context_allocator(TQ_TYPE_STEP_VARS, make<StepVars>);
        f.add_context_allocator(TQ_TYPE_NODE, make<Node>);
        f.add_context_allocator(TQ_TYPE_TASK, make<Task>);
        f.add_context_allocator(TQ_TYPE_RESOURCE_REQ, make<TqResourceReq>);
        f.add_context_allocator(TQ_TYPE_TASK_INSTANCE, make<TaskInstance>);
        f.add_context_allocator(TQ_TYPE_TASK_VARS, make<TaskVars>);
        f.add_context_allocator(TQ_TYPE_STATUS, make<Status>);
        f.add_context_allocator(TQ_TYPE_MACHINE_USAGE, make<MachineUsage>);
        f.add_context_allocator(TQ_TYPE_DISPATCH_USAGE, make<DispatchUsage>);
        f.add_context_allocator(TQ_TYPE_EVENT_USAGE, make<EventUsage>);
        f.add_context_allocator(TQ_TYPE_CPU_USAGE, make<CpuUsage>);
        f.add_context_allocator(TQ_TYPE_NODE_MACHINE_USAGE, make<NodeMachineUsage>);
        f.add_context_allocator(TQ_TYPE_STEP_MACHINE, make<StepMachine>);
        f.add_context_allocator(TQ_TYPE_CLUSTER_INFO, make<ClusterInfo>);
        f.add_context_allocator(TQ_TYPE_CLUSTER_ATTRIBUTE, &TqClusterAttribute::allocate);
        tq_job_records_init(f);
    });
}

// Every program that links the job model can decode its records from the
// first request on, before it has made a job or a step of its own.
namespace {
[[maybe_unused]] const bool s_job_model_registered = (tq_job_model_init(), true);
} // namespace
