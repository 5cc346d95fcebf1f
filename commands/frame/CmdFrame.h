// The command frame: how every command program starts and ends.
//
// A command names itself, sets up its printers over standard output and
// standard error with the message catalogue, refuses arguments that are
// not plain text, answers "-?", "-H" and "-v", and (the query commands)
// opens the command interface to the resource manager before its own
// option pass.  The frame keeps the process-wide state of the command and
// its exit code.
//
//   int main(int argc, char** argv) {
//       CmdFrameSpec spec{"tqrq", CMD_NULL_PRINTER | CMD_OPEN_INTERFACE, usage, extended_usage};
//       int rc = cmd_frame_start(argc, argv, spec);
//       if (rc >= 0) return rc;         // answered, or failed: exit with it
//       ... the command's own options and work ...
//       return cmd_frame_end();
//   }
#pragma once

#include <nl_types.h>

#include <cstdint>

#include "tqrapi/cmdapi/ApiProcess.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"

// The category mask of the commands' catalogued messages to the user.
inline constexpr uint64_t CMD_MSG = D_ALWAYS | D_PLAIN | D_CATALOG;
// The protocol version that every program of this release speaks.
inline constexpr int CMD_PROTOCOL_VERSION = 204;

// ---- process-wide state --------------------------------------------------------
extern const char* MyName;         // the program's own name
extern Printer* out_printer;       // standard output; the default printer
extern Printer* severe_printer;    // standard error (D_SEVERE)
extern Printer* null_printer;      // "/dev/null" (tqrq only; else null)
extern nl_catd catd;               // the open catalogue (TQ_NO_CATALOG: none)
extern TqrResmgrHandle* rm_handle; // the open command interface
extern ApiProcess* api_process;    // its process object
extern char* activeResd;           // the configured resource manager (owned)
extern int Cmd_Debug;              // the command's debug switch
extern int W_option;               // wide listings

void set_rc(int rc);
int get_rc();

// ---- start and end ---------------------------------------------------------------
enum : unsigned {
    CMD_NULL_PRINTER = 0x1,   // also set up null_printer
    CMD_OPEN_INTERFACE = 0x2, // open the command interface (query commands)
    CMD_OWN_OPTIONS = 0x4,    // no first pass over "?Hv": the command's own parser answers them
};

struct CmdFrameSpec {
    const char* name;         // MyName
    unsigned flags;           // CMD_* above
    void (*usage)();          // "-?": the usage line
    void (*extended_usage)(); // "-H": the extended help
};

// The start-up: printers and catalogue, the text check of every argument,
// the first option pass over "?Hv" (unless CMD_OWN_OPTIONS) and, with CMD_OPEN_INTERFACE, the
// command interface, the configuration check and the resource manager
// name.  Answers -1 when the command goes on with its own options, else
// the exit code of the process: 0 after "-?", "-H" and "-v", 1 after a
// failure (its message printed).  On the failure paths the printers and
// the interface stay as they are until the process ends.
int cmd_frame_start(int argc, char** argv, const CmdFrameSpec& spec);

// The normal end: closes the command interface, uninstalls the default
// printer and releases the printers (out_printer, null_printer,
// severe_printer).  Answers get_rc().
int cmd_frame_end();

// ---- messages ----------------------------------------------------------------------
// Nonzero (the first nonzero answer of nls_verify_string) when an argument,
// the program name in args[0] included, is not plain text; 0 when all pass
// or count is 0 or less.
int NLS_CommandLineCheck(int count, char** args, const char* name);

// Prints the version line: the name in 16 columns, the release, the build
// level, the build date, the build system and the protocol version.
void cmd_print_version(const char* name);

// The catalogued pieces every "{ -? | -H | -v | ... }" usage line and its
// extended help begin with: "Usage: NAME { -? | -H | -v |", and the
// "Options:" heading with the lines of -?, -H and -v.  The command prints
// its own options after each.
void cmd_usage_head(const char* name);
void cmd_help_head();

// 7261-010 and exit 1.
[[noreturn]] void OutOfMemory();
// 7261-176 and exit 1.
[[noreturn]] void InternalErrors();
// One empty line (catalogue set 15, number 6).
void NewLine();

// ---- test support ------------------------------------------------------------------
// Forgets the state of an earlier start in this process (the printers are
// released, the interface closed); tests only.
void cmd_frame_reset();
