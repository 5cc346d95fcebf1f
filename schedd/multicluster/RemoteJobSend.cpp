#include "schedd/multicluster/RemoteJobSend.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unistd.h>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/RemoteJobExchange.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "schedd/requests/multicluster_outbound.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/MachineQueue.h"

namespace {

std::atomic<RemoteJobSendHost*> g_host{nullptr};

const char* const kOp = "SubmitRemoteJobOutboundTransaction::do_command";

std::string format(const char* fmt, const char* a, const char* b = "", const char* c = "") {
    char text[2048];
    snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

// The job's write lock for one attempt: taken once, given back once.
class JobWriteLock {
public:
    explicit JobWriteLock(ScheddJob* j) : job_(j) {
        if (job_) job_->Lock(kOp);
    }
    ~JobWriteLock() { release(); }
    void release() {
        if (job_) job_->UnLock(kOp);
        job_ = nullptr;
    }

private:
    ScheddJob* job_;
};

} // namespace

void multiclusterCrashPoint(const char* point) {
    static const char* const at = std::getenv("TQ_TEST_SCHEDD_KILL_AT");
    if (at && std::strcmp(at, point) == 0) ::kill(::getpid(), SIGKILL);
}

bool inClusterTransfer(const Job& job) {
    const ClusterInfo* ci = job.clusterInfo();
    if (!ci || ci->transfer == 0) return false;
    // The schedd that moves a job holds it until the other cluster's answer:
    // the central manager keeps it (on hold), and the move ends through
    // RemoveMovedJobCmd.
    if (ci->moved == 1 && ci->originScheddHost.length() &&
        Machine::nameCompare(ci->originScheddHost.c_str(), job.scheddHost.c_str()) == 0)
        return false;
    return true;
}

int transferAfterRestart(Job& job) {
    ClusterInfo* ci = job.clusterInfo();
    const std::string cluster = ci && ci->clusterList.size() > 0 ? ci->clusterList[0].c_str() : "";
    if (ci && ci->transfer == 2) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) Job %s was handed to the remote Schedd %s of cluster %s before this schedd stopped; "
                 "it is not sent again, and its local copy goes.\n",
                 job.id().c_str(), ci->handedOverTo.c_str(), cluster.c_str());
        return 0;
    }
    dprintfx(D_ALWAYS,
             "(QELMOR) Job %s for cluster %s was stored but not sent before this schedd stopped; it is sent again.\n",
             job.id().c_str(), cluster.c_str());
    if (ci) ci->resent = true;
    return 1;
}

namespace {

constexpr size_t kMovesSent = 4096;
std::mutex g_movesLock;
std::deque<std::pair<std::string, std::string>> g_moves; // job id, cluster; oldest first

} // namespace

void noteMoveSent(const std::string& jobId, const std::string& cluster) {
    std::lock_guard<std::mutex> g(g_movesLock);
    for (auto it = g_moves.begin(); it != g_moves.end(); ++it)
        if (it->first == jobId) {
            g_moves.erase(it);
            break;
        }
    if (g_moves.size() >= kMovesSent) g_moves.pop_front();
    g_moves.emplace_back(jobId, cluster);
}

std::string sentMoveTarget(const std::string& jobId) {
    std::lock_guard<std::mutex> g(g_movesLock);
    for (auto it = g_moves.rbegin(); it != g_moves.rend(); ++it)
        if (it->first == jobId) return it->second;
    return std::string();
}

void forgetMoveSent(const std::string& jobId) {
    std::lock_guard<std::mutex> g(g_movesLock);
    for (auto it = g_moves.begin(); it != g_moves.end(); ++it)
        if (it->first == jobId) {
            g_moves.erase(it);
            return;
        }
}

RemoteJobSendHost* remoteJobSendHost() { return g_host.load(); }
void setRemoteJobSendHost(RemoteJobSendHost* host) { g_host.store(host); }

