// The autonomous central manager in a multi-cluster setup with scale-across
// steps (automatic mode): every cluster runs its own central manager, and
// each plays its own cluster's part.
//
// - The central manager of the job's cluster (the job came from a schedd of
//   this cluster): a scale-across step is not started as a local step.  The
//   job goes to the other clusters of its list (DistributeJob, 173, once per
//   job while it lives: CmDistributedJobs); once the pass has placed the
//   step on this cluster's machines, the start order (ScaleAcrossDispatch,
//   110) names the clusters that take part, and this cluster's own report
//   (LocalResourcesTx, 109) follows when the step lists this cluster.  Both
//   on the schedd's plain port.
// - The central manager of another cluster (the job is a distributed copy
//   from an inbound schedd of this cluster; its sending cluster is another
//   one): once placed, the step's job map (SendJobMapCmd, 108) and its
//   machines (109) go to the job's schedd over SSL with this cluster's
//   certificate (CmSslLink, CmMultiCluster.h).
// - One dispatch time without talking: the step's job's queue date (its
//   submit time) as a 32-bit integer, the same at every central manager.
// - Cluster failure: the job cluster's central manager probes each remote
//   cluster that its started scale-across steps use (and each it found
//   down): an SSL handshake with one of its inbound schedds on their SSL
//   port, every interval.  After the given number of misses in a row it is
//   down: ClusterFailure (187) to each schedd with steps that use it, naming
//   their ids.  Reached again: RefetchJobsTx (116) to the same schedds.
//   While a cluster of a step is down the step is not dispatched.
// - Other clusters' requests (174-180, 183) count only from a schedd of a
//   configured remote cluster (183 also from a schedd of this cluster, which
//   is the one that sends it); their steps' reports change only the steps of
//   that schedd's jobs, and the reset 180 fetches the jobs of that schedd
//   that concern this cluster again (181, 182 over SSL), as a ScheddReset
//   does for a schedd of this cluster.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/ConfigSegment.h"
#include "peers/lib/CmScheduler.h"
#include "tqrapi/netproc/CommandTable.h"

class AutonomousCm;
class Job;
class Machine;
class PeerDaemon;

// What the configuration says of the multi-cluster setup, as the central
// manager needs it.
struct CmRemoteCluster {
    std::string name;
    std::vector<std::string> centralManagers;
    std::vector<std::string> schedds;        // schedd_list
    std::vector<std::string> inboundSchedds; // inbound_schedd_list, else schedd_list
};

struct CmScaleAcrossSettings {
    bool on = false;   // multicluster = true and a local mcluster stanza
    std::string local; // this cluster's name (the mcluster stanza with LOCAL = true)
    std::vector<CmRemoteCluster> remotes;
    int sslPort = 0; // SCHEDD_SSL_PORT of the other clusters' schedds
    std::string sslDirectory;
    int probeSeconds = 10; // the cluster probe's interval
    int probeMisses = 3;   // misses in a row until a cluster is down
    // A request's answer (the schedd's handler may wait for the job while
    // its copies go out).
    int timeoutMs = 30000;

    const CmRemoteCluster* remote(const std::string& name) const;
    // The configured remote cluster whose schedd_list (or inbound list)
    // names the host, or null.
    const CmRemoteCluster* clusterOfSchedd(const std::string& host) const;
};

// The settings of a configuration's stanzas and keywords; `on` false when
// there is no multi-cluster setup (the central manager stays as it is).
CmScaleAcrossSettings cmScaleAcrossSettingsFrom(const TqStanzaSet& stanzas, const TqKeyLookup& get);
// The probe's interval and misses given on the command line (0: the
// default); Talvo_negotiator --cluster-probe-interval N --cluster-probe-misses N.
void cmSetClusterProbeDefaults(int seconds, int misses);

// ---- the decisions (no sockets) --------------------------------------------------------

enum class CmSaRole {
    LOCAL_STEP, // not a scale-across step: scheduled as C2 does
    HOME,       // a scale-across step of a job of this cluster
    REMOTE,     // a distributed copy of another cluster's job
    UNUSABLE    // a scale-across step that cannot be placed (logged)
};
// The role of a step for this cluster; *why says why a step is unusable.
CmSaRole cmScaleAcrossRole(const CmStep& s, const CmScaleAcrossSettings& set, std::string* why);
// The clusters DistributeJob names: the step's clusters other than this one
// (each once, in the step's order).
std::vector<std::string> cmDistributionTargets(const CmStep& s, const std::string& local);
// The clusters the start order names: every cluster of the step's list.
std::vector<std::string> cmDispatchClusters(const CmStep& s);
// The dispatch time every central manager names for the step.
int cmScaleAcrossDispatchTime(const CmStep& s);

