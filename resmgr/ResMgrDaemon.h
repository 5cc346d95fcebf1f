// The resource manager daemon object: one per process, reached through
// ResMgrDaemon::theResMgr.
//
// The class library's main sequence runs initialize (the command table),
// config (parameters, spool lists, banner), set_sigs and startThreads (the
// stream listener and the Unix socket, RESDnotify to the local master, the
// up event to the registered schedulers).  SIGHUP rereads the
// configuration; SIGTERM, SIGQUIT and SIGINT shut the daemon down.
//
// Lock order, outermost first: the configuration lock, "Update Queues",
// Machine::MachineSync, one machine record's lock, then a region's lock or
// "scheduler_registrations".  "job_key_set_manager" is taken alone.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "resmgr/ResMgrApiStore.h"
#include "resmgr/ResMgrCommands.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrManagers.h"
#include "resmgr/ResMgrParams.h"
#include "resmgr/store/ResMgrStores.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/containers/UiList.h"
#include "tqrapi/netproc/TqNetProcess.h"

class TqConfig;
class TqMachineGroup;
class Printer;
class ResMgrDaemon;
class Step;
class UserCommand;
class ResMgrLocalTransaction;
class ResMgrUpdateQueues;
class SchedulerRegistrationOutboundTransaction;

// The machine monitor: the liveness pass every machine update interval.
class MonitorMachines : public IntervalTimer {
public:
    explicit MonitorMachines(ResMgrDaemon* d) : d_(d) {}
    ~MonitorMachines() override { stop(); }
    void IntervalAction() override;
    int lock_needed() override { return 0; }

private:
    ResMgrDaemon* d_;
};

// The name of the daemon's Unix stream socket under the COMM directory.
inline constexpr const char* ResourceManagerUnixStreamFileName = "resource_mgr_stream";
inline constexpr const char* ResourceManagerService = "ResourceManagerService";

class ResMgrDaemon : public TqNetProcess {
public:
    ResMgrDaemon();
    ~ResMgrDaemon() override;

    static ResMgrDaemon* theResMgr;
    // The program name ("Talvo_resource_mgr").
    static const char* programName();
    static Machine* allocResMgrMachine(const char* name);

    // ---- hooks of the main sequence -------------------------------------------
    void startThreads() override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override { return ResourceManagerService; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return -1; }
    // The full path of the Unix stream socket: the COMM directory, "/" and
    // the socket's file name; built on the first call.
    const char* netprocessUnixPath() override;
    const char* myName() override { return programName(); }
    const char* myDebugName() override { return "resd_debug"; }
    void form_logfilename(string& out);
    uint64_t get_debugflags() const { return params_.debugFlags; }
    long get_max_log_size() const { return params_.maxLogBytes; }
    int get_max_logbuffer_size() const { return params_.logBufferSize; }
    int get_trunc_on_open() const { return params_.truncateOnOpen ? 1 : 0; }
    int init_cm() { return -1; }
    int init_resd();
    // 0; -1 when no configuration could be read; NO_DB_POOL when the
    // configuration lives in a database and no connection pool can be
    // opened (the caller then shuts the daemon down).
    static constexpr int NO_DB_POOL = -2;
    virtual int init_params();
    int transactionOrigin() override { return TQ_KIND_RESMGR; }
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    // ---- the daemon's own operations --------------------------------------------
    void startResourceManagerConnectionThread();
    // Never returns: ends the process with exit code 0.
    [[noreturn]] void shutdown() override;
    // Everything shutdown does before the process ends (tests run it alone).
    void shutdownSteps();
    void reconfig();
    // The liveness pass over the machines (the monitor's action).
    void monitor_machines(int seconds);
    void init_wakeup_timers() {}
    void cancelAllTimers() {}

