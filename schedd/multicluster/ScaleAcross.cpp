/*
 * Starts steps whose machines come from several clusters and hands copies of jobs to other
 * clusters. The start order drops the clusters it does not name; the step then starts either
 * there, when all remaining clusters have given machines, or in receiveLocalResources with the
 * last report. Copies of a job go through three stages: marked pending and stored, queued, and
 * marked again once they end, so that resumeDistribution can pick up after a restart what was
 * still pending. A separate in-memory index, guarded by indexLock_, records which machines of
 * other clusters belong to which step. What findStep, findJob and allSteps return carries a
 * reference that the methods here give back.
 */
#include "schedd/multicluster/ScaleAcross.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <unordered_set>

#include "config/ConfigStanzas.h"
#include "schedd/ScheddOutbound.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "thread/TqThread.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqformats.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr uint64_t D_SA = 0x20000;        // the scale-across traces
constexpr uint64_t D_REQUESTS = 0x100000; // request details
// Set on the stream just before a step is routed and reset to 0 before the answer, so it governs
// the reading of the step alone.
constexpr unsigned kLocalResourcesRoute = 0x3200006D;
// refetchJobs demands this bit only when no list of clusters was given; kClusterFlagSetup and the
// up bit are demanded in both of its cases.
constexpr int kClusterFlagPart = 0x2;
constexpr int kClusterFlagSetup = 0x8;

const char* const kDispatch = "int ZmDaemon::dispatchScaleAcross(TqStream&, ScheddStep*, ZmStep*, Vector<string>&)";
const char* const kStart = "int ZmDaemon::startScaleAcrossStep(ScheddStep*, ZmStep*)";
const char* const kReceive =
    "int ZmDaemon::receiveLocalResources(TqStream&, TqMachine*, LocalResourcesInboundTransaction*)";
const char* const kVacates = "static void ZmDaemon::forceVacatesThread(void*)";

// A zero time means that no dispatch time was given. The text is returned as a string of its own,
// because buf ends with the call.
std::string timeText(time_t t) {
    if (t == 0) return "UNKNOWN";
    char buf[64];
    return NLS_Time_r(buf, sizeof buf, t);
}

// Every cluster still in the step has reported at least one machine (a
// step without clusters is ready).  The walk ends at the first association
// without an attribute.
bool stepReady(ZmStep& step) {
    // The cursor serves both look-ups: clusterAttribute(cur) gives the attribute of the cluster
    // the walk stands on. With 2 machines from one cluster and 0 from a second the result is
    // false; once the second has given 1 it is true.
    ZmStep::cursor_t cur = nullptr;
    for (StepClusterObject* c = step.firstStepCluster(cur); c; c = step.nextStepCluster(cur)) {
        ZmClusterAttribute* a = step.clusterAttribute(cur);
        if (!a) break;
        if (a->machineSet.list.size() == 0) return false;
    }
    return true;
}

// Compares by name, because a report brings its own machine objects and their addresses say
// nothing. Associations without an object are passed over.
bool attributeHasMachine(ZmClusterAttribute& a, const string& name) {
    ZmClusterAttribute::MachineSet::cursor_t mc = nullptr;
    while (auto* as = a.machineSet.list.next(mc))
        if (as->object && strcmpx(as->object->name.c_str(), name.c_str()) == 0) return true;
    return false;
}

// What clusterFailure hands to its thread. forceVacatesThread deletes the struct and forceVacates
// deletes the list; if the thread does not start, clusterFailure deletes both.
struct VacateArg {
    ScheddScaleAcross* owner;
    std::vector<std::string>* ids;
};

} // namespace

// Runs the body on a real thread with the default attributes. clusterFailure takes a negative
// return to mean that no thread runs and that arg is still its own.
int ScaleAcrossHost::startThread(void (*body)(void*), void* arg, const char* name) {
    return Thread::start(Thread::default_attrs, body, arg, 0, name);
}

// An empty peer name stands for a peer in this cluster. The result is itself empty when the local
// cluster has no name, and receiveLocalResources refuses such a report.
std::string scaleAcrossPeerCluster(const std::string& peerCluster, ScaleAcrossHost& host) {
    return peerCluster.empty() ? host.localClusterName() : peerCluster;
}

// ---- the start order ------------------------------------------------------------------

int ScheddScaleAcross::dispatchScaleAcross(TqStream& s, ScheddStep* ss, ZmStep* step, Vector<string>& clusters) {
    // Set before the readiness test, because receiveLocalResources starts a step only while this
    // flag is on. A report that came before this order is merely stored, and the order then finds
    // the step ready itself. The return is 1 while reports are missing, otherwise what
    // startScaleAcrossStep gives.
    step->flags |= Step::FLAG_SA_WAIT;
    const string sid = ss->id;

    // The names are collected first and removed after the walk, so that the list does not change
    // under the cursor.
    std::vector<string> removed;
    ZmStep::cursor_t cur = nullptr;
    for (StepClusterObject* c = step->firstStepCluster(cur); c; c = step->nextStepCluster(cur)) {
        bool named = false;
        for (int i = 0; i < clusters.size() && !named; ++i) named = strcmpx(clusters[i].c_str(), c->name.c_str()) == 0;
        if (named) {
            dprintfx(D_MULTICLUSTER, "%s: Dispatching step %s on cluster %s.\n", kDispatch, sid.c_str(),
                     c->name.c_str());
        } else {
            dprintfx(D_MULTICLUSTER, "%s: Removing cluster %s from step %s.\n", kDispatch, c->name.c_str(),
                     sid.c_str());
            removed.push_back(c->name);
        }
    }
    // The removal comes before the readiness test: a cluster that was not chosen sends no
    // machines, and left in the step it would keep stepReady false. Example: clusters A, B and C
    // with A and B named leave only A and B to wait for.
    step->removeStepClusters(removed);
    for (const string& name : removed) {
        dprintfx(D_MULTICLUSTER, "%s: Sending REMOVED status to cluster %s for step %s.\n", kDispatch, name.c_str(),
                 sid.c_str());
        const std::string n(name.c_str());
        // Only other clusters are told. The local cluster may be among those removed too, but gets
        // no REMOVED status from here.
        if (n != host_.localClusterName()) host_.tellCM(ss, Step::REMOVED, &n);
    }

    // The step is stored with its wait flag and its reduced cluster list, and the timer bounds the
    // wait. The start is then left to the report that completes the step.
    if (!stepReady(*step)) {
        step->startSATimer(ss);
        host_.storeStep(step);
        return 1;
    }
    // The reports are complete, so the timer must not fire while the step is being started.
    step->cancelSATimer();
    // The start runs with the stream's route flag at 0. The caller's value is put back whatever
    // the result, so that the caller can go on routing as before.
    const unsigned word = s.routeFlag();
    s.setRouteFlag(0);
    const int rc = startScaleAcrossStep(ss, step);
    s.setRouteFlag(word);
    return rc;
}

