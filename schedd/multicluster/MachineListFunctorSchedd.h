// The schedd's functor of a machine-group walk
// (TqMachineGroup::traverseMemberMachines, config/ConfigStanzas.h): every
// member machine goes at the end of the target list with one reference for
// the list, which its owner gives back (releaseMachineList).  A remote
// machine query collects the members of the groups in the central
// manager's answer with it (locking type NO_LOCK).
#pragma once

#include <vector>

#include "tqrapi/machine/TqMachine.h"

class MachineListFunctorSchedd {
public:
    explicit MachineListFunctorSchedd(std::vector<TqMachine*>& list) : list_(list) {}
    void operator()(TqMachine* m) {
        m->get_ref("MachineListFunctorSchedd");
        list_.push_back(m);
    }

private:
    std::vector<TqMachine*>& list_;
};

inline void releaseMachineList(std::vector<TqMachine*>& list) {
    for (TqMachine* m : list) m->rel_ref("MachineListFunctorSchedd");
    list.clear();
}
