/*
 * Gives the schedd's own kinds of job, step and cluster attribute their wire format, the list of
 * clusters of a step that runs across several, and a timer for clusters that deliver no machines.
 * encode chooses by the stream's route flag what to send, fetch supplies routed values as
 * elements, and decode and insert take them back in. A step's list pairs each cluster with an
 * attribute, and one cursor leads to both halves. The timer waits on its own thread, which keeps a
 * reference on the step record and takes the step lock after the wait. install_schedd_allocators
 * points the base classes' creation hooks at these kinds.
 */
#include "schedd/model/ZmJobModel.h"

#include "schedd/model/ScheddOrders.h"
#include "schedd/model/ScheddRecords.h"

#include <cstring>
#include <ctime>

#include "thread/Event.h"
#include "thread/Timer.h"
#include "thread/TqThread.h"
#include "tqrapi/containers/ListSupport.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/dprintf.h"

namespace {

// Writes identifier and element, logging the outcome as every routed field.
int routeLogged(Context& c, TqStream& s, int id, const char* fn) {
    int ok = c.route_variable(s, static_cast<TQ_Specification>(id));
    if (ok)
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", tq_program_name(),
                 specification_name(static_cast<TQ_Specification>(id)), static_cast<long>(id), fn);
    else
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 tq_program_name(), specification_name(static_cast<TQ_Specification>(id)), static_cast<long>(id), fn);
    // The result is handed on unchanged, so a caller can stop at the first field that fails.
    return ok;
}

int writeId(TqStream& s, int id) {
    dprintfx(D_ROUTE, "SDO encode var: %s(%d)\n", specification_name(static_cast<TQ_Specification>(id)), id);
    // xdr_int wants an address and gets that of the by-value parameter. This serves encoding
    // alone: a value read in would be lost with the local copy.
    return xdr_int(tq_xdr(s), &id);
}

int writeIntElement(TqStream& s, int id, int value) {
    if (!writeId(s, id)) return 0;
    Element* e = Element::allocate_int(value);
    // The result is kept in ok so that the element is given back whether or not the write
    // succeeded.
    int ok = tq_route_item(s, e);
    e->deallocate();
    return ok;
}

int routeBuffer(TqStream& s, ZmClusterAttribute::Buffer& b) {
    char* p = b.data();
    unsigned len = static_cast<unsigned>(b.size());
    // Writes the length and then the bytes. A buffer longer than TQ_MAX_WIRE_COUNT makes xdr_bytes
    // fail, and readBuffer applies the same bound on the way in.
    return xdr_bytes(tq_xdr(s), &p, &len, TQ_MAX_WIRE_COUNT);
}

// The stream's byte-string reader grows the buffer with the bytes that
// arrive, so a count from the wire allocates nothing by itself.
int readBuffer(TqStream& s, std::unique_ptr<ZmClusterAttribute::Buffer>& b) {
    // The buffer object exists from here on, so a map of zero bytes still counts as received:
    // encode and prepareStepClusters test the pointer, not the size.
    if (!b) b = std::make_unique<ZmClusterAttribute::Buffer>();
    datum d{nullptr, 0};
    if (!s.route(d)) return 0;
    if (d.dsize > TQ_MAX_WIRE_COUNT) { // the most the writer sends
        free(d.dptr);
        return 0;
    }
    // assign replaces earlier contents, so a map that arrives twice keeps the later bytes. The
    // stream's block is ours to free once copied.
    b->assign(d.dptr, d.dptr + d.dsize);
    free(d.dptr);
    return 1;
}

void noElement(const char* fn, int id) {
    dprintfx(D_PLAIN | D_CATALOG | D_DAEMON, 31, 4,
             "%1$s: 7288-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", tq_program_name(), fn,
             specification_name(static_cast<TQ_Specification>(id)), static_cast<long>(id));
}

std::string timeText(time_t t) {
    // Zero means no dispatch time is set, as after removeDispatchData, and would otherwise print
    // as a date in 1970.
    if (t == 0) return "UNKNOWN";
    char buf[64];
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(buf, sizeof buf, "%c", &tmv);
    return buf;
}

} // namespace

// ---- ZmClusterAttribute -------------------------------------------------------

