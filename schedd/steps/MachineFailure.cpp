#include "schedd/steps/MachineFailure.h"

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/steps/ScheddSteps.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

const char* const kTag = "MachineFailureInboundTx";

// One routed element, its value taken by `take`; false when none came.
template <class F>
bool readElement(TqStream& s, F take) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return false;
    const bool ok = take(*e);
    tq_release_element(e);
    return ok;
}

int indexOf(ScheddStep* ss, const std::string& name) {
    for (int i = 0; i < ss->machineCount(); ++i)
        if (ss->machines[i] && Machine::nameCompare(ss->machines[i]->name.c_str(), name.c_str()) == 0) return i;
    return -1;
}

// The first of the names that is no machine of the cluster's part of the
// scale-across step (all are when the step is none: empty answer only when
// every name is).
std::string notGivenBy(ZmStep* step, const std::string& cluster, const std::vector<std::string>& names) {
    ZmClusterAttribute* a = nullptr;
    ZmStep::cursor_t cur = nullptr;
    if (step->isScaleAcross() && step->stepCluster(string(cluster.c_str()), cur)) a = step->clusterAttribute(cur);
    for (const std::string& name : names) {
        bool given = false;
        ZmClusterAttribute::MachineSet::cursor_t mc = nullptr;
        while (auto* as = a ? a->machineSet.list.next(mc) : nullptr)
            if (as->object && Machine::nameCompare(as->object->name.c_str(), name.c_str()) == 0) {
                given = true;
                break;
            }
        if (!given) return name;
    }
    return std::string();
}

} // namespace

bool StepMachineFailure::command(TqStream& s, const char* peer, const std::string& cluster) {
    tqwire::decode(s);
    string id;
    if (!readElement(s, [&](Element& e) {
            e.to_string(id);
            return true;
        })) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n", peer);
        return false;
    }
    dprintfx(D_TRANSNAME, "@@@ MACHINE_FAILURE received from CM stepid %s\n", id.c_str());
    dprintfx(D_PROGRESS, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n", id.c_str(), peer);
    std::vector<std::string> names;
    Vector<string> failed(0, 5);
    GenericVector& list = failed;
    if (!route_element(s, list)) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n", peer);
        return false;
    }
    for (int i = 0; i < failed.size(); ++i) names.emplace_back(failed[i].c_str());
    if (dprintf_flag_is_set(D_PROGRESS)) {
        std::string list;
        for (const std::string& n : names) list += " " + n;
        dprintfx(D_PROGRESS, "MACH_FAILURE: Received %d failed machines:%s\n", static_cast<int>(names.size()),
                 list.c_str());
    }

    int result = -1;
    std::vector<Changed> changed;
    int last = -1;
    ScheddStep* ss = steps_.trees().findStep(id, kTag);
    if (!ss) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", id.c_str());
    } else {
        dprintfx(D_DAEMON, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", id.c_str());
        ss->Lock(kTag);
        if (!ss->step) {
            dprintfx(D_DAEMON, "MACH_FAILURE: Could not find corresponding step for %s.\n", id.c_str());
        } else {
            dprintfx(D_DAEMON, "MACH_FAILURE: Found corresponding step for %s.\n", id.c_str());
            const std::string outside = cluster.empty() ? std::string() : notGivenBy(ss->step, cluster, names);
            if (!outside.empty())
                dprintfx(D_ALWAYS,
                         "MACH_FAILURE: The central manager on %s (cluster %s) names %s, which cluster %s did not "
                         "give step %s; nothing is changed.\n",
                         peer, cluster.c_str(), outside.c_str(), cluster.c_str(), id.c_str());
            else
                result = updateStatusObjects(ss, names, &changed, &last);
        }
    }

    tqwire::encode(s);
    const bool sent = tqwire::routeInt(s, result) && tqwire::endRecord(s);
    if (!sent) dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", id.c_str());
    if (result > 0 && sent) {
        // The step reacts as if the last failed machine had reported.
        steps_.statusMachine().jobStatusCommand(ss->machines[last]->name, ss);
    } else if (result > 0) {
        undo(ss, changed);
        steps_.host().storeStep(ss->step);
    }
    if (ss) {
        ss->UnLock(kTag);
        ss->rel_stepRef(kTag);
    }
    return sent;
}

int StepMachineFailure::updateStatusObjects(ScheddStep* ss, const std::vector<std::string>& names,
                                            std::vector<Changed>* changed, int* last) {
    ZmStep* s = ss->step;
    std::vector<int> indexes;
    for (const std::string& name : names) {
        const int i = indexOf(ss, name);
        Status* st = i >= 0 ? s->machineStatus(ss->machines[i]->name) : nullptr;
        if (!st) {
            dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n", name.c_str(),
                     ss->id.c_str());
            return -1;
        }
        // A machine named twice is changed once.
        bool seen = false;
        for (int k : indexes) seen = seen || k == i;
        if (seen || st->isTerminated() || st->state() == Status::NONE || st->state() == 17) continue;
        indexes.push_back(i);
    }
    if (indexes.empty()) return -2;
    for (int i : indexes) {
        Status* st = s->machineStatus(ss->machines[i]->name);
        changed->push_back(Changed{i, st->state(), st->messages.size(), st->messageLevel});
        ss->requeueOnMachine(i, Status::VACATED);
    }
    *last = indexes.back();
    std::string text = "The following machines failed while attempting to run the job step:\n";
    for (const std::string& name : names) text += "\t" + name + "\n";
    s->machineStatus(ss->machines[*last]->name)->setMessage(string(text.c_str()), 2);
    if (steps_.host().storeStep(s) < 0) {
        undo(ss, *changed);
        changed->clear();
        return 0;
    }
    return 1;
}

void StepMachineFailure::undo(ScheddStep* ss, const std::vector<Changed>& changed) {
    for (const Changed& c : changed) {
        Status* st = ss->step->machineStatus(ss->machines[c.index]->name);
        if (!st) continue;
        ss->requeueOnMachine(c.index, c.previous);
        // Only what this request added goes: earlier messages stay.
        Vector<string> kept(0, 5);
        for (int k = 0; k < c.messageCount && k < st->messages.size(); ++k) kept.insert(st->messages[k]);
        st->messages = kept;
        st->messageLevel = c.messageLevel;
    }
}
