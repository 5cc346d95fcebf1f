// The sending side of RemoteJobCmd (137): this schedd, an outbound schedd of
// its cluster, hands one job to an inbound schedd of the target cluster
// through RemoteJobExchange and acts on each answer.  The choice of the
// request and its first queue (ZmDaemon::sendRemoteJob) is here as well.
//
// One attempt holds the job's write lock from its start to its end, once,
// whatever way it leaves; the clean-up of the local copy runs after the lock
// is given back.  Once the job has been handed over (the second
// acknowledgement said 1) the request never sends, reports or removes it a
// second time: a later transport failure ends the request.
#pragma once

#include <string>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqstring.h"

class ClusterInfo;
class Job;
class ScheddJob;
class SubmitRemoteJobOutboundTransaction;
class TqMachine;
class TqStream;
class ZmJob;

// What the sender needs of the daemon; the tests script it.
class RemoteJobSendHost {
public:
    virtual ~RemoteJobSendHost() = default;
    virtual std::string spoolDirectory() = 0;
    // Return data to the job's submitting command (return command type 1).
    virtual void submitReturn(Job* job, int dataType, int code, int result, const std::string& text) = 0;
    // The local copy of a job whose transfer ended: `failed` nonzero when
    // the transfer failed, 0 when the other cluster has the job.
    virtual void cleanupJob(ScheddJob* job, int failed) = 0;
    // The job's cluster input files on the stream (0 none or all sent, -1
    // declined, other values failed), the reason in `message`.
    virtual int sendClusterInputFiles(ZmJob& job, TqStream& stream, string& message) = 0;
    // The job's cluster record says it was handed over: the daemon rewrites
    // the job in its job queue, so that a restart does not send it again.
    virtual void noteHandedOver(ScheddJob* job) { (void)job; }
    // The send of a distributed copy (DistributeJob) to `cluster` ended:
    // `taken` when the cluster's inbound schedd took it, else refused or
    // given up (its DistributeFail already queued).  The daemon clears the
    // copy's pending mark in the job's steps and rewrites them.  Called
    // without the job's lock, once per copy.
    virtual void distributionEnded(ScheddJob* job, const string& cluster, bool taken) {
        (void)job;
        (void)cluster;
        (void)taken;
    }
    // Whether the job has left this schedd (removed or completed): a copy
    // of it still queued is not sent.
    virtual bool jobGone(ScheddJob* job) {
        (void)job;
        return false;
    }
};

// Whether a job that this schedd holds is on its way to another cluster: it
// was stored to be sent (or was handed over) and is not a moved job that
// this schedd holds for its move.  Such a job never runs here: the central
// manager does not hear of it, and a restart sends it again
// (transferAfterRestart).
bool inClusterTransfer(const Job& job);

// What a restart does with a job in transfer: 1 send it again, 0 the local
// copy goes (the other cluster took it before the stop).  Logs why.
int transferAfterRestart(Job& job);

// The moves this schedd sends on to another cluster (137), by job id: the
// cluster each went to, in memory, at most 4096 (the oldest forgotten
// first).  Only that cluster's answer settles the move (relayMoveOutcome).
void noteMoveSent(const std::string& jobId, const std::string& cluster);
// The cluster the move of `jobId` went to, or empty when none is noted.
std::string sentMoveTarget(const std::string& jobId);
void forgetMoveSent(const std::string& jobId);

// The test seam of the multi-cluster crash points (TQ_TEST_SCHEDD_KILL_AT,
// as the intake's): the schedd kills itself with SIGKILL at `point`.
// "cluster-send": a job for another cluster is stored and its request is
// about to send it; "cluster-answered": the other cluster's second answer
// took it, not noted yet; "cluster-taken": the other cluster's second answer took
// it and that is noted in the job queue; "remote-taken" (the receiving
// side): a job from another cluster is stored, the third answer not sent;
// "remote-answered" (the receiving side): the second answer went out, the
// cluster input files and the last checks are still to come;
// "move-answered": the answer that settles a move came from the cluster the
// job went to, and the schedd that holds the job is not told yet;
// "move-ending": RemoveMovedJobCmd (144) is read, not acted on or answered;
// "distribute-answered": DistributeJob (173) is answered 0 (its copies'
// marks stored), no copy queued yet; "distribute-taken": an inbound schedd
// took a distributed copy, its mark not cleared yet.
void multiclusterCrashPoint(const char* point);

// The daemon's host (null until the daemon wires it: then every attempt
// fails with a log line and is retried as a transport failure).
RemoteJobSendHost* remoteJobSendHost();
void setRemoteJobSendHost(RemoteJobSendHost* host);

// One attempt of `tx` on `stream`; its outcome is the request's status (0:
// the queue asks reInit).
void sendRemoteJobAttempt(SubmitRemoteJobOutboundTransaction& tx, TqStream& stream, RemoteJobSendHost& host);

// What ZmDaemon::sendRemoteJob needs of the daemon besides the host above.
class RemoteJobQueueHost {
public:
    virtual ~RemoteJobQueueHost() = default;
    virtual std::string localHostName() = 0;
    virtual bool isSelf(TqMachine* m) = 0;
    // The inbound schedds of `cluster`: 0 and the machines, or nonzero and
    // the reason in `error`.
    virtual int remoteInboundSchedds(const std::string& cluster, SimpleVector<TqMachine*>& list,
                                     std::string& error) = 0;
    virtual void submitReturn(Job* job, int dataType, int code, int result, const std::string& text) = 0;
    // Each queue owns the request from the call on.
    virtual void queueToSchedd(TqMachine* m, SubmitRemoteJobOutboundTransaction* tx) = 0;
    virtual void queueToSelf(TqMachine* self, ScheddJob* job, const std::string& requester) = 0;
};

// Chooses and queues the request that sends `job` to the first cluster of
// its cluster record.  0 queued; nonzero nothing queued (1 no cluster
// record, else the look-up's failure, also -4 for an empty list): the
// caller removes the job.
int sendRemoteJob(ClusterInfo* ci, ScheddJob* job, const std::string& requester, RemoteJobQueueHost& host);
