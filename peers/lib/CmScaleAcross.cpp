/*
 * Gives an autonomous central manager its part in steps that span several clusters. A start
 * decision enters through takeDecision, which sorts the step by role: a step of this cluster's own
 * job is distributed and ordered started through its schedd, while one sent from another cluster
 * is reported to that cluster's schedd over SSL. The outcome goes back into the scheduler core
 * through startAnswered. A background thread probes the remote clusters that started steps use,
 * and the command rows at the end take in other clusters' reports. lock_ guards the probe states,
 * the distribution record and the refetch threads; where both are needed, the core is entered
 * first and lock_ taken inside it.
 */
#include "peers/lib/CmScaleAcross.h"

#include <algorithm>
#include <chrono>

#include "config/ConfigStanzas.h"
#include "peers/lib/AutonomousCm.h"
#include "peers/lib/CmMultiCluster.h"
#include "peers/lib/PeerRequest.h"
#include "peers/lib/StandIns.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/ProtocolVersion.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransWire.h"

namespace {

bool sameMachine(const std::string& a, const std::string& b) { return Machine::nameCompare(a.c_str(), b.c_str()) == 0; }

bool listed(const std::vector<std::string>& names, const std::string& host) {
    for (const std::string& n : names)
        if (sameMachine(n, host)) return true;
    return false;
}

// Process-wide probe defaults, where 0 means not set and leaves the value that the settings start
// with. They are atomic, so setting them needs no lock against a thread that builds settings.
std::atomic<int> g_probeSeconds{0}, g_probeMisses{0};
// One probe's connection and handshake.
constexpr int kProbeTimeoutMs = 3000;

// The record line tells three outcomes apart: "closed" for an exchange that failed, "int:N" for an
// integer answer, and "-" for one that went well without an integer.
std::string answerText(const PeerResult& r) {
    if (!r.ok) return "closed";
    return r.answer ? "int:" + std::to_string(*r.answer) : "-";
}

// The host part of a job id ("a1.12" -> "a1").
std::string hostOfJob(const std::string& id) {
    // The last dot is the one that counts, since the host itself may contain dots: "a1.site.12"
    // gives "a1.site". An id without a dot is taken whole as the host.
    const size_t dot = id.rfind('.');
    return dot == std::string::npos ? id : id.substr(0, dot);
}

// A step decoded by this central manager: the names of the step's clusters
// that the schedd's job list carries (under TQS_StepClusters) are kept.
class CmClusterStep : public Step {
public:
    // Fields other than the clusters go to the base class. The cluster list is decoded into a
    // local list and its names copied out, so they outlive it; clearing first makes a repeated
    // decode replace the names instead of adding to them.
    int decode(TQ_Specification id, TqStream& s) override {
        if (static_cast<int>(id) != TQS_StepClusters) return Step::decode(id, s);
        ContextList<StepMachine> l;
        const int ok = tq_decode_into(s, l);
        ContextList<StepMachine>::cursor_t cur = nullptr;
        clusters.clear();
        while (StepMachine* m = l.list.next(cur)) clusters.emplace_back(m->name.c_str());
        return ok;
    }
    std::vector<std::string> clusters;
};

Step* makeClusterStep() { return new CmClusterStep; }

} // namespace

// ---- settings --------------------------------------------------------------------------

const CmRemoteCluster* CmScaleAcrossSettings::remote(const std::string& name) const {
    // The name must match exactly. The pointer answered points into `remotes`, so it holds only
    // while these settings live and the list is unchanged.
    for (const CmRemoteCluster& r : remotes)
        if (r.name == name) return &r;
    return nullptr;
}

// A host counts for a cluster when it is in either of its two schedd lists. When several clusters
// list the same host, the first one in `remotes` wins.
const CmRemoteCluster* CmScaleAcrossSettings::clusterOfSchedd(const std::string& host) const {
    if (host.empty()) return nullptr;
    for (const CmRemoteCluster& r : remotes)
        if (listed(r.schedds, host) || listed(r.inboundSchedds, host)) return &r;
    return nullptr;
}

// Only settings built after this call see the new values; a running CmScaleAcross keeps the copy
// it was constructed with.
void cmSetClusterProbeDefaults(int seconds, int misses) {
    g_probeSeconds = seconds;
    g_probeMisses = misses;
}

// Without "multicluster" the result carries the probe values alone. Otherwise the local cluster's
// name has to be found first, because the loop over the cluster stanzas uses it to leave this
// cluster out of the remotes. The last local stanza gives the name, and without one the feature is
// not switched on.
CmScaleAcrossSettings cmScaleAcrossSettingsFrom(const TqStanzaSet& stanzas, const TqKeyLookup& get) {
    CmScaleAcrossSettings s;
    if (g_probeSeconds > 0) s.probeSeconds = g_probeSeconds;
    if (g_probeMisses > 0) s.probeMisses = g_probeMisses;
    if (!tq_lookup_bool(get, "multicluster")) return s;
    for (TqStanza* st : stanzas.of(TQ_STANZA_MCLUSTER)) {
        auto* m = dynamic_cast<TqMCluster*>(st);
        if (m && m->isLocal()) s.local = m->name();
    }
    for (TqStanza* st : stanzas.of(TQ_STANZA_CLUSTER)) {
        std::string cms;
        // Skips the local template stanza, this cluster's own stanza and a cluster without central
        // managers. A cluster skipped for the last reason is unknown to cmScaleAcrossRole, so a
        // step that names it becomes UNUSABLE.
        if (!st || st->name() == TQ_LOCAL_CLUSTER_STANZA || st->name() == s.local ||
            !st->get("central_manager_list", &cms))
            continue;
        CmRemoteCluster r;
        r.name = st->name();
        r.centralManagers = tq_split_config_list(cms);
        if (std::string v; st->get("schedd_list", &v)) r.schedds = tq_split_config_list(v);
        if (std::string v; st->get("inbound_schedd_list", &v)) r.inboundSchedds = tq_split_config_list(v);
        // A cluster that lists no inbound schedds is reached through its ordinary ones: with
        // schedd_list "a b" alone, both lists hold a and b. The probe relies on this, since it
        // tries the inbound list only.
        if (r.inboundSchedds.empty()) r.inboundSchedds = r.schedds;
        if (!r.centralManagers.empty()) s.remotes.push_back(std::move(r));
    }
    s.sslPort = tq_lookup_port(get, "SCHEDD_SSL_PORT", 0);
    s.sslDirectory = get("ssl_directory");
    s.on = !s.local.empty();
    return s;
}

