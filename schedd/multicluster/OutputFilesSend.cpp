/*
 * Brings a finished job's output files to the cluster that submitted it. jobEndOutputFiles copies
 * them locally or queues a CopyOutputFilesOutboundTx to a remote schedd. Each attempt of that
 * request runs copyOutputFilesAttempt, which sends the job and then its files over one stream, and
 * copyOutputFilesReInit decides whether to retry, move to the next schedd or give up. The
 * request's finished flag ties the two together: once it is set, neither does any further work for
 * the job. All outside effects go through the registered OutputFilesHost.
 */
#include "schedd/multicluster/OutputFilesSend.h"

#include <atomic>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/RemoteJobExchange.h"
#include "schedd/requests/multicluster_outbound.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Null until setOutputFilesHost is called. It is atomic so that it can be set while requests on
// other threads read it; do_command and reInit each cope with null.
std::atomic<OutputFilesHost*> g_host{nullptr};

const char* const kAttempt = "virtual void CopyOutputFilesOutboundTx::do_command()";
const char* const kReInit = "virtual int CopyOutputFilesOutboundTx::reInit(int)";
const char* const kJobEnd = "void ZmDaemon::stepsHaveTerminated(ScheddJob*)";
constexpr uint64_t D_MC = 0x800000000ULL;
constexpr int kCat = 0x83;
constexpr int kSet = 54;

std::string textOf(const string& s) { return std::string(s.c_str()); }

// Fixes the catalogue and set so that callers give only the message number. The arguments go to a
// printf-style format, so strings have to be passed as c_str().
template <class... A>
std::string catalogued(int number, const char* fmt, A... args) {
    string m;
    dprintfToBuf(m, kCat, kSet, number, fmt, args...);
    return textOf(m);
}

// "All output files ... have not been copied" with the reason after it.
std::string notCopied(CopyOutputFilesOutboundTx& tx, const std::string& local, const std::string& submitting,
                      const std::string& reason) {
    std::string text = catalogued(10,
                                  "All output files for job %s have not been copied from cluster %s to cluster %s "
                                  "Schedd %s.\n",
                                  tx.jobId.c_str(), local.c_str(), submitting.c_str(), tx.remoteSchedd.c_str());
    return text + reason;
}

// The job's write lock for one attempt: taken once, given back once.
class AttemptLock {
public:
    // A null job is accepted and locks nothing.
    explicit AttemptLock(ScheddJob* j) : job_(j) {
        if (job_) job_->Lock(kAttempt);
    }
    ~AttemptLock() { release(); }
    // Clearing job_ makes a second call do nothing, so the destructor may follow an earlier
    // release.
    void release() {
        if (job_) job_->UnLock(kAttempt);
        job_ = nullptr;
    }

private:
    ScheddJob* job_;
};

} // namespace

OutputFilesHost* outputFilesHost() { return g_host.load(); }
void setOutputFilesHost(OutputFilesHost* host) { g_host.store(host); }

