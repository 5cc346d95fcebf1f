#include "resmgr/ResMgrDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/TqConfig.h"
#include "resmgr/ResMgrTransactions.h"
#include "resmgr/ResMgrUpdateQueues.h"
#include "config/ConfigStanzas.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/SignalThread.h"
#include "tqrapi/text/tqopen.h"

ResMgrDaemon* ResMgrDaemon::theResMgr = nullptr;

namespace {

// Categories the log always carries besides those RESOURCE_MGR_DEBUG adds.
constexpr uint64_t kLogFlags = D_ALWAYS;

template <class T>
Context* makeRecord() {
    return new T;
}

} // namespace

const char* ResMgrDaemon::programName() { return "Talvo_resource_mgr"; }

Machine* ResMgrDaemon::allocResMgrMachine(const char* name) { return new ResMgrMachine(name); }

ResMgrDaemon::ResMgrDaemon() : TqNetProcess(1) {
    theResMgr = this;
    updateQueues_p = std::make_unique<ResMgrUpdateQueues>();
    Machine::_allocFcn = &ResMgrDaemon::allocResMgrMachine;
    ContextFactory& f = context_factory();
    f.add_context_allocator(TQ_TYPE_SCHEDULER_REGISTRATION, makeRecord<SchedulerRegistration>);
    f.add_context_allocator(TQ_TYPE_JOB_KEY_SET, makeRecord<JobKeySet>);
    f.add_context_allocator(TQ_TYPE_ADD_JOB_EVENT, makeRecord<AddJobRmEvent>);
    f.add_context_allocator(TQ_TYPE_DELETE_JOB_EVENT, makeRecord<DeleteJobRmEvent>);
    f.add_context_allocator(TQ_TYPE_JOB_STATE_CHANGE_EVENT, makeRecord<JobStateChangeRmEvent>);
    f.add_context_allocator(TQ_TYPE_MACHINE_CONFIG_EVENT, makeRecord<MachineConfigRmEvent>);
    f.add_context_allocator(TQ_TYPE_MACHINE_UPDATE_EVENT, makeRecord<MachineUpdateRmEvent>);
    f.add_context_allocator(TQ_TYPE_MACHINE_DOWN_EVENT, makeRecord<MachineDownRmEvent>);
    f.add_context_allocator(TQ_TYPE_RM_UP_EVENT, makeRecord<ResourceManagerUpRmEvent>);
    f.add_context_allocator(TQ_TYPE_RM_DOWN_EVENT, makeRecord<ResourceManagerDownRmEvent>);
    f.add_context_allocator(TQ_TYPE_JOB_MGR_UP_EVENT, makeRecord<JobMgrUpRmEvent>);
    f.add_context_allocator(TQ_TYPE_JOB_MGR_DOWN_EVENT, makeRecord<JobMgrDownRmEvent>);
    f.add_context_allocator(TQ_TYPE_ALL_JOBS_EVENT, makeRecord<AllJobsRmEvent>);
    f.add_context_allocator(TQ_TYPE_ALL_MACHINES_EVENT, makeRecord<AllMachinesRmEvent>);
    f.add_context_allocator(TQ_TYPE_UPDATE_STEP_EVENT, makeRecord<UpdateStepRmEvent>);
    f.add_context_allocator(TQ_TYPE_JOB_ID_CHANGED_EVENT, makeRecord<JobIdChangedRmEvent>);
    f.add_context_allocator(TQ_TYPE_MACHINE_UPDATE_ADAPTER_EVENT, makeRecord<MachineUpdateAdapterRmEvent>);
}

// Members go in reverse order of construction; the machine records and the
// stored jobs and steps are left as they are.
ResMgrDaemon::~ResMgrDaemon() {
    // No update runs once the members it uses start to go.
    updateQueues_p->stop();
    while (ResMgrMachine* m = machineDownList_.delete_first()) m->rel_ref(TQ_FUNC);
    for (auto& [name, g] : groups_) g->rel_ref(TQ_FUNC);
    groups_.clear();
    // The monitor's own destructor sets its interval to 0 and waits for a
    // running action before its event goes; do it here already, while the
    // members the action uses still exist.
    monitor_.stop();
    if (instanceFd_ >= 0) ::close(instanceFd_);
    if (Machine::_allocFcn == &ResMgrDaemon::allocResMgrMachine) Machine::_allocFcn = nullptr;
    if (theResMgr == this) theResMgr = nullptr;
}

