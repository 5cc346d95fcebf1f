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
#include <cstdint>
#include <functional>

class string;

// Categories shared across the system.
constexpr uint64_t D_ALWAYS = 0x1ULL;
constexpr uint64_t D_LOCK = 0x20ULL;
constexpr uint64_t D_STREAM = 0x40ULL;
constexpr uint64_t D_CATALOG = 0x80ULL;
constexpr uint64_t D_SEVERE = 0x80000000ULL;       // goes to the severe printer
constexpr uint64_t D_REFCOUNT = 0x200000000ULL;    // mask bit 33
constexpr uint64_t D_CLUSTERATT = 0x800000000ULL;  // mask bit 35
constexpr uint64_t D_TRANSNAME = 0x20000000000ULL; // mask bit 41, "@@@ " lines

// Categories every printer writes whatever its flags: 1 and 8 (so that both
// 0x81 and 0x88 catalogued messages print).
constexpr uint64_t D_ALWAYS_MASK = 0x9ULL;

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
