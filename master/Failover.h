// The manager fail-over: for each of the three manager roles (central
// manager, resource manager, region manager) a small state machine that
// keeps one active manager among the role's ordered candidates.
//
// The master of the active candidate runs the role's daemon and sends
// heartbeats to the candidates below it; every stand-by alternate watches
// the candidates above it, moves its attention one candidate down per check
// while they are silent, takes the role over when it reaches itself, and
// hands it back when a candidate above it is heard again.  Every master
// keeps the name of the manager last known active, writes it to the role's
// manager record and tells the daemons of its machine.
//
// The machine is reached only through FailoverHost, so that the whole state
// machine runs in unit tests with a fake host and a clock of their own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "thread/IntervalTimer.h"

enum FailoverRoleKind { FAILOVER_CM = 0, FAILOVER_RESD = 1, FAILOVER_REGMGR = 2 };
inline constexpr int FAILOVER_ROLES = 3;

// The local daemons a notification can go to.
enum FailoverLocalDaemon { FAILOVER_TO_SCHEDD = 0, FAILOVER_TO_STARTD = 1, FAILOVER_TO_REGMGR = 2 };

// What distinguishes the three roles: codes, daemon kind, role bits, texts.
struct FailoverRoleSpec {
    FailoverRoleKind kind;
    int daemonKind; // the supervised daemon's slot
    int timeoutCode, notifyCode, heartbeatCode, requestCode, retiringCode;
    int announcerKind; // the route-word kind of the role's own daemon
    unsigned primaryBit, alternateBit;
    unsigned errorId;
    const char* tag;        // "CM", "RESD", "REGMGR" (log prefixes)
    const char* roleText;   // "central manager"
    const char* roleTitle;  // "Central Manager"
    const char* recordFile; // the manager record in the log directory
    int recoveryMailNo;     // message numbers of set 20
    int standbyMailNo;
    const char* recoveryBody;
    const char* standbyBody;
    const char* timeoutName; // "CMtimeout"
    const char* notifyName;  // "CMnotify"
    const char* heartbeatName;
    const char* requestName;
    const char* retiringName;
};

const FailoverRoleSpec& failoverRoleSpec(int role);

// One candidate of a role, in the configured order (0 is the primary).
struct RecoveryEntry {
    std::string name;
    long lastHeard = 0; // seconds
    int alive = 1;
};

// The machine as the state machine sees it.
class FailoverHost {
public:
    virtual ~FailoverHost() = default;
    // Seconds since the epoch on the fail-over clock.
    virtual long failoverNow() = 0;
    // Milliseconds of real time that one second of the fail-over clock
    // lasts (1000 unless a test speeds the clock up).
    virtual double failoverMsPerSecond() { return 1000.0; }
    virtual std::string failoverLocalName() = 0;
    // The role's candidate list; false when the role has none here (the
    // region manager role of a machine without a region).
    virtual bool failoverCandidates(int role, std::vector<std::string>* out, std::string* region) = 0;
    // The machines a fan-out reaches beyond the candidates: every machine of
    // the cluster (of this machine's region for the region manager role).
    virtual std::vector<std::string> failoverMachines(int role) = 0;
    // Whether the name is a machine of the cluster.
    virtual bool failoverIsClusterMachine(const std::string& name) = 0;
    // Host-name comparison: 0 when both denote the same machine.
    virtual int failoverNameCompare(const std::string& a, const std::string& b) = 0;
    virtual int failoverHeartbeatInterval(int role) = 0;
    virtual int failoverTimeout(int role) = 0;
    // Validation of the role's daemon on this machine (below 1: cannot run).
    virtual int failoverValidateDaemon(int role) = 0;
    virtual void failoverStartDaemon(int role) = 0;
    virtual void failoverStopDaemon(int role) = 0;
    virtual bool failoverDaemonExists(int role) = 0;
    // The role's daemon program (the recycle message names it).
    virtual std::string failoverDaemonPath(int role) = 0;
    // Outbound requests: to the master of a machine (stream, or a datagram
    // for a heartbeat), and a notification to a daemon of this machine.
    virtual void failoverSendToMaster(int role, int code, const std::string& machine, const std::string* name,
                                      bool datagram) = 0;
    virtual void failoverSendLocal(int role, int daemon, const std::string& name) = 0;
    virtual bool failoverLocalDaemonRuns(int daemon) = 0;
    // The process's queues to that manager go to the named machine.
    virtual void failoverManagerChanged(int role, const std::string& name) = 0;
    virtual void failoverWriteRecord(int role, const std::string& name) = 0;
    virtual void failoverRemoveRecord(int role) = 0;
    virtual void failoverMail(const char* subject, const std::string& body, int logLines) = 0;
    virtual void failoverErrorLog(unsigned id, const std::string& text) = 0;
    // The active-schedd query timer of the master (milliseconds, 0 stops).
    virtual void failoverScheddQueryTimer(int ms) = 0;
};

class FailoverRole;

// The role's timer: the heartbeats of the active master and the checks of
// a stand-by alternate.
class FailoverTimer : public IntervalTimer {
public:
    explicit FailoverTimer(FailoverRole* role) : role_(role) {}
    ~FailoverTimer() override { stop(); }
    void IntervalAction() override;
    long lastSend = 0;
    long lastCheck = 0;
    long now = 0;

private:
    FailoverRole* role_;
};

class FailoverRole {
public:
    enum State { NONE = 0, STANDBY = 1, ACTIVE = 2 };

    FailoverRole(int role, FailoverHost* host);
    ~FailoverRole();

    // Role set-up from the configuration (start-up and every reread);
    // answers the role bits it set.
    unsigned setup();
    // Arms the timer for the state the set-up left (the heartbeat interval
    // at the primary, the time-out at an alternate).
    void armTimer();
    void stopTimer();
    // One timer tick (also run by the tests with a clock of their own).
    void tick();
    void check(long now);
    void enter();
    void exit(int position);

    // What the inbound transactions hand over.
    void notify(const std::string& name);
    void heartbeat(const std::string& sender);
    void timeout(const std::string& name);
    void request(const std::string& requester);
    void retiring(const std::string& sender);
    // The local manager daemon announced itself: the fan-out.
    void sendNotifications();

    // Reconfiguration: an active alternate hands the role back to the
    // primary first.
    void handBack();

    int state();
    std::string lastKnown();
    int ownPosition();
    int currentPosition();
    std::vector<RecoveryEntry> entries();
    bool isPrimary();
    bool isAlternate();
    int timerPeriod();
    const FailoverRoleSpec& spec() const { return spec_; }
    FailoverTimer& timer() { return timer_; }

private:
    friend class FailoverTimer;
    void checkLocked(long now);
    void enterLocked();
    void exitLocked(int position);
    void notifyLocked(const std::string& name);
    void changeLastKnown(const std::string& name);
    void updateEntry(int position);
    void sendLocal();
    void sendHeartbeats();
    void sendRequests();
    int find(const std::string& name);
    void setPeriod(int seconds);

    const FailoverRoleSpec& spec_;
    FailoverHost* host_;
    std::recursive_mutex lock_; // one state change at a time
    int state_ = NONE;
    long stateTime_ = 0;
    int interval_ = 300;
    int timeout_ = 1800;
    int period_ = 0;
    std::string lastKnown_;
    std::vector<RecoveryEntry> list_;
    int own_ = 0;
    int current_ = 0;
    int primary_ = 0;
    unsigned bits_ = 0;
    std::string region_;
    FailoverTimer timer_;
};
