/*
 * Turns configuration text into one MasterParams value. readMasterParams asks the cluster, machine
 * and region look-ups for each key and passes the raw values through small helpers that bound them
 * or fill in defaults. Nothing is kept between calls: the only shared data are two constant tables
 * of daemon names and keys. Values derived from others come after them, as the restart period
 * after the budget. publicSchedds and regionMachines stay empty here.
 */
#include "master/MasterParams.h"

#include <algorithm>
#include <climits>
#include <tuple>

#include "config/ConfigKeys.h"
#include "config/ConfigKeywords.h"

namespace {

// Both tables are indexed by MasterDaemonKind, so their order must follow the enum: index 1 is
// TQ_DAEMON_SCHEDD, "Talvo_schedd" and "SCHEDD".
constexpr const char* kNames[7] = {"Talvo_negotiator", "Talvo_schedd",       "Talvo_startd", "Talvo_kbdd",
                                   "Talvo_region_mgr", "Talvo_resource_mgr", "Talvo_starter"};
constexpr const char* kKeys[7] = {"NEGOTIATOR", "SCHEDD", "STARTD", "KBDD", "REGION_MGR", "RESOURCE_MGR", "STARTER"};

} // namespace

const char* masterDaemonName(int kind) { return kind >= 0 && kind < 7 ? kNames[kind] : ""; }

const char* masterDaemonKey(int kind) { return kind >= 0 && kind < 7 ? kKeys[kind] : ""; }

// The parsed value counts only when tq_parse_bool accepts the text; otherwise the caller's
// fallback decides, which is how a keyword can default to true.
bool masterBool(const std::string& text, bool fallback) {
    bool v = fallback;
    return tq_parse_bool(text, &v) ? v : fallback;
}

int masterRestartBudget(int configured) {
    if (configured > 120) return 120;
    // A negative budget would give every daemon up at its first death and
    // leave the timer period undefined: it counts as 0.
    if (configured < 0) return 0;
    return configured;
}

// Spreads the budget evenly over an hour: 12 gives 300000 ms, and the cap of 120 gives 30000 ms. A
// budget of 0 takes the fixed value instead of dividing by zero.
int masterRestartPeriodMs(int budget) { return budget > 0 ? 3600000 / budget : 0x7FFF; }

// The time-out is a number of intervals: 60 and 3 give 180 seconds. Missing retries count as six,
// so 60 and 0 give 360, and 0 and 0 give 300 and 1800. The values as configured are kept beside
// the effective ones.
MasterRoleTiming masterRoleTiming(int interval, int retries) {
    MasterRoleTiming t;
    t.configuredInterval = interval;
    t.configuredRetries = retries;
    t.interval = interval;
    if (interval <= 0) {
        t.interval = 300;
        t.intervalDefaulted = true;
    }
    long long timeout = 0;
    if (retries <= 0) {
        timeout = 6LL * t.interval;
        t.timeoutDefaulted = true;
    } else {
        timeout = static_cast<long long>(retries) * t.interval;
    }
    // The product is formed in 64 bits and capped, so a huge setting gives INT_MAX and not an
    // overflowed, possibly negative time-out.
    t.timeout = static_cast<int>(std::min<long long>(timeout, INT_MAX));
    return t;
}

MasterParams readMasterParams(const MasterKeyLookup& get, const MasterKeyLookup& machine, const MasterKeyLookup& region,
                              const std::vector<std::string>& machines) {
    MasterParams p;
    p.masterPath = get("MASTER");
    p.masterLog = get("MASTER_LOG");
    p.bin = get("BIN");
    p.comm = get("COMM");
    if (p.comm.empty()) p.comm = TQ_DEFAULT_COMM;
    int maxLog = tq_lookup_int(get, "MAX_MASTER_LOG", 0);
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

    p.restartsConfigured = tq_lookup_int(get, "RESTARTS_PER_HOUR", TQ_DEFAULT_RESTARTS_PER_HOUR);
    p.restartsPerHour = masterRestartBudget(p.restartsConfigured);
    p.restartPeriodMs = masterRestartPeriodMs(p.restartsPerHour);
    p.publishObituaries = masterBool(get("PUBLISH_OBITUARIES"), true) ? 1 : 0;
    int lines = tq_lookup_int(get, "OBITUARY_LOG_LENGTH", 25);
    p.obituaryLines = lines > 0 ? lines : 0;

    p.jobLimitPolicy = tq_lookup_int(get, "JOB_LIMIT_POLICY", 0);
    p.jobAcctQPolicy = tq_lookup_int(get, "JOB_ACCT_Q_POLICY", 300);
    // The integer look-up returns its default for a missing key, so only the raw text tells a
    // written 0 from no setting.
    p.jobLimitPolicySet = !get("JOB_LIMIT_POLICY").empty();
    p.jobAcctQPolicySet = !get("JOB_ACCT_Q_POLICY").empty();

    p.cm = masterRoleTiming(tq_lookup_int(get, "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 0),
                            tq_lookup_int(get, "CENTRAL_MANAGER_TIMEOUT", 0));
    p.resd = masterRoleTiming(tq_lookup_int(get, "RESOURCE_MANAGER_HEARTBEAT_INTERVAL", 0),
                              tq_lookup_int(get, "RESOURCE_MANAGER_TIMEOUT", 0));
    p.regmgr = masterRoleTiming(tq_lookup_int(get, "FAILOVER_HEARTBEAT_INTERVAL", 0),
                                tq_lookup_int(get, "FAILOVER_HEARTBEAT_RETRIES", 0));
    // The tuples hold pointers, so the flags land in `p` itself. This must follow the three
    // assignments above, since masterRoleTiming returns a fresh struct with both flags false.
    for (auto [t, interval, retries] :
         {std::tuple{&p.cm, "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "CENTRAL_MANAGER_TIMEOUT"},
          std::tuple{&p.resd, "RESOURCE_MANAGER_HEARTBEAT_INTERVAL", "RESOURCE_MANAGER_TIMEOUT"},
          std::tuple{&p.regmgr, "FAILOVER_HEARTBEAT_INTERVAL", "FAILOVER_HEARTBEAT_RETRIES"}}) {
        t->intervalSet = !get(interval).empty();
        t->retriesSet = !get(retries).empty();
    }

    p.streamPort = tq_lookup_port(get, "MASTER_STREAM_PORT", 9616);
    p.dgramPort = tq_lookup_port(get, "MASTER_DGRAM_PORT", 9617);
    p.configPort = tq_lookup_port(get, "MASTER_CONFIG_PORT", 9601);
    p.scheddPort = tq_lookup_port(get, "SCHEDD_STREAM_PORT", 9605);
    p.startdPort = tq_lookup_port(get, "STARTD_STREAM_PORT", 9611);
    p.regmgrPort = tq_lookup_port(get, "REGION_MGR_PORT", 9680);
    p.logDir = get("LOG");
    p.regionName = machine("region");

    // Runs to 7 and not TQ_DAEMON_SLOTS, so that the starter's settings are read too.
    for (int k = 0; k < 7; ++k) {
        std::string key = kKeys[k];
        p.daemons[k].path = get(key);
        p.daemons[k].logPath = get(key + "_LOG");
        p.daemons[k].cValue = get(key + "_COREDUMP_DIR");
    }
    return p;
}
