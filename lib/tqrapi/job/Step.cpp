/*
 * Carries a job step through its life: its state, machines, nodes, usage and messages, and the
 * form in which it is sent or stored. Field tables describe the plain members, while nested
 * records, lists and the locked message text are handled beside them. Machine names run from the
 * nodes into the step's machine list through generateMachineList(), and removeDispatchData()
 * clears both ends again. The machine list is made on first need through an atomic pointer. Two
 * locks serve separate ends: callers take the step lock through the context methods, while the
 * message methods take the messages lock themselves.
 */
#include "tqrapi/job/Step.h"

#include <algorithm>

#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/tqstring.h"

// ---- JobStep ----------------------------------------------------------------

JobStep::~JobStep() {
    successors.destroy();
    if (stepVars_) stepVars_->rel_ref(TQ_FUNC);
}

StepVars& JobStep::stepVars() {
    if (!stepVars_) {
        stepVars_ = new StepVars;
        stepVars_->get_ref(TQ_FUNC);
    }
    return *stepVars_;
}

void JobStep::stepVars(StepVars* v) {
    if (v == stepVars_) return;
    // Referencing the new record first keeps it alive through the release of the old one. Passing
    // null is allowed and leaves the step without variables until stepVars() makes a new record.
    if (v) v->get_ref(TQ_FUNC);
    if (stepVars_) stepVars_->rel_ref(TQ_FUNC);
    stepVars_ = v;
}

Element* JobStep::fetch(TQ_Specification id) {
    switch (static_cast<int>(id)) {
        case TQS_StepName: return Element::allocate_string(name);
        case TQS_StepNumber: return Element::allocate_int(number);
        // This answers the step's own record, not a fresh element as the two cases above do, and
        // null while no variables were made.
        case TQS_StepVarsRecord: return stepVars_;
        default: return Context::fetch(id);
    }
}

// ---- Step -------------------------------------------------------------------

Step::AllocFcn Step::_allocFcn = nullptr;

Step::Step() { tq_job_model_init(); }

Step::~Step() {
    // These releases give back the references that addNode() and findMachineUsage() took when they
    // put entries in the lists.
    tq_release_list(nodes, TQ_FUNC);
    tq_release_list(machineUsages, TQ_FUNC);
    tq_release_list(networkUsages, TQ_FUNC);
    delete machines_.load(std::memory_order_acquire);
}

const Step::MachineList& Step::machineListOrEmpty() const {
    // One empty list is shared by all steps without machines. It is handed out as const because a
    // change to it would show up in each of them.
    static const MachineList none;
    const MachineList* m = machinesIfAny();
    return m ? *m : none;
}

