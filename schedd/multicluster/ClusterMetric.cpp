/*
 * Lets an external program choose the cluster of a job and sends the job there.
 * processClusterMetric checks the program on the caller's thread, and invokeClusterMetric takes a
 * job reference and starts a thread that runs metricProcess. That function copies the cluster
 * names under the job's lock, calls runExit without the lock, records the answer under the lock
 * again and hands the job to sendTowardsCluster. Failures before the thread starts go back to the
 * caller as a return code; later ones have no caller to return to and end in failJob.
 */
#include "schedd/multicluster/ClusterMetric.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/support/TalvoProcess.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"

namespace cluster_metric {

namespace {

constexpr uint64_t D_MC = 0x800000000ULL; // the "(QELMOR)" traces
// Serves both as the limit given to the run and as the cut applied to its output before the answer
// is taken from it.
constexpr size_t kAnswerMost = 8192;
const char* const kProcess = "void ZmDaemon::metricProcess(ScheddJob*)";
const char* const kThread = "static void ZmDaemon::metricThread(void*)";
const char* const kPrefix = "tqsubmit: ";
const char* const kExit = "cluster_metric";

// This is the strerror_r that returns the text's address, which need not be buf, so the returned
// pointer is used. Making a std::string of it copies the text before buf goes out of scope.
std::string errnoText(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

std::string textOf(const string& s) { return std::string(s.c_str()); }

// Gives an empty id for a null record or one without a job, so callers can build log and message
// texts before they have checked the job.
std::string jobIdOf(ScheddJob* job) { return job && job->job ? std::string(job->job->id().c_str()) : std::string(); }

// One text for several failures: the exit not started, its run failed, its thread not started, or
// a job without a cluster record. The log lines written beside it tell them apart.
std::string text827(const std::string& jobId) {
    string m;
    dprintfToBuf(m, 0x82, 56, 2,
                 "%s7288-827 The job %s requested %s decision, but an error occurred invoking the %s installation "
                 "exit.\n",
                 kPrefix, jobId.c_str(), kExit, kExit);
    return textOf(m);
}

// The run's failure: the submitter told, the job's spool files and the job
// gone.
void failJob(ClusterMetricHost& host, ScheddJob* job, const std::string& report) {
    // The order matters: submitReturn still needs the job, which endJob takes away. The job must
    // not be used after this function.
    host.submitReturn(job, 1, -1, -1, report);
    host.endJob(job);
}

} // namespace

Outcome runExit(ClusterMetricHost& host, const std::string& jobId, const std::vector<std::string>& clusters) {
    Outcome o;
    const std::string path = host.metricPath();
    const std::string count = std::to_string(clusters.size());
    AdminExit::Request req;
    req.path = path;
    // The cluster names follow their count, so two clusters east and west give the path, the job
    // id, "2", "east" and "west".
    req.argv = {path, jobId, count};
    for (const std::string& c : clusters) req.argv.push_back(c);
    // Executed directly: every argument is data, none passes a shell.
    req.throughShell = false;
    req.input.clear();
    req.limit = kAnswerMost;
    // The host gives seconds and the run takes milliseconds: the default of 120 becomes 120000.
    req.timeoutMs = host.exitTimeoutSeconds() * 1000;
    req.user = host.exitUser();
    const AdminExit::Result r = AdminExit::run(req);
    if (r.start != 0) {
        // A failed start is reported as a negated errno, so -2 is logged as errno 2.
        const int err = -r.start;
        dprintfx(D_ALWAYS, "(QELMOR) %s: Process::open failed to spawn %s, errno=%d [%s].\n", kProcess, path.c_str(),
                 err, errnoText(err).c_str());
        o.failed = true;
        o.report = text827(jobId);
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kProcess, o.report.c_str());
        return o;
    }
    if (dprintf_flag_is_set(D_MC)) {
        std::string names;
        for (const std::string& c : clusters) names += c + " ";
        dprintfx(D_MC, "(QELMOR) metricProcess: invoked program %s with jobid %s, size %s, cluster list : %s\n",
                 path.c_str(), jobId.c_str(), count.c_str(), names.c_str());
    }
    // Its standard error goes to the log, line by line.
    size_t b = 0;
    // Empty lines are skipped and a last line without a newline is still logged: "a\n\nb" gives
    // two log lines, a and b. Every round moves b past the newline it found or past the end, so
    // the loop ends.
    while (b < r.err.size()) {
        size_t e = r.err.find('\n', b);
        if (e == std::string::npos) e = r.err.size();
        if (e > b) dprintfx(D_ALWAYS, "Cluster Metric: %s\n", r.err.substr(b, e - b).c_str());
        b = e + 1;
    }
    // The first line of the output, as it stands (blanks and carriage
    // returns are part of the name).
    const std::string out = r.out.substr(0, kAnswerMost);
    // Output without a newline is taken whole, because find then returns npos and substr runs to
    // the end. "east\nwest" answers east, while output that starts with a newline leaves the
    // answer empty even if a name follows.
    if (!out.empty() && out[0] != '\n') o.answer = out.substr(0, out.find('\n'));
    if (!out.empty()) dprintfx(D_MC, "(QELMOR) metricProcess: metric returned cluster %s.\n", o.answer.c_str());
    // The exit code sits in the second byte of the wait status and is read as a signed byte: 255
    // becomes -1 and 200 becomes -56. A run ended by signal 9 is recorded as -9 instead.
    const int code = static_cast<signed char>((r.status >> 8) & 0xFF);
    o.exitCode = r.signaled() ? -r.termSig() : code;
    // Only an exit that ended by itself with code 0 answers: one killed by a
    // signal (or at the time limit) did not finish its work.
    if (!r.succeeded()) {
        // An answer may already be stored from a run that printed a name and then failed, so the
        // caller has to test failed before it reads answer.
        o.failed = true;
        o.report = text827(jobId);
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kProcess, o.report.c_str());
        if (r.timedOut)
            dprintfx(D_ALWAYS, "(QELMOR) metricProcess: metric program did not end within %d seconds and was killed\n",
                     host.exitTimeoutSeconds());
        else if (r.signaled())
            dprintfx(D_ALWAYS, "(QELMOR) metricProcess: metric program was ended by signal %d\n", r.termSig());
        dprintfx(D_ALWAYS, "(QELMOR) metricProcess: metric program exited with %d\n", o.exitCode);
        return o;
    }
    dprintfx(D_MC, "(QELMOR) metricProcess: metric program exited with %d\n", o.exitCode);
    return o;
}

