// The master's start-up checks: the starter pipe, the printers, whether a
// daemon runs already, the start-up errors, the version report and the
// site's start-up script.
#include "master/Master.h"

#include "master/MasterInternal.h"

// ---- start-up checks -------------------------------------------------------------------

void Master::releaseStarter() {
    // A negative descriptor means that nobody waits or that the release was already done, so
    // repeated calls are harmless.
    if (g_masterStarterFd < 0) return;
    // A start that a check refused goes on to its later steps while its
    // shut-down runs: the starting process then waits for the exit code.
    if (shuttingDown()) return;
    char ok = 1;
    // One byte tells the starting process that the start succeeded. The result is ignored because
    // the master goes on either way.
    ssize_t w = ::write(g_masterStarterFd, &ok, 1);
    (void)w;
    ::close(g_masterStarterFd);
    // Marks the release as done; the closed number could otherwise be reused and written to by a
    // later call.
    g_masterStarterFd = -1;
}

void Master::init_printer() {
    // The start-up checks run before the log is opened and before stderr may go to /dev/null, so
    // their messages can still reach whoever started the master.
    write_to_stderr();
    openLog();
    if (cl_.terminal == 0 && TqConfig::global_config_count == 1) {
        int fd = ::open("/dev/null", O_RDWR);
        // If descriptor 2 was closed, open may return 2 itself; closing it afterwards would undo
        // the redirection.
        if (fd >= 0 && fd != 2) {
            dup2(fd, 2);
            ::close(fd);
        }
    }
}

bool Master::daemonRunning(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be tested, and the port is reported as free.
    if (fd < 0) return false;
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A port that cannot be bound is taken by someone.
    int one = 1;
    // With this option, old connections in TIME_WAIT do not make the port look taken, while a
    // listening socket still does.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only EADDRINUSE counts as taken. Another bind error, such as missing permission for a low
    // port, reports the port as free.
    bool taken = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

void Master::give_startup_errors(const char* name, int port) {
    // The two heading lines are printed once, before the first daemon, however many follow.
    static bool first = true;
    if (first) {
        first = false;
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 21, 5,
                 "Talvoren daemons are already running on this machine or the ports they require are already in "
                 "use.\n");
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 21, 6,
                 "The following daemons must be killed, or the corresponding ports made available, before startup "
                 "can continue:\n");
    }
    // The name "final" is a marker that closes the list. exit here is Master::exit, not the C
    // library's: it shuts the network down and ends the process, so this call does not return.
    if (strcmp(name, "final") == 0) {
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 21, 7, "Talvoren not started.\n");
        exit(1);
    }
    dprintfx(D_ALWAYS, "\t%s, port %d\n", name, port);
}

