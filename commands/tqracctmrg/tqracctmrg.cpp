// tqracctmrg: gathers the history file of the schedd of every chosen
// machine into one merged history file, "globalhist.YYYYMMDDHHmm" (with
// -R "reservation_globalhist.YYYYMMDDHHmm"), in GLOBAL_HISTORY or the -d
// directory.  Each schedd empties its own file only once its history is
// safe on disk in the merged file.  Exit 0 when every machine was merged,
// 1 when any failed (each failure names its machine).
#include <unistd.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/frame/CmdFrame.h"
#include "tqrapi/cmdapi/AcctMrgCommand.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"

namespace {

const char* const kName = "tqracctmrg";

// Only prints; the exit status is the caller's choice: 0 after "-?", 1 after a wrong option or a
// leftover word.
void shortUsage() {
    dprintfx(CMD_MSG, 3, 1, "%1$s: Usage: tqracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n", kName);
}

void extendedUsage() {
    dprintfx(CMD_MSG, 3, 8,
             "%1$s: Usage: tqracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:\n\n -?  "
             "Provides a short usage message.\n\n -H  Provides extended help information.\n\n -v  Outputs the name "
             "of the command, release number, service level,\n     service level date, and operating system used to "
             "build the command.\n\n -R  Collect reservation history rather than job history.\n\n -h  "
             "<hostlist>\n\n     Specifies a blank delimited list of machines from which to collect data.\n     The "
             "default is all machines in the Talvoren cluster.\n\n -d  <directory>\n\n     Specifies the directory "
             "to hold the new global history file. If not\n     specified, the directory specified in the "
             "GLOBAL_HISTORY keyword in the\n     configuration file is used.\n\ntqracctmrg merges individual "
             "machine history files together into a single\nhistory file named globalhist.YYYYMMDDHHmm or, if -R is "
             "used,\nreservation_globalhist.YYYYMMDDHHmm. By default, it collects data from\nall the machines "
             "identified in the administration file. To override the\ndefault, specify a machine or a list of "
             "machines using the -h flag.\n\n",
             kName);
}

// The mechanism goes in twice because the text names it once as the thing enabled (%2$s) and once
// as the owner of the group (%3$s).
void groupMessage(const char* mechanism, const std::string& group) {
    dprintfx(CMD_MSG, 8, 35,
             "%1$s: 7261-193 %2$s is enabled for this Talvoren cluster. Only members of the %3$s group %4$s are "
             "permitted to issue this command.\n",
             kName, mechanism, mechanism, group.c_str());
}

} // namespace

