// Scale-across steps and the state of the other clusters.
//
// A scale-across step runs over machines of several clusters at once.  The
// central manager of this cluster distributes its job to the participating
// clusters (DistributeJob, 173); each participating cluster's central
// manager hands this schedd the step's job and credential maps in its
// cluster (SendJobMap, 108) and the machines it gives the step
// (LocalResources, 109); the start order (ScaleAcrossDispatch, 110) names
// the clusters that take part.  The step starts once every remaining
// cluster has reported at least one machine and every report carries the
// step's own dispatch time; until then the step's scale-across timer runs,
// and a step whose reports do not all come in time is vacated.
//
// The central manager also reports a cluster that failed (ClusterFailure,
// 187: the cluster is marked down and the named steps are vacated on a
// thread of their own) and clusters that are up again (RefetchJobs, 116:
// the clusters are marked up, contact with a central manager that was down
// is asked for, and a reset (180) goes to the central managers whose flags
// call for one).
//
// Locks: every operation here runs under the global control lock of its
// request; the step operations hold the step's write lock (taken by their
// caller or here, as each says).  The vacate thread and the scale-across
// timer take the step locks themselves, one step at a time.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqstring.h"

class Job;
class OutboundTransAction;
class ScheddJob;
class SubmitRemoteJobOutboundTransaction;
class ScheddStep;
class TqMachine;
class TqStream;
class ZmStep;

// What the scale-across code asks of the daemon.
class ScaleAcrossHost {
public:
    virtual ~ScaleAcrossHost() = default;
    // The step's record with one reference for the caller, or null.
    virtual ScheddStep* findStep(const std::string& id, const char* tag) = 0;
    // The job's record with one reference for the caller, or null.
    virtual ScheddJob* findJob(const std::string& id) = 0;
    // The step start of a step whose machines are all known (1 started).
    virtual int initiateStepStart(ScheddStep* record, ZmStep* step) = 0;
    virtual void vacateStep(ScheddStep* record) = 0;
    // The step's state to the local central manager (cluster null) or to
    // that cluster's central manager.
    virtual void tellCM(ScheddStep* record, int state, const std::string* cluster) = 0;
    // The step written back to the job queue.
    virtual void storeStep(ZmStep* step) = 0;
    // The local multi-cluster name (empty: this cluster takes part in no
    // setup) and the configured remote clusters.
    virtual std::string localClusterName() = 0;
    virtual std::vector<std::string> remoteClusterNames() = 0;
    virtual bool remoteClusterConfigured(const std::string& name) = 0;
    // The flag word of a remote cluster (TqMCluster), read under its lock;
    // -1 for a cluster that is not configured.
    virtual int clusterFlags(const std::string& name) = 0;
    // Marks a remote cluster up or down; answers whether it was up before
    // (-1: not configured).
    virtual int setClusterUp(const std::string& name, bool up) = 0;
    // Contact with a remote cluster's central manager.
    virtual void requestRemoteCMContact(const std::string& name) = 0;
    // To a remote cluster's central manager, to the local negotiator, to a
    // schedd's multi-cluster queue: the request is the queue's either way.
    virtual int queueCM(const std::string& cluster, OutboundTransAction* tx) = 0;
    virtual int queueNegotiator(OutboundTransAction* tx) = 0;
    virtual int queueToSchedd(TqMachine* schedd, OutboundTransAction* tx) = 0;
    // The inbound schedds of a remote cluster (0 found; ClusterSchedds.h).
    virtual int inboundSchedds(const std::string& cluster, SimpleVector<TqMachine*>& out) = 0;
    // Clears one key of the job queue file.
    virtual void clearJobQueueKey(int key) = 0;
    // Starts a thread (negative: not started).
    virtual int startThread(void (*body)(void*), void* arg, const char* name);
    // The job record and every step of the job written to the job queue and
    // synced (the caller holds the job's write lock): 0, or negative.
    virtual int storeJob(ScheddJob* job) {
        (void)job;
        return 0;
    }
    // Every step record the daemon holds, each with a reference that the
    // caller gives back (rel_stepRef).
    virtual std::vector<ScheddStep*> allSteps(const char* tag) {
        (void)tag;
        return {};
    }
};

// The copies of a job that DistributeJob (173) or a restart prepared, one per
// cluster, each request with one reference of the holder's.  Queued by
// ScheddScaleAcross::queueCopies; what is still here at the destruction is
// dropped (its mark stays, so a restart sends it).
class DistributionCopies {
public:
    DistributionCopies() = default;
    ~DistributionCopies();
    DistributionCopies(const DistributionCopies&) = delete;
    DistributionCopies& operator=(const DistributionCopies&) = delete;

    struct Copy {
        std::string cluster;
        SubmitRemoteJobOutboundTransaction* tx;
    };
    std::vector<Copy> copies;
};

// Whether a step of the job still has a distributed copy pending (its send
// not ended when the schedd stopped).
bool distributionPending(Job& job);
// The clusters whose copy is pending in some step of the job, each once, in
// the steps' order.
std::vector<std::string> pendingCopies(Job& job);

// The largest job map or credential map that SendJobMap takes.
constexpr int kScaleAcrossMaxMapBytes = 4 << 20;

class ScheddScaleAcross {
public:
    explicit ScheddScaleAcross(ScaleAcrossHost& host) : host_(host) {}

    // The start order of a scale-across step (110, and 3 with no cluster
    // list): the caller holds the step's write lock.  Answers the start's
    // result, 1 while it waits for reports, -1 after a dispatch-time
    // mismatch.
    int dispatchScaleAcross(TqStream& s, ScheddStep* record, ZmStep* step, Vector<string>& clusters);
    int startScaleAcrossStep(ScheddStep* record, ZmStep* step);

