// Talvo_startd, the recording startd stand-in: a node of the startd tree.
//
// It receives HierarchicalMessage (103) through the class library, which
// answers the node's own outcome, then relays the message to the node's
// sub-list and reports the subtree's failures to the originator's status
// port (102).  Its own part is the delivery of the payloads: each one is
// recorded with its items; Verify (55) of a step it has been told about
// (--step) re-sends that step's status as JobStatus (63) to the schedd's
// status port, of an unknown step it is dropped; RmStartdFiles (17) removes
// the step's directory under the execute directory.  Everything else is
// recorded as not served.
#pragma once

#include <functional>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/ConfigSegment.h"
#include "peers/lib/PeerDaemon.h"
#include "peers/startd/StarterChannel.h"
#include "peers/startd/StepTable.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"

class MachineQueue;

enum StartdCode {
    STARTD_RM_FILES = 17, // RmStartdFiles
    STARTD_REMOVE = 53,
    STARTD_VERIFY = 55, // Verify
    STARTD_VACATE = 56,
    STARTD_JOB_STATUS = 63,    // JobStatus, to the schedd's status port
    STARTD_INITIATE_EXEC = 64, // InitiateExec, from the schedd
    STARTD_COMPLETE = 89,
    STARTD_PREEMPT = 95,
    STARTD_RESUME = 96,
    STARTD_REMOVE_STEP = 161,
    STARTD_SIGNAL = 219,
    STARTD_EXTEND_LIMITS = 35, // ExtendWallClockLimits, from the schedd
    STARTD_MPICH_READY = 164,  // MpichReadyCmd, to the schedd
    // The managers the master names, and the reports of unreachable ones.
    STARTD_CM_NOTIFY = 67,
    STARTD_RESD_NOTIFY = 193,
    STARTD_REGMGR_NOTIFY = 189,
    STARTD_RESD_TIMEOUT = 192,
    STARTD_REGMGR_TIMEOUT = 197,
};

constexpr int kStartdDefaultPort = 9611;       // STARTD_STREAM_PORT
constexpr int kScheddStatusDefaultPort = 9606; // SCHEDD_STATUS_PORT

// The name a hierarchical job command goes by ("Verify"), or "command N".
std::string startdCommandName(int code);

// A step the stand-in has been told about.
struct KnownStep {
    std::string id;
    int state = 0;          // a status code (4 running, 11 complete ...)
    long long dispatch = 0; // 0: any dispatch time matches
};

// "ID:STATE[:DISPATCH]"; STATE is a status code or its name ("RUNNING").
bool parseKnownStep(const std::string& text, KnownStep* out, std::string* why);

// The options only the startd stand-in takes.
struct StartdOptions {
    std::vector<KnownStep> steps; // --step, repeatable
    std::optional<std::string> executeDir;
    std::optional<std::string> schedd; // --schedd HOST
    std::optional<int> statusPort;     // --status-port N
    bool acceptStarts = false;         // --accept-starts: start orders are taken (stage S1)
    std::optional<int> execAnswer = 0; // --exec-answer N|none: the answer to InitiateExec
    // Stage S2, autonomous: start orders run the step through the starter.
    std::optional<bool> autonomous;                      // --autonomous (AUTONOMOUS)
    std::optional<std::string> starter;                  // --starter PATH (STARTER)
    std::optional<std::string> checkpriv;                // --checkpriv PATH (CHECKPRIV)
    std::optional<std::vector<std::string>> scheddList;  // --schedd-list H,... (SCHEDD_LIST)
    std::optional<std::vector<std::string>> machineList; // --machine-list M,... (MACHINE_LIST)
    std::optional<int> maxStarters;                      // --max-starters N (MAX_STARTERS)
    std::optional<int> killGrace;                        // --kill-grace SECONDS (KILL_GRACE)
    std::optional<int> scheddPort;                       // --schedd-port N (SCHEDD_STREAM_PORT)
    std::optional<std::string> centralManager;           // --central-manager H (CENTRAL_MANAGER)
    std::optional<std::string> resourceManager;          // --resource-manager H (RESOURCE_MGR)
    std::optional<int> collectorPort;                    // --collector-port N (COLLECTOR_STREAM_PORT)
    std::optional<int> resmgrPort;                       // --resmgr-port N (RESOURCE_MGR_PORT)
    std::optional<int> updateInterval;                   // --update-interval S (MACHINE_UPDATE_INTERVAL)
    // Test faults (StartdFaults.cpp): how the schedd's StartdVacate (56) and
    // CompleteJob (89) are met, and a startd that dies under a running step.
    enum class RequestFault { ANSWER, IGNORE, REFUSE };
    RequestFault onVacate = RequestFault::ANSWER;   // --on-vacate answer|ignore|refuse
    RequestFault onComplete = RequestFault::ANSWER; // --on-complete answer|ignore|refuse
    bool dieRunning = false;                        // --die-running
    // --announce-version N: the protocol version this startd announces
    // (ParallelSteps.cpp).
    std::optional<int> announceVersion;
    // --movespool-answer N: the answer to every move-spool notice (156;
    // StartdMoveSpool.cpp).
    std::optional<int> moveSpoolAnswer;
};

