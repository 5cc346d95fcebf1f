// The master's parameters as read from the cluster configuration.
//
// readMasterParams takes two look-ups, the local cluster's keywords (its
// stanza with the global keywords) and the keys of this machine's machine
// stanza, so that the rules can be checked without a configuration segment.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The daemon kinds the master supervises, in the order it walks them; the
// starter is only validated with the startd, never started.
enum MasterDaemonKind : int {
    TQ_DAEMON_CM = 0,
    TQ_DAEMON_SCHEDD = 1,
    TQ_DAEMON_STARTD = 2,
    TQ_DAEMON_KBDD = 3,
    TQ_DAEMON_REGMGR = 4,
    TQ_DAEMON_RESMGR = 5,
    TQ_DAEMON_STARTER = 6,
};
inline constexpr int TQ_DAEMON_SLOTS = 6;

// The program name of a kind ("Talvo_schedd" ...) and the keyword prefix of
// its configuration keys ("SCHEDD": SCHEDD, SCHEDD_LOG, SCHEDD_COREDUMP_DIR).
const char* masterDaemonName(int kind);
const char* masterDaemonKey(int kind);

struct MasterDaemonConfig {
    std::string path;    // the program file
    std::string logPath; // its log file
    std::string cValue;  // passed with "-C"; empty: no "-C"
};

// One manager role's heartbeat settings (seconds).
struct MasterRoleTiming {
    int configuredInterval = 0;
    int configuredRetries = 0;
    int interval = 300;
    int timeout = 1800;
    bool intervalDefaulted = false;
    bool timeoutDefaulted = false;
    // Whether the configuration sets the keys at all: a default taken for
    // a key nobody set is not warned about.
    bool intervalSet = false;
    bool retriesSet = false;
};

struct MasterParams {
    std::string masterPath;      // MASTER
    std::string masterLog;       // MASTER_LOG
    std::string bin;             // BIN (no default: empty warns)
    std::string comm;            // COMM
    long maxLogBytes = 0;        // MAX_MASTER_LOG; 0: no limit
    bool truncateOnOpen = false; // MASTER_TRUNC_LOG_ON_OPEN

    std::vector<std::string> admins;           // TALVO_ADMIN
    std::vector<std::string> centralManagers;  // central_manager_list
    std::vector<std::string> resourceManagers; // resource_mgr_list
    std::vector<std::string> machines;         // the machine stanzas

    bool machineAuthenticate = false; // MACHINE_AUTHENTICATE
    bool startDaemons = true;         // START_DAEMONS
    bool kbddRunsHere = false;        // START_KBDD
    bool scheddRunsHere = false;      // machine stanza: schedd_host
    // The machines whose stanza says schedd_host: the public schedds.
    std::vector<std::string> publicSchedds;
    bool startdRunsHere = false;             // machine stanza: startd
    std::vector<std::string> regionManagers; // the machine's region's region_mgr_list

    std::string securityMechanism; // SECURITY_MECHANISM
    bool dce = false;              // DCE_ENABLEMENT

    int restartsConfigured = 12; // RESTARTS_PER_HOUR as written
    int restartsPerHour = 12;    // after the cap and the floor
    int restartPeriodMs = 300000;
    int publishObituaries = 1; // PUBLISH_OBITUARIES
    int obituaryLines = 25;    // OBITUARY_LOG_LENGTH

    int jobLimitPolicy = 0;         // JOB_LIMIT_POLICY (checked only)
    int jobAcctQPolicy = 300;       // JOB_ACCT_Q_POLICY (checked only)
    bool jobLimitPolicySet = false; // the keys are set (only a set value is warned about)
    bool jobAcctQPolicySet = false;

    MasterRoleTiming cm, resd, regmgr;

    int streamPort = 9616;
    int dgramPort = 9617;
    int configPort = 9601;

    // The manager fail-over: the local daemons told of a new manager, the
    // directory of the manager records (LOG), this machine's region and the
    // machines of it (filled from the machine stanzas).
    int scheddPort = 9605; // SCHEDD_STREAM_PORT
    int startdPort = 9611; // STARTD_STREAM_PORT
    int regmgrPort = 9680; // REGION_MGR_PORT
    std::string logDir;    // LOG
    std::string regionName;
    std::vector<std::string> regionMachines;

    // By kind, the starter last.
    MasterDaemonConfig daemons[7];
};

using MasterKeyLookup = std::function<std::string(const std::string& key)>;

// The parameters from the keywords; missing keywords take their defaults.
// `regionKeys` answers the keys of the region stanza that the machine
// stanza's "region" names (empty look-ups answer "").
MasterParams readMasterParams(const MasterKeyLookup& cluster, const MasterKeyLookup& machine,
                              const MasterKeyLookup& region, const std::vector<std::string>& machines);

// The budget the master uses: above 120 it is 120, below 0 it is 0.
int masterRestartBudget(int configured);
// Milliseconds between two lowerings of the restart counts.
int masterRestartPeriodMs(int budget);
// A role's heartbeat interval and time-out from its two keys.
MasterRoleTiming masterRoleTiming(int interval, int retries);
// "true"/"yes"/"1" (any case).
bool masterBool(const std::string& text, bool fallback);