// ---- start-up --------------------------------------------------------------------

int ResMgrDaemon::initialize(int argc, char** argv) {
    int rc = TqNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    // The master starts the daemon with "-f", "-c COMM" and "-C value".
    rc = readDaemonOptions(argc, argv);
    if (rc != 0) return rc;
    fillResMgrCommandTable(commandTable());
    return 0;
}

int ResMgrDaemon::config() {
    static const char* fn = TQ_FUNC;
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    if (cfg.my_shared() > 0) cfg.v(fn);
    cfg.p(fn);
    // A second daemon ends before it writes to the first one's log: the
    // lock file is taken once the configuration names the COMM directory,
    // and the stream port is tried, before the log is opened (a second
    // daemon with a COMM of its own has a lock file of its own).
    if (readParams() != 0 || claimInstance() != 0 || streamPortTaken()) {
        cfg.v(fn);
        fprintf(stderr, "%s: not started; see the messages above.\n", programName());
        return 1;
    }
    int rc = init_params();
    if (rc != 0) {
        cfg.v(fn);
        if (rc == NO_DB_POOL) shutdown();
        fprintf(stderr, "%s: not started; see the messages above.\n", programName());
        return 1;
    }
    keySets_.lock().p(fn, "job_key_set_manager");
    keySets_.spoolDirectory(string(params_.spool.c_str()));
    keySets_.loadJobKeySets();
    keySets_.lock().v(fn, "job_key_set_manager");

    registrations_.lock().p(fn, "scheduler_registrations");
    registrations_.spoolDirectory(string(params_.spool.c_str()));
    registrations_.loadSchedulerRegistrations();
    registrations_.lock().v(fn, "scheduler_registrations");

    const std::string stars(62, '*');
    dprintfx(D_ALWAYS, "%s\n", stars.c_str());
    dprintfx(D_ALWAYS, "***       TALVO_RESOURCE_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "%s\n", stars.c_str());
    dprintfx(D_ALWAYS, "\n");
    cfg.v(fn);
    return 0;
}

namespace {

// Opens the daemon's lock file, made 0600 when missing.  COMM is open to
// every user, so what lies under the name may be anyone's: a file that is
// not this daemon's own (another owner, a link, no regular file, a second
// name) is removed and made afresh, since a user who can open the file can
// hold its lock and keep the daemon from ever starting.  -1 with the
// reason in *why.
int openOwnLockFile(const std::string& path, std::string* why) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat st {};
        int fd = tq_open_checked(path.c_str(), O_RDWR, 0, TQ_OPEN_REGULAR | TQ_OPEN_ONE_NAME, &st);
        if (fd < 0 && errno == ENOENT) {
            fd = tq_open_checked(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, TQ_OPEN_REGULAR, &st);
            if (fd < 0 && errno == EEXIST) continue; // made meanwhile
        }
        if (fd >= 0) {
            if (st.st_uid == geteuid()) {
                if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
                    *why = std::string("cannot make it private: ") + strerror(errno);
                    ::close(fd);
                    return -1;
                }
                return fd;
            }
            ::close(fd);
        } else if (errno != ELOOP && errno != EINVAL && errno != EMLINK && errno != EACCES && errno != ENXIO &&
                   errno != EPERM) {
            *why = strerror(errno);
            return -1;
        } else if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            *why = strerror(errno);
            return -1;
        }
        // Not ours: removed, if it is still the same file.
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
        dprintfx(D_ALWAYS, "%s: The lock file %s (uid %d, mode %o) is not this daemon's own file; it is replaced.\n",
                 ResMgrDaemon::programName(), path.c_str(), static_cast<int>(st.st_uid),
                 static_cast<unsigned>(st.st_mode));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            *why = std::string("it belongs to uid ") + std::to_string(st.st_uid) +
                   " and cannot be removed: " + strerror(errno);
            return -1;
        }
    }
    *why = "it keeps being replaced";
    return -1;
}