Step::MachineList& Step::machineList() {
    MachineList* m = machines_.load(std::memory_order_acquire);
    if (m) return *m;
    auto* fresh = new MachineList;
    // Two threads may both find null and build a list, but only one exchange succeeds. For the
    // loser, the failed exchange loads the winner's pointer into m, so it deletes its own list and
    // both callers end up with the same one. The release half of the ordering makes the finished
    // list visible to threads that load the pointer with acquire.
    if (machines_.compare_exchange_strong(m, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return *fresh;
    delete fresh; // another thread made it first
    return *m;
}

std::span<const TqField<Step>> Step::fieldTable() {
    // Each row ties an id to a member and to the routes that carry it; exitCode, for instance,
    // goes out on stored and query routes only. The same rows serve encode(), decode(), fetch()
    // and insert(), so a field added here reaches all four.
    static const TqField<Step> t[] = {
        {TQS_StepState, RC_ALL, &Step::state_},
        {TQS_StepPreviousState, RC_STORED | RC_QUERY, &Step::previousState},
        {TQS_StepStateTime, RC_STORED | RC_QUERY, &Step::stateTime},
        {TQS_StepFlagWord, RC_ALL, &Step::flags},
        {TQS_StepHoldType, RC_ALL, &Step::holdType},
        {TQS_StepUserHoldTime, RC_STORED | RC_QUERY, &Step::userHoldTime},
        {TQS_StepSystemHoldTime, RC_STORED | RC_QUERY, &Step::systemHoldTime},
        {TQS_StepDispatchTime, RC_ALL, &Step::dispatchTime},
        {TQS_StepStartDate, RC_ALL, &Step::startDate},
        {TQS_StepCompletionDate, RC_ALL, &Step::completionDate},
        {TQS_StepExitCode, RC_STORED | RC_QUERY, &Step::exitCode},
        {TQS_StepJobType, RC_ALL, &Step::jobType},
        {TQS_StepRecurring, RC_ALL, &Step::recurring},
        {TQS_StepReservationId, RC_ALL, &Step::reservationId},
        {TQS_StepReservationBinding, RC_ALL, &Step::reservationBinding},
        {TQS_StepReservationBindingMethod, RC_ALL, &Step::reservationBindingMethod},
        {TQS_StepJobKey, RC_ALL, &Step::jobKey},
        {TQS_StepAcctKey, RC_QUEUE | RC_HISTORY | RC_OTHER, &Step::acctKey},
        {TQS_StepCkptTime, RC_STORED | RC_QUERY, &Step::ckptTime},
        {TQS_StepCkptStartTime, RC_STORED, &Step::ckptStartTime},
        {TQS_StepPriority, RC_ALL, &Step::priority},
        {TQS_StepCkptFile, RC_STORED, &Step::ckptFile},
        {TQS_StepAdapterPreemptable, RC_STORED | RC_QUERY, &Step::adapterPreemptable},
        {TQS_StepPreemptingStepId, RC_STORED | RC_QUERY, &Step::preemptingStepId},
        {TQS_StepPreemptTime, RC_STORED | RC_QUERY, &Step::preemptTime},
        {TQS_StepPreemptable, RC_ALL, &Step::preemptable},
        {TQS_StepKeptSetting, RC_ALL, &Step::keptSetting},
        {TQS_StepKeptSettingPrevious, RC_ALL, &Step::keptSettingPrevious},
    };
    return t;
}

std::span<const TqField<Step>> Step::smtFieldTable() {
    static const TqField<Step> t[] = {
        {TQS_StepSmtMachines, RC_STORED, &Step::smtMachines},
        {TQS_StepSmtValues, RC_STORED, &Step::smtValues},
    };
    return t;
}

std::span<const TqField<Step>> Step::schedulingFieldTable() {
    static const TqField<Step> t[] = {
        {TQS_StepExternalStart, RC_ALL, &Step::externalStart},
        {TQS_StepAssignedResource, RC_ALL, &Step::assignedResource},
    };
    return t;
}

// One value that differs is enough for encode() to send both fields: an assigned resource with
// externalStart 0 still sends the 0.
bool Step::hasSchedulingFields() const { return externalStart != 0 || !assignedResource.empty(); }

int Step::encode(TqStream& s) {
    const unsigned rc = tq_route_class(s);
    // Name and number go out on every route, ahead of the table's fields. Any failure from here on
    // returns 0 at once, with the earlier parts already handed to the stream.
    if (!route_variable(s, TQS_StepName) || !route_variable(s, TQS_StepNumber)) return 0;
    if (!tq_encode_fields<Step>(*this, fieldTable(), s)) return 0;
    if (stepVars_ && !tq_encode_record(s, TQS_StepVarsRecord, stepVars_)) return 0;
    // Where the route leaves defaults out, so do the empty messages, usage
    // and machine list.
    const bool lean = tq_route_leaves_defaults(s);
    if (rc & (RC_STORED | RC_QUERY)) {
        string m;
        // The text is left out only when the route is lean and the text is empty; on other stored
        // or query routes an empty text is still sent. The length is taken from a copy made under
        // the messages lock.
        if (!(lean && getMessages(m).length() == 0) && !route_variable(s, TQS_StepMessages)) return 0;
        if (!(lean && tq_record_is_default(usage)) && !tq_encode_record(s, TQS_StepUsage, &usage)) return 0;
    }
    if ((rc & (RC_STORED | RC_CM)) && !tq_encode_record_list(s, TQS_StepNodes, nodes)) return 0;
    if (MachineList* m = machinesIfAny()) {
        if (!tq_encode_record(s, TQS_StepMachineList, m)) return 0;
    } else if (!lean) {
        // A temporary stands in for the missing list, so that encoding a step does not give it a
        // machine list of its own.
        MachineList none; // an empty list travels as before
        if (!tq_encode_record(s, TQS_StepMachineList, &none)) return 0;
    }
    if ((rc & RC_STORED) && !tq_encode_record_list(s, TQS_StepMachineUsages, machineUsages)) return 0;
    // The names decide for both vectors: with no machine recorded, neither the names nor the
    // values are sent.
    if (smtMachines.size() > 0 && !tq_encode_fields<Step>(*this, smtFieldTable(), s)) return 0;
    if (hasSchedulingFields() && !tq_encode_fields<Step>(*this, schedulingFieldTable(), s)) return 0;
    if (networkUsages.size() > 0 && (rc & (RC_STORED | RC_CM)) &&
        !tq_encode_record_list(s, TQS_StepNetworkUsages, networkUsages))
        return 0;
    return 1;
}

int Step::decode(TQ_Specification id, TqStream& s) {
    switch (static_cast<int>(id)) {
        case TQS_StepVarsRecord: return tq_decode_record(s, stepVars_, StepVars::createNew);
        case TQS_StepUsage: {
            return tq_decode_into(s, usage);
        }
        // The old nodes are released first, so decoding into a step that already has nodes
        // replaces them instead of adding to them. The two usage lists below follow the same rule.
        case TQS_StepNodes: tq_release_list(nodes, TQ_METHOD); return tq_decode_record_list(s, nodes, Node::createNew);
        case TQS_StepMachineList: {
            // A list that already exists is decoded in place and never swapped for another, so
            // references given out by machineList() stay valid.
            if (MachineList* ml = machinesIfAny()) return tq_decode_into(s, *ml);
            // Most stored steps carry an empty list: it is read aside, and the
            // step's own list is made only for machines.
            MachineList read;
            if (!tq_decode_into(s, read)) return 0;
            // An empty list still counts when its locateObjects differs from that of a newly made
            // list; otherwise that setting would be lost with the temporary.
            if (read.list.size() > 0 || read.locateObjects != MachineList().locateObjects) {
                // The entries are moved, not copied: each is taken out of the temporary before it
                // joins the step's list, so the temporary no longer holds them when it is
                // destroyed.
                MachineList& ml = machineList();
                ml.locateObjects = read.locateObjects;
                while (auto* a = read.list.delete_first()) ml.list.insert_last(a);
            }
            return 1;
        }
        case TQS_StepMachineUsages:
            tq_release_list(machineUsages, TQ_METHOD);
            return tq_decode_record_list(s, machineUsages, MachineUsage::createNew);
        case TQS_StepNetworkUsages:
            tq_release_list(networkUsages, TQ_METHOD);
            return tq_decode_record_list(s, networkUsages, TqNetworkUsage::createNew);
        default: {
            // A negative result means that the table has no such id, and the base class gets its
            // turn. A 0 is a failed read of a known field and is returned as it is.
            int rc = tq_decode_field<Step>(*this, fieldTable(), static_cast<int>(id), s, *this);
            return rc >= 0 ? rc : Context::decode(id, s);
        }
    }
}

Element* Step::fetch(TQ_Specification id) {
    // The messages have no row in the table because they must be read under their lock; the
    // element is built from a private copy.
    if (id == TQS_StepMessages) {
        string m;
        return Element::allocate_string(getMessages(m));
    }
    if (Element* e = tq_fetch_field<Step>(*this, fieldTable(), id)) return e;
    return JobStep::fetch(id);
}

int Step::insert(TQ_Specification id, Element* e) {
    switch (static_cast<int>(id)) {
        case TQS_StepName:
            if (e && e->type() == TQ_ELEM_STRING) tq_element_text(e, name);
            break;
        case TQS_StepNumber:
            if (e) e->to_int(number);
            break;
        case TQS_StepMessages:
            if (e && e->type() == TQ_ELEM_STRING) {
                string m;
                e->to_string(m);
                // messages() appends, so the old text has to go first for an insert to replace it.
                clearMessages();
                messages(m);
            }
            break;
        default:
            // The tables are tried in turn until one knows the id, and the base class gets what is
            // left. This branch always returns here, so the element is passed on and never reaches
            // the deallocation below.
            if (tq_insert_field<Step>(*this, fieldTable(), id, e)) return 1;
            if (tq_insert_field<Step>(*this, smtFieldTable(), id, e)) return 1;
            if (tq_insert_field<Step>(*this, schedulingFieldTable(), id, e)) return 1;
            return Context::insert(id, e);
    }
    // Reached by the name, number and message cases only. They just read the element, so it is
    // given up here, even when its type did not fit and the step was left unchanged.
    if (e) e->deallocate();
    return 1;
}

// ---- references -------------------------------------------------------------

// The identifier is copied before the count changes (the record may be gone
// after), and only while the trace is on: it is made up afresh each time.
int Step::get_ref(const char* tag) {
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    string who;
    if (trace) who = id();
    int n = Context::get_ref(tag);
    if (trace)
        dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", who.c_str(), n,
                 tag ? tag : "NULL");
    return n;
}

int Step::rel_ref(const char* tag) {
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    string who;
    if (trace) who = id();
    int n = Context::rel_ref(tag); // may delete this
    if (trace)
        dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", who.c_str(), n,
                 tag ? tag : "NULL");
    return n;
}

