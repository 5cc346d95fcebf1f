// tqrq: the job query command.
//
// This program runs the command frame (version line, usage, extended help,
// the text check, the command interface and the configuration check) and
// reads its own options.  The job listing itself is not part of this
// program yet: a query that passes every check says so and exits 1.
#include <cstdlib>

#include "commands/frame/CmdFrame.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/TqGetOpt.h"

namespace {

void usageLine() {
    dprintfx(CMD_MSG, 1, 41, "Usage: %1$s", "tqrq");
    struct Piece {
        int number;
        const char* text;
    };
    static const Piece pieces[] = {
        {48, " -?"},
        {46, " -H"},
        {49, " -v"},
        {67, " -W"},
        {54, " -l"},
        {53, " -w"},
        {55, " -j joblist | joblist"},
        {56, " -u userlist"},
        {57, " -h hostlist"},
        {59, " -f category_list"},
        {60, " -r category_list"},
    };
    for (const Piece& p : pieces) {
        dprintfx(CMD_MSG, 1, 42, " [");
        dprintfx(CMD_MSG, 1, p.number, "%s", p.text);
        dprintfx(CMD_MSG, 1, 43, " ]");
    }
    dprintfx(D_ALWAYS, "\n");
}

// The usage line; with a nonzero flag the program ends with status 1.
void usage(int flag) {
    usageLine();
    if (flag) std::exit(1);
}

void shortUsage() { usage(0); }

void extendedUsage() {
    usageLine();
    dprintfx(D_ALWAYS, "\n");
    struct Entry {
        int set;
        int number;
        const char* text;
    };
    static const Entry entries[] = {
        {1, 61, "Options:"},
        {1, 63, " -?  Provides a short usage message."},
        {1, 62, " -H  Provides extended help information."},
        {1, 119,
         " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
         "operating system used to build the command."},
        {1, 68,
         " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest "
         "entry."},
        {14, 435, " -l  Specifies that a long listing be generated for each job for\n     which status is requested."},
        {14, 809,
         " -w  Provides Zentix WLM CPU and memory statistics (real, virtual and large page)\n     for running jobs "
         "only. This option only accepts a single hostname\n     and a single step id when used in conjunction "
         "with the -h flag."},
        {1, 55, " -j joblist | joblist"},
        {14, 436,
         "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     host   - "
         "name of the machine to which the job was submitted\n              (delimited by dot). Defaults to the "
         "local machine.\n     jobid  - job ID assigned to the job when it was submitted\n              using the "
         "tqsubmit command.\n     stepid - step ID assigned to the job step when it was submitted\n              "
         "using the tqsubmit command. Default is to include all\n              steps of the job."},
        {1, 56, " -u userlist"},
        {14, 437,
         "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs monitored on "
         "the machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored \n     on "
         "the schedd host are queried."},
        {1, 57, " -h hostlist"},
        {14, 438,
         "     Is a blank-delimited list of machines.\n     When used with -u option, the userlist is used to "
         "further select\n     jobs for querying."},
        {1, 59, " -f category_list"},
    };
    for (const Entry& e : entries) {
        dprintfx(CMD_MSG, e.set, e.number, "%s", e.text);
        dprintfx(D_ALWAYS, "\n\n");
    }
    // Printed as a format so that "%%" comes out as "%".
    dprintfx(D_ALWAYS,
             "     Specifies that a listing consisting of fields specified in\n     category_list be generated for "
             "each job for which status is\n     requested. The category_list is a blank delimited list and can "
             "be\n     any combinations and permutations of the following categories:\n\n     %%jn    Job Name\n "
             "    %%sn    Step Name\n     %%id    Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    "
             "Queue Date\n     %%dd    Dispatch Date\n     %%dc    Completion Date\n     %%dh    Hold Date\n     "
             "%%cc    Completion Code\n     %%is    Virtual Image Size\n     %%jt    Job Type "
             "(serial/parallel/pvm)\n     %%nh    Number of hosts allocated to job\n     %%gl    Talvoren Group\n "
             "    %%gu    Unix Group\n     %%a     Account Number\n     %%h     Host (First hostname if more than "
             "one host allocated to job)");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 60, "%s", " -r category_list");
    dprintfx(D_ALWAYS, "\n\n");
    dprintfx(CMD_MSG, 14, 441, "%s",
             "     Specifies that a raw listing consisting of fields\n     specified in category_list be generated "
             "for each machine for which\n     status is requested. The supported categories of -r option are the\n "
             "    same as those associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually "
             "exclusive.");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "\n\n");
}

} // namespace

int main(int argc, char** argv) {
    const CmdFrameSpec spec{"tqrq", CMD_NULL_PRINTER | CMD_OPEN_INTERFACE, shortUsage, extendedUsage};
    const int rc = cmd_frame_start(argc, argv, spec);
    if (rc >= 0) return rc;

    // The command's own options: letters outside the description give the
    // usage line and status 1.
    TqGetOpt opts(argc, argv, "DX^j^h^u^c^xdsblr!%f!%wR^W");
    (void)opts.check_valid_optlist();
    int letter = 0;
    int next;
    while ((next = opts.next(&letter)) != TqGetOpt::END) {
        if (next != TqGetOpt::OPTION) usage(1);
        switch (letter) {
            case 'D': Cmd_Debug = 1; break;
            case 'W': W_option = 1; break;
            case 'l':
            case 'f':
            case 'r':
            case 'w':
            case 'j':
            case 'u':
            case 'h':
            case '@': break;
            default: usage(1);
        }
        opts.freelist();
    }
    dprintfx(D_ALWAYS | D_PLAIN, "%1$s: The job listing is not available in this release.\n", MyName);
    set_rc(1);
    return cmd_frame_end();
}