// ---- the decisions ---------------------------------------------------------------------

void cmInstallClusterStepAllocator() { Step::_allocFcn = &makeClusterStep; }

// The pointer must have been a Step* when it became void*, since the static_cast cannot check or
// adjust it. The dynamic_cast then tells whether the installed allocator made the step; a plain
// Step gives an empty list.
std::vector<std::string> cmDecodedStepClusters(void* step) {
    auto* s = dynamic_cast<CmClusterStep*>(static_cast<Step*>(step));
    return s ? s->clusters : std::vector<std::string>{};
}

// Fills the scale-across fields of *out for a scale-across step and leaves *out untouched for any
// other. What is noted here is what cmScaleAcrossRole later decides on.
void cmNoteScaleAcross(Job& job, Step& st, CmStep* out) {
    StepVars* v = st.stepVarsIfAny();
    if (!v || !v->isScaleAcross()) return;
    out->scaleAcross = true;
    if (ClusterInfo* ci = job.clusterInfo()) {
        out->sendingCluster = ci->sendingCluster.c_str();
        for (int i = 0; i < ci->clusterList.size(); ++i) tq_add_unique(out->clusters, {ci->clusterList[i].c_str()});
    }
    // The job list of the schedd (SendAllJobs) carries no cluster record:
    // there the step's own clusters stand for the job's list.
    if (out->clusters.empty()) out->clusters = cmDecodedStepClusters(&st);
    // The role check looks this host up among the sending cluster's schedds, and reportRemote
    // connects to it. When the job carries no schedd host, the host part of its id stands in.
    out->jobSchedd = job.scheddHost.c_str();
    if (out->jobSchedd.empty()) out->jobSchedd = hostOfJob(job.id().c_str());
}

// An empty sending cluster, or this cluster's own name, means the job is at home here. With local
// "c1", a step for c1 and c2 without a sender is HOME if c2 is configured; at c2 the copy sent by
// c1 is REMOTE if its schedd is listed for c1. *why is written only for UNUSABLE, so callers may
// read it only then.
CmSaRole cmScaleAcrossRole(const CmStep& s, const CmScaleAcrossSettings& set, std::string* why) {
    if (!s.scaleAcross || !set.on) return CmSaRole::LOCAL_STEP;
    if (!s.sendingCluster.empty() && s.sendingCluster != set.local) {
        const CmRemoteCluster* from = set.remote(s.sendingCluster);
        if (!from) {
            *why = "it was sent from cluster " + s.sendingCluster + ", which is not configured";
            return CmSaRole::UNUSABLE;
        }
        // Only the ordinary schedd list counts here, not the inbound one. The host comes from the
        // job's data and reportRemote opens a connection to it, so it has to be a configured
        // schedd of the cluster that the job claims to come from.
        if (!listed(from->schedds, s.jobSchedd)) {
            *why = "its schedd " + s.jobSchedd + " is no schedd of cluster " + s.sendingCluster;
            return CmSaRole::UNUSABLE;
        }
        return CmSaRole::REMOTE;
    }
    if (s.clusters.empty()) {
        *why = "its job names no clusters";
        return CmSaRole::UNUSABLE;
    }
    // One unknown cluster makes the whole step UNUSABLE; it is not started on the remaining ones.
    for (const std::string& c : s.clusters)
        if (c != set.local && !set.remote(c)) {
            *why = "cluster " + c + " of its list is not configured";
            return CmSaRole::UNUSABLE;
        }
    return CmSaRole::HOME;
}

