/*
 * Brings a command up in a fixed order and takes it down again, keeping its state in process-wide
 * variables. Start-up sets the name and the printers, checks the arguments, answers the universal
 * options and, when the flags ask for it, opens the command interface and finds the resource
 * manager. An answer of -1 lets the command go on; 0 or 1 is its exit code. The command records
 * its own result with set_rc, and cmd_frame_end returns it after closing the interface and
 * releasing the printers.
 */
#include "commands/frame/CmdFrame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config/TqConfig.h"
#include "tqrapi/log/TqCatalog.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/TqGetOpt.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/text/tqhost.h"

const char* MyName = "";
Printer* out_printer = nullptr;
Printer* severe_printer = nullptr;
Printer* null_printer = nullptr;
nl_catd catd = TQ_NO_CATALOG;
TqrResmgrHandle* rm_handle = nullptr;
ApiProcess* api_process = nullptr;
char* activeResd = nullptr;
int Cmd_Debug = 0;
int W_option = 0;

namespace {

constexpr const char* kCatalog = "talvo.cat";
int g_rc = 0;

// A printer over `obj` with one reference, its catalogue open.
Printer* makePrinter(PrinterObj* obj, uint64_t mask, bool tq) {
    Printer* p = tq ? static_cast<Printer*>(new TqPrinter(obj, mask)) : new Printer(obj, mask);
    catd = Printer::catalog(p, kCatalog, MyName, 0);
    p->get_ref("int cmd_frame_start(int, char**, const CmdFrameSpec&)");
    return p;
}

// Clearing the caller's pointer makes a second release do nothing, so cmd_frame_reset can follow
// cmd_frame_end.
void release(Printer*& p) {
    if (p != nullptr) p->rel_ref("int cmd_frame_end()");
    p = nullptr;
}

} // namespace

void set_rc(int rc) { g_rc = rc; }
int get_rc() { return g_rc; }