// --movespool-answer; true when `arg` is it (*why as below).
bool takeStartdMoveSpoolOption(const std::string& arg, const std::function<bool(std::string*)>& value,
                               StartdOptions* out, std::string* why);
// The move-spool notice (156) in the command table.
class CommandTable;
void registerMoveSpoolNotice(CommandTable& t);

// --announce-version; true when `arg` is it (then *why tells what is wrong
// with its value, empty when nothing is).
bool takeStartdVersionOption(const std::string& arg, const std::function<bool(std::string*)>& value, StartdOptions* out,
                             std::string* why);

// The test faults' options; true when `arg` is one (then *why tells what
// is wrong with its value, empty when nothing is).  `value` takes the
// option's value.
bool takeStartdFaultOption(const std::string& arg, const std::function<bool(std::string*)>& value, StartdOptions* out,
                           std::string* why);
// What a fault makes of a point-to-point request: unset when the request
// is served as usual; else true to close without an answer (ignore), or
// false with *answer the refusal to send.
std::optional<bool> startdRequestFault(const StartdOptions& o, int code, int* answer);
// --die-running: the startd is killed (SIGKILL, after a moment for the
// running report to leave) once a step runs.
void startdDieIfAsked(const StartdOptions& o, const std::string& program, const std::string& step);

// The settings of the autonomous stage, as the options and the settings
// file give them.
struct AutonomousSettings {
    bool on = false;
    std::string starter;               // the starter program
    std::string checkpriv;             // tqcheckpriv, run as the owner
    std::vector<std::string> schedds;  // machines whose schedds may order steps
    std::vector<std::string> machines; // the cluster's machines (immediate peers)
    int maxStarters = 1;
    int killGrace = 5;     // seconds from SIGTERM to SIGKILL
    int scheddPort = 9605; // where the starter fetches
    // The machine's notices (StartdInfo, StartdShutdown): none to a manager
    // that is not named.
    std::string centralManager;
    std::string resourceManager;
    int collectorPort = 9612;
    int resmgrPort = 9618;
    int updateInterval = 30; // seconds between StartdInfo notices
    // What StartdInfo tells of the machine beside its hardware: the speed,
    // features and pools of its machine stanza.
    double speed = 1.0;
    std::vector<std::string> features;
    std::vector<int> pools;
};

// The machine's state in its StartdInfo: "Idle" without a step, "Running"
// below the maximum of starters, "Busy" at it.
const char* startdMachineState(int running, int maxStarters);

// Takes the startd's own options out of args (args[0] is the program) and
// leaves the rest for the common parser.  "" on success, else the message.
std::string takeStartdOptions(std::vector<std::string>& args, StartdOptions* out);

// Removing a step's directory under the execute directory.
enum class RemoveResult { REMOVED, ABSENT, REFUSED, FAILED };
const char* removeResultName(RemoveResult r);
// Removes executeDir/stepId with everything under it (symbolic links are
// removed, never followed).  A step id that is empty, ".", "..", or holds a
// "/" or "..", or an execute directory that is not an absolute path, is
// refused and nothing is touched.
RemoveResult removeStepDirectory(const std::string& executeDir, const std::string& stepId, std::string* why);

// The schedd a step's reports go to when none is configured: the step id
// without its trailing job and step numbers ("sched1.example.com.12.0"
// gives "sched1.example.com").  Empty when the id has no such form.
std::string scheddOfStep(const std::string& stepId);

