// The master daemon object: one per machine, reached through
// Master::theMaster.
//
// The class library's main sequence runs initialize (the command line and
// the command table), config (environment, parameters, the COMM directory
// check, the start-up checks and the log), set_sigs and startThreads (the
// listeners, then the daemons of this machine).  SIGTERM and SIGQUIT stop
// the master and its daemons; SIGINT stops and restarts every daemon;
// SIGHUP rereads the configuration and brings the daemons in line with it.
// The signal thread only starts that work: it must stay free to notice the
// ends of the daemons.
//
// Locks, outermost first: the configuration lock, shuttingLock_ (the
// stopping flag and exit code, held only around reading or setting them),
// daemonListLock_ (the six daemon slots), one daemon's own lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "master/DaemonProcess.h"
#include "master/Failover.h"
#include "master/MasterParams.h"
#include "master/MasterScheddList.h"
#include "thread/IntervalTimer.h"
#include "tqrapi/netproc/TqNetProcess.h"

class Master;
class CtlParms;
class MasterUserProcess;
class TqConfig;
class Printer;
class FileSystemIntervalTimer;
class FsActionHost;
struct FsMonitorSettings;

// Lowers every daemon's restart count once per restart period.
class RestartTimer : public IntervalTimer {
public:
    explicit RestartTimer(Master* m) : m_(m) {}
    ~RestartTimer() override { stop(); }
    void IntervalAction() override;

private:
    Master* m_;
};

// What the command line asked for.
struct MasterCommandLine {
    enum Action { RUN, USAGE, VERSION, CHECK };
    Action action = RUN;
    int reportMode = 0;  // 1 "-V", 2 "-E"
    int terminal = 0;    // "-t"
    int noStart = 0;     // "-n"
    int startdDebug = 0; // "-d"
    int restart = 0;     // "-r"
    int foreground = 0;  // "-f"
    int quiet = 0;       // "-q"
    bool haveC = false;  // "-C" value given
    std::string cValue;
};
// The options, left to right; "-v" and "-c" end the scan where they stand.
MasterCommandLine parseMasterCommandLine(int argc, char** argv);

// The last `lines` lines of a file, read in this process; false when the
// file cannot be opened.  At most `maxBytes` from the end are looked at.
bool masterTailLines(const std::string& path, int lines, std::vector<std::string>* out, size_t maxBytes = 4u << 20);

// The process environment the master gives its daemons: the entries as
// they are, with a default PATH added when no entry is exactly "PATH=...".
std::vector<std::string> masterEnvironment(char** env);

// A ".tqrc" may run only when it is a regular file owned by root that
// neither its group nor others may write.  Answers the reason it may not,
// or "" when it may.
std::string masterTalvorcRefusal(const std::string& path);
// Opens a ".tqrc" once, without following a link or waiting on a FIFO, and
// checks the opened file by the same rule: its descriptor (close-on-exec),
// or -1 with the reason in *why (empty when there is no such file).
int masterOpenTalvorc(const std::string& path, std::string* why);
// Runs a ".tqrc" that masterOpenTalvorc accepts with /bin/sh, reading the
// script from the checked descriptor, standard input /dev/null; killed
// after timeoutMs.  The shell's wait status, 0 when nothing ran, -1 when
// the shell could not start.
int masterRunTalvorc(const std::string& path, int timeoutMs);

class Master : public TqNetProcess, public DaemonHost, public FailoverHost {
public:
    // For a master run by a user other than root: the reason it may not
    // run, or "" for one of TALVO_ADMIN (read from the configuration).
    std::string invokerRefusal();
    explicit Master(int value);
    ~Master() override;

    static Master* theMaster;
    static int background; // 0 after "-f" as the first word
    static int quietmode;
    static const char* masterName() { return "Talvo_master"; }
    static constexpr const char* DefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

