// What the request families ask of the daemon: one small interface per
// family, so that a family's handlers see only the operations they need and
// its tests can stand a fake in for the daemon.  ScheddRequestHost is all of
// them; the daemon implements it (ZmRequestHost.h).
//
// A handler reaches its family's interface through its transaction's
// context: the command table's rows (table.h) make every transaction with
// the daemon's host as its context.  A driver run without one (a unit test
// that runs CommandDriver<Class> itself) gets the host the daemon installed.
#pragma once

#include "schedd/steps/StepCkpt.h"

#include <ctime>
#include <string>
#include <vector>

#include "schedd/ScheddParams.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransAction.h"

class FairShareHashtable;
class HistoryFile;
class OutboundTransAction;
class ScheddJob;
class ZmJob;
class Job;
class JobHistoryFile;
class JobQueue;
class Machine;
class ReservationHistoryFile;
class ReservationQueue;
class ScheddHierSender;
class ScheddStatusMachine;
class ScheddStep;
class ScheddTrees;
class TqStream;
struct ScheddApiRequester;

// The sender rules of the command table (table.cpp).
class ScheddSenderRuleHost {
public:
    virtual ~ScheddSenderRuleHost() = default;
    virtual bool isCentralManager(const char* host) const = 0;
    virtual bool isResourceManager(const char* host) const = 0;
    // Whether `host` is the central manager of a configured remote cluster
    // (that cluster in *out).
    virtual bool remoteClusterOf(const char* host, ScheddRemoteCluster* out = nullptr) const = 0;
    // Whether `host` is a schedd of a configured remote cluster (its name
    // in *cluster).
    virtual bool remoteScheddOf(const char* /*host*/, std::string* /*cluster*/ = nullptr) const { return false; }
    // This machine's name: its machine record's, else the configured one.
    virtual std::string localMachineName() = 0;
    // Whether `host` is the host of a registered external scheduler.
    virtual bool isRegisteredScheduler(const char* /*host*/) const { return false; }
    // Whether `host`, no machine of this cluster, is a machine that another
    // cluster's report (109) gave a scale-across step of this schedd that
    // still holds it (the daemon's ScheddScaleAcross decides; without one,
    // no host is).  Defined in table.cpp.
    virtual bool isRemoteStepMachine(const char* host);
};

// The central manager's requests (central_manager.cpp).
class ScheddCentralManagerHost {
public:
    virtual ~ScheddCentralManagerHost() = default;
    virtual bool isScaleAcrossMain() const = 0;
    // The negotiator queue and the job-update queue, held and lifted.
    virtual void drainNegotiator() = 0;
    virtual void unblockNegotiator() = 0;
    // The queue to the remote cluster whose central manager is `host`.
    virtual void drainRemoteCluster(const char* host) = 0;
    virtual void unblockRemoteCluster(const char* host) = 0;
    // The job lists (ScheddJobLists.h); answer the number routed, or -1.
    virtual int sendAllJobs(TqStream& s) = 0;
    virtual int remoteSendAllJobs(TqStream& s, Machine* peer, const string& cluster,
                                  SimpleVector<string>& machines) = 0;
    // The step start's exchange (schedd/steps/).
    virtual int jobStartCommand(TqStream& s) = 0;
    // The schedd's fair-share table (null when there is none).
    virtual FairShareHashtable* fairShareTable() = 0;
};

// The central manager's orders on one step (central_manager.cpp): each
// exchange reads its request from the stream and answers it (the daemon's
// StepOrders).  A host that does not serve them reads nothing.
class ScheddStepOrderHost {
public:
    virtual ~ScheddStepOrderHost() = default;
    virtual void jobFlagsCommand(TqStream&, int /*peerVersion*/) {}
    virtual void jobPrioCommand(TqStream&) {}
    virtual void jobNotrunCommand(TqStream&) {}
    virtual void jobRemoveCommand(TqStream&) {}
    virtual void jobTerminateCommand(TqStream&) {}
    // MachineFailure (2); false when the request failed.  `peer` names the
    // sender in the logs.
    virtual bool machineFailureCommand(TqStream&, const char* /*peer*/) { return false; }
    // The same from the central manager of member cluster `cluster`: it
    // names only machines that cluster gave the step.
    virtual bool remoteMachineFailureCommand(TqStream&, const char* /*peer*/, const std::string& /*cluster*/) {
        return false;
    }
    // JobPreempt (95), JobResume (96); JobModify (35): false when the
    // request could not be read.
    virtual void jobPreemptCommand(TqStream&) {}
    virtual void jobResumeCommand(TqStream&) {}
    virtual bool jobModifyCommand(TqStream&) { return false; }
};

