/*
 * Adds up, copies and serializes the resource usage of a step. CpuUsage holds the measured times;
 * events and dispatches embed two of them, one for the step and one for the starter, and a machine
 * gathers its dispatches. Plain fields go through the static tables, while the nested usages and
 * lists are written after them under their own ids and picked out again in decode. Events and
 * dispatches are shared by reference count, so each list holds one reference per entry and gives
 * it back when it is replaced or destroyed.
 */
#include "tqrapi/job/Usage.h"

#include "tqrapi/log/dprintf.h"

std::span<const TqField<CpuUsage>> CpuUsage::fieldTable() {
    static const TqField<CpuUsage> t[] = {
        {TQS_CpuUserSec, RC_ALL, &CpuUsage::userSec}, {TQS_CpuUserUsec, RC_ALL, &CpuUsage::userUsec},
        {TQS_CpuSysSec, RC_ALL, &CpuUsage::sysSec},   {TQS_CpuSysUsec, RC_ALL, &CpuUsage::sysUsec},
        {TQS_CpuMaxRss, RC_ALL, &CpuUsage::maxRss},
    };
    return t;
}

// Dividing by 1e6 makes the microsecond part a double: 2 s 500000 us of user time and 1 s 250000
// us of system time give 3.75.
double CpuUsage::total() const { return userSec + sysSec + (userUsec + sysUsec) / 1e6; }

void CpuUsage::add(const CpuUsage& o) {
    userSec += o.userSec;
    userUsec += o.userUsec;
    sysSec += o.sysSec;
    sysUsec += o.sysUsec;
    // Carries whole seconds out of the microseconds, for user and system time separately. 1 s
    // 700000 us plus 0 s 600000 us is first 1 s 1300000 us, then 2 s 300000 us.
    userSec += userUsec / 1000000;
    userUsec %= 1000000;
    sysSec += sysUsec / 1000000;
    sysUsec %= 1000000;
    // The memory figure is a peak, so the larger one is kept and the two are not added.
    if (o.maxRss > maxRss) maxRss = o.maxRss;
}

void CpuUsage::clearUsage() { userSec = userUsec = sysSec = sysUsec = 0, maxRss = 0; }

// ---- EventUsage -------------------------------------------------------------

std::span<const TqField<EventUsage>> EventUsage::fieldTable() {
    static const TqField<EventUsage> t[] = {
        {TQS_EventUsageName, RC_ALL, &EventUsage::name},
        {TQS_EventUsageNumber, RC_ALL, &EventUsage::number},
        {TQS_EventUsageTime, RC_ALL, &EventUsage::time},
    };
    return t;
}

int EventUsage::encode(TqStream& s) {
    // Stops at the first part that fails, and the result is then 0.
    return tq_encode_fields<EventUsage>(*this, fieldTable(), s) &&
           tq_encode_record(s, TQS_EventUsageStepUsage, &stepUsage) &&
           tq_encode_record(s, TQS_EventUsageStarterUsage, &starterUsage);
}

int EventUsage::decode(TQ_Specification id, TqStream& s) {
    // The two usages are embedded members, so the id only selects which one is filled in place;
    // other ids go to the base decode.
    CpuUsage* target = nullptr;
    if (id == TQS_EventUsageStepUsage)
        target = &stepUsage;
    else if (id == TQS_EventUsageStarterUsage)
        target = &starterUsage;
    else
        return Context::decode(id, s);
    return tq_decode_into(s, *target);
}

// ---- DispatchUsage ----------------------------------------------------------

DispatchUsage::~DispatchUsage() { tq_release_list(events, "DispatchUsage::~DispatchUsage()"); }

std::span<const TqField<DispatchUsage>> DispatchUsage::fieldTable() {
    static const TqField<DispatchUsage> t[] = {
        {TQS_DispatchUsageNumber, RC_ALL, &DispatchUsage::number},
        {TQS_DispatchUsageStart, RC_ALL, &DispatchUsage::startTime},
        {TQS_DispatchUsageEnd, RC_ALL, &DispatchUsage::endTime},
    };
    return t;
}

void DispatchUsage::addEvent(EventUsage* e) {
    if (!e) return;
    // The reference belongs to the list; the destructor, decode and assign give it back.
    e->get_ref(TQ_FUNC);
    events.insert_last(e);
}

namespace {
// Copies only the five measured values, so the target keeps its own record part.
void copyTimes(const CpuUsage& from, CpuUsage& to) {
    to.userSec = from.userSec;
    to.userUsec = from.userUsec;
    to.sysSec = from.sysSec;
    to.sysUsec = from.sysUsec;
    to.maxRss = from.maxRss;
}
} // namespace

