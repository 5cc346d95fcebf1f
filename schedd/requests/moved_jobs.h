// Moving a job that has not started to another cluster, and the removal of
// a job that lives on elsewhere: MoveJobCmd (143, from the central manager),
// RemoveMovedJobCmd (144, from a schedd of this cluster: how the move
// ended) and RemoveDuplicateRemoteJobCmd (148, from a schedd of a
// configured remote cluster, on the SSL port: the job's name is taken
// there already).
//
// Lock needs: the three run under the global control lock and a shared hold
// of the configuration lock; the handlers take the trees' lock only inside
// the job and step look-ups, one step's write lock at a time, and no lock
// while the job is handed to the sending code or a queue.
//
// 143 answers the central manager -1 as soon as the request is read; the
// move's outcome goes to the waiting command as return data (request code
// 143).  Every step must be Idle: each is marked as being moved (flag 2, its
// earlier flag word saved in its step variables) and rewritten in the job
// queue, the job's cluster record names the target, and the job goes to
// the target cluster's inbound schedd (this schedd being an outbound schedd
// for it) or to the first of this cluster's outbound schedds.  A refusal
// takes the marks it made off again, tells the command and, unless a move
// is under way already, asks the central manager to release the job.
//
// 144 and 148 answer 1 once their items are read, before the job is looked
// up.  144 with return code 0 and 148 mail the job's user and remove every
// step (148 quietly: the central manager hears nothing of the steps' end);
// 144 with another code releases the job from hold.  144 removes only a
// job that is being moved, 148 only a job sent to the cluster whose schedd
// sends it.
#pragma once

#include <functional>
#include <string>

#include "schedd/requests/multicluster.h"
#include "tqrapi/containers/SimpleVector.h"

class Job;
class RemoteCmdParms;
class ScheddJob;
class ScheddStep;
class ScheddTrees;
class TqMachine;
class ZmStep;

// What the three handlers need of the daemon; the tests script it.
class ScheddMovedJobHost {
public:
    virtual ~ScheddMovedJobHost() = default;
    virtual ScheddTrees& trees() = 0;
    virtual const char* programName() = 0;
    virtual std::string localMachineName() = 0;
    // Whether `host` is a schedd of this cluster (this one included).
    virtual bool isLocalSchedd(const std::string& host) = 0;
    // Whether `host` is a schedd of a configured remote cluster (its name
    // in *cluster).
    virtual bool remoteScheddCluster(const std::string& host, std::string* cluster) = 0;
    // The step's removal (the removal of a step whose removal runs already
    // is left to it); called with the step's write lock held.
    virtual void removeStep(ScheddStep* step) = 0;
    virtual void mail(const std::string& user, const std::string& host, const std::string& subject,
                      const std::string& text, const std::string& cluster) = 0;
    // A hold request of type 3 (release) for the job to the central manager.
    virtual void releaseJob(const std::string& jobId) = 0;
    // The step rewritten in the job queue: negative on failure.
    virtual int updateStep(ZmStep* step) = 0;
    // The job's own record (its cluster record) rewritten in the job queue:
    // negative on failure.
    virtual int updateJob(ZmJob* job) {
        (void)job;
        return 0;
    }
    virtual bool amIOutboundFor(const std::string& cluster) = 0;
    // This cluster's outbound schedds for `cluster`: 0 and the list, else
    // the look-up's answer (1 to 4).
    virtual int localOutboundSchedds(const std::string& cluster, SimpleVector<TqMachine*>& list) = 0;
    // The job to the first cluster of its record, as moved ("tqmovejob"):
    // 0 queued (the command is told by the sending code), else nonzero.
    virtual int sendMovedJob(ScheddJob* job) = 0;
    // A forwarding request (138) for the job to this cluster's outbound
    // schedds, queued on the first one's multi-cluster queue.
    virtual void forwardMovedJob(ScheddJob* job, const SimpleVector<TqMachine*>& schedds) = 0;
    // Return data to the waiting command (return command type 1, request
    // code 143).
    virtual void commandReturn(RemoteCmdParms* remote, int dataType, int result, const std::string& text) = 0;
    // RemoveMovedJobCmd (144) with the job id and the move's return code to
    // the schedd of this cluster on `schedd` (its stream port, sealed with
    // the cluster key; five retries): false when it has no machine record.
    virtual bool tellJobSchedd(const std::string& schedd, const std::string& jobId, int rc) = 0;
    // As tellJobSchedd; `delivered` runs once that schedd answered 1 (this
    // default, for a host without that news, runs it once 144 is queued).
    virtual bool tellJobScheddThen(const std::string& schedd, const std::string& jobId, int rc,
                                   std::function<void()> delivered) {
        const bool queued = tellJobSchedd(schedd, jobId, rc);
        if (queued && delivered) delivered();
        return queued;
    }
    // The copy of a move forwarded here and kept for its answer
    // (forwardedMoveCopy) goes: its spool files, then its end in the job
    // queue.  Takes the job's lock and the global control hold.
    virtual void dropForwardedCopy(const std::string& jobId) { (void)jobId; }
    // The spool directory ("" none): a job that moves on from here leaves
    // the list of jobs taken from other clusters (remote_jobs.h).
    virtual std::string spoolDirectory() { return std::string(); }
};

