// Jobs and their multi-cluster record.
//
// A job holds one reference on each of its steps.  Daemons with their own
// job class install its maker in Job::_allocFcn.
#pragma once

#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/log/dprintf.h"

class ClusterInfo : public TqTableRecord<ClusterInfo, TQ_TYPE_CLUSTER_INFO> {
public:
    static ClusterInfo* createNew() { return new ClusterInfo; }
    static std::span<const TqField<ClusterInfo>> fieldTable();
    // The first entry of the host list.
    string submittingHost() const { return hostList.size() > 0 ? hostList[0] : string(); }

    string schedulingCluster;
    string submittingCluster;
    string sendingCluster;
    string requestedCluster;
    string cmdCluster;
    string cmdHost;
    string sendingScheddHost;
    string originScheddHost;
    string submittingUser;
    int metricRequest = 0;
    int moved = 0;
    Vector<string> clusterList{0, 5};
    Vector<string> sendingScheddHosts{0, 5};
    Vector<string> receivingScheddHosts{0, 5};
    Vector<string> hostList{0, 5};
    // The schedd's own note of a job it sends to another cluster, kept in
    // its job queue only (never sent): 0 none, 1 stored to be sent, 2
    // handed over to the schedd `handedOverTo` (its second answer was 1).
    int transfer = 0;
    string handedOverTo;
    // The receiving schedd's note of a job from another cluster, kept in its
    // job queue only (never sent): 0 none (the reception ended), 1 stored
    // before its second answer, with its cluster input files and the last
    // checks still to come, 2 its cluster input files are in.
    int reception = 0;
    // The forwarding schedd's note of a move it sent on for another schedd
    // of its cluster, kept in its job queue only (never sent): 1 once the
    // answer that settles the move came, with its return code, until the
    // schedd that holds the job has been told.
    int moveAnswered = 0;
    int moveOutcome = 0;
    // Not stored: the job is sent again after a restart of its schedd.
    bool resent = false;
};

class Job : public Context {
public:
    using AllocFcn = Job* (*)();
    static AllocFcn _allocFcn;
    static Job* defaultAlloc() { return new Job; }
    static Job* allocate() { return _allocFcn ? _allocFcn() : defaultAlloc(); }

    Job();
    ~Job() override;
    int sub_type() const override { return TQ_TYPE_JOB; }

    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(TQ_Specification id, Element* e) override;
    int get_ref(const char* tag) override;
    int rel_ref(const char* tag) override;
    // Gives a reference back without deleting the job at 0: for handing a
    // freshly built job over to a new owner with a count of 0.
    int rel_ref_keep(const char* tag);

    // Credentials (any record): the job keeps one reference on each.
    template <class C>
    void credential(C& c) {
        setCred(credential_, static_cast<Context&>(c), TQ_FUNC);
    }
    template <class C>
    void submittingCredential(C& c) {
        setCred(submittingCredential_, static_cast<Context&>(c), TQ_FUNC);
    }
    Context* credential() const { return credential_; }
    Context* submittingCredential() const { return submittingCredential_; }

    // Steps: the job takes a reference on each step it is given.
    void addStep(Step* s);
    void removeStep(Step* s); // drops the job's reference
    UiList<Step>& steps() { return steps_; }
    Step* getFirstJobStep(UiList<Step>::cursor_t& cur) {
        cur = nullptr;
        return steps_.next(cur);
    }
    Step* getNextJobStep(UiList<Step>::cursor_t& cur) { return steps_.next(cur); }
    Step* stepAt(int index);

    ClusterInfo* clusterInfo() const { return clusterInfo_; }
    void clusterInfo(ClusterInfo* ci); // the job takes it over (one reference)

    const CompactString& id() const { return id_; }
    void id(const string& v) { id_ = v; }

    int number = 0;
    int jobQueueKey = 0;
    CompactString schedulerId;
    CompactString name;
    int kind = 0;
    int apiPort = 0;
    int apiFlag = 0;
    CompactString submitHost;
    time_t submitTime = 0;
    CompactString submitDir;
    Vector<string> executables{0, 5};
    CompactString returnHost;
    int returnPort = 0;
    CompactString owner;
    CompactString group;
    int uid = -1;
    int gid = -1;
    long long flags64 = 0;
    // Proof of the owner from a submitter on another machine (a MUNGE
    // credential over the job as submitted); never stored, cleared once
    // checked.
    CompactString authenticity;
    // The schedd that manages the job, as the resource manager learned it
    // from the schedd's events; kept in memory only, never routed.
    CompactString scheddHost;
    // Cluster files (cluster_input_file, cluster_output_file), as pairs at
    // the same index: an input file is copied from its path on the
    // submitting cluster (From) to its path where the job runs (To); an
    // output file goes back from where the job ran (From) to the
    // submitting cluster (To).  Empty lists: none.
    Vector<string> clusterInputFrom{0, 5};
    Vector<string> clusterInputTo{0, 5};
    Vector<string> clusterOutputFrom{0, 5};
    Vector<string> clusterOutputTo{0, 5};
    int clusterInputCount() const { return clusterInputFrom.size(); }
    int clusterOutputCount() const { return clusterOutputFrom.size(); }

    static std::span<const TqField<Job>> fieldTable();
    static std::span<const TqField<Job>> clusterFileTable();
    // Steps are routed with the job except into the job queue, which keeps
    // each step in a record of its own.
    static bool routesSteps(TqStream& s);

    // The most steps a job decoded on this thread may hold, looked at before
    // any step is read; a job announcing more fails to decode.  While a
    // StepDecodeLimit lives on the thread its bound holds, else the list
    // bound of every record.
    class StepDecodeLimit {
    public:
        explicit StepDecodeLimit(int most);
        ~StepDecodeLimit();
        StepDecodeLimit(const StepDecodeLimit&) = delete;
        StepDecodeLimit& operator=(const StepDecodeLimit&) = delete;
        // The step count of the last job refused for its count on this thread
        // since the innermost bound was set (0: none), for the refusal's
        // message.
        static int refusedCount();

    private:
        int before_;
    };

protected:
    void setCred(Context*& slot, Context& c, const char* tag);

    CompactString id_;
    ClusterInfo* clusterInfo_ = nullptr;
    Context* credential_ = nullptr;
    Context* submittingCredential_ = nullptr;
    UiList<Step> steps_;
};

// Registers the makers of the job model records with the context factory
// (once; every constructor of Job and Step makes sure of it).
void tq_job_model_init();