void DispatchUsage::assign(DispatchUsage& to) const {
    // Needed for correctness, not just speed: assigning to itself would release the events below
    // before they could be copied.
    if (&to == this) return;
    to.number = number;
    to.startTime = startTime;
    to.endTime = endTime;
    copyTimes(stepUsage, to.stepUsage);
    copyTimes(starterUsage, to.starterUsage);
    // The target's old events go first, so its list is replaced and not extended. The events
    // themselves are not duplicated: afterwards both usages hold a reference to the same objects,
    // and a change to one shows in both.
    tq_release_list(to.events, TQ_FUNC);
    UiList<EventUsage>::cursor_t cur = nullptr;
    while (EventUsage* e = const_cast<UiList<EventUsage>&>(events).next(cur)) to.addEvent(e);
}

int DispatchUsage::encode(TqStream& s) {
    return tq_encode_fields<DispatchUsage>(*this, fieldTable(), s) &&
           tq_encode_record(s, TQS_DispatchUsageStepUsage, &stepUsage) &&
           tq_encode_record(s, TQS_DispatchUsageStarterUsage, &starterUsage) &&
           tq_encode_record_list(s, TQS_DispatchUsageEvents, events);
}

int DispatchUsage::decode(TQ_Specification id, TqStream& s) {
    switch (static_cast<int>(id)) {
        case TQS_DispatchUsageStepUsage: {
            return tq_decode_into(s, stepUsage);
        }
        case TQS_DispatchUsageStarterUsage: {
            return tq_decode_into(s, starterUsage);
        }
        case TQS_DispatchUsageEvents:
            // Drops the present events so that the list read from the stream replaces them.
            tq_release_list(events, TQ_METHOD);
            return tq_decode_record_list(s, events, EventUsage::createNew);
        default: return Context::decode(id, s);
    }
}

// ---- MachineUsage -----------------------------------------------------------

MachineUsage::~MachineUsage() {
    // Vector holds plain pointers, so the references are given back by hand; null entries are
    // skipped.
    for (int i = 0; i < dispatchUsage.size(); ++i)
        if (dispatchUsage[i]) dispatchUsage[i]->rel_ref(nullptr);
}

std::span<const TqField<MachineUsage>> MachineUsage::fieldTable() {
    static const TqField<MachineUsage> t[] = {
        {TQS_MachineUsageMachine, RC_ALL, &MachineUsage::machineName},
        {TQS_MachineUsageSpeed, RC_ALL, &MachineUsage::machineSpeed},
    };
    return t;
}

void MachineUsage::addDispatchUsage(DispatchUsage* u) {
    if (!u) return;
    // A null is turned away above, so this method never stores one. The reference taken next is
    // the one the destructor or decode releases.
    dispatchUsage.insert(u);
    int n = u->get_ref(nullptr);
    dprintfx(D_LOCK | D_REFCOUNT, "%s: DispatchUsage(%p) reference count incremented to %d\n",
             "void MachineUsage::addDispatchUsage(DispatchUsage*)", static_cast<void*>(u), n);
}

// Adds to what `out` already holds and does not clear it, so several machines can be summed into
// one total; start from a cleared usage for a single machine. Starter usage is left out, and
// maxRss ends as the highest peak.
void MachineUsage::totalUsage(CpuUsage& out) const {
    for (int i = 0; i < dispatchUsage.size(); ++i)
        if (dispatchUsage[i]) out.add(dispatchUsage[i]->stepUsage);
}

int MachineUsage::encode(TqStream& s) {
    if (!tq_encode_fields<MachineUsage>(*this, fieldTable(), s)) return 0;
    // Writes the list by hand because it is a Vector: the id, then the count as an integer
    // element, then the records. decode depends on this order.
    int id = TQS_MachineUsageDispatches;
    if (!xdr_int(tq_xdr(s), &id)) return 0;
    Element* n = Element::allocate_int(dispatchUsage.size());
    int ok = tq_route_item(s, n);
    // The count element is only needed for the write and is freed whether or not that succeeded.
    n->deallocate();
    for (int i = 0; ok && i < dispatchUsage.size(); ++i) {
        Element* e = dispatchUsage[i];
        ok = tq_route_item(s, e);
    }
    return ok;
}

int MachineUsage::decode(TQ_Specification id, TqStream& s) {
    if (id != TQS_MachineUsageDispatches) return Context::decode(id, s);
    int n = 0;
    // The count is checked before anything is released, so a negative or too large one fails with
    // the present list untouched.
    if (!tq_read_int_element_job(s, n) || n < 0 || n > TQ_MAX_LIST_RECORDS) return 0;
    for (int i = 0; i < dispatchUsage.size(); ++i)
        if (dispatchUsage[i]) dispatchUsage[i]->rel_ref(nullptr);
    dispatchUsage.clear();
    for (int i = 0; i < n; ++i) {
        DispatchUsage* u = nullptr;
        // On a failure midway the records read so far stay in the vector, each with its reference,
        // and the destructor releases them. The earlier list is already gone by then.
        if (!tq_decode_record(s, u, DispatchUsage::createNew)) return 0;
        if (u) dispatchUsage.insert(u); // keeps the reference taken by the reader
    }
    return 1;
}