// Keeps the order of the job's list and drops duplicates and this cluster: c1, c2, c2, c3 with
// local c1 gives c2, c3. An empty result means that there is no other cluster to distribute to.
std::vector<std::string> cmDistributionTargets(const CmStep& s, const std::string& local) {
    std::vector<std::string> out;
    for (const std::string& c : s.clusters)
        if (c != local && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    return out;
}

// Unlike the distribution targets, this list keeps the local cluster: c1, c2, c2, c3 gives c1, c2,
// c3.
std::vector<std::string> cmDispatchClusters(const CmStep& s) {
    std::vector<std::string> out;
    for (const std::string& c : s.clusters)
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    return out;
}

// The time is derived from the step and not from the clock, so two managers whose copies have the
// same queueDate arrive at the same number. Only the low 32 bits are kept, so 4294967297 becomes
// 1.
int cmScaleAcrossDispatchTime(const CmStep& s) { return static_cast<int>(static_cast<int32_t>(s.queueDate)); }

// Answers a change only on the probe that causes it, so the caller acts once per outage. Misses
// must come in a row: with misses_ 3, the sequence miss, miss, reached, miss, miss, miss goes down
// on the last one. Further misses answer NONE, and the next success answers CAME_UP.
CmClusterProbe::Change CmClusterProbe::record(const std::string& cluster, bool reached) {
    State& st = states_[cluster];
    if (reached) {
        st.misses = 0;
        if (!st.down) return NONE;
        st.down = false;
        return CAME_UP;
    }
    if (st.down) return NONE;
    if (++st.misses < misses_) return NONE;
    st.down = true;
    return WENT_DOWN;
}

// A cluster that was never probed counts as up. The lookup uses find, so that asking about a
// cluster creates no state for it.
bool CmClusterProbe::down(const std::string& cluster) const {
    auto it = states_.find(cluster);
    return it != states_.end() && it->second.down;
}

// Answers how many old jobs were pushed out to make room. A job already recorded keeps its place
// and pushes nothing out, so adding it again does not make it younger.
size_t CmDistributedJobs::add(const std::string& job) {
    if (contains(job)) return 0;
    size_t forgotten = 0;
    while (order_.size() >= cap_) {
        index_.erase(order_.front());
        order_.pop_front();
        ++forgotten;
    }
    order_.push_back(job);
    // The index holds list iterators, which stay valid while other jobs are added or removed; that
    // is what allows order_ and index_ to be kept side by side.
    index_[job] = std::prev(order_.end());
    return forgotten;
}

size_t CmDistributedJobs::prune(const std::set<std::string>& living) {
    size_t n = 0;
    for (auto it = order_.begin(); it != order_.end();) {
        if (living.count(*it)) {
            ++it;
            continue;
        }
        // The index entry goes first, because its key is read from the list node that the next
        // line destroys.
        index_.erase(*it);
        it = order_.erase(it);
        ++n;
    }
    return n;
}

// ---- the central manager's part ---------------------------------------------------------

CmScaleAcross::CmScaleAcross(AutonomousCm& cm, PeerDaemon& daemon, CmScaleAcrossSettings set)
    : cm_(cm), daemon_(daemon), set_(std::move(set)), probes_(set_.probeMisses) {}

// The probe and refetch threads use this object through `this`, so they must be joined before its
// members go.
CmScaleAcross::~CmScaleAcross() { stop(); }

// Does nothing when the setup is off or the part exists already, so repeated calls are harmless.
// An existing part also keeps its old settings.
void AutonomousCm::startScaleAcross() {
    Settings s = settings();
    if (!s.scaleAcross.on || sa_) return;
    dprintfx(D_ALWAYS,
             "%s: Cluster %s of a multi-cluster setup: scale-across steps are distributed (%d remote "
             "clusters, probed every %d s, down after %d misses).\n",
             daemon_.program().c_str(), s.scaleAcross.local.c_str(), static_cast<int>(s.scaleAcross.remotes.size()),
             s.scaleAcross.probeSeconds, s.scaleAcross.probeMisses);
    // The steps of the schedds' job lists keep their clusters from here on.
    cmInstallClusterStepAllocator();
    sa_ = std::make_unique<CmScaleAcross>(*this, daemon_, s.scaleAcross);
    sa_->start();
}

// Without remote clusters there is nothing to probe and no thread is started; a second call while
// the thread exists starts no other.
void CmScaleAcross::start() {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = false;
    if (!probe_.joinable() && !set_.remotes.empty()) probe_ = std::thread([this] { loop(); });
}

// The order matters: stop_ is set first, so that clusterReset adds no more threads and the list
// taken below is complete. The joins are done without lock_, because the probe loop and each
// refetch thread need it to finish. A probe round or fetch under way is waited for, not cut short.
void CmScaleAcross::stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
        cv_.notify_all();
    }
    if (probe_.joinable()) probe_.join();
    std::list<Refetcher> ts;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Swapping keeps each list node at its address, so the pointer that a running refetch
        // thread holds to its own entry stays valid until that thread is joined.
        ts.swap(refetchers_);
    }
    for (Refetcher& r : ts)
        if (r.thread.joinable()) r.thread.join();
}

// The first step with the REMOTE role decides, and later ones are not looked at. Without one the
// given schedd stays the keeper.
std::string CmScaleAcross::keeperOf(const std::string& schedd, const std::vector<CmStep>& steps) const {
    std::string why;
    for (const CmStep& s : steps)
        if (cmScaleAcrossRole(s, set_, &why) == CmSaRole::REMOTE) return s.jobSchedd;
    return schedd;
}

// An empty name means that the peer is no schedd of a remote cluster, which also covers a null
// peer; admittedClusterRequest tests for just that.
std::string CmScaleAcross::remoteClusterOf(Machine* peer) const {
    if (!peer) return "";
    const CmRemoteCluster* r = set_.clusterOfSchedd(peer->name().c_str());
    return r ? r->name : "";
}