// "a,b c": the names of a machine list (commas or blanks between them).
std::vector<std::string> splitMachineList(const std::string& text);
// The autonomous settings: the options win over the settings file
// (AUTONOMOUS, STARTER, CHECKPRIV, SCHEDD_LIST, MACHINE_LIST, MAX_STARTERS,
// KILL_GRACE, SCHEDD_STREAM_PORT, SPEED, FEATURE, POOL_LIST).  False with the reason for a bad value,
// or an autonomous stage without a starter or schedd list.
bool autonomousFromSettings(const std::map<std::string, std::string>& s, const StartdOptions& o,
                            AutonomousSettings* out, std::string* why);
// The autonomous startd's settings that a cluster configuration gives, in
// the keywords of the settings file: EXECUTE, STARTER, CHECKPRIV ($(BIN)/
// tqcheckpriv), SCHEDD_LIST (the machines with "schedd_host = true" and the
// cluster's schedd_list), MACHINE_LIST (every configured machine),
// MAX_STARTERS (this machine's max_starters, else its machine group's),
// SPEED, FEATURE and POOL_LIST (this machine's speed, feature, pool_list),
// CENTRAL_MANAGER and RESOURCE_MGR (the first of central_manager_list and
// resource_mgr_list), and the ports and the update interval under their own
// names.  Keys that the configuration does not give are left out.
std::map<std::string, std::string> startdSettingsFrom(const TqStanzaSet& stanzas, const TqKeyLookup& get,
                                                      const std::string& localHost);
// The point-to-point step requests (56, 89, 95, 96) in the command table.
class CommandTable;
void registerStepRequests(CommandTable& t);
// ExtendWallClockLimits (35) in the command table: recorded, not enforced.
void registerLimitRequests(CommandTable& t);
// The driver of those requests (and of InitiateExec, 64, in the autonomous stage).
int startdStepRequestDriver(TqStream& s, Machine* peer, void* context);

// ---- payloads -------------------------------------------------------------------
//
// The library's payload records with the node's delivery.
// installStartdPayloads() installs their makers as the records' _allocFcn,
// so every order the library decodes here is one of these.

class StartdJobCmd : public HierJobCmd {
public:
    static HierJobCmd* allocStartdJobCmd() { return new StartdJobCmd; }
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) override;
};

class StartdStartOrder : public JobStartOrder {
public:
    explicit StartdStartOrder(int command = 0) : JobStartOrder(command) {}
    static JobStartOrder* allocStartdStartOrder(int command) { return new StartdStartOrder(command); }
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) override;
};

class StartdMasterPort : public HierMasterPort {
public:
    static HierMasterPort* allocStartdMasterPort() { return new StartdMasterPort; }
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) override;
};

void installStartdPayloads();

// The items of a payload as the record file shows them.
std::string renderJobCmd(const HierJobCmd& c);
std::string renderStartOrder(const JobStartOrder& o);
std::string renderMasterPort(const HierMasterPort& p);

// ---- the stand-in ---------------------------------------------------------------

class StartdReportTx;
class CkptUpdateData;

class StartdStandIn : public PeerDaemon {
public:
    StartdStandIn();
    ~StartdStandIn() override;

    // The whole program: the startd's own options, then PeerDaemon::run.
    int runStartd(int argc, char** argv);
    // Tests: the startd's options (before start()).
    void setStartdOptions(const StartdOptions& o) { sopts_ = o; }
    const StartdOptions& startdOptions() const { return sopts_; }

    void initCommandTable() override;
    // InitiateExec (64) is answered as --exec-answer says, the direct
    // vacate (56) with 0; nothing else is.
    std::optional<int> answerFor(int code) override;
    void shutdown() override;
    void startThreads() override;

    // Delivery at this node; 0 when delivered, else a node error code.
    int deliverJobCmd(const HierJobCmd& c, const std::string& originator = "");
    int deliverStartOrder(const JobStartOrder& o, const std::string& originator = "");
    int deliverMasterPort(const HierMasterPort& p, const std::string& originator = "");

    std::string executeDir() const;
    // Where the JobStatus of a step goes: host and port.
    std::pair<std::string, int> statusTarget(const std::string& stepId) const;
    std::optional<KnownStep> knownStep(const std::string& id) const;

