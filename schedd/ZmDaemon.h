// The schedd daemon object: one per process, reached through
// ZmDaemon::theZmDaemon.
//
// The class library's main sequence runs initialize (the command table),
// config (parameters, spool, queue files, banner), set_sigs and
// startThreads (read-back, listeners, timers, the first resets of the two
// managers).  SIGHUP rereads the configuration; SIGTERM, SIGQUIT and SIGINT
// shut the daemon down, telling the collector and the resource manager.
//
// The operations the rest of the schedd names on the daemon stay here;
// those whose work belongs to a folder hand off to that folder's class:
// the job intake (requests/intake.h), the central managers' job lists
// (requests/central_manager.h), the queues to the central managers
// (ScheddManagerQueues.h).  The request families see the daemon only
// through their interfaces (requests/host.h, implemented by ZmRequestHost),
// the administrative control through ScheddControlHost (ZmControlHost.h).
#pragma once

#include <atomic>
#include <deque>
#include <unordered_set>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "schedd/ScheddHierSend.h"
#include "schedd/ScheddJobCmd.h"
#include "schedd/ScheddManagerQueues.h"
#include "schedd/multicluster/ScheddMCluster.h"
#include "schedd/ScheddOutbound.h"
#include "schedd/ScheddParams.h"
#include "schedd/ZmRemoteJobSendHost.h"
#include "schedd/control/ScheddControl.h"
#include "schedd/history/ScheddHistory.h"
#include "schedd/model/ScheddOrders.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "schedd/steps/ScheddSteps.h"
#include "schedd/support/JobNumberWindow.h"
#include "schedd/support/JobQueueTimer.h"
#include "schedd/support/OwnerMail.h"
#include "schedd/support/Tracker.h"
#include "thread/IntervalTimer.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/containers/UiList.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobKeys.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/TqNetProcess.h"

class TqConfig;
class ZmScaleAcross;
class FileDesc;
class TqStream;
class JobQueue;
class SpoolSyncs;
class ReservationQueue;
class FairShareQueue;
class FairShareHashtable;
class SslSecurity;
class Printer;
class ZmDaemon;

class ZmControlHost;
class ZmRequestHost;
class ScheddRequestHost;
class ScheddIntake;
class ScheddFairShare;
class ScheddJobLists;
class ZmStepHost;

// Housekeeping every SCHEDD_INTERVAL seconds: the orphan check, the machine
// record to the collector, then to the resource manager, then the spool
// check.
class ScheddHousekeepingTimer : public IntervalTimer {
public:
    explicit ScheddHousekeepingTimer(ZmDaemon* d) : d_(d) {}
    ~ScheddHousekeepingTimer() override { stop(); }
    void IntervalAction() override;

private:
    ZmDaemon* d_;
};

// Checkpoint file clean-up every CKPT_CLEANUP_INTERVAL seconds.
class CkptCleanupTimer : public IntervalTimer {
public:
    explicit CkptCleanupTimer(ZmDaemon* d) : d_(d) {}
    ~CkptCleanupTimer() override { stop(); }
    void IntervalAction() override;

private:
    ZmDaemon* d_;
};

class ZmDaemon : public TqNetProcess {
public:
    explicit ZmDaemon(int value);
    ~ZmDaemon() override;

    static ZmDaemon* theZmDaemon;
    // The program name for messages ("Talvo_schedd").
    static const char* programName();
    // The stream maker of the SSL port's connections.
    static ListenInfo::StreamMaker sslStreamMaker(SslSecurity* sec);

    // ---- hooks of the main sequence ------------------------------------------
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    void startThreads() override;
    void exit(int code) override;
    const char* myName() override { return programName(); }
    const char* myDebugName() override { return "schedd_debug"; }
    const char* netprocessService() override { return "ScheddService"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return -1; }
    // The local master's socket in COMM (TQ_SCHEDD_UNIX_STREAM).
    const char* netprocessUnixPath() override;
    int transactionOrigin() override { return TQ_KIND_SCHEDD; }

    void handleSighup() override;
    void handleSigterm() override;
    void handleSigquit() override;
    void handleSigint() override;

    // ---- parameters -------------------------------------------------------
    // Rereads the configuration and the parameters taken from it.
    // Answers 0, or -1 when no configuration could be read.
    virtual int init_params();
    void init_wakeup_timers();
    const ScheddParams& params() const { return params_; }
    // Uses the parameters as given, without reading a configuration (tests).
    void setParams(const ScheddParams& p);
    int statusPort() const;