// False leaves the decision to the caller, which is the result for ordinary steps, for steps no
// longer in the core and for a home step that cannot run. True means that it was dealt with here.
bool CmScaleAcross::takeDecision(const CmScheduler::Decision& d, int scheddPort, int timeoutMs) {
    CmStep s;
    // The step is copied out of the core, because the exchanges that follow can take as long as
    // their timeouts and must not hold the core meanwhile. The copy does not follow later changes.
    const bool known = cm_.withCore([&](CmScheduler& core) {
        const CmStep* p = core.step(d.step);
        if (p) s = *p;
        return p != nullptr;
    });
    std::string why;
    const CmSaRole role = known ? cmScaleAcrossRole(s, set_, &why) : CmSaRole::LOCAL_STEP;
    if (role == CmSaRole::LOCAL_STEP) return false;
    const bool home = role == CmSaRole::HOME;
    if (d.kind == CmScheduler::Decision::NOT_RUN) {
        // Only the job's own cluster tells the job's schedd.
        if (home) return false;
        dprintfx(D_ALWAYS, "%s: Scale-across step %s of cluster %s cannot be placed on this cluster's machines.\n",
                 daemon_.program().c_str(), d.step.c_str(), s.sendingCluster.c_str());
        return true;
    }
    // The core has already decided on machines for this step, so it still needs an answer; -1 is
    // the same answer that a waiting step gets in dispatchHome.
    if (role == CmSaRole::UNUSABLE) {
        dprintfx(D_ALWAYS, "%s: Scale-across step %s is not dispatched: %s.\n", daemon_.program().c_str(),
                 d.step.c_str(), why.c_str());
        cm_.withCore([&](CmScheduler& core) { core.startAnswered(d.step, -1, time(nullptr)); });
        return true;
    }
    // The outcome is in the step's state (startAnswered) either way.
    if (home)
        dispatchHome(s, d, scheddPort, timeoutMs);
    else
        reportRemote(s, d);
    return true;
}

// Runs up to three requests to the job's schedd in a fixed order: the job is distributed (173),
// this cluster's share is reported (109), then the start is ordered (110). A failure before the
// share is reported answers -1 and leaves the step waiting.
bool CmScaleAcross::dispatchHome(const CmStep& s, const CmScheduler::Decision& d, int scheddPort, int timeoutMs) {
    // Each return passes through this helper, so the core gets exactly one startAnswered for the
    // decision. Only the answer 1 counts as started.
    auto give = [&](int answer) {
        cm_.withCore([&](CmScheduler& core) { core.startAnswered(d.step, answer, time(nullptr)); });
        return answer == 1;
    };
    const std::vector<std::string> targets = cmDistributionTargets(s, set_.local);
    // The core is never asked while this lock is held (forgetEndedJobs
    // takes them the other way round).
    std::string down;
    {
        // All targets are checked before anything is sent, so a cluster known to be down holds the
        // step back without a partial start. The first one found is named in the log.
        std::lock_guard<std::mutex> g(lock_);
        for (const std::string& c : targets)
            if (down.empty() && probes_.down(c)) down = c;
    }
    if (!down.empty()) {
        dprintfx(D_ALWAYS, "%s: Scale-across step %s waits: cluster %s is down.\n", daemon_.program().c_str(),
                 d.step.c_str(), down.c_str());
        return give(-1);
    }
    // An empty result means no integer came back, so the callers can tell silence from an answered
    // 0. The longer of the two timeouts applies.
    auto send = [&](int code, const char* name, const std::vector<PeerItem>& items) -> std::optional<int> {
        auto r = sendPeerRequest(d.schedd, scheddPort, code, TQ_KIND_CM, TQ_KIND_SCHEDD, items, true,
                                 std::max(timeoutMs, set_.timeoutMs));
        std::lock_guard<std::mutex> g(r->lock);
        daemon_.recorder().line("out", code, name, d.schedd, renderPeerItems(items), answerText(*r));
        if (!r->ok || !r->answer) return std::nullopt;
        return *r->answer;
    };
    bool distributed;
    {
        std::lock_guard<std::mutex> g(lock_);
        // A job whose only cluster is this one counts as distributed, as there is nobody to send
        // it to. Otherwise the record keeps later steps of the same job from distributing it
        // again.
        distributed = targets.empty() || distributed_.contains(s.jobId);
    }
    if (!distributed) {
        const std::vector<PeerItem> items = {PeerItem::str(s.jobId), PeerItem::list(PeerItem::STRING_LIST, targets)};
        const std::optional<int> a = send(173, "DistributeJobCmd", items);
        // For this request 0 is the success, unlike the start order below, where 1 is. After a
        // failure the job is not recorded, so the next attempt sends the distribution again.
        if (!a || *a != 0) {
            dprintfx(D_ALWAYS, "%s: DistributeJob of job %s was answered %s; the step waits.\n",
                     daemon_.program().c_str(), s.jobId.c_str(), a ? std::to_string(*a).c_str() : "not at all");
            return give(-1);
        }
        // The fill state is read in a short hold of its own. forgetEndedJobs enters the core and
        // then takes lock_ itself, so calling it with lock_ held would deadlock.
        bool full;
        {
            std::lock_guard<std::mutex> g(lock_);
            full = distributed_.full();
        }
        // The ended jobs make room first; only then the oldest living one goes.
        if (full) forgetEndedJobs();
        std::lock_guard<std::mutex> g(lock_);
        if (distributed_.add(s.jobId))
            dprintfx(D_ALWAYS,
                     "%s: The record of distributed jobs is full; the oldest is forgotten (it would be "
                     "distributed again).\n",
                     daemon_.program().c_str());
    }
    const int t = cmScaleAcrossDispatchTime(s);
    const std::vector<std::string> clusters = cmDispatchClusters(s);
    // A job may be submitted here and yet run on other clusters only; then there is no local share
    // to report.
    if (std::find(clusters.begin(), clusters.end(), set_.local) != clusters.end()) {
        // This cluster's own share, on the plain port as the local manager.
        const std::vector<PeerItem> items = {PeerItem::str(d.step), PeerItem::str(set_.local), PeerItem::integer(t),
                                             PeerItem::list(PeerItem::STEP, d.machines)};
        // A refusal does not stop the start order: a report whose answer
        // came too late may be stored already (then the schedd refuses the
        // second one), and the order's answer says how the step stands.
        send(109, "LocalResourcesTx", items);
    }
    // The start order carries the dispatch time as an extra last entry of the machine list:
    // machines m1 and m2 with time 100 become m1, m2, @100. A copy is extended, so the decision's
    // own machines stay as they are.
    std::vector<std::string> named = d.machines;
    named.push_back("@" + std::to_string(t));
    const std::vector<PeerItem> items = {PeerItem::str(d.step), PeerItem::list(PeerItem::STRING_LIST, clusters),
                                         PeerItem::list(PeerItem::STEP, named)};
    const std::optional<int> a = send(110, "ScaleAcrossDispatch", items);
    // Silence is passed on as 0 and not as -1, which marks the failures before it: by now the
    // order may have reached the schedd.
    return give(a ? *a : 0);
}

