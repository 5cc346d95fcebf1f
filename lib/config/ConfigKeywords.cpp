/*
 * Holds the typed keywords as tables, and checks, parses and documents values against them. Each
 * row gives a key, a type, bounds and the texts for the docs; tq_keyword_value_error turns a row
 * and a value into a reason or an empty string, and both the look-up and the bulk check build on
 * it. The Markdown writers read the same rows, so the documented integer ranges follow the checked
 * ones. Configuration keywords live in a constant array and stanza keys in a separate vector,
 * which the look-up and the bulk check do not search.
 */
#include "config/ConfigKeywords.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>

#include "config/ConfigKeys.h"
#include "tqrapi/text/texthelpers.h"

namespace {

using T = TqKeywordType;

// Seconds that are used as milliseconds in a 32-bit timer period.
constexpr long long kMaxTimerSeconds = INT_MAX / 1000;
// These two limits also stand for "no bound of its own": rangeText compares with them to choose
// its wording. An Integer row must stay within them, because tq_lookup_keyword casts the checked
// value to int.
constexpr long long kIntMin = INT_MIN;
constexpr long long kIntMax = INT_MAX;

// The initialisers in these macros follow the member order of TqKeyword, so a member added or
// moved there has to be matched here. The two zeros fill min and max, which the check does not
// consult for this type.
#define TQ_DIR(key, dflt, meaning, by) \
    { key, T::Directory, 0, 0, dflt, meaning, by }
#define TQ_PATH(key, dflt, meaning, by) \
    { key, T::Path, 0, 0, dflt, meaning, by }
// Both bounds are inclusive. dflt is text for the docs: tq_lookup_keyword returns the fallback its
// caller passes, so a default changed here does not change that result. An upper bound can also
// guard a later multiplication: FS_INTERVAL stops at 2147483647 / 60000 = 35791, and 35791 * 60000
// = 2147460000 still fits in an int.
#define TQ_INT(key, lo, hi, dflt, meaning, by) \
    { key, T::Integer, lo, hi, dflt, meaning, by }
// The range is repeated as constants in tq_keyword_value_error and as text in typeText; neither
// reads it from the row, so a change has to be made in all three places.
#define TQ_PORT(key, dflt, meaning, by) \
    { key, T::Port, 1, 65535, dflt, meaning, by }
#define TQ_BOOL(key, dflt, meaning, by) \
    { key, T::Boolean, 0, 0, dflt, meaning, by }
#define TQ_SIZE(key, dflt, meaning, by) \
    { key, T::Size, 0, 0, dflt, meaning, by }
// The choices are one string with blanks between them, such as "hold cancel", which choiceWords
// splits again at each use.
#define TQ_CHOICE(key, words, dflt, meaning, by) \
    { key, T::Choice, 0, 0, dflt, meaning, by, words }
// choices is passed as nullptr only to reach the stanza member behind it, so a Choice key cannot
// be declared through this macro.
#define TQ_STANZA(stanza, key, type, lo, hi, dflt, meaning, by) \
    { key, type, lo, hi, dflt, meaning, by, nullptr, stanza }

// A constant table, laid out by the compiler: no work when the library loads.
constexpr TqKeyword kKeywords[] = {
    // ---- directories and files
    TQ_DIR("SPOOL", "`/var/talvoren/spool`", "the schedd's spool directory", "schedd, resource manager"),
    TQ_DIR("LOG", "`/var/talvoren/log`", "log directory", "every daemon"),
    TQ_DIR("EXECUTE", "`/var/talvoren/execute`", "the startd's execute directory", "startd"),
    TQ_DIR("COMM", "`/var/talvoren/comm`", "directory of the Unix sockets", "every program"),
    TQ_DIR("BIN", "the installed `bin/` (`/opt/talvoren/bin`)", "directory of the programs", "master"),
    TQ_PATH("HISTORY", "`<SPOOL>/history`", "the job history file", "schedd"),
    TQ_PATH("RESERVATION_HISTORY", "`<SPOOL>/reservation_history`", "the reservation history file", "schedd"),
    TQ_PATH("GLOBAL_HISTORY", "none", "directory the merged history goes to", "`tqracctmrg`"),
    TQ_PATH("MUNGE_SOCKET", "munged's default",
            "the socket of the machine's munged, which proves the users of commands", "schedd, commands"),
    TQ_PATH("ssl_directory", "none", "certificates of the TLS listener", "schedd"),
    TQ_PATH("cluster_user_mapper", "none",
            "the installation exit that maps the user of a job from another cluster to a user of this cluster; "
            "none: the job runs as its submitting user",
            "schedd"),
    TQ_PATH("MASTER", "none", "the master's own program", "master"),
    TQ_PATH("MASTER_LOG", "none", "the master's log", "master"),
    TQ_PATH("SCHEDD_LOG", "`<LOG>/SchedLog`", "the schedd's log", "schedd, master"),
    TQ_PATH("RESOURCE_MGR_LOG", "`<LOG>/ResMgrLog`", "the resource manager's log", "resource manager, master"),
    TQ_PATH("NEGOTIATOR", "none", "the central manager's program", "master"),
    TQ_PATH("SCHEDD", "none", "the schedd's program", "master"),
    TQ_PATH("STARTD", "none", "the startd's program", "master"),
    TQ_PATH("KBDD", "none", "the keyboard daemon's program", "master"),
    TQ_PATH("REGION_MGR", "none", "the region manager's program", "master"),
    TQ_PATH("RESOURCE_MGR", "none", "the resource manager's program", "master"),
    TQ_PATH("STARTER", "none", "the starter's program", "master"),
    TQ_PATH("NEGOTIATOR_LOG", "none", "the central manager's log", "master"),
    TQ_PATH("STARTD_LOG", "none", "the startd's log", "master"),
    TQ_PATH("KBDD_LOG", "`<LOG>/KbdLog`", "the keyboard daemon's log", "kbdd, master"),
    TQ_PATH("REGION_MGR_LOG", "`<LOG>/RegMgrLog`", "the region manager's log", "region manager, master"),
    TQ_PATH("STARTER_LOG", "none", "the starter's log", "master"),
    TQ_PATH("CKPT_CLEANUP_PROGRAM", "none",
            "the installation's checkpoint cleanup program, run as the administrative user", "schedd"),
    // ---- intervals and limits
    TQ_INT("SCHEDD_INTERVAL", kIntMin, kMaxTimerSeconds, "120",
           "schedd housekeeping, seconds; 0 or less means the default", "schedd"),
    TQ_INT("CKPT_CLEANUP_INTERVAL", kIntMin, kMaxTimerSeconds, "0",
           "checkpoint cleanup, seconds; 0 or less switches it off", "schedd"),
    TQ_INT("POLLING_FREQUENCY", kIntMin, kMaxTimerSeconds, "5",
           "keyboard poll of the kbdd, seconds; 0 or less means the default", "kbdd"),
    TQ_INT("POLLS_PER_UPDATE", kIntMin, kIntMax, "24",
           "polls of the kbdd between two attempts to reach a display it cannot use; 0 or less means the default",
           "kbdd"),
    TQ_INT("MACHINE_UPDATE_INTERVAL", kIntMin, 86400, "300",
           "seconds between a startd's reports; 0 or less means the default", "resource manager, central manager"),
    TQ_INT("NEGOTIATOR_INTERVAL", kIntMin, kMaxTimerSeconds, "30",
           "seconds between the central manager's negotiation rounds", "central manager"),
    TQ_INT("CM_TIMEOUT", kIntMin, kIntMax, "300",
           "seconds after which an unanswering central manager counts as timed out; 0 or less means the default",
           "schedd"),
    TQ_SIZE("MAX_EXECUTABLE_SIZE", "1G",
            "the largest executable a submission may bring; the schedd refuses a larger one with the reason and "
            "`tqsubmit` checks it before it sends anything",
            "schedd, `tqsubmit`"),
    TQ_CHOICE("STEP_REJECT_ACTION", "hold cancel", "`hold`",
              "what the schedd does with a step at `STEP_REJECT_LIMIT`: hold it, or cancel it (it ends as Removed)",
              "schedd"),
    TQ_CHOICE("STEP_REJECT_HOLD", "user system", "`user`", "the hold put on a step at `STEP_REJECT_LIMIT`", "schedd"),
    TQ_INT("STEP_REJECT_LIMIT", kIntMin, kIntMax, "5",
           "how often a step may be refused (by its startds, or by the schedd that cannot start it) before the "
           "schedd stops dispatching it; negative: no limit",
           "schedd"),
    TQ_INT("MAX_CONNECTIONS", 1, 65536, "256",
           "inbound stream connections a daemon serves at once, over the network and on its Unix sockets each; "
           "one beyond them is closed as soon as it is accepted",
           "every daemon"),
    TQ_INT("CONNECTION_IDLE_TIMEOUT", 1, 86400, "300",
           "seconds a daemon waits on a connection for the next request before it closes it", "every daemon"),
    TQ_INT("RESTARTS_PER_HOUR", kIntMin, kIntMax, "12",
           "the master's restart budget per daemon; above 120 it is 120, below 0 it is 0", "master"),
    TQ_INT("OBITUARY_LOG_LENGTH", kIntMin, kIntMax, "25", "lines of the daemon's log in an obituary", "master"),
    TQ_INT("JOB_LIMIT_POLICY", kIntMin, kIntMax, "none", "checked by the master (not above 0: a warning)", "master"),
    TQ_INT("JOB_ACCT_Q_POLICY", kIntMin, kIntMax, "300", "checked by the master (not above 0: a warning)", "master"),
    TQ_INT("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", kIntMin, 86400, "300",
           "seconds between the master's heartbeats to the central manager; 0 or less means the default", "master"),
    TQ_INT("CENTRAL_MANAGER_TIMEOUT", kIntMin, 1000, "6",
           "heartbeats missed before the central manager counts as down; 0 or less means the default", "master"),
    TQ_INT("RESOURCE_MANAGER_HEARTBEAT_INTERVAL", kIntMin, 86400, "300", "the same for the resource manager", "master"),
    TQ_INT("RESOURCE_MANAGER_TIMEOUT", kIntMin, 1000, "6", "the same for the resource manager", "master"),
    TQ_INT("FAILOVER_HEARTBEAT_INTERVAL", kIntMin, 86400, "300", "the same for the region manager", "master"),
    TQ_INT("FAILOVER_HEARTBEAT_RETRIES", kIntMin, 1000, "6", "the same for the region manager", "master"),
    TQ_INT("MAX_MASTER_LOG", kIntMin, kIntMax, "no limit", "size limit of the master's log, bytes; 0 or less: none",
           "master"),
    TQ_INT("MAX_SCHEDD_LOG", kIntMin, kIntMax, "no limit", "size limit of the schedd's log, bytes; 0 or less: none",
           "schedd"),
    TQ_INT("MAX_RESOURCE_MGR_LOG", kIntMin, kIntMax, "no limit",
           "size limit of the resource manager's log, bytes; 0 or less: none", "resource manager"),
    TQ_INT("MAX_KBDD_LOG", kIntMin, kIntMax, "no limit",
           "size limit of the keyboard daemon's log, bytes; 0 or less: none", "kbdd"),
    TQ_INT("MAX_REGION_MGR_LOG", kIntMin, kIntMax, "no limit",
           "size limit of the region manager's log, bytes; 0 or less: none", "region manager"),
    TQ_INT("RESOURCE_MGR_LOG_BUFFER", kIntMin, 1 << 20, "none",
           "lines the resource manager keeps in memory for its log; 0 or less: none", "resource manager"),
    TQ_INT("REGION_MGR_LOG_BUFFER", kIntMin, 1 << 20, "none",
           "lines the region manager keeps in memory for its log (kept as a setting); 0 or less: none",
           "region manager"),
    // ---- the master's file-system monitor
    TQ_PATH("SAVELOGS", "none", "the save-log directory, watched by the master's file-system monitor", "master"),
    TQ_INT("FS_INTERVAL", kIntMin, INT_MAX / 60000, "5",
           "minutes between the master's measurements of its file systems; 0 or less: none", "master"),
    TQ_SIZE("FS_NOTIFY_LOW", "none", "free bytes below which the administrators are mailed", "master"),
    TQ_SIZE("FS_NOTIFY_HIGH", "`FS_NOTIFY_LOW`", "free bytes above which they are mailed that space is back", "master"),
    TQ_SIZE("FS_SUSPEND_LOW", "none",
            "free bytes below which the schedd and startd are drained and logs and accounting stop", "master"),
    TQ_SIZE("FS_SUSPEND_HIGH", "`FS_SUSPEND_LOW`", "free bytes above which that is undone", "master"),
    TQ_SIZE("FS_TERMINATE_LOW", "none", "free bytes below which the master stops", "master"),
    TQ_SIZE("FS_TERMINATE_HIGH", "`FS_TERMINATE_LOW`", "free bytes above which the terminate pair is armed again",
            "master"),
    TQ_INT("INODE_NOTIFY_LOW", 0, kIntMax, "none", "the same as `FS_NOTIFY_LOW` for free inodes", "master"),
    TQ_INT("INODE_NOTIFY_HIGH", 0, kIntMax, "`INODE_NOTIFY_LOW`", "the same as `FS_NOTIFY_HIGH` for free inodes",
           "master"),
    TQ_INT("INODE_SUSPEND_LOW", 0, kIntMax, "none", "the same as `FS_SUSPEND_LOW` for free inodes", "master"),
    TQ_INT("INODE_SUSPEND_HIGH", 0, kIntMax, "`INODE_SUSPEND_LOW`", "the same as `FS_SUSPEND_HIGH` for free inodes",
           "master"),
    TQ_INT("INODE_TERMINATE_LOW", 0, kIntMax, "none", "the same as `FS_TERMINATE_LOW` for free inodes", "master"),
    TQ_INT("INODE_TERMINATE_HIGH", 0, kIntMax, "`INODE_TERMINATE_LOW`",
           "the same as `FS_TERMINATE_HIGH` for free inodes", "master"),
    // ---- ports (an unset value gives the default)
    TQ_PORT("SCHEDD_STREAM_PORT", "9605", "`ScheddService`: the schedd", "schedd, commands, central manager"),
    TQ_PORT("SCHEDD_STATUS_PORT", "9606", "`ScheddStatusService`: the startds' status reports", "schedd"),
    TQ_PORT("SCHEDD_SSL_PORT", "none: no listener", "`ScheddSslService`: mutual TLS, other clusters", "schedd"),
    TQ_PORT("MASTER_CONFIG_PORT", "9601", "`MasterConfigService`: only with a configuration database",
            "master, configurator"),
    TQ_PORT("STARTD_STREAM_PORT", "9611", "`StartdService`: the startd", "schedd, startd"),
    TQ_PORT("COLLECTOR_STREAM_PORT", "9612", "`CollectorService`: the central manager's collector", "schedd"),
    TQ_PORT("NEGOTIATOR_STREAM_PORT", "9614", "`NegotiatorService`: the central manager's negotiator", "schedd"),
    TQ_PORT("MASTER_STREAM_PORT", "9616", "`MasterService`: the master", "master, schedd, resource manager"),
    TQ_PORT("MASTER_DGRAM_PORT", "9617", "`MasterDgramService`: the master (datagram)", "master"),
    TQ_PORT("RESOURCE_MGR_PORT", "9618", "`ResourceManagerService`: the resource manager", "resource manager, schedd"),
    TQ_PORT("REGION_MGR_PORT", "9680", "`RegionalManagerService`: the region manager", "region manager"),
    TQ_PORT("ADAPTER_HEARTBEAT_PORT", "9681", "the region manager's adapter heartbeats (datagram)", "region manager"),
    // ---- switches
    TQ_BOOL("START_DAEMONS", "true", "false: the master refuses to start", "master"),
    TQ_BOOL("START_KBDD", "false", "the keyboard daemon runs on every machine", "master"),
    TQ_BOOL("MACHINE_AUTHENTICATE", "false", "a machine without a machine stanza may not run a master", "master"),
    TQ_BOOL("CREDENTIAL_PROXY", "false",
            "every step's credential goes to its starters only once a credential proxy (a `tquserproxy` of the "
            "owner) runs for the step",
            "schedd"),
    TQ_BOOL("CREDENTIAL_PROXY_ALL", "false", "the same as `CREDENTIAL_PROXY`", "schedd"),
    TQ_BOOL("DCE_ENABLEMENT", "false", "refused by the master when true", "master"),
    TQ_BOOL("PUBLISH_OBITUARIES", "true", "mail an obituary when a daemon dies", "master"),
    TQ_BOOL("MASTER_TRUNC_LOG_ON_OPEN", "false", "the master's log is emptied when opened", "master"),
    TQ_BOOL("SCHEDD_TRUNC_LOG_ON_OPEN", "false", "the schedd's log is emptied when opened", "schedd"),
    TQ_BOOL("RESOURCE_MGR_TRUNC_LOG_ON_OPEN", "false", "the resource manager's log is emptied when opened",
            "resource manager"),
    TQ_BOOL("KBDD_TRUNC_LOG_ON_OPEN", "false", "the keyboard daemon's log is emptied when opened", "kbdd"),
    TQ_BOOL("REGION_MGR_TRUNC_LOG_ON_OPEN", "false", "the region manager's log is emptied when opened",
            "region manager"),
    TQ_BOOL("RESOURCE_MGR_REMOVE_MACHINES", "false", "machines that leave the configuration are forgotten",
            "resource manager"),
    TQ_BOOL("multicluster", "false", "the cluster takes part in a multi-cluster setup", "schedd"),
    TQ_BOOL("PREEMPTION_SUPPORT", "false",
            "the cluster offers preemption: an external scheduler's preempt of a job of the central manager's own "
            "scheduling is refused without it",
            "schedd"),
    TQ_BOOL("PROCESS_TRACKING", "false",
            "the processes of a step are tracked: an external scheduler's preempt of a job of the central "
            "manager's own scheduling is refused without it",
            "schedd"),
};

// The typed keys of the stanzas, by stanza kind.
const std::vector<TqKeyword> kStanzaKeywords = {
    TQ_STANZA("machine", "speed", T::Number, 0, 0, "1", "the machine's relative speed",
              "every daemon (machine record)"),
    TQ_STANZA("machine", "pool_list", T::IntegerList, 0, kIntMax, "none", "the pools the machine belongs to",
              "every daemon (machine record)"),
    TQ_STANZA("machine", "schedd_host", T::Boolean, 0, 0, "false", "the machine runs a schedd", "master"),
    TQ_STANZA("machine", "startd", T::Boolean, 0, 0, "false", "the machine runs a startd", "master"),
    TQ_STANZA("region", "ADAPTER_HEARTBEAT_INTERVAL", T::Integer, 1, kMaxTimerSeconds, "30",
              "seconds between the heartbeats of the region's adapters", "region record"),
    TQ_STANZA("region", "ADAPTER_HEARTBEAT_RETRIES", T::Integer, 1, kIntMax, "2",
              "heartbeats missed before an adapter counts as down", "region record"),
    TQ_STANZA("mcluster", "MAIN_SCALE_ACROSS_CLUSTER", T::Boolean, 0, 0, "false",
              "the cluster is the main cluster of a scale-across setup", "multi-cluster record"),
    TQ_STANZA("mcluster", "ALLOW_SCALE_ACROSS_JOBS", T::Boolean, 0, 0, "false",
              "the cluster takes part in scale-across jobs", "multi-cluster record"),
};

#undef TQ_DIR
#undef TQ_PATH
#undef TQ_INT
#undef TQ_PORT
#undef TQ_BOOL

std::string quoted(const std::string& v) { return "\"" + v + "\""; }

// The case with both bounds at the int limits has to come first, or it would read "at most
// 2147483647". A row from -2147483648 to 1000 gives "at most 1000", and one from 0 to 2147483647
// gives "at least 0".
std::string rangeText(const TqKeyword& k) {
    if (k.min == kIntMin && k.max == kIntMax) return "a 32-bit number";
    if (k.min == kIntMin) return "at most " + std::to_string(k.max);
    if (k.max == kIntMax) return "at least " + std::to_string(k.min);
    return "from " + std::to_string(k.min) + " to " + std::to_string(k.max);
}

// Decimal text with optional blanks around and a sign; false for anything
// else or a value that does not fit 64 bits.
bool parseWide(const std::string& text, long long* value) {
    const std::string t = tq_trim(text);
    if (t.empty()) return false;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // A lone "+" or "-" has no digits; without this test the loop would check nothing and strtoll
    // would yield 0.
    if (i == t.size()) return false;
    // strtoll stops at the first character it cannot use, so "12x" would pass as 12 without this
    // loop. The cast is needed because isdigit is undefined for negative char values.
    for (size_t j = i; j < t.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(t[j]))) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise be taken for an overflow.
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    // 9223372036854775807 is accepted and 9223372036854775808 is refused here. *value is written
    // only on success, so callers must test the result before they read it.
    if (errno != 0) return false;
    *value = v;
    return true;
}