int Master::write_to_stderr() {
    if (cl_.restart > 0) releaseStarter(); // a recycled master: the old process may go
    // The checks below are for a first start only. A reconfiguration, a restarted master or a
    // no-start run leaves here before a printer is touched.
    if (reconfigCount_ != 0 || cl_.restart != 0 || cl_.noStart != 0) return 0;
    MasterParams p = params();
    std::string primaryRm = p.resourceManagers.empty() ? std::string() : p.resourceManagers.front();
    if (primaryRm.empty()) {
        dprintfx(D_ALWAYS, "Cannot get name of Primary Resource Manager. Cannot continue.\n");
        sigShutdown(1);
    }
    // The current printer, which may be null, is held by an extra reference so that it outlives
    // its replacement and can be put back by restore.
    Printer* before = Printer::defPrinter();
    if (before) before->get_ref();
    Printer* err = new TqPrinter(new PrinterToStderr(), 1);
    Printer* out = new TqPrinter(new PrinterToStdout(), 1);
    // These references keep both printers alive while the default switches between them: reports
    // go to stdout, errors to stderr. restore gives them back.
    err->get_ref();
    out->get_ref();
    Printer::setDefPrinter(out);
    if (cl_.reportMode != 0) versionReport();
    Printer::setDefPrinter(err);

    auto restore = [&] {
        Printer::setDefPrinter(before);
        if (before) before->rel_ref();
        err->rel_ref();
        out->rel_ref();
    };
    std::string sched, resmgr;
    // The versions are compared only when both files yield a first line; if either cannot be read,
    // the check is passed over.
    if (firstLine(kVrmfResmgr, &resmgr) && firstLine(kVrmfScheduler, &sched) && sched != resmgr) {
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 1, 8,
                 "Talvoren cannot start because different versions of the scheduler and resource manager are "
                 "installed on this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
                 sched.c_str(), resmgr.c_str());
        // sigShutdown starts the stop in another thread and returns, so the default printer still
        // has to be restored before leaving.
        sigShutdown(1);
        restore();
        return 0;
    }
    std::vector<int> v;
    if (validateRunnableDaemons(v) < 0) {
        dprintfx(D_ALWAYS, "Talvoren will be terminated.\n");
        sigShutdown(1);
        restore();
        return 0;
    }
    struct Port {
        const char* name;
        int port;
    } ports[] = {{"Talvo_startd", 9611},
                 {"Talvo_negotiator", 9614},
                 {"Talvo_schedd", 9605},
                 {"Talvo_master", netprocessStreamPort()}};
    {
        // The configured ports where the configuration names them.
        ports[0].port = TqNetProcess::resolvePort(std::atoi(TqConfig::clusterValue("STARTD_STREAM_PORT").c_str()),
                                                  "StartdService", 9611, TQ_SOCK_STREAM);
        ports[1].port = TqNetProcess::resolvePort(std::atoi(TqConfig::clusterValue("NEGOTIATOR_STREAM_PORT").c_str()),
                                                  "NegotiatorService", 9614, TQ_SOCK_STREAM);
        ports[2].port = TqNetProcess::resolvePort(std::atoi(TqConfig::clusterValue("SCHEDD_STREAM_PORT").c_str()),
                                                  "ScheddService", 9605, TQ_SOCK_STREAM);
    }
    bool running = false;
    // All ports are probed before giving up, so the user sees every conflict in one run.
    for (const Port& pt : ports)
        if (daemonRunning(pt.port)) {
            running = true;
            give_startup_errors(pt.name, pt.port);
        }
    if (running) give_startup_errors("final", 0);

    Printer::setDefPrinter(out);
    if (!quietmode) {
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 1, 1, TQ_VERSION_FORMAT, baseName_.c_str(), TQ_RELEASE, TQ_BUILD_LEVEL,
                 TQ_BUILD_DATE, TQ_BUILD_SYSTEM, TQ_PROTOCOL_VERSION);
        dprintfx(D_ALWAYS | D_PLAIN, "ResourceManager = %s\n", primaryRm.c_str());
    }
    Printer::setDefPrinter(err);
    // Buffered output must leave before descriptor 1 is closed, or it would end up in /dev/null.
    fflush(stdout);
    ::close(0);
    ::close(1);
    // open returns the lowest free descriptor, so after the two closes this one becomes stdin and
    // the next one stdout. The order of the two calls matters.
    if (::open("/dev/null", O_RDONLY) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
    if (::open("/dev/null", O_RDWR) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
    // Comes after the checks and the redirection, so the starting process waits until they are
    // done. It also precedes the START_DAEMONS test, whose exit therefore happens after the
    // release.
    releaseStarter();
    if (!p.startDaemons) {
        errorLog(kStartFlagId, __LINE__, "START_DAEMONS flag was set to False. Exiting.");
        dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        // Must come before exit, which does not return.
        restore();
        exit(1);
    }
    restore();
    return 0;
}

void Master::runVersion(const std::string& path, bool asRoot) {
    std::string p = path;
    // argv needs writable strings, so it points into the local copy p, which lives until the child
    // has ended.
    std::vector<char*> argv{p.data(), const_cast<char*>("-v"), nullptr};
    // The child writes to the same stdout; flushing first keeps the report's lines in order.
    fflush(stdout);
    // The report's list names every command of the full system; one that
    // this installation lacks is said so in one line.
    struct stat st;
    // Only a missing file is reported here. Any other stat error is left for the spawn to run
    // into.
    if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) {
        fprintf(stdout, "%s: not installed\n", p.c_str());
        return;
    }
    UserProcess child(asRoot);
    if (child.spawnv(nullptr, 0, nullptr, p.c_str(), argv.data()) < 0) {
        fprintf(stdout, "%s: cannot be run\n", p.c_str());
        return;
    }
    child.wait(30000);
    // A program that has not ended after 30 seconds is killed, so one hanging command cannot hold
    // up the rest of the report.
    if (!child.ended()) child.kill(SIGKILL);
}

