#include "commands/tqrctl/TqrctlCommand.h"

#include <getopt.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "commands/frame/CmdFrame.h"
#include "config/TqConfig.h"
#include "tqrapi/cmdapi/AcctMrgCommand.h"
#include "tqrapi/cmdapi/ControlCommand.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/process/TqProcess.h"
#include "tqrapi/trans/TqSocket.h"

namespace {

const char* const kName = "tqrctl";
const char* const kDefaultRsh = "/usr/bin/rsh";

void shortUsage() {
    dprintfx(D_ALWAYS | D_PLAIN, "%1$s: Usage: tqrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", kName);
}

void longUsage(bool quiet) {
    if (quiet) return;
    dprintfx(D_ALWAYS | D_PLAIN,
             "%1$s: Usage: tqrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\t\t        \n"
             "\t-H means \"display usage\"\n"
             "\t\t        \t-v means \"display command version\"\n"
             "\t\t        \t-q means \"display error messages only\"\n"
             "\t\t        \t-g means \"send command to all machines in the cluster\"\n"
             "\t\t        \t-h means \"send command to <hostname>\"\n"
             "\t\t        \n"
             "\tWhere <keyword> is one of\n"
             "\t\t        \t\t\"version\"\n"
             "\t\t        \t\t\"start\"\n"
             "\t\t        \t\t\"stop\"\n"
             "\t\t        \t\t\"recycle\"\n"
             "\t\t        \t\t\"reconfig\"\n"
             "\t\t        \t\t\"dumplogs\"\n"
             "\t\t        \t\t\"drain [jobmgr]\"\n"
             "\t\t        \t\t\"resume [jobmgr]\"\n"
             "\t\t        \t\t\"capture <eventname>\"\n"
             "\t\t        \t\t\"ckconfig\"\n"
             "\t\t        \t\t\"rmshm\"\n",
             kName);
}

void notAdministrator() {
    dprintfx(CMD_MSG, 1, 18, "%1$s: 7261-025 Only the Talvoren administrator is permitted to issue this command.\n",
             kName);
}

void sendError(const std::string& keyword, const std::string& host) {
    dprintfx(CMD_MSG, 8, 10, "%1$s: 7261-183 Error occurred sending %2$s command to %3$s\n", kName, keyword.c_str(),
             host.c_str());
}

void invalidFor(const std::string& what, const char* option) {
    dprintfx(CMD_MSG, 1, 32, "%1$s: 7261-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", kName,
             what.c_str(), option);
}

void notStarting(const std::string& host) {
    dprintfx(CMD_MSG, 8, 6, "%s: Not starting Talvoren on %s.\n", kName, host.c_str());
}

void sigint_handler(int) {}

// What one run of the command knows.
struct Run {
    const TqrctlHooks& hooks;
    ControlCommand* cmd = nullptr;
    bool quiet = false;
    bool all = false;
    std::string keyword;
    std::vector<std::string> operands;
    int number = 0;
    std::string target;
    std::string local;
    std::string rsh = kDefaultRsh;
    int errors = 0;

    explicit Run(const TqrctlHooks& h) : hooks(h) {}

