/*
 * Lets the scale-across logic reach the daemon through one interface. Host turns calls into
 * lookups and actions on ZmDaemon and keeps no state beyond the daemon reference. ZmScaleAcross
 * builds the host, hands it to a ScheddScaleAcross object, and then places that object and several
 * callbacks in static hooks and in the daemon's step reporter, so timers, start orders and reports
 * find them without knowing this class. The daemon must therefore outlive the ZmScaleAcross
 * object, whose destructor empties the hooks before its members go.
 */
#include "schedd/ZmScaleAcrossHost.h"

#include <cstdlib>

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/ScaleAcross.h"
#include "schedd/multicluster/ScheddMCluster.h"
#include "schedd/steps/ScheddSteps.h"
#include "schedd/steps/StepStart.h"
#include "schedd/steps/outbound/StepReports.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/trans/TransAction.h"

namespace {

// Taking a reference and giving it straight back brings a request that nobody else holds to a
// count of zero, so its own reference counting disposes of it. Use it only for a request that was
// not queued.
void dropRequest(OutboundTransAction* tx) {
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
}

class Host : public ScaleAcrossHost {
public:
    explicit Host(ZmDaemon& d) : d_(d) {}

    ScheddStep* findStep(const std::string& id, const char* tag) override {
        return d_.trees().findStep(string(id.c_str()), tag);
    }
    ScheddJob* findJob(const std::string& id) override { return d_.trees().findJob(string(id.c_str())); }
    std::vector<ScheddStep*> allSteps(const char* tag) override { return d_.trees().collectSteps(tag); }
    int initiateStepStart(ScheddStep* ss, ZmStep* step) override { return d_.initiateStepStart(ss, step); }
    void vacateStep(ScheddStep* ss) override { d_.vacateStep(ss, nullptr); }
    void tellCM(ScheddStep* ss, int state, const std::string* cluster) override {
        if (!cluster) {
            d_.stepReporter().tellCM(ss, state);
            return;
        }
        const string c(cluster->c_str());
        d_.stepReporter().tellCM(ss, state, &c);
    }
    void storeStep(ZmStep* step) override { d_.updateJobQueue(step); }
    std::string localClusterName() override { return d_.mclusters().localName(); }
    std::vector<std::string> remoteClusterNames() override { return d_.mclusters().remoteNames(); }
    bool remoteClusterConfigured(const std::string& name) override {
        ScheddMCluster* c = d_.mclusters().find(name);
        if (!c) return false;
        // The answer is copied to a local first, because the reference from find() is given back
        // on the next line and c must not be used after that.
        const bool remote = !c->isLocalCluster();
        c->rel_ref(TQ_FUNC);
        return remote;
    }
    // Answers -1 for an unknown cluster, which differs from 0, a known cluster with none of the
    // four flags set.
    int clusterFlags(const std::string& name) override {
        ScheddMCluster* c = d_.mclusters().find(name);
        if (!c) return -1;
        int f = 0;
        for (int bit : {TqMCluster::kMain, TqMCluster::kLocalPart, TqMCluster::kUp, TqMCluster::kContacted})
            if (c->flagIsSet(bit)) f |= bit;
        c->rel_ref(TQ_FUNC);
        return f;
    }
    // Answers the up flag as it was before the change, so a caller can tell a real change from a
    // repeat, or -1 when the cluster is unknown or is the local one, whose state cannot be set
    // here.
    int setClusterUp(const std::string& name, bool up) override {
        ScheddMCluster* c = d_.mclusters().find(name);
        if (!c || c->isLocalCluster()) {
            if (c) c->rel_ref(TQ_FUNC);
            return -1;
        }
        const int was = c->flagIsSet(TqMCluster::kUp);
        c->set_cluster_up(up ? 1 : 0);
        dprintfx(D_ALWAYS, "(QELMOR) Cluster %s is marked %s.\n", name.c_str(), up ? "up" : "down");
        c->rel_ref(TQ_FUNC);
        return was;
    }
    void requestRemoteCMContact(const std::string& name) override {
        ScheddMCluster* l = d_.mclusters().local();
        ScheddMCluster* r = d_.mclusters().find(name);
        if (l && r) l->requestRemoteCMContact(r);
        if (r) r->rel_ref(TQ_FUNC);
        if (l) l->rel_ref(TQ_FUNC);
    }
    int queueCM(const std::string& cluster, OutboundTransAction* tx) override {
        return d_.mclusters().queueCM(cluster, tx);
    }
    int queueNegotiator(OutboundTransAction* tx) override {
        // A zero answer means the request was not taken. It is disposed of here, so the caller
        // must not touch tx after that.
        const int queued = d_.queueNegotiator(tx);
        if (!queued) dropRequest(tx);
        return queued;
    }
    int queueToSchedd(TqMachine* schedd, OutboundTransAction* tx) override {
        return d_.mclusters().queueToSchedd(schedd, tx);
    }
    int inboundSchedds(const std::string& cluster, SimpleVector<TqMachine*>& out) override {
        string why;
        return getRemoteInboundScheddList(string(cluster.c_str()), out, why);
    }
    void clearJobQueueKey(int key) override {
        if (JobQueue* q = d_.jobQueue()) q->clearJobQueueKey(key);
    }
    // The steps written first, then the job record, which waits for the
    // sync of everything before it; the steps' last change is synced too.
    int storeJob(ScheddJob* sj) override {
        JobQueue* q = d_.jobQueue();
        if (!q || !sj || !sj->job) return -1;
        int rc = 0;
        uint64_t last = 0;
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = sj->job->getFirstJobStep(cur); st; st = sj->job->getNextJobStep(cur)) {
            auto* zs = dynamic_cast<ZmStep*>(st);
            if (!zs) continue;
            // A zero from the write means failure, but the loop goes on so that the other steps
            // are still written: results of 7, 0 and 9 leave last at 9 and rc at -1.
            const uint64_t t = d_.writeJobQueue(zs);
            if (t == 0) rc = -1;
            if (t > last) last = t;
        }
        if (q->update(*sj->job) < 0) rc = -1;
        if (last && !d_.syncJobQueue(last)) rc = -1;
        return rc;
    }

private:
    ZmDaemon& d_;
};