void sendRemoteJobAttempt(SubmitRemoteJobOutboundTransaction& tx, TqStream& s, RemoteJobSendHost& host) {
    // A job already handed over, or already cleaned up, is not sent again.
    if (tx.finished) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Job %s has already been handed to remote Schedd %s.\n", kOp, tx.jobId.c_str(),
                 tx.remoteSchedd.c_str());
        tx.setStatus(1);
        return;
    }
    if (!tx.job || !tx.scheddJob) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: The request holds no job.\n", kOp);
        tx.finished = true;
        tx.setStatus(1);
        return;
    }
    if (tx.queue())
        tx.remoteSchedd = tx.queue()->host().c_str();
    else if (TqMachine* m = tx.currentTarget())
        tx.remoteSchedd = m->name().c_str();
    const char* id = tx.jobId.c_str();
    const char* rs = tx.remoteSchedd.c_str();
    const std::string prefix = tx.requester.empty() ? std::string() : std::string(tx.requester.c_str()) + ": ";
    const bool distributing = tx.distributing != 0;
    const std::string spool = host.spoolDirectory();
    RemoteJobExchange x(s, tx.remoteVersion());

    if (distributing && host.jobGone(tx.scheddJob)) {
        // Removed or completed while its copy waited: nothing is sent for a
        // job that is gone, and nothing is reported (the central manager
        // hears of the job's end).
        dprintfx(D_ALWAYS, "(QELMOR) %s: Job %s is gone from this schedd; its copy for cluster %s is not sent.\n", kOp,
                 id, tx.distributeCluster.c_str());
        tx.finished = true;
        tx.setStatus(1);
        return;
    }
    dprintfx(D_MULTICLUSTER | D_PROGRESS, "(QELMOR) %s: Sending job %s to remote Schedd %s.\n", kOp, id, rs);
    if (!distributing) multiclusterCrashPoint("cluster-send");
    // How the attempt ends for the local copy: none, failed (-1) or handed
    // over (0); applied once the lock is given back.
    int cleanup = 1;
    // A distributed copy's send ended refused (a DistributeFail went), as
    // opposed to taken; read once the attempt finished the request.
    bool refused = false;
    // The attempt, under the lock; each return leaves it.
    [&] {
        JobWriteLock lock(tx.scheddJob);
        auto fail = [&](int status) {
            tx.setStatus(status);
            return;
        };
        auto endWith = [&](int how) {
            cleanup = how;
            tx.finished = true;
            tx.setStatus(1);
        };
        auto report = [&](int dataType, int code, int result) {
            if (!distributing) host.submitReturn(tx.job, dataType, code, result, tx.message.c_str());
        };
        auto distributeFail = [&](int kind) {
            tx.reportDistributeFail(tx.distributeCluster, kind);
            refused = true;
        };

        if (!x.sendJob(*tx.job, distributing)) {
            dprintfx(D_ALWAYS, "(QELMOR) %s: Error sending remote job %s to remote Schedd %s.\n", kOp, id, rs);
            return fail(0);
        }
        dprintfx(D_MULTICLUSTER, "%s: Receiving first ack.\n", kOp);
        int ack = 1;
        if (!x.readAck(ack)) {
            dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n",
                     kOp, id);
            return fail(0);
        }
        ClusterInfo* ci = tx.job->clusterInfo();
        if (ack == REMOTE_JOB_INSERT_FAILED && ci && ci->resent) {
            // Sent again after a restart of this schedd: the other side holds
            // the job already (it took it before the stop), so it is not
            // doubled; a job for another cluster goes here as handed over, a
            // distributed copy counts as taken.
            dprintfx(D_ALWAYS,
                     "(QELMOR) %s: Remote Schedd %s holds job %s already: it took the job before this schedd "
                     "stopped.\n",
                     kOp, rs, id);
            endWith(distributing ? 1 : 0);
            return;
        }
        if (ack != REMOTE_JOB_ACCEPTED) {
            int kind = 0;
            switch (ack) {
                case REMOTE_JOB_INVALID:
                    dprintfx(D_ALWAYS, "(QELMOR) %s: Remote Schedd %s received an invalid copy of Job %s.\n", kOp, rs,
                             id);
                    break;
                case REMOTE_JOB_INSERT_FAILED:
                    kind = 1;
                    dprintfx(D_ALWAYS,
                             "(QELMOR) %s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n", kOp,
                             rs, id);
                    break;
                case REMOTE_JOB_NOT_FOUND:
                    dprintfx(
                        D_ALWAYS,
                        "(QELMOR) %s: Remote Schedd %s was unable to find recently arrived job %s in its job tree.\n",
                        kOp, rs, id);
                    break;
                case REMOTE_JOB_NOT_INBOUND:
                    dprintfx(D_ALWAYS,
                             "%s: 7261-258 Remote Schedd %s is not configured as an inbound_hosts for this cluster.\n",
                             "tqsubmit", rs);
                    break;
                case REMOTE_JOB_DRAINED:
                    kind = 1;
                    dprintfx(D_ALWAYS, "(QELMOR) %s: Remote Schedd %s is in the drained state.\n", kOp, rs);
                    break;
                default: break;
            }
            // The submitter learns why its job is gone (the refusal would
            // otherwise reach nobody but the log).
            tx.message = format("%s7288-837 The job %s was refused by the remote Schedd %s.\n", prefix.c_str(), id, rs);
            report(1, tx.originCode, -1);
            distributeFail(kind);
            endWith(distributing ? 1 : -1);
            return;
        }

        tx.message = format("Job %s assigned to remote inbound Schedd %s.\n", id, rs);
        if (!distributing) {
            report(0, 137, 0);
            dprintfx(D_MULTICLUSTER, "%s: Sending executables.\n", kOp);
            std::string why;
            if (!x.sendExecutables(*tx.job, spool, &why)) {
                tx.message = format(
                    "%s7288-838 The remote Schedd %s cannot receive the executables from the outbound "
                    "Schedd for job %s.\n",
                    prefix.c_str(), rs, id);
                dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kOp, tx.message.c_str());
                if (!why.empty()) dprintfx(D_ALWAYS, "(QELMOR) %s: %s.\n", kOp, why.c_str());
                report(1, tx.originCode, -1);
                endWith(-1);
                return;
            }
        } else if (x.distributing() == false && !x.sendExecutables(*tx.job, spool)) {
            // An old peer does not know the copy is distributed: it waits
            // for the executables as for any job.
            distributeFail(0);
            endWith(1);
            return;
        }

        dprintfx(D_MULTICLUSTER, "%s: Sending the user's JCF.\n", kOp);
        std::string why;
        if (!x.sendJobCommandFile(ScheddRecovery::jcfPath(spool, tx.job->jobQueueKey), &why)) {
            tx.message = format(
                "%s7288-839 The remote Schedd %s cannot receive the user's JCF from the outbound "
                "Schedd for job %s.\n",
                prefix.c_str(), rs, id);
            dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kOp, tx.message.c_str());
            if (!why.empty()) dprintfx(D_ALWAYS, "(QELMOR) %s: %s.\n", kOp, why.c_str());
            report(1, tx.originCode, -1);
            distributeFail(0);
            endWith(distributing ? 1 : -1);
            return;
        }

        ack = 1;
        if (!x.readAck(ack)) {
            dprintfx(D_ALWAYS,
                     "(QELMOR) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n",
                     kOp, id);
            // The other side stores the job before it answers: the retry's
            // answer 3 may be the copy it took before the connection broke.
            if (ci && !distributing) ci->resent = true;
            return fail(0);
        }
        if (ack == 0) {
            dprintfx(D_ALWAYS,
                     "(QELMOR) %s: Received an ack indicating the remote inbound Schedd encountered an error during "
                     "routing of data for remote job %s.\n",
                     kOp, id);
            tx.message = format("%s7288-837 The remote Schedd %s could not take the job %s.\n", prefix.c_str(), rs, id);
            report(1, tx.originCode, -1);
            distributeFail(0);
            endWith(distributing ? 1 : -1);
            return;
        }
        if (!distributing) multiclusterCrashPoint("cluster-answered");
        // The other cluster holds the job from here on: whatever follows,
        // this request does not send it again, nor does a restart.
        tx.finished = true;
        // (Only a job stored to be sent: a moved job that this schedd holds
        // stays its own until the move's answer.)
        if (ci && ci->transfer == 1 && !distributing) {
            ci->transfer = 2;
            ci->handedOverTo = string(rs);
            host.noteHandedOver(tx.scheddJob);
            multiclusterCrashPoint("cluster-taken");
        }

        if (!x.distributing()) {
            dprintfx(D_MULTICLUSTER, "%s: Sending cluster input files.\n", kOp);
            string text;
            const int rc = host.sendClusterInputFiles(*tx.job, s, text);
            if (rc != 0) {
                dprintfx(D_ALWAYS, "%s: %s", kOp, text.c_str());
                // A declined file is told to the submitter as well: its job
                // is gone from here and did not reach the other cluster whole.
                tx.message = text.length() ? text
                                           : string(format("%s7288-837 The cluster input files of job %s did "
                                                           "not reach the remote Schedd %s.\n",
                                                           prefix.c_str(), id, rs)
                                                        .c_str());
                report(1, tx.originCode, -1);
                // The other cluster dropped the job: a move of it failed and
                // is undone.  The queue closes the connection after the
                // attempt.
                endWith(-1);
                return;
            }
        }
        if (x.versionedItems()) {
            dprintfx(D_MULTICLUSTER, "%s: Receiving third ack.\n", kOp);
            int third = REMOTE_JOB_PROCESSED;
            if (!x.readThirdAck(third)) {
                // The exchange failed, but the job has been handed over and
                // its local copy goes below: the request is run-once from
                // here, so that its queue gives it up instead of running it
                // again.
                dprintfx(D_ALWAYS, "SA: %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n",
                         kOp, id);
                // (A distributed copy: the job stays here whatever the
                // other cluster does with its copy.)
                cleanup = distributing ? 1 : 0;
                tx.finished = true;
                tx.setRunOnce(true);
                tx.setStatus(0);
                return;
            } else if (third != REMOTE_JOB_PROCESSED) {
                dprintfx(D_ALWAYS, "SA: %s: Remote Schedd %s was unable to process Remote Job %s\n", kOp, rs, id);
                distributeFail(0);
            }
        }
        endWith(distributing ? 1 : 0);
    }();
    if (cleanup != 1) host.cleanupJob(tx.scheddJob, cleanup);
    if (distributing && tx.finished) {
        if (!refused) multiclusterCrashPoint("distribute-taken");
        host.distributionEnded(tx.scheddJob, tx.distributeCluster, !refused);
    }
}