ZmClusterAttribute::~ZmClusterAttribute() {
    if (jobMapBuffer) {
        dprintfx(D_MULTICLUSTER, "SA: Freeing job map buffer.\n");
        jobMapBuffer.reset();
    }
    if (credMapBuffer) {
        dprintfx(D_MULTICLUSTER, "SA: Freeing cred map buffer.\n");
        credMapBuffer.reset();
    }
    // Setting null gives back the reference held on the cluster.
    mCluster(nullptr);
}

void ZmClusterAttribute::mCluster(StepClusterObject* c) {
    // The new reference is taken before the old one is released. Setting the same cluster again
    // could otherwise drop its last reference in between.
    if (c) c->get_ref("void ZmClusterAttribute::mCluster(TqMCluster*)");
    if (mCluster_) mCluster_->rel_ref("void ZmClusterAttribute::mCluster(TqMCluster*)");
    mCluster_ = c;
}

int ZmClusterAttribute::matches(Element* k) {
    if (!k || k->type() != TQ_ELEM_STRING) return 0;
    string text;
    k->to_string(text);
    // An attribute without a cluster is compared as if its name were empty. Keys that are not
    // strings were turned away above.
    return strcmpx(text.c_str(), mCluster_ ? mCluster_->name.c_str() : "") == 0;
}

int ZmClusterAttribute::encode(TqStream& s) {
    // The job queue gets the full state needed to restore the attribute, a query answer gets just
    // the machine set, and for other routes nothing is written and the call succeeds.
    static const char* fn = TQ_FUNC;
    switch (s.routeFlag()) {
        case TQ_ROUTE_JOB_QUEUE: {
            if (!routeLogged(*this, s, TQS_ClusterAttrStepState, fn)) return 0;
            if (!routeMachineSet(s, fn)) return 0;
            if (!routeLogged(*this, s, TQS_ClusterAttrDispatchTime, fn)) return 0;
            // An absent map leaves no trace in the stream, not even its identifier. For a present
            // one the identifier goes first, because decode picks the reader by it.
            if (jobMapBuffer && !(writeId(s, TQS_ClusterAttrJobMap) && routeBuffer(s, *jobMapBuffer))) return 0;
            if (credMapBuffer && !(writeId(s, TQS_ClusterAttrCredMap) && routeBuffer(s, *credMapBuffer))) return 0;
            // COPY_NONE is not written, so a record without this field reads back with whatever
            // copyState the new attribute started with.
            if (copyState != COPY_NONE && !routeLogged(*this, s, TQS_ClusterAttrCopyState, fn)) return 0;
            return 1;
        }
        case TQ_ROUTE_QUERY_ANSWER: return routeMachineSet(s, fn);
        default: return 1;
    }
}

int ZmClusterAttribute::decode(TQ_Specification id, TqStream& s) {
    // The maps travel as raw byte strings and not as elements, so they are read straight from the
    // stream here and do not pass through insert.
    switch (static_cast<int>(id)) {
        case TQS_ClusterAttrJobMap: return readBuffer(s, jobMapBuffer);
        case TQS_ClusterAttrCredMap: return readBuffer(s, credMapBuffer);
        default: return TqClusterAttribute::decode(id, s);
    }
}

Element* ZmClusterAttribute::fetch(TQ_Specification id) {
    static const char* fn = TQ_FUNC;
    // The two maps have no case here because encode writes them itself instead of routing them by
    // identifier.
    switch (static_cast<int>(id)) {
        case TQS_ClusterAttrStepState: return Element::allocate_int(stepState);
        case TQS_ClusterAttrMachineSet: return TqClusterAttribute::fetch(id);
        case TQS_ClusterAttrDispatchTime: return Element::allocate_int(dispatchTime);
        case TQS_ClusterAttrCopyState: return Element::allocate_int(copyState);
        default:
            dprintfx(D_PLAIN | D_CATALOG | D_DAEMON, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
                     tq_program_name(), fn, specification_name(id), static_cast<long>(id));
            noElement(fn, id);
            return nullptr;
    }
}