// A positive number of bytes, or of K, M or G, that fits in 63 bits.
bool sizeValue(const std::string& text) {
    // n counts the leading digits, and the rest of the text must be the unit. Blanks are not
    // skipped, so the caller trims first, and "10 M" is refused because its unit is " M".
    size_t n = 0;
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
    // Fifteen digits stay below 1000000000000000, so the strtoll below cannot overflow. Leading
    // zeros count towards the fifteen.
    if (n == 0 || n > 15) return false;
    // For "1.5G" this is ".5G" and for "1GB" it is "GB"; neither matches a unit, so both are
    // refused.
    const std::string unit = text.substr(n);
    int shift = 0;
    if (strcasecmp(unit.c_str(), "K") == 0)
        shift = 10;
    else if (strcasecmp(unit.c_str(), "M") == 0)
        shift = 20;
    else if (strcasecmp(unit.c_str(), "G") == 0)
        shift = 30;
    else if (!unit.empty())
        return false;
    const long long v = std::strtoll(text.substr(0, n).c_str(), nullptr, 10);
    // Comparing with the shifted limit tests the size in bytes without computing it, which could
    // overflow. For G the limit is 9223372036854775807 >> 30 = 8589934591, so "8589934591G" passes
    // and "8589934592G" does not.
    return v > 0 && v <= (LLONG_MAX >> shift);
}