    // ---- state --------------------------------------------------------------------
    const ResMgrParams& params() const { return params_; }
    // Uses the parameters as given, without reading a configuration (tests).
    void setParams(const ResMgrParams& p);
    const ResMgrSenderLists& senderLists() const { return senderLists_; }
    int configGeneration() const { return generation_.load(); }
    ResMgrStepStore& steppath() { return steppath_; }
    ResMgrJobStore& jobpath() { return jobpath_; }
    // The configuration read last (null before the first read).
    TqConfig* configuration() const { return config_.get(); }
    // Appends the stored steps of the job that the command accepts, each
    // with a reference (the query service, ResMgrQuery.cpp).
    void scan_steps(Vector<Step*>* selection, string* jobId, UserCommand* command);
    // The jobs and steps of the schedds' events over the two trees.
    ResMgrApiStore& apiStore() { return apiStore_; }
    // Makes the schedd host the manager of the job in jobpath: 0, or -1 when
    // jobpath has no such job (ResMgrRegion.cpp).
    int changeJobMgr(string& jobId, string& jobManager);
    MonitorMachines& monitor() { return monitor_; }
    Semaphore& updateQueuesLock() { return updateQueues_; }
    rmdSchedulerRegistrationManager& registrations() { return registrations_; }
    JobKeySetManager& keySets() { return keySets_; }
    UiList<ResMgrMachine>& machineDownList() { return machineDownList_; }
    // ---- scheduler registrations (ResMgrRegistrations.cpp) -------------------------
    // A registration made (action 1) or withdrawn (action 2) to the schedd
    // of every current machine whose schedd is connected; the number
    // queued.
    int passRegistrationOn(SchedulerRegistration* r, int action);

    // Called at the start of every monitor action (tests).
    std::function<void()> monitorHook;

    // ---- the intake and liveness (ResMgrIntake.cpp, ResMgrLiveness.cpp) -------------
    // Logs `text` (the daemon's trace) and hands the event to the registered
    // schedulers under the "scheduler_registrations" lock; the event is
    // theirs from then on.
    void queueRegistrationEvent(RmEvent* event, const char* text);
    // This resource manager's own registration (empty identifier, its host
    // and stream port), with a reference for the caller.
    SchedulerRegistration* getMySchedulerRegistration();
    // Fills a registration list: this resource manager's own registration
    // first, then every registered scheduler (under their lock).
    void fillRegistrationList(SchedulerRegistrationOutboundTransaction& tx);
    // Queues a request to the schedd of the machine (its stream port); the
    // queue owns it, or it is dropped when none takes it.
    void queueToSchedd(ResMgrMachine* m, OutboundTransAction* tx);
    // Queues a received update on the machine's own queue.
    void queueLocal(ResMgrMachine* m, ResMgrLocalTransaction* tx);
    ResMgrUpdateQueues& updateQueues() { return *updateQueues_p; }
    // The machine group a machine's instances belong to (made on first
    // use, one per group name).
    TqMachineGroup* machineGroup(const std::string& name);

private:
    // Reads the configuration into the parameters; 0, or -1 when none
    // could be read.  init_params uses what it read when it runs next.
    int readParams();
    void applySettings();
    void openLog();
    // Refuses a second daemon on this machine: holds a lock on a file of the
    // COMM directory for the life of the process.  0, or -1 when another
    // daemon holds it.
    int claimInstance();

    // Members in the order they are built; the destructor runs them in
    // reverse.
    ResMgrStepStore steppath_{step_id_compare};
    ResMgrJobStore jobpath_{job_id_compare};
    ResMgrApiStore apiStore_{jobpath_, steppath_};
    MonitorMachines monitor_{this};
    Semaphore updateQueues_{1, 0}; // "Update Queues"
    string unixPath_;
    Semaphore listenerLock_{1, 0};
    UiList<ResMgrMachine> machineDownList_;
    rmdSchedulerRegistrationManager registrations_;
    JobKeySetManager keySets_;

    ResMgrParams params_;
    bool paramsFixed_ = false;
    bool haveConfig_ = false;
    bool paramsFresh_ = false;
    ResMgrSenderLists senderLists_;
    std::atomic<int> generation_{0};
    std::unique_ptr<TqConfig> config_;
    std::string configuredLogFile_;
    int instanceFd_ = -1;
    std::atomic<int> shuttingDown_{0};
    std::unique_ptr<ResMgrUpdateQueues> updateQueues_p;
    std::mutex groupsLock_;
    std::map<std::string, TqMachineGroup*> groups_;
};
