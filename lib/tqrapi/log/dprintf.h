// Logging entry points of the class library.
//
// dprintfx writes a message when its 64-bit category mask selects it.  With
// bit 0x80 set the message comes from the catalogue: the set number, the
// message number and the default text precede the arguments.
//
// Selection: a message goes to the default printer when
//     (mask & ~D_CATALOG) & (D_ALWAYS_MASK | printer flags | debug flags)
// is nonzero; a message with D_SEVERE also goes to the installed severe
// printer.  Without a default printer the always-written categories go to
// standard error.  Bit 0x80 only marks the catalogued form and selects
// nothing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>

class string;

// Categories shared across the system: one name for each bit.
constexpr uint64_t D_ALWAYS = 0x1ULL;  // always written
constexpr uint64_t D_PLAIN = 0x2ULL;   // a text as it stands: usage and version lines, formatted texts, continued lines
constexpr uint64_t D_NOTICE = 0x8ULL;  // always written too: notices such as a request refused by its filter
constexpr uint64_t D_THREAD = 0x10ULL; // thread creation
constexpr uint64_t D_LOCK = 0x20ULL;   // locks and reference counts of records
constexpr uint64_t D_STREAM = 0x40ULL; // the stream's record trace (end of record, skip)
constexpr uint64_t D_CATALOG = 0x80ULL;     // marks a catalogued message (set, number, default text); selects nothing
constexpr uint64_t D_CHECKPOINT = 0x200ULL; // checkpoint files and virtual addresses
constexpr uint64_t D_ROUTE = 0x400ULL;      // routing of record items
constexpr uint64_t D_TREES = 0x8000ULL;     // the schedd's tree displays
constexpr uint64_t D_MACHINE = 0x10000ULL;  // machine records (with D_REFCOUNT: their reference counts)
constexpr uint64_t D_DAEMON = 0x20000ULL;   // the daemon's own trace: found records, refusals, events, spool, heartbeat
constexpr uint64_t D_CONFIG = 0x80000ULL;   // the configuration
constexpr uint64_t D_PROGRESS = 0x100000ULL;        // request progress
constexpr uint64_t D_HIERARCHICAL = 0x200000ULL;    // hierarchical messages
constexpr uint64_t D_DUMP = 0x400000ULL;            // the schedd's dump files
constexpr uint64_t D_JOBQUEUE = 0x1000000ULL;       // job queue trace (its sizes are measured only while it is on)
constexpr uint64_t D_HEARTBEAT = 0x2000000ULL;      // "HB:" heartbeat states of machines
constexpr uint64_t D_RES_TREE = 0x4000000ULL;       // the reservation tree
constexpr uint64_t D_SEVERE = 0x80000000ULL;        // goes to the severe printer
constexpr uint64_t D_RESERVATION = 0x100000000ULL;  // reservation progress
constexpr uint64_t D_REFCOUNT = 0x200000000ULL;     // reference counts
constexpr uint64_t D_MULTICLUSTER = 0x800000000ULL; // multi-cluster and scale-across traces, cluster attributes
constexpr uint64_t D_FAIRSHARE = 0x2000000000ULL;   // "FAIRSHARE:" lines
constexpr uint64_t D_TRANSNAME = 0x20000000000ULL;  // the "@@@ " line of a received request
constexpr uint64_t D_PARALLEL = 0x80000000000ULL;   // the "PQE:" traces of parallel steps

// Categories every printer writes whatever its flags: 1 and 8 (so that both
// 0x81 and 0x88 catalogued messages print).
constexpr uint64_t D_ALWAYS_MASK = D_ALWAYS | D_NOTICE;

void dprintfx(uint64_t mask, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dprintfx(uint64_t mask, int set, int number, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void vdprintfx(uint64_t mask, const char* fmt, va_list ap);
// The catalogued form with a va_list.
void vdprintfx(uint64_t mask, int set, int number, const char* fmt, va_list ap);
// The same as vdprintfx; the name that trace callbacks of other layers take.
void vvdprintf(uint64_t mask, const char* fmt, va_list ap);

// Formats into `buf`, replacing its content; nothing is printed.  With 0x80
// in the mask the second form looks the text up in the catalogue first.
void dprintfToBuf(string& buf, uint64_t mask, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string& buf, uint64_t mask, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Writes every line that batched log files still hold (see
// PrinterToFile::setBatched); cheap when none waits.
void tq_log_flush();

// Nonzero when any category of the mask is being written.
int dprintf_flag_is_set(uint64_t mask);

// The program name that catalogued messages take as their first argument:
// the name set here (Printer::catalog sets it when none is set yet), else
// the name the program was started under.  Setting "" or null unsets it.
const char* dprintf_command();
void dprintf_set_command(const char* name);
bool dprintf_command_is_set();

// The catalogue that catalogued messages are looked up in when the default
// printer has opened none: "talvo.cat" unless changed.
void dprintf_set_catalog_name(const char* name);
const char* dprintf_catalog_name();

// Test capture: while a sink is set it receives every message, selected or
// not, with its mask (the catalogue bit included) and its formatted text.
// An empty function removes it.
using DprintfSink = std::function<void(uint64_t mask, const char* text)>;
void dprintf_set_sink(DprintfSink sink);

// The name of the enclosing function, from the compiler: TQ_FUNC is the full
// signature text ("virtual int Step::decode(TQ_Specification, TqStream&)"),
// TQ_METHOD the qualified name alone ("Step::decode").  Both are texts of
// static storage, usable wherever a log line or a reference tag takes one.
namespace tqlog {
template <std::size_t N>
struct FunctionText {
    char data[N]{};
    constexpr FunctionText() = default;
    constexpr FunctionText(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) data[i] = s[i];
    }
};

// The qualified name of a signature text: what stands before the opening
// parenthesis of the parameters, after the return type.
template <std::size_t N>
constexpr FunctionText<N> qualifiedName(const char (&s)[N]) {
    std::size_t open = N - 1;
    int depth = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (s[i] == '<') ++depth;
        if (s[i] == '>') --depth;
        if (s[i] == '(' && depth == 0) {
            open = i;
            break;
        }
    }
    std::size_t start = open;
    depth = 0;
    while (start > 0) {
        const char c = s[start - 1];
        if (c == '>') ++depth;
        if (c == '<') --depth;
        if (c == ' ' && depth == 0) break;
        --start;
    }
    FunctionText<N> r;
    std::size_t k = 0;
    for (std::size_t i = start; i < open; ++i) r.data[k++] = s[i];
    r.data[k] = '\0';
    return r;
}

template <FunctionText F>
struct MethodName {
    static constexpr auto text = qualifiedName(F.data);
};
} // namespace tqlog

#define TQ_FUNC __PRETTY_FUNCTION__
#define TQ_METHOD (::tqlog::MethodName<::tqlog::FunctionText{__PRETTY_FUNCTION__}>::text.data)
