// The schedd's parameters as read from the cluster configuration.
//
// readScheddParams takes a look-up of the configuration's keywords (the
// local cluster's stanza with the global keywords) so that the rules can be
// checked without a configuration segment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tqrapi/job/JobCommandFile.h"

// The program name for messages ("Talvo_schedd").
inline const char* scheddProgramName() { return "Talvo_schedd"; }

// Another cluster of a multi-cluster setup: its name (the label of its
// cluster stanza), its central managers and its schedds (schedd_list).
struct ScheddRemoteCluster {
    // The lists after the schedds may be left out.
    ScheddRemoteCluster(std::string n = {}, std::vector<std::string> cms = {}, std::vector<std::string> s = {},
                        std::vector<std::string> in = {}, std::vector<std::string> out = {})
        : name(std::move(n)),
          centralManagers(std::move(cms)),
          schedds(std::move(s)),
          inboundSchedds(std::move(in)),
          outboundSchedds(std::move(out)) {}
    std::string name;
    std::vector<std::string> centralManagers;
    std::vector<std::string> schedds;
    // Its schedds that take requests in from other clusters
    // (inbound_schedd_list) and that send them (outbound_schedd_list);
    // empty: all its schedds.
    std::vector<std::string> inboundSchedds;
    std::vector<std::string> outboundSchedds;
};

struct ScheddParams {
    // SCHEDD_INTERVAL as configured (0 when unset, bad or 0) and the
    // housekeeping period it gives (0 means the default 120 seconds).
    int scheddInterval = 0;
    int housekeepingMs = 120000;
    // CKPT_CLEANUP_INTERVAL in seconds; 0 or less switches the timer off.
    int ckptCleanupInterval = 0;
    int ckptCleanupMs = 0;
    // CKPT_CLEANUP_PROGRAM: the installation's checkpoint cleanup program.
    std::string ckptCleanupProgram;

    int streamPort = 9605;     // ScheddService
    int statusPort = 9606;     // ScheddStatusService
    int sslPort = 0;           // ScheddSslService; 0: none configured
    int negotiatorPort = 9614; // NegotiatorService
    int collectorPort = 9612;  // CollectorService
    int resourceManagerPort = 9618;
    int masterPort = 9616;
    int startdPort = 9611; // STARTD_STREAM_PORT

    std::string spool;
    std::string logDir;
    std::string comm;
    std::string logFile;  // SCHEDD_LOG, else <LOG>/SchedLog
    long maxLogBytes = 0; // MAX_SCHEDD_LOG; 0: no limit
    bool truncateOnOpen = false;

    std::vector<std::string> admins; // TALVO_ADMIN

    // Accounting: HISTORY and RESERVATION_HISTORY (default in SPOOL),
    // HISTORY_PERMISSION (octal, default 660), ACCT ("A_ON" turns job
    // accounting on, "A_RES" reservation accounting; bit 0 and bit 3).
    std::string historyPath;
    std::string reservationHistoryPath;
    std::string historyPermission;
    unsigned acctFlags = 0;
    std::vector<std::string> centralManagers;  // central_manager_list
    std::vector<std::string> resourceManagers; // resource_mgr_list
    std::vector<std::string> scheddHosts;      // schedd_list
    std::vector<std::string> clusterMachines;  // every machine named above

    // Multi-cluster operation with SSL between clusters.
    bool multiCluster = false;
    bool sslSecurity = false;
    std::string sslDirectory;
    std::string sslCiphers;
    // The other clusters (cluster stanzas other than the local one, with a
    // central_manager_list), taken only when multicluster is on.
    std::vector<ScheddRemoteCluster> remoteClusters;
    // The local cluster's name in the setup (the mcluster stanza with
    // LOCAL = true; empty without one) and its schedds that take requests in
    // from other clusters and send them (inbound_schedd_list,
    // outbound_schedd_list; empty: every schedd of schedd_list).
    std::string localClusterName;
    std::vector<std::string> localInboundSchedds;
    std::vector<std::string> localOutboundSchedds;

    // Seconds after which an unanswering central manager counts as timed out.
    int cmTimeoutSeconds = 300;
    // How long an answer from a manager may take before the attempt fails.
    int managerReadTimeoutMs = 30000;
    // MUNGE_SOCKET: the socket of munged; empty: munged's default.
    std::string mungeSocket;
    // MAX_EXECUTABLE_SIZE: the largest executable a submission may bring.
    long long maxExecutableBytes = TQ_DEFAULT_MAX_EXECUTABLE_BYTES;

    // A step refused this often by its startds (or by the schedd) is held
    // or cancelled: STEP_REJECT_LIMIT (default 5; negative: no limit),
    // STEP_REJECT_ACTION ("hold", the default, or "cancel") and
    // STEP_REJECT_HOLD ("user", the default, or "system").
    int rejectLimit = 5;
    int rejectAction = 1;   // 0 cancel, otherwise hold
    int rejectHoldType = 0; // 0 user hold, 1 system hold

    // The user proxy: BIN (the directory of tquserproxy); CREDENTIAL_TOKENS
    // (the token mechanism a step's credential takes new tokens from at
    // its start; empty: none); CREDENTIAL_PROXY and CREDENTIAL_PROXY_ALL
    // (either on: every step's credential goes to its starters only once a
    // credential proxy runs for the step).
    std::string bin;
    std::string credentialTokens;
    bool credentialProxy = false;
    bool credentialProxyAll = false;
    // Whether the cluster offers preemption (PREEMPTION_SUPPORT) and tracks
    // the processes of a step (PROCESS_TRACKING), both false by default: an external
    // scheduler's preempt of a job of the central manager's needs both.
    bool preemptionAvailable = false;
    bool processTracking = false;
};

using ScheddKeyLookup = std::function<std::string(const std::string& key)>;

// The parameters from the keywords; missing keywords take their defaults.
ScheddParams readScheddParams(const ScheddKeyLookup& get);

// Names separated by white space or commas, as every list keyword is read
// (tq_split_config_list).
std::vector<std::string> splitNameList(const std::string& text);
