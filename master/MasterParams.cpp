#include "master/MasterParams.h"

#include <strings.h>

#include "config/ConfigKeys.h"

namespace {

constexpr const char* kNames[7] = {"Talvo_negotiator", "Talvo_schedd",       "Talvo_startd",      "Talvo_kbdd",
                                   "Talvo_region_mgr", "Talvo_resource_mgr", "Talvo_starter"};
constexpr const char* kKeys[7] = {"NEGOTIATOR", "SCHEDD", "STARTD", "KBDD", "REGION_MGR", "RESOURCE_MGR", "STARTER"};

int intOf(const std::string& text, int fallback) {
    int v = 0;
    return tq_parse_int(text, &v) ? v : fallback;
}

} // namespace

const char* masterDaemonName(int kind) { return kind >= 0 && kind < 7 ? kNames[kind] : ""; }

const char* masterDaemonKey(int kind) { return kind >= 0 && kind < 7 ? kKeys[kind] : ""; }

bool masterBool(const std::string& text, bool fallback) {
    if (text.empty()) return fallback;
    for (const char* t : {"true", "yes", "1", "on"})
        if (strcasecmp(text.c_str(), t) == 0) return true;
    for (const char* f : {"false", "no", "0", "off"})
        if (strcasecmp(text.c_str(), f) == 0) return false;
    return fallback;
}

int masterRestartBudget(int configured) {
    if (configured > 120) return 120;
    // A negative budget would give every daemon up at its first death and
    // leave the timer period undefined: it counts as 0.
    if (configured < 0) return 0;
    return configured;
}

int masterRestartPeriodMs(int budget) { return budget > 0 ? 3600000 / budget : 0x7FFF; }

MasterRoleTiming masterRoleTiming(int interval, int retries) {
    MasterRoleTiming t;
    t.configuredInterval = interval;
    t.configuredRetries = retries;
    t.interval = interval;
    if (interval <= 0) {
        t.interval = 300;
        t.intervalDefaulted = true;
    }
    if (retries <= 0) {
        t.timeout = 6 * t.interval;
        t.timeoutDefaulted = true;
    } else {
        t.timeout = retries * t.interval;
    }
    return t;
}

MasterParams readMasterParams(const MasterKeyLookup& get, const MasterKeyLookup& machine,
                              const MasterKeyLookup& region, const std::vector<std::string>& machines) {
    MasterParams p;
    p.masterPath = get("MASTER");
    p.masterLog = get("MASTER_LOG");
    p.bin = get("BIN");
    p.comm = get("COMM");
    if (p.comm.empty()) p.comm = TQ_DEFAULT_COMM;
    int maxLog = intOf(get("MAX_MASTER_LOG"), 0);
    p.maxLogBytes = maxLog > 0 ? maxLog : 0;
    p.truncateOnOpen = masterBool(get("MASTER_TRUNC_LOG_ON_OPEN"), false);

    p.admins = tq_split_config_list(get("TALVO_ADMIN"));
    p.centralManagers = tq_split_config_list(get("central_manager_list"));
    p.resourceManagers = tq_split_config_list(get("resource_mgr_list"));
    p.machines = machines;

    p.machineAuthenticate = masterBool(get("MACHINE_AUTHENTICATE"), false);
    p.startDaemons = masterBool(get("START_DAEMONS"), true);
    p.kbddRunsHere = masterBool(get("START_KBDD"), false);
    p.scheddRunsHere = masterBool(machine("schedd_host"), false);
    p.startdRunsHere = masterBool(machine("startd"), false);
    p.regionManagers = tq_split_config_list(region("region_mgr_list"));

    p.securityMechanism = get("SECURITY_MECHANISM");
    p.dce = masterBool(get("DCE_ENABLEMENT"), false);

    p.restartsConfigured = intOf(get("RESTARTS_PER_HOUR"), TQ_DEFAULT_RESTARTS_PER_HOUR);
    p.restartsPerHour = masterRestartBudget(p.restartsConfigured);
    p.restartPeriodMs = masterRestartPeriodMs(p.restartsPerHour);
    p.publishObituaries = masterBool(get("PUBLISH_OBITUARIES"), true) ? 1 : 0;
    int lines = intOf(get("OBITUARY_LOG_LENGTH"), 25);
    p.obituaryLines = lines > 0 ? lines : 0;

    p.jobLimitPolicy = intOf(get("JOB_LIMIT_POLICY"), 0);
    p.jobAcctQPolicy = intOf(get("JOB_ACCT_Q_POLICY"), 300);

    p.cm = masterRoleTiming(intOf(get("CENTRAL_MANAGER_HEARTBEAT_INTERVAL"), 0),
                            intOf(get("CENTRAL_MANAGER_TIMEOUT"), 0));
    p.resd = masterRoleTiming(intOf(get("RESOURCE_MANAGER_HEARTBEAT_INTERVAL"), 0),
                              intOf(get("RESOURCE_MANAGER_TIMEOUT"), 0));
    p.regmgr = masterRoleTiming(intOf(get("FAILOVER_HEARTBEAT_INTERVAL"), 0),
                                intOf(get("FAILOVER_HEARTBEAT_RETRIES"), 0));

    auto port = [&](const char* key, int fallback) {
        int v = intOf(get(key), 0);
        return v > 0 && v < 65536 ? v : fallback;
    };
    p.streamPort = port("MASTER_STREAM_PORT", 9616);
    p.dgramPort = port("MASTER_DGRAM_PORT", 9617);
    p.configPort = port("MASTER_CONFIG_PORT", 9601);

    for (int k = 0; k < 7; ++k) {
        std::string key = kKeys[k];
        p.daemons[k].path = get(key);
        p.daemons[k].logPath = get(key + "_LOG");
        p.daemons[k].cValue = get(key + "_COREDUMP_DIR");
    }
    return p;
}