// True when pid is a running resource manager of this daemon's user (the
// one that wrote its pid into the lock file).
bool heldByInstance(int pid) {
    if (pid <= 0) return false;
    const std::string dir = "/proc/" + std::to_string(pid);
    char comm[64] = {0};
    int fd = ::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, comm, sizeof comm - 1);
    ::close(fd);
    if (n <= 0) return false;
    std::string name(comm, static_cast<size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // The kernel keeps 15 characters of the name.
    if (name != std::string(ResMgrDaemon::programName()).substr(0, 15)) return false;
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && st.st_uid == geteuid();
}

} // namespace

int ResMgrDaemon::claimInstance() {
    std::string dir = commDirectory().c_str();
    if (dir.empty()) dir = params_.comm;
    std::string path = dir + "/" + programName() + ".lock";
    std::string why;
    int fd = openOwnLockFile(path, &why);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open %s: %s.\n", programName(), path.c_str(), why.c_str());
        fprintf(stderr, "%s: Cannot open %s: %s.\n", programName(), path.c_str(), why.c_str());
        return -1;
    }
    for (int round = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++round) {
        char pid[32] = {0};
        ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        if (n > 0 && pid[n - 1] == '\n') pid[n - 1] = '\0';
        // A lock that no daemon of ours holds (a process that opened the
        // file while others could read it): the file is replaced.
        if (round == 0 && !heldByInstance(n > 0 ? atoi(pid) : 0)) {
            struct stat held {
            }, now{};
            if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
                held.st_ino == now.st_ino) {
                dprintfx(D_ALWAYS, "%s: The lock file %s is held by a process that is no %s; it is replaced.\n",
                         programName(), path.c_str(), programName());
                ::unlink(path.c_str());
            }
            ::close(fd);
            fd = openOwnLockFile(path, &why);
            if (fd < 0) {
                dprintfx(D_ALWAYS, "%s: Cannot open %s: %s.\n", programName(), path.c_str(), why.c_str());
                fprintf(stderr, "%s: Cannot open %s: %s.\n", programName(), path.c_str(), why.c_str());
                return -1;
            }
            continue;
        }
        dprintfx(D_ALWAYS, "%s: Another %s (pid %s) is running on this machine; this one ends.\n", programName(),
                 programName(), n > 0 ? pid : "unknown");
        fprintf(stderr, "%s: Another %s (pid %s) is running on this machine; this one ends.\n", programName(),
                programName(), n > 0 ? pid : "unknown");
        ::close(fd);
        return -1;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, len, 0) != len)
        dprintfx(D_ALWAYS, "%s: Cannot write the pid to %s.\n", programName(), path.c_str());
    instanceFd_ = fd;
    return 0;
}

void ResMgrDaemon::setParams(const ResMgrParams& p) {
    params_ = p;
    paramsFixed_ = true;
    applySettings();
}

int ResMgrDaemon::init_params() {
    static const char* fn = TQ_FUNC;
    if (!paramsFixed_) {
        if (!paramsFresh_ && readParams() != 0) return -1;
        paramsFresh_ = false;
        openLog();
    }
    init_resd();

    // The machines of the configuration, in name order.
    const int gen = generation_.fetch_add(1) + 1;
    for (const std::string& n : params_.clusterMachines)
        if (auto* m = dynamic_cast<ResMgrMachine*>(Machine::get_machine(n.c_str()))) m->markCurrent(gen);
    std::vector<ResMgrMachine*> current;
    Machine::machineNamePath([&](Machine* m) {
        auto* rm = dynamic_cast<ResMgrMachine*>(m);
        if (rm && rm->isCurrent(gen)) current.push_back(rm);
    });
    for (ResMgrMachine* m : current) {
        m->writeLock(fn);
        m->resdInit(m->name().c_str());
        m->writeUnlock(fn);
    }

    dprintfx(D_DAEMON, "Machine Update Interval = %d\n", params_.machineUpdateInterval);
    monitor_.update_interval(params_.machineUpdateInterval * 1000);

    if (config_ && haveConfig_) {
        auto master = config_->masterConfig();
        if (master && (master->sourceFlags & TQ_SOURCE_DATABASE) &&
            !TqConfig::initDBConnectionPool(master->database, 10, 20)) {
            dprintfx(D_ALWAYS,
                     "%s: The configuration lives in the database %s, and no connection pool can be opened.\n",
                     programName(), master->database.c_str());
            // The caller shuts the daemon down once it has released its locks.
            return NO_DB_POOL;
        }
    }
    return 0;
}

