// The region manager's settings as read from the cluster configuration.
//
// readRegMgrParams takes a look-up of the configuration's keywords (the
// local cluster's stanza with the global keywords), so the rules can be
// tried without a configuration segment.  The adapter heartbeat interval
// and retries belong to the region stanza of this machine's region and are
// read from the region record when they are needed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RegMgrParams {
    int streamPort = 9680;     // REGION_MGR_PORT
    int masterPort = 9616;     // MASTER_STREAM_PORT
    int resmgrPort = 9618;     // RESOURCE_MGR_PORT
    int heartbeatPort = 9681;  // ADAPTER_HEARTBEAT_PORT
    int negotiatorPort = 9614; // NEGOTIATOR_STREAM_PORT: the central manager's HeartbeatStatus
    int startdPort = 9611;     // STARTD_STREAM_PORT: the heartbeat maps

    std::string spool;           // SPOOL
    std::string logDir;          // LOG
    std::string comm;            // COMM
    std::string logFile;         // REGION_MGR_LOG, else <LOG>/RegMgrLog
    long maxLogBytes = 0;        // MAX_REGION_MGR_LOG; 0: no limit
    int logBufferSize = 0;       // REGION_MGR_LOG_BUFFER
    bool truncateOnOpen = false; // REGION_MGR_TRUNC_LOG_ON_OPEN
    std::string debugText;       // REGION_MGR_DEBUG as written
    uint64_t debugFlags = 0;     // the same as categories

    // MACHINE_UPDATE_INTERVAL in seconds: the period of RegionMgrInfo.
    int machineUpdateInterval = 300;

    std::vector<std::string> administrators;   // TALVO_ADMIN: who gets the mails
    std::vector<std::string> centralManagers;  // central_manager_list
    std::vector<std::string> resourceManagers; // resource_mgr_list: the first is the resource manager
    std::vector<std::string> scheddHosts;      // schedd_list
    std::vector<std::string> regionManagers;   // region_mgr_list
    std::vector<std::string> clusterMachines;  // every machine named above and machine_list
};

using RegMgrKeyLookup = std::function<std::string(const std::string& key)>;

// The parameters from the keywords; missing or bad keywords take their
// defaults.
RegMgrParams readRegMgrParams(const RegMgrKeyLookup& get);

// A debug flag list: names (D_ALWAYS, D_LOCKING, D_STREAM, D_REGMGR,
// D_HEARTBEAT, D_TRANSACTION, D_REFCOUNT, D_FULLDEBUG) or numbers,
// separated by blanks or commas.  Unknown words are left out.
uint64_t parseRegMgrDebugFlags(const std::string& text);
