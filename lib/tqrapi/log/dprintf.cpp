// The logging core: category selection, catalogue lookup and formatting.
#include "tqrapi/log/dprintf.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tqrapi/log/TqCatalog.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/text/tqstring.h"

namespace {

std::mutex g_state; // command name, catalogue name, global catalogue, sink
char g_command[256] = "";
std::string g_catalog_name = "talvo.cat";
nl_catd g_catd = TQ_NO_CATALOG;
// Set even when the open fails, so a missing catalogue is searched for once and not at every
// message.
bool g_catd_tried = false;
DprintfSink g_sink;
bool g_has_sink = false;
std::atomic<bool> g_sink_on{false}; // g_has_sink, read without the lock
// Separate from g_state, so a slow standard error does not hold up catalogue lookups.
std::mutex g_stderr_lock;

// Formats into the stack buffer and goes to the heap only when the text does not fit. A length of
// 511 still fits; 512 does not, because the final NUL needs a byte, and takes a 513-byte buffer. A
// null format or a formatting error gives an empty string.
std::string vformat(const char* fmt, va_list ap) {
    if (fmt == nullptr) return std::string();
    char small[512];
    va_list cp;
    // vsnprintf uses up the list it is given, so each pass works on its own copy and ap stays
    // unread.
    va_copy(cp, ap);
    int n = vsnprintf(small, sizeof small, fmt, cp);
    va_end(cp);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    va_copy(cp, ap);
    vsnprintf(big.data(), big.size(), fmt, cp);
    va_end(cp);
    return std::string(big.data(), static_cast<size_t>(n));
}

// The text to format for a catalogued message: the default printer's
// catalogue first, then the process's own one.  Called with the default
// printer referenced (or null).
const char* catalog_text(Printer* def, int set, int number, const char* fmt) {
    // A printer with an open catalogue settles the lookup: a number missing there gives fmt, and
    // the process's catalogue is not tried.
    if (def != nullptr && def->catd() != TQ_NO_CATALOG) {
        return tq_catalog_text(def->catd(), set, number, fmt);
    }
    // Held over the test and the open, so only one thread opens the catalogue.
    std::lock_guard<std::mutex> g(g_state);
    if (!g_catd_tried) {
        g_catd_tried = true;
        g_catd = tq_catalog_open(g_catalog_name.c_str());
    }
    return tq_catalog_text(g_catd, set, number, fmt);
}

// The flag answers the usual case without a lock; g_has_sink decides, since the sink may have been
// removed in between.
bool has_sink() {
    if (!g_sink_on.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> g(g_state);
    return g_has_sink;
}

void deliver(uint64_t mask, Printer* def, Printer* sev, const std::string& text) {
    DprintfSink sink;
    if (g_sink_on.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> g(g_state);
        // Copied under the lock and called after it is released, so a sink may itself call
        // functions that take g_state, such as dprintf_set_sink.
        if (g_has_sink) sink = g_sink;
    }
    if (sink) sink(mask, text.c_str());
    uint64_t sel = mask & ~D_CATALOG;
    if (def != nullptr) {
        // Also reached when only the sink or the severe printer wanted the message, so print has
        // to make its own selection from the mask.
        def->print(mask, text.c_str());
    } else if (sel & D_ALWAYS_MASK) {
        std::lock_guard<std::mutex> g(g_stderr_lock);
        fputs(text.c_str(), stderr);
        fflush(stderr);
    }
    // The test against def keeps a printer that holds both roles from getting the message twice.
    if (sev != nullptr && sev != def && (sel & D_SEVERE)) sev->print(mask, text.c_str());
}

// Formats and delivers; `catalogued` says whether (set, number) apply.
void emit(uint64_t mask, bool catalogued, int set, int number, const char* fmt, va_list ap) {
    // Most trace categories are off: drop such messages before any lock.
    if (!g_sink_on.load(std::memory_order_relaxed) && (mask & D_SEVERE) == 0 &&
        ((mask & ~D_CATALOG) & Printer::wantedMask()) == 0)
        return;
    // Both references are held until delivery is done, because the text may come from the default
    // printer's catalogue.
    Printer* def = Printer::refDefault();
    Printer* sev = (mask & D_SEVERE) ? Printer::refSevere() : nullptr;
    uint64_t sel = mask & ~D_CATALOG;
    // Without a default printer, sink or severe printer, 0x81 is wanted through its D_ALWAYS bit,
    // while 0x82 is dropped before any lookup or formatting.
    bool wanted = has_sink() || sev != nullptr || (def != nullptr ? def->keeps(mask) : (sel & D_ALWAYS_MASK) != 0);
    if (wanted) {
        const char* text = catalogued ? catalog_text(def, set, number, fmt) : fmt;
        deliver(mask, def, sev, vformat(text, ap));
    }
    if (sev != nullptr) sev->rel_ref("dprintfx");
    if (def != nullptr) def->rel_ref("dprintfx");
}

} // namespace

// The caller's list is only copied further down, so ending it stays with the caller.
void vdprintfx(uint64_t mask, const char* fmt, va_list ap) { emit(mask, false, 0, 0, fmt, ap); }

void vdprintfx(uint64_t mask, int set, int number, const char* fmt, va_list ap) {
    // Without the catalogue bit, set and number are ignored and fmt is used as it stands.
    emit(mask, (mask & D_CATALOG) != 0, set, number, fmt, ap);
}

void vvdprintf(uint64_t mask, const char* fmt, va_list ap) { emit(mask, false, 0, 0, fmt, ap); }

void dprintfx(uint64_t mask, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(mask, false, 0, 0, fmt, ap);
    va_end(ap);
}

void dprintfx(uint64_t mask, int set, int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(mask, (mask & D_CATALOG) != 0, set, number, fmt, ap);
    va_end(ap);
}

void dprintfToBuf(string& buf, uint64_t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    // Assigned only after formatting, so an argument may point into the old content of buf.
    buf = std::string_view(s);
}

void dprintfToBuf(string& buf, uint64_t mask, int set, int number, const char* fmt, ...) {
    const char* text = fmt;
    if (mask & D_CATALOG) {
        // Referenced even though nothing is printed: the text may lie in this printer's catalogue
        // and must last until vformat has read it.
        Printer* def = Printer::refDefault();
        text = catalog_text(def, set, number, fmt);
        va_list ap;
        va_start(ap, fmt);
        std::string s = vformat(text, ap);
        va_end(ap);
        if (def != nullptr) def->rel_ref("dprintfToBuf");
        buf = std::string_view(s);
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(text, ap);
    va_end(ap);
    buf = std::string_view(s);
}

// Asks the default printer first, then the severe one for a D_SEVERE mask. An installed sink is
// not consulted, so a category that only a sink receives still gives 0. The same holds for a mask
// with nothing but the catalogue bit, as nothing is left to select.
int dprintf_flag_is_set(uint64_t mask) {
    uint64_t sel = mask & ~D_CATALOG;
    // As in emit(): a category that no printer wants is off, without the
    // printers' lock (the record and lock traces ask on every reference).
    if ((sel & D_SEVERE) == 0 && (sel & Printer::wantedMask()) == 0) return 0;
    int on = 0;
    Printer* def = Printer::refDefault();
    if (def != nullptr) {
        on = def->selects(mask) ? 1 : 0;
        def->rel_ref("dprintf_flag_is_set");
    } else {
        on = (sel & D_ALWAYS_MASK) ? 1 : 0;
    }
    if (!on && (sel & D_SEVERE)) {
        Printer* sev = Printer::refSevere();
        if (sev != nullptr) {
            // The severe printer counts unless its printing is disabled; its own category flags
            // are not asked.
            on = sev->printDisabled() ? 0 : 1;
            sev->rel_ref("dprintf_flag_is_set");
        }
    }
    return on;
}

const char* dprintf_command() {
    if (g_command[0] != '\0') return g_command;
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

bool dprintf_command_is_set() { return g_command[0] != '\0'; }

void dprintf_set_command(const char* name) {
    std::lock_guard<std::mutex> g(g_state);
    // Cuts the name at 255 characters. Null is stored as "", which makes dprintf_command fall back
    // to the program's name.
    snprintf(g_command, sizeof g_command, "%s", name != nullptr ? name : "");
}

void dprintf_set_catalog_name(const char* name) {
    std::lock_guard<std::mutex> g(g_state);
    g_catalog_name = name != nullptr ? name : "";
    tq_catalog_close(g_catd);
    g_catd = TQ_NO_CATALOG;
    // Puts the open off until a catalogued message needs it, so NLSPATH may still be changed after
    // this call.
    g_catd_tried = false;
}

const char* dprintf_catalog_name() {
    std::lock_guard<std::mutex> g(g_state);
    // One copy for each thread: the pointer stays good after the lock is released, until the same
    // thread calls again.
    static thread_local std::string copy;
    copy = g_catalog_name;
    return copy.c_str();
}

void dprintf_set_sink(DprintfSink sink) {
    std::lock_guard<std::mutex> g(g_state);
    // Tested before the move below, which leaves sink in an unspecified state.
    g_has_sink = static_cast<bool>(sink);
    g_sink_on.store(g_has_sink);
    g_sink = std::move(sink);
}