int processClusterMetric(ClusterMetricHost& host, ScheddJob* job, std::string& message) {
    static const char* fn = "processClusterMetric";
    const std::string path = host.metricPath();
    const std::string id = jobIdOf(job);
    dprintfx(D_MC, "(QELMOR) processClusterMetric: CLUSTER_METRIC=%s\n", path.c_str());
    // Shared end of the refusals: the text goes to both the caller's message and the log, and 3 is
    // the return value in each case.
    auto refuse = [&](const std::string& text) {
        message = text;
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, message.c_str());
        return 3;
    };
    if (path.empty()) {
        string m;
        dprintfToBuf(m, 0x82, 56, 3,
                     "%s7288-828 The job %s requested %s decision, but the cluster is not configured for %s.\n",
                     kPrefix, id.c_str(), kExit, "CLUSTER_METRIC");
        return refuse(textOf(m));
    }
    // There, readable and executable, and a program (not a directory).
    struct stat st {};
    // The tests form one chain so that errno is read directly after the call that set it. A path
    // that exists and passes both access calls but is not a regular file sets no errno, so EACCES
    // is filled in by hand.
    int err = 0;
    if (::stat(path.c_str(), &st) != 0)
        err = errno;
    else if (::access(path.c_str(), R_OK) != 0 || ::access(path.c_str(), X_OK) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EACCES;
    if (err != 0) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) processClusterMetric: Cannot access cluster metric installation exit %s. Job not "
                 "submitted, errno=%d [%s].\n",
                 path.c_str(), err, errnoText(err).c_str());
        string m;
        dprintfToBuf(m, 0x82, 56, 1,
                     "%s7288-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n", kPrefix,
                     kExit, path.c_str(), err, errnoText(err).c_str());
        return refuse(textOf(m));
    }
    dprintfx(D_MC, "(QELMOR) processClusterMetric: Invoking cluster metric\n");
    if (invokeClusterMetric(host, job) != 0) return refuse(text827(id));
    dprintfx(D_MC, "(QELMOR) processClusterMetric: invokeClusterMetric returned 0.\n");
    return 0;
}

