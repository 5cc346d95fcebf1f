/*
 * Keeps a machine's view of a step, together with the name object that stands beside it in the
 * step's machine list. Encoding writes the table's fields and then, on stored routes alone, the
 * dispatch usage as a nested record; decoding takes that record itself and leaves other ids to the
 * base class. The usage record is made on first need and held by one counted reference, which both
 * replacing it and destroying the status give back. StepMachine objects match by name, and through
 * the name they reach the machine index.
 */
#include "tqrapi/job/Status.h"

#include "tqrapi/machine/Machine.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/log/dprintf.h"

Status::~Status() {
    if (dispatchUsage_) dispatchUsage_->rel_ref(TQ_FUNC);
}

std::span<const TqField<Status>> Status::fieldTable() {
    static const TqField<Status> t[] = {
        {TQS_StatusState, RC_ALL, &Status::state_},
        {TQS_StatusExitStatus, RC_ALL, &Status::exitStatus},
        {TQS_StatusStartDate, RC_ALL, &Status::startDate},
        {TQS_StatusMessages, RC_STORED | RC_QUERY, &Status::messages},
        {TQS_StatusUnprocessed, RC_QUEUE, &Status::unprocessed},
        {TQS_StatusSmt, RC_ALL, &Status::smt},
    };
    return t;
}

int Status::encode(TqStream& s) {
    if (!tq_encode_fields<Status>(*this, fieldTable(), s)) return 0;
    if (dispatchUsage_ && (tq_route_class(s) & (RC_STORED)))
        return tq_encode_record(s, TQS_StatusDispatchUsage, dispatchUsage_);
    return 1;
}

int Status::decode(TQ_Specification id, TqStream& s) {
    if (id != TQS_StatusDispatchUsage) return Context::decode(id, s);
    return tq_decode_record(s, dispatchUsage_, DispatchUsage::createNew);
}

int Status::update(int code) {
    int old = state_;
    state_ = code;
    return old;
}

bool Status::isTerminated() const {
    switch (state_) {
        case COMPLETE:
        case REJECT:
        case REMOVE:
        case VACATED:
        case REMOVED_BY_SYSTEM: return true;
        default: return false;
    }
}

const char* Status::stateName(int code) {
    switch (code) {
        case NONE: return "NONE";
        case PENDING: return "PENDING";
        case READY: return "READY";
        // Both running codes give the same text, so a name can't be turned back into a unique
        // code.
        case RUNNING_FIRST:
        case RUNNING: return "RUNNING";
        case COMPLETE: return "COMPLETE";
        case REJECT: return "REJECT";
        case REMOVE: return "REMOVE";
        case VACATED: return "VACATED";
        case IDLE: return "IDLE";
        case REMOVED_BY_SYSTEM: return "REMOVED BY SYSTEM";
        case PREEMPTED: return "PREEMPTED";
        default: return "UNKNOWN";
    }
}

void Status::setMessage(const string& text) { messages.insert(text); }

void Status::setMessage(const string& text, int level) {
    messages.insert(text);
    // The level only rises: level 2 followed by level 1 leaves 2, though both texts are kept.
    if (level > messageLevel) messageLevel = level;
}

DispatchUsage* Status::dispatchUsage() {
    if (!dispatchUsage_) {
        dispatchUsage_ = new DispatchUsage;
        dispatchUsage_->get_ref(TQ_FUNC);
    }
    return dispatchUsage_;
}

void Status::dispatchUsage(DispatchUsage* u) {
    if (u == dispatchUsage_) return;
    // The new record is referenced before the old one is released, so it survives even if the old
    // one held the last other reference to it.
    if (u) u->get_ref(TQ_FUNC);
    if (dispatchUsage_) dispatchUsage_->rel_ref(TQ_FUNC);
    dispatchUsage_ = u;
}

void Status::addVacateEvent(time_t when, const CpuUsage* usage) {
    auto* e = new EventUsage;
    e->name = "vacate";
    e->time = when;
    if (usage) e->stepUsage.add(*usage);
    DispatchUsage* d = dispatchUsage();
    // Read before the event is added, so numbering starts at 0: an event joining two earlier ones
    // gets number 2.
    e->number = d->events.size();
    d->addEvent(e);
}

// ---- StepMachine ------------------------------------------------------------

std::span<const TqField<StepMachine>> StepMachine::fieldTable() {
    static const TqField<StepMachine> t[] = {
        {TQS_StepMachineName, RC_ALL, &StepMachine::name},
    };
    return t;
}

int StepMachine::matches(Element* k) {
    // A key that is not a string matches no machine; it is not converted to text first.
    if (!k || k->type() != TQ_ELEM_STRING) return 0;
    string text;
    k->to_string(text);
    return strcmpx(text.c_str(), name.c_str()) == 0;
}

StepMachine* StepMachine::locate(Element& key) {
    if (key.type() != TQ_ELEM_STRING) return nullptr;
    auto* m = new StepMachine;
    key.to_string(m->name);
    m->get_ref(TQ_FUNC);
    return m;
}

Machine* StepMachine::machineRecord(bool create) const {
    if (name.empty()) return nullptr;
    return create ? Machine::get_machine(name.c_str()) : Machine::find_machine(name.c_str(), 0);
}