    // ---- the autonomous stage ----------------------------------------------
    bool autonomous() const;
    AutonomousSettings autonomousSettings() const;
    StepTable& steps() { return table_; }
    // A machine of the cluster (MACHINE_LIST, SCHEDD_LIST, this machine).
    bool clusterMachine(const std::string& name) const;
    bool scheddMachine(const std::string& name) const;
    // Point-to-point requests on a step (56, 89, 95, 96) from `peer`: the
    // answer to send, or none.
    std::optional<int> stepRequest(int code, const std::string& stepId, const std::string& peer);
    // Starts the starter of an accepted step; false with the reason.
    bool startStarter(const AutoStep& s, std::string* why);
    // The master task of an MPICH step starts here: its port goes to the
    // schedd (MpichReady, 164), so that the step's other machines get it,
    // and then the task is started (or refused).
    void startMpichMaster(const AutoStep& s);
    // Number of steps whose program runs or starts here.
    int runningSteps() const { return table_.activeCount(); }

    // ---- the managers the master names (StartdManagers.cpp) ---------------
    static void registerManagerNotices(CommandTable& t);
    // The master's other requests and the checkpoint updates (StartdMasterSet.cpp).
    static void registerMasterRequests(CommandTable& t);
    // The schedd's checkpoint orders, passed on to the master (StartdCheckpoint.cpp).
    static void registerCheckpointOrders(CommandTable& t);
    // A checkpoint update of the master of this machine, passed on to the
    // step's schedd (StartdCkptUpdates.cpp); false when it was dropped.
    bool forwardCkptUpdate(CkptUpdateData* u);
    // A notice (67, 193, 189) from the master of this machine.
    void managerNamed(int code, const std::string& host);
    // A manager reached (STARTD_RESD_TIMEOUT or STARTD_REGMGR_TIMEOUT for
    // the kind), and one that cannot be reached: a manager missed at two
    // update intervals in a row is reported to the master (192 or 197), once
    // until it is reached again; one missed once (still starting) is not.
    void managerReached(int code, const std::string& host);
    void managerUnreachable(int code, const std::string& host);
    // The region manager the master named takes connections, or 197.
    void checkRegionManager();

    // ---- the region manager's monitoring (StartdHeartbeat.cpp) -------------
    static void registerHeartbeatMap(CommandTable& t);
    // The heartbeat map (190) of this machine's region manager.
    void heartbeatMapReceived(int interval, int port, const std::vector<std::pair<std::string, std::string>>& pairs);
    // Enrols (120) with the region manager of this machine's region and
    // sends the heartbeats of the map; nothing when there is none.
    void startHeartbeats();

protected:
    bool applySettings(const std::map<std::string, std::string>& s, bool start, std::string* why) override;
    void configurationSettings(TqConfig& cfg, std::map<std::string, std::string>* s) override;

private:
    // Queues the status of a step to its schedd; false when it cannot.
    bool sendStatus(const KnownStep& step, long long dispatch);
    void stopQueues();
    // The queue to host:port that carries the requests of `step`: the
    // reports of one step go on one queue, so they arrive in order, and
    // those of different steps on a few queues side by side, so that one
    // step's report does not wait for the answers to all the others.
    // Requests of no step (the machine notices) take the first.
    MachineQueue* queueFor(const std::string& host, int port, const std::string& step = "");
    static constexpr int kReportQueues = 4;
    // Queues the request to host:port (deleted when it cannot be queued).
    bool enqueue(const std::string& host, int port, OutboundTransAction* tx, const std::string& step = "");

    // The autonomous stage.
    int autonomousStart(const JobStartOrder& o, const std::string& originator, const std::string& who);
    int autonomousJobCmd(const HierJobCmd& c, const std::string& originator, const std::string& who);
    int autonomousMasterPort(const HierMasterPort& p, const std::string& originator, const std::string& who);
    // Starts the step's starter, or reports the step refused; true when started.
    bool runOrRefuse(const AutoStep& s);
    void apply(const StepAction& a, const std::string& why);
    void sendSignals(const std::string& id, const std::vector<int>& sigs);
    bool sendReport(const AutoStep& s, int code);
    bool sendAcct(const AutoStep& s, const ChannelUsage& step, const ChannelUsage& starter);
    // The report to the step's schedd, tried again while it cannot be reached.
    bool enqueueReport(const AutoStep& s, StartdReportTx* tx);
    void readStarter(std::string id, int fd, pid_t starter);
    void upkeep();
    void stopSteps();
    void startUpkeep();
    // StartdInfo (20) or StartdShutdown (27) to the configured managers.
    void sendNotices(int code);