// The external schedulers' requests on their jobs (schedulers.cpp): each
// exchange reads its request from the stream and answers it (the daemon's
// SchedulerOrders).  A host that does not serve them reads nothing.
class ScheddSchedulerHost {
public:
    virtual ~ScheddSchedulerHost() = default;
    virtual void rmStartJobStepCommand(TqStream&) {}
    virtual void jobControlPreemptCommand(TqStream&) {}
    virtual void jobControlResumeCommand(TqStream&) {}
    virtual void jobDeleteCommand(TqStream&) {}
    virtual void jobIdleCommand(TqStream&) {}
    virtual void jobControlSignalCommand(TqStream&) {}
};

// The startds' and starters' requests (startd.cpp).
class ScheddStartdHost {
public:
    virtual ~ScheddStartdHost() = default;
    virtual ScheddTrees& trees() = 0;
    virtual ScheddStatusMachine& statusMachine() = 0;
    virtual ScheddHierSender& hierSender() = 0;
    // The number of the cluster's networks a startd reported; -1 unknown.
    virtual int numberOfNetworks() = 0;
    virtual void setNumberOfNetworks(int n) = 0;
    virtual void tryToSendMasterPort(ScheddStep* step) = 0;
    virtual void removeStep(ScheddStep* step) = 0;
    virtual std::string spoolDirectory() const = 0;
    // A checkpoint update (CkptUpdate, 93) from a machine of the step.  A
    // host that serves none reads nothing.
    virtual void ckptUpdateCommand(TqStream& /*stream*/, const CkptSender& /*from*/) {}
};

// The commands' requests (commands.cpp) and the job intake (submit.cpp).
class ScheddCommandHost {
public:
    virtual ~ScheddCommandHost() = default;
    // A drain refuses new work (no job number is handed out).
    virtual bool refusesNewWork() = 0;
    virtual std::string localMachineName() = 0;
    // The next job number, or -1; a number handed out to `requester`.
    virtual int createCluster() = 0;
    virtual void jobNumberIssued(const std::string& requester, int number) = 0;
    virtual JobHistoryFile* jobHistoryFile() const = 0;
    virtual ReservationHistoryFile* reservationHistoryFile() const = 0;
    virtual std::vector<std::string> administrators() const = 0;
    // The JobArrived exchange with the submitter (ScheddIntake).
    virtual void jobArrivedFromSubmit(TqStream& stream) = 0;
    virtual std::string spoolDirectory() const = 0;
    // The new-job notice's give-up and a distributing copy's spool.
    virtual int resetCM() = 0;
    virtual void clearSpoolDirectory(Job* job, int removeAll) = 0;
    // The jobs a query lists.
    virtual ScheddTrees& trees() = 0;
    // An application interface process's check and completion of its job
    // (schedd/steps/ApiJobs.h): 0 or -1.  A host that serves neither answers -1.
    virtual int jobCheckCommand(const std::string& /*jobId*/, time_t /*submitTime*/,
                                const ScheddApiRequester* /*from*/) {
        return -1;
    }
    virtual int completeJobCommand(const std::string& /*jobId*/, time_t /*submitTime*/,
                                   const ScheddApiRequester* /*from*/) {
        return -1;
    }
    // A checkpoint order (CkptOrder, 94) as read from the stream
    // (schedd/steps/StepCkpt.h).  A host that serves none reads nothing.
    virtual void ckptOrderCommand(TqStream& /*stream*/, const CkptSender& /*from*/) {}
};

// The reservation requests (reservations.cpp).
class ScheddReservationHost {
public:
    virtual ~ScheddReservationHost() = default;
    virtual ScheddTrees& trees() = 0;
    virtual ReservationQueue* reservationQueue() const = 0;
    virtual JobQueue* jobQueue() const = 0;
    virtual unsigned acctFlags() const = 0;
    virtual ReservationHistoryFile* reservationHistoryFile() const = 0;
    virtual void drainNegotiator() = 0;
    // A user's reservation request: its number from the reservation queue
    // (-1 when it gives none), the schedd's name, the administrators, and
    // the negotiator's queue the request goes on (which owns `tx`).
    virtual int createRid() = 0;
    virtual std::string localMachineName() = 0;
    virtual std::vector<std::string> administrators() const = 0;
    virtual int queueNegotiator(OutboundTransAction* tx) = 0;
};