int invokeClusterMetric(ClusterMetricHost& host, ScheddJob* job) {
    if (!job || !job->job) {
        dprintfx(D_ALWAYS, "(QELMOR) invokeClusterMetric: ScheddJob is not valid. Cannot invoke CLUSTER_METRIC.\n");
        return 1;
    }
    // The thread's reference, given back when its run ends.
    job->get_ref(kThread);
    // The id is copied into the thread's body: once the reference is given back the job may be
    // gone, and the log lines after that still need the id.
    const std::string id = jobIdOf(job);
    // Only a pointer to the host goes into the thread, so the host has to outlive every thread
    // started here.
    ClusterMetricHost* h = &host;
    const int rc = host.startThread("metricThread", [h, job, id] {
        dprintfx(D_MC, "(QELMOR) metricThread: Calling metricProcess.\n");
        metricProcess(*h, job);
        const int left = job->rel_ref(kThread);
        if (left == 0)
            dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", kThread, id.c_str(), left);
        else
            dprintfx(0x20, "%s: Job %s, jobRef count decremented to %d.\n", kThread, id.c_str(), left);
    });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "(QELMOR) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
                 id.c_str(), rc);
        // The body has not run and so will not give the reference back; without this release the
        // job would never be freed.
        job->rel_ref(kThread);
        return 1;
    }
    dprintfx(D_MC, "(QELMOR) invokeClusterMetric: Thread TI-%d successfully started.\n", rc);
    return 0;
}

int sendTowardsCluster(ClusterMetricHost& host, ScheddJob* job, const std::string& cluster,
                       const std::string& requester, std::string& message) {
    const std::string id = jobIdOf(job);
    // An outbound schedd sends the job itself. Another schedd passes it to the outbound schedds of
    // its own cluster, and no reference is taken here for that, since the forward request holds
    // its own.
    if (host.amIOutbound(cluster)) {
        if (host.sendRemoteJob(job, requester) == 0) return 0;
        string m;
        dprintfToBuf(m, 0x82, 2, 186, "%1$s: 7261-374 Error occured processing remote job %2$s.\n", requester.c_str(),
                     id.c_str());
        message = textOf(m);
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kProcess, message.c_str());
        return 1;
    }
    std::vector<std::string> hosts;
    // A failed lookup and an empty list are answered alike, which also makes hosts.front() valid
    // below.
    if (host.localOutboundSchedds(cluster, hosts) != 0 || hosts.empty()) {
        string m;
        dprintfToBuf(m, 0x83, 1, 131, "%1$s: 7261-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                     requester.c_str(), cluster.c_str());
        message = textOf(m);
        return 1;
    }
    dprintfx(D_MC, "(QELMOR) %s: Job %s goes to cluster %s through outbound Schedd %s.\n", kProcess, id.c_str(),
             cluster.c_str(), hosts.front().c_str());
    host.forwardJob(job, hosts, requester);
    return 0;
}

void metricProcess(ClusterMetricHost& host, ScheddJob* job) {
    if (!job || !job->job) return;
    ZmJob* zj = job->job;
    const std::string id = jobIdOf(job);
    std::vector<std::string> clusters;
    // The record is read and changed under the job's write lock: a request
    // about the job may read it meanwhile.
    job->Lock(kProcess);
    ClusterInfo* ci = zj->clusterInfo();
    // The names are copied so that the exit, which may run for minutes, works on its own list
    // while the lock is free.
    if (ci)
        for (int i = 0; i < ci->clusterList.size(); ++i) clusters.emplace_back(ci->clusterList[i].c_str());
    job->UnLock(kProcess);
    // A job without a cluster record has nothing to choose from and fails before the exit is
    // started.
    if (!ci) {
        failJob(host, job, text827(id));
        return;
    }
    Outcome o = runExit(host, id, clusters);
    if (o.failed) {
        failJob(host, job, o.report);
        return;
    }
    // The exit ended with code 0 but named no cluster. This has its own text, since runExit fills
    // a report only for a failed run.
    if (o.answer.empty()) {
        char text[256];
        snprintf(text, sizeof text, "%s The %s installation exit returned NULL cluster name.\n", kPrefix, kExit);
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kProcess, text);
        failJob(host, job, text);
        return;
    }
    const std::string local = host.localClusterName();
    job->Lock(kProcess);
    // The record is completed before the job is sent, because sendRemoteJob takes the destination
    // from the first cluster in it. Clearing the list and inserting the answer makes the chosen
    // cluster that first one, and the local cluster becomes both submitter and sender.
    ci->metricRequest = 0;
    ci->schedulingCluster = o.answer.c_str();
    ci->submittingCluster = local.c_str();
    ci->sendingCluster = local.c_str();
    ci->clusterList.clear();
    ci->clusterList.insert(string(o.answer.c_str()));
    job->UnLock(kProcess);
    std::string message;
    // On success the job belongs to the send or forward request and nothing more is done with it
    // here.
    if (sendTowardsCluster(host, job, o.answer, "tqsubmit", message) != 0) failJob(host, job, message);
}

} // namespace cluster_metric