// Sends the job map (108) and then the machines (109) over one SSL connection to the job's schedd.
// No start is ordered from here; that is left to the job's home cluster. A connection that cannot
// be opened is recorded as a closed 109 and ends in -1 like any other failure.
bool CmScaleAcross::reportRemote(const CmStep& s, const CmScheduler::Decision& d) {
    const int t = cmScaleAcrossDispatchTime(s);
    // The map text is the cluster's name followed by its machines: cluster c2 with m1 and m2 gives
    // "c2:m1,m2".
    std::string why, mapText = set_.local + ":";
    for (size_t i = 0; i < d.machines.size(); ++i) mapText += (i ? "," : "") + d.machines[i];
    int mapAnswer = 0, answer = 0;
    bool ok = false;
    CmSslLink link;
    const std::string& host = s.jobSchedd;
    if (!link.open(set_.sslDirectory, host, set_.sslPort, set_.timeoutMs, &why)) {
        dprintfx(D_ALWAYS, "%s: Cannot reach the schedd %s of cluster %s for step %s: %s.\n", daemon_.program().c_str(),
                 host.c_str(), s.sendingCluster.c_str(), d.step.c_str(), why.c_str());
        daemon_.recorder().line("out", 109, "LocalResourcesTx", host, "step=" + PeerRecorder::quote(d.step), "closed");
    } else {
        TqStream& st = link.stream();
        tqwire::setTimeoutMs(st, set_.timeoutMs);
        // The answer to the map is only recorded. What decides whether the machines are sent is
        // that the exchange was completed; the verdict on the step comes from the second answer.
        const bool mapped =
            cmWriteJobMap(st, set_.local, s.jobId, &mapText, nullptr) && cmReadIntAnswer(st, &mapAnswer);
        daemon_.recorder().line("out", 108, "SendJobMapCmd", host, "job=" + PeerRecorder::quote(s.jobId),
                                mapped ? "int:" + std::to_string(mapAnswer) : "closed");
        ok = mapped && cmWriteLocalResources(st, d.step, set_.local, t, d.machines) && cmReadIntAnswer(st, &answer);
        daemon_.recorder().line("out", 109, "LocalResourcesTx", host,
                                "step=" + PeerRecorder::quote(d.step) + ",dispatch=" + std::to_string(t),
                                ok ? "int:" + std::to_string(answer) : "closed");
        if (ok) link.close();
    }
    // 1: the machines are the step's (stored or started); anything else
    // frees them, and the step is tried again after the interval.
    const int given = ok && answer == 1 ? 1 : -1;
    cm_.withCore([&](CmScheduler& core) { core.startAnswered(d.step, given, time(nullptr)); });
    return given == 1;
}

// ---- other clusters' requests --------------------------------------------------------------

bool CmScaleAcross::clusterStepReport(const std::string& schedd, int code, const std::string& stepId) {
    // Another cluster's report as the step report of this cluster's schedd
    // would be: Rejected, Running, Removed, Vacated, Completed, Pending.
    static const std::map<int, int> local = {{174, 12}, {175, 9}, {176, 8}, {177, 12}, {178, 10}, {179, 114}};
    auto it = local.find(code);
    if (it == local.end()) return false;
    bool freed = false;
    const bool known = cm_.withCore([&](CmScheduler& core) {
        CmStep* s = core.step(stepId);
        // A report counts only for a scale-across step kept under the schedd that sent it, so one
        // cluster's schedd cannot change another's steps by naming their ids.
        if (!s || !s->scaleAcross || !sameMachine(s->schedd, schedd)) return false;
        // The pointer `s` is not used past this call. The step is looked up again below, which
        // also covers a step that is gone after its report.
        core.report(it->second, stepId, "", &freed);
        // A step given back waits one interval before its machines go again.
        if (CmStep* again = core.step(stepId); again && again->state == CmStep::IDLE)
            again->notBefore = time(nullptr) + core.retryInterval();
        return true;
    });
    // The scheduler is woken only when machines came free, and only after the core has been left.
    if (freed) cm_.wake();
    return known;
}