// The state arrives under 41501 from the job queue and under 40006 from the
// other clusters; both are kept.
int ZmClusterAttribute::insert(TQ_Specification id, Element* e) {
    // A null element is accepted as success and changes nothing. Likewise a value that does not
    // convert to an integer leaves the field as it was.
    if (!e) return 1;
    int v = 0;
    switch (static_cast<int>(id)) {
        case TQS_StepClusterAttribute:
        case TQS_ClusterAttrStepState:
            if (e->to_int(v)) stepState = v;
            break;
        case TQS_ClusterAttrDispatchTime:
            if (e->to_int(v)) dispatchTime = v;
            break;
        case TQS_ClusterAttrCopyState:
            // Only the values this schedd writes; anything else is none.
            if (e->to_int(v)) copyState = v == COPY_PENDING || v == COPY_TAKEN ? v : COPY_NONE;
            break;
        default: break;
    }
    // insert consumes the element for unknown identifiers too, and answers 1 for them, so the
    // caller must not use it again.
    tq_release_element(e);
    return 1;
}

// ---- ZmStep ----------------------------------------------------------------------

ZmStep::~ZmStep() {
    if (ckptRemote) ckptRemote->rel_ref(TQ_FUNC);
    ckptRemote = nullptr;
    if (stepClusters_) stepClusters_->rel_ref(TQ_FUNC);
    stepClusters_ = nullptr;
    if (saTimer) {
        // The timer is cancelled before it is deleted so that it is not destroyed while armed.
        saTimer->cancel();
        delete saTimer;
        saTimer = nullptr;
    }
    // The event goes after the timer, because the timer was enabled with the event's address.
    delete saTimerEvent;
    saTimerEvent = nullptr;
}

bool ZmStep::isScaleAcross() {
    // stepVarsIfAny is used so that asking creates nothing; a step without variables is not
    // scale-across.
    StepVars* v = stepVarsIfAny();
    return v && v->isScaleAcross();
}

StepClusterList& ZmStep::getStepClusters() {
    // The list is created on first use and held by one reference that the destructor gives back.
    // Code that merely reads tests stepClusters_ instead, so looking at a step does not give it an
    // empty list.
    if (!stepClusters_) {
        stepClusters_ = new StepClusterList;
        stepClusters_->get_ref(TQ_FUNC);
    }
    return *stepClusters_;
}

StepClusterObject* ZmStep::firstStepCluster(cursor_t& cur) {
    // A null cursor stands before the first entry, so starting a walk is the same as one step of
    // nextStepCluster.
    cur = nullptr;
    return nextStepCluster(cur);
}

StepClusterObject* ZmStep::nextStepCluster(cursor_t& cur) {
    if (!stepClusters_) return nullptr;
    auto* a = stepClusters_->list.next(cur);
    return a ? a->object : nullptr;
}

ZmClusterAttribute* ZmStep::clusterAttribute(cursor_t& cur) {
    // The cursor must be the one just moved by firstStepCluster or nextStepCluster. The answer can
    // be null for a cluster that has no attribute, so callers test it.
    if (!stepClusters_ || !cur || !cur->element) return nullptr;
    return cur->element->attribute;
}

StepClusterObject* ZmStep::stepCluster(const string& name, cursor_t& cur) {
    // On a match the cursor is left on the found association, which removeStepCluster relies on to
    // remove it.
    for (StepClusterObject* c = firstStepCluster(cur); c; c = nextStepCluster(cur))
        if (strcmpx(c->name.c_str(), name.c_str()) == 0) return c;
    return nullptr;
}

void ZmStep::addStepCluster(StepClusterObject* c) {
    if (!c) return;
    StepClusterList& l = getStepClusters();
    cursor_t cur = nullptr;
    // A cluster already in the list is not added a second time, and its association keeps its
    // attribute.
    if (l.find(*c, cur)) return;
    l.list.insert_last(new StepClusterList::AttributedAssociation(*c));
}

void ZmStep::addStepClusters(std::vector<StepClusterObject*>& cs) {
    for (auto* c : cs) addStepCluster(c);
}

void ZmStep::removeAssociation(StepClusterList::cursor_t cur) {
    // The association is fetched first because the cursor refers to the entry about to go.
    // delete_elem only unlinks, hence the separate delete, and the caller must not use the cursor
    // afterwards.
    auto* a = cur->element;
    stepClusters_->list.delete_elem(a);
    delete a; // releases the attribute, then the cluster
}

void ZmStep::removeStepCluster(const string& name) {
    cursor_t cur = nullptr;
    if (stepCluster(name, cur)) removeAssociation(cur);
}

