// The schedd's own classes of the job model.
//
// ZmStep, ZmJobStructure/ZmJob and ZmClusterAttribute add what only the
// schedd keeps about a step, a job and the per-cluster state of a step that
// runs in other clusters, and the fields that travel with them under the
// schedd's route words:
//   0x26000000 (job queue)       job flags and move-spool count; a
//                                scale-across step's cluster list; the full
//                                cluster attribute
//   0x23000019 (CM job list)     the clusters that hold a job map, machine
//                                count and initiator total
//   0x2100001F (query answers)   those clusters and their attributes
// install_schedd_allocators() makes the class library build these classes
// whenever it creates or decodes a job, a step or a cluster attribute.
//
// A step's clusters are named by name records (StepMachine: a record whose
// key is its name) until the library carries its multi-cluster record; the
// list compares them by identity as the multi-cluster code expects.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "tqrapi/containers/AttributedList.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/job/ClusterAttribute.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"

class Event;
class RemoteCmdParms;
class ScheddStep;
class Timer;

// The cluster record of a step's cluster list.
using StepClusterObject = StepMachine;

// Per-cluster state of a step: the library's attribute (its machine set)
// with what the schedd keeps of the step in that cluster.
class ZmClusterAttribute : public TqClusterAttribute {
public:
    ZmClusterAttribute() = default;
    ~ZmClusterAttribute() override;
    static ZmClusterAttribute* createNew() { return new ZmClusterAttribute; }

    const char* type_name() const override { return "ZmClusterAttribute"; }
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using Context::fetch;
    int insert(TQ_Specification id, Element* e) override;

    // List support: the key is the cluster's name.
    Element* key() { return Element::allocate_string(mCluster_ ? mCluster_->name : string()); }
    int matches(Element* k);
    int enableRoute() { return 1; }

    // Takes a reference on `c`, gives the previous cluster's back.
    void mCluster(StepClusterObject* c);
    StepClusterObject* mCluster() const { return mCluster_; }

    using Buffer = std::vector<char>;
    void setJobMap(const char* data, size_t len) { jobMapBuffer = std::make_unique<Buffer>(data, data + len); }
    void setCredMap(const char* data, size_t len) { credMapBuffer = std::make_unique<Buffer>(data, data + len); }

    int stepState = 0;
    int dispatchTime = 0;
    // Set once the cluster's central manager reported the machines it gives
    // the step (even none); cleared with the dispatch data.
    int resourcesReceived = 0;
    std::unique_ptr<Buffer> jobMapBuffer;
    std::unique_ptr<Buffer> credMapBuffer;
    // The distributed copy of the step's job for this cluster (the job's
    // schedd, DistributeJob): kept in the job queue only, never sent to
    // another daemon.  A record written before the field reads as none.
    enum CopyState { COPY_NONE = 0, COPY_PENDING = 1, COPY_TAKEN = 2 };
    // COPY_PENDING: queued, its send not ended (a restart queues it again);
    // COPY_TAKEN: the cluster's inbound schedd took it (the read-back keeps
    // the cluster in the step until its job map comes).
    int copyState = COPY_NONE;

private:
    StepClusterObject* mCluster_ = nullptr;
};

using StepClusterList = AttributedList<StepClusterObject, ZmClusterAttribute>;

struct ZmStepVip;

class ZmStep : public Step {
public:
    using cursor_t = StepClusterList::cursor_t;

    ZmStep() = default;
    ~ZmStep() override;
    static Step* createZmStep() { return new ZmStep; }

    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;
    void generateMachineList() override;
    void removeDispatchData() override;

    bool isScaleAcross();

    // ---- the step's clusters ----
    StepClusterList& getStepClusters();
    StepClusterList* stepClusterList() const { return stepClusters_; }
    StepClusterObject* firstStepCluster(cursor_t& cur);
    StepClusterObject* nextStepCluster(cursor_t& cur);
    ZmClusterAttribute* clusterAttribute(cursor_t& cur);
    StepClusterObject* stepCluster(const string& name, cursor_t& cur);
    void addStepCluster(StepClusterObject* c);
    void addStepClusters(std::vector<StepClusterObject*>& cs);
    void removeStepCluster(const string& name);
    void removeStepCluster(StepClusterObject* c);
    void removeStepClusters(std::vector<string>& names);
    void removeAllStepClusters();
    // Keeps only the clusters that hold a job map or whose distributed copy
    // is pending or taken (ZmClusterAttribute::copyState).
    void prepareStepClusters();
    void markClusterStates(int state);

    // Machine names that start orders fan out to, one inner vector per cluster
    // (scale-across) or all in the first.
    void getStartdNodes(std::vector<std::vector<string>>& nodes);
    bool matchingDispatchTimes();

