// The daemon's side of the request families' interfaces: each operation
// hands off to the daemon or to the part of it that owns the work.
#pragma once

#include "schedd/requests/host.h"
#include "schedd/requests/remote_jobs.h"

// A declaration is enough because the header only holds a reference; source files that call into
// the daemon include ZmDaemon.h themselves.
class ZmDaemon;

// One object serves both interfaces, so request code and remote job code reach the same daemon
// through it. The sending code casts the daemon's requestHost() to this class with static_cast to
// call sendRemoteJob and sendRemoteJobNow; nothing checks that cast at run time, so the daemon's
// request host must really be a ZmRequestHost.
class ZmRequestHost : public ScheddRequestHost, public ScheddRemoteJobHost {
public:
    // Stores the reference without using the daemon, which must outlive this object.
    explicit ZmRequestHost(ZmDaemon& d) : d_(d) {}

    // The master's notices of a new manager.
    void newCentralManager(const std::string& host) override;
    void newResourceManager(const std::string& host) override;
    bool switchAccounting(unsigned bit, bool on) override;

    // The sender rules.
    bool isCentralManager(const char* host) const override;
    bool isResourceManager(const char* host) const override;
    // With the default, a caller asks for the yes or no alone. Default arguments follow the static
    // type of the call, so one made through the base interface uses the default written there;
    // keep the two alike.
    bool remoteClusterOf(const char* host, ScheddRemoteCluster* out = nullptr) const override;
    bool remoteScheddOf(const char* host, std::string* cluster = nullptr) const override;
    std::string localMachineName() override;
    bool isRegisteredScheduler(const char* host) const override;

    // The central manager's requests.
    bool isScaleAcrossMain() const override;
    void drainNegotiator() override;
    void unblockNegotiator() override;
    void drainRemoteCluster(const char* host) override;
    void unblockRemoteCluster(const char* host) override;
    int sendAllJobs(TqStream& s) override;
    int remoteSendAllJobs(TqStream& s, Machine* peer, const string& cluster, SimpleVector<string>& machines) override;
    // Gives the caller a result, while the void orders on a step below report nothing back through
    // their return.
    int jobStartCommand(TqStream& s) override;
    FairShareHashtable* fairShareTable() override;

    // The central manager's orders on one step.
    void jobFlagsCommand(TqStream& s, int peerVersion) override;
    void jobPrioCommand(TqStream& s) override;
    void jobNotrunCommand(TqStream& s) override;
    void jobRemoveCommand(TqStream& s) override;
    void jobTerminateCommand(TqStream& s) override;
    bool machineFailureCommand(TqStream& s, const char* peer) override;
    bool remoteMachineFailureCommand(TqStream& s, const char* peer, const std::string& cluster) override;
    void jobPreemptCommand(TqStream& s) override;
    void jobResumeCommand(TqStream& s) override;
    bool jobModifyCommand(TqStream& s) override;

    // The external schedulers' requests.
    void rmStartJobStepCommand(TqStream& s) override;
    // Not the same path as jobPreemptCommand: this one serves external schedulers and goes through
    // SchedulerOrders, so a change to one does not reach the other.
    void jobControlPreemptCommand(TqStream& s) override;
    void jobControlResumeCommand(TqStream& s) override;
    void jobDeleteCommand(TqStream& s) override;
    void jobIdleCommand(TqStream& s) override;
    void jobControlSignalCommand(TqStream& s) override;

    // The startds' and starters' requests.
    ScheddTrees& trees() override;
    int jobCheckCommand(const std::string& jobId, time_t submitTime, const ScheddApiRequester* from) override;
    int completeJobCommand(const std::string& jobId, time_t submitTime, const ScheddApiRequester* from) override;
    void ckptOrderCommand(TqStream& s, const CkptSender& from) override;
    void ckptUpdateCommand(TqStream& s, const CkptSender& from) override;
    ScheddStatusMachine& statusMachine() override;
    ScheddHierSender& hierSender() override;
    int numberOfNetworks() override;
    void setNumberOfNetworks(int n) override;
    void tryToSendMasterPort(ScheddStep* step) override;
    void removeStep(ScheddStep* step) override;
    std::string spoolDirectory() const override;

    // The commands and the intake.
    bool refusesNewWork() override;
    int createCluster() override;
    void jobNumberIssued(const std::string& requester, int number) override;
    JobHistoryFile* jobHistoryFile() const override;
    ReservationHistoryFile* reservationHistoryFile() const override;
    std::vector<std::string> administrators() const override;
    void jobArrivedFromSubmit(TqStream& stream) override;
    int resetCM() override;
    void clearSpoolDirectory(Job* job, int removeAll) override;

    // The job intake.
    const ScheddParams& params() const override;
    void setSpoolError(const char* function, const char* file) override;
    bool claimJobNumber(const std::string& requester, int number) override;
    int insertJob(ZmJob* job, int readBack) override;
    int terminateJob(Job* job, int history, bool externalJob) override;
    // Takes the same argument as queueJobUpdateToNegotiator, so the compiler does not notice when
    // one is called for the other; the daemon has a separate entry for each.
    int queueNegotiator(OutboundTransAction* tx) override;
    int queueJobUpdateToNegotiator(OutboundTransAction* tx) override;
    // Returns 0 once the metric thread, the forward or the direct send has taken the job. A
    // missing job or sending part gives 1, as does a failed forward; a metric request that cannot
    // be started gives 3, and a direct send passes on its own result. On a non-zero result the
    // caller still has to end the job, as resumeTransfers does by clearing the spool files and
    // then terminating it.
    int sendRemoteJob(ScheddJob* job, const std::string& requester) override; // ZmRemoteJobSendHost.cpp
    // The job sent from this schedd (no metric choice, no forward).
    int sendRemoteJobNow(ScheddJob* job, const std::string& requester);

    // The reservation requests.
    ReservationQueue* reservationQueue() const override;
    JobQueue* jobQueue() const override;
    unsigned acctFlags() const override;
    int createRid() override;

    // Jobs from other clusters (ZmRemoteJobHost.cpp).
    std::string userMapperPath() override;
    std::string exitUser() override;
    std::string localClusterName() override;
    int classAdmission(ZmJob& job, std::string& message) override;
    int groupAdmission(ZmJob& job, std::string& message) override;
    int storeJob(ZmJob& job) override;
    // Shares its parameter list with submitOutcome, and three plain ints stand in a row, so
    // neither a swapped call nor swapped numbers fail to compile. The order is data type, command,
    // result.
    void submitReturn(ZmJob& job, int dataType, int command, int rc, const std::string& text) override;
    void submitOutcome(ZmJob& job, int dataType, int command, int rc, const std::string& text) override;
    void jobToNegotiator(ZmJob& job) override;
    void addJobEvent(ZmJob& job) override;
    int drainStateValue() override;
    bool isInboundFor(const std::string& cluster) override;
    // A separate virtual function from isScaleAcrossMain above, so changing one leaves the other
    // as it was.
    bool scaleAcrossMain() override;
    bool takesScaleAcrossJobs() override;
    int userAdmission(ZmJob& job, std::string& message) override;
    int receiveRemoteExecutables(TqStream& stream, ZmJob* job) override;
    int receiveRemoteUsersJCF(TqStream& stream, ZmJob* job) override;
    void remoteMail(const std::string& user, const std::string& host, const std::string& subject,
                    const std::string& text, const std::string& cluster) override;

private:
    // Being a reference, it lets the const methods above call non-const daemon functions: const on
    // them promises nothing about the daemon's state. It also means an object of this class cannot
    // be assigned to another.
    ZmDaemon& d_;
};
