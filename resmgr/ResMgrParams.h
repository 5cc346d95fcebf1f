// The resource manager's settings as read from the cluster configuration.
//
// readResMgrParams takes a look-up of the configuration's keywords (the
// local cluster's stanza with the global keywords), so the rules can be
// tried without a configuration segment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ResMgrParams {
    int streamPort = 9618; // RESOURCE_MGR_PORT
    int masterPort = 9616; // MASTER_STREAM_PORT
    int scheddPort = 9605; // SCHEDD_STREAM_PORT: where the registration list goes

    std::string spool;           // SPOOL
    std::string logDir;          // LOG
    std::string comm;            // COMM
    std::string logFile;         // RESOURCE_MGR_LOG, else <LOG>/ResMgrLog
    long maxLogBytes = 0;        // MAX_RESOURCE_MGR_LOG; 0: no limit
    int logBufferSize = 0;       // RESOURCE_MGR_LOG_BUFFER (lines kept for a dump)
    bool truncateOnOpen = false; // RESOURCE_MGR_TRUNC_LOG_ON_OPEN
    uint64_t debugFlags = 0;     // RESOURCE_MGR_DEBUG

    // MACHINE_UPDATE_INTERVAL in seconds (the machine monitor's period).
    int machineUpdateInterval = 300;
    // RESOURCE_MGR_REMOVE_MACHINES: a reread takes down the machines that
    // left the configuration.
    bool removeMachines = false;
    // ENFORCE_RESOURCE_USAGE: the consumable resources whose amounts a
    // startd update corrects (none: no correction but ConsumableCpus(ALL)).
    std::vector<std::string> enforcedResources;
    // ENFORCE_RESOURCE_MEMORY_BASIS = total: ConsumableMemory is bounded by
    // all of the machine's memory, else by its real memory.
    bool memoryBasisTotal = false;

    std::vector<std::string> centralManagers;  // central_manager_list
    std::vector<std::string> resourceManagers; // resource_mgr_list
    std::vector<std::string> scheddHosts;      // schedd_list
    std::vector<std::string> regionManagers;   // region_mgr_list
    std::vector<std::string> clusterMachines;  // every machine named above and machine_list
    std::vector<std::string> administrators;   // TALVO_ADMIN: who may register schedulers
};

using ResMgrKeyLookup = std::function<std::string(const std::string& key)>;

// The parameters from the keywords; missing or bad keywords take their
// defaults.
ResMgrParams readResMgrParams(const ResMgrKeyLookup& get);

// A debug flag list: names (D_LOCKING, D_STREAM, D_RESMGR, D_TRANSACTION,
// D_REFCOUNT, D_FULLDEBUG) or numbers, separated by blanks or commas.
// Unknown words are left out.
uint64_t parseResMgrDebugFlags(const std::string& text);
