// The per-cluster attributes of a step: the machines of one cluster that
// serve the step, each with its status.
//
// The set is an attributed set of step machines (machines named by name,
// with the receiver's index record found by that name when it is needed)
// and travels under 41502 as the set's own list encoding.  The schedd's
// own attribute (ZmClusterAttribute) adds what it keeps of a step in
// another cluster and chooses what travels on each of its routes; it
// encodes and decodes the set through this class.
#pragma once

#include "tqrapi/containers/AttributedList.h"
#include "tqrapi/job/Status.h"

class TqClusterAttribute : public Context {
public:
    using MachineSet = AttributedSet<StepMachine, Status>;

    TqClusterAttribute() = default;
    ~TqClusterAttribute() override;
    static Context* allocate() { return new TqClusterAttribute; }

    int sub_type() const override { return TQ_TYPE_CLUSTER_ATTRIBUTE; }
    const char* type_name() const override { return "TqClusterAttribute"; }
    // The machine set.
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using Context::fetch;

    // List support: the library's attribute matches no key.
    int matches(Element*) { return 0; }
    int enableRoute() { return 1; }
    Element* key() { return Element::allocate_int(0); }

    int get_ref(const char* tag) override;
    int rel_ref(const char* tag) override;

    // The machine set under 41502, logged as every routed field with the
    // function text `where`.
    int routeMachineSet(TqStream& s, const char* where);
    // Puts the machine first in the set; false when it is not there.
    bool moveMachineToFront(StepMachine* m);

    // The machines of this cluster that serve the step, each with its status.
    MachineSet machineSet;
};