// The words of a Choice keyword.
std::vector<std::string> choiceWords(const TqKeyword& k) {
    std::vector<std::string> words;
    std::string w;
    // A null choices is read as an empty string and gives no words. The loop has no condition of
    // its own: it ends in the body, after the terminating NUL has closed the last word like a
    // blank would.
    for (const char* p = k.choices ? k.choices : "";; ++p) {
        if (*p != ' ' && *p != '\0') {
            w += *p;
            continue;
        }
        // Skipping empty words lets several blanks stand between two choices, and it means an
        // empty value can never match a choice.
        if (!w.empty()) words.push_back(w);
        w.clear();
        if (*p == '\0') return words;
    }
}

// The words as the docs show them: "`a` or `b`".
std::string choiceText(const TqKeyword& k) {
    const std::vector<std::string> words = choiceWords(k);
    std::string out;
    // The last word gets " or " before it and the ones between get a comma: three words read "`a`,
    // `b` or `c`". The test for the first word comes first, so a single word stands alone.
    for (size_t i = 0; i < words.size(); ++i)
        out += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + ("`" + words[i] + "`");
    return out;
}

bool choiceValue(const TqKeyword& k, const std::string& text) {
    for (const std::string& w : choiceWords(k))
        if (strcasecmp(w.c_str(), text.c_str()) == 0) return true;
    return false;
}

} // namespace

