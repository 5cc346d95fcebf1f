// Message catalogue access and the printf signature check.
#include "tqrapi/log/TqCatalog.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tq_build_info.h"

// Picks the text to print for a message number, letting a catalogue entry replace the default only
// when printf would read the same arguments for both. tq_catalog_open gives a descriptor or
// TQ_NO_CATALOG, and tq_catalog_text and tq_catalog_close both accept that sentinel, so callers
// need no special path for a missing catalogue. For an entry that is found, tq_catalog_text asks
// tq_format_compatible, which has signature() reduce each format to one class letter per argument
// and compares the two lists.
nl_catd tq_catalog_open(const char* name) {
    if (name == nullptr || *name == '\0') return TQ_NO_CATALOG;
    // A bare name is looked for in the installed catalogue directory first,
    // unless NLSPATH names the places to look.
    if (std::strchr(name, '/') == nullptr && getenv("NLSPATH") == nullptr) {
        std::string installed = std::string(TQ_CATALOG_DIR) + "/" + name;
        nl_catd cd = catopen(installed.c_str(), NL_CAT_LOCALE);
        // A failure here is not final: the bare name then goes through catopen's own search below.
        if (cd != TQ_NO_CATALOG) return cd;
    }
    return catopen(name, NL_CAT_LOCALE);
}

void tq_catalog_close(nl_catd cd) {
    if (cd != TQ_NO_CATALOG) catclose(cd);
}

const char* tq_catalog_text(nl_catd cd, int set, int number, const char* def) {
    if (cd == TQ_NO_CATALOG || def == nullptr) return def;
    // catgets answers its last argument when the entry is missing.
    const char* text = catgets(cd, set, number, def);
    // Comparing pointers, not contents, tells a missing entry from a found one without parsing
    // either format.
    if (text == nullptr || text == def) return def;
    if (!tq_format_compatible(text, def)) return def;
    return text;
}

namespace {

// One argument class per consumed argument, indexed from 0.  Classes:
// 'i' int, 'l' long, 'L' long long / intmax, 'z' size_t / ptrdiff,
// 'd' double, 'D' long double, 's' char*, 'p' pointer, 'w' wide.
bool signature(const char* f, std::vector<char>& out) {
    out.clear();
    int mode = 0; // 0 unknown, 1 sequential, 2 positional
    size_t next = 0;
    auto put = [&](size_t idx, char cls) -> bool {
        // Bounds the list for positional formats: index 64, written "%65$d", is the last one
        // accepted.
        if (idx > 64) return false;
        if (out.size() <= idx) out.resize(idx + 1, 0);
        // An argument may be used twice, but with one class: "%1$d %1$d" passes, "%1$d %1$s"
        // fails.
        if (out[idx] != 0 && out[idx] != cls) return false;
        out[idx] = cls;
        return true;
    };
    auto read_num = [](const char*& p, size_t& n) -> bool {
        if (*p < '0' || *p > '9') return false;
        n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + static_cast<size_t>(*p - '0');
            // Gives up long before a run of digits could overflow n.
            if (n > 1000) return false;
            ++p;
        }
        return true;
    };
    // Reads "N$" at p when present; answers the 0-based index in idx.
    auto positional = [&](const char*& p, size_t& idx) -> int {
        // Reads ahead on a copy of p, so the 5 of "%5d" is still there to be skipped as a width,
        // while "%2$s" moves p past the $ and sets idx to 1.
        const char* q = p;
        size_t n = 0;
        if (read_num(q, n) && *q == '$') {
            if (n == 0) return -1;
            idx = n - 1;
            p = q + 1;
            return 1;
        }
        return 0;
    };
    auto take = [&](int pos, size_t idx, char cls) -> bool {
        // The first argument taken fixes the mode, and a later one of the other style fails the
        // format: "%1$d %d" is refused.
        if (pos) {
            if (mode == 1) return false;
            mode = 2;
            return put(idx, cls);
        }
        if (mode == 2) return false;
        mode = 1;
        return put(next++, cls);
    };

    for (const char* p = f; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        // A lone % at the end; going on would step p past the terminator.
        if (*p == '\0') return false;
        size_t idx = 0;
        int pos = positional(p, idx);
        if (pos < 0) return false;
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        // Width.
        if (*p == '*') {
            ++p;
            size_t widx = 0;
            int wpos = positional(p, widx);
            // printf fetches a * width or precision before the value, so these take their slots
            // first: "%*.*f" gives i, i, d.
            if (wpos < 0 || !take(wpos, widx, 'i')) return false;
        } else {
            while (*p >= '0' && *p <= '9') ++p;
        }
        // Precision.
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                size_t pidx = 0;
                int ppos = positional(p, pidx);
                if (ppos < 0 || !take(ppos, pidx, 'i')) return false;
            } else {
                while (*p >= '0' && *p <= '9') ++p;
            }
        }
        // Length.
        char len = 0;
        // char and short arguments are promoted to int when passed, so h and hh leave len at 0.
        if (*p == 'h') {
            ++p;
            if (*p == 'h') ++p;
        } else if (*p == 'l') {
            ++p;
            len = 'l';
            if (*p == 'l') {
                ++p;
                len = 'L';
            }
        } else if (*p == 'q' || *p == 'j') {
            ++p;
            len = 'L';
        } else if (*p == 'z' || *p == 't' || *p == 'Z') {
            ++p;
            len = 'z';
        } else if (*p == 'L') {
            ++p;
            len = 'D';
        }
        char cls = 0;
        switch (*p) {
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                // Signedness is ignored: "%d" and "%x" both give i, but "%ld" gives l and does not
                // match them.
                cls = (len == 'l' || len == 'L' || len == 'z') ? len : 'i';
                if (len == 'D') cls = 'L';
                break;
            case 'c': cls = (len == 'l') ? 'w' : 'i'; break;
            case 'C': cls = 'w'; break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A': cls = (len == 'D') ? 'D' : 'd'; break;
            case 's': cls = (len == 'l') ? 'p' : 's'; break;
            case 'S':
            case 'p': cls = 'p'; break;
            case 'm': continue;    // consumes nothing
            default: return false; // %n and anything unknown
        }
        if (!take(pos, idx, cls)) return false;
    }
    for (char c : out) {
        // "%2$d" alone leaves slot 0 empty, so the type of the first argument is unknown.
        if (c == 0) return false; // a positional gap
    }
    return true;
}

} // namespace

bool tq_format_compatible(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    std::vector<char> sa, sb;
    if (!signature(a, sa) || !signature(b, sb)) return false;
    // "%s %d" and "%2$d %1$s" both reduce to s, i, so a translation may reorder its arguments.
    return sa == sb;
}