// Common end of both paths, from the start order and from the last report; both cancel the timer
// first. Returns -1 when the step was vacated instead of started, otherwise the result of
// initiateStepStart, where 1 leads to the PENDING status.
int ScheddScaleAcross::startScaleAcrossStep(ScheddStep* ss, ZmStep* step) {
    // Each report stored its own dispatch time, so the clusters may have answered different
    // dispatches. Such a step is vacated before any machine list is built from the mixture.
    if (!step->matchingDispatchTimes()) {
        host_.vacateStep(ss);
        return -1;
    }
    dprintfx(D_MULTICLUSTER, "%s: All clusters are ready to start step %s.\n", kStart, ss->id.c_str());
    // The order counts: the master machine is moved first, and the machine list is generated from
    // the step as it then stands.
    step->moveMasterMachineToFront();
    // The machines the other clusters gave join the step's own: their
    // startds and starters report on them and fetch the step, and the step
    // ends once every machine of every cluster has.
    step->generateMachineList();
    const int rc = host_.initiateStepStart(ss, step);
    // Cleared whatever initiateStepStart returned, so that a later report cannot start the step a
    // second time.
    step->flags &= ~Step::FLAG_SA_WAIT;
    if (rc == 1) host_.tellCM(ss, Step::PENDING, nullptr);
    return rc;
}

// ---- one cluster's report (109) ---------------------------------------------------------

