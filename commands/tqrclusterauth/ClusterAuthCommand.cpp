/*
 * Parses the command line of the key creation command and makes at most one call to the function
 * it is given. Help, version and wrong command lines return before that call. Otherwise a single
 * create request is passed on, and the error it may leave is printed as text. The default printer
 * is switched around the call, and each early return sets it to out_printer before printing.
 */
#include "commands/tqrclusterauth/ClusterAuthCommand.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/frame/CmdFrame.h"
#include "tqrapi/cmdapi/ClusterAuth.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"

namespace {

const char cmdName[] = "tqrclusterauth";

// The usage line, in its catalogued pieces.
void usage() {
    cmd_usage_head(cmdName);
    dprintfx(CMD_MSG, 1, 129, " -k");
    dprintfx(CMD_MSG, 1, 45, " }");
    dprintfx(D_ALWAYS | D_PLAIN, "\n");
}

void extended_usage() {
    usage();
    cmd_help_head();
    dprintfx(CMD_MSG, 1, 129, " -k");
    dprintfx(CMD_MSG, 54, 5,
             "  Creates a public and private key, a security certificate,\n     and a directory for authorized keys.");
    dprintfx(D_ALWAYS | D_PLAIN, "\n\n");
}

} // namespace

int tqrclusterauth_run(int argc, char** argv, const TqrClusterAuthCall& call) {
    // "-?" anywhere, before anything else.
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strncmp(argv[i], "-?", 2) == 0) {
            Printer::setDefPrinter(out_printer);
            usage();
            return 0;
        }
    }
    int keys = 0;
    opterr = 1;
    optind = 0; // the whole parser starts again (a test may run it twice)
    int c;
    while ((c = getopt(argc, argv, "v?Hk")) != -1) {
        switch (c) {
            case 'H':
                Printer::setDefPrinter(out_printer);
                extended_usage();
                return 0;
            case 'v':
                Printer::setDefPrinter(out_printer);
                cmd_print_version(cmdName);
                return 0;
            // Counted rather than flagged, so that "-k -k" and "-kk" both reach 2 and are refused
            // below.
            case 'k': ++keys; break;
            // getopt answers '?' for an unknown option and for a "?" inside a group, so "-k?" ends
            // here with 1 although "-?" alone gives 0.
            default:
                Printer::setDefPrinter(out_printer);
                usage();
                return 1;
        }
    }
    if (keys != 1) {
        Printer::setDefPrinter(out_printer);
        usage();
        return 1;
    }

    TqrKeyRequest request;
    request.action = TQR_KEY_CREATE;
    // The interface takes a list of requests ended by null.
    TqrKeyRequest* requests[] = {&request, nullptr};
    TqError* error = nullptr;
    // What the library prints while it works goes to standard error.
    Printer::setDefPrinter(severe_printer);
    const int rc = call(TQR_INTERFACE_LEVEL, requests, &error);
    Printer::setDefPrinter(out_printer);
    // The reason of a failure is told, not only freed.
    if (char* text = tqr_error(&error, 0)) {
        dprintfx(D_ALWAYS | D_PLAIN, "%s", text);
        std::free(text);
    }
    // Every nonzero answer becomes 1; an answer of -2, for example, exits with 1.
    return rc == 0 ? 0 : 1;
}