int sendRemoteJob(ClusterInfo* ci, ScheddJob* job, const std::string& requester, RemoteJobQueueHost& host) {
    if (!ci) {
        dprintfx(
            D_ALWAYS,
            "(QELMOR)sendRemoteJob: %s: Internal error, job does not have a clusterInfo object.  Cannot process it "
            "as a remote job.\n",
            requester.c_str());
        return 1;
    }
    Job* j = job ? job->job : nullptr;
    const std::string cluster = ci->clusterList.size() > 0 ? ci->clusterList[0].c_str() : "";
    dprintfx(D_MULTICLUSTER, "(QELMOR)Received request to send job to cluster %s\n", cluster.c_str());
    const std::string self = host.localHostName();
    ci->sendingScheddHosts.insert(string(self.c_str()));
    SimpleVector<TqMachine*> list(0, 5);
    std::string error;
    int rc = host.remoteInboundSchedds(cluster, list, error);
    if (rc == 0 && list.size() == 0) {
        // A look-up that finds nobody is answered as a failed one.
        rc = -4;
        error = requester + ": 7288-837 No inbound Schedd of cluster " + cluster + " is known.\n";
    }
    if (rc != 0) {
        if (j) host.submitReturn(j, 1, -1, -4, error);
        return rc;
    }
    if (ci->moved == 1 && j) noteMoveSent(j->id().c_str(), cluster);
    if (host.isSelf(list[0])) {
        host.queueToSelf(list[0], job, requester);
    } else {
        auto* tx =
            new SubmitRemoteJobOutboundTransaction(137, TQ_SOCK_STREAM, job, list, string(requester.c_str()), string());
        host.queueToSchedd(list[0], tx);
    }
    if (j)
        host.submitReturn(j, 0, -1, 0,
                          format("Job %s assigned to local outbound Schedd %s.\n", j->id().c_str(), self.c_str()));
    return 0;
}

void SubmitRemoteJobOutboundTransaction::do_command() {
    RemoteJobSendHost* host = remoteJobSendHost();
    if (!host || !stream()) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: This schedd cannot send remote jobs yet.\n", kOp);
        setStatus(0);
        return;
    }
    // The attempt holds the job's write lock across its waits for the other
    // schedd: it keeps its configuration hold there too (a reconfiguration
    // that took the lock meanwhile could wait for the job's lock, and the
    // attempt for the configuration).
    FileDesc::PeerWait* outer = FileDesc::set_peer_wait(nullptr);
    sendRemoteJobAttempt(*this, *stream(), *host);
    FileDesc::set_peer_wait(outer);
}
