/*
 * Connects the output-file copy and the moved-job requests to one ZmDaemon through two adapter
 * objects, which mostly forward calls to the daemon, its job queue and its trees.
 * installOutputFilesHost builds both and registers raw pointers to them; uninstallOutputFilesHost
 * unregisters before it frees, and the daemon must outlive the adapters because they keep a
 * reference to it. Transactions for other schedds go through the shared clusterScheddQueue when it
 * is set. keepMovedJob runs when a job's transfer ends: it decides from who holds the job whether
 * the record stays, and uses the registered moved-job host to report or undo a failed move.
 */
#include "schedd/ZmOutputFilesHost.h"

#include <memory>

#include "schedd/ZmDaemon.h"
#include "schedd/ZmRemoteJobSendHost.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/OutputFilesSend.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/proxy/ClusterFiles.h"
#include "schedd/requests/moved_jobs.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/requests/remote_cmds.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/trans/TransThread.h"

namespace {

// Mail to a job's user: on this machine for the local cluster (or none),
// else through the schedd of `cluster`.
void mailThrough(ZmDaemon& d, const std::string& user, const std::string& host, const std::string& subject,
                 const std::string& text, const std::string& cluster) {
    const string c(cluster.c_str());
    // A null cluster pointer selects local mail. With localClusterName "east", both "" and "east"
    // pass null, while "west" passes the address of c, which is valid only during the call.
    const bool local = cluster.empty() || cluster == d.params().localClusterName;
    d.sendRemoteMail(string(user.c_str()), string(host.c_str()), string(subject.c_str()), string(text.c_str()),
                     local ? nullptr : &c);
}

class OutputHost : public OutputFilesHost {
public:
    explicit OutputHost(ZmDaemon& d) : d_(d) {}
    std::string localClusterName() override { return d_.params().localClusterName; }
    int sendClusterOutputFiles(ZmJob& job, TqStream& s, string& message) override {
        return cluster_files::sendClusterOutputFiles(job, s, message, update());
    }
    void mail(const std::string& user, const std::string& host, const std::string& subject, const std::string& text,
              const std::string& cluster) override {
        mailThrough(d_, user, host, subject, text, cluster);
    }
    // On a queue's thread: the job's end takes the control hold as the
    // other requests' clean-ups do.  The job ran here: its steps' history
    // records are written as at the end of any other job.
    void cleanupJob(ScheddJob* job) override {
        // A record without its job has nothing to clear or terminate, and returning before
        // gainControl keeps the hold balanced.
        if (!job || !job->job) return;
        tqtrans::gainControl();
        d_.clearSpoolDirectory(job->job, 1);
        d_.terminateJob(job->job, 1, false);
        tqtrans::loseControl();
    }
    int queueToSchedd(TqMachine* m, OutboundTransAction* tx) override { return d_.mclusters().queueToSchedd(m, tx); }
    int remoteSchedds(const std::string& cluster, SimpleVector<TqMachine*>& list) override {
        // The error text stays here; the caller sees only the return code and the list.
        string error;
        return getRemoteScheddList(string(cluster.c_str()), list, error);
    }
    int copyLocalOutputFiles(ZmJob& job, string& message) override {
        return cluster_files::copyLocalClusterOutputFiles(job, message, update());
    }
    // On the job's termination thread, as the rest of the job's end.
    void terminateWithHistory(ScheddJob* job) override {
        // The same two steps as cleanupJob, but the control hold is not taken here.
        if (!job || !job->job) return;
        d_.clearSpoolDirectory(job->job, 1);
        d_.terminateJob(job->job, 1, false);
    }

private:
    // Builds the callback with which the file copy writes a changed job back to the queue. The
    // queue pointer is captured when the callback is made, so the queue must outlive it. Without a
    // queue, or with a negative jobQueueKey, nothing is written and the result is 0; key 0 does
    // reach the queue.
    cluster_files::JobUpdate update() {
        JobQueue* q = d_.jobQueue();
        return [q](ZmJob& j) { return q && j.jobQueueKey >= 0 ? q->update(j) : 0; };
    }
    ZmDaemon& d_;
};

class MovedHost : public ScheddMovedJobHost {
public:
    explicit MovedHost(ZmDaemon& d) : d_(d) {}
    ScheddTrees& trees() override { return d_.trees(); }
    const char* programName() override { return ZmDaemon::programName(); }
    std::string localMachineName() override {
        Machine* m = d_.localMachine();
        return m ? m->name().c_str() : "";
    }
    bool isLocalSchedd(const std::string& host) override { return remote_cmds::scheddOfThisCluster(host); }
    bool remoteScheddCluster(const std::string& host, std::string* cluster) override {
        return d_.remoteScheddOf(host.c_str(), cluster);
    }
    void removeStep(ScheddStep* step) override { d_.doJobRemoveCommand(step, nullptr); }
    void mail(const std::string& user, const std::string& host, const std::string& subject, const std::string& text,
              const std::string& cluster) override {
        mailThrough(d_, user, host, subject, text, cluster);
    }
    void releaseJob(const std::string& jobId) override { d_.holdJob(jobId, 3); }
    int updateStep(ZmStep* step) override { return d_.storeStep(step); }
    // Unlike the output host's callback, a missing queue counts as a failure here (-1).
    int updateJob(ZmJob* job) override { return d_.jobQueue() ? d_.jobQueue()->update(*job) : -1; }
    // True when this machine is in the local cluster's outbound list and `cluster` is another
    // configured cluster. The second lookup only proves that the cluster is known; its own lists
    // are not consulted. The local cluster's name gives false even if this machine is outbound.
    bool amIOutboundFor(const std::string& cluster) override {
        TqClusterSchedds local, other;
        if (!TqClusterSchedds::lookup(TqClusterSchedds::localName(), &local) ||
            !TqClusterSchedds::lookup(cluster, &other) || cluster == local.name)
            return false;
        const std::string self = localMachineName();
        for (const std::string& s : local.outbound)
            if (Machine::nameCompare(s.c_str(), self.c_str()) == 0) return true;
        return false;
    }
    int localOutboundSchedds(const std::string& cluster, SimpleVector<TqMachine*>& list) override {
        string error;
        return getLocalOutboundScheddList(string(cluster.c_str()), list, error);
    }
    int sendMovedJob(ScheddJob* job) override {
        ZmRemoteJobSending* s = d_.remoteSending();
        // Without the sending side or a job nothing is queued, and the caller gets 1.
        if (!s || !job || !job->job) return 1;
        return ::sendRemoteJob(job->job->clusterInfo(), job, "tqmovejob", s->queueHost());
    }
    // The outbound schedds are this cluster's: their stream port, sealed
    // with the cluster key, as for a forwarded submission.
    void forwardMovedJob(ScheddJob* job, const SimpleVector<TqMachine*>& schedds) override {
        // The transaction carries the whole list but is queued to its first schedd, so the list
        // must not be empty.
        auto* tx = new ForwardRemoteJobOutboundTransaction(138, TQ_SOCK_STREAM, job, schedds, string("tqmovejob"));
        if (ForwardRemoteJobOutboundTransaction::clusterScheddQueue) {
            ForwardRemoteJobOutboundTransaction::clusterScheddQueue(schedds[0], tx);
        } else {
            // No queue takes the transaction, so a reference is taken and dropped to let go of it;
            // nothing is sent.
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        }
    }
    bool tellJobSchedd(const std::string& schedd, const std::string& jobId, int rc) override {
        return tellJobScheddThen(schedd, jobId, rc, {});
    }
    void commandReturn(RemoteCmdParms* remote, int dataType, int result, const std::string& text) override {
        TqNetProcess::sendCmdReturnData(remote, 1, dataType, 143, result, string(text.c_str()));
    }
    bool tellJobScheddThen(const std::string& schedd, const std::string& jobId, int rc,
                           std::function<void()> delivered) override {
        // A name that yields no TqMachine is the one case that returns false. True does not mean
        // the answer has arrived; `delivered` is for that.
        auto* m = dynamic_cast<TqMachine*>(Machine::get_machine(schedd.c_str()));
        if (!m) return false;
        auto* tx = new RemoveMovedJobOutboundTransaction(string(jobId.c_str()), rc);
        // Set before queueing, since another thread may run the transaction as soon as the queue
        // has it.
        tx->delivered = std::move(delivered);
        if (ForwardRemoteJobOutboundTransaction::clusterScheddQueue) {
            ForwardRemoteJobOutboundTransaction::clusterScheddQueue(m, tx);
        } else {
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        }
        return true;
    }
    std::string spoolDirectory() override { return d_.spoolDirectory(); }
    // On the queue's thread of 144, without the control hold.
    void dropForwardedCopy(const std::string& jobId) override {
        static const char* fn = "dropForwardedCopy";
        // findJob hands out a reference, which the rel_ref at the end gives back; it keeps the
        // record alive across terminateJob.
        ScheddJob* sj = d_.trees().findJob(string(jobId.c_str()));
        if (!sj) return;
        sj->Lock(fn);
        // Decided under the job lock, which is released before the control hold is taken. True
        // means a forwarded copy whose move has been answered, so it can go now; any other job is
        // left untouched. The null test of job must come first.
        const bool kept =
            sj->job && forwardedMoveCopy(*sj->job, localMachineName()) && sj->job->clusterInfo()->moveAnswered != 0;
        sj->UnLock(fn);
        if (kept) {
            dprintfx(D_MULTICLUSTER, "(QELMOR) %s: Schedd %s was told how the move of job %s ended; its copy goes.\n",
                     fn, sj->job->clusterInfo()->originScheddHost.c_str(), jobId.c_str());
            tqtrans::gainControl();
            d_.clearSpoolDirectory(sj->job, 1);
            // The second argument is 0 where cleanupJob passes 1 to have history records written.
            d_.terminateJob(sj->job, 0, false);
            tqtrans::loseControl();
        }
        sj->rel_ref(fn);
    }

private:
    ZmDaemon& d_;
};

// These own the adapters; the registered hosts are plain pointers to them.
std::unique_ptr<OutputHost> g_host;
std::unique_ptr<MovedHost> g_moved;

} // namespace