// ---- locks ------------------------------------------------------------------

namespace {
// Locking and unlocking both ask this question, so a caller must pass the same kind of stream to
// both. Otherwise a lock would stay held, or one that was never taken would be released.
bool historyStream(TqStream* s) { return s && s->routeFlag() == TQ_ROUTE_HISTORY; }
} // namespace

void Step::contextLock(TqStream* s) {
    static const char* fn = TQ_FUNC;
    if (historyStream(s)) return;
    // The id is made only for a trace that is on (every lock would build it).
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, 1588, id().c_str(),
                 stepLock_.value());
    stepLock_.lock();
    dprintfx(D_LOCK, "%s: Got Step write lock, value = %d\n", fn, stepLock_.value());
}

void Step::contextReadLock(TqStream* s) {
    static const char* fn = TQ_FUNC;
    if (historyStream(s)) return;
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn, 1595, id().c_str(),
                 stepLock_.value());
    stepLock_.lock_shared();
    dprintfx(D_LOCK, "%s: Got Step read lock, value = %d\n", fn, stepLock_.value());
}

void Step::contextUnLock(TqStream* s) {
    static const char* fn = TQ_FUNC;
    if (historyStream(s)) return;
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, 1602, id().c_str(), stepLock_.value());
    // The caller holds the lock: the writer mark is then its own hold.
    if (stepLock_.heldExclusive())
        stepLock_.unlock();
    else
        stepLock_.unlock_shared();
}