void ZmStep::removeStepCluster(StepClusterObject* c) {
    if (!stepClusters_ || !c) return;
    cursor_t cur = nullptr;
    if (stepClusters_->find(*c, cur)) removeAssociation(cur);
}

void ZmStep::removeStepClusters(std::vector<string>& names) {
    for (auto& n : names) removeStepCluster(n);
}

void ZmStep::removeAllStepClusters() {
    // The list object itself stays, empty, for later additions.
    if (!stepClusters_) return;
    while (auto* a = stepClusters_->list.delete_first()) delete a;
}

void ZmStep::prepareStepClusters() {
    if (!stepClusters_) return;
    cursor_t cur = nullptr;
    // Entries are collected first and removed in a second pass, so the walk's cursor never stands
    // on a removed one. An entry stays if it has a job map or a copy state: COPY_PENDING without a
    // map stays, while COPY_NONE with just a credential map goes.
    std::vector<StepClusterList::AttributedAssociation*> drop;
    while (auto* a = stepClusters_->list.next(cur))
        if (!a->attribute || (!a->attribute->jobMapBuffer && a->attribute->copyState == ZmClusterAttribute::COPY_NONE))
            drop.push_back(a);
    for (auto* a : drop) {
        stepClusters_->list.delete_elem(a);
        delete a;
    }
}

void ZmStep::markClusterStates(int state) {
    cursor_t cur = nullptr;
    for (StepClusterObject* c = firstStepCluster(cur); c; c = nextStepCluster(cur))
        if (ZmClusterAttribute* a = clusterAttribute(cur)) a->stepState = state;
}

int ZmStep::encode(TqStream& s) {
    if (!Step::encode(s)) return 0;
    switch (s.routeFlag()) {
        case TQ_ROUTE_JOB_QUEUE:
            // The whole list goes out as one record under the identifier that decode looks for. A
            // step that is not scale-across writes no list even if it has one.
            if (isScaleAcross() && stepClusters_) return tq_encode_record(s, TQS_StepClusterList, stepClusters_);
            return 1;
        case TQ_ROUTE_CM_JOB_LIST:
        case TQ_ROUTE_QUERY_ANSWER: {
            // The two lists run in parallel: the attribute at a given position belongs to the
            // cluster at the same position. Clusters without a job map are left out of both, which
            // keeps them aligned.
            ContextList<StepClusterObject> clusters;
            ContextList<ZmClusterAttribute> attrs;
            cursor_t cur = nullptr;
            for (StepClusterObject* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
                ZmClusterAttribute* a = clusterAttribute(cur);
                if (!a || !a->jobMapBuffer) continue;
                clusters.insert_last(c);
                attrs.insert_last(a);
            }
            const bool cm = s.routeFlag() == TQ_ROUTE_CM_JOB_LIST;
            if (clusters.list.size() > 0) {
                if (!writeId(s, TQS_StepClusters)) return 0;
                Element* e = &clusters;
                if (!tq_route_item(s, e)) return 0;
                // The attributes go into query answers only; the other route gets the clusters
                // and, below, the totals.
                if (!cm) {
                    if (!writeId(s, TQS_StepClusterAttributes)) return 0;
                    Element* ea = &attrs;
                    if (!tq_route_item(s, ea)) return 0;
                }
            }
            // The totals are sent only along with at least one cluster, so a step without mapped
            // clusters ends here.
            if (!cm || clusters.list.size() == 0) return 1;
            int machinesUsed = 0, initiators = 0;
            UiList<Node>::cursor_t nc = nullptr;
            while (Node* n = nodes.next(nc)) {
                AttributedList<StepMachine, NodeMachineUsage>::cursor_t mc = nullptr;
                while (auto* a = n->machines.list.next(mc)) {
                    ++machinesUsed;
                    // Each node's use of a machine counts separately. For a node with
                    // initiatorCount(0) of 4 on two machines with counts 1 and 2, machinesUsed
                    // grows by 2 and initiators by 1*4 + 2*4 = 12. A machine used by two nodes is
                    // counted twice.
                    if (a->attribute) initiators += a->attribute->count * n->initiatorCount(0);
                }
            }
            // A total of zero is left out of the stream, so its absence stands for zero.
            if (machinesUsed > 0 && !writeIntElement(s, TQS_StepMachineCount, machinesUsed)) return 0;
            if (initiators > 0 && !writeIntElement(s, TQS_StepInitiatorTotal, initiators)) return 0;
            return 1;
        }
        default: return 1;
    }
}