    // ---- managers ---------------------------------------------------------------
    int resetCM();
    int resetResMgr();
    int updateCentralManager();
    int updateResourceManager();
    // The master named a new central manager (resource manager): the
    // queues to it, the job-update queue included, go to that machine, and
    // the schedd's machine record is sent there.
    void newCentralManager(const std::string& cm);
    void newResourceManager(const std::string& rm);
    ScheddMachineRecord updateTqMachine();
    // Job updates travel on the schedd's own queue to the negotiator; the
    // queue owns `tx` in every case.  1 when queued, 0 without a central
    // manager (the request is dropped).
    int queueJobUpdateToNegotiator(OutboundTransAction* tx);
    // Holds the two queues to the negotiator until they are unblocked.
    void drainNegotiator();
    MachineQueue* cmStreamQueue() const { return managerQueues_.jobUpdateQueue(); }
    // Reports a central manager that has not answered for `seconds`.
    void cmRecovery(const std::string& cm, int seconds);
    bool isCentralManager(const char* host) const;
    bool isResourceManager(const char* host) const;
    // Lifts the drain: the negotiator queue first, then the job-update queue.
    void unblockNegotiator();
    // Whether this cluster is the main cluster of a scale-across setup (its
    // multi-cluster stanza sets MAIN_SCALE_ACROSS_CLUSTER).
    bool isScaleAcrossMain() const;

    // ---- remote clusters ---------------------------------------------------------
    // The remote cluster whose central manager is `host` (compared with
    // Machine::nameCompare); false when none is configured.
    bool remoteClusterOf(const char* host, ScheddRemoteCluster* out = nullptr) const;
    // Whether `host` is a schedd of a configured remote cluster (its name in *cluster).
    bool remoteScheddOf(const char* host, std::string* cluster = nullptr) const;
    // Drain and unblock the queue to the central manager of the remote
    // cluster whose central manager is `host`; nothing for another host.
    void drainRemoteCluster(const char* host);
    void unblockRemoteCluster(const char* host);
    // Whether the queue to that cluster is drained (tests).
    bool remoteClusterDrained(const std::string& cluster) const;
    // The multi-cluster objects and their queues.
    // Wires the queries of another cluster (RemoteQueryHost).
    void wireRemoteQueries();
    ScheddMClusterSet& mclusters() { return mclusters_; }
    // Null before the daemon's start.
    ZmRemoteJobSending* remoteSending() { return remoteSending_.get(); }
    // Contact with the central managers of the other clusters when this
    // schedd needs it: on the scale-across main cluster, or as an inbound
    // schedd of another cluster of the setup.
    void requestRemoteCMContacts();

    // ---- the job list for the central managers (requests/central_manager.h) --
    // Routes every job of the schedd's own scheduler onto the stream under
    // the central manager's job-list route word; answers the number routed,
    // or -1 when a job could not be routed (the walk stops there).
    int sendAllJobs(TqStream& s);
    // The same for the central manager of a remote cluster: the jobs that
    // concern that cluster, with its machine names in `machines`.
    int remoteSendAllJobs(TqStream& s, Machine* peer, const string& cluster, SimpleVector<string>& machines);
    // Whether the fair-share table still has to go to the central manager.
    bool fairShareWaitToBeSent() const;
    // The schedd's fair-share table ("globalScheddFairShareHashtable").
    FairShareHashtable* fairShareTable() const { return fairShareTable_; }

    bool doISendResetCM();
    void pleaseSendResetCM();
    void resetSendResetCM();
    bool doISendResetResmgr();
    void pleaseSendResetResmgr();
    void resetSendResetResmgr();
    int switchTableIndex();

    // ---- shut-down -----------------------------------------------------------
    // Never returns: ends the process with the exit code.
    [[noreturn]] void scheddShutdown();
    // How long the shut-down waits for each of its two notices.
    void setNoticeWaitMs(int ms) { noticeWaitMs_ = ms; }