namespace {
void lockNullStep(int kind) {
    // The three arrays run in parallel, indexed by kind: 0 for the write lock, 1 for the read
    // lock, 2 for the release. A new kind needs an entry in each and a wider range check.
    static const char* fns[] = {"virtual void Step::contextLock(TqStream*)",
                                "virtual void Step::contextReadLock(TqStream*)",
                                "virtual void Step::contextUnLock(TqStream*)"};
    static const char* texts[] = {"%s: Attempt to lock null Step exclusive at line %d\n",
                                  "%s: Attempt to lock null Step shared at line %d\n",
                                  "%s: Attempt to release lock on null Step at line %d\n"};
    static const int lines[] = {1588, 1595, 1602};
    if (kind < 0 || kind > 2) return;
    dprintfx(D_LOCK, texts[kind], fns[kind], lines[kind]);
}
} // namespace

void Step::contextLock(Step* step, TqStream* s) {
    if (step)
        step->contextLock(s);
    else
        lockNullStep(0);
}

void Step::contextReadLock(Step* step, TqStream* s) {
    if (step)
        step->contextReadLock(s);
    else
        lockNullStep(1);
}

void Step::contextUnLock(Step* step, TqStream* s) {
    if (step)
        step->contextUnLock(s);
    else
        lockNullStep(2);
}

// ---- messages ---------------------------------------------------------------

const string& Step::getMessages(string& out) {
    static const char* fn = "const String& Step::getMessages(String&)";
    dprintfx(D_LOCK, "%s: Getting read lock of messages lock, value = %d\n", fn, messagesLock_.value());
    messagesLock_.lock_shared();
    dprintfx(D_LOCK, "%s: Got messages lock for read, value = %d\n", fn, messagesLock_.value());
    // The copy is made while the lock is held, so the caller can use it after the release. The
    // returned reference is to the caller's own string, not to the member.
    out = messages_;
    dprintfx(D_LOCK, "%s: Releasing messages lock, value = %d\n", fn, messagesLock_.value());
    messagesLock_.unlock_shared();
    return out;
}

