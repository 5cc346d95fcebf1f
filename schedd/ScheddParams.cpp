/*
 * Turns configuration keywords into a ScheddParams, with a default or a corrected value where a
 * keyword is missing or out of range. All values come through the look-up passed in. The order
 * matters in places: the directories must be read before the history paths, and the multicluster
 * switch before the settings that depend on it.
 */
#include "schedd/ScheddParams.h"

#include <algorithm>
#include <cctype>

#include "config/ConfigKeys.h"
#include "config/ConfigStanzas.h"
#include "tqrapi/job/JobCommandFile.h"

std::vector<std::string> splitNameList(const std::string& text) { return tq_split_config_list(text); }

ScheddParams readScheddParams(const ScheddKeyLookup& get) {
    ScheddParams p;
    p.scheddInterval = tq_lookup_int(get, "SCHEDD_INTERVAL", 0);
    // A negative interval becomes 0, which the next line takes as unset: -5 gives the default of
    // 120 seconds, thus 120000 ms, while 60 gives 60000.
    if (p.scheddInterval < 0) p.scheddInterval = 0;
    p.housekeepingMs = (p.scheddInterval != 0 ? p.scheddInterval : TQ_DEFAULT_SCHEDD_INTERVAL) * 1000;
    p.ckptCleanupInterval = tq_lookup_int(get, "CKPT_CLEANUP_INTERVAL", 0);
    // The configured seconds stay as read, even when negative; only the milliseconds are brought
    // to 0, which means no timer.
    p.ckptCleanupMs = p.ckptCleanupInterval >= 1 ? p.ckptCleanupInterval * 1000 : 0;
    p.ckptCleanupProgram = get("CKPT_CLEANUP_PROGRAM");

    p.streamPort = tq_lookup_port(get, "SCHEDD_STREAM_PORT", 9605);
    p.statusPort = tq_lookup_port(get, "SCHEDD_STATUS_PORT", 9606);
    p.sslPort = tq_lookup_port(get, "SCHEDD_SSL_PORT", 0);
    p.negotiatorPort = tq_lookup_port(get, "NEGOTIATOR_STREAM_PORT", 9614);
    p.collectorPort = tq_lookup_port(get, "COLLECTOR_STREAM_PORT", 9612);
    p.resourceManagerPort = tq_lookup_port(get, "RESOURCE_MGR_PORT", 9618);
    p.masterPort = tq_lookup_port(get, "MASTER_STREAM_PORT", 9616);
    p.startdPort = tq_lookup_port(get, "STARTD_STREAM_PORT", 9611);

    // Has to come before the history paths below, which are built from p.spool.
    tq_read_daemon_dirs_and_log(get, {"SCHEDD_LOG", "SchedLog", "MAX_SCHEDD_LOG", "SCHEDD_TRUNC_LOG_ON_OPEN"}, p);

    p.admins = splitNameList(get("TALVO_ADMIN"));
    std::string v;
    // With a spool of /var/spool and no HISTORY the path is /var/spool/history.
    p.historyPath = (v = get("HISTORY")).empty() ? p.spool + "/history" : v;
    p.reservationHistoryPath = (v = get("RESERVATION_HISTORY")).empty() ? p.spool + "/reservation_history" : v;
    p.historyPermission = get("HISTORY_PERMISSION");
    // Words are compared with their case and unknown ones are ignored. "A_ON A_RES" gives 0x9, and
    // a repeated word changes nothing.
    for (const std::string& w : splitNameList(get("ACCT"))) {
        if (w == "A_ON") p.acctFlags |= 0x1;
        if (w == "A_RES") p.acctFlags |= 0x8;
    }
    tq_read_cluster_hosts(get, p);

    p.multiCluster = tq_lookup_bool(get, "multicluster");
    std::string sec = get("multicluster_security");
    // The cast to unsigned char is needed: toupper is undefined for negative char values.
    std::transform(sec.begin(), sec.end(), sec.begin(), [](unsigned char c) { return std::toupper(c); });
    // SSL needs both keywords: with multicluster off, the security setting has no effect.
    p.sslSecurity = p.multiCluster && sec == "SSL";
    p.sslDirectory = get("ssl_directory");
    p.sslCiphers = get("ssl_cipher_list");
    if (p.multiCluster) {
        p.localInboundSchedds = splitNameList(get("inbound_schedd_list"));
        p.localOutboundSchedds = splitNameList(get("outbound_schedd_list"));
    }

    p.mungeSocket = get("MUNGE_SOCKET");
    int t = tq_lookup_int(get, "CM_TIMEOUT", 300);
    // Zero and negative values also fall back to 300.
    p.cmTimeoutSeconds = t > 0 ? t : 300;
    p.maxExecutableBytes = tq_max_executable_bytes(get(TQ_MAX_EXECUTABLE_KEY));

    p.rejectLimit = tq_lookup_int(get, "STEP_REJECT_LIMIT", 5);
    auto lower = [](std::string w) {
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
        return w;
    };
    // Any word other than "cancel", a misspelt one included, means hold.
    p.rejectAction = lower(get("STEP_REJECT_ACTION")) == "cancel" ? 0 : 1;
    p.rejectHoldType = lower(get("STEP_REJECT_HOLD")) == "system" ? 1 : 0;
    p.bin = tq_lookup_path(get, "BIN", TQ_DEFAULT_BIN);
    p.credentialTokens = get("CREDENTIAL_TOKENS");
    p.credentialProxy = tq_lookup_bool(get, "CREDENTIAL_PROXY");
    p.credentialProxyAll = tq_lookup_bool(get, "CREDENTIAL_PROXY_ALL");
    p.preemptionAvailable = tq_lookup_bool(get, "PREEMPTION_SUPPORT");
    p.processTracking = tq_lookup_bool(get, "PROCESS_TRACKING");
    return p;
}
