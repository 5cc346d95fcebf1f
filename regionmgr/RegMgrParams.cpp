/*
 * Builds one settings record from configuration keywords, fetching values through the caller's
 * look-up function. Ports, log settings and the update period are read before the cluster's host
 * lists, and numbers out of range are replaced on the way. The debug keyword is kept as text and
 * also turned into a bit mask through a table of names.
 */
#include "regionmgr/RegMgrParams.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "config/ConfigKeys.h"
#include "tqrapi/log/dprintf.h"

uint64_t parseRegMgrDebugFlags(const std::string& text) {
    // D_FULLDEBUG is a hand-written union, so a category added here must be added there too; it
    // does not include D_ALWAYS.
    static constexpr TqDebugName kNames[] = {
        {"D_ALWAYS", D_ALWAYS},
        {"D_LOCKING", D_LOCK},
        {"D_STREAM", D_STREAM},
        {"D_REGMGR", D_DAEMON},
        // The "HB:" lines: the dumps and the request trace, and the
        // heartbeat states.
        {"D_HEARTBEAT", D_PROGRESS | D_HEARTBEAT},
        {"D_TRANSACTION", D_TRANSNAME},
        {"D_REFCOUNT", D_REFCOUNT},
        {"D_FULLDEBUG", D_LOCK | D_STREAM | D_DAEMON | D_PROGRESS | D_HEARTBEAT | D_TRANSNAME | D_REFCOUNT},
    };
    return tq_parse_debug_flags(text, kNames);
}

RegMgrParams readRegMgrParams(const RegMgrKeyLookup& get) {
    RegMgrParams p;
    p.streamPort = tq_lookup_port(get, "REGION_MGR_PORT", 9680);
    p.masterPort = tq_lookup_port(get, "MASTER_STREAM_PORT", 9616);
    p.resmgrPort = tq_lookup_port(get, "RESOURCE_MGR_PORT", 9618);
    p.heartbeatPort = tq_lookup_port(get, "ADAPTER_HEARTBEAT_PORT", 9681);
    p.negotiatorPort = tq_lookup_port(get, "NEGOTIATOR_STREAM_PORT", 9614);
    p.startdPort = tq_lookup_port(get, "STARTD_STREAM_PORT", 9611);
    p.administrators = tq_split_config_list(get("TALVO_ADMIN"));

    tq_read_daemon_dirs_and_log(
        get, {"REGION_MGR_LOG", "RegMgrLog", "MAX_REGION_MGR_LOG", "REGION_MGR_TRUNC_LOG_ON_OPEN"}, p);
    int buffer = tq_lookup_int(get, "REGION_MGR_LOG_BUFFER", 0);
    // Negative sizes become 0: -5 gives 0, while 4096 stays 4096.
    p.logBufferSize = buffer > 0 ? buffer : 0;
    p.debugText = get("REGION_MGR_DEBUG");
    p.debugFlags = parseRegMgrDebugFlags(p.debugText);

    // 0 or less means the default, as for every reader of the keyword: a
    // period of 0 would stop the region manager's sign of life.
    int interval = tq_lookup_int(get, "MACHINE_UPDATE_INTERVAL", 300);
    p.machineUpdateInterval = interval > 0 ? interval : 300;

    p.regionManagers = tq_split_config_list(get("region_mgr_list"));
    // Needs the line above first: the list passed is p's own member, still empty until then.
    tq_read_cluster_hosts(get, p, p.regionManagers);
    return p;
}
