// The schedd's outbound requests between clusters and of the multi-cluster
// work: jobs sent to another cluster's schedd, their output files, remote
// commands and queries, the move-spool notices, the checkpoint and user
// commands passed on to the central manager.
//
// Ownership: the creator fills a request and hands it to a queue (a schedd's
// multi-cluster queue, a cluster's central-manager queue, a machine's queue
// or the daemon's own queues), which owns it from then on and releases it
// after the last attempt; the creator does not touch it after queueing.
// What a request holds it gives back at its destruction, in this order: its
// own release step (the job reference of the remote-job and output-file
// requests), then its members, last declared first.  Records it points to
// that others own (machines, clusters) are never released by it.
//
// Retries: after a failed attempt the queue asks reInit: RETRY (1) runs the
// request again on the same queue, LET_GO (2) means the request queued
// itself elsewhere (the queue lets it go without deleting it), GIVE_UP (0)
// deletes it after the request's own clean-up.  Unless a class says
// otherwise, reInit counts one attempt and retries while the count is at
// most the limit.
//
// The exchange of a class whose handler is not built yet (do_command
// defined in multicluster_outbound_pending.cpp, empty today) fails every
// attempt with a log line.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TransAction.h"

class ClusterInfo;
class CkptParms;
class CkptUpdateData;
class Context;
class Job;
class QueryParms;
class ReturnData;
class Machine;
class ScheddJob;
class TqMachine;
class TqModifyParms;
class ZmJob;

// What a requester waits on when it needs a request's result: the request
// posts it exactly once, when its exchange has run or when it is given up
// (its destruction posts it when nothing did).  Shared by both sides, so a
// requester that stopped waiting leaves nothing behind for the request to
// write into.
class MClusterCompletion {
public:
    void post(int result);
    bool posted() const;
    int result() const;
    // Waits at most `seconds` for the post.  A caller that holds the global
    // control hold gives it up for the wait and takes it back after it, so
    // the request (and every other request) can run meanwhile.  True when
    // posted; false at the time-out.
    bool wait(int seconds);

private:
    mutable std::mutex lock_;
    std::condition_variable cv_;
    bool posted_ = false;
    int result_ = -1;
};

// Counts one attempt: RETRY while `attempts` is at most `limit`, else
// GIVE_UP.
int mclusterRetryWithin(int& attempts, int limit);

// DistributeFail (183) to the local central manager: a scale-across job could
// not be distributed to a cluster.  The exchange: the first step's id, the
// reason and the cluster, then one integer back (not examined); tried six
// times at most, then logged and dropped.
class DistributeFailOutboundTransaction : public OutboundTransAction {
public:
    DistributeFailOutboundTransaction(const string& stepId, const string& cluster, int reason);
    ~DistributeFailOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;

    string stepId;
    string cluster;
    int reason;
    int attempts = 0;
    int limit = 5;
};

// RemoveMovedJobCmd (144) to the schedd that held a moved job: how the move
// ended (`returnCode`).
class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
public:
    RemoveMovedJobOutboundTransaction(const string& jobId, int returnCode);
    ~RemoveMovedJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;
    // Runs without the global control hold: the job's schedd may be this
    // one, whose handler of 144 needs the hold.
    void set_thread_control() override;

    string jobId;
    int returnCode;
    int attempts = 0;
    int limit = 5;
    // Called once the job's schedd answered 1 (on the queue's thread,
    // without the global control hold).
    std::function<void()> delivered;
};

// A job query (31) of another cluster to a schedd or the central manager
// (remote_queries.cpp).  Owns its parameters (deleted at destruction, also
// when it never ran).
class QueryRemoteJobOutboundTransaction : public OutboundTransAction {
public:
    QueryRemoteJobOutboundTransaction(QueryParms* parms, int code = 31);
    ~QueryRemoteJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;

    QueryParms* parms;
    int attempts = 0;
    int limit = 3;
    int rc = 0;
};