// The vector is a copy made on the first call, so its entries have other addresses than the ones
// tq_find_keyword returns; compare keys, not pointers.
const std::vector<TqKeyword>& tq_config_keywords() {
    static const std::vector<TqKeyword> all(std::begin(kKeywords), std::end(kKeywords));
    return all;
}

// Scans the array from the start, so the first of two rows with equal keys would win. The pointer
// refers to static storage and must not be freed. Stanza keys are not found here.
const TqKeyword* tq_find_keyword(const std::string& key) {
    for (const TqKeyword& k : kKeywords)
        if (strcasecmp(k.key, key.c_str()) == 0) return &k;
    return nullptr;
}

// Writes *value only when a word matches. The return statements use the comma operator: the
// assignment runs first and true is returned, so "off" stores false and still reports success.
bool tq_parse_bool(const std::string& text, bool* value) {
    const std::string t = tq_trim(text);
    for (const char* w : {"true", "yes", "y", "1", "on"})
        if (strcasecmp(t.c_str(), w) == 0) return *value = true, true;
    for (const char* w : {"false", "no", "n", "0", "off"})
        if (strcasecmp(t.c_str(), w) == 0) return *value = false, true;
    return false;
}

// Only the form of a value is judged: a path need not exist. The row's min and max count for
// Integer and IntegerList alone. Messages quote the value as given, even where a trimmed copy was
// tested.
std::string tq_keyword_value_error(const TqKeyword& k, const std::string& value) {
    switch (k.type) {
        case T::Directory:
        case T::Path:
            // Directory and Path share the test below and differ only here: an empty value passes
            // for Path and is refused for Directory.
            if (value.empty() && k.type == T::Path) return {};
            return !value.empty() && value[0] == '/' ? std::string() : quoted(value) + " is not an absolute path";
        case T::Boolean: {
            bool b;
            return tq_parse_bool(value, &b)
                       ? std::string()
                       : quoted(value) + " is not a boolean (true, yes, y, 1, on or false, no, n, 0, off)";
        }
        case T::Port: {
            long long v;
            return parseWide(value, &v) && v >= 1 && v <= 65535
                       ? std::string()
                       : quoted(value) + " is not a port number (from 1 to 65535)";
        }
        case T::Size: {
            const std::string t = tq_trim(value);
            return sizeValue(t) ? std::string()
                                : quoted(value) + " is not a size (a positive number of bytes, or with K, M or G)";
        }
        case T::Choice: {
            const std::string t = tq_trim(value);
            return choiceValue(k, t) ? std::string() : quoted(value) + " is not " + choiceText(k);
        }
        case T::Integer: {
            long long v;
            // Text that overflows 64 bits also ends here as "not a number". A number that parses
            // but misses the bounds gets the second message: "70000" for MAX_CONNECTIONS is "out
            // of range (from 1 to 65536)".
            if (!parseWide(value, &v)) return quoted(value) + " is not a number (" + rangeText(k) + ")";
            if (v < k.min || v > k.max) return quoted(value) + " is out of range (" + rangeText(k) + ")";
            return {};
        }
        case T::Number: {
            const std::string t = tq_trim(value);
            char* end = nullptr;
            errno = 0;
            // strtod is not called for an empty text, which leaves end null; the test below must
            // therefore check t.empty() before it dereferences end.
            const double v = t.empty() ? 0.0 : std::strtod(t.c_str(), &end);
            // errno catches values outside double's range, such as "1e999", and *end catches
            // trailing text, as in "1.5x". !(v > 0.0) also refuses NaN, for which v <= 0.0 would
            // be false, and isfinite refuses the "inf" that strtod accepts.
            if (t.empty() || errno != 0 || *end != '\0' || !(v > 0.0) || !std::isfinite(v))
                return quoted(value) + " is not a number above 0";
            return {};
        }
        case T::IntegerList: {
            std::string word;
            // The index runs one past the end and a blank is supplied there, so the last word is
            // closed by the same code as the others. For "1, 2" the comma closes "1" and the added
            // blank closes "2".
            for (size_t i = 0; i <= value.size(); ++i) {
                const char c = i < value.size() ? value[i] : ' ';
                if (c != ',' && !std::isspace(static_cast<unsigned char>(c))) {
                    word += c;
                    continue;
                }
                // The blank after a comma finds no word open. Repeated separators are therefore
                // ignored, and an empty or blank list passes with no numbers.
                if (word.empty()) continue;
                long long v;
                // One message serves both bad text and a bad range, and it names the first
                // offending word: "1,x" for pool_list complains about "x" with "(at least 0)".
                if (!parseWide(word, &v) || v < k.min || v > k.max)
                    return quoted(value) + " holds " + quoted(word) + ", not a number (" + rangeText(k) + ")";
                word.clear();
            }
            return {};
        }
    }
    // Each enumerator returns inside the switch; without a default label, compilers can warn when
    // a new type has no case.
    return {};
}