int ScheddScaleAcross::receiveLocalResources(TqStream& s, const std::string& peerName, const std::string& peerCluster) {
    // The return value speaks of the stream only: 1 when the answer went out, 0 when a read or the
    // answer failed. The fate of the report is in the answer itself: -1 not accepted, 1 accepted,
    // or the result of the start when this report completed the step.
    const char* peer = peerName.c_str();
    string stepId, cluster;
    int dispatch = 0;
    // The fields are read in the order the peer sends them: step id, cluster, dispatch time, then
    // the step. A failure in the first three ends the exchange without an answer, since the
    // position in the stream is no longer known.
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step id from CM at %s.\n", kReceive, peer);
        return 0;
    }
    if (!s.route(cluster)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive cluster id from CM at %s.\n", kReceive, peer);
        return 0;
    }
    if (!s.route(dispatch)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive dispatch_time from CM at %s on cluster %s for step %s.\n", kReceive,
                 peer, cluster.c_str(), stepId.c_str());
        return 0;
    }
    const std::string clusterName(cluster.c_str());
    // The cluster comes from what the caller knows of the connection; the cluster named in the
    // request is only compared with it.
    const std::string speaksFor = scaleAcrossPeerCluster(peerCluster, host_);
    const std::string reported = timeText(dispatch);

    // A central manager reports for its own cluster only: the name in the
    // request does not decide who sent it.
    if (speaksFor.empty() || clusterName != speaksFor) {
        dprintfx(D_ALWAYS,
                 "%s: CM at %s speaks for cluster %s but sent resources for cluster %s for step %s; the report is "
                 "refused.\n",
                 kReceive, peer, speaksFor.empty() ? "(none)" : speaksFor.c_str(), cluster.c_str(), stepId.c_str());
        // Even a refused report is read to its end, into an object that is thrown away, because
        // the answer may follow only after the whole request has been taken off the stream.
        auto* scratch = static_cast<ZmStep*>(ZmStep::createZmStep());
        scratch->get_ref(kReceive);
        s.setRouteFlag(kLocalResourcesRoute);
        Element* e = scratch;
        tq_route_item(s, e);
        // Routing may hand back another element than the one passed in. That one is released here,
        // while scratch goes with its own reference below.
        if (e && e != scratch) tq_release_element(e);
        s.setRouteFlag(0);
        scratch->rel_ref(kReceive);
        tqwire::encode(s);
        int answer = -1;
        // The record is ended only if the answer could be routed; both must succeed for a return
        // of 1.
        return s.route(answer) && tqwire::endRecord(s) ? 1 : 0;
    }

    // The reference taken here keeps the step record until rel_stepRef at the end, also if the
    // step leaves the daemon's lists meanwhile.
    ScheddStep* ss = host_.findStep(std::string(stepId.c_str()), kReceive);
    ZmStep* step = ss ? ss->step : nullptr;
    // Only a step that was found is locked, and only a locked step unlocked.
    const bool locked = step != nullptr;
    // Held until the answer has been sent, so the state test, the storing of the machines and a
    // possible start form one unit against other holders of this lock.
    if (locked) ss->Lock(kReceive);

    // Requests back to the cluster are queued only if it is configured. The local cluster can be
    // valid without being in that list, hence the second test.
    const bool configured = host_.remoteClusterConfigured(clusterName);
    const bool isLocal = clusterName == host_.localClusterName();
    if (!configured && !isLocal)
        dprintfx(D_ALWAYS, "%s: Transaction received from cluster %s, which is not a configured cluster.\n", kReceive,
                 cluster.c_str());

    // Stays -1 unless the report is accepted below. From there on a non-null attr means two
    // things: the report is accepted, and one reference on the attribute is held.
    int answer = -1;
    ZmClusterAttribute* attr = nullptr;
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot be found for resources sent by CM at %s on cluster %s.\n", kReceive,
                 stepId.c_str(), peer, cluster.c_str());
        if (configured) {
            dprintfx(D_REQUESTS, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n",
                     stepId.c_str());
            host_.queueCM(clusterName, new JobStatusOutboundTransaction(stepId, 176, 0));
        }
    } else if (step->state() != Step::IDLE) {
        dprintfx(D_ALWAYS, "%s: Step %s is not ready to receive resources. Step is in %s state.\n", kReceive,
                 stepId.c_str(), Step::stateName(step->state()));
        // A step that is no longer idle takes no machines. The sender gets a reset request queued
        // besides the -1 answer.
        if (configured) host_.queueCM(clusterName, new ResetCMOutboundTransaction(180));
    } else {
        ZmStep::cursor_t cur = nullptr;
        // stepCluster places the cursor on the cluster it finds, and clusterAttribute reads at
        // that place, so the second call makes sense only after a hit.
        StepClusterObject* c = step->stepCluster(cluster, cur);
        attr = c ? step->clusterAttribute(cur) : nullptr;
        if (!c || !attr) {
            if (!c)
                dprintfx(D_ALWAYS, "%s: Step cluster, %s, not found for step %s.\n", kReceive, cluster.c_str(),
                         stepId.c_str());
            else
                dprintfx(D_ALWAYS, "%s: Step cluster attribute for %s not found for step %s.\n", kReceive,
                         cluster.c_str(), stepId.c_str());
            // The cluster believes it takes part in a step that has no place for it; the REMOVED
            // status goes to that cluster alone.
            if (configured) host_.tellCM(ss, Step::REMOVED, &clusterName);
            attr = nullptr;
        } else if (attr->machineSet.list.size() > 0) {
            dprintfx(D_ALWAYS,
                     "%s: CM at %s on cluster %s unexpectedly sent resources for Step %s (dispatched at %s). %d "
                     "machines have already been received from cluster %s.\n",
                     kReceive, peer, cluster.c_str(), stepId.c_str(), reported.c_str(), attr->machineSet.list.size(),
                     cluster.c_str());
            // The first report stands. With attr null the second one is read and dropped, its
            // machines are not added, and the answer stays -1.
            attr = nullptr;
        } else {
            // Keeps the attribute until the end of the method, whatever the start or
            // removeDispatchData does to the step's own hold on it.
            attr->get_ref(kReceive);
            answer = 1;
        }
    }

    // The routed step is read into a scratch object in every case: the
    // report brings the cluster's machines, and a central manager of
    // another cluster changes nothing else of the stored step.
    auto* scratch = static_cast<ZmStep*>(ZmStep::createZmStep());
    scratch->get_ref(kReceive);
    if (step) {
        scratch->name = step->name;
        scratch->number = step->number;
    }
    s.setRouteFlag(kLocalResourcesRoute);
    Element* e = scratch;
    // The read counts only if the data landed in scratch itself; an element put in its place is
    // released and treated as a failed read.
    const int read = tq_route_item(s, e) && e == scratch;
    if (e && e != scratch) tq_release_element(e);
    s.setRouteFlag(0);
    if (!read) {
        dprintfx(D_ALWAYS, "%s: Failed to receive step %s from CM at %s on cluster %s.\n", kReceive, stepId.c_str(),
                 peer, cluster.c_str());
        if (answer == 1 && step) step->removeDispatchData();
    } else if (answer == 1 && attr) {
        dprintfx(D_REQUESTS,
                 "%s: Received local resources from CM at %s on cluster %s for step %s (dispatched at %s).\n", kReceive,
                 peer, cluster.c_str(), stepId.c_str(), reported.c_str());
        AttributedList<StepMachine, Status>::cursor_t mc = nullptr;
        std::vector<std::string> given;
        while (auto* a = scratch->machineList().list.next(mc)) {
            // Machines added in this loop are seen by the test too, so repeats within one report
            // fall out: n1, n2, n1 gives a list of n1 and n2, and given holds two names.
            if (!a->object || attributeHasMachine(*attr, a->object->name)) continue;
            // A new machine is made from the name alone, so nothing else that the peer routed with
            // it reaches the stored step.
            auto* m = new StepMachine(a->object->name);
            attr->machineSet.list.insert_last(new ZmClusterAttribute::MachineSet::AttributedAssociation(*m));
            given.emplace_back(a->object->name.c_str());
        }
        // Only other clusters' machines belong in the index. indexLock_ is taken inside while the
        // step is locked; isRemoteStepMachine holds the two one after the other, not nested, so
        // the orders cannot clash.
        if (!isLocal) noteRemoteStepMachines(std::string(stepId.c_str()), clusterName, given);
        attr->resourcesReceived = 1;
        // Must be stored before the start below, which begins with the check of the dispatch
        // times.
        attr->dispatchTime = dispatch;
        // Example with clusters A and B: A's report finds B empty and answers 1; B's report
        // completes the step, starts it and answers with the start's result. Without the wait flag
        // the start order has not come yet, and the machines just stay stored.
        if (stepReady(*step) && (step->flags & Step::FLAG_SA_WAIT)) {
            step->cancelSATimer();
            answer = startScaleAcrossStep(ss, step);
        }
    }
    // The names were copied out above, so nothing stored refers to scratch any more.
    scratch->rel_ref(kReceive);

    tqwire::encode(s);
    int sent = s.route(answer);
    if (sent) sent = tqwire::endRecord(s);
    if (sent) {
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", tqwire::fd(s));
    } else {
        dprintfx(D_REQUESTS,
                 "%s: Cannot send acknowledgement to CM at %s on cluster %s for step %s (dispatched at %s).\n",
                 kReceive, peer, cluster.c_str(), stepId.c_str(), reported.c_str());
    }
    // The attribute's reference goes first, then the lock, and the step's reference last, because
    // the record that holds the lock may end with it.
    if (attr) attr->rel_ref(kReceive);
    if (ss) {
        if (locked) ss->UnLock(kReceive);
        ss->rel_stepRef(kReceive);
    }
    return sent ? 1 : 0;
}