int ResMgrDaemon::readParams() {
    if (paramsFixed_) return 0;
    if (!config_) config_ = std::make_unique<TqConfig>();
    if (config_->readLogged(programName()) != 0) return -1;
    haveConfig_ = true;
    params_ = readResMgrParams([](const std::string& k) { return TqConfig::clusterValue(k); });
    applySettings();
    paramsFresh_ = true;
    return 0;
}

void ResMgrDaemon::applySettings() {
    NetProcessSettings& s = settings();
    if (s.commDirectory.empty()) s.commDirectory = params_.comm;
    s.clusterMachines = params_.clusterMachines;
    s.streamPort = params_.streamPort;
    s.streamService = ResourceManagerService;
    s.defaultStreamPort = 9618;
    s.master = {"", params_.masterPort, "MasterService", 9616};
    senderLists_.scheddHosts = params_.scheddHosts;
    senderLists_.regionManagers = params_.regionManagers;
    markClusterMembers();
}

void ResMgrDaemon::openLog() {
    if (params_.logFile != configuredLogFile_ &&
        tq_open_default_log(programName(), params_.logFile, params_.maxLogBytes, params_.truncateOnOpen, kLogFlags))
        configuredLogFile_ = params_.logFile;
    // RESOURCE_MGR_DEBUG as read last, also when a reread keeps the file.
    if (!configuredLogFile_.empty())
        if (Printer* p = Printer::defPrinter()) p->set_debug_flags(params_.debugFlags);
}

int ResMgrDaemon::init_resd() {
    Machine* me = localMachine();
    if (me) settings().resourceManager = {me->name().c_str(), params_.streamPort, ResourceManagerService, 9618};
    return 0;
}

int ResMgrDaemon::netprocessStreamPort() { return haveConfig_ || paramsFixed_ ? params_.streamPort : 9618; }

const char* ResMgrDaemon::netprocessUnixPath() {
    if (unixPath_.empty()) {
        std::string p = std::string(commDirectory().c_str()) + "/" + ResourceManagerUnixStreamFileName;
        unixPath_ = string(p.c_str());
    }
    return unixPath_.c_str();
}

void ResMgrDaemon::form_logfilename(string& out) { out = string(params_.logFile.c_str()); }

void ResMgrDaemon::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    // SIGPIPE is ignored by the main sequence: a peer that goes away fails
    // the write instead.
}

void ResMgrDaemon::startResourceManagerConnectionThread() {
    int port = netprocessStreamPort();
    if (startStreamConnectionThread(port) < 0)
        dprintfx(D_ALWAYS, "%s: Cannot listen on the stream port %d.\n", programName(), port);
    if (startUnixConnectionThread(netprocessUnixPath(), TQ_SOCK_STREAM) < 0)
        dprintfx(D_ALWAYS, "%s: Cannot listen on the Unix socket %s.\n", programName(), netprocessUnixPath());
}

void ResMgrDaemon::startThreads() {
    markClusterMembers();
    startResourceManagerConnectionThread();

    Machine* me = localMachine();
    auto* notice = new RESDnotifyTxOut();
    if (!me || !queueStreamMaster(me, notice)) {
        dprintfx(D_ALWAYS, "%s: Unable to queue RESDnotify to the master of this machine.\n", programName());
        notice->get_ref(nullptr);
        notice->rel_ref(nullptr);
    }

    queueRegistrationEvent(new ResourceManagerUpRmEvent(),
                           "Send TQR_RESOURCE_MGR_UP_EVENT to all registered processes.\n");
}