// A checkpoint order (94) that an inbound schedd passes on to the schedd of
// the job (of this cluster): holds one reference on its parameters, never
// null.  One first attempt and up to `limit` retries; the give-up answers
// the waiting command (7261-839).
class CkptCmdOutboundTransaction : public OutboundTransAction {
public:
    explicit CkptCmdOutboundTransaction(CkptParms* parms);
    ~CkptCmdOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;
    // Runs without the global control hold: the job's schedd may be this
    // one, whose handler of the order needs the hold.
    void set_thread_control() override;

    CkptParms* parms;
    int attempts = 0;
    int limit = 3;
    int result = 0;
};

// RemoteCkptUpdate (146) from the job's schedd to the inbound schedd of
// this cluster that passed another cluster's checkpoint order on (its
// stream port): the update, then the order's remote parameters, in one
// record; the receiver answers one integer (1: taken).  Holds one reference
// on each, never null.
class RemoteCkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    RemoteCkptUpdateOutboundTransaction(CkptUpdateData* update, RemoteCmdParms* remote);
    ~RemoteCkptUpdateOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;

    CkptUpdateData* update;
    RemoteCmdParms* remote;
    int attempts = 0;
    int limit = 3;
};

// A modify command (35) passed on to the central manager.  It owns the
// parameters it is given (one reference, given back at its destruction):
// the handler that received them hands them over and keeps none.
class ModifyCmdOutboundTransaction : public OutboundTransAction {
public:
    explicit ModifyCmdOutboundTransaction(TqModifyParms* parms);
    ~ModifyCmdOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;
    // Runs without the global control hold (see UserCmdOutboundTransaction).
    void set_thread_control() override;

    TqModifyParms* parms;
    int attempts = 0;
    int limit = 3;
    int result = 0;
};

// A request that carries a command's parameters; it owns them (deleted at
// destruction when present).
class RemoteParmsOutboundTransaction : public OutboundTransAction {
public:
    RemoteParmsOutboundTransaction(int code, CmdParms* parms);
    ~RemoteParmsOutboundTransaction() override;

    CmdParms* parms;
};

// A user's priority (38), cancel (39) or hold (40) command to the central
// manager.
class UserCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    UserCmdOutboundTransaction(int code, CmdParms* parms);
    void do_command() override;
    int reInit(int failure) override;
    // Runs without the global control hold: the central manager tells the
    // job's schedd (this one, JobFlags, JobPrio, JobRemove) before it
    // answers, and that request needs the hold.  The request touches only
    // what it owns.
    void set_thread_control() override;

    int attempts = 0;
    int limit = 3;
    int result = 0;
};

// ScheddRemoteCmd (142) to the inbound schedds of another cluster, tried in
// order: past its attempts on one target the request moves to the next
// target's multi-cluster queue (LET_GO); past the last it gives up.
class RemoteCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    RemoteCmdOutboundTransaction(CmdParms* parms, const SimpleVector<TqMachine*>& targets);
    ~RemoteCmdOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;
    // Runs without the global control hold: it touches only what it owns,
    // and a slow inbound schedd keeps nothing else of this one waiting.
    void set_thread_control() override;

    int attempts = 0;
    int limit = 3;
    int target = 0;
    SimpleVector<TqMachine*> targets{0, 5};
};

// The queries that a remote cluster's command asks this cluster for: 141 to a
// schedd, 32 (machines), 18 (clusters) and 119 (classes) to the central
// manager (remote_queries.cpp).  They own their parameters; every failure
// text of every attempt is kept in `messages` and goes with the answer.
// Each attempt starts afresh (rc 0, a new answer); exactly one answer
// leaves the request: the data, or an empty one with the give-up text.
class MClusterQueryOutboundTransaction : public OutboundTransAction {
public:
    MClusterQueryOutboundTransaction(int code, QueryParms* parms);
    ~MClusterQueryOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;