// One attempt has two kinds of ending. Status 0 with finished unset leaves the job and its files
// untouched for a later attempt; status 1 with finished set means the outcome is final, whether
// the files arrived or not, and the job is cleaned up.
void copyOutputFilesAttempt(CopyOutputFilesOutboundTx& tx, TqStream& s, OutputFilesHost& host) {
    // Finished requests are not run again: the job is gone.
    if (tx.finished || !tx.job || !tx.scheddJob) {
        tx.finished = true;
        tx.setStatus(1);
        return;
    }
    // The queue that runs the request knows the real destination, so its host comes first. The
    // target list is the fallback, and with neither the name keeps its former value.
    if (tx.queue())
        tx.remoteSchedd = tx.queue()->host().c_str();
    else if (tx.target >= 0 && tx.target < tx.targets.size() && tx.targets[tx.target])
        tx.remoteSchedd = tx.targets[tx.target]->name().c_str();
    // The names are copied into local strings here because the mail that uses them is sent at the
    // very end, after the lock is given back.
    ClusterInfo* ci = tx.job->clusterInfo();
    const std::string user = ci ? textOf(ci->submittingUser) : std::string();
    const std::string submitHost = textOf(tx.job->submitHost);
    const std::string submitting = ci ? textOf(ci->submittingCluster) : std::string();
    const std::string local = host.localClusterName();
    // Both pointers lead into strings of the request, so they are taken only after remoteSchedd
    // has its value; assigning to it later in the attempt would leave rs dangling.
    const char* id = tx.jobId.c_str();
    const char* rs = tx.remoteSchedd.c_str();
    dprintfx(D_MC | 0x100000, "(QELMOR) %s: Sending job %s to remote Schedd %s.\n", kAttempt, id, rs);

    // What follows the attempt once the lock is given back.
    std::string mailText;
    bool cleanup = false;
    {
        // The inner block sets the life of the lock: the early returns release it through the
        // destructor, and the normal path releases it before the mail and the clean-up.
        AttemptLock lock(tx.scheddJob);
        s.encode();
        Element* e = tx.job;
        if (!tq_route_item(s, e)) {
            dprintfx(D_ALWAYS, "(QELMOR) %s: Error sending remote job %s to remote Schedd %s.\n", kAttempt, id, rs);
            tx.setStatus(0);
            return;
        }
        if (!s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "(QELMOR) %s: Error sending endofrecord.\n", kAttempt);
            tx.setStatus(0);
            return;
        }
        RemoteJobExchange x(s, tqwire::remoteVersion(s));
        int ack = 1;
        // The other side confirms the job before files are sent. When no acknowledgement can be
        // read, nothing has been transferred yet and a later attempt can start again from the job.
        if (!x.readAck(ack)) {
            dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n",
                     kAttempt, id, rs);
            tx.setStatus(0);
            return;
        }
        string transfer;
        const int rc = host.sendClusterOutputFiles(*tx.job, s, transfer);
        // A transfer that returns nonzero is final in both cases below: the user is told, and no
        // further attempt is made. Only a broken exchange around the transfer leads to a retry.
        if (rc != 0) {
            if (rc == -1) {
                // A file the other side declined: its output is not where
                // the user expects it, so the user is told.
                dprintfx(D_ALWAYS, "%s: %s", kAttempt, transfer.c_str());
                mailText = notCopied(tx, local, submitting, textOf(transfer));
            } else {
                mailText = notCopied(tx, local, submitting, textOf(transfer));
                dprintfx(D_ALWAYS, "%s: %s", kAttempt, mailText.c_str());
                // The connection's place in the exchange is lost.
                tqwire::dropConnection(s);
            }
            tx.message = mailText.c_str();
            cleanup = true;
        } else {
            // A second acknowledgement tells whether the other side stored the files. If it cannot
            // be read the result is unknown, so the attempt counts as failed and the files may be
            // sent again.
            ack = 1;
            if (!x.readAck(ack)) {
                dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n",
                         kAttempt, id, rs);
                tx.setStatus(0);
                return;
            }
            // Zero is a clear answer that the files were not stored. It ends the request just as
            // success does; only the text mailed to the user differs.
            if (ack == 0) {
                dprintfx(D_ALWAYS,
                         "(QELMOR) %s: Received an ack indicating the remote Schedd %s is not able to copy files for "
                         "job %s.\n",
                         kAttempt, rs, id);
                mailText = notCopied(tx, local, submitting,
                                     "The remote Schedd " + textOf(tx.remoteSchedd) + " was not able to store them.\n");
            } else {
                mailText = catalogued(11,
                                      "The output files for job %s have been successfully copied from cluster %s to "
                                      "cluster %s Schedd %s.\n",
                                      id, local.c_str(), submitting.c_str(), rs);
                dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kAttempt, mailText.c_str());
            }
            tx.message = mailText.c_str();
            cleanup = true;
        }
        // Set while the job's lock is still held and before the clean-up, so that a later run of
        // this request stops at the check at the top instead of using a job that is gone.
        tx.finished = true;
        tx.setStatus(1);
    }
    // The clean-up takes the control hold and the trees' lock: it runs
    // after the job's lock is given back, as the other requests' do.
    if (!mailText.empty()) host.mail(user, submitHost, tx.jobId.c_str(), mailText, submitting);
    if (cleanup) host.cleanupJob(tx.scheddJob);
}

