// Typed access to the well-known global keywords that daemons need before
// anything else, with their defaults.  Every other keyword is read through
// ConfigFileSet::get.
#pragma once

#include <functional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/ConfigFileReader.h"
#include "tq_build_info.h"

// Defaults of the directories and programs.
inline constexpr const char* TQ_DEFAULT_SPOOL = "/var/talvoren/spool";
inline constexpr const char* TQ_DEFAULT_LOG = "/var/talvoren/log";
inline constexpr const char* TQ_DEFAULT_EXECUTE = "/var/talvoren/execute";
inline constexpr const char* TQ_DEFAULT_COMM = "/var/talvoren/comm";
// The schedd's Unix stream socket in the COMM directory: local submitters and
// the local master's requests arrive there, proven by the kernel's peer
// credentials.
inline constexpr const char* TQ_SCHEDD_UNIX_STREAM = "Talvo_schedd_stream";
// The installed programs' directory.
inline constexpr const char* TQ_DEFAULT_BIN = TQ_BIN_DIR;
inline constexpr int TQ_DEFAULT_SCHEDD_INTERVAL = 120;
inline constexpr int TQ_DEFAULT_RESTARTS_PER_HOUR = 12;
inline constexpr int TQ_DEFAULT_POLLING_FREQUENCY = 5;

// A service name, the keyword that sets its port and the default port.
// Splits a list value ("a, b c") at commas and white space.
std::vector<std::string> tq_split_config_list(const std::string& text);

struct TqServiceInfo {
    const char* service;
    const char* key;
    int defaultPort;
};

// ScheddService, ScheddStatusService, MasterService, MasterDgramService,
// MasterConfigService, ResourceManagerService, RegionalManagerService.
const std::vector<TqServiceInfo>& tq_known_services();

class ConfigKeys {
public:
    explicit ConfigKeys(const ConfigFileSet& set) : set_(set) {}

    std::string spool() const { return set_.get("SPOOL", TQ_DEFAULT_SPOOL); }
    std::string log() const { return set_.get("LOG", TQ_DEFAULT_LOG); }
    std::string execute() const { return set_.get("EXECUTE", TQ_DEFAULT_EXECUTE); }
    std::string comm() const { return set_.get("COMM", TQ_DEFAULT_COMM); }
    std::string bin() const { return set_.get("BIN", TQ_DEFAULT_BIN); }
    // TALVO_ADMIN split at blanks and commas; empty when not set.
    std::vector<std::string> talvoAdmin() const;
    // Seconds; a missing, bad or non-positive value gives 120.
    int scheddInterval() const;
    // Seconds; 0 (the default) or less switches checkpoint cleanup off.
    int ckptCleanupInterval() const;
    // The master's restart budget as configured (the master caps it).
    int restartsPerHour() const;
    int pollingFrequency() const;
    // The port of a service: its keyword when set to a port number, else the
    // default of tq_known_services(); -1 for an unknown service.
    int servicePort(const std::string& service) const;

    // Integer keyword; `fallback` when unset, not a number or outside the
    // range of the keyword table (ConfigKeywords.h).
    int getInt(const std::string& key, int fallback) const;

    // Checks every keyword of the table (ConfigKeywords.h) in the global
    // keywords and the local cluster's stanza: its type and its range.
    // Problems are appended as "file:line: KEY: ..." and false is answered.
    bool check(std::vector<std::string>* errors) const;

private:
    const ConfigFileSet& set_;
};

// A category name of a daemon's debug keyword and the log bits it stands for.
struct TqDebugName {
    const char* name;
    uint64_t bits;
};

// The log bits of a debug keyword's value: category names of `names` (any
// case) or numbers (decimal, 0x hex or 0 octal), blank- or comma-separated;
// a word that is neither, or a number out of range, adds nothing.
uint64_t tq_parse_debug_flags(const std::string& text, std::span<const TqDebugName> names);

// Decimal text with optional blanks and sign; false for anything else or
// a value outside 32 bits.
bool tq_parse_int(const std::string& text, int* value);

// Typed reads through a keyword look-up (a daemon's local cluster stanza
// with the global keywords, or a test's table); a missing or bad value, or
// one outside the range of the keyword table, gives the fallback.
using TqKeyLookup = std::function<std::string(const std::string& key)>;
int tq_lookup_int(const TqKeyLookup& get, const std::string& key, int fallback);
// A port: 1 to 65535.
int tq_lookup_port(const TqKeyLookup& get, const std::string& key, int fallback);
// tq_parse_bool's true words; false for anything else.
bool tq_lookup_bool(const TqKeyLookup& get, const std::string& key);
// Appends the names of `from` that `to` does not hold yet.
void tq_add_unique(std::vector<std::string>& to, const std::vector<std::string>& from);

// The keywords of a daemon's own log: its file (default <LOG>/<name>), its
// size limit and whether it is emptied when opened.
struct TqDaemonLogKeys {
    const char* logKey;         // e.g. "SCHEDD_LOG"
    const char* defaultLogName; // e.g. "SchedLog"
    const char* maxLogKey;      // e.g. "MAX_SCHEDD_LOG"
    const char* truncateKey;    // e.g. "SCHEDD_TRUNC_LOG_ON_OPEN"
};

// Fills a daemon's parameters (any struct with the members below) with the
// directories SPOOL, LOG and COMM (their defaults when unset) and its log
// settings; a size limit that is not above 0 means none (0).  A path that
// is not absolute gives the default.
// An absolute path, or `fallback` when the keyword is unset or not one.
std::string tq_lookup_path(const TqKeyLookup& get, const std::string& key, const std::string& fallback);

template <class Params>
void tq_read_daemon_dirs_and_log(const TqKeyLookup& get, const TqDaemonLogKeys& keys, Params& p) {
    p.spool = tq_lookup_path(get, "SPOOL", TQ_DEFAULT_SPOOL);
    p.logDir = tq_lookup_path(get, "LOG", TQ_DEFAULT_LOG);
    p.comm = tq_lookup_path(get, "COMM", TQ_DEFAULT_COMM);
    p.logFile = tq_lookup_path(get, keys.logKey, p.logDir + "/" + keys.defaultLogName);
    int maxLog = tq_lookup_int(get, keys.maxLogKey, 0);
    p.maxLogBytes = maxLog > 0 ? maxLog : 0;
    p.truncateOnOpen = tq_lookup_bool(get, keys.truncateKey);
}

// Fills the cluster's manager lists (central_manager_list,
// resource_mgr_list, schedd_list) and the machines of the cluster: every
// machine of those lists, then those of `alsoMembers`, then machine_list,
// each once, in that order.
template <class Params>
void tq_read_cluster_hosts(const TqKeyLookup& get, Params& p, const std::vector<std::string>& alsoMembers = {}) {
    p.centralManagers = tq_split_config_list(get("central_manager_list"));
    p.resourceManagers = tq_split_config_list(get("resource_mgr_list"));
    p.scheddHosts = tq_split_config_list(get("schedd_list"));
    tq_add_unique(p.clusterMachines, p.centralManagers);
    tq_add_unique(p.clusterMachines, p.resourceManagers);
    tq_add_unique(p.clusterMachines, p.scheddHosts);
    tq_add_unique(p.clusterMachines, alsoMembers);
    tq_add_unique(p.clusterMachines, tq_split_config_list(get("machine_list")));
}
