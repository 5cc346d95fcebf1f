#include "schedd/ScheddParams.h"

#include <algorithm>
#include <cctype>

#include "config/ConfigKeys.h"
#include "config/ConfigStanzas.h"

namespace {

int intKey(const ScheddKeyLookup& get, const std::string& key, int fallback) {
    int v = 0;
    std::string text = get(key);
    if (text.empty() || !tq_parse_int(text, &v)) return fallback;
    return v;
}

int portKey(const ScheddKeyLookup& get, const std::string& key, int fallback) {
    int v = intKey(get, key, fallback);
    return v > 0 && v < 65536 ? v : fallback;
}

bool boolKey(const ScheddKeyLookup& get, const std::string& key) {
    std::string v = get(key);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v == "true" || v == "yes" || v == "1";
}

void addUnique(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const std::string& n : from)
        if (std::find(to.begin(), to.end(), n) == to.end()) to.push_back(n);
}

} // namespace

std::vector<std::string> splitNameList(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

ScheddParams readScheddParams(const ScheddKeyLookup& get) {
    ScheddParams p;
    p.scheddInterval = intKey(get, "SCHEDD_INTERVAL", 0);
    if (p.scheddInterval < 0) p.scheddInterval = 0;
    p.housekeepingMs = (p.scheddInterval != 0 ? p.scheddInterval : TQ_DEFAULT_SCHEDD_INTERVAL) * 1000;
    p.ckptCleanupInterval = intKey(get, "CKPT_CLEANUP_INTERVAL", 0);
    p.ckptCleanupMs = p.ckptCleanupInterval >= 1 ? p.ckptCleanupInterval * 1000 : 0;

    p.streamPort = portKey(get, "SCHEDD_STREAM_PORT", 9605);
    p.statusPort = portKey(get, "SCHEDD_STATUS_PORT", 9606);
    p.sslPort = portKey(get, "SCHEDD_SSL_PORT", 0);
    p.negotiatorPort = portKey(get, "NEGOTIATOR_STREAM_PORT", 9614);
    p.collectorPort = portKey(get, "COLLECTOR_STREAM_PORT", 9612);
    p.resourceManagerPort = portKey(get, "RESOURCE_MGR_PORT", 9618);
    p.masterPort = portKey(get, "MASTER_STREAM_PORT", 9616);
    p.startdPort = portKey(get, "STARTD_STREAM_PORT", 9611);

    std::string v;
    p.spool = (v = get("SPOOL")).empty() ? TQ_DEFAULT_SPOOL : v;
    p.logDir = (v = get("LOG")).empty() ? TQ_DEFAULT_LOG : v;
    p.comm = (v = get("COMM")).empty() ? TQ_DEFAULT_COMM : v;
    p.logFile = (v = get("SCHEDD_LOG")).empty() ? p.logDir + "/SchedLog" : v;
    int maxLog = intKey(get, "MAX_SCHEDD_LOG", 0);
    p.maxLogBytes = maxLog > 0 ? maxLog : 0;
    p.truncateOnOpen = boolKey(get, "SCHEDD_TRUNC_LOG_ON_OPEN");

    p.admins = splitNameList(get("TALVO_ADMIN"));
    p.centralManagers = splitNameList(get("central_manager_list"));
    p.resourceManagers = splitNameList(get("resource_mgr_list"));
    p.scheddHosts = splitNameList(get("schedd_list"));
    addUnique(p.clusterMachines, p.centralManagers);
    addUnique(p.clusterMachines, p.resourceManagers);
    addUnique(p.clusterMachines, p.scheddHosts);
    addUnique(p.clusterMachines, splitNameList(get("machine_list")));

    p.multiCluster = boolKey(get, "multicluster");
    std::string sec = get("multicluster_security");
    std::transform(sec.begin(), sec.end(), sec.begin(), [](unsigned char c) { return std::toupper(c); });
    p.sslSecurity = p.multiCluster && sec == "SSL";
    p.sslDirectory = get("ssl_directory");
    p.sslCiphers = get("ssl_cipher_list");

    p.mungeSocket = get("MUNGE_SOCKET");
    int t = intKey(get, "CM_TIMEOUT", 300);
    p.cmTimeoutSeconds = t > 0 ? t : 300;
    return p;
}