    // LocalResources (109) from the central manager `peerName`, which
    // speaks for cluster `peerCluster` (proven by its connection; empty for
    // the local central manager, which speaks for the local cluster).  A
    // report for another cluster than the peer's is refused.  Answers 0
    // when a leading field could not be read or the answer not sent.
    int receiveLocalResources(TqStream& s, const std::string& peerName, const std::string& peerCluster);

    // ClusterFailure (187): marks the cluster down and vacates the steps on
    // a thread of its own (which owns `stepIds` from its start).
    void clusterFailure(const std::string& cluster, std::vector<std::string>* stepIds);
    // The vacate thread's work (run on that thread; deletes the list).
    void forceVacates(std::vector<std::string>* stepIds);

    // RefetchJobs (116): flag 1 with the names of the clusters that are up.
    void refetchJobs(int listFlag, const std::vector<std::string>& clusters);

    // DistributeJob (173): 0 distributed, 1 no such job, 2 no cluster
    // record, 3 no multi-cluster setup.  Each cluster that gets a copy is
    // marked "copy pending" in every step, and the job and its steps are
    // written to the job queue (synced) before the call returns.  With
    // `later`, the copies are left there for the caller to queue once the
    // answer is out (queueCopies); without, they are queued at once.
    int distributeJob(const std::string& jobId, const std::vector<std::string>& clusters);
    int distributeJob(const std::string& jobId, const std::vector<std::string>& clusters, DistributionCopies* later);
    // Queues the copies (the job's lock not held); one that cannot be
    // queued loses its mark.
    void queueCopies(DistributionCopies& copies);
    // After a restart: the copies of the job still marked pending are queued
    // again, one per marked cluster; the job is noted as sent again, so that
    // an inbound schedd's answer 3 (it holds the job already) counts as
    // taken.  A cluster no longer configured, or without inbound schedds,
    // gets its DistributeFail (183) as at the distribution, and loses its
    // mark.
    void resumeDistribution(ScheddJob* job);
    // The send of the job's copy to `cluster` ended (the job's lock not
    // held): the pending mark of that cluster goes (to "taken" when the
    // cluster's inbound schedd took the copy) and the steps are rewritten.
    // Nothing for a job gone from this schedd.
    void copyEnded(ScheddJob* job, const std::string& cluster, bool taken);

    // SendJobMap (108) from the central manager of `peerCluster` (empty: the
    // local one): stores the maps with the job's first step.  1 stored,
    // 0 not.  The maps are taken over when stored (set to null).
    int storeJobMaps(const std::string& cluster, const std::string& jobId, std::vector<char>* jobMap, bool hasJobMap,
                     std::vector<char>* credMap, bool hasCredMap);

    void clearJobQueueKey(int key);

    // ---- the machines other clusters gave this schedd's steps -------------
    //
    // Their startds and starters report to this schedd and fetch their
    // step from it (the startd rows' sender rule, ScheddSender::StepMachine).
    // The index only names candidates: a machine counts while its step is
    // running (Pending through the pending ends) and one of the step's
    // other clusters still holds it (not Idle again, not ended or removed,
    // its dispatch data not dropped, its cluster not taken off the step).
    // An entry found stale is dropped.  The index lock is a leaf: it is
    // never held while a tree or step lock is taken.

    // The machines of cluster `cluster` that a report gave step `stepId`
    // (noted under the step's lock; this cluster's own machines are not).
    void noteRemoteStepMachines(const std::string& stepId, const std::string& cluster,
                                const std::vector<std::string>& machines);
    // Whether `name` is such a machine of a running step.  Takes the tree
    // lock and each candidate step's lock (shared), one at a time: the
    // caller holds neither.
    bool isRemoteStepMachine(const std::string& name);
    // The machines every other cluster of the step holds in its part, as
    // the job queue keeps them, noted as a report notes them (the caller
    // holds the step's lock, shared at least).
    void noteStepRemoteMachines(const std::string& stepId, ZmStep& step);
    // The index made again from the steps the daemon holds: after the job
    // queue was read back, and when this object replaced an earlier one.
    // Answers the entries the index holds then.
    size_t rebuildRemoteStepMachines();
    // The entries the index holds (stale ones included until looked at).
    size_t remoteStepMachineEntries();

    ScaleAcrossHost& host() { return host_; }

private:
    static void forceVacatesThread(void* arg);
    // The request that sends the job's copy to `cluster`, or null after a
    // DistributeFail for the first step `firstStepId` (not configured, no
    // inbound schedd).
    SubmitRemoteJobOutboundTransaction* prepareCopy(ScheddJob* job, const std::string& cluster,
                                                    const std::string& firstStepId, const char* fn);
    // Whether the step holds `name` as a machine of another cluster than
    // `local`, and whether it runs.
    enum { kNotHeld, kHeldWaiting, kHeldRunning };
    static int stepHoldsRemoteMachine(ScheddStep* ss, const std::string& name, const std::string& local);

    ScaleAcrossHost& host_;
    std::mutex indexLock_;
    // (machine, step id), machines as the reports named them.
    std::vector<std::pair<std::string, std::string>> remoteMachines_;
};

// The most entries the index keeps: past it the oldest go first (their
// machines are then refused until their step's next report).
constexpr size_t kScaleAcrossMaxRemoteMachines = 65536;

// The cluster a central manager speaks for: the remote cluster whose
// central manager it is, or the local cluster.
std::string scaleAcrossPeerCluster(const std::string& peerCluster, ScaleAcrossHost& host);

// The daemon's scale-across object for the request handlers (null before
// the daemon installed it, and in tests that install none).
ScheddScaleAcross* scheddScaleAcross();
void installScheddScaleAcross(ScheddScaleAcross* sa);