// ---- the failure of a cluster (187) and the forced vacates -------------------------------

void ScheddScaleAcross::clusterFailure(const std::string& cluster, std::vector<std::string>* ids) {
    // Marked down before the thread is started, so the cluster already counts as down when its
    // steps are vacated. Ownership of ids passes to this method with the call.
    host_.setClusterUp(cluster, false);
    auto* arg = new VacateArg{this, ids};
    // The vacates wait for step locks, so they run on a thread of their own and the caller goes on
    // at once. The thread uses this object, which must outlive it.
    const int rc = host_.startThread(&ScheddScaleAcross::forceVacatesThread, arg, "ZmDaemon::forceVacatesThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", "ClusterFailure", rc);
        // No thread took the argument over, so the list and the struct are freed here. The steps
        // are not vacated in this case.
        delete arg->ids;
        delete arg;
    }
}

void ScheddScaleAcross::forceVacatesThread(void* p) {
    auto* arg = static_cast<VacateArg*>(p);
    arg->owner->forceVacates(arg->ids);
    // Only the struct is left to free; forceVacates has already deleted the list.
    delete arg;
}

// Owns ids and deletes it at the end. A null list is allowed: the loop does not run and deleting
// null does nothing.
void ScheddScaleAcross::forceVacates(std::vector<std::string>* ids) {
    for (size_t i = 0; ids && i < ids->size(); ++i) {
        const std::string& id = (*ids)[i];
        ScheddStep* ss = host_.findStep(id, kVacates);
        if (!ss) {
            dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s.\n", kVacates, id.c_str());
            // One missing step does not stop the rest, and there is no reference to give back,
            // since none was returned.
            continue;
        }
        dprintfx(D_REQUESTS, "%s: Found corresponding ScheddStep for %s.\n", kVacates, id.c_str());
        // A record without a step is neither locked nor vacated, but its reference is still given
        // back below.
        const bool locked = ss->step != nullptr;
        if (locked) ss->Lock(kVacates);
        if (locked) host_.vacateStep(ss);
        if (locked) ss->UnLock(kVacates);
        ss->rel_stepRef(kVacates);
    }
    delete ids;
}

// ---- clusters that are up again (116) ---------------------------------------------------

void ScheddScaleAcross::refetchJobs(int listFlag, const std::vector<std::string>& clusters) {
    // With listFlag 0 the configured clusters that are already up are reset. With another value
    // only the listed ones are considered, and they are marked up first. Names in the list that
    // are not configured clusters have no effect, because the loop runs over the configured ones.
    static const char* fn = "virtual void RefetchJobsInboundTx::do_command()";
    const std::string local = host_.localClusterName();
    if (local.empty()) {
        dprintfx(D_SA, "%s: Multi-cluster environment is not configured.\n", fn);
        return;
    }
    for (const std::string& name : host_.remoteClusterNames()) {
        if (name == local) continue;
        bool reset = false;
        if (listFlag == 0) {
            const int f = host_.clusterFlags(name);
            // The sign is tested before the bits because a negative result is no set of flags: -1
            // has all bits on and would pass each mask.
            reset = f >= 0 && (f & kClusterFlagPart) && (f & TqMCluster::kUp) && (f & kClusterFlagSetup);
        } else if (std::find(clusters.begin(), clusters.end(), name) != clusters.end()) {
            const int wasUp = host_.setClusterUp(name, true);
            // A return of 0 from setClusterUp means that the cluster was down until now; only this
            // change asks for a new contact, so a repeated notice for a cluster that is up does
            // not.
            if (wasUp == 0) host_.requestRemoteCMContact(name);
            // Read after the mark was set, so that the up bit tested next reflects it.
            const int f = host_.clusterFlags(name);
            reset = f >= 0 && (f & TqMCluster::kUp) && (f & kClusterFlagSetup);
        }
        if (reset) {
            dprintfx(D_MULTICLUSTER, "%s: Queuing reset to cluster %s.\n", fn, name.c_str());
            host_.queueCM(name, new ResetCMOutboundTransaction(180));
        }
    }
}

// ---- the distribution (173) --------------------------------------------------------------

namespace {

// Also the tag under which references and locks are taken and given back; prepareCopy and dropCopy
// must use the same one.
const char* const kDistribute = "DistributeJob";

// The copy mark of `cluster` in every step of the job set to `state`, where
// it is `from` (any mark when `from` is negative).  Whether one changed.
bool markCopies(Job& job, const std::string& cluster, int state, int from) {
    // The callers hold the job's lock. The result tells them whether the job must be written
    // again: a mark that already has the wanted state, or is not in the state asked for, counts as
    // no change.
    bool changed = false;
    UiList<Step>::cursor_t sc = nullptr;
    for (Step* st = job.getFirstJobStep(sc); st; st = job.getNextJobStep(sc)) {
        auto* zs = dynamic_cast<ZmStep*>(st);
        if (!zs) continue;
        ZmStep::cursor_t cur = nullptr;
        // Steps without the cluster are passed over, not extended, so distributeJob adds the
        // cluster to the steps before it marks them.
        if (!zs->stepCluster(string(cluster.c_str()), cur)) continue;
        ZmClusterAttribute* a = zs->clusterAttribute(cur);
        if (!a || a->copyState == state || (from >= 0 && a->copyState != from)) continue;
        a->copyState = state;
        changed = true;
    }
    return changed;
}

// Gives back the reference that prepareCopy took. The request ends here unless a queue holds its
// own.
void dropCopy(SubmitRemoteJobOutboundTransaction* tx) {
    if (tx) tx->rel_ref(kDistribute);
}

} // namespace