int ZmStep::decode(TQ_Specification id, TqStream& s) {
    if (static_cast<int>(id) != TQS_StepClusterList) return Step::decode(id, s);
    const unsigned word = s.routeFlag();
    StepClusterList& l = getStepClusters();
    int ok = tq_decode_into(s, l);
    // Only a list read back from the job queue is pruned. Lists from other routes keep entries
    // that have neither a map nor a copy state.
    if (word == TQ_ROUTE_JOB_QUEUE) prepareStepClusters();
    return ok;
}

void ZmStep::generateMachineList() {
    if (!isScaleAcross()) {
        Step::generateMachineList();
        return;
    }
    // A scale-across step has its machines spread over its clusters' machine sets, so they are
    // gathered in cluster order. Entries without a machine or a status are passed over, and
    // nothing already listed is removed.
    cursor_t cur = nullptr;
    for (StepClusterObject* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        ZmClusterAttribute* a = clusterAttribute(cur);
        if (!a) continue;
        AttributedSet<StepMachine, Status>::cursor_t mc = nullptr;
        while (auto* as = a->machineSet.list.next(mc)) {
            if (!as->object || !as->attribute) continue;
            // A machine the start order named already (a record of its own
            // of the same name) is listed once.
            if (machineStatus(as->object->name)) continue;
            machineList().list.insert_last(
                new AttributedList<StepMachine, Status>::AttributedAssociation(*as->object, as->attribute));
        }
    }
}

void ZmStep::removeDispatchData() {
    cursor_t cur = nullptr;
    for (StepClusterObject* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        ZmClusterAttribute* a = clusterAttribute(cur);
        if (!a) continue;
        while (auto* as = a->machineSet.list.delete_first()) delete as;
        // Only what a dispatch produced is cleared. The associations, the maps and the copy state
        // stay, so the step still knows its clusters when it is dispatched again.
        a->stepState = 0;
        a->dispatchTime = 0;
        a->resourcesReceived = 0;
    }
    Step::removeDispatchData();
}

void ZmStep::getStartdNodes(std::vector<std::vector<string>>& out) {
    static const char* fn = TQ_FUNC;
    if (!isScaleAcross()) {
        // An ordinary step uses the first vector alone, which exists afterwards even when the step
        // has no machines.
        if (out.empty()) out.resize(1);
        MachineList* ml = machinesIfAny();
        if (!ml) return;
        MachineList::cursor_t mc = nullptr;
        while (auto* as = ml->list.next(mc))
            if (as->object) out[0].push_back(as->object->name);
        return;
    }
    string sid = id();
    size_t i = 0;
    cursor_t cur = nullptr;
    for (StepClusterObject* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        ZmClusterAttribute* a = clusterAttribute(cur);
        if (!a) continue;
        // The vector is made before the machines are looked at, so a cluster with an empty machine
        // set still gets its own empty vector. Names are appended to whatever the caller passed
        // in.
        if (out.size() <= i) out.resize(i + 1);
        dprintfx(D_HIERARCHICAL, "%s: Step %s, cluster %s, machine count is %d.\n", fn, sid.c_str(), c->name.c_str(),
                 a->machineSet.list.size());
        AttributedSet<StepMachine, Status>::cursor_t mc = nullptr;
        while (auto* as = a->machineSet.list.next(mc)) {
            if (!as->object) continue;
            dprintfx(D_HIERARCHICAL, "%s: Step %s, cluster %s, adding machine %s as element %d to vector %d.\n", fn,
                     sid.c_str(), c->name.c_str(), as->object->name.c_str(), static_cast<int>(out[i].size()),
                     static_cast<int>(i));
            out[i].push_back(as->object->name);
        }
        // The index moves on only for clusters that have an attribute, so there are no gaps. With
        // two machines in the first cluster, no attribute on the second and one machine in the
        // third, out[0] gets two names and out[1] gets one.
        ++i;
    }
}