    // ---- jobs and steps ---------------------------------------------------------
    // The job, step and reservation trees with their locks (ScheddTrees.h
    // gives the lock order and the reference rule).
    ScheddTrees& trees() { return trees_; }
    // The step's life (schedd/steps/): its states, its status machine, the
    // step reports to the central managers and the schedd's own removes,
    // rejects and vacates of a step on a machine.
    ScheddSteps& steps() { return steps_; }
    ScheddStepStates& stepStates() { return steps_.states(); }
    ScheddStatusMachine& statusMachine() { return steps_.statusMachine(); }
    ScheddStepReporter& stepReporter() { return steps_.reporter(); }
    ScheddForce& force() { return steps_.force(); }
    // Writes the step back to the job queue (nothing without one).
    void updateJobQueue(ZmStep* step);
    // The same, answering the queue's result (negative on failure, errno set).
    int storeStep(ZmStep* step);
    // The step written without waiting for its sync (the ticket for
    // syncJobQueue, 0 when nothing was written), and the wait for it.
    uint64_t writeJobQueue(ZmStep* step);
    bool syncJobQueue(uint64_t ticket);
    // What recovery sends to the startds and hands to the status code.
    ScheddRecoveryRequests& recoveryRequests() { return recoveryRequests_; }
    // The sender of job commands to the startds.
    ScheddHierSender& hierSender() { return hierSender_; }
    // Waits, at most `ms`, until no force thread runs and no job command or
    // start order is still being sent: their failures act on the steps, and
    // each may start the other.  False (logged) when some are still busy.
    bool waitForStepWork(int ms);
    // Null until the queue files are open.
    ScheddRecovery* recovery() { return recovery_.get(); }
    // The next job number from the job queue, or -1.
    int createCluster();
    // The job numbers GetJobid handed out and no job has claimed yet, per
    // requester (JobNumberWindow::requesterOf): a submitted job must carry
    // one that went to its own requester.
    void jobNumberIssued(const std::string& requester, int number);
    // True (and the number is claimed) when GetJobid handed it to requester.
    bool claimJobNumber(const std::string& requester, int number);
    // The next reservation number from the reservation queue, or -1.
    int createRid();
    // 0 when the job and its steps are in the trees; 1 when refused.
    int insertJob(ZmJob* job, int readBack);
    void deleteJob(Job* job);
    void clearSpoolDirectory(Job* job, int removeAll);
    ReservationQueue* reservationQueue() const { return reservationQueue_; }

    // ---- the step's life: hand-offs to schedd/steps/ -------------------------------
    // Step start (StepStart).  JobStart (3) and ScaleAcrossDispatch (110):
    // 1 when an answer went back, 0 when the request could not be read or
    // the answer not sent.
    int jobStartCommand(TqStream& s);
    // The callers hold the step's write lock and a step reference (so for
    // every operation below).  1 started, -1 refused, -4 no job key range yet.
    int initiateStepStart(ScheddStep* record, ZmStep* step);
    int markStepPending(ScheddStep* record);
    void markStepRunning(ScheddStep* record);
    int dispatchScaleAcross(TqStream& s, ScheddStep* record, ZmStep* step, Vector<string>& clusters);
    void initiateExec(ScheddStep* record, StepMachine* first);
    // The step leaving its machines (StepEnd).
    void vacateStep(ScheddStep* record, int* value);
    void rejectStep(ScheddStep* record, int index);
    void scheddRejectStep(ScheddStep* record, bool counted = true);
    void resumeStep(ScheddStep* record);
    void doJobRemoveCommand(ScheddStep* record, int* value);
    void completeNonRestartableJob(ScheddStep* record, OwnerMail::MailId mail);
    void holdStep(ScheddStep* record, int holdType);
    // A hold command for a whole job to the central manager (StepOrders).
    void holdJob(const std::string& jobId, int holdType) { steps_.orders().holdJob(jobId, holdType); }
    // The step's new state to the central manager (StepReports).
    void tellCM(ScheddStep* record, int state);
    // The end of steps and jobs (JobEnd).  A job whose records could not be
    // written while accounting is on stays in the queue (kept for the
    // history) and is ended again from housekeeping (retryTerminations).
    void completeStep(ScheddStep* step, int state);
    void removeStep(ScheddStep* step, int* argument);
    int storeCompleteStepStatus(Step* step, int state);
    void recordCkptFileName(Step* step);
    void setStepMessages(ScheddStep* step, int machine);
    int terminateJob(Job* job, int history, bool externalJob);
    int startStepsTerminatedThread(ScheddJob* job);
    // The termination thread as terminationThreadStarter is given it (the
    // argument is the job with its reference).
    static void stepsTerminatedThread(void* job);
    void stepsHaveTerminated(ScheddJob* job);
    void restoreForNextOccurrence(ScheddJob* job);
    bool appendJobHistory(Job* job);
    void retryTerminations();
    size_t pendingTerminations();
    // Waits up to `ms` until no termination thread runs (tear-down).
    void waitForTerminations(int ms);
    // The accounting files (ScheddHistory): rebuilt from the configuration.
    void openHistoryFiles();
    void markRecordedSteps(const std::vector<ScheddStep*>& steps);
    JobHistoryFile* jobHistoryFile() const { return history_.jobFile(); }
    ReservationHistoryFile* reservationHistoryFile() const { return history_.reservationFile(); }
    unsigned acctFlags() const { return history_.acctFlags(); }
    void switchAccounting(unsigned bit, bool on) { history_.switchAccounting(bit, on); }
    void setAcctFlags(unsigned f);
    // The master port of a parallel step to its machines once they are all
    // ready and the port is known (the caller holds the step's write lock).
    void tryToSendMasterPort(ScheddStep* record) { hierSender_.tryToSendMasterPort(record); }