// Drops requests that were prepared but not queued. queueCopies empties the list before it works
// on it, so no reference is given back twice.
DistributionCopies::~DistributionCopies() {
    for (Copy& c : copies) dropCopy(c.tx);
}

// Gives each cluster once, in the order it is first met, however many steps carry the mark: step 0
// pending for B and step 1 pending for B and C give B, C.
std::vector<std::string> pendingCopies(Job& job) {
    std::vector<std::string> out;
    UiList<Step>::cursor_t sc = nullptr;
    for (Step* st = job.getFirstJobStep(sc); st; st = job.getNextJobStep(sc)) {
        auto* zs = dynamic_cast<ZmStep*>(st);
        if (!zs) continue;
        ZmStep::cursor_t cur = nullptr;
        for (StepClusterObject* c = zs->firstStepCluster(cur); c; c = zs->nextStepCluster(cur)) {
            ZmClusterAttribute* a = zs->clusterAttribute(cur);
            if (!a || a->copyState != ZmClusterAttribute::COPY_PENDING) continue;
            const std::string name = c->name.c_str();
            if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
        }
    }
    return out;
}

bool distributionPending(Job& job) { return !pendingCopies(job).empty(); }

// Returns a request on which the caller holds one reference, or null when the cluster cannot be
// reached. In the second case the negotiator has already been told, so callers only have to leave
// the cluster out.
SubmitRemoteJobOutboundTransaction* ScheddScaleAcross::prepareCopy(ScheddJob* sj, const std::string& name,
                                                                   const std::string& firstStepId, const char* fn) {
    SimpleVector<TqMachine*> inbound(0, 5);
    bool failed = false;
    if (!host_.remoteClusterConfigured(name)) {
        dprintfx(D_ALWAYS, "%s: The remote cluster \"%s\" is not configured.\n", fn, name.c_str());
        failed = true;
    } else if (host_.inboundSchedds(name, inbound) != 0 || inbound.size() == 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 1, 134,
                 "%1$s: 7261-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n", fn, name.c_str());
        failed = true;
    }
    if (failed) {
        // The failure is reported under the job's first step. A job without steps has no id to
        // report under, and nothing is queued.
        if (!firstStepId.empty())
            host_.queueNegotiator(
                new DistributeFailOutboundTransaction(string(firstStepId.c_str()), string(name.c_str()), 0));
        return nullptr;
    }
    auto* tx = new SubmitRemoteJobOutboundTransaction(137, TQ_SOCK_STREAM, sj, inbound, string(kDistribute),
                                                      string(name.c_str()));
    tx->distributing = 1;
    // This reference carries the request from here to queueCopies, where the queue takes one of
    // its own.
    tx->get_ref(kDistribute);
    return tx;
}

// Prepares and queues in one go, for callers that have nothing to do between the two. The queueing
// comes after the other overload has given back the job's lock.
int ScheddScaleAcross::distributeJob(const std::string& jobId, const std::vector<std::string>& clusters) {
    DistributionCopies copies;
    const int result = distributeJob(jobId, clusters, &copies);
    queueCopies(copies);
    return result;
}

int ScheddScaleAcross::distributeJob(const std::string& jobId, const std::vector<std::string>& clusters,
                                     DistributionCopies* later) {
    // Leaves the queueing to the caller, who can first send the answer. Returns 1 for an unknown
    // job, 2 without a cluster record, 3 without a local cluster name, else 0. A cluster that
    // prepareCopy turned down does not change the 0.
    static const char* fn = kDistribute;
    ScheddJob* sj = host_.findJob(jobId);
    dprintfx(D_TRANSNAME, "@@@ DistributeJobCmd jobid %s\n", jobId.c_str());
    if (!sj || !sj->job) {
        dprintfx(D_ALWAYS, "SA: %s:job %s does not exist:\n", fn, jobId.c_str());
        if (sj) sj->rel_ref(fn);
        return 1;
    }
    int result = 0;
    DistributionCopies kept;
    // Held over the choice of clusters, the marks and the write, so the job is stored with all its
    // marks together.
    sj->Lock(fn);
    ClusterInfo* ci = sj->job->clusterInfo();
    const std::string local = host_.localClusterName();
    if (!ci) {
        dprintfx(D_ALWAYS, "SA: %s: Job %s does not have cluster info\n", fn, jobId.c_str());
        result = 2;
    } else if (local.empty()) {
        dprintfx(D_ALWAYS, "%s: A mult-cluster environment is not configured for this cluster.\n", fn);
        result = 3;
    } else {
        ci->sendingCluster = string(local.c_str());
        std::string text;
        UiList<Step>::cursor_t sc = nullptr;
        Step* first = sj->job->getFirstJobStep(sc);
        const std::string firstId = first ? first->id().c_str() : "";
        for (const std::string& name : clusters) {
            SubmitRemoteJobOutboundTransaction* tx = prepareCopy(sj, name, firstId, fn);
            // An unreachable cluster is left out and the others go on: of B, C and D with C not
            // configured, kept holds B and D.
            if (!tx) continue;
            text += name + "  ";
            kept.copies.push_back({name, tx});
        }
        dprintfx(D_SA, "SA: %s:sending %s to: %s\n", fn, jobId.c_str(), text.c_str());
        if (!kept.copies.empty()) {
            UiList<Step>::cursor_t c2 = nullptr;
            for (Step* st = sj->job->getFirstJobStep(c2); st; st = sj->job->getNextJobStep(c2)) {
                auto* zs = dynamic_cast<ZmStep*>(st);
                if (!zs) continue;
                for (const DistributionCopies::Copy& k : kept.copies) {
                    ZmStep::cursor_t cur = nullptr;
                    // A step that already lists the cluster keeps its entry, and whatever its
                    // attribute holds; only missing entries are added.
                    if (zs->stepCluster(string(k.cluster.c_str()), cur)) continue;
                    zs->addStepCluster(new StepClusterObject(string(k.cluster.c_str())));
                }
            }
            // Every copy is marked pending, and the job (its sending
            // cluster) and its steps (their clusters) are on disk before the
            // answer: a restart sends what did not go.
            for (const DistributionCopies::Copy& k : kept.copies)
                markCopies(*sj->job, k.cluster, ZmClusterAttribute::COPY_PENDING, -1);
            if (host_.storeJob(sj) < 0)
                dprintfx(D_ALWAYS, "SA: %s: The distribution of job %s could not be written to the job queue.\n", fn,
                         jobId.c_str());
        }
    }
    sj->UnLock(fn);
    sj->rel_ref(fn);
    // The requests pass to the caller by a swap. Whatever later held before ends up in kept and is
    // dropped on return, as are the new requests when later is null.
    if (later) std::swap(later->copies, kept.copies);
    return result;
}