int NLS_CommandLineCheck(int count, char** args, const char* name) {
    if (args == nullptr) return 0;
    for (int i = 0; i < count; ++i) {
        int rc = nls_verify_string(name, args[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

// The pieces carry no newline and the last one is an open bar: the command goes on with its own
// options on the same line and closes the brace.
void cmd_usage_head(const char* name) {
    dprintfx(CMD_MSG, 1, 41, "Usage: %1$s", name);
    dprintfx(CMD_MSG, 1, 44, " {");
    dprintfx(CMD_MSG, 1, 48, " -?");
    dprintfx(CMD_MSG, 1, 47, " |");
    dprintfx(CMD_MSG, 1, 46, " -H");
    dprintfx(CMD_MSG, 1, 47, " |");
    dprintfx(CMD_MSG, 1, 49, " -v");
    dprintfx(CMD_MSG, 1, 47, " |");
}

void cmd_help_head() {
    dprintfx(D_ALWAYS | D_PLAIN, "\n");
    dprintfx(CMD_MSG, 1, 61, "Options:");
    dprintfx(D_ALWAYS | D_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 63, " -?  Provides a short usage message.");
    dprintfx(D_ALWAYS | D_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 62, " -H  Provides extended help information.");
    dprintfx(D_ALWAYS | D_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 119,
             " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
             "operating system used to build the command.");
    dprintfx(D_ALWAYS | D_PLAIN, "\n\n");
}

// Ends the process from wherever it is called, with 1 whatever set_rc has stored; cmd_frame_end
// does not run.
void OutOfMemory() {
    dprintfx(CMD_MSG, 1, 9, "%1$s: 7261-010 Unable to allocate memory.\n", MyName);
    std::exit(1);
}

void InternalErrors() {
    dprintfx(CMD_MSG, 7, 32, "%1$s: 7261-176 Internal errors detected. Exiting.\n", MyName);
    std::exit(1);
}

void NewLine() { dprintfx(CMD_MSG, 15, 6, "%1$s\n", ""); }

int cmd_frame_start(int argc, char** argv, const CmdFrameSpec& spec) {
    // 1. The name.
    MyName = spec.name;
    dprintf_set_command(MyName);

    // 2. The null printer (tqrq).
    if (spec.flags & CMD_NULL_PRINTER) {
        // A failed open is not an error: null_printer stays null and start-up goes on.
        if (FILE* devnull = std::fopen("/dev/null", "a")) {
            auto* obj = new PrinterToFile(devnull, 0, 1);
            obj->setName("/dev/null");
            null_printer = makePrinter(obj, D_ALWAYS, false);
        }
    }
    // 3. Standard output: the default printer.
    out_printer = makePrinter(new PrinterToStdout(), D_ALWAYS, true);
    Printer::setDefPrinter(out_printer);
    // 4. Standard error: the severe printer.
    severe_printer = makePrinter(new PrinterToStderr(), D_SEVERE, true);

    // 5. Only plain text on the command line.
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(CMD_MSG, 15, 89,
                 "%1$s: 7261-297 The arguments of this command contain characters not in the ASCII character "
                 "set. Exiting.\n",
                 MyName);
        return 1;
    }

    // 7. The universal options; everything else waits for the command.
    if (!(spec.flags & CMD_OWN_OPTIONS)) {
        TqGetOpt opts(argc, argv, "?Hv");
        (void)opts.check_valid_optlist();
        int letter = 0;
        int rc;
        while ((rc = opts.next(&letter)) != TqGetOpt::END) {
            // Other results are passed over, leaving those words to the command's own option pass.
            // The first universal option found wins: "-v -H" prints only the version. No interface
            // is open yet, so these answers need no configuration.
            if (rc != TqGetOpt::OPTION) continue;
            switch (letter) {
                case 'H':
                    Printer::setDefPrinter(out_printer);
                    if (spec.extended_usage) spec.extended_usage();
                    return 0;
                case 'v':
                    Printer::setDefPrinter(out_printer);
                    cmd_print_version(MyName);
                    return 0;
                case '?':
                    Printer::setDefPrinter(out_printer);
                    if (spec.usage) spec.usage();
                    return 0;
                default: break;
            }
        }
    }
    // Commands without the flag leave here, so rm_handle, api_process and activeResd are not set
    // for them.
    if (!(spec.flags & CMD_OPEN_INTERFACE)) return -1;

    // 8. The command interface.
    TqError* error = nullptr;
    if (tqr_init_resmgr(TQR_INTERFACE_LEVEL, &rm_handle, &error) != 0) {
        if (error) error->explain(D_ALWAYS);
        delete error;
        return 1;
    }
    // 9. Its process object and the configuration.
    api_process = ResourceManagerApiProcess::theResourceManagerApiProcess;
    if (TqNetProcess::theConfig == nullptr) {
        dprintfx(CMD_MSG, 1, 16, "%1$s: 7261-023 Could not obtain configuration data.\n", MyName);
        return 1;
    }
    // 10. The local host name (tqrq).
    if (spec.flags & CMD_NULL_PRINTER) {
        char host[sizeof(OfficialHostname)] = "";
        // The buffer starts as zeros and gethostname gets one byte less than its size, so a name
        // cut to fit is still ended.
        if (gethostname(host, sizeof(host) - 1) == 0) {
            std::string adjusted(host);
            adjustHostName(adjusted);
            std::snprintf(OfficialHostname, sizeof(OfficialHostname), "%s", adjusted.c_str());
        }
    }
    // 11. The resource manager.
    std::vector<std::string> managers = ResourceManagerApiProcess::theResourceManagerApiProcess->resourceManagerList();
    // Only the first manager in the list counts; an empty first name is treated like an empty
    // list.
    const std::string first = managers.empty() ? std::string() : managers.front();
    if (first.empty()) {
        dprintfx(D_ALWAYS | D_PLAIN, "%1$s: The resource manager is not defined in the Talvoren configuration file.\n",
                 MyName);
        return 1;
    }
    // The copy outlives the local list. Freeing the old value first lets start-up run more than
    // once in a process; free accepts the initial null.
    std::free(activeResd);
    activeResd = strdupx(first.c_str());
    if (activeResd == nullptr) OutOfMemory();
    return -1;
}

int cmd_frame_end() {
    // The interface is closed while the printers still exist, so that an error from closing it can
    // be explained to the user.
    if (rm_handle != nullptr) {
        TqError* error = nullptr;
        if (tqr_free_resmgr(&rm_handle, &error) != 0 && error) error->explain(D_ALWAYS);
        delete error;
    }
    api_process = nullptr;
    // The default printer is uninstalled before its reference is dropped, so that no later message
    // goes through a released printer.
    Printer::setDefPrinter(nullptr);
    release(out_printer);
    release(null_printer);
    release(severe_printer);
    catd = TQ_NO_CATALOG;
    return get_rc();
}

void cmd_frame_reset() {
    if (rm_handle != nullptr) tqr_free_resmgr(&rm_handle, nullptr);
    rm_handle = nullptr;
    api_process = nullptr;
    // Only the frame's own printer is uninstalled; a default printer that someone else has
    // installed since stays in place.
    if (Printer::defPrinter() == out_printer && out_printer != nullptr) Printer::setDefPrinter(nullptr);
    release(out_printer);
    release(null_printer);
    release(severe_printer);
    catd = TQ_NO_CATALOG;
    std::free(activeResd);
    activeResd = nullptr;
    Cmd_Debug = 0;
    W_option = 0;
    g_rc = 0;
    MyName = "";
    dprintf_set_command(nullptr);
}
