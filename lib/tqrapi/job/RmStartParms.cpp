/*
 * Moves a scheduler's step start request over a stream and checks its content. Plain fields go
 * through static tables that pair an id with a member; nested lists are written after them and
 * decoded under ids of their own, and ids not handled here are left to the base class. The lists
 * hold one reference per element, so they are released before being filled again and on
 * destruction. Checking is a separate step: decode does not call verify_content.
 */
#include "tqrapi/job/RmStartParms.h"

#include "tqrapi/job/StepParts.h"
#include "tqrapi/record/Context.h"

std::span<const TqField<RmAssignedTask>> RmAssignedTask::fieldTable() {
    static const TqField<RmAssignedTask> t[] = {
        {TQS_RmTaskId, RC_ALL, &RmAssignedTask::taskId},
        {TQS_RmTaskCpus, RC_ALL, &RmAssignedTask::cpus},
    };
    return t;
}

RmAssignedMachine::~RmAssignedMachine() { tq_release_list(tasks, TQ_FUNC); }

std::span<const TqField<RmAssignedMachine>> RmAssignedMachine::fieldTable() {
    static const TqField<RmAssignedMachine> t[] = {
        {TQS_RmMachineName, RC_ALL, &RmAssignedMachine::name},
        {TQS_RmMachineTaskCount, RC_ALL, &RmAssignedMachine::taskCount},
    };
    return t;
}

int RmAssignedMachine::encode(TqStream& s) {
    if (!tq_encode_fields<RmAssignedMachine>(*this, fieldTable(), s)) return 0;
    return tq_encode_record_list(s, TQS_RmMachineTasks, tasks);
}

int RmAssignedMachine::decode(TQ_Specification id, TqStream& s) {
    if (static_cast<int>(id) != TQS_RmMachineTasks) return Context::decode(id, s);
    // Emptied first, so decoding into a machine that already has tasks replaces them instead of
    // adding to them.
    tq_release_list(tasks, TQ_METHOD);
    return tq_decode_record_list(s, tasks, RmAssignedTask::createNew);
}

std::span<const TqField<RmAssignedNetwork>> RmAssignedNetwork::fieldTable() {
    static const TqField<RmAssignedNetwork> t[] = {
        {TQS_RmNetworkId, RC_ALL, &RmAssignedNetwork::networkId},
        {TQS_RmNetworkWindow, RC_ALL, &RmAssignedNetwork::window},
        {TQS_RmNetworkText, RC_ALL, &RmAssignedNetwork::text},
        {TQS_RmNetworkExclusive, RC_ALL, &RmAssignedNetwork::exclusive},
        {TQS_RmNetworkMode, RC_ALL, &RmAssignedNetwork::mode},
    };
    return t;
}

RmStartJobStepParms::~RmStartJobStepParms() { freeResource(); }

// This table is separate from the base class's fields, so encode, fetch and insert below each
// consult it as well as CmdParms; a field added here is covered by all three.
std::span<const TqField<RmStartJobStepParms>> RmStartJobStepParms::startTable() {
    static const TqField<RmStartJobStepParms> t[] = {
        {TQS_RmStartStepId, RC_ALL, &RmStartJobStepParms::stepId},
        {TQS_RmStartFlag, RC_ALL, &RmStartJobStepParms::startFlag},
        {TQS_RmStartHasAssignment, RC_ALL, &RmStartJobStepParms::hasAssignment},
        {TQS_RmStartResourceName, RC_ALL, &RmStartJobStepParms::resourceName},
    };
    return t;
}

int RmStartJobStepParms::encode(TqStream& s) {
    if (!CmdParms::encode(s) || !tq_encode_fields<RmStartJobStepParms>(*this, startTable(), s)) return 0;
    // The flag itself has just gone out with the fields, so the receiver can tell that no lists
    // follow. Machines filled in while the flag is 0 are not sent.
    if (!hasAssignment) return 1;
    return tq_encode_record_list(s, TQS_RmStartMachines, machines) &&
           tq_encode_record_list(s, TQS_RmStartNetworks, networks);
}

int RmStartJobStepParms::decode(TQ_Specification id, TqStream& s) {
    switch (static_cast<int>(id)) {
        case TQS_RmStartMachines:
            tq_release_list(machines, TQ_METHOD);
            return tq_decode_record_list(s, machines, RmAssignedMachine::createNew);
        case TQS_RmStartNetworks:
            tq_release_list(networks, TQ_METHOD);
            return tq_decode_record_list(s, networks, RmAssignedNetwork::createNew);
        default: return CmdParms::decode(id, s);
    }
}

Element* RmStartJobStepParms::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<RmStartJobStepParms>(*this, startTable(), id)) return e;
    return CmdParms::fetch(id);
}

int RmStartJobStepParms::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<RmStartJobStepParms>(*this, startTable(), id, e)) return 1;
    return CmdParms::insert(id, e);
}

int RmStartJobStepParms::verify_content() {
    if (!CmdParms::verify_content() || !hasAssignment || stepId.length() == 0) return 0;
    // 4096 entries pass and 4097 are refused. Empty lists pass too: the loops below then have
    // nothing to check.
    if (machines.size() > kMaxEntries || networks.size() > kMaxEntries) return 0;
    UiList<RmAssignedMachine>::cursor_t mc = nullptr;
    while (RmAssignedMachine* m = machines.next(mc)) {
        if (m->name.length() == 0 || m->taskCount < 0 || m->taskCount > kMaxEntries) return 0;
        // Task records are optional, so fewer than the count is fine: a count of 8 with no records
        // passes, while 9 records for it are refused.
        if (m->tasks.size() > m->taskCount) return 0;
        UiList<RmAssignedTask>::cursor_t tc = nullptr;
        while (RmAssignedTask* t = m->tasks.next(tc))
            if (t->cpus.size() > kMaxEntries) return 0;
    }
    return 1;
}

void RmStartJobStepParms::freeResource() {
    tq_release_list(machines, TQ_FUNC);
    tq_release_list(networks, TQ_FUNC);
}

namespace {
// Gives the allocators one signature returning Context*; the createNew functions return their own
// class, and pointers to them would not convert.
template <class R>
Context* make() {
    return new R;
}
} // namespace

// Has to run before the factory is asked to build one of these records from its type.
void tq_rm_start_records_init(ContextFactory& f) {
    f.add_context_allocator(TQ_TYPE_RM_START_JOB_STEP_PARMS, make<RmStartJobStepParms>);
    f.add_context_allocator(TQ_TYPE_RM_ASSIGNED_MACHINE, make<RmAssignedMachine>);
    f.add_context_allocator(TQ_TYPE_RM_ASSIGNED_TASK, make<RmAssignedTask>);
    f.add_context_allocator(TQ_TYPE_RM_ASSIGNED_NETWORK, make<RmAssignedNetwork>);
    f.add_context_allocator(TQ_TYPE_NETWORK_USAGE, make<TqNetworkUsage>);
}