// Called without the job's lock, because copyEnded takes it for each copy that could not be
// queued.
void ScheddScaleAcross::queueCopies(DistributionCopies& copies) {
    static const char* fn = kDistribute;
    std::vector<DistributionCopies::Copy> list;
    // Emptied before the first request is queued: from here on the references belong to this loop,
    // and the destructor of copies finds nothing to drop.
    std::swap(list, copies.copies);
    for (DistributionCopies::Copy& k : list) {
        SubmitRemoteJobOutboundTransaction* tx = k.tx;
        TqMachine* target = tx->currentTarget();
        ScheddJob* sj = tx->scheddJob;
        if (sj) sj->get_ref(fn); // past the request, which the queue may end at once
        bool queued = false;
        if (!target) {
            dprintfx(D_ALWAYS,
                     "%s: No inbound Schedd is configured for the remote cluster %s; the job transfer cannot be "
                     "queued.\n",
                     fn, k.cluster.c_str());
        } else {
            // A nonzero return means queued. The end of the transfer then settles the mark, which
            // stays pending until that time.
            queued = host_.queueToSchedd(target, tx) != 0; // the queue takes its own reference
        }
        // Our reference goes back in both cases. After this line tx may be gone, so only sj, held
        // above, and the copied cluster name are used.
        dropCopy(tx);
        // Without a queue nobody else would end this copy. Its mark goes back to COPY_NONE, so a
        // restart does not pick it up.
        if (!queued) copyEnded(sj, k.cluster, false);
        if (sj) sj->rel_ref(fn);
    }
}

// Works from the marks alone: a copy still marked COPY_PENDING is prepared anew, while those
// marked COPY_TAKEN or COPY_NONE are left as they are. A job without such marks passes through
// without a write.
void ScheddScaleAcross::resumeDistribution(ScheddJob* sj) {
    static const char* fn = kDistribute;
    if (!sj || !sj->job) return;
    DistributionCopies copies;
    sj->Lock(fn);
    Job& job = *sj->job;
    UiList<Step>::cursor_t sc = nullptr;
    Step* first = job.getFirstJobStep(sc);
    const std::string firstId = first ? first->id().c_str() : "";
    bool changed = false;
    // pendingCopies returns a list of its own, so the marks may be changed inside the loop.
    for (const std::string& name : pendingCopies(job)) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) The copy of job %s for cluster %s was not known to be sent before this schedd stopped; it "
                 "is sent again.\n",
                 job.id().c_str(), name.c_str());
        SubmitRemoteJobOutboundTransaction* tx = prepareCopy(sj, name, firstId, fn);
        if (!tx) {
            // The cluster cannot be reached any more and prepareCopy has reported it, so the mark
            // is cleared and the next restart does not try again.
            changed |= markCopies(job, name, ZmClusterAttribute::COPY_NONE, ZmClusterAttribute::COPY_PENDING);
            continue;
        }
        copies.copies.push_back({name, tx});
    }
    // Answer 3 from an inbound schedd counts as taken for a job sent again.
    if (ClusterInfo* ci = job.clusterInfo(); ci && !copies.copies.empty()) ci->resent = true;
    // Written only if a mark was cleared; the copies being sent again are already stored as
    // pending.
    if (changed && host_.storeJob(sj) < 0)
        dprintfx(D_ALWAYS, "SA: %s: The copies of job %s could not be written to the job queue.\n", fn,
                 job.id().c_str());
    // Given back before queueCopies, which may come to copyEnded and lock the job itself.
    sj->UnLock(fn);
    queueCopies(copies);
}

void ScheddScaleAcross::copyEnded(ScheddJob* sj, const std::string& cluster, bool taken) {
    static const char* fn = kDistribute;
    if (!sj || !sj->job) return;
    // A job that left the trees (removed, completed) is no longer in the
    // job queue: nothing to rewrite.
    ScheddJob* held = host_.findJob(sj->jobId().c_str());
    // Given back at once because held is only compared with sj and not followed. The caller's own
    // reference keeps sj.
    if (held) held->rel_ref(fn);
    // Also ends here if the id now belongs to another job object: the marks of the old one must
    // not overwrite its record.
    if (held != sj) return;
    sj->Lock(fn);
    // Only a pending mark is settled, so a second end for the same copy changes nothing and writes
    // nothing: after COPY_TAKEN a late failure leaves the mark as it is.
    if (markCopies(*sj->job, cluster, taken ? ZmClusterAttribute::COPY_TAKEN : ZmClusterAttribute::COPY_NONE,
                   ZmClusterAttribute::COPY_PENDING)) {
        dprintfx(D_SA, "SA: %s: The copy of job %s for cluster %s is %s.\n", fn, sj->jobId().c_str(), cluster.c_str(),
                 taken ? "taken" : "not taken");
        if (host_.storeJob(sj) < 0)
            dprintfx(D_ALWAYS,
                     "SA: %s: The end of the copy of job %s for cluster %s could not be written to the job "
                     "queue.\n",
                     fn, sj->jobId().c_str(), cluster.c_str());
    }
    sj->UnLock(fn);
}