    QueryParms* parms;
    int attempts = 0;
    int limit = 5;
    int rc = 0; // 0 success, -5 a read of the answer failed, -9 given up
    string messages;

protected:
    // "central manager" or "Schedd", in the messages.
    virtual const char* targetWord() const { return "central manager"; }
    // Reads the answer on the decoding stream and sends it; false when the
    // attempt failed.
    virtual bool readAnswer(TqStream& s, const string& header) = 0;
    // The empty answer of the give-up.
    virtual void giveUp(const string& text);
    // Appends a failure text to the messages and logs it.
    void fail(const string& text, bool keep = true);
    // Fills the answer's common fields and sends it.
    void sendAnswer(ReturnData* answer);
    // Reads the routed records up to the integer that ends the answer
    // (`take` gets each) and sends `answer` (a fresh one, which goes with
    // the call); a failed read fails the attempt (rc -5) with the text that
    // names `item`.
    bool sendRecords(TqStream& s, const string& header, const char* item, ReturnData* answer,
                     const std::function<void(Context*)>& take);
    // An empty answer of the kind.
    virtual ReturnData* emptyAnswer() = 0;
};

class QueryMClusterCmdOutboundTransaction : public MClusterQueryOutboundTransaction {
public:
    explicit QueryMClusterCmdOutboundTransaction(QueryParms* p) : MClusterQueryOutboundTransaction(141, p) {}
    // The schedd asked (for its protocol version); null when unknown.
    Machine* target = nullptr;

protected:
    const char* targetWord() const override { return "Schedd"; }
    bool readAnswer(TqStream& s, const string& header) override;
    ReturnData* emptyAnswer() override;
};
class QueryMachinesCmdOutboundTransaction : public MClusterQueryOutboundTransaction {
public:
    explicit QueryMachinesCmdOutboundTransaction(QueryParms* p) : MClusterQueryOutboundTransaction(32, p) {}

protected:
    bool readAnswer(TqStream& s, const string& header) override;
    ReturnData* emptyAnswer() override;
};
class QueryClustersCmdOutboundTransaction : public MClusterQueryOutboundTransaction {
public:
    explicit QueryClustersCmdOutboundTransaction(QueryParms* p) : MClusterQueryOutboundTransaction(18, p) {}

protected:
    bool readAnswer(TqStream& s, const string& header) override;
    ReturnData* emptyAnswer() override;
};
class QueryClassesCmdOutboundTransaction : public MClusterQueryOutboundTransaction {
public:
    explicit QueryClassesCmdOutboundTransaction(QueryParms* p) : MClusterQueryOutboundTransaction(119, p) {}

protected:
    bool readAnswer(TqStream& s, const string& header) override;
    void giveUp(const string& text) override;
    ReturnData* emptyAnswer() override;
};

// ---- jobs sent to another cluster -----------------------------------------------------
// The family of the requests that carry one job: each holds one reference on
// the job's ScheddJob for its whole life (the job cannot go while such a
// request waits), given back first at its destruction.
class RemoteJobOutboundTransaction : public OutboundTransAction {
public:
    // `requester` is the requesting command's name ("tqsubmit", "tqmovejob",
    // "DistributeJob"): the prefix of the messages to that command.
    RemoteJobOutboundTransaction(int code, SocketType type, ScheddJob* job, const SimpleVector<TqMachine*>& targets,
                                 const string& requester);
    // A copy for another queue: code, socket type, current target, job (a
    // reference of its own), targets and prefix.
    RemoteJobOutboundTransaction(const RemoteJobOutboundTransaction& other);
    ~RemoteJobOutboundTransaction() override;

    // Past the limit on one target: reQueueTx decides; a nonzero answer is
    // the queue's answer (the request went elsewhere), 0 the give-up path
    // (the submitter is told, then the distribution failure is reported or
    // the job is cleaned up).
    int reInit(int failure) override;
    // Another target: 0 none (the base), LET_GO the request queued itself
    // there, HANDED_TO_COPY a copy of it went to another queue (the
    // submit request's fall-back to this schedd itself): this request is
    // then queued nowhere and is deleted by its queue, not leaked.
    static constexpr int HANDED_TO_COPY = 3;
    virtual int reQueueTx();
    // For a distributing request: DistributeFail to the local central manager.
    void reportDistributeFail(const string& cluster, int kind);
    // The target being tried (null past the list).
    TqMachine* currentTarget();

