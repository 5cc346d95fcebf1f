// The cluster metric: a job submitted with `cluster_list = any` leaves the
// choice of its cluster to the installation exit named by CLUSTER_METRIC.
//
// processClusterMetric checks the exit (configured, there, readable and
// executable) and invokeClusterMetric starts one thread for the job, which
// owns one job reference; the thread runs metricProcess: the exit, as the
// administrative user, with {path, job id, cluster count, clusters...},
// each one word of its own.  The first line of its standard output names
// the cluster.  The job's cluster record then holds that one cluster, and
// the job goes towards it (sendTowardsCluster); every failure tells the
// submitter why and ends the job with its spool files.
//
// How the exit's end is read: only an exit with code 0 answers.  An end by
// a signal, a code other than 0, or an exit that is still running at the
// time limit (it is then killed) gives 7288-827.  Its output pipes are read
// together by one poll under that limit, so an exit that writes much to
// either cannot block the thread.
//
// Locks: the cluster record changes under the job's write lock; the exit
// runs without it.
#pragma once

#include <functional>
#include <string>
#include <vector>

class ScheddJob;

class ClusterMetricHost {
public:
    virtual ~ClusterMetricHost() = default;
    // The configured exit ("" none).
    virtual std::string metricPath() = 0;
    // The user the exit runs as ("" the administrative user).
    virtual std::string exitUser() = 0;
    // The most seconds the exit may run.
    virtual int exitTimeoutSeconds() { return 120; }
    virtual std::string localClusterName() = 0;
    // Return data to the job's submitting command (return command type 1).
    virtual void submitReturn(ScheddJob* job, int dataType, int code, int rc, const std::string& text) = 0;
    // The job's spool files go, then the job (no history record).
    virtual void endJob(ScheddJob* job) = 0;
    // Starts `body` on a thread of its own: its index (0 or more), or a
    // negative value when none started (`body` is then not run).
    virtual int startThread(const char* name, std::function<void()> body) = 0;
    // This schedd is an outbound schedd for `cluster`.
    virtual bool amIOutbound(const std::string& cluster) = 0;
    // The job to an inbound schedd of the first cluster of its record: 0
    // queued, else not (the submitter may have been told already).
    virtual int sendRemoteJob(ScheddJob* job, const std::string& requester) = 0;
    // The local outbound schedds for `cluster`, in configured order: 0 and
    // the host names, or nonzero.
    virtual int localOutboundSchedds(const std::string& cluster, std::vector<std::string>& hosts) = 0;
    // A forward request (138) for the job over those schedds, queued to the
    // first; the request owns its own job reference.
    virtual void forwardJob(ScheddJob* job, const std::vector<std::string>& hosts, const std::string& requester) = 0;
};

namespace cluster_metric {

// One run of the exit and what it answered.
struct Outcome {
    bool failed = false; // the run failed (not started, nonzero exit, signal, time limit)
    std::string answer;  // the first line of its output (empty: none)
    std::string report;  // the text for the submitter when the run failed
    int exitCode = 0;    // as logged: a code above 128 counts as negative
};

// Runs the exit for the job `jobId` over `clusters`.
Outcome runExit(ClusterMetricHost& host, const std::string& jobId, const std::vector<std::string>& clusters);

// The choice of `job`'s cluster: 0 when its thread runs (the thread owns
// the job's further handling), 3 when refused with the submitter's text in
// `message` (the caller ends the job).
int processClusterMetric(ClusterMetricHost& host, ScheddJob* job, std::string& message);
// 0 when the thread started with one job reference of its own; 1 not.
int invokeClusterMetric(ClusterMetricHost& host, ScheddJob* job);
// The thread's body: the exit, the choice recorded, the job sent on, or the
// job ended with the submitter told.
void metricProcess(ClusterMetricHost& host, ScheddJob* job);

// A job whose cluster record names `cluster` goes there: through this
// schedd when it is an outbound schedd for that cluster, else forwarded to
// the first of this cluster's outbound schedds for it.  0 on its way; else
// the submitter's text in `message` (7261-256 no outbound schedd, 7261-374
// the send failed) and the job is the caller's to end.
int sendTowardsCluster(ClusterMetricHost& host, ScheddJob* job, const std::string& cluster,
                       const std::string& requester, std::string& message);

} // namespace cluster_metric