int main(int argc, char** argv) {
    CmdFrameSpec spec{kName, CMD_NULL_PRINTER, shortUsage, extendedUsage};
    // An answer of 0 or more is the exit status of a run that is already over; a negative one
    // means that the command goes on.
    int rc = cmd_frame_start(argc, argv, spec);
    if (rc >= 0) return rc;

    // This runs before getopt, so "-?" anywhere wins over whatever else is on the line. Only the
    // first two characters are compared: "-?x" counts too, and so does a "-?" standing where an
    // option's argument would be.
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            shortUsage();
            return 0;
        }
    }

    bool reservation = false;
    bool haveDir = false;
    std::string dir;
    bool haveHosts = false;
    std::vector<std::string> hosts;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "H?vRh:d:")) != -1) {
        switch (c) {
            case 'H': extendedUsage(); return 0;
            case 'v': cmd_print_version(kName); return 0;
            case 'R': reservation = true; break;
            case 'd':
                haveDir = true;
                dir = optarg;
                break;
            case 'h':
                haveHosts = true;
                // A later -h replaces the list of an earlier one: "-h a b -h c" leaves only c.
                hosts.clear();
                // getopt hands over one word per option, so the rest of the list is taken by
                // moving optind past it. With "-h n1 n2 -R", optarg is n1, the loop takes n2 and
                // stops at -R, which getopt then reads as the next option.
                hosts.emplace_back(optarg);
                // The following words up to one that begins with "-" or is empty.
                while (optind < argc && argv[optind][0] != '\0' && argv[optind][0] != '-')
                    hosts.emplace_back(argv[optind++]);
                break;
            default: shortUsage(); return 1;
        }
    }
    // Words that belong to no option are an error. Host names get here only when they do not
    // directly follow -h and its list.
    if (optind < argc) {
        shortUsage();
        return 1;
    }

    // What the library prints while the command object is made is dropped.
    AcctMrgCommand* cmd = nullptr;
    // The default printer is shared by the whole process, so both ways out of this block must put
    // out_printer back. In the handler that comes before explain, or the reason would go to the
    // null printer as well. The error is thrown as a pointer and is deleted here; cmd is still
    // null at that point, so there is no object to delete.
    try {
        Printer::setDefPrinter(null_printer);
        cmd = new AcctMrgCommand(kName, reservation);
        Printer::setDefPrinter(out_printer);
    } catch (TqError* e) {
        Printer::setDefPrinter(out_printer);
        e->explain(1);
        delete e;
        return 1;
    }

    // The group stays empty unless the mechanism is QVSEC (compared without regard to case). It is
    // fetched before any transfer because the message for a refused transfer names it. mech refers
    // into the settings of cmd, so it must not be used after cmd is deleted.
    std::string group;
    const std::string& mech = cmd->settings().securityMechanism;
    if (strcasecmp(mech.c_str(), "QVSEC") == 0) {
        group = cmd->settings().secAdminGroup;
        if (group.empty()) {
            dprintfx(CMD_MSG, 8, 34,
                     "%1$s: 7261-191 %2$s is enabled for this Talvoren cluster. The %3$s keyword of the "
                     "configuration file must be assigned a value.\n",
                     kName, "QVSEC", "SEC_ADMIN_GROUP");
            delete cmd;
            return 1;
        }
    }

    int exitCode = 0;
    // The codes -1 to -4 each have their own message and set the exit status; any other answer
    // lets the command go on. The cases only record the failure, so that cmd is deleted in one
    // place after the switch.
    switch (cmd->verifyConfig()) {
        case -1:
            dprintfx(CMD_MSG, 1, 16, "%1$s: 7261-023 Could not obtain configuration data.\n", kName);
            exitCode = 1;
            break;
        case -2:
            dprintfx(CMD_MSG, 1, 8,
                     "%1$s: 7261-007 TALVO_ADMIN not specified in configuration file!\nNo administrator commands "
                     "are permitted.\n",
                     kName);
            exitCode = 1;
            break;
        case -3:
            dprintfx(CMD_MSG, 1, 18,
                     "%1$s: 7261-025 Only the Talvoren administrator is permitted to issue this command.\n", kName);
            exitCode = 1;
            break;
        case -4:
            groupMessage("DCE", group);
            exitCode = 1;
            break;
        default: break;
    }
    if (exitCode) {
        delete cmd;
        return exitCode;
    }

    // The -d directory replaces the one the command object already holds. The test for empty comes
    // afterwards and so covers both sources: -d "" ends with 7261-152 even when GLOBAL_HISTORY is
    // set.
    if (haveDir) cmd->historyDir = dir;
    if (cmd->historyDir.empty()) {
        dprintfx(CMD_MSG, 3, 7,
                 "%1$s: 7261-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
                 "directory.\n",
                 kName);
        delete cmd;
        return 1;
    }

    // Names given with -h are passed through formFullHostname in place, which is why the loop
    // takes them by reference. Without -h the list is filled from the cluster, and a negative
    // answer ends the command before any schedd is contacted.
    if (haveHosts) {
        for (std::string& h : hosts) formFullHostname(h);
    } else if (cmd->clusterMachineNames(&hosts) < 0) {
        dprintfx(CMD_MSG, 1, 17, "%1$s: 7261-024 Error occurred getting cluster hostnames.\n", kName);
        delete cmd;
        return 1;
    }

    // The name is built once, before the loop and after historyDir is settled, so that every
    // machine of this run goes into the same file.
    cmd->buildFileName();
    for (const std::string& h : hosts) {
        // The outcome is left in the fields of cmd (result, bytes), which serve all hosts in turn.
        // Each host must therefore be reported before the next transaction is sent.
        cmd->sendTransaction(AcctMrgCommand::SCHEDD, h.c_str());
        const char* host = h.c_str();
        switch (cmd->result) {
            case AcctMrgCommand::OK:
                dprintfx(CMD_MSG, 3, 9, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n", kName, host,
                         static_cast<long>(cmd->bytes));
                break;
            case AcctMrgCommand::SEND_FAILED:
                dprintfx(CMD_MSG, 1, 12, "%1$s: 7261-017 Command transmission to Talvo_schedd on host %2$s failed.\n",
                         kName, host);
                break;
            case AcctMrgCommand::NO_SPACE:
                dprintfx(CMD_MSG, 3, 5,
                         "%1$s: 7261-150 Not enough available filesystem space for %2$s. Transfer from %3$s "
                         "aborted.\n",
                         kName, cmd->fileName.c_str(), host);
                break;
            case AcctMrgCommand::EMPTY:
                dprintfx(CMD_MSG, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", kName, host);
                break;
            case AcctMrgCommand::NO_FILE:
                dprintfx(CMD_MSG, 3, 2, "%1$s: No history file is available on host %2$s.\n", kName, host);
                break;
            case AcctMrgCommand::RECEIVE_ERROR:
                dprintfx(CMD_MSG, 3, 6, "%1$s: Error receiving history file from %2$s.\n", kName, host);
                break;
            // A refusal prints the same line as a receive error, which names the host, and then
            // adds which group is permitted.
            case AcctMrgCommand::REFUSED:
                dprintfx(CMD_MSG, 3, 6, "%1$s: Error receiving history file from %2$s.\n", kName, host);
                groupMessage("QVSEC", group);
                break;
            default:
                dprintfx(CMD_MSG, 1, 15, "%1$s: 7261-021 Cannot connect to Talvo_schedd on host %2$s.\n", kName, host);
                break;
        }
        // An empty or missing history is nothing lost; every other outcome
        // leaves a machine unmerged.
        int r = cmd->result;
        // The status only ever goes from 0 to 1, and a failure does not stop the loop. With the
        // outcomes OK, SEND_FAILED, OK the third machine is still merged and the command exits
        // with 1.
        if (r != AcctMrgCommand::OK && r != AcctMrgCommand::EMPTY && r != AcctMrgCommand::NO_FILE) exitCode = 1;
    }
    delete cmd;
    // The status has to be recorded before cmd_frame_end, whose answer becomes the exit status of
    // the program.
    set_rc(exitCode);
    return cmd_frame_end();
}