void Step::clearMessages() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_LOCK, "%s: Attempting to get messages lock, value = %d\n", fn, messagesLock_.value());
    messagesLock_.lock();
    // The 0 is written out because a word lock held for writing has that value.
    dprintfx(D_LOCK, "%s: Got messages lock, value = %d\n", fn, 0);
    messages_.clear();
    dprintfx(D_LOCK, "%s: Releasing messages lock, value = %d\n", fn, 0);
    messagesLock_.unlock();
}

void Step::messages(const string& text) {
    static const char* fn = "void Step::messages(const String&)";
    dprintfx(D_LOCK, "%s: Attempting to get messages lock, value = %d\n", fn, messagesLock_.value());
    messagesLock_.lock();
    dprintfx(D_LOCK, "%s: Got messages lock, value = %d\n", fn, 0);
    // No separator is added: "a" followed by "b" reads "ab", so callers supply their own line
    // ends.
    messages_ += text;
    dprintfx(D_LOCK, "%s: Releasing messages lock, value = %d\n", fn, 0);
    messagesLock_.unlock();
}

// ---- identity and state -----------------------------------------------------

string Step::id() const {
    string out;
    if (job_) {
        out = job_->id();
        out += ".";
    }
    out += number;
    return out;
}

void Step::state(int s, time_t when) {
    // Setting the present state again changes nothing. After Idle to Running at time 100, a second
    // Running at 200 leaves the previous state Idle and the time 100.
    if (s == state_) return;
    previousState = state_;
    state_ = s;
    stateTime = when;
}

const char* Step::stateName(int s) {
    // Indexed by the state code, so the order must follow the enum: 24 names for codes 0 to 23.
    // Codes 0 and 15 are both "Idle", and a code outside the range reads "Unknown".
    static const char* names[] = {
        "Idle",           "Pending",          "Starting",       "Running",   "Complete Pending",
        "Reject Pending", "Remove Pending",   "Vacate Pending", "Completed", "Rejected",
        "Removed",        "Vacated",          "Canceled",       "Not Run",   "Terminated",
        "Idle",           "Submission Error", "Hold",           "Deferred",  "Not Queued",
        "Preempted",      "Preempt Pending",  "Resume Pending", "Unknown"};
    if (s < 0 || s > UNKNOWN) return "Unknown";
    return names[s];
}

bool Step::isRunningLike() const {
    // This is not the opposite of isTerminated(): both idle codes, Hold, Deferred, Not Queued and
    // Unknown answer false to both.
    switch (state_) {
        case PENDING:
        case STARTING:
        case RUNNING:
        case COMPLETE_PENDING:
        case REJECT_PENDING:
        case REMOVE_PENDING:
        case VACATE_PENDING:
        case PREEMPTED:
        case PREEMPT_PENDING:
        case RESUME_PENDING: return true;
        default: return false;
    }
}

bool Step::isTerminated() const {
    switch (state_) {
        case COMPLETED:
        case REJECTED:
        case REMOVED:
        case VACATED:
        case CANCELED:
        case NOT_RUN:
        case TERMINATED:
        case SUBMISSION_ERR: return true;
        default: return false;
    }
}

// ---- machines ---------------------------------------------------------------

Status* Step::machineStatus(const string& machine) {
    MachineList* ml = machinesIfAny();
    if (!ml) return nullptr;
    MachineList::cursor_t cur = nullptr;
    // Entries without an object are passed over. The status returned still belongs to the list
    // entry.
    while (auto* a = ml->list.next(cur))
        if (a->object && a->object->name == machine) return a->attribute;
    return nullptr;
}

Status* Step::addMachine(const string& machine) {
    // Asking first keeps names unique in the list, and a machine added twice keeps the status it
    // already has.
    if (Status* st = machineStatus(machine)) return st;
    auto* m = new StepMachine(machine);
    auto* a = new MachineList::AttributedAssociation(*m);
    machineList().list.insert_last(a);
    return a->attribute;
}

StepMachine* Step::getFirstMachine() {
    MachineList* ml = machinesIfAny();
    if (!ml) return nullptr;
    MachineList::cursor_t cur = nullptr;
    auto* a = ml->list.next(cur);
    return a ? a->object : nullptr;
}