bool ZmStep::matchingDispatchTimes() {
    static const char* fn = TQ_FUNC;
    bool same = true;
    cursor_t cur = nullptr;
    string sid = id();
    for (StepClusterObject* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        ZmClusterAttribute* a = clusterAttribute(cur);
        if (!a) break;
        if (static_cast<time_t>(a->dispatchTime) != dispatchTime) {
            dprintfx(
                D_ALWAYS,
                "%s: Dispatch time (%s) sent by cluster %s for step %s is inconsistent with the step dispatch time "
                "(%s).\n",
                fn, timeText(a->dispatchTime).c_str(), c->name.c_str(), sid.c_str(), timeText(dispatchTime).c_str());
            // The walk goes on after a mismatch so that further differing clusters are logged too.
            // With a step time of 1000 and cluster times of 1000 and 1005, one message is written
            // and the answer is false; a step without clusters answers true.
            same = false;
        }
    }
    return same;
}

void ZmStep::cancelSATimer() {
    // The timer thread acts only when it finds the state RAN_OUT, so a cancelled wait has no
    // effect on the step.
    if (saTimer) saTimer->cancel();
}

ZmStep::ScaleAcrossTimerHooks& ZmStep::saTimerHooks() {
    // One set of hooks serves all steps and is built at the first call.
    static ScaleAcrossTimerHooks hooks;
    return hooks;
}

void ZmStep::startSATimer(ScheddStep* record) {
    static const char* fn = "void ZmStep::startSATimer(ScheddStep*)";
    if (!record) return;
    const ScaleAcrossTimerHooks& hooks = saTimerHooks();
    const int seconds = hooks.waitSeconds ? hooks.waitSeconds() : 0;
    // Without a waitSeconds hook, or with a wait of zero or less, the timer is off and no thread
    // is started.
    if (seconds <= 0) return;
    if (!saTimerEvent) saTimerEvent = new Event;
    if (!saTimer) saTimer = new Timer;
    // The cast widens before the multiplication: 3,000,000 seconds are 3,000,000,000 milliseconds,
    // too many for a 32-bit int. If the timer does not accept the arming, no thread is started for
    // it.
    if (saTimer->enable(static_cast<int64_t>(seconds) * 1000, saTimerEvent) != 1) return;
    // The reference is taken before the thread starts, because the thread may finish and give it
    // back before start returns.
    record->get_stepRef(fn);
    const string name = string("Scale across timer for step ") + id();
    const int rc = Thread::start(Thread::default_attrs, &ZmStep::scaleAcrossTimerThread, record, 0, name.c_str());
    // With these results no thread will give the reference back, so it is returned here and the
    // timer is stopped. The value -99 is not counted as a failure.
    if (rc < 0 && rc != -99) {
        saTimer->cancel();
        dprintfx(D_ALWAYS, "%s: Cannot start scale across timer thread for step %s.\n", fn, id().c_str());
        record->rel_stepRef(fn);
    }
}

void ZmStep::scaleAcrossTimerThread(void* arg) {
    auto* record = static_cast<ScheddStep*>(arg);
    if (record->step) record->step->scaleAcrossTimer(record);
    // This must come last: the record, and the lock that scaleAcrossTimer took in it, have to
    // outlive the call above.
    record->rel_stepRef("static void ZmStep::scaleAcrossTimerThread(void*)");
}

void ZmStep::scaleAcrossTimer(ScheddStep* record) {
    static const char* fn = "void ZmStep::scaleAcrossTimer(ScheddStep*)";
    auto* ev = static_cast<Event*>(saTimerEvent);
    if (!ev || !saTimer) return;
    // The wait is done without the step lock, so others can work on the step meanwhile. That is
    // why its flags and state are examined only after Lock.
    ev->wait();
    record->Lock(fn);
    // The event serves the next arming.
    ev->reset();
    // A step that left Idle meanwhile (removed, started) is not the timer's.
    if (saTimer->state() == Timer::RAN_OUT && (flags & Step::FLAG_SA_WAIT) && state() == Step::IDLE) {
        cursor_t cur = nullptr;
        for (StepClusterObject* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
            ZmClusterAttribute* a = clusterAttribute(cur);
            if (!a) break;
            // One cluster without machines is enough to give up the whole step, so vacate is
            // called at most once and the walk ends. The hook runs under the step lock.
            if (a->machineSet.list.size() == 0) {
                dprintfx(D_ALWAYS, "%s: Step %s timed out waiting for resources.\n", fn, id().c_str());
                if (saTimerHooks().vacate) saTimerHooks().vacate(record);
                break;
            }
        }
    }
    record->UnLock(fn);
}