// The probe's count of one remote cluster's misses in a row.
class CmClusterProbe {
public:
    enum Change { NONE, WENT_DOWN, CAME_UP };
    explicit CmClusterProbe(int misses = 3) : misses_(misses > 0 ? misses : 1) {}
    // One probe of the cluster: whether it was reached.
    Change record(const std::string& cluster, bool reached);
    bool down(const std::string& cluster) const;

private:
    struct State {
        int misses = 0;
        bool down = false;
    };
    int misses_;
    std::map<std::string, State> states_;
};

// The jobs whose DistributeJob (173) was answered 0, so that each goes out
// once while the job lives: an entry goes when the job has left the
// central manager (prune), and past the cap the oldest are forgotten first.
class CmDistributedJobs {
public:
    static constexpr size_t kDefaultCap = 16384;
    explicit CmDistributedJobs(size_t cap = kDefaultCap) : cap_(cap > 0 ? cap : 1) {}
    bool contains(const std::string& job) const { return index_.count(job) > 0; }
    bool full() const { return order_.size() >= cap_; }
    size_t size() const { return order_.size(); }
    // Records the job (again: nothing changes); answers how many of the
    // oldest were forgotten to stay within the cap.
    size_t add(const std::string& job);
    // Forgets every job `living` does not hold; answers how many.
    size_t prune(const std::set<std::string>& living);

private:
    size_t cap_;
    std::list<std::string> order_; // oldest first
    std::map<std::string, std::list<std::string>::iterator> index_;
};

// A step as the central manager decodes it (every step of this process
// once the mode is on): it keeps the names of the step's clusters that the
// schedd's job list carries (the clusters with a job map), which the
// library's step drops.
void cmInstallClusterStepAllocator();
// The clusters a decoded step carried; empty for another step.
std::vector<std::string> cmDecodedStepClusters(void* step);

// ---- the central manager's part ---------------------------------------------------------

class CmScaleAcross {
public:
    CmScaleAcross(AutonomousCm& cm, PeerDaemon& daemon, CmScaleAcrossSettings set);
    ~CmScaleAcross();

    const CmScaleAcrossSettings& settings() const { return set_; }
    void start(); // the probe thread
    void stop();

    // The schedd a job's steps are kept for: a distributed copy's steps
    // belong to the job's schedd in the sending cluster (its reports come
    // from there), any other job's to the schedd that sent it.
    std::string keeperOf(const std::string& schedd, const std::vector<CmStep>& steps) const;
    // A pass's decision: true when it was a scale-across step's and was
    // carried out here (AutonomousCm then sends nothing for it).  `scheddPort`
    // is this cluster's schedds' stream port.
    bool takeDecision(const CmScheduler::Decision& d, int scheddPort, int timeoutMs);
    // One round of the probe (the probe thread; tests).
    void probeOnce();
    // Forgets the distributions of the jobs that left the central manager
    // (none of their steps is held any more): at every round of the probe
    // thread and when the record is full (tests).
    void forgetEndedJobs();
    // Whether the job's distribution is remembered (tests).
    bool remembersDistribution(const std::string& jobId) const;

    // ---- what the handlers report --------------------------------------------------
    // The configured remote cluster whose schedd `peer` is, or "".
    std::string remoteClusterOf(Machine* peer) const;
    // A step report of another cluster's schedd (174-179); false when the
    // step is none of that schedd's jobs here.
    bool clusterStepReport(const std::string& schedd, int code, const std::string& stepId);
    // The reset of another cluster's schedd (180): its jobs that concern
    // this cluster are fetched again (181, 182) on a thread of its own.
    void clusterReset(const std::string& schedd);
    // DistributeFail (183) for the step from `cluster`: logged.
    void distributeFail(const std::string& stepId, int reason, const std::string& cluster);

private:
    bool dispatchHome(const CmStep& s, const CmScheduler::Decision& d, int scheddPort, int timeoutMs);
    bool reportRemote(const CmStep& s, const CmScheduler::Decision& d);
    void refetch(const std::string& schedd);
    void loop();

    AutonomousCm& cm_;
    PeerDaemon& daemon_;
    CmScaleAcrossSettings set_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread probe_;
    CmClusterProbe probes_;
    CmDistributedJobs distributed_;
    // Per remote cluster, the schedds told that it failed (told 116 once
    // it is back).
    std::map<std::string, std::set<std::string>> failedTold_;
    // One fetch per schedd at a time, each on a thread of its own; ended
    // ones are joined at the next reset and at the stop.
    struct Refetcher {
        std::string schedd;
        std::thread thread;
        bool done = false;
    };
    std::list<Refetcher> refetchers_;
};

// The rows of the other clusters' requests (174-180, 183).
void cmSetScaleAcrossRows(CommandTable& t);