void Step::generateMachineList() {
    // Machines are added in node order and a name met again adds nothing: nodes with a, b and b, c
    // give a, b, c. Entries already in the list stay in front, so a fresh list needs
    // removeDispatchData() first, but that also empties the nodes' machine lists, which must then
    // be filled again.
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = nodes.next(nc)) {
        decltype(n->machines)::cursor_t mc = nullptr;
        while (auto* a = n->machines.list.next(mc))
            if (a->object) addMachine(a->object->name);
    }
}

void Step::removeDispatchData() {
    // The entries go but the list object stays, since machineList() may have given out references
    // to it. Status pointers taken from the entries earlier must not be used after this.
    if (MachineList* ml = machinesIfAny())
        while (auto* a = ml->list.delete_first()) delete a;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = nodes.next(nc))
        while (auto* a = n->machines.list.delete_first()) delete a;
    dispatchTime = 0;
    smtMachines.clear();
    smtValues.clear();
}

void Step::updateSmtStatus(const string& machine, int value) {
    // A record read back with lists of unequal length keeps its pairs only.
    const int pairs = std::min(smtMachines.size(), smtValues.size());
    smtMachines.resize(pairs);
    smtValues.resize(pairs);
    for (int i = 0; i < smtMachines.size(); ++i)
        if (strcmpx(smtMachines[i].c_str(), machine.c_str()) == 0) {
            smtValues[i] = value;
            return;
        }
    smtMachines.insert(machine);
    smtValues.insert(value);
}

int Step::smtStatus(const string& machine) const {
    // A const method can't trim the vectors as updateSmtStatus() does, so the loop stops at the
    // shorter one.
    for (int i = 0; i < smtMachines.size() && i < smtValues.size(); ++i)
        if (strcmpx(smtMachines[i].c_str(), machine.c_str()) == 0) return smtValues[i];
    return Status::SMT_UNKNOWN;
}

Task* Step::masterTask() {
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.next(tc))
            if (t->isMaster) return t;
    }
    return nullptr;
}

int Step::verifyMasterMachine() {
    Task* t = masterTask();
    StepMachine* first = getFirstMachine();
    // A step without a master task or without machines counts as not verified, as does a master
    // task without instances below.
    if (!t || !first) return 0;
    UiList<TaskInstance>::cursor_t ic = nullptr;
    TaskInstance* ti = t->instances.next(ic);
    return ti && ti->machineName == first->name ? 1 : 0;
}

MachineUsage* Step::findMachineUsage(const string& machine) {
    UiList<MachineUsage>::cursor_t cur = nullptr;
    while (MachineUsage* u = machineUsages.next(cur))
        if (u->machineName == machine) return u;
    auto* u = new MachineUsage;
    u->machineName = machine;
    // This reference belongs to the list and is released with the step. The caller gets a plain
    // pointer and must take its own reference to keep the record longer.
    u->get_ref(TQ_FUNC);
    machineUsages.insert_last(u);
    return u;
}

void Step::recalcUsageTotal() {
    // The totals are added onto usage, so it has to start empty; without this a second call would
    // count each machine twice.
    usage.clearUsage();
    UiList<MachineUsage>::cursor_t cur = nullptr;
    while (MachineUsage* u = machineUsages.next(cur)) u->totalUsage(usage);
}

void Step::restoreStepToIdle(time_t when) {
    // Flags, hold times, usage and messages are kept. The state being left is saved as the
    // previous one, but a step that is already Idle keeps its old state time.
    removeDispatchData();
    state(IDLE, when);
    startDate = 0;
    completionDate = 0;
    exitCode = 0;
}

long long Step::createAcctKey(time_t when) {
    long long jobNumber = job_ ? job_->number : 0;
    // The time sits from bit 24 up, the job number from bit 8 and the step number at the bottom.
    // Time 1, job 2 and step 3 give 16777216 ^ 512 ^ 3 = 16777731. Going through uint32_t keeps
    // the low 32 bits of the time and prevents sign extension. Without a job, its number counts as
    // 0.
    acctKey = (static_cast<long long>(static_cast<uint32_t>(when)) << 24) ^ (jobNumber << 8) ^ number;
    return acctKey;
}

void Step::addNode(Node* n) {
    if (!n) return;
    // The list's reference is taken here and given back when the step is destroyed or its nodes
    // are decoded anew.
    n->get_ref(TQ_FUNC);
    nodes.insert_last(n);
}