ScheddMovedJobHost* movedJobHost();
void setMovedJobHost(ScheddMovedJobHost* host);

// A job name or other text from the job, fit for a mail header: every
// control character (a line break included) becomes a blank.
std::string movedJobMailSubject(const std::string& text);

// A moved job whose transfer failed at this schedd, which holds it: the
// marks come off the steps (their earlier flag words back, rewritten), the
// record's moved flag goes back to 0 and the central manager is asked to
// release the job.
void restoreMovedJob(ScheddMovedJobHost& host, ScheddJob* job);

// The answer that settles a move (return data for 143 with flags 1) passed
// on by this schedd: the schedd that held the job (`heldBy`, which must be
// a schedd of this cluster) gets 144 with the answer's return code.  `who`
// names the caller in the log.
void relayMoveOutcome(ScheddMovedJobHost& host, const std::string& heldBy, const std::string& jobId, int rc,
                      const char* who);

// Whether `job` is the copy of a move that another schedd of this cluster
// (`self` is this one) forwarded here and that went to the other cluster:
// it is kept, handed over (never run, never sent again), until the answer
// that settles the move has been told to the schedd that holds the job, so
// that a restart still knows the move.
bool forwardedMoveCopy(const Job& job, const std::string& self);

// The answer that settles a forwarded move, noted in its kept copy in the
// job queue before the answer is acknowledged: false when no copy is kept.
bool noteMoveAnswer(ScheddMovedJobHost& host, const std::string& jobId, int rc, const char* who);

// At start-up, once the transfers are resumed: each kept copy whose answer
// came before the stop tells the schedd that holds the job again (144),
// with the reason in the log; the others wait for their answer.
void resumeForwardedMoves(ScheddMovedJobHost& host);

// Whether the answer that settles the move of `jobId` may come from
// `answering`, the proven cluster of the schedd that sent it: only the
// cluster the move went to (noted when this schedd sent the job there, else
// the cluster record of the moved job held here).  Another cluster's answer,
// or one for a move this schedd does not know, is logged and dropped.
bool moveAnsweredByTarget(ScheddMovedJobHost& host, const std::string& jobId, const std::string& answering,
                          const char* who);

class MoveJobInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
    void run(ScheddMovedJobHost& host);
};

// 144 comes from the schedds of this cluster (the one that sent the job on
// or passed the other cluster's answer back), proven with the cluster key;
// the handler also checks that the peer is one of this cluster's schedds.
class RemoveMovedJobInboundTransaction : public ScheddInbound<ScheddSender::ClusterMachine> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
    void run(ScheddMovedJobHost& host);
};

class RemoveDuplicateRemoteJobInboundTransaction : public MultiClusterInbound {
public:
    using MultiClusterInbound::MultiClusterInbound;
    void do_command() override;
    void run(ScheddMovedJobHost& host);
};
