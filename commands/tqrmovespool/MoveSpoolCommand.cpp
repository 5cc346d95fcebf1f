/*
 * Parses the command line, settles the target host and the spool directory, opens the command
 * interface, starts the transfer and turns the outcome into an exit code. The interface calls come
 * in as a parameter, so the same path runs with real or fake ones. Output goes through one shared
 * default printer; the job callback changes it in the middle of the transfer, so the code after
 * the transfer has to set it again before it prints.
 */
#include "commands/tqrmovespool/MoveSpoolCommand.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "commands/frame/CmdFrame.h"
#include "tqrapi/cmdapi/ClusterAuth.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/TqGetOpt.h"
#include "tqrapi/text/texthelpers.h"

namespace {

const char cmdName[] = "tqrmovespool";

// Builds one line from pieces, so the order of the calls is the word order. The closing brace
// pairs with one that cmd_usage_head has opened.
void usage() {
    cmd_usage_head(cmdName);
    dprintfx(CMD_MSG, 1, 42, " [");
    dprintfx(CMD_MSG, 1, 82, " -d");
    dprintfx(CMD_MSG, 1, 155, " directory");
    dprintfx(CMD_MSG, 1, 43, " ]");
    dprintfx(CMD_MSG, 1, 86, " -h");
    dprintfx(CMD_MSG, 1, 154, " hostname");
    dprintfx(CMD_MSG, 1, 45, " }");
    dprintfx(D_ALWAYS | D_PLAIN, "\n");
}

void extended_usage() {
    usage();
    cmd_help_head();
    dprintfx(CMD_MSG, 1, 82, " -d");
    dprintfx(CMD_MSG, 1, 155, " directory");
    dprintfx(CMD_MSG, 1, 156, "\n\n     Specifies a directory name.");
    dprintfx(D_ALWAYS | D_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 86, " -h");
    dprintfx(CMD_MSG, 1, 154, " hostname");
    dprintfx(CMD_MSG, 1, 157, "\n\n     Specifies a single hostname.");
    dprintfx(D_ALWAYS | D_PLAIN, "\n\n");
}

} // namespace

// Runs inside calls.move, once per reported job, and returns with severe_printer set because the
// command starts the transfer with that printer.
void tq_print_job_status(char* jobId, int status, TqError** error) {
    if (status == 0) {
        Printer::setDefPrinter(out_printer);
        std::free(tqr_error(error, 0));
    } else {
        Printer::setDefPrinter(severe_printer);
        // The error text is produced while severe_printer is set and so lands on stderr; the line
        // that names the job goes to stdout. The returned text belongs to this function and is
        // released with free.
        char* text = tqr_error(error, 1);
        Printer::setDefPrinter(out_printer);
        dprintfx(CMD_MSG, 58, 4, "The records for job %1$s were not transferred.\n", jobId ? jobId : "");
        std::free(text);
    }
    Printer::setDefPrinter(severe_printer);
}

TqrMoveSpoolCalls tqrmovespool_library_calls() {
    TqrMoveSpoolCalls c;
    c.init = tqr_init_resmgr;
    c.move = tqr_move_spool;
    c.free = [](TqrResmgrHandle** h, TqError** e) { return tqr_free_resmgr(h, e); };
    return c;
}

int tqrmovespool_run(int argc, char** argv, const TqrMoveSpoolCalls& calls) {
    std::string host, directory;
    bool haveHost = false, haveDir = false;
    {
        // A colon marks an option that takes a value, so only "-h" and "-d" have one.
        TqGetOpt opts(argc, argv, "?Hqvh:d:");
        (void)opts.check_valid_optlist();
        int letter = 0, kind;
        while ((kind = opts.next(&letter)) != TqGetOpt::END) {
            if (kind != TqGetOpt::OPTION) {
                Printer::setDefPrinter(out_printer);
                usage();
                return 1;
            }
            switch (letter) {
                case '?':
                    Printer::setDefPrinter(out_printer);
                    usage();
                    return 0;
                case 'H':
                    Printer::setDefPrinter(out_printer);
                    extended_usage();
                    return 0;
                case 'v':
                    Printer::setDefPrinter(out_printer);
                    cmd_print_version(cmdName);
                    return 0;
                // Accepted without any effect here: "-h n2 -q" moves the spool just as "-h n2"
                // does.
                case 'q': break;
                case 'h':
                    host = opts.value() ? opts.value() : "";
                    // An empty value counts as no host, which leads to the usage line and exit
                    // code 1 below.
                    haveHost = !host.empty();
                    break;
                case 'd':
                    directory = opts.value() ? opts.value() : "";
                    haveDir = true;
                    break;
                default:
                    Printer::setDefPrinter(out_printer);
                    usage();
                    return 1;
            }
        }
    }
    Printer::setDefPrinter(out_printer);
    if (!haveHost) {
        usage();
        return 1;
    }
    if (!haveDir) {
        char cwd[4096];
        // The buffer has to hold the terminating null too; a longer path makes getcwd fail. errno
        // is read at once, before another call can change it.
        if (!getcwd(cwd, sizeof cwd)) {
            char buf[128];
            const char* why = tq_linux_strerror_r(errno, buf, sizeof buf);
            dprintfx(CMD_MSG, 2, 57, "%1$s: 7261-090 The getcwd function failed with error %2$s.\n", cmdName, why);
            return 1;
        }
        directory = cwd;
    }
    // The request takes plain char pointers, so both texts are copied into writable buffers. The
    // terminators must be added before data() is taken, since push_back may move the storage, and
    // the buffers must outlive the move call.
    std::vector<char> hostText(host.begin(), host.end()), dirText(directory.begin(), directory.end());
    hostText.push_back('\0');
    dirText.push_back('\0');
    // Both this list and the request list below end with a null pointer; each holds one entry.
    char* hosts[] = {hostText.data(), nullptr};
    TqrMoveSpoolRequest request;
    request.hosts = hosts;
    request.directory = dirText.data();
    request.state = 0;
    TqrMoveSpoolRequest* requests[] = {&request, nullptr};

    dprintfx(CMD_MSG, 58, 1, "The job spool records in %1$s are being moved to %2$s.\n", directory.c_str(),
             host.c_str());
    TqrResmgrHandle* handle = nullptr;
    TqError* error = nullptr;
    Printer::setDefPrinter(severe_printer);
    int rc = calls.init(TQR_INTERFACE_LEVEL, &handle, &error);
    // A failed init skips the move and its code stays in rc, so both failures share the reporting
    // below.
    if (rc == 0) rc = calls.move(handle, requests, tq_print_job_status, &error);
    Printer::setDefPrinter(out_printer);
    if (rc == 0) {
        dprintfx(CMD_MSG, 58, 3, "The transfer is complete.\n");
    } else if (error) {
        error->explain(D_ALWAYS);
        delete error;
        // Cleared because calls.free gets the address of error and the final delete runs on every
        // path; a stale pointer would be deleted twice.
        error = nullptr;
    }
    // A handle is released after a failed move as well. The result of the release does not change
    // the exit code.
    if (handle) calls.free(&handle, &error);
    delete error;
    return rc == 0 ? 0 : 1;
}