// The job intake (intake.cpp): the spool, the job queue and the trees a
// submitted job goes into, and the queues its notice leaves on.
class ScheddIntakeHost {
public:
    virtual ~ScheddIntakeHost() = default;
    virtual const ScheddParams& params() const = 0;
    virtual std::string spoolDirectory() const = 0;
    // The spool itself failed: the self-drain.
    virtual void setSpoolError(const char* function, const char* file) = 0;
    virtual std::string localMachineName() = 0;
    // True (and the number is claimed) when GetJobid handed it to requester.
    virtual bool claimJobNumber(const std::string& requester, int number) = 0;
    virtual ScheddTrees& trees() = 0;
    virtual JobQueue* jobQueue() const = 0;
    // 0 when the job and its steps are in the trees; 1 when refused.
    virtual int insertJob(ZmJob* job, int readBack) = 0;
    virtual int terminateJob(Job* job, int history, bool externalJob) = 0;
    virtual void clearSpoolDirectory(Job* job, int removeAll) = 0;
    // The notice of a new job: the negotiator's queue, or the schedd's own
    // job-update queue to it (which owns `tx` in every case).
    virtual int queueNegotiator(OutboundTransAction* tx) = 0;
    virtual int queueJobUpdateToNegotiator(OutboundTransAction* tx) = 0;
    // A job bound for another cluster goes there (schedd/multicluster/
    // RemoteJobSend.h): 0 queued, nonzero not (the submitter was told).
    virtual int sendRemoteJob(ScheddJob*, const std::string&) { return 1; }
    // The next job queue key (a job forwarded by another schedd of this
    // cluster); -1 none.
    virtual int createCluster() { return -1; }
};

// The master's notices of a new central manager or resource manager: the
// process's queues to that manager go to the named machine, and the
// schedd's machine record is sent to it.
class ScheddManagerNoticeHost {
public:
    virtual ~ScheddManagerNoticeHost() = default;
    virtual void newCentralManager(const std::string&) {}
    virtual void newResourceManager(const std::string&) {}
    // The master's accounting switches: sets or clears the accounting bit
    // (HistoryEnv::ACCT_JOBS, ACCT_RESERVATIONS), leaving the others.
    // False when there is nothing to switch (no daemon).
    virtual bool switchAccounting(unsigned, bool) { return false; }
};

// Every family's interface: what the daemon implements.
class ScheddRequestHost : public ScheddManagerNoticeHost,
                          public ScheddSenderRuleHost,
                          public ScheddIntakeHost,
                          public ScheddCentralManagerHost,
                          public ScheddStepOrderHost,
                          public ScheddSchedulerHost,
                          public ScheddStartdHost,
                          public ScheddCommandHost,
                          public ScheddReservationHost {
public:
    // The host the daemon installed (null without a daemon).
    static ScheddRequestHost* installed();
    static void install(ScheddRequestHost* host);
};

// The host of a transaction: its context, else the installed host.
inline ScheddRequestHost* scheddRequestHost(const TransAction& tx) {
    void* c = tx.context();
    return c ? static_cast<ScheddRequestHost*>(c) : ScheddRequestHost::installed();
}

// The interface of one family for a transaction, or null.
template <class FAMILY>
FAMILY* scheddHost(const TransAction& tx) {
    return scheddRequestHost(tx);
}

// The opening every handler shares: the request's stream and its family's
// host.  When either is missing the request fails (status 0, the frame
// closes the connection) and both are null.  `decode` turns the stream to
// reading the request.
template <class FAMILY>
struct ScheddRequest {
    TqStream* stream;
    FAMILY* host;
};
enum class ScheddStreamTurn { AsIs, Decode };
template <class FAMILY>
ScheddRequest<FAMILY> scheddOpenRequest(TransAction& tx, ScheddStreamTurn turn = ScheddStreamTurn::AsIs) {
    TqStream* s = tx.stream();
    FAMILY* host = scheddHost<FAMILY>(tx);
    if (!s || !host) {
        tx.setStatus(0);
        return {nullptr, nullptr};
    }
    if (turn == ScheddStreamTurn::Decode) s->decode();
    return {s, host};
}

// The driver of a table row: the transaction of class TX is made with the
// daemon's host as its context.
template <class TX>
class ScheddDriver {
public:
    static int run(TqStream& stream, Machine* peer, void* context) {
        return CommandDriver<TX>::run(stream, peer, context ? context : ScheddRequestHost::installed());
    }
};
