/*
 * Turns the text of configuration keywords into typed values and checks the loaded configuration
 * against the keyword tables. Integer reads meet in tq_lookup_int, which sends a keyword of the
 * table to the table's own look-up and any other through tq_parse_int. ConfigKeys reads a loaded
 * ConfigFileSet that it holds by reference, so the set must outlive it; the free functions take a
 * look-up callback instead. The readers fall back quietly on bad text, while ConfigKeys::check is
 * what reports it with file and line.
 */
#include "config/ConfigKeys.h"

#include <strings.h>

#include "config/ConfigKeywords.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

const std::vector<TqServiceInfo>& tq_known_services() {
    static const std::vector<TqServiceInfo> services = {
        {"ScheddService", "SCHEDD_STREAM_PORT", 9605},       {"ScheddStatusService", "SCHEDD_STATUS_PORT", 9606},
        {"MasterService", "MASTER_STREAM_PORT", 9616},       {"MasterDgramService", "MASTER_DGRAM_PORT", 9617},
        {"MasterConfigService", "MASTER_CONFIG_PORT", 9601}, {"ResourceManagerService", "RESOURCE_MGR_PORT", 9618},
        {"RegionalManagerService", "REGION_MGR_PORT", 9680},
    };
    return services;
}

// *value is written only on success, so a caller's preset survives a failure. " +12 " is trimmed
// to "+12" and gives 12; "010" gives 10, and "0x10" fails at the 'x'.
bool tq_parse_int(const std::string& text, int* value) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    if (b == e) return false;
    std::string t = text.substr(b, e - b);
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // A sign with no digit after it is refused here, since the digit loop below would have nothing
    // to reject.
    if (i == t.size()) return false;
    for (size_t j = i; j < t.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(t[j]))) return false;
    // strtoll reports overflow of long long through errno, which it never resets itself. A value
    // such as 2147483648 still fits long long and is caught by the INT_MAX test instead.
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

int ConfigKeys::getInt(const std::string& key, int fallback) const {
    const ConfigEntry* e = set_.find(key);
    if (!e) return fallback;
    // The look-up ignores its key and answers with the entry already found, so a set keyword gets
    // the same range rules as one read through a daemon's look-up.
    return tq_lookup_int([e](const std::string&) { return e->value; }, key, fallback);
}

std::vector<std::string> tq_split_config_list(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        // Runs of separators yield no empty words: "a, b" gives "a" at the comma, and the blank
        // after it finds cur empty.
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

uint64_t tq_parse_debug_flags(const std::string& text, std::span<const TqDebugName> names) {
    uint64_t flags = 0;
    for (const std::string& w : tq_split_config_list(text)) {
        bool named = false;
        for (const TqDebugName& n : names)
            if (strcasecmp(w.c_str(), n.name) == 0) {
                // The scan goes on after a match, so a name listed more than once contributes the
                // bits of each of its rows.
                flags |= n.bits;
                named = true;
            }
        if (named || w.empty()) continue;
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(w.c_str(), &end, 0);
        // The whole word must be a number, so "12x" adds nothing. A leading '-' is refused because
        // strtoull would accept "-1" and wrap it to all bits set.
        if (errno == 0 && end && *end == '\0' && w[0] != '-') flags |= v;
    }
    return flags;
}

std::vector<std::string> ConfigKeys::talvoAdmin() const { return tq_split_config_list(set_.get("TALVO_ADMIN")); }

int ConfigKeys::scheddInterval() const {
    int v = getInt("SCHEDD_INTERVAL", TQ_DEFAULT_SCHEDD_INTERVAL);
    return v > 0 ? v : TQ_DEFAULT_SCHEDD_INTERVAL;
}

int ConfigKeys::ckptCleanupInterval() const { return getInt("CKPT_CLEANUP_INTERVAL", 0); }

int ConfigKeys::restartsPerHour() const { return getInt("RESTARTS_PER_HOUR", TQ_DEFAULT_RESTARTS_PER_HOUR); }

int ConfigKeys::pollingFrequency() const {
    int v = getInt("POLLING_FREQUENCY", TQ_DEFAULT_POLLING_FREQUENCY);
    return v > 0 ? v : TQ_DEFAULT_POLLING_FREQUENCY;
}

int ConfigKeys::servicePort(const std::string& service) const {
    for (const TqServiceInfo& s : tq_known_services()) {
        if (service == s.service) {
            int v = getInt(s.key, s.defaultPort);
            // The result is tested again for the port range, so a value that getInt lets through,
            // such as 0, still yields the service's default.
            return (v >= 1 && v <= 65535) ? v : s.defaultPort;
        }
    }
    return -1;
}

// Goes through all keywords before answering, so one call reports every problem it finds. Unset
// keywords are no error, and entries are appended to *errors without clearing it.
bool ConfigKeys::check(std::vector<std::string>* errors) const {
    bool ok = true;
    auto check = [&](const TqKeyword& k, const ConfigEntry* e) {
        if (!e) return;
        std::string why = tq_keyword_value_error(k, e->value);
        if (why.empty()) return;
        errors->push_back(e->file + ":" + std::to_string(e->line) + ": " + e->key + ": " + why);
        ok = false;
    };
    // The global keywords, and the local cluster's stanza, whose keys win over
    // them where programs read them.
    std::vector<std::function<const ConfigEntry*(const char*)>> scopes;
    scopes.emplace_back([this](const char* key) { return set_.find(key); });
    // The stanza must carry exactly this label; without it only the global keywords are checked in
    // this pass.
    if (const ConfigStanza* local = set_.findStanza("tq_cluster", StanzaKind::Cluster))
        scopes.emplace_back([local](const char* key) { return local->find(key); });
    for (const auto& find : scopes)
        for (const TqKeyword& k : tq_config_keywords()) check(k, find(k.key));
    // The typed keys of the stanzas, in every stanza of their kind.
    for (const TqKeyword& k : tq_stanza_keywords()) {
        StanzaKind kind;
        if (!stanza_kind_from_name(k.stanza, &kind)) continue;
        for (const ConfigStanza* st : set_.stanzasOf(kind)) check(k, st->find(k.key));
    }
    return ok;
}

int tq_lookup_int(const TqKeyLookup& get, const std::string& key, int fallback) {
    // A keyword of the table is taken only within its range.
    if (tq_find_keyword(key)) return tq_lookup_keyword(get, key.c_str(), fallback);
    int v = 0;
    std::string text = get(key);
    // Empty text counts as unset, because the look-up returns a plain string and cannot tell the
    // two apart.
    if (text.empty() || !tq_parse_int(text, &v)) return fallback;
    return v;
}

int tq_lookup_port(const TqKeyLookup& get, const std::string& key, int fallback) {
    int v = tq_lookup_int(get, key, fallback);
    // The fallback is handed back without a range test, so a caller may pass one outside the port
    // range to recognise an unset port.
    return v > 0 && v < 65536 ? v : fallback;
}

std::string tq_lookup_path(const TqKeyLookup& get, const std::string& key, const std::string& fallback) {
    std::string v = get(key);
    return !v.empty() && v[0] == '/' ? v : fallback;
}

bool tq_lookup_bool(const TqKeyLookup& get, const std::string& key) {
    bool v = false;
    return tq_parse_bool(get(key), &v) && v;
}

// Searches `to` as it grows, so duplicates inside `from` are dropped too and first-seen order is
// kept: {a} with {b, b, a} becomes {a, b}. The search is linear for each name, and names are
// compared with regard to case.
void tq_add_unique(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const std::string& n : from)
        if (std::find(to.begin(), to.end(), n) == to.end()) to.push_back(n);
}