    // ---- job intake (schedd/requests/intake.h: ScheddIntake) -------------------
    // The JobArrived exchange with the submitter on the stream.
    void jobArrivedFromSubmit(TqStream& stream);
    // The spool files of a submitted job: each init names and creates one
    // file (null when it cannot be made); each receiver answers 1 when the
    // file arrived whole, 0 when nothing of it is left.  A job command file
    // is bounded as the parser bounds it, an executable by
    // MAX_EXECUTABLE_SIZE.  With `syncs`, each file's sync starts as soon
    // as it is whole; with `why`, a failure's reason for the submitter.
    FileDesc* initReceiveSubmitUsersJCF(int key, string& name);
    // A spool file of a submission failed with `err`: the self-drain when the
    // spool itself failed (no room, an I/O error, read-only).
    void spoolFileFailed(int err, const char* function, const std::string& file);
    int receiveSubmitUsersJCF(TqStream& stream, Job* job, SpoolSyncs* syncs = nullptr, std::string* why = nullptr);
    FileDesc* initReceiveSubmitExecutable(int key, int index, string& tempName, string& finalName);
    int receiveSubmitExecutables(TqStream& stream, Job* job, SpoolSyncs* syncs = nullptr, std::string* why = nullptr);
    int receiveExportedCreds(TqStream& stream, Job* job);
    void dontRun(Job* job, string& message);
    void putJobOnUserHold(Job* job);
    std::string spoolDirectory() const;
    // The SIGHUP dumps of the reservation and step trees.
    void dumpTrees();

    // ---- the request families' view of the daemon ---------------------------
    ScheddRequestHost& requestHost();

    // ---- administrative control ---------------------------------------------
    ScheddControl& control() { return *control_; }
    int drainState() const;
    // The open queue files: job, reservation and fair-share queue (null
    // for one that is not open).
    std::vector<JobQueue*> openQueueFiles();
    // Runs the housekeeping timer's action now (a drain state changed).
    void wakeHousekeeping();

    // ---- owner mail and the tracker program -----------------------------
    using MailId = OwnerMail::MailId;
    // Runs the step's tracker and mails its owner as the step's
    // notification setting asks for the state.
    void notifyUser(ScheddStep* step, MailId id, Step::state_code state);
    void invokeTracker(ScheddStep* step, Step::state_code state);
    OwnerMail& ownerMail() { return ownerMail_; }
    Tracker& tracker() { return tracker_; }

    // Mail to a job's owner: through the schedd of `cluster` when it names
    // another cluster, else on this machine.
    virtual void sendRemoteMail(const string& user, const string& submitHost, const string& subject,
                                const string& message, const string* cluster);
    // Whether the name is that of the cluster this schedd belongs to.
    bool isThisMyLocalCluster(const string& name);