void ZmStep::moveMasterMachineToFront() {
    static const char* tag = "void ZmStep::moveMasterMachineToFront()";
    Task* master = masterTask();
    if (!master) return;
    UiList<TaskInstance>::cursor_t ic = nullptr;
    TaskInstance* inst = master->instances.next(ic);
    // The machine of the master task's first instance decides. Without a master task, an instance
    // or a machine name, both lists keep their order.
    if (!inst || inst->machineName.empty()) return;
    const string name(inst->machineName.c_str());

    MachineList& ml = machineList();
    MachineList::cursor_t mc = nullptr;
    MachineList::AttributedAssociation* found = nullptr;
    while (auto* a = ml.list.next(mc))
        if (a->object && strcmpx(a->object->name.c_str(), name.c_str()) == 0) {
            found = a;
            break;
        }
    // Nothing is relinked when the machine is already at the head.
    if (found && ml.list.head && ml.list.head->element != found) {
        StepMachine* m = found->object;
        Status* st = found->attribute;
        // Deleting the association releases its references on the machine and the status. These
        // extra ones keep both alive until the new association at the head exists; the status may
        // be null.
        m->get_ref(tag);
        if (st) st->get_ref(tag);
        ml.list.delete_elem(found);
        delete found;
        ml.list.insert_first(new MachineList::AttributedAssociation(*m, st));
        if (st) st->rel_ref(tag);
        m->rel_ref(tag);
    }

    if (!stepClusters_) return;
    cursor_t cur = nullptr;
    for (StepClusterObject* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        ZmClusterAttribute* a = clusterAttribute(cur);
        if (!a) continue;
        StepMachine* inSet = nullptr;
        TqClusterAttribute::MachineSet::cursor_t sc = nullptr;
        while (auto* as = a->machineSet.list.next(sc))
            if (as->object && strcmpx(as->object->name.c_str(), name.c_str()) == 0) {
                inSet = as->object;
                break;
            }
        // The machine is moved to the front of its set first, then its cluster to the front of the
        // step's list, so the master's machine leads in both. Clusters that do not hold it are
        // passed over.
        if (!inSet || !a->moveMachineToFront(inSet)) continue;
        auto* assoc = cur->element;
        if (stepClusters_->list.head && stepClusters_->list.head->element == assoc) return;
        // As above, the cluster and its attribute need references of their own while they belong
        // to no association.
        c->get_ref(tag);
        a->get_ref(tag);
        stepClusters_->list.delete_elem(assoc);
        delete assoc;
        stepClusters_->list.insert_first(new StepClusterList::AttributedAssociation(*c, a));
        a->rel_ref(tag);
        c->rel_ref(tag);
        // The walk has to end here, since the cursor's association has been deleted.
        return;
    }
}

void ZmStep::incrementMoveSpoolMachineCount() {
    ++movespool_machine_count;
    dprintfx(D_DAEMON, "%s: movespool_machine_count = %d\n", TQ_FUNC, movespool_machine_count);
}

void ZmStep::decrementMoveSpoolMachineCount() {
    --movespool_machine_count;
    dprintfx(D_DAEMON, "%s: movespool_machine_count = %d\n", TQ_FUNC, movespool_machine_count);
}

// ---- ZmJobStructure / ZmJob ------------------------------------------------------------

ZmJobStructure::~ZmJobStructure() = default;

int ZmJobStructure::encode(TqStream& s) {
    static const char* fn = TQ_FUNC;
    int rc = Job::encode(s);
    // The schedd's own fields follow the base record and go to the job queue alone; other routes
    // get just what Job writes.
    if (!rc || s.routeFlag() != TQ_ROUTE_JOB_QUEUE) return rc;
    if (!routeLogged(*this, s, TQS_JobFlags, fn)) return 0;
    return routeLogged(*this, s, TQS_JobMovespoolStepCount, fn);
}