void ResMgrDaemon::queueRegistrationEvent(RmEvent* event, const char* text) {
    static const char* fn = TQ_FUNC;
    dprintfx(D_DAEMON, "%s", text);
    registrations_.lock().p(fn, "scheduler_registrations");
    registrations_.queueEvent(event);
    registrations_.lock().v(fn, "scheduler_registrations");
}

// ---- reconfiguration --------------------------------------------------------------------

void ResMgrDaemon::handleSighup() {
    dprintfx(D_ALWAYS, "Killed by SIGHUP\n");
    reconfig();
}

void ResMgrDaemon::reconfig() {
    static const char* fn = TQ_FUNC;
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    cfg.p(fn);
    updateQueues_.p(fn, "Update Queues");
    dprintfx(D_ALWAYS, "Re reading config file\n");
    int rc = init_params();
    if (rc == NO_DB_POOL) {
        // The shut-down waits for connections and the monitor, which may
        // be waiting for these two locks.
        updateQueues_.v(fn, "Update Queues");
        cfg.v(fn);
        shutdown();
    }
    if (rc != 0)
        dprintfx(D_ALWAYS, "%s: The configuration could not be reread; the previous one stays in use.\n",
                 programName());

    const int gen = generation_.load();
    std::vector<ResMgrMachine*> takeDown, fenced;
    {
        std::vector<ResMgrMachine*> all;
        Machine::machineNamePath([&](Machine* m) {
            if (auto* rm = dynamic_cast<ResMgrMachine*>(m)) {
                rm->get_ref(fn);
                all.push_back(rm);
            }
        });
        for (ResMgrMachine* m : all) {
            m->writeLock(fn);
            if (params_.removeMachines && (m->flags() & ResMgrMachine::SEEN) && !m->isCurrent(gen)) {
                m->clearFlags(ResMgrMachine::SEEN);
                takeDown.push_back(m);
                m->get_ref(fn);
            }
            if (m->fenced()) {
                fenced.push_back(m);
                m->get_ref(fn);
            }
            m->setStatus2(m->status2() & ~1);
            m->writeUnlock(fn);
            m->rel_ref(fn);
        }
    }
    for (ResMgrMachine* m : takeDown) {
        m->writeLock(fn);
        m->machine_down();
        m->writeUnlock(fn);
        m->rel_ref(fn);
    }
    for (ResMgrMachine* m : fenced) {
        m->writeLock(fn);
        if (m->flags() & ResMgrMachine::SCHEDD_UP) m->schedd_down();
        m->writeUnlock(fn);
        m->rel_ref(fn);
    }
    updateQueues_.v(fn, "Update Queues");
    cfg.v(fn);
}

// ---- shut-down --------------------------------------------------------------------------

void ResMgrDaemon::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown();
}

void ResMgrDaemon::handleSigquit() {
    dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
    shutdown();
}

void ResMgrDaemon::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown();
}

void ResMgrDaemon::shutdownSteps() {
    queueRegistrationEvent(new ResourceManagerDownRmEvent(),
                           "Send TQR_RESOURCE_MGR_DOWN_EVENT to all registered processes.\n");
    // Listeners and connections stop; a connection thread that is running
    // a request ends it first.
    TqNetProcess::shutdown();
    // The updates still waiting are dropped; one that runs ends first.
    updateQueues_p->stop();
    // A running liveness pass ends before the process does.
    monitor_.update_interval(0);
    monitor_.wait_till_inactive();
}

void ResMgrDaemon::shutdown() {
    if (shuttingDown_.exchange(1) == 1) {
        fflush(nullptr);
        _exit(0);
    }
    shutdownSteps();
    dprintfx(D_ALWAYS, "%s: Shutdown completed. Exiting now.\n", programName());
    if (Printer* p = Printer::defPrinter()) p->disablePrint();
    fflush(nullptr);
    _exit(0);
}
