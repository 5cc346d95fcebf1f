#include "peers/lib/PeerOptions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tqrapi/text/texthelpers.h"

// Writes *value only on success, so a caller's default survives a bad text. The sign and the 0x
// prefix are taken off by hand and the magnitude is converted unsigned; the range is checked last.
bool parsePeerInt(const std::string& text, int* value) {
    std::string t = tq_trim(text);
    if (t.empty()) return false;
    size_t i = 0;
    bool neg = false;
    if (t[0] == '-' || t[0] == '+') {
        neg = t[0] == '-';
        i = 1;
    }
    int base = 10;
    if (t.size() > i + 1 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Catches a sign or a prefix with no digits after it, such as "-" or "0x".
    if (i >= t.size()) return false;
    // strtoull would itself skip blanks, accept a second sign and stop quietly at the first bad
    // character, so each character is checked beforehand. "12a" and "--5" fail here.
    for (size_t j = i; j < t.size(); ++j)
        if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(t[j]))
                       : !std::isdigit(static_cast<unsigned char>(t[j])))
            return false;
    errno = 0;
    unsigned long long v = std::strtoull(t.c_str() + i, nullptr, base);
    if (errno != 0) return false;
    // Hexadecimal texts may give the full 32 bits (0xFFFFFFFF is -1).
    if (base == 16 && !neg) {
        if (v > 0xFFFFFFFFull) return false;
        *value = static_cast<int>(static_cast<unsigned int>(v));
        return true;
    }
    // The negative side reaches one further: -2147483648 passes, 2147483648 does not. The negation
    // below is done in long long because that magnitude does not fit an int.
    if (neg ? v > static_cast<unsigned long long>(INT_MAX) + 1 : v > static_cast<unsigned long long>(INT_MAX))
        return false;
    *value = neg ? static_cast<int>(-static_cast<long long>(v)) : static_cast<int>(v);
    return true;
}

bool parsePeerBool(const std::string& text, bool* value) {
    std::string t = tq_trim(text);
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "true" || t == "yes" || t == "1") {
        *value = true;
        return true;
    }
    if (t == "false" || t == "no" || t == "0") {
        *value = false;
        return true;
    }
    return false;
}

// Stops at the first error, leaving in *o what the earlier arguments set. Program-specific options
// are matched only when the set enables them; otherwise they end up as unknown options.
std::string parsePeerOptions(int argc, char** argv, const PeerOptionSet& set, PeerOptions* o) {
    auto portOption = [&](const std::string& arg, std::string* listener) {
        // A program with one listener takes both "--port" and the "--NAME-port" form; with
        // several, only the latter says which one is meant.
        if (set.listeners.size() == 1 && arg == "--port") {
            *listener = set.listeners[0];
            return true;
        }
        for (const auto& l : set.listeners)
            if (arg == "--" + l + "-port") {
                *listener = l;
                return true;
            }
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i past the value, so the loop never sees it as an option, even when it begins
        // with a dash.
        auto value = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        std::string v, listener;
        // Only ever cleared, so one other argument anywhere on the line, "-v" included, ends the
        // master's form for good.
        if (a != "-f" && a != "-d" && a != "-c" && a != "-C") o->masterForm = false;
        if (a == "-v") {
            o->version = true;
        } else if (a == "-f" || a == "-d") {
        } else if (a == "-c") {
            if (!value(&o->comm)) return "-c needs the COMM directory";
        } else if (a == "-C") {
            // The value is consumed to keep the scan in step, then dropped.
            if (!value(&v)) return "-C needs a value";
        } else if (a == "--config") {
            if (!value(&o->configFile)) return "--config needs a file";
        } else if (a == "--record") {
            if (!value(&o->recordFile)) return "--record needs a file";
        } else if (a == "--port-file") {
            if (!value(&o->portFile)) return "--port-file needs a file";
        } else if (a == "--log") {
            if (!value(&o->logFile)) return "--log needs a file";
        } else if (a == "--silent") {
            o->silent = true;
        } else if (a == "--drop") {
            o->drop = true;
        } else if (a == "--allow") {
            if (!value(&v) || v.empty()) return "--allow needs a host name";
            o->allow.push_back(v);
        } else if (portOption(a, &listener)) {
            int p = 0;
            // Port 0 is accepted here, unlike in parsePeerTarget.
            if (!value(&v) || !parsePeerInt(v, &p) || p < 0 || p > 65535) return a + " needs a port from 0 to 65535";
            o->ports[listener] = p;
        } else if (set.interval && a == "--interval") {
            int n = 0;
            if (!value(&v) || !parsePeerInt(v, &n)) return "--interval needs an integer";
            o->interval = n;
        } else if (set.keyBase && a == "--key-base") {
            int n = 0;
            if (!value(&v) || !parsePeerInt(v, &n)) return "--key-base needs an integer";
            o->keyBase = n;
        } else if (set.master && a == "--stay") {
            o->stay = true;
        } else if (set.master && a == "--send") {
            int n = 0;
            if (!value(&v) || !parsePeerInt(v, &n) || n <= 0) return "--send needs a transaction code";
            o->sendCode = n;
        } else if (set.autonomous && a == "--autonomous") {
            o->autonomous = true;
        } else if (set.script && a == "--script") {
            if (!value(&o->script) || o->script.empty()) return "--script needs a file";
        } else if ((set.master || set.script) && a == "--to") {
            if (!value(&o->to) || o->to.empty()) return "--to needs HOST or HOST:PORT";
        } else if (set.master && a == "--string") {
            if (!value(&v)) return "--string needs a text";
            o->sendString = v;
        } else if (set.master && a == "--int") {
            int n = 0;
            if (!value(&v) || !parsePeerInt(v, &n)) return "--int needs an integer";
            o->sendInt = n;
        } else {
            return "unknown option " + a;
        }
    }
    // Both are optionals, and an option that was not given counts as false here.
    if (o->silent.value_or(false) && o->drop.value_or(false)) return "--silent and --drop exclude each other";
    return "";
}

// Splits at the last colon. "hostA:9000" sets both parts, "hostA" leaves *port alone and ":9000"
// leaves *host alone. A bad port returns before either is written.
bool parsePeerTarget(const std::string& text, std::string* host, int* port) {
    std::string h = text;
    size_t colon = h.rfind(':');
    if (colon != std::string::npos) {
        int p = 0;
        if (!parsePeerInt(h.substr(colon + 1), &p) || p <= 0 || p > 65535) return false;
        *port = p;
        h.erase(colon);
    }
    if (!h.empty()) *host = h;
    return true;
}

bool readPeerSettings(const std::string& path, std::map<std::string, std::string>* out, std::string* why) {
    std::ifstream in(path);
    if (!in) {
        if (why) *why = path + ": " + std::strerror(errno);
        return false;
    }
    // Collected aside so that a bad line halfway through leaves the caller's map untouched.
    std::map<std::string, std::string> got;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        // The cut comes before the split, so a '#' inside a value also starts a comment.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = tq_trim(line);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || tq_trim(line.substr(0, eq)).empty()) {
            if (why) *why = path + ":" + std::to_string(n) + ": not a KEYWORD = value line";
            return false;
        }
        // Splits at the first '=', so "A = b=c" gives A the value "b=c". An empty value is kept,
        // and a repeated keyword takes its last value.
        got[tq_trim(line.substr(0, eq))] = tq_trim(line.substr(eq + 1));
    }
    *out = std::move(got);
    return true;
}