// Called to decide what follows an attempt. The attempts are counted per target, and the targets
// are tried in list order until one finishes the request or none is left.
int copyOutputFilesReInit(CopyOutputFilesOutboundTx& tx, OutputFilesHost& host) {
    if (tx.finished) return OutboundTransAction::GIVE_UP;
    // With a limit of 2, the first and second calls give RETRY and the third goes on to the next
    // target, logging 3 times.
    if (++tx.attempts <= tx.limit) return OutboundTransAction::RETRY;
    TqMachine* m = tx.target >= 0 && tx.target < tx.targets.size() ? tx.targets[tx.target] : nullptr;
    dprintfx(D_ALWAYS, "(QELMOR) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n", kReInit,
             tx.jobId.c_str(), m ? m->name().c_str() : (tx.queue() ? tx.queue()->host().c_str() : ""), tx.attempts);
    // The log line above needs the old target, so the step to the next one comes after it. A null
    // entry ends the walk in the same way as the end of the list.
    ++tx.target;
    if (tx.target < tx.targets.size() && tx.targets[tx.target]) {
        // The next schedd gets the full number of attempts again.
        tx.attempts = 0;
        // The request goes on with its own job reference; the queue that
        // asked lets it go.
        host.queueToSchedd(tx.targets[tx.target], &tx);
        return OutboundTransAction::LET_GO;
    }
    ClusterInfo* ci = tx.job ? tx.job->clusterInfo() : nullptr;
    const std::string submitting = ci ? textOf(ci->submittingCluster) : std::string();
    const std::string text = catalogued(9,
                                        "The transaction to copy output files for job %s failed to connect to a "
                                        "remote Schedd for cluster %s.\n",
                                        tx.jobId.c_str(), submitting.c_str());
    tx.message = text.c_str();
    dprintfx(D_ALWAYS, "%s: %s", kReInit, text.c_str());
    // The job is still needed here for the submitting host, so the mail comes before the clean-up
    // below.
    if (tx.job)
        host.mail(ci ? textOf(ci->submittingUser) : std::string(), textOf(tx.job->submitHost), tx.jobId.c_str(), text,
                  submitting);
    // No schedd is left. The job is cleaned up although its files were not delivered, and finished
    // keeps a further call from mailing or cleaning up a second time.
    tx.finished = true;
    if (tx.scheddJob) host.cleanupJob(tx.scheddJob);
    return OutboundTransAction::GIVE_UP;
}

// Returns true when the end of the job has been taken over here, by the queued request or by
// terminateWithHistory, and the caller must not end it again. False leaves that to the caller:
// there were no output files to copy, or they were handled locally.
bool jobEndOutputFiles(ScheddJob* sj, OutputFilesHost& host) {
    ZmJob* job = sj ? sj->job : nullptr;
    if (!job || job->clusterOutputCount() == 0) return false;
    ClusterInfo* ci = job->clusterInfo();
    const std::string local = host.localClusterName();
    const std::string id = job->id().c_str();
    // A job without a cluster record counts as local, as does one submitted in this cluster.
    if (ci && textOf(ci->submittingCluster) != local) {
        const std::string submitting = textOf(ci->submittingCluster);
        SimpleVector<TqMachine*> list(0, 5);
        // A failed lookup, an empty list and a null first entry all count as no machine found.
        if (host.remoteSchedds(submitting, list) == 0 && list.size() > 0 && list[0]) {
            // The request gets the whole list, not just the first schedd, so that
            // copyOutputFilesReInit can move on to the others.
            auto* tx = new CopyOutputFilesOutboundTx(sj, list);
            // The request finishes the job: it stays until then.
            host.queueToSchedd(list[0], tx);
            return true;
        }
        const std::string text =
            catalogued(15,
                       "Talvoren cannot copy output files from cluster %s to cluster %s for job %s because a machine "
                       "could not be found to send the CopyOutput transaction to in cluster %s.\nOutput files for job "
                       "%s have not been removed from cluster %s.\n",
                       local.c_str(), submitting.c_str(), id.c_str(), submitting.c_str(), id.c_str(), local.c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kJobEnd, text.c_str());
        host.mail(textOf(ci->submittingUser), textOf(job->submitHost), id, text, submitting);
        // No request exists that could finish the job later, so it is ended right here, after the
        // mail that still reads from it.
        host.terminateWithHistory(sj);
        return true;
    }
    string message;
    const int rc = host.copyLocalOutputFiles(*job, message);
    std::string text = textOf(message);
    // A failed local copy is mailed whatever the job's notification setting is, while success is
    // mailed only when that setting is 1. Neither result stops the caller from ending the job.
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: %s", kJobEnd, text.c_str());
        host.mail(textOf(job->owner), textOf(job->submitHost), id, text, local);
    } else {
        text = catalogued(16, "All output files specified in the cluster_output_file statements have been copied.\n");
        dprintfx(D_ALWAYS, "%s: %s", kJobEnd, text.c_str());
        if (job->jobNotification() == 1) host.mail(textOf(job->owner), textOf(job->submitHost), id, text, local);
    }
    return false;
}

void CopyOutputFilesOutboundTx::do_command() {
    OutputFilesHost* host = outputFilesHost();
    // Without a host or a stream nothing has been sent, so the attempt fails with finished unset
    // and reInit decides what comes next.
    if (!host || !stream()) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: This schedd cannot send output files yet.\n", kAttempt);
        setStatus(0);
        return;
    }
    copyOutputFilesAttempt(*this, *stream(), *host);
}

int CopyOutputFilesOutboundTx::reInit(int) {
    OutputFilesHost* host = outputFilesHost();
    // Without a host there is no way to queue to another schedd or to send mail, so only the plain
    // retry count applies.
    if (!host) return mclusterRetryWithin(attempts, limit);
    return copyOutputFilesReInit(*this, *host);
}