Element* ZmJobStructure::fetch(TQ_Specification id) {
    switch (static_cast<int>(id)) {
        // The flags are carried as a 64-bit element, and insert reads them back with to_int64 to
        // keep the full width.
        case TQS_JobFlags: return Element::allocate_int64(jobFlags);
        case TQS_JobMovespoolStepCount: return Element::allocate_int(movespool_step_count);
        default: return Job::fetch(id);
    }
}

int ZmJobStructure::insert(TQ_Specification id, Element* e) {
    switch (static_cast<int>(id)) {
        case TQS_JobFlags: {
            long long v = 0;
            // A null element or one that does not convert leaves the flags unchanged and still
            // counts as success.
            if (e && e->to_int64(v)) jobFlags = v;
            tq_release_element(e);
            return 1;
        }
        case TQS_JobMovespoolStepCount: {
            int v = 0;
            if (e && e->to_int(v)) movespool_step_count = v;
            tq_release_element(e);
            return 1;
        }
        default: return Job::insert(id, e);
    }
}

void ZmJobStructure::incrementMoveSpoolStepCount() {
    ++movespool_step_count;
    dprintfx(D_DAEMON, "%s: movespool_step_count = %d\n", TQ_FUNC, movespool_step_count);
}

void ZmJobStructure::decrementMoveSpoolStepCount() {
    --movespool_step_count;
    dprintfx(D_DAEMON, "%s: movespool_step_count = %d\n", TQ_FUNC, movespool_step_count);
}

ZmJob::~ZmJob() = default;
int ZmJob::encode(TqStream& s) { return ZmJobStructure::encode(s); }
Element* ZmJob::fetch(TQ_Specification id) { return ZmJobStructure::fetch(id); }
int ZmJob::insert(TQ_Specification id, Element* e) { return ZmJobStructure::insert(id, e); }

int ZmJob::jobNotification() {
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = getFirstJobStep(cur); st; st = getNextJobStep(cur)) {
        StepVars* v = st->stepVarsIfAny();
        // One step with a notification other than 1 or 3 makes the answer 1. Steps with 1 and 3
        // give 0, steps with 1 and 2 give 1, and a step without variables does not count.
        if (v && v->notification != 1 && v->notification != 3) return 1;
    }
    return 0;
}

// ---- allocators ----------------------------------------------------------------------------

namespace {
// A named function returning Context* fits the factory, and its address lets
// remove_schedd_allocators recognise its own entry.
Context* makeClusterAttribute() { return ZmClusterAttribute::createNew(); }
} // namespace

void install_schedd_allocators() {
    tq_job_model_init();
    Step::_allocFcn = &ZmStep::createZmStep;
    Job::_allocFcn = &ZmJob::createZmJob;
    Machine::_allocFcn = &ScheddMachine::allocate;
    JobStartOrder::_allocFcn = &ScheddJobStartOrder::allocScheddJobStartOrder;
    HierMasterPort::_allocFcn = &ScheddMasterPort::allocScheddMasterPort;
    // Cluster attributes are created through the factory by type number, not through a static
    // pointer of their class, so they are registered separately.
    context_factory().add_context_allocator(TQ_TYPE_CLUSTER_ATTRIBUTE, &makeClusterAttribute);
}

void remove_schedd_allocators() {
    // Each hook is cleared only if it still holds the schedd's function, so one that was replaced
    // since is left alone.
    if (Step::_allocFcn == &ZmStep::createZmStep) Step::_allocFcn = nullptr;
    if (Job::_allocFcn == &ZmJob::createZmJob) Job::_allocFcn = nullptr;
    if (Machine::_allocFcn == &ScheddMachine::allocate) Machine::_allocFcn = nullptr;
    if (JobStartOrder::_allocFcn == &ScheddJobStartOrder::allocScheddJobStartOrder) JobStartOrder::_allocFcn = nullptr;
    if (HierMasterPort::_allocFcn == &ScheddMasterPort::allocScheddMasterPort) HierMasterPort::_allocFcn = nullptr;
    // Here the base class's allocator is put back instead of null, so cluster attributes can still
    // be created by type.
    if (context_factory().allocator(TQ_TYPE_CLUSTER_ATTRIBUTE) == &makeClusterAttribute)
        context_factory().add_context_allocator(TQ_TYPE_CLUSTER_ATTRIBUTE, &TqClusterAttribute::allocate);
}