// This only logs. The step's state and the record of distributed jobs stay as they are.
void CmScaleAcross::distributeFail(const std::string& stepId, int reason, const std::string& cluster) {
    dprintfx(D_ALWAYS, "%s: Step %s could not be distributed to cluster %s (reason %d).\n", daemon_.program().c_str(),
             stepId.c_str(), cluster.c_str(), reason);
}

// The fetch runs on a thread of its own, so the request that triggered it is not held up by the
// SSL exchange. At most one fetch per schedd runs at a time, and each call also collects the
// threads that have finished since.
void CmScaleAcross::clusterReset(const std::string& schedd) {
    std::list<Refetcher> ended;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stop_) return;
        bool running = false;
        for (auto it = refetchers_.begin(); it != refetchers_.end();) {
            // The successor is taken before the splice, because afterwards `it` belongs to `ended`
            // and stepping on from it would walk the wrong list.
            auto next = std::next(it);
            if (it->done)
                ended.splice(ended.end(), refetchers_, it);
            else if (it->schedd == schedd)
                running = true;
            it = next;
        }
        if (running) {
            dprintfx(D_ALWAYS, "%s: The jobs of %s are being fetched already.\n", daemon_.program().c_str(),
                     schedd.c_str());
        } else {
            // The entry is put into the list first, so that the thread gets an address that stays
            // fixed. lock_ is held until `thread` is assigned, and the new thread needs it to set
            // `done`, so nobody can see a finished entry without its thread.
            refetchers_.push_back(Refetcher{schedd, std::thread(), false});
            Refetcher* me = &refetchers_.back();
            me->thread = std::thread([this, me, schedd] {
                refetch(schedd);
                std::lock_guard<std::mutex> g2(lock_);
                me->done = true;
            });
        }
    }
    // Joined after lock_ is released: a thread sets `done` while it still holds lock_, and on
    // stopping it must never find a joiner blocking it.
    for (Refetcher& r : ended)
        if (r.thread.joinable()) r.thread.join();
}

// Fetches the jobs that concern this cluster (181) and then sends 182 on the same connection. Only
// the first exchange decides whether the steps are taken over; a failed 182 is just recorded. When
// the fetch fails, the core keeps what it had.
void CmScaleAcross::refetch(const std::string& schedd) {
    std::vector<CmStep> steps;
    CmRemoteJobList list;
    std::string why;
    bool ok = false;
    CmSslLink link;
    if (link.open(set_.sslDirectory, schedd, set_.sslPort, set_.timeoutMs, &why)) {
        TqStream& s = link.stream();
        tqwire::setTimeoutMs(s, set_.timeoutMs);
        string c(set_.local.c_str());
        // The steps are gathered in a local list while the jobs are read, so a list that breaks
        // off halfway never reaches the core.
        ok = tqwire::writeHeader(s, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, 181), tqAnnouncedVersion()) && s.route(c) &&
             s.endofrecord(TRUE) && cmReadRemoteJobList(s, &list, &why, [&](Job& j) {
                 for (CmStep& st : cmStepsOfJob(j)) steps.push_back(std::move(st));
             });
        daemon_.recorder().line("out", 181, "RemoteSendAllJobs", schedd, "string=" + PeerRecorder::quote(set_.local),
                                ok ? cmRenderRemoteJobList(list) : "closed");
        int enabled = 0;
        const bool on = ok &&
                        tqwire::writeHeader(s, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, 182), tqAnnouncedVersion()) &&
                        s.endofrecord(TRUE) && cmReadIntAnswer(s, &enabled);
        if (ok)
            daemon_.recorder().line("out", 182, "RemoteEnableNegotiatorQueue", schedd, "",
                                    on ? "int:" + std::to_string(enabled) : "closed");
        if (on) link.close();
    } else {
        daemon_.recorder().line("out", 181, "RemoteSendAllJobs", schedd, "string=" + PeerRecorder::quote(set_.local),
                                "closed");
    }
    if (ok) {
        // Only the distributed copies this cluster takes part in.
        std::vector<CmStep> kept;
        // A step must have the REMOTE role and belong to the very schedd that was asked, so a
        // schedd cannot bring in steps under another one's name.
        for (CmStep& st : steps)
            if (cmScaleAcrossRole(st, set_, &why) == CmSaRole::REMOTE && sameMachine(st.jobSchedd, schedd))
                kept.push_back(std::move(st));
        // An empty list is handed over as well: after a fetch that went well, it says that nothing
        // of this schedd concerns this cluster.
        cm_.withCore([&](CmScheduler& core) { core.resetSchedd(schedd, std::move(kept)); });
        cm_.wake();
    } else {
        dprintfx(D_ALWAYS, "%s: The jobs of %s that concern cluster %s could not be fetched: %s.\n",
                 daemon_.program().c_str(), schedd.c_str(), set_.local.c_str(), why.c_str());
    }
}

// ---- the probe -------------------------------------------------------------------------------