    struct StarterProc {
        pid_t pid = -1;
        int ctl = -1; // the starter's standard input
    };
    StepTable table_;
    std::map<std::string, StarterProc> starters_; // under lock_
    int readers_ = 0;                             // under lock_
    std::condition_variable readersDone_;
    std::thread upkeep_;
    std::atomic<bool> stopping_{false};

    StartdOptions sopts_;
    mutable std::mutex lock_;
    std::map<std::string, KnownStep> steps_;
    std::string executeDir_;
    std::string schedd_;
    int statusPort_ = kScheddStatusDefaultPort;
    bool stopped_ = false;
    std::map<std::tuple<std::string, int, int>, MachineQueue*> queues_; // host, port, lane
    AutonomousSettings auto_;
    std::string regionManager_;                         // named by the master (under lock_)
    std::map<std::pair<int, std::string>, int> missed_; // misses in a row of each manager (under lock_)
    std::atomic<long long> configTime_{0};              // when the settings were read last
};

// A report of one step to the schedd that ordered it.  Recorded once as
// "out" with its code, name and items ("step=\"ID\"" and what the report
// adds) and the answer read, or "closed" when it got none.  The
// autonomous startd's reports to a schedd that cannot be reached (it
// restarts) are tried again, for about two minutes, so that a step's fate
// is not lost with its report; a report that reached it is never sent
// twice.  Without retryWhileUnreachable: one attempt.
class StartdReportTx : public OutboundTransAction {
public:
    static constexpr int kConnectAttempts = 120;
    StartdReportTx(int code, const char* name, std::string target, std::string stepId);
    ~StartdReportTx() override;
    void set_thread_control() override;
    void retryWhileUnreachable() { retry_ = true; }
    int reInit(int failure) override {
        return retry_ && failure == FAIL_CONNECT && ++attempts_ < kConnectAttempts ? RETRY : GIVE_UP;
    }

protected:
    // What the record shows after the step id (",dispatch=...").
    void setItems(std::string items) { items_ = std::move(items); }
    void record(const std::string& answer);
    // Sends the step's status record and reads the answer; on failure the
    // request's status is 0 and false is answered.
    bool sendStatus(const int* dispatch, Status* st, int* answer);
    const std::string& stepId() const { return stepId_; }

private:
    const char* name_;
    std::string target_;
    std::string stepId_;
    std::string items_;
    bool recorded_ = false;
    bool retry_ = false;
    int attempts_ = 0;
};

// JobStatus (63) of one step: string step id, int dispatch time, the routed
// Status, end of record; then the schedd's int (-1 refused, 1 accepted, 99
// accepted and a record with the number of networks wanted).
class StartdJobStatusTx : public StartdReportTx {
public:
    StartdJobStatusTx(std::string target, std::string stepId, long long dispatch, int state);
    // The rest of a full status: exit (wait) status, start date, message.
    void details(int exitStatus, long long startDate, std::string message);
    // The machine's SMT state (Status::smt) to report.
    void smt(int value);
    void do_command() override;

private:
    void describe();
    long long dispatch_;
    int state_;
    bool detailed_ = false;
    int exitStatus_ = 0;
    long long startDate_ = 0;
    std::string message_;
    int smt_ = Status::SMT_UNKNOWN;
};

// AcctUpdate (60): string step id, the routed Status with its dispatch
// usage (the program's and the starter's), end of record; the schedd's int
// (1 found, 0 not).  Tried again as the status reports (the usage goes
// before the end that needs it).
class StartdAcctUpdateTx : public StartdReportTx {
public:
    StartdAcctUpdateTx(std::string target, std::string stepId, const ChannelUsage& step, const ChannelUsage& starter);
    void do_command() override;

private:
    ChannelUsage step_, starter_;
};

// A status record of a step: string step id, [int dispatch time,] the
// routed Status, end of record; then the schedd's int.  False when the
// exchange failed.
bool startdSendStepStatus(TqStream& s, const std::string& stepId, const int* dispatch, Status* st, int* answer);

// The number of this machine's network interfaces that are up and not
// loopback, at least 1.
int startdNetworkCount();

// This machine's simultaneous-multithreading state as the kernel shows it
// (Status::SMT_ON or SMT_OFF), Status::SMT_UNKNOWN when it cannot be read.
int startdSmtState(const char* path = "/sys/devices/system/cpu/smt/active");
