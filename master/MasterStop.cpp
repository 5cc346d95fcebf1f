// The master's signals and stopping: shut-down, restart and reconfiguration.
#include "master/Master.h"

#include "master/FileSystemMonitor.h"
#include "master/MasterInternal.h"

// ---- signals and stopping -----------------------------------------------------------------

void Master::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
}

bool Master::beginStop(int exitCode) {
    std::lock_guard<std::mutex> g(shuttingLock_);
    if (stopping_) return false;
    stopping_ = 1;
    stopOwnsExit_ = true;
    exitCode_ = exitCode;
    return true;
}

// A stop asked for (a signal, a command) ends with 0; a start refused or
// given up ends with 1, so that whoever started the master can tell.
void Master::sigShutdown(int exitCode) {
    if (!beginStop(exitCode)) return;
    try {
        std::thread([this] { startShutdown(); }).detach();
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", -e.code().value());
        fflush(nullptr);
        _exit(1);
    }
}

void Master::shutdownCmd() {
    dprintfx(D_ALWAYS, "Master shutting down now.\n");
    sigShutdown();
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
    sigShutdown();
}

bool Master::shuttingDown() {
    std::lock_guard<std::mutex> g(shuttingLock_);
    return stopping_ == 1;
}

int Master::exitCode() {
    std::lock_guard<std::mutex> g(shuttingLock_);
    return exitCode_;
}

void Master::startShutdown() {
    restartTimer_.update_interval(0);
    // No file-system check while the daemons stop.
    {
        std::lock_guard<std::mutex> g(fsTimerLock_);
        if (fsTimer_) fsTimer_->update_interval(0);
    }
    stopRoleTimers();
    armScheddHostTimer(false);
    terminateDaemons();
    // The checkpoint programs end with the master.
    terminateUserProcesses();
    shutdownNow();
}

void Master::shutdownNow() {
    int code = exitCode();
    TqNetProcess::shutdown();
    dprintfx(D_DAEMON, "%s: Exiting with exit code %d.\n", masterName(), code);
    if (Printer* p = Printer::defPrinter()) {
        if (code != 0) p->dumpLogsToFile();
        p->disablePrint();
    }
    fflush(nullptr);
    _exit(code);
}

void Master::exit(int rc) {
    bool first;
    {
        std::lock_guard<std::mutex> g(shuttingLock_);
        first = stopping_ == 0;
        if (first) {
            stopping_ = 1;
            stopOwnsExit_ = true;
            exitCode_ = rc;
        }
    }
    if (!first) {
        dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
        fflush(nullptr);
        _exit(1);
    }
    shutdownNow();
}

void Master::hostFatal(int code) {
    fflush(nullptr);
    _exit(code);
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    try {
        std::thread([this] { sigintShutdownRestart(); }).detach();
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", -e.code().value());
        fflush(nullptr);
        _exit(1);
    }
}

void Master::sigintShutdownRestart() {
    terminateDaemons();
    moveDaemons();
}

void Master::restart_master() {
    {
        std::lock_guard<std::mutex> g(shuttingLock_);
        if (stopping_) return;
        stopping_ = 1;
        stopOwnsExit_ = true;
    }
    TqNetProcess::shutdown();
    terminateDaemons();
    MasterParams p = params();
    std::string base = baseName_.empty() ? masterName() : baseName_;
    fflush(nullptr);
    execl(p.masterPath.c_str(), base.c_str(), "-r", static_cast<char*>(nullptr));
    int err = errno;
    dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Talvoren will be terminated.\n",
             masterName(), localName().c_str(), err);
    {
        std::lock_guard<std::mutex> g(shuttingLock_);
        stopping_ = 0;
    }
    sigShutdown(1);
}

void Master::handleSighup() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    // The reconfiguration waits for daemons that are stopped; the signal
    // thread, which notices their ends, must stay free meanwhile.
    try {
        std::thread([this] {
            std::lock_guard<std::mutex> one(reconfigLock_);
            SemaphoreConfig::global().pr(fn);
            reconfigCmd();
            SemaphoreConfig::global().v(fn);
        }).detach();
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "Cannot start new reconfiguration thread. rc = %d\n", -e.code().value());
    }
}

void Master::reconfigCmd() {
    static const char* fn = TQ_FUNC;
    ++reconfigCount_;
    savelogWarning.store(1);
    // An alternate that is the active manager hands the role back to the
    // primary before the roles are set up again.
    handBackRoles();
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    bool held = cfg.my_shared() > 0;
    if (held) cfg.v(fn);
    cfg.p(fn);
    if (init_params() != 0)
        dprintfx(D_ALWAYS, "%s: The configuration could not be reread; the previous one stays in use.\n", masterName());
    cfg.v(fn);
    if (held) cfg.pr(fn);
    moveDaemons();
    // The active schedds are asked for anew on the resource manager's machine.
    armScheddHostTimer(isActiveResourceManager());
}

void Master::handleOpenReturn(int rc) {
    if (rc == 0) return;
    const std::string why = listenFailureReason();
    std::fprintf(stderr, "%s: Not started: %s.\n", masterName(), why.empty() ? "a listener did not open" : why.c_str());
    sigShutdown(1);
}