void CmScaleAcross::probeOnce() {
    // The clusters that started scale-across steps of this cluster's jobs
    // use, and those found down (to see them come back).
    std::set<std::string> used;
    // The names are gathered in one hold of the core and the probing is done outside it, since
    // each unreachable host can cost up to the probe timeout. The set may contain this cluster
    // too, but only the remotes are walked below.
    cm_.withCore([&](CmScheduler& core) {
        std::string why;
        for (const auto& [id, s] : core.steps())
            if (s.state != CmStep::IDLE && cmScaleAcrossRole(s, set_, &why) == CmSaRole::HOME)
                used.insert(s.clusters.begin(), s.clusters.end());
    });
    for (const CmRemoteCluster& r : set_.remotes) {
        {
            std::lock_guard<std::mutex> g(lock_);
            // A cluster passed over here is not probed at all, so its count of misses stays where
            // it was until a started step uses it again.
            if (!used.count(r.name) && !probes_.down(r.name)) continue;
        }
        // Reached: an inbound schedd of the cluster answers the handshake on
        // its SSL port with a certificate this cluster authorizes.
        bool reached = false;
        // One host that answers is enough, and the rest are not tried. Without an SSL port no host
        // is tried, and the probe counts as missed.
        for (const std::string& h : r.inboundSchedds) {
            std::string why;
            CmSslLink link;
            if (set_.sslPort > 0 && link.open(set_.sslDirectory, h, set_.sslPort, kProbeTimeoutMs, &why)) {
                link.close();
                reached = true;
                break;
            }
        }
        CmClusterProbe::Change change;
        {
            std::lock_guard<std::mutex> g(lock_);
            change = probes_.record(r.name, reached);
        }
        if (change == CmClusterProbe::NONE) continue;
        // The plain schedd port and the request timeout are read afresh for each change, while the
        // probe's own values are those fixed at construction.
        const AutonomousCm::Settings set = cm_.settings();
        if (change == CmClusterProbe::WENT_DOWN) {
            dprintfx(D_ALWAYS, "%s: Cluster %s is down (%d probes missed).\n", daemon_.program().c_str(),
                     r.name.c_str(), set_.probeMisses);
            // The started scale-across steps that use it, by schedd.
            std::map<std::string, std::vector<std::string>> bySchedd;
            // The steps are looked up anew, because the probes took time and the earlier pass kept
            // only cluster names. Grouping them by schedd sends each schedd one message with all
            // its affected steps.
            cm_.withCore([&](CmScheduler& core) {
                std::string why;
                for (const auto& [id, s] : core.steps())
                    if (s.state != CmStep::IDLE && cmScaleAcrossRole(s, set_, &why) == CmSaRole::HOME &&
                        std::find(s.clusters.begin(), s.clusters.end(), r.name) != s.clusters.end())
                        bySchedd[s.schedd].push_back(id);
            });
            for (const auto& [schedd, ids] : bySchedd) {
                const std::vector<PeerItem> items = {PeerItem::str(r.name), PeerItem::list(PeerItem::STRING_LIST, ids)};
                auto res = sendPeerRequest(schedd, set.scheddPort, 187, TQ_KIND_CM, TQ_KIND_SCHEDD, items, true,
                                           set.requestTimeoutMs);
                std::lock_guard<std::mutex> g(res->lock);
                daemon_.recorder().line("out", 187, "ClusterFailure", schedd, renderPeerItems(items), answerText(*res));
                std::lock_guard<std::mutex> g2(lock_);
                // Noted whatever the answer was, so that a schedd whose answer got lost is still
                // told when the cluster comes back.
                failedTold_[r.name].insert(schedd);
            }
        } else {
            dprintfx(D_ALWAYS, "%s: Cluster %s is reached again.\n", daemon_.program().c_str(), r.name.c_str());
            std::set<std::string> told;
            {
                std::lock_guard<std::mutex> g(lock_);
                // The swap empties the entry, so each schedd is told once per recovery. It also
                // lets the requests below run without lock_.
                told.swap(failedTold_[r.name]);
            }
            for (const std::string& schedd : told) {
                const std::vector<PeerItem> items = {PeerItem::integer(1),
                                                     PeerItem::list(PeerItem::STRING_LIST, {r.name})};
                auto res = sendPeerRequest(schedd, set.scheddPort, 116, TQ_KIND_CM, TQ_KIND_SCHEDD, items, true,
                                           set.requestTimeoutMs);
                std::lock_guard<std::mutex> g(res->lock);
                daemon_.recorder().line("out", 116, "RefetchJobsTx", schedd, renderPeerItems(items), answerText(*res));
            }
            cm_.wake(); // the steps that waited for it
        }
    }
}

void CmScaleAcross::forgetEndedJobs() {
    // The core's steps and the record are looked at in one hold of the
    // core, so that a job distributed meanwhile is never taken for ended.
    cm_.withCore([&](CmScheduler& core) {
        // Jobs are counted by their steps: a job stays recorded as long as the core holds at least
        // one step of it. The caller must not hold lock_.
        std::set<std::string> living;
        for (const auto& [id, s] : core.steps()) living.insert(s.jobId);
        std::lock_guard<std::mutex> g(lock_);
        distributed_.prune(living);
    });
}

bool CmScaleAcross::remembersDistribution(const std::string& jobId) const {
    std::lock_guard<std::mutex> g(lock_);
    return distributed_.contains(jobId);
}

void CmScaleAcross::loop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> g(lock_);
            // The wait comes before the work, so the first probe runs one interval after the
            // start. The minimum of one second keeps a setting of 0 from turning the loop into a
            // spin, and the condition on stop_ covers a stop set before the wait began.
            cv_.wait_for(g, std::chrono::seconds(std::max(1, set_.probeSeconds)), [this] { return stop_; });
            if (stop_) return;
        }
        forgetEndedJobs();
        probeOnce();
    }
}

// ---- the rows -------------------------------------------------------------------------------