    void incrementMoveSpoolMachineCount();
    void decrementMoveSpoolMachineCount();
    // Cancels the scale-across timer when the step has one.
    void cancelSATimer();
    // Arms the step's scale-across timer for the daemon's wait (seconds)
    // and starts the thread that acts when it runs out, with one step
    // reference on `record`.  Nothing when no wait is set.
    void startSATimer(ScheddStep* record);
    static void scaleAcrossTimerThread(void* record);
    void scaleAcrossTimer(ScheddStep* record);
    // What the timer asks of the daemon: the wait and the vacate of a step
    // whose clusters did not all report in time (unset: none and nothing).
    struct ScaleAcrossTimerHooks {
        std::function<int()> waitSeconds;
        std::function<void(ScheddStep*)> vacate;
    };
    static ScaleAcrossTimerHooks& saTimerHooks();
    // Puts the master task's machine first in the machine list and the
    // cluster that supplies it first in the cluster list.
    void moveMasterMachineToFront();

    // (Pointers and texts, then the 4-byte fields, then the flags: no padding
    // between them, one step per queued job step.)
    Event* saTimerEvent = nullptr;
    Timer* saTimer = nullptr;
    CompactString vip;
    CompactString interface_name;
    time_t lastHoldTime = 0; // the last hold time (kept by the state changes)
    int movespool_machine_count = 0;
    int pendingCompletionState = COMPLETED;
    // Kept by the state changes: a copy of the state set at every change, and
    // whether the step's job is in the job history file.
    int stateCopy = IDLE;
    int historyWritten = 0;
    // How often the step became Running since it was read, and the number of
    // networks its startds reported when it did (-1 unknown).
    int runCount = 0;
    int numberOfNetworks = -1;
    bool ckptOrderFlag = false;
    bool ckptAbortFlag = false;
    bool completionPending = false;
    bool ckptActiveFlag = false;
    bool vacateFlag = false; // vacate after the checkpoint
    bool vacateOnCompletion = false;
    // The step's vacate was one with hold (its vacate-and-hold flag was
    // set): the central manager hears it with the Vacated report.
    bool heldAfterVacate = false;
    bool vipReleased = true;
    // The checkpoint product's addresses of an Ombrigrid step (schedd/ckpt/).
    std::shared_ptr<ZmStepVip> vipInfo;
    // The checkpoint order under way (set when an order is accepted, kept
    // until its end, its start failure or its failed delivery): the port of
    // the requester that waits for the results (-1: nobody) and its host,
    // the order's type, the machine it came from; the marks that say what
    // becomes of the step once the checkpoint is over; and whether the
    // central manager waits for the result.
    int ckptPort = -1;
    int ckptType = 0;
    CompactString ckptHost;
    CompactString ckptOrigin;
    bool ckptHoldMark = false;
    bool removeAfterCkpt = false;
    bool cmWaitsForCkpt = false;
    // The remote command parameters of an order that came from another
    // cluster (a copy, one reference held; null otherwise): its results go
    // to that cluster's schedd.  Not written to the job queue.
    RemoteCmdParms* ckptRemote = nullptr;

private:
    void removeAssociation(StepClusterList::cursor_t cur);
    StepClusterList* stepClusters_ = nullptr;
};

class ZmJobStructure : public Job {
public:
    ZmJobStructure() = default;
    ~ZmJobStructure() override;

    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using Job::fetch;
    int insert(TQ_Specification id, Element* e) override;

    void incrementMoveSpoolStepCount();
    void decrementMoveSpoolStepCount();

    // The job's own read/write lock (the record's first semaphore).
    Semaphore& jobLock() { return lock_sem(); }

    // 2: cluster input files held in the spool, 4: output files held; with 1
    // a change of these bits is written back to the job queue at once.
    long long jobFlags = 0;
    int movespool_step_count = 0;
    int moveSpoolApiPort = 0;
    CompactString moveSpoolApiHost;
};

class ZmJob : public ZmJobStructure {
public:
    ZmJob() = default;
    ~ZmJob() override;
    static Job* createZmJob() { return new ZmJob; }

    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using Job::fetch;
    int insert(TQ_Specification id, Element* e) override;

    // 1 when some step asks for a notification other than 1 and 3.
    int jobNotification();
};

// Installs the makers of ZmJob, ZmStep, ZmClusterAttribute and ScheddMachine
// into the class library; the daemon calls it at construction.  Idempotent.
void install_schedd_allocators();
// Puts the library's own makers back (tests, daemon teardown).
void remove_schedd_allocators();