// ---- the maps of one cluster (108) ---------------------------------------------------------

int ScheddScaleAcross::storeJobMaps(const std::string& cluster, const std::string& jobId, std::vector<char>* jobMap,
                                    bool hasJobMap, std::vector<char>* credMap, bool hasCredMap) {
    // Returns 1 only when the buffers were put into the step; a missing job, step, cluster entry
    // or attribute gives 0. The job is locked before the step, and both are given back in reverse
    // order.
    static const char* fn = "virtual void SendJobMapInboundTransaction::do_command()";
    ScheddJob* sj = host_.findJob(jobId);
    if (!sj || !sj->job) {
        dprintfx(D_ALWAYS, "%s: SA: Job %s not found to receive data from cluster %s.\n", fn, jobId.c_str(),
                 cluster.c_str());
        if (sj) sj->rel_ref(fn);
        return 0;
    }
    int stored = 0;
    sj->Lock(fn);
    UiList<Step>::cursor_t sc = nullptr;
    // The maps are kept with the job's first step only; the cluster's attribute there holds them.
    auto* step = dynamic_cast<ZmStep*>(sj->job->getFirstJobStep(sc));
    ScheddStep* ss = step ? host_.findStep(std::string(step->id().c_str()), fn) : nullptr;
    // The record found by id must refer to the very step object reached through the job, since its
    // lock guards that object. Otherwise nothing is stored, and the reference is still given back
    // below.
    if (ss && ss->step == step) {
        ss->Lock(fn);
        ZmStep::cursor_t cur = nullptr;
        StepClusterObject* c = step->stepCluster(string(cluster.c_str()), cur);
        ZmClusterAttribute* a = c ? step->clusterAttribute(cur) : nullptr;
        if (!c) {
            dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain a cluster entry for %s.\n", fn, step->id().c_str(),
                     cluster.c_str());
        } else if (!a) {
            dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain an attribute object for cluster %s.\n", fn,
                     step->id().c_str(), cluster.c_str());
        } else {
            // The buffer is moved, so the caller's vector is left without its contents. A call
            // without a job map clears the one stored before, while a call without credMap leaves
            // credMapBuffer as it was.
            if (hasJobMap && jobMap)
                a->jobMapBuffer = std::make_unique<ZmClusterAttribute::Buffer>(std::move(*jobMap));
            else
                a->jobMapBuffer.reset();
            if (hasCredMap && credMap)
                a->credMapBuffer = std::make_unique<ZmClusterAttribute::Buffer>(std::move(*credMap));
            host_.storeStep(step);
            stored = 1;
        }
        ss->UnLock(fn);
    }
    if (ss) ss->rel_stepRef(fn);
    sj->UnLock(fn);
    sj->rel_ref(fn);
    return stored;
}

// ---- the machines other clusters gave this schedd's steps -----------------------------------

void ScheddScaleAcross::noteRemoteStepMachines(const std::string& stepId, const std::string& cluster,
                                               const std::vector<std::string>& machines) {
    if (machines.empty()) return;
    // One lock spans the look-up and the additions, so two reports for the same step cannot both
    // add the same machine.
    std::lock_guard<std::mutex> g(indexLock_);
    // The step's machines noted already, looked up in one walk of the index
    // (a rebuild notes every step's machines one after the other).
    std::unordered_set<std::string> known;
    for (const auto& [name, id] : remoteMachines_)
        if (id == stepId) known.insert(name);
    for (const std::string& m : machines) {
        // The insertion also catches repeats within the list: with n1 noted for this step, the
        // names n1, n2, n2 add only n2, once. The same machine under another step is an entry of
        // its own.
        if (!known.insert(m).second) continue;
        // New entries go to the back, so the front one is the oldest. Dropping it for each
        // addition at the limit keeps the index from growing past it.
        if (remoteMachines_.size() >= kScaleAcrossMaxRemoteMachines) remoteMachines_.erase(remoteMachines_.begin());
        remoteMachines_.emplace_back(m, stepId);
    }
    dprintfx(D_SA, "SA: Step %s holds %d machines of cluster %s; %d entries of other clusters' machines.\n",
             stepId.c_str(), static_cast<int>(machines.size()), cluster.c_str(),
             static_cast<int>(remoteMachines_.size()));
}

void ScheddScaleAcross::noteStepRemoteMachines(const std::string& stepId, ZmStep& step) {
    // Other steps have no machines of other clusters to note. The step must be locked by the
    // caller, as rebuildRemoteStepMachines does, because its cluster lists are walked here.
    if (!step.isScaleAcross()) return;
    const std::string local = host_.localClusterName();
    ZmStep::cursor_t cur = nullptr;
    for (StepClusterObject* c = step.firstStepCluster(cur); c; c = step.nextStepCluster(cur)) {
        ZmClusterAttribute* a = step.clusterAttribute(cur);
        // The local cluster's machines stay out of the index, as in receiveLocalResources.
        if (!a || strcmpx(c->name.c_str(), local.c_str()) == 0) continue;
        std::vector<std::string> given;
        ZmClusterAttribute::MachineSet::cursor_t mc = nullptr;
        while (auto* as = a->machineSet.list.next(mc))
            if (as->object) given.emplace_back(as->object->name.c_str());
        noteRemoteStepMachines(stepId, c->name.c_str(), given);
    }
}

