/*
 * Turns the cluster configuration's keywords into a filled ResMgrParams, asking for each value
 * through the look-up it is handed. Numbers that make no sense fall back to a usable value here,
 * so users of the structure need not check them again. The debug word list is parsed by its own
 * function, which readResMgrParams calls for its flags.
 */
#include "resmgr/ResMgrParams.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "config/ConfigKeys.h"
#include "config/ConfigStanzas.h"
#include "tqrapi/log/dprintf.h"

uint64_t parseResMgrDebugFlags(const std::string& text) {
    // D_LOCKING and D_TRANSACTION are the keyword spellings of D_LOCK and D_TRANSNAME; D_FULLDEBUG
    // sets five flags at once.
    static constexpr TqDebugName kNames[] = {
        {"D_ALWAYS", D_ALWAYS},
        {"D_LOCKING", D_LOCK},
        {"D_STREAM", D_STREAM},
        {"D_RESMGR", 0x20000ULL},
        {"D_TRANSACTION", D_TRANSNAME},
        {"D_REFCOUNT", D_REFCOUNT},
        {"D_FULLDEBUG", D_LOCK | D_STREAM | D_DAEMON | D_TRANSNAME | D_REFCOUNT},
    };
    return tq_parse_debug_flags(text, kNames);
}

ResMgrParams readResMgrParams(const ResMgrKeyLookup& get) {
    ResMgrParams p;
    p.streamPort = tq_lookup_port(get, "RESOURCE_MGR_PORT", 9618);
    p.masterPort = tq_lookup_port(get, "MASTER_STREAM_PORT", 9616);
    p.scheddPort = tq_lookup_port(get, "SCHEDD_STREAM_PORT", 9605);
    p.administrators = tq_split_config_list(get("TALVO_ADMIN"));

    tq_read_daemon_dirs_and_log(
        get, {"RESOURCE_MGR_LOG", "ResMgrLog", "MAX_RESOURCE_MGR_LOG", "RESOURCE_MGR_TRUNC_LOG_ON_OPEN"}, p);
    int buffer = tq_lookup_int(get, "RESOURCE_MGR_LOG_BUFFER", 0);
    p.logBufferSize = buffer > 0 ? buffer : 0;
    p.debugFlags = parseResMgrDebugFlags(get("RESOURCE_MGR_DEBUG"));

    // Zero or a negative period counts as missing: -5 gives 300, 60 stays 60.
    int interval = tq_lookup_int(get, "MACHINE_UPDATE_INTERVAL", 300);
    p.machineUpdateInterval = interval > 0 ? interval : 300;
    p.removeMachines = tq_lookup_bool(get, "RESOURCE_MGR_REMOVE_MACHINES");
    p.enforcedResources = tq_split_config_list(get("ENFORCE_RESOURCE_USAGE"));
    std::string basis = get("ENFORCE_RESOURCE_MEMORY_BASIS");
    std::transform(basis.begin(), basis.end(), basis.begin(), [](unsigned char c) { return std::tolower(c); });
    p.memoryBasisTotal = basis == "total";

    p.regionManagers = tq_split_config_list(get("region_mgr_list"));
    // The region managers must be filled in before this call, which takes them as input.
    tq_read_cluster_hosts(get, p, p.regionManagers);
    return p;
}