void installOutputFilesHost(ZmDaemon& d) {
    g_host = std::make_unique<OutputHost>(d);
    setOutputFilesHost(g_host.get());
    g_moved = std::make_unique<MovedHost>(d);
    setMovedJobHost(g_moved.get());
}

void uninstallOutputFilesHost() {
    // Unregistered before the reset so that no pointer to a freed adapter remains, and only if
    // ours is still the registered one. Calling this twice does no harm.
    if (outputFilesHost() == g_host.get()) setOutputFilesHost(nullptr);
    g_host.reset();
    if (movedJobHost() == g_moved.get()) setMovedJobHost(nullptr);
    g_moved.reset();
}

bool keepMovedJob(ZmDaemon& d, ScheddJob* job, bool failed) {
    ClusterInfo* ci = job && job->job ? job->job->clusterInfo() : nullptr;
    Machine* self = d.localMachine();
    // Not a moved job, or no local machine to compare with: the caller goes on with its usual
    // clean-up.
    if (!ci || ci->moved != 1 || !self) return false;
    // The schedd that moved the job holds it (the cluster record's origin);
    // the job's own schedd host is this schedd's for a job forwarded here.
    const std::string held =
        ci->originScheddHost.length() ? ci->originScheddHost.c_str() : std::string(job->job->scheddHost.c_str());
    // An empty holder counts as held here. For example, with origin "a" on machine "b" the job is
    // held elsewhere; with no origin and scheddHost "b" it is held here.
    if (!held.empty() && Machine::nameCompare(held.c_str(), self->name().c_str()) != 0) {
        // Another schedd of this cluster holds the job (it forwarded the
        // move here): a failed transfer gives the job back there.
        if (failed && movedJobHost()) {
            dprintfx(D_ALWAYS, "(QELMOR) keepMovedJob: The move of job %s failed; Schedd %s is told.\n",
                     job->jobId().c_str(), held.c_str());
            relayMoveOutcome(*movedJobHost(), held.c_str(), job->jobId().c_str(), -1, "keepMovedJob");
        }
        // The holder takes the job back, so the caller may clean up this copy.
        if (failed) return false;
        // Handed over: the copy stays, as handed over, until the answer
        // that settles the move is told to that schedd (forwardedMoveCopy).
        ScheddJob* still = d.trees().findJob(job->jobId());
        // The lookup comes before the queue update so that a job already gone is not written
        // again. Only its existence matters, so the reference is dropped at once.
        if (!still) return true; // told already, and gone
        still->rel_ref("keepMovedJob");
        // The mark is written once; a repeated call finds 2 and skips the queue. If the update
        // fails, the mark stays in memory and the copy is still kept.
        if (ci->transfer != 2) {
            ci->transfer = 2;
            if (d.jobQueue() && d.jobQueue()->update(*job->job) < 0)
                dprintfx(D_ALWAYS, "(QELMOR) keepMovedJob: Cannot note in the job queue that job %s was handed over.\n",
                         job->jobId().c_str());
        }
        dprintfx(D_MULTICLUSTER,
                 "(QELMOR) keepMovedJob: The copy of moved job %s stays until the answer that settles its move; "
                 "Schedd %s holds the job.\n",
                 job->jobId().c_str(), held.c_str());
        return true;
    }
    // This schedd holds the job. A failed move is undone under the control hold; after a
    // successful transfer nothing changes here, and either way the record stays.
    if (failed && movedJobHost()) {
        tqtrans::gainControl();
        restoreMovedJob(*movedJobHost(), job);
        tqtrans::loseControl();
    }
    return true;
}