// Fills the index from the stored steps, since it lives in memory only. Running it again adds
// nothing twice, because noteRemoteStepMachines skips what the step already has. Returns the size
// of the whole index.
size_t ScheddScaleAcross::rebuildRemoteStepMachines() {
    static const char* tag = "ScheddScaleAcross::rebuildRemoteStepMachines";
    // Every scale-across step whatever its state: one that still waits for
    // a report keeps the machines the others gave it for its start, and the
    // look-up drops what no running step holds.
    for (ScheddStep* ss : host_.allSteps(tag)) {
        // A shared lock is enough, as the step is only read. It is given back before the
        // reference.
        ss->ShareLock(tag);
        if (ss->step) noteStepRemoteMachines(std::string(ss->id.c_str()), *ss->step);
        ss->UnLock(tag);
        ss->rel_stepRef(tag);
    }
    const size_t n = remoteStepMachineEntries();
    if (n > 0)
        dprintfx(D_ALWAYS, "SA: %d machines of other clusters noted again for this schedd's scale-across steps.\n",
                 static_cast<int>(n));
    return n;
}

// Checks an index entry against the step itself, since the index is not updated when a step ends
// or loses machines. Gives kNotHeld, kHeldRunning or kHeldWaiting; a record without a step counts
// as not held.
int ScheddScaleAcross::stepHoldsRemoteMachine(ScheddStep* ss, const std::string& name, const std::string& local) {
    static const char* tag = "ScheddScaleAcross::stepHoldsRemoteMachine";
    bool holds = false, running = false;
    ss->ShareLock(tag);
    ZmStep* step = ss->step;
    if (step) {
        running = step->isRunningLike();
        ZmStep::cursor_t cur = nullptr;
        for (StepClusterObject* c = step->firstStepCluster(cur); c && !holds; c = step->nextStepCluster(cur)) {
            ZmClusterAttribute* a = step->clusterAttribute(cur);
            // A machine listed under the local cluster does not count, even if its name matches.
            if (!a || strcmpx(c->name.c_str(), local.c_str()) == 0) continue;
            ZmClusterAttribute::MachineSet::cursor_t mc = nullptr;
            while (auto* as = a->machineSet.list.next(mc))
                if (as->object && Machine::nameCompare(as->object->name.c_str(), name.c_str()) == 0) {
                    holds = true;
                    break;
                }
        }
    }
    ss->UnLock(tag);
    // Being held is decided first: a running step without the machine is kNotHeld, a step with the
    // machine that is not running is kHeldWaiting.
    return !holds ? kNotHeld : running ? kHeldRunning : kHeldWaiting;
}

// True only if a running step holds the machine now. The index supplies candidates, each is
// checked with its step, and entries that proved outdated are removed on the way.
bool ScheddScaleAcross::isRemoteStepMachine(const std::string& name) {
    static const char* tag = "ScheddScaleAcross::isRemoteStepMachine";
    std::vector<std::pair<std::string, std::string>> entries;
    {
        std::lock_guard<std::mutex> g(indexLock_);
        // A copy, so that the lock is not held during the slow part; the index may change
        // meanwhile.
        entries = remoteMachines_;
    }
    // The names are compared (and the steps looked at) without the index
    // lock: a name comparison may ask the resolver.
    std::vector<std::pair<std::string, std::string>> stale;
    bool holds = false;
    const std::string local = host_.localClusterName();
    for (const auto& e : entries) {
        if (Machine::nameCompare(e.first.c_str(), name.c_str()) != 0) continue;
        ScheddStep* ss = host_.findStep(e.second, tag);
        // A step that is gone counts as not holding the machine, so its entry becomes stale.
        const int held = ss ? stepHoldsRemoteMachine(ss, e.first, local) : kNotHeld;
        if (ss) ss->rel_stepRef(tag);
        if (held == kHeldRunning) {
            holds = true;
            // One running holder settles the answer. Entries after it are not looked at, and
            // outdated ones among them wait for a later call.
            break;
        }
        // A step that waits for its other clusters' reports keeps the
        // machine for its start.
        if (held == kNotHeld) stale.push_back(e);
    }
    if (!stale.empty()) {
        std::lock_guard<std::mutex> g(indexLock_);
        // Removed by value, not by position, because other threads may have added or dropped
        // entries since the copy was made. An entry that is already gone is simply not found.
        for (const auto& e : stale)
            remoteMachines_.erase(std::remove(remoteMachines_.begin(), remoteMachines_.end(), e),
                                  remoteMachines_.end());
    }
    return holds;
}

size_t ScheddScaleAcross::remoteStepMachineEntries() {
    // Takes indexLock_ itself, so it must not be called with that lock held: a std::mutex cannot
    // be locked twice by one thread.
    std::lock_guard<std::mutex> g(indexLock_);
    return remoteMachines_.size();
}

void ScheddScaleAcross::clearJobQueueKey(int key) {
    dprintfx(D_TRANSNAME, "@@@ ClearJobQueueKeyCmd key %d\n", key);
    dprintfx(D_MULTICLUSTER, "%s: Clearing jobqueue_key %d.\n", "ClearJobQueueKeyCmd", key);
    // Keys below 1 are logged but not passed on to the host.
    if (key >= 1) host_.clearJobQueueKey(key);
}

namespace {
// The one instance the rest of the daemon reaches, null until it is installed. The pointer is
// atomic because requests may read it from other threads; it does not own the object.
std::atomic<ScheddScaleAcross*> g_scaleAcross{nullptr};
} // namespace

ScheddScaleAcross* scheddScaleAcross() { return g_scaleAcross.load(); }
// Replaces the pointer without deleting the earlier object, whose lifetime stays with whoever made
// it. Passing null takes the instance out again.
void installScheddScaleAcross(ScheddScaleAcross* sa) { g_scaleAcross.store(sa); }