// Meant for Integer and Port rows, whose checked values fit in an int. For other types passing the
// check is not enough: a Boolean "yes" and a Size "10K" suit their rows, but parseWide refuses
// them and the fallback is returned.
int tq_lookup_keyword(const TqKeywordLookup& get, const char* key, int fallback) {
    const TqKeyword* k = tq_find_keyword(key);
    const std::string text = get(key);
    long long v;
    // The order matters: k is tested before it is dereferenced, and parseWide comes last because
    // it fills v for the cast. The fallback itself is not checked against the row.
    if (text.empty() || !k || !tq_keyword_value_error(*k, text).empty() || !parseWide(text, &v)) return fallback;
    return static_cast<int>(v);
}

// Collects a message for each unsuitable value, in table order, instead of stopping at the first.
std::vector<std::string> tq_check_keywords(const TqKeywordLookup& get) {
    std::vector<std::string> out;
    for (const TqKeyword& k : kKeywords) {
        const std::string v = get(k.key);
        // An empty value is an unset one here: the segment does not tell them apart.
        if (v.empty()) continue;
        // With empty values already skipped, an empty Directory is not reported here, although
        // tq_keyword_value_error by itself refuses it.
        std::string why = tq_keyword_value_error(k, v);
        if (!why.empty()) out.push_back(std::string(k.key) + ": " + why);
    }
    return out;
}