    // ---- state seen by tests ------------------------------------------------
    JobKeys& jobKeys() { return jobKeys_; }
    int exitCode() const { return exitCode_; }
    int numberOfNetworks() const { return number_of_networks.load(); }
    // A step counter (ScheddStepStates::Counter order, then Preempt
    // Pending, Preempted, Resume Pending), -1 out of range.
    int stepCount(int index);
    int housekeepingInterval() const { return housekeeping_.interval(); }
    int ckptCleanupInterval() const { return ckptCleanup_.interval(); }
    int jobQueueInterval() const { return jobQueueTimer_.interval(); }
    int jobQueueThreshold() const { return jobQueueTimer_.threshold(); }
    int jobsReadBack() { return trees_.jobCount(); }
    JobQueue* jobQueue() const { return jobQueue_; }
    const std::string& jobQueuePath() const { return jobQueuePath_; }
    SslSecurity* sslSecurity() const { return ssl_.get(); }

    std::mutex ckpt_cleanup_lock;
    // Test seam: how the termination thread is started (default Thread::start).
    std::function<int(void (*)(void*), void*)> terminationThreadStarter;
    // Test seam: opens the queue files in the spool directory, as the
    // start-up does.
    void openQueuesForTest() { openQueues(); }

    std::atomic<int> number_of_networks{-1};

private:
    // The step to the job queue: synced, or (ticket non-null) written only.
    int storeStep(ZmStep* step, uint64_t* ticket);
    void applySettings();
    void openLog();
    void openQueues();
    void closeQueues();
    void startStatusConnectionThread();
    void startSslConnectionThread();
    void setupSsl();
    void sendSslFailureMail();
    void sendNotice(bool toCollector);
    void readQueues();
    void releaseTrees(const char* caller);
    // The multi-cluster objects follow the parameters and the SSL
    // environment (after setupSsl).
    void configureMClusters();

    ScheddParams params_;
    bool paramsFixed_ = false;
    std::unique_ptr<TqConfig> config_;
    Printer* printer_ = nullptr;
    std::string configuredLogFile_;

    ScheddHousekeepingTimer housekeeping_;
    JobQueueTimer jobQueueTimer_;
    OwnerMail ownerMail_;
    Tracker tracker_;
    CkptCleanupTimer ckptCleanup_;

    ScheddTrees trees_;
    ScheddSteps steps_{trees_};
    std::unique_ptr<ZmStepHost> stepHost_;
    ScheddRecoveryRequests recoveryRequests_{steps_.states()};
    ScheddHierSender hierSender_;
    ScheddHierStates hierStates_{trees_, steps_.states()};
    std::unique_ptr<ScheddRecovery> recovery_;
    std::unique_ptr<ZmControlHost> controlHost_;
    // What the request families see of the daemon (schedd/requests/host.h),
    // the job intake and the central managers' job lists.
    std::unique_ptr<ZmRequestHost> requestHost_;
    std::unique_ptr<ScheddIntake> intake_;
    std::unique_ptr<ScheddJobLists> jobLists_;
    std::unique_ptr<ScheddFairShare> fairShare_;
    std::unique_ptr<ScheddControl> control_;
    std::string jobQueuePath_, reservationQueuePath_, fairShareQueuePath_;
    JobQueue* jobQueue_ = nullptr;
    ReservationQueue* reservationQueue_ = nullptr;
    FairShareQueue* fairShareQueue_ = nullptr;
    FairShareHashtable* fairShareTable_ = nullptr;

    bool sendResetCM_ = false;
    bool sendResetResmgr_ = false;
    JobKeys jobKeys_;
    int stepsReceived_ = 0;
    int cmReports_[4] = {0, 0, 0, 0};
    std::atomic<int> shuttingDown_{0};
    int switchIndex_ = 0;
    std::mutex switchIndexLock_;
    std::shared_mutex resetCMLock_;
    std::shared_mutex resetResmgrLock_;
    std::unique_ptr<SslSecurity> ssl_;
    // The job-update queue.
    ScheddManagerQueues managerQueues_;
    // The clusters of the multi-cluster setup, their central-manager queues
    // and the queues to other clusters' schedds.
    ScheddMClusterSet mclusters_;
    // The sending of jobs to other clusters (ZmRemoteJobSendHost.h).
    std::unique_ptr<ZmRemoteJobSending> remoteSending_;
    std::unique_ptr<ZmScaleAcross> scaleAcross_;
    int noticeWaitMs_ = 5000;
    JobNumberWindow jobNumbers_;

    // The accounting files (bit 0 of the flags jobs, bit 3 reservations).
    ScheddHistory history_;
};