// The scale-across wait of the local cluster's multi-cluster stanza.
int scaleAcrossWait() {
    int seconds = kScaleAcrossDefaultWait;
    if (!TqConfig::this_cluster) return seconds;
    if (TqMCluster* mc = TqConfig::this_cluster->getMCluster()) {
        std::string v;
        if (mc->get("SCALE_ACROSS_WAIT", &v)) {
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // The whole text must be a number from 1 to 86400, otherwise the default stays: "120"
            // gives 120, while "120s" stops at the s and leaves 300.
            if (end && *end == '\0' && n > 0 && n <= 86400) seconds = static_cast<int>(n);
        }
        mc->rel_ref(TQ_FUNC);
    }
    return seconds;
}

} // namespace

ZmScaleAcross::ZmScaleAcross(ZmDaemon& d)
    : d_(d), host_(std::make_unique<Host>(d)), sa_(std::make_unique<ScheddScaleAcross>(*host_)) {
    installScheddScaleAcross(sa_.get());
    ZmStep::ScaleAcrossTimerHooks& hooks = ZmStep::saTimerHooks();
    hooks.waitSeconds = &scaleAcrossWait;
    hooks.vacate = [&d](ScheddStep* ss) { d.vacateStep(ss, nullptr); };
    ScheddScaleAcross* sa = sa_.get();
    StepStart::scaleAcrossDispatch = [sa](TqStream& s, ScheddStep* ss, ZmStep* step, Vector<string>& clusters) {
        return sa->dispatchScaleAcross(s, ss, step, clusters);
    };
    // A step's report to another cluster's central manager goes while the
    // cluster is up; a cluster marked down gets none.  The step's own
    // cluster is up for itself: its central manager has the local report.
    d.stepReporter().queueCluster = [&d](const string& cluster, OutboundTransAction* tx) {
        const std::string name(cluster.c_str());
        // Only the Remote case returns, having passed the request on. The other cases break out
        // and reach dropRequest(), so a request that goes nowhere is still disposed of.
        switch (d.mclusters().reportRoute(name)) {
            case ScheddMClusterSet::ReportRoute::Remote: d.mclusters().queueCM(name, tx); return;
            case ScheddMClusterSet::ReportRoute::Local:
                dprintfx(D_DAEMON,
                         "tellCM: Cluster %s is this cluster; its central manager has the local report, command %d "
                         "is not sent.\n",
                         name.c_str(), tx->command());
                break;
            case ScheddMClusterSet::ReportRoute::Down:
                dprintfx(D_DAEMON, "tellCM: Cluster %s is not up; command %d for its central manager is dropped.\n",
                         name.c_str(), tx->command());
                break;
            case ScheddMClusterSet::ReportRoute::Unknown:
                dprintfx(D_DAEMON,
                         "tellCM: Cluster %s is not configured; command %d for its central manager is dropped.\n",
                         name.c_str(), tx->command());
                break;
        }
        dropRequest(tx);
    };
}

ZmScaleAcross::~ZmScaleAcross() {
    // Only this object's own registration is taken away; one installed later by somebody else
    // stays.
    if (scheddScaleAcross() == sa_.get()) installScheddScaleAcross(nullptr);
    // These callbacks hold the daemon reference or the bare sa_ pointer, so they are emptied while
    // the members still exist. Left in place, they could reach a destroyed object.
    ZmStep::saTimerHooks() = ZmStep::ScaleAcrossTimerHooks{};
    StepStart::scaleAcrossDispatch = nullptr;
    d_.stepReporter().queueCluster = nullptr;
}