    int attempts = 0;
    int limit = 5;
    int target = 0;
    SimpleVector<TqMachine*> targets{0, 5};
    ScheddJob* scheddJob; // one reference held
    ZmJob* job;
    ClusterInfo* clusterInfo; // the job's; may be null
    string requester;
    string message;
    string jobId;
    string remoteSchedd;
    int originCode; // 143 for a moved job, else 34
    int distributing = 0;
    string distributeCluster;

    // The daemon's side, wired at its start (null: nothing happens):
    // the removal of a job that could not be sent;
    static std::function<void(ScheddJob*)> jobCleanup;
    // the queue of DistributeFail to the local central manager (1 queued;
    // the request is the queue's either way);
    static std::function<int(OutboundTransAction*)> distributeFailQueue;
    // the multi-cluster queue of a schedd and the self queue of this
    // schedd's machine (1 queued; the request is the queue's either way).
    static std::function<int(TqMachine*, OutboundTransAction*)> scheddQueue;
    static std::function<int(OutboundTransAction*)> selfQueue;

protected:
    // The give-up path: the submitter is told, then the distribution failure
    // is reported or the job cleaned up.
    void giveUp();
};

// RemoteJobCmd (137) to an inbound schedd of the target cluster.
class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    SubmitRemoteJobOutboundTransaction(int code, SocketType type, ScheddJob* job,
                                       const SimpleVector<TqMachine*>& targets, const string& requester,
                                       const string& distributeCluster);
    void do_command() override;
    int reQueueTx() override;
    // Runs without the global control hold: the exchange waits for the
    // other cluster's schedd (its user proxy's re-parse, its insertion),
    // and the schedd's requests (a central manager's LocalResources among
    // them) go on meanwhile.  The attempt holds the job's write lock only;
    // the clean-up of the local copy takes the hold once that lock is given
    // back.
    void set_thread_control() override;

    int first = 1;
    // Set once the job has been handed over or cleaned up: a later attempt
    // does nothing (the exchange is in multicluster/RemoteJobSend.cpp).
    bool finished = false;
};

// ForwardRemoteJobCmd (138) to an outbound schedd of this cluster, on that
// schedd's stream port (a daemon of this cluster, proven by the cluster
// key), not on a multi-cluster queue.  The exchange is the submission's
// (multicluster/RemoteJobForward.cpp); once the outbound schedd has taken
// the job, or the job was cleaned up, no attempt sends it again.
class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    void do_command() override;
    int reQueueTx() override;

    bool finished = false;
    // The queue to a schedd of this cluster (1 queued; the request is the
    // queue's either way), wired by the daemon.
    static std::function<int(TqMachine*, OutboundTransAction*)> clusterScheddQueue;
};

// RemoteJobCmd (137) to this schedd itself (the local inbound schedd).
class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    RemoteOnLocalOutboundTransaction(int code, SocketType type, ScheddJob* job, const SimpleVector<TqMachine*>& targets,
                                     const string& requester, TqMachine* self);
    // A copy of another request of the family, for the own machine.
    RemoteOnLocalOutboundTransaction(const RemoteJobOutboundTransaction& other, TqMachine* self);
    void do_command() override;

    TqMachine* self;
};

// CopyOutputFilesCmd (58) to a schedd of the job's submitting cluster.
class CopyOutputFilesOutboundTx : public OutboundTransAction {
public:
    CopyOutputFilesOutboundTx(ScheddJob* job, const SimpleVector<TqMachine*>& targets);
    ~CopyOutputFilesOutboundTx() override;
    void do_command() override;
    int reInit(int failure) override;

    int attempts = 0;
    int limit = 5;
    int target = 0;
    SimpleVector<TqMachine*> targets{0, 5};
    ScheddJob* scheddJob; // one reference held
    ZmJob* job;
    ClusterInfo* clusterInfo;
    string message;
    string jobId;
    string remoteSchedd;
    // Set once the request has ended the job: a later attempt does nothing.
    // The exchange is in multicluster/OutputFilesSend.cpp.
    bool finished = false;
};

// Gives back a job reference held by a request of the two families above,
// with the trace lines of their destruction (`who`: the base destructor's
// name).  Null is nothing.
void mclusterReleaseJob(ScheddJob*& job, const char* who);