namespace {

// Null both when the daemon has no autonomous central manager and when that manager has no
// scale-across part; the two are not told apart.
CmScaleAcross* saOf(PeerDaemon& d) {
    AutonomousCm* cm = NegotiatorStandIn::autonomousOf(&d);
    return cm ? cm->scaleAcross() : nullptr;
}

void refused(PeerDaemon& d, int code, Machine* peer, const char* why) {
    dprintfx(D_ALWAYS, "%s: Request %d from %s refused: %s; ignored.\n", d.program().c_str(), code,
             PeerDaemon::peerName(peer).c_str(), why);
}

// Who may send another cluster's request: a schedd of a configured remote
// cluster, or (DistributeFail) also a schedd of this cluster.
enum class ClusterSenders { REMOTE_SCHEDDS, ALSO_OWN_SCHEDDS };

// The admission of another cluster's request (174-180, 183): this cluster's
// scale-across part when the sender may send it, else null with the refusal
// logged.  The sender is the connection's host (its address, never the
// body), matched against the configured schedd lists; that a daemon sent it
// PeerInbound proved before (the seal with the cluster key where it is
// held).
CmScaleAcross* admittedClusterRequest(PeerDaemon& d, int code, Machine* peer, ClusterSenders who) {
    CmScaleAcross* sa = saOf(d);
    if (!sa) {
        refused(d, code, peer, "this cluster is in no multi-cluster setup");
        return nullptr;
    }
    // Remote schedds are tested first, since they may send every request admitted here. This
    // cluster's own schedds pass only where the row asks for it.
    if (!sa->remoteClusterOf(peer).empty()) return sa;
    if (who == ClusterSenders::ALSO_OWN_SCHEDDS) {
        AutonomousCm* cm = NegotiatorStandIn::autonomousOf(&d);
        if (cm && cm->fromSchedd(peer)) return sa;
        refused(d, code, peer, "only a schedd of this cluster or of a configured remote cluster may send it");
    } else {
        refused(d, code, peer, "only a schedd of a configured remote cluster may send it");
    }
    return nullptr;
}

// 174-179: the step id, the dispatch time, the rest read through.
class CmClusterStepReportIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    // The dispatch time has to be read to get through the body, but it is not used further.
    bool decodeItems(TqStream& s, std::string& items) override {
        int dispatch = 0;
        return peerReadStepReport(s, items, &step_, &dispatch);
    }
    // The answer is 1 even when the report is refused or its step is unknown; the difference shows
    // only in this daemon's log. The schedd's name is that of the connection's peer, since the
    // body names only the step.
    std::optional<int> answerFor(PeerDaemon& d, int code) override {
        CmScaleAcross* sa = admittedClusterRequest(d, code, peer(), ClusterSenders::REMOTE_SCHEDDS);
        if (sa && !sa->clusterStepReport(PeerDaemon::peerName(peer()), code, step_)) {
            dprintfx(D_ALWAYS, "%s: Report %d of step %s from %s: no such scale-across step of that schedd; ignored.\n",
                     d.program().c_str(), code, step_.c_str(), PeerDaemon::peerName(peer()).c_str());
        }
        return 1;
    }
    std::string step_;
};

// 180: empty, no answer.
class CmClusterResetIn : public PeerEmptyIn {
public:
    using PeerEmptyIn::PeerEmptyIn;

protected:
    std::optional<int> answerFor(PeerDaemon&, int) override { return std::nullopt; }
    // With no answer to give, the sender is checked here instead of in answerFor. A refused reset
    // is logged and starts no fetch.
    void answered(PeerDaemon& d) override {
        if (CmScaleAcross* sa = admittedClusterRequest(d, 180, peer(), ClusterSenders::REMOTE_SCHEDDS))
            sa->clusterReset(PeerDaemon::peerName(peer()));
    }
};

// 183: the step id (an element), the reason, the cluster (an element).
class CmDistributeFailIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    // A string over 1024 bytes fails the decoding just as a broken stream does, so what goes on to
    // the log and the record is bounded.
    static bool readString(TqStream& s, std::string* out) {
        string v;
        if (!s.route(v)) return false;
        *out = v.c_str();
        return out->size() <= 1024;
    }
    // The order of the reads is the order on the wire. The first one that fails ends the decoding,
    // and `items` is then left unset.
    bool decodeItems(TqStream& s, std::string& items) override {
        if (!readString(s, &step_) || !s.route(reason_) || !readString(s, &cluster_)) return false;
        items = "step=" + PeerRecorder::quote(step_) + ",reason=" + std::to_string(reason_) +
                ",cluster=" + PeerRecorder::quote(cluster_);
        return true;
    }
    // This cluster's own schedds are admitted as well as remote ones. As with the step reports,
    // the answer is 1 whether or not the sender was admitted.
    std::optional<int> answerFor(PeerDaemon& d, int code) override {
        if (CmScaleAcross* sa = admittedClusterRequest(d, code, peer(), ClusterSenders::ALSO_OWN_SCHEDDS))
            sa->distributeFail(step_, reason_, cluster_);
        return 1;
    }
    std::string step_, cluster_;
    int reason_ = 0;
};

} // namespace

void cmSetScaleAcrossRows(CommandTable& t) {
    // One handler serves all six reports. The code it was called with reaches clusterStepReport,
    // whose table turns it into the local report, so a code added here needs an entry there too.
    for (int code : {174, 175, 176, 177, 178, 179})
        t.set(code, "ClusterStepReport", &CommandDriver<CmClusterStepReportIn>::run);
    t.set(180, "ClusterReset", &CommandDriver<CmClusterResetIn>::run);
    t.set(183, "DistributeFail", &CommandDriver<CmDistributeFailIn>::run);
}