    // ---- hooks of the main sequence ------------------------------------------
    int main(int argc, char** argv) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    void startThreads() override;
    void exit(int code) override;
    void usage() override;
    const char* myName() override { return masterName(); }
    const char* myDebugName() override { return "master_debug"; }
    const char* netprocessService() override { return "MasterService"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    int transactionOrigin() override { return TQ_KIND_MASTER; }
    void handleOpenReturn(int rc) override;
    string commDirectory() override;
    void set_dynamic_adapters() override { dynamicAdapters_ = 1; }
    void clear_dynamic_adapters() override { dynamicAdapters_ = 0; }
    int get_dynamic_adapters() override { return dynamicAdapters_; }

    void handleSigterm() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSighup() override;

    // ---- configuration -------------------------------------------------------
    void init_environ();
    // Reads the configuration and checks it; a check that fails starts the
    // shut-down and the remaining steps still run.  0, or -1 when no
    // configuration could be read.
    virtual int init_params();
    // Uses the parameters as given, without reading a configuration (tests).
    void setParams(const MasterParams& p);
    MasterParams params();
    // The start-up checks and the log (after the configuration).
    void init_printer();
    int write_to_stderr();
    int run_talvorc();

    // ---- stopping -------------------------------------------------------------
    void sigShutdown(int exitCode = 0);
    void shutdownCmd();
    bool shuttingDown();
    int exitCode();
    void restart_master();
    void reconfigCmd();
    // How long the shut-down waits for each daemon after SIGTERM before it
    // sends SIGKILL.
    void setShutdownGraceMs(int ms) { shutdownGraceMs_ = ms; }

    // ---- daemons ------------------------------------------------------------------
    void runnableDaemons(std::vector<int>& v);
    int validateRunnableDaemons(std::vector<int>& v);
    int startStopReconfig(const std::vector<int>& v, std::vector<DaemonProcess*>& stopped);
    int moveDaemons();
    void terminateDaemons();
    void decrementRestartCounts();
    // The daemon in a slot with a reference for the caller, or null.
    DaemonProcess* daemonIn(int kind);
    int restartTimerInterval() const { return restartTimer_.interval(); }

    // ---- mail ----------------------------------------------------------------------
    void obituary(int status, const std::string& name, const std::string& path, const std::string& logPath);
    void mail_exceeded_restarts_per_hour(const char* name);
    void mail_to_admin(const char* subject, const char* text, int lines);
    // The recipients' text ("a b "); empty when no administrator is named.
    std::string adminRecipients();

    // ---- manager fail-over (MasterFailover.cpp) -----------------------------------
    FailoverRole& role(int r) { return *roles_[r < 0 || r >= FAILOVER_ROLES ? 0 : r]; }
    // The role, or null before the roles are set up (the listeners start after it).
    FailoverRole* roleIfSetUp(int r) { return r < 0 || r >= FAILOVER_ROLES ? nullptr : roles_[r].get(); }
    // The role bits of the three set-ups (primary and alternate bits).
    unsigned roleBits() const { return roleBits_.load(); }
    // The three role set-ups, in order; then their timers are armed.
    void setupRoles();
    // Before a reread: an active alternate hands its roles back.
    void handBackRoles();
    void stopRoleTimers();
    // Whether a name is a machine of the cluster (the machine stanzas and
    // the manager lists).
    bool isClusterMachineName(const std::string& name);

    long failoverNow() override;
    double failoverMsPerSecond() override;
    std::string failoverLocalName() override { return localName(); }
    bool failoverCandidates(int role, std::vector<std::string>* out, std::string* region) override;
    std::vector<std::string> failoverMachines(int role) override;
    bool failoverIsClusterMachine(const std::string& name) override { return isClusterMachineName(name); }
    int failoverNameCompare(const std::string& a, const std::string& b) override;
    int failoverHeartbeatInterval(int role) override;
    int failoverTimeout(int role) override;
    int failoverValidateDaemon(int role) override;
    void failoverStartDaemon(int role) override;
    void failoverStopDaemon(int role) override;
    bool failoverDaemonExists(int role) override;
    std::string failoverDaemonPath(int role) override;
    void failoverSendToMaster(int role, int code, const std::string& machine, const std::string* name,
                              bool datagram) override;
    void failoverSendLocal(int role, int daemon, const std::string& name) override;
    bool failoverLocalDaemonRuns(int daemon) override;
    void failoverManagerChanged(int role, const std::string& name) override;
    void failoverWriteRecord(int role, const std::string& name) override;
    void failoverRemoveRecord(int role) override;
    void failoverMail(const char* subject, const std::string& body, int logLines) override;
    void failoverErrorLog(unsigned id, const std::string& text) override;
    void failoverScheddQueryTimer(int ms) override;
    // Queues a heartbeat to a machine's master as a stream request (after
    // its datagram failed).
    void queueStreamHeartbeat(int role, const std::string& machine);

    // ---- requests ------------------------------------------------------------------
    bool usesDatabase();
    TqConfig* configObject() { return config_.get(); }
    std::string localName();

    // ---- active schedds (MasterScheddList.cpp) --------------------------------
    // The list becomes a copy of the machines (the caller keeps its own).
    void setActiveSchedds(const std::vector<Machine*>& machines);
    // The public schedds in rotated order; every listed name in list order.
    std::vector<std::string> getActivePublicSchedds();
    std::vector<std::string> getActiveSchedds();
    // The machine stanza of the name says schedd_host.
    bool isPublicSchedd(const std::string& name);
    // This machine heads resource_mgr_list.
    bool isActiveResourceManager();
    // Arms the schedd host timer at its first period (optionally firing it
    // now), or stops it.
    void armScheddHostTimer(bool on, bool fireNow = false);
    ScheddHostTimer& scheddHostTimer() { return scheddHostTimer_; }
    // Passes a peer's protocol version on to the daemons this master runs.
    void reset_protocol(const std::string& machine, int version);
    // Takes the requests in place of the queues (tests): the slot and the
    // request, which the hook owns.
    std::function<void(int, OutboundTransAction*)> protocolResetHook;

    // ---- control and forwarding (MasterControl.cpp) ------------------------------
    // The requests to the daemons of this machine and to the central manager
    // (targets: MasterDrainTarget).  Each receiver the master does not run
    // gets nothing.
    // Queues a request to a daemon of this machine (a MasterDaemonKind;
    // TQ_DAEMON_CM is the negotiator); the queue, or forwardHook, owns it.
    void forwardToDaemon(int receiver, OutboundTransAction* tx);
    void sendDrainCommand(int target);
    void sendResumeCommand(int target);
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendAcctEventCommand(CtlParms* parms);
    void sendDrainClassCommand(int target, CtlParms* parms);
    void sendResumeClassCommand(int target, CtlParms* parms);
    // Answers 1 when the master's own log printed before (or there is no
    // printer), else 0.
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    void sendDumplogsCommand();
    // Rereads the configuration on a thread of its own (one at a time), as
    // SIGHUP does.
    void reconfigInBackground();
    // Takes the forwarded requests in place of the queues (tests): the
    // receiver (a MasterDaemonKind; TQ_DAEMON_CM is the negotiator) and the
    // request, which the hook owns.
    std::function<void(int, OutboundTransAction*)> forwardHook;
    // Set at creation and by every reconfiguration, cleared by the first
    // save-log failure notice: one mail per configuration.
    std::atomic<int> savelogWarning{1};
    // Whether the daemons' logs are saved (the save-log switch, 112).
    std::atomic<int> saveLogs{1};

    // ---- checkpoint programs (MasterCkpt.cpp) -----------------------------------
    // The user processes the master runs (the checkpoint programs); the list
    // holds one reference on each.
    void addUserProcess(MasterUserProcess* p);
    // Answers whether the process was in the list (its aborted mark in
    // *aborted).
    bool removeUserProcess(MasterUserProcess* p, bool* aborted);
    // Sends SIGINT to the checkpoint program of the step (marking it aborted
    // when limitAbort is set); false when none runs.
    bool abortCheckpoint(const std::string& stepId, bool limitAbort);
    // SIGTERM to every user process (the stop).
    void terminateUserProcesses();
    int userProcessCount();

    // ---- file-system monitor (MasterFsMonitor.cpp) ------------------------------
    // Builds the monitor from the configuration and replaces the one that
    // runs (the old one is destroyed on a thread of its own).
    void start_fs_monitor();
    // The same from given settings; `runPeriods` false measures once only (tests).
    void replaceFsMonitor(const FsMonitorSettings& s, bool runPeriods = true);
    // Stops and destroys the monitor now.
    void stopFsMonitor();
    FileSystemIntervalTimer* fsTimer();

    // ---- DaemonHost ------------------------------------------------------------------
    std::string hostCommDirectory() override;
    int hostRestartBudget() override;
    MasterDaemonConfig hostDaemonConfig(int kind) override;
    bool hostStartdDebug() override { return cl_.startdDebug != 0; }
    bool hostNoStart() override { return cl_.noStart > 0; }
    std::string hostMachineName() override { return localName(); }
    void hostObituary(int status, const std::string& name, const std::string& path,
                      const std::string& logPath) override {
        obituary(status, name, path, logPath);
    }
    void hostExceededRestarts(const std::string& name) override { mail_exceeded_restarts_per_hour(name.c_str()); }
    void hostGiveUp() override { sigShutdown(1); }
    void hostFatal(int code) override;

    // The command line as parsed (tests).
    const MasterCommandLine& commandLine() const { return cl_; }
    void setCommandLine(const MasterCommandLine& cl) { cl_ = cl; }
    void setProgramPath(const std::string& p);

private:
    // Stop request with the exit code given; answers false when one was under way.
    bool beginStop(int exitCode);
    void startShutdown();
    [[noreturn]] void shutdownNow();
    void sigintShutdownRestart();
    void versionReport();
    void runVersion(const std::string& path, bool asRoot);
    void give_startup_errors(const char* name, int port);
    bool daemonRunning(int port);
    void applySettings();
    void openLog();
    void logParams(const MasterParams& p);
    // Lets the waiting program entry end with 0 (the start-up has passed).
    void releaseStarter();

    MasterCommandLine cl_;
    std::string programPath_;
    std::string baseName_;

    std::mutex paramsLock_;
    MasterParams params_;
    bool paramsFixed_ = false;
    std::unique_ptr<TqConfig> config_;
    std::string configuredLogFile_;
    bool firstPrinter_ = false;

    std::mutex daemonListLock_;
    DaemonProcess* daemons_[TQ_DAEMON_SLOTS] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    RestartTimer restartTimer_;

    std::mutex shuttingLock_;
    int stopping_ = 0;
    // Set by every path that ends the process itself (never cleared).
    bool stopOwnsExit_ = false;
    std::atomic<int> shutdownGraceMs_{30000};

    std::mutex commLock_;
    std::string comm_;

    std::mutex reconfigLock_; // one reconfiguration at a time
    int reconfigCount_ = 0;
    int dynamicAdapters_ = 0;
    int primaryRmMissing_ = 0;

    std::unique_ptr<FailoverRole> roles_[FAILOVER_ROLES];
    std::atomic<unsigned> roleBits_{0};
    double failoverScale_ = 1.0; // the fail-over clock's speed (tests)
    long failoverEpoch_ = 0;     // seconds at the start of the fail-over clock
    int64_t failoverBaseMs_ = 0;
    ActiveScheddList activeSchedds_;
    ScheddHostTimer scheddHostTimer_{this};
    std::shared_mutex userProcessListLock_; // user_process_list_lock
    std::vector<MasterUserProcess*> userProcesses_;
    std::mutex fsTimerLock_;
    FileSystemIntervalTimer* fsTimer_ = nullptr;
    std::unique_ptr<FsActionHost> fsHost_;
};

// The write end of the program entry's start-up pipe (-1: none).
extern int g_masterStarterFd;