void Master::versionReport() {
    MasterParams p = params();
    dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 21, 2, "***********************************************\n");
    dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 21, 3, "%s\n", localName().c_str());
    dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 1, 1, TQ_VERSION_FORMAT, baseName_.c_str(), TQ_RELEASE, TQ_BUILD_LEVEL,
             TQ_BUILD_DATE, TQ_BUILD_SYSTEM, TQ_PROTOCOL_VERSION);
    // The daemons, each only where configured; run without a shell.
    if (!p.bin.empty()) runVersion(p.bin + "/Talvo_region_mgr", true);
    // Daemons without a configured path are left out of the report without a message.
    for (int k : {TQ_DAEMON_RESMGR, TQ_DAEMON_SCHEDD, TQ_DAEMON_STARTD, TQ_DAEMON_STARTER, TQ_DAEMON_KBDD})
        if (!p.daemons[k].path.empty()) runVersion(p.daemons[k].path, true);
    // Mode 1 adds the central manager and the full command list; other modes go on to the resource
    // manager's commands. Each path ends in Master::exit, so versionReport does not return to
    // write_to_stderr.
    if (cl_.reportMode == 1) {
        if (!p.daemons[TQ_DAEMON_CM].path.empty()) runVersion(p.daemons[TQ_DAEMON_CM].path, true);
        if (p.bin.empty()) {
            dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
            exit(1);
        }
        for (const char* c : kCommands) runVersion(p.bin + "/" + c, false);
        exit(0);
    }
    struct stat st;
    // Without the directory the report ends with 1, where a complete one ends with 0.
    if (stat(kResmgrCommandDir, &st) != 0) {
        dprintfx(D_ALWAYS, "%s does not exist; version option cannot complete.\n", kResmgrCommandDir);
        exit(1);
    }
    for (const char* c : kResmgrCommands) runVersion(std::string(kResmgrCommandDir) + "/" + c, false);
    exit(0);
}

int Master::run_talvorc() {
    auto mc = masterConfig();
    if (!mc) return 0;
    struct passwd* pw = getpwnam(mc->userid.c_str());
    // A missing configuration, an unknown user or a user without a home directory answers 0, the
    // same as a script that was not run.
    if (!pw || !pw->pw_dir) return 0;
    return masterRunTalvorc(std::string(pw->pw_dir) + "/.tqrc", 60000);
}

int masterRunTalvorc(const std::string& path, int timeoutMs) {
    // The file that was checked is the file that runs: it is opened once,
    // checked through the descriptor, and the shell reads it from there
    // (a file swapped in under the name meanwhile is never run).
    std::string why;
    int fd = masterOpenTalvorc(path, &why);
    if (fd < 0) {
        // An empty reason means there is nothing to tell, and the script is passed over silently.
        if (!why.empty())
            dprintfx(D_ALWAYS, "%s: %s is not run: %s.\n", Master::masterName(), path.c_str(), why.c_str());
        return 0;
    }
    // The descriptor comes to the shell as its standard input, which moves
    // it aside, takes /dev/null as standard input and reads the script
    // through the moved descriptor.
    std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"),
                            const_cast<char*>("exec 9<&0 0</dev/null && . /dev/fd/9"), nullptr};
    Process child;
    // The script's descriptor becomes the shell's standard input; its output and error descriptors
    // are given as Process::NUL.
    int fds[3] = {fd, Process::NUL, Process::NUL};
    int rc = child.spawnv(nullptr, 3, fds, "/bin/sh", argv.data());
    ::close(fd);
    // -1 means the shell could not be started; otherwise the child's status is returned, also
    // after a kill.
    if (rc < 0) return -1;
    // A nonzero wait means the time ran out. With run_talvorc's 60000 ms the message says 60
    // seconds.
    if (child.wait(timeoutMs) != 0) {
        dprintfx(D_ALWAYS, "%s: %s did not end within %d seconds; it is killed.\n", Master::masterName(), path.c_str(),
                 timeoutMs / 1000);
        child.kill(SIGKILL);
        // Waits up to 5 more seconds for the killed shell to end, so that its status can be
        // collected.
        child.wait(5000);
    }
    return child.status();
}