    void sent(const std::string& host) const {
        if (!quiet)
            dprintfx(CMD_MSG, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", kName, keyword.c_str(), host.c_str());
    }
    std::vector<std::string> remote(const std::string& host, bool noInput, const std::vector<std::string>& words,
                                    const std::vector<bool>& bare = {}) const {
        return tq_remote_argv(rsh, host, noInput, words, bare);
    }
    std::string configurator() const { return cmd->settings().configuratorPath; }
};

// The configurator's words for the registered-host path.
std::vector<std::string> configuratorWords(const Run& r) {
    switch (r.number) {
        case TQR_CTL_RECONFIG: return {r.configurator(), "-u", "reconfig"};
        case TQR_CTL_RECYCLE: return {r.configurator(), "-u", "recycle"};
        case TQR_CTL_RMSHM: return {r.configurator(), "-d"};
        case TQR_CTL_STOP: return {r.configurator(), "-u", "stop"};
        default: return {};
    }
}

// The configurator on one host: here directly, elsewhere through the
// remote shell.  0 when it did its work, else -1 (the reason printed).
int execCommand(Run& r, const std::string& host, const std::vector<std::string>& words) {
    if (words.empty()) return 0;
    if (host == r.local) {
        ControlRun res = r.cmd->run(words);
        if (!res.started || res.exitCode != 0) {
            sendError(r.keyword, host);
            return -1;
        }
        r.sent(host);
        return 0;
    }
    std::vector<std::string> argv = r.remote(host, true, words);
    std::string line;
    for (const std::string& w : argv) line += (line.empty() ? "" : " ") + w;
    dprintfx(D_CONFIG, "Sending %s(%s) command to node %s\n", r.keyword.c_str(), line.c_str(), host.c_str());
    ControlRun res = r.cmd->run(argv);
    if (!res.started || res.exitCode != 0) {
        dprintfx(CMD_MSG, 8, 6, "%s: Unable to reach host %s.\n", kName, host.c_str());
        return -1;
    }
    r.sent(host);
    return 0;
}

int reconfigureRegisteredHosts(Run& r) {
    const std::vector<std::string> words = configuratorWords(r);
    if (!r.all) return execCommand(r, r.target, words);
    std::vector<std::string> hosts;
    int n = r.cmd->registeredHostNames(&hosts);
    const char* fn = "int reconfigureRegisteredHosts(int, int, String)";
    if (n < 1)
        dprintfx(D_CONFIG, "%s No registered hosts were found in the database\n", fn);
    else
        dprintfx(D_CONFIG, "%s Received %d registered hosts from the database\n", fn, n);
    int answer = 0;
    for (const std::string& h : hosts) {
        if (!tq_remote_host_ok(h)) {
            invalidFor(h, "-g");
            answer = -1;
            continue;
        }
        int rc = execCommand(r, h, words);
        if (rc != 0) answer = rc;
    }
    return answer;
}

bool onMachineList(const Run& r, const std::string& host) {
    for (const std::string& m : r.cmd->settings().machines)
        if (Machine::nameCompare(m.c_str(), host.c_str()) == 0) return true;
    return false;
}

void startHost(Run& r, const std::string& host) {
    const ControlSettings& s = r.cmd->settings();
    if (s.machineAuthenticate) {
        if (!Machine::get_machine(host.c_str())) {
            dprintfx(CMD_MSG, 8, 14, "%1$s: 7261-188 Error allocating machine object for %2$s.\n", kName, host.c_str());
            ++r.errors;
            dprintfx(CMD_MSG, 8, 5, "%s: Host name %s not in machine list.\n", kName, host.c_str());
            notStarting(host);
            return;
        }
        if (!onMachineList(r, host)) {
            dprintfx(CMD_MSG, 8, 5, "%s: Host name %s not in machine list.\n", kName, host.c_str());
            notStarting(host);
            return;
        }
    }
    if (Machine::nameCompare(host.c_str(), r.local.c_str()) == 0) {
        if (!r.quiet) dprintfx(CMD_MSG, 8, 2, "%1$s: Attempting to start Talvoren on host %2$s\n", kName, host.c_str());
        std::vector<std::string> argv{s.masterPath};
        if (r.quiet) argv.emplace_back("-q");
        if (!s.masterCoreDir.empty() && s.masterCoreDir != "/tmp") {
            argv.emplace_back("-C");
            argv.push_back(s.masterCoreDir);
        }
        ControlRun res = r.cmd->run(argv);
        if (!res.started) {
            notStarting(host);
            ++r.errors;
        } else if (res.exitCode != 0) {
            // The master waits for its start-up checks before its starter
            // ends: a nonzero code is a start that did not happen.
            dprintfx(D_ALWAYS | D_PLAIN, "%1$s: Talvoren could not be started on %2$s (exit status %3$d).\n", kName,
                     host.c_str(), res.exitCode);
            ++r.errors;
        }
        return;
    }
    // The tqrctl of that machine starts its master.
    std::vector<std::string> words{s.commandDir + "/tqrctl"};
    if (r.quiet) words.emplace_back("-q");
    for (const std::string& o : r.operands) words.push_back(o);
    ControlRun res = r.cmd->run(r.remote(host, true, words));
    if (!res.started) {
        notStarting(host);
        ++r.errors;
    } else if (res.exitCode != 0) {
        dprintfx(D_ALWAYS | D_PLAIN, "%1$s: Talvoren could not be started on %2$s (exit status %3$d).\n", kName,
                 host.c_str(), res.exitCode);
        ++r.errors;
    }
    r.hooks.pause();
}

void controlHost(Run& r, CtlParms& parms, const std::string& host) {
    ControlCommand& c = *r.cmd;
    int rc = c.sendTransaction(&parms, ControlCommand::MASTER, host.c_str());
    if (c.transactionStatus == ControlCommand::STATUS_REFUSED) {
        if (strcasecmp(c.settings().securityMechanism.c_str(), "QVSEC") == 0)
            dprintfx(CMD_MSG, 8, 35,
                     "%1$s: 7261-193 %2$s is enabled for this Talvoren cluster. Only members of the %3$s group %4$s "
                     "are permitted to issue this command.\n",
                     kName, "QVSEC", "UNIX", c.settings().secAdminGroup.c_str());
        else
            notAdministrator();
        ++r.errors;
        c.transactionStatus = 0;
    } else if (rc == 0 || c.transactionStatus != 0) {
        sendError(r.keyword, host);
        ++r.errors;
        c.transactionStatus = 0;
    } else {
        r.sent(host);
    }
    if (r.number == TQR_CTL_RECYCLE || r.number == TQR_CTL_RECONFIG) r.hooks.pause();
}

void eachHost(Run& r, CtlParms& parms, const std::string& host) {
    const ControlSettings& s = r.cmd->settings();
    const bool here = host == r.local;
    switch (r.number) {
        case TQR_CTL_VERSION:
        case TQR_CTL_CKCONFIG: {
            const char* flag = r.number == TQR_CTL_VERSION ? "-E" : "-c";
            if (here)
                r.cmd->run({s.masterPath, flag});
            else
                r.cmd->run(r.remote(host, true, {"LANG=" + tq_remote_lang(r.hooks.lang), s.masterPath, flag},
                                    {true, false, false}));
            return;
        }
        case TQR_CTL_RMSHM:
            if (here)
                r.cmd->run({r.configurator(), "-d"});
            else
                r.cmd->run(r.remote(host, false, {r.configurator(), "-d"}));
            return;
        case TQR_CTL_START: startHost(r, host); return;
        default: controlHost(r, parms, host); return;
    }
}

int parseAndRun(int argc, char** argv, const TqrctlHooks& hooks) {
    Run r(hooks);
    bool haveHost = false;
    std::string host;

    // 3. The options.
    opterr = 0;
    optind = 0; // the whole parser starts again (a test may run it twice)
    int c;
    while ((c = getopt(argc, argv, "h:avgqs?H")) != -1) {
        switch (c) {
            case 'H': longUsage(r.quiet); return 0;
            case 'v': cmd_print_version(kName); return 0;
            case 'q': r.quiet = true; break;
            case 'g':
                if (haveHost) {
                    dprintfx(CMD_MSG, 1, 31,
                             "%1$s: 7261-039 The %2$s option is not compatible with any of the following options: "
                             "%3$s.\n",
                             kName, "-g", "-h");
                    shortUsage();
                    return 1;
                }
                r.all = true;
                break;
            case 'h':
                if (r.all) {
                    dprintfx(CMD_MSG, 1, 31,
                             "%1$s: 7261-039 The %2$s option is not compatible with any of the following options: "
                             "%3$s.\n",
                             kName, "-h", "-g");
                    shortUsage();
                    return 1;
                }
                haveHost = true;
                host = optarg;
                break;
            case 'a':
            case 's': longUsage(r.quiet); return 1;
            default: shortUsage(); return 0; // "-?", an unknown letter, "-h" without its host
        }
    }

    // 4. The operands.
    const int first = optind;
    bool bad = first >= argc || std::strcmp(argv[first], "-") == 0;
    for (int i = first; i < argc && !bad; ++i)
        if (argv[i][0] == '-') bad = true;
    if (bad) {
        longUsage(r.quiet);
        return 1;
    }
    for (int i = first; i < argc; ++i) r.operands.emplace_back(argv[i]);

    // 5. The keyword.
    r.keyword = argv[first];
    auto parms =
        std::unique_ptr<CtlParms, void (*)(CtlParms*)>(new CtlParms, [](CtlParms* p) { p->rel_ref("tqrctl"); });
    parms->get_ref("tqrctl");
    switch (setResmgrCtlParms(parms.get(), argc, argv, first)) {
        case -1:
            dprintfx(CMD_MSG, 8, 9, "%1$s: 7261-182 The keyword %2$s is not valid.\n", kName, r.keyword.c_str());
            longUsage(r.quiet);
            return 1;
        case -2:
            dprintfx(CMD_MSG, 8, 12, "%1$s: 7261-185 No event name specified for capture. Command was not sent.\n",
                     kName);
            longUsage(r.quiet);
            return 1;
        default: break;
    }
    r.number = parms->command;

    // 7. A local "rmshm" is the configurator's alone: it runs as the caller
    // (set-user-id root, it checks the real user itself) and its outcome is
    // the command's.
    if (r.number == TQR_CTL_RMSHM && !r.all && !haveHost) {
        const ControlRun res = hooks.runEarly({TqConfig::configuratorPath(), "-d"});
        if (!res.started) sendError(r.keyword, tqsock::localHostName());
        return res.started && res.exitCode == 0 ? 0 : 1;
    }

    // 8. The command object; what the library prints meanwhile goes to
    // standard error.
    std::unique_ptr<ControlCommand> cmd;
    try {
        Printer::setDefPrinter(severe_printer);
        cmd.reset(hooks.makeCommand(kName));
        Printer::setDefPrinter(out_printer);
    } catch (TqError* e) {
        Printer::setDefPrinter(out_printer);
        e->explain(1);
        delete e;
        return 1;
    }
    if (!cmd) return 1;
    r.cmd = cmd.get();
    const ControlSettings& s = cmd->settings();

    // 9. QVSEC needs both groups.
    if (strcasecmp(s.securityMechanism.c_str(), "QVSEC") == 0) {
        const char* missing = s.secAdminGroup.empty()      ? "SEC_ADMIN_GROUP"
                              : s.secServicesGroup.empty() ? "SEC_SERVICES_GROUP"
                                                           : nullptr;
        if (missing) {
            dprintfx(CMD_MSG, 8, 34,
                     "%1$s: 7261-191 %2$s is enabled for this Talvoren cluster. The %3$s keyword of the configuration "
                     "file must be assigned a value.\n",
                     kName, "QVSEC", missing);
            return 1;
        }
    }

    // 10. The rights.
    switch (cmd->verifyConfig()) {
        case 0: break;
        case -3:
            if (r.keyword == "start") break;
            notAdministrator();
            return 1;
        case -2:
            dprintfx(CMD_MSG, 1, 8,
                     "%1$s: 7261-007 TALVO_ADMIN not specified in configuration file!\nNo administrator commands are "
                     "permitted.\n",
                     kName);
            return 1;
        case -1: dprintfx(CMD_MSG, 1, 16, "%1$s: 7261-023 Could not obtain configuration data.\n", kName); return 1;
        case -8:
            dprintfx(CMD_MSG, 1, 26, "%1$s: 7261-034 File %2$s not found.\n", kName, cmd->missingFile.c_str());
            return 1;
        default: return 1;
    }

    // 11. The target.
    r.local = s.localHost;
    r.target = r.local;
    char** ptp_hostlist = nullptr;
    if (haveHost) {
        if (!tq_remote_host_ok(host)) {
            invalidFor(host, "-h");
            return 1;
        }
        formFullHostname(host);
        r.target = host;
        set_ptp_hostlist(&ptp_hostlist, host.c_str(), 1);
    }
    struct HostListFree {
        char*** l;
        ~HostListFree() { free_ptp_hostlist(l); }
    } hostListFree{&ptp_hostlist};

    // 12. The configuration is checked here only.
    if (r.number == TQR_CTL_CKCONFIG && r.all) {
        invalidFor("ckconfig", "-g");
        r.all = false;
    }

    // 14. The remote shell.
    if (s.rshCommand != "default") {
        if (!hooks.exists(s.rshCommand)) {
            dprintfx(CMD_MSG, 26, 181,
                     "%1$s: 7261-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not "
                     "found on the system.  Please verify that the full path name of the executable is specified.\n",
                     kName, "TQ_RSH_COMMAND", s.rshCommand.c_str(), s.rshCommand.c_str());
            return 1;
        }
        r.rsh = s.rshCommand;
    }

    // 15. A configuration from a database or a server: the configurator
    // signals each master.
    if ((r.number == TQR_CTL_STOP || r.number == TQR_CTL_RECYCLE || r.number == TQR_CTL_RECONFIG ||
         r.number == TQR_CTL_RMSHM) &&
        (s.sourceFlags & (TQ_SOURCE_DATABASE | TQ_SOURCE_SERVER))) {
        return reconfigureRegisteredHosts(r) == 0 ? 0 : 255;
    }

    // 16. The hosts.
    std::vector<std::string> hosts;
    if (r.all)
        cmd->clusterMachineNames(&hosts);
    else
        hosts.push_back(r.target);

    // 17. An interrupt does not end the command.
    if (r.number != TQR_CTL_VERSION) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = sigint_handler;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGINT, &sa, nullptr);
    }

    // 18, 19. Every host in turn.
    for (const std::string& h : hosts) {
        if (h != r.local && !tq_remote_host_ok(h)) {
            invalidFor(h, "-g");
            ++r.errors;
            continue;
        }
        eachHost(r, *parms, h);
    }
    return r.errors > 0 ? 1 : 0;
}

} // namespace

TqrctlHooks tqrctl_default_hooks() {
    TqrctlHooks h;
    h.makeCommand = [](const char* program) { return new ControlCommand(program); };
    h.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    h.exists = [](const std::string& path) {
        struct stat sb;
        return ::stat(path.c_str(), &sb) == 0;
    };
    h.runEarly = [](const std::vector<std::string>& argv) {
        ControlCommand runner("tqrctl", ControlSettings{});
        return runner.run(argv);
    };
    h.lang = std::getenv("LANG");
    return h;
}

int tqrctl_run(int argc, char** argv, const TqrctlHooks& hooks) { return parseAndRun(argc, argv, hooks); }
