/*
 * Routes a cluster's machine set as a single field, handing other ids to Context, and can reorder
 * that set so a chosen machine comes first. The reference counting overrides leave the counting to
 * Context and only add a trace.
 */
#include "tqrapi/job/ClusterAttribute.h"

#include "tqrapi/containers/ListSupport.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/log/dprintf.h"

TqClusterAttribute::~TqClusterAttribute() = default;

int TqClusterAttribute::encode(TqStream& s) { return routeMachineSet(s, TQ_FUNC); }

int TqClusterAttribute::routeMachineSet(TqStream& s, const char* where) {
    return tq_route_variable_logged(*this, s, static_cast<TQ_Specification>(TQS_ClusterAttrMachineSet), where);
}

int TqClusterAttribute::decode(TQ_Specification id, TqStream& s) {
    if (static_cast<int>(id) == TQS_ClusterAttrMachineSet) return tq_decode_into(s, machineSet);
    return Context::decode(id, s);
}

Element* TqClusterAttribute::fetch(TQ_Specification id) {
    if (static_cast<int>(id) == TQS_ClusterAttrMachineSet) return &machineSet;
    return Context::fetch(id);
}

bool TqClusterAttribute::moveMachineToFront(StepMachine* m) {
    auto& l = machineSet.list;
    if (!m || l.size() == 0) return false;
    // Already first: the list and its association stay untouched.
    if (l.head && l.head->element && l.head->element->object == m) return true;
    MachineSet::cursor_t cur = nullptr;
    if (!machineSet.find(*m, cur)) return false;
    static const char* tag = TQ_FUNC;
    auto* assoc = cur->element;
    Status* st = assoc->attribute;
    // The status, which may be null, is held as well, because the new association is built from it
    // after the old one is deleted.
    if (st) st->get_ref(tag);
    m->get_ref(tag); // keeps the machine while its old association goes
    l.delete_elem(assoc);
    delete assoc;
    MachineSet::cursor_t again = nullptr;
    // The old association must be out of the list by now, since the machine is inserted only when
    // the set no longer finds it.
    if (!machineSet.find(*m, again)) l.insert_first(new MachineSet::AttributedAssociation(*m, st));
    m->rel_ref(tag);
    if (st) st->rel_ref(tag);
    return true;
}

namespace {
// Both flags must be set; D_REFCOUNT alone gives no trace.
bool attribute_ref_trace() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MULTICLUSTER); }
} // namespace

int TqClusterAttribute::get_ref(const char* tag) {
    int n = Context::get_ref(tag);
    if (attribute_ref_trace())
        dprintfx(D_ALWAYS, "+REF(TQCLUSTERATTRIBUTE): count incremented to %d, label %s.\n", n, tag ? tag : "NULL");
    return n;
}

int TqClusterAttribute::rel_ref(const char* tag) {
    int n = Context::rel_ref(tag);
    // The trace uses only the returned count and the tag, so it reads nothing of this object after
    // the release.
    if (attribute_ref_trace())
        dprintfx(D_ALWAYS, "-REF(TQCLUSTERATTRIBUTE): count decremented to %d, label %s.\n", n, tag ? tag : "NULL");
    return n;
}