namespace {

// Integer bounds come from rangeText, as in the error messages, so both state the same range. The
// fixed texts have to be kept in step with tq_keyword_value_error by hand.
std::string typeText(const TqKeyword& k) {
    switch (k.type) {
        case T::Directory: return "absolute path";
        case T::Path: return "absolute path or empty";
        case T::Port: return "port, 1 to 65535";
        case T::Boolean: return "boolean";
        case T::Integer: return "integer, " + rangeText(k);
        case T::Size: return "size: bytes, or with K, M or G";
        case T::Choice: return choiceText(k);
        case T::Number: return "number above 0";
        case T::IntegerList: return "integers, " + rangeText(k);
    }
    return {};
}

} // namespace

// The texts go into the cells unescaped, so a '|' or a line break in a row would break the
// Markdown table. The order of the array is the order of the output.
std::string tq_config_keywords_markdown() {
    std::string out = "| keyword | type and range | default | meaning | read by |\n|---|---|---|---|---|\n";
    for (const TqKeyword& k : kKeywords)
        out += "| `" + std::string(k.key) + "` | " + typeText(k) + " | " + k.dflt + " | " + k.meaning + " | " +
               k.readBy + " |\n";
    return out;
}

// Unlike kKeywords, this vector is filled by a static initialiser, so it must not be used from
// static initialisers elsewhere that may run earlier.
const std::vector<TqKeyword>& tq_stanza_keywords() { return kStanzaKeywords; }

// A std::string must not be made from null, so each row here needs its stanza set, as TQ_STANZA
// does.
std::string tq_stanza_keywords_markdown() {
    std::string out = "| stanza | key | type and range | default | meaning | read by |\n|---|---|---|---|---|---|\n";
    for (const TqKeyword& k : kStanzaKeywords)
        out += "| " + std::string(k.stanza) + " | `" + k.key + "` | " + typeText(k) + " | " + k.dflt + " | " +
               k.meaning + " | " + k.readBy + " |\n";
    return out;
}
