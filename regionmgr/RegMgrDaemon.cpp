/*
 * Runs the region manager's process from option reading to exit. The configuration is read into
 * params_, copied into the network process settings and used to set the log and the timers; a
 * reread on SIGHUP takes the same path through init_params. startThreads then needs the port and
 * intervals already in place before it opens the listeners and announces the daemon. The region's
 * own values are looked up at each use, through references that must be released. The
 * configuration lock is held exclusively while parameters change, and shutdown quiets the timers
 * before the network side goes.
 */
#include "regionmgr/RegMgrDaemon.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "regionmgr/RegMgrCommands.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"

// Set by the constructor and cleared by the destructor. Requests reach the daemon through it and
// test it for null first.
RegMgrDaemon* RegMgrDaemon::theRegMgr = nullptr;

namespace {

// Categories the log always carries besides those REGION_MGR_DEBUG adds.
constexpr uint64_t kLogFlags = D_ALWAYS;
constexpr const char* kSigusr2Marker = "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n";

} // namespace

const char* RegMgrDaemon::programName() { return "Talvo_region_mgr"; }

Machine* RegMgrDaemon::allocRegMgrMachine(const char* name) { return new RegMgrMachine(name); }

RegMgrDaemon::RegMgrDaemon() : TqNetProcess(1), regionUpdateTimer_(this) {
    theRegMgr = this;
    // Every machine record the library makes in this process is ours.
    Machine::_allocFcn = &RegMgrDaemon::allocRegMgrMachine;
}

RegMgrDaemon::~RegMgrDaemon() {
    // No announcement is made while the members it uses go.
    regionUpdateTimer_.stop();
    statusTimer_.stop();
    // The records still in the path go with their references.
    adapterStatusPath_.lock_exclusive();
    // The addresses are copied before anything is removed, so the walk is finished when the path
    // starts to change and a key does not vanish with its record.
    std::vector<std::string> left;
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (RegMgrAdapter* a = adapterStatusPath_.locate_first(walk); a; a = adapterStatusPath_.locate_next(walk))
        left.push_back(a->interfaceAddress());
    for (const std::string& k : left) adapterStatusPath_.do_dequeue(const_cast<char*>(k.c_str()));
    adapterStatusPath_.unlock();
    if (Machine::_allocFcn == &RegMgrDaemon::allocRegMgrMachine) Machine::_allocFcn = nullptr;
    // Cleared only while it still points here: if a second daemon object has been made since, its
    // pointer survives the end of this one.
    if (theRegMgr == this) theRegMgr = nullptr;
}

// ---- start-up --------------------------------------------------------------------

int RegMgrDaemon::initialize(int argc, char** argv) {
    int rc = TqNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    // The master starts the daemon with "-f", "-c COMM" and "-C value".
    rc = readDaemonOptions(argc, argv);
    if (rc != 0) return rc;
    // The table is filled only after both the base initialization and the options have succeeded;
    // a nonzero result of either is returned unchanged.
    fillRegMgrCommandTable(commandTable());
    return 0;
}

int RegMgrDaemon::config() {
    static const char* fn = TQ_FUNC;
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    // A shared hold is released before the exclusive request, which would otherwise wait for this
    // thread itself. The failure and success paths both restore it, so the caller finds its hold
    // as it was.
    const bool shared = cfg.my_shared() > 0;
    if (shared) cfg.v(fn);
    cfg.p(fn);
    // A second daemon on this machine ends before it writes to the first
    // one's log: the stream port is tried before the log is opened.
    if (readParams() != 0 || streamPortTaken() || init_params() != 0) {
        cfg.v(fn);
        if (shared) cfg.pr(fn);
        std::fprintf(stderr, "%s: not started; see the messages above.\n", programName());
        return 1;
    }
    const std::string stars(62, '*');
    dprintfx(D_ALWAYS, "%s\n", stars.c_str());
    dprintfx(D_ALWAYS, "***       TALVO_REGION_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "%s\n", stars.c_str());
    dprintfx(D_ALWAYS, "\n");
    cfg.v(fn);
    if (shared) cfg.pr(fn);
    return 0;
}

// Puts given parameters in place of the configuration files. From then on readParams answers 0
// without reading, and init_params leaves the log alone but still harvests the interfaces and sets
// the timer.
void RegMgrDaemon::setParams(const RegMgrParams& p) {
    params_ = p;
    paramsFixed_ = true;
    applySettings();
}

int RegMgrDaemon::readParams() {
    if (paramsFixed_) return 0;
    if (!config_) config_ = std::make_unique<TqConfig>();
    // A failed read returns before params_ and the settings are touched, so the values of the
    // previous read stay in use.
    if (config_->readLogged(programName()) != 0) return -1;
    haveConfig_ = true;
    params_ = readRegMgrParams([](const std::string& k) { return TqConfig::clusterValue(k); });
    applySettings();
    // Tells the next init_params that these values are new, so that it does not read the files a
    // second time.
    paramsFresh_ = true;
    return 0;
}

void RegMgrDaemon::applySettings() {
    NetProcessSettings& s = settings();
    // Filled only while empty: a directory set earlier wins, and a reread does not move it.
    if (s.commDirectory.empty()) s.commDirectory = params_.comm;
    s.clusterMachines = params_.clusterMachines;
    s.streamPort = params_.streamPort;
    s.streamService = RegionalManagerService;
    s.defaultStreamPort = 9680;
    s.master = {"", params_.masterPort, "MasterService", 9616};
    // The active resource manager: the first of resource_mgr_list until the
    // local master names another (RESDnotify); a reread keeps the one named.
    const std::string active = resourceManagerHost();
    const std::string primary = params_.resourceManagers.empty() ? std::string() : params_.resourceManagers.front();
    s.resourceManager = {active.empty() ? primary : active, params_.resmgrPort, "ResourceManagerService", 9618};
    // The central manager takes the heartbeat reports on its negotiator
    // port; a fail-over named by the master keeps its host.
    const std::string cm = negotiatorHost();
    s.negotiator = {cm.empty() && !params_.centralManagers.empty() ? params_.centralManagers.front() : cm,
                    params_.negotiatorPort, "NegotiatorService", 9614};
    {
        // The inner block ends the lock before markClusterMembers runs, so the lock covers only
        // the copy of the list.
        std::lock_guard<std::mutex> g(adminLock_);
        administrators_ = params_.administrators;
    }
    markClusterMembers();
}

void RegMgrDaemon::openLog() {
    // An unchanged file name does not reopen the log, so a reread cannot truncate it. The name is
    // remembered only when the open succeeds; after a failure the next reread tries again.
    if (params_.logFile != configuredLogFile_ &&
        tq_open_default_log(programName(), params_.logFile, params_.maxLogBytes, params_.truncateOnOpen, kLogFlags))
        configuredLogFile_ = params_.logFile;
    // REGION_MGR_DEBUG as read last, also when a reread keeps the file.
    if (!configuredLogFile_.empty())
        if (Printer* p = Printer::defPrinter()) p->set_debug_flags(params_.debugFlags);
}

int RegMgrDaemon::init_params() {
    if (!paramsFixed_) {
        // During start-up config has just called readParams, so the flag is set and the read is
        // skipped. The flag is then cleared, and a later reread, finding it false, reads the files
        // again.
        if (!paramsFresh_ && readParams() != 0) return -1;
        paramsFresh_ = false;
        openLog();
    }
    harvestLocalInterfaces();
    dprintfx(D_DAEMON, "Machine Update Interval = %d\n", params_.machineUpdateInterval);
    // The configured value is multiplied by 1000 for the timer: 300 becomes 300000. As a reread
    // comes through here too, a changed interval takes effect without a restart.
    regionUpdateTimer_.update_interval(params_.machineUpdateInterval * 1000);
    return 0;
}

void RegMgrDaemon::harvestLocalInterfaces() {
    static const char* fn = TQ_FUNC;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        dprintfx(D_ALWAYS, "HB: failed to harvest adapter configuration.\n");
        // The list of the previous harvest stays in use when the system gives none, and start-up
        // goes on.
        return;
    }
    std::vector<RegMgrLocalInterface> found;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        // Entries without an address or netmask, and those that are not IPv4, are passed over. The
        // family test must come after the null test, since the system may list an interface with
        // no address.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
        if (i->ifa_flags & IFF_LOOPBACK) continue;
        char a[INET_ADDRSTRLEN] = {0}, m[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr, a, sizeof a);
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_netmask)->sin_addr, m, sizeof m);
        // The texts are copied, so nothing in the result points into the system's list when it is
        // freed. An interface with two IPv4 addresses gives two entries of the same name.
        found.push_back({i->ifa_name ? i->ifa_name : "", a, m});
    }
    freeifaddrs(list);
    // The new list is complete before the lock is taken, so readers wait only for the move and see
    // either the old list or the new one.
    interfacesLock_.p(fn, "Local Interfaces");
    localInterfaces_ = std::move(found);
    interfacesLock_.v(fn, "Local Interfaces");
}

std::vector<RegMgrLocalInterface> RegMgrDaemon::localInterfaces() {
    static const char* fn = TQ_FUNC;
    interfacesLock_.pr(fn, "Local Interfaces");
    // The caller gets a copy made under the shared lock and can walk it while a harvest replaces
    // the original.
    std::vector<RegMgrLocalInterface> out = localInterfaces_;
    interfacesLock_.v(fn, "Local Interfaces");
    return out;
}

void RegMgrDaemon::setLocalInterfaces(const std::vector<RegMgrLocalInterface>& list) {
    static const char* fn = TQ_FUNC;
    interfacesLock_.p(fn, "Local Interfaces");
    // This list lasts until the next successful harvest, which init_params starts, replaces it.
    localInterfaces_ = list;
    interfacesLock_.v(fn, "Local Interfaces");
}

// Before any parameters are known the answer is 9680, the same default applySettings gives the
// network process.
int RegMgrDaemon::netprocessStreamPort() { return haveConfig_ || paramsFixed_ ? params_.streamPort : 9680; }

const char* RegMgrDaemon::netprocessUnixPath() {
    // Built at the first call and kept, so later calls answer the same path. The communication
    // directory must therefore be settled before the first call.
    if (unixStreamPath_.empty())
        unixStreamPath_ = std::string(commDirectory().c_str()) + "/" + RegionalManagerUnixStreamFileName;
    return unixStreamPath_.c_str();
}

void RegMgrDaemon::form_logfilename(string& out) { out = string(params_.logFile.c_str()); }

void RegMgrDaemon::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    registerSignal(SIGUSR2);
    // SIGPIPE is ignored by the main sequence: a peer that goes away fails
    // the write instead.
}

void RegMgrDaemon::startThreads() {
    markClusterMembers();
    const int port = netprocessStreamPort();
    // A listener that cannot start is logged and the others are still started; the daemon does not
    // end here.
    if (startStreamConnectionThread(port) < 0)
        dprintfx(D_ALWAYS, "%s: Cannot listen on the stream port %d.\n", programName(), port);
    if (startUnixConnectionThread(netprocessUnixPath(), TQ_SOCK_STREAM) < 0)
        dprintfx(D_ALWAYS, "%s: Cannot listen on the Unix socket %s.\n", programName(), netprocessUnixPath());
    startHeartbeatListenThread();
    startAdapterStatusUpdateThread();
    // The supervision runs every interval from now on, the first run at once.
    statusTimer_.update_interval(adapterHeartbeatInterval() * 1000);
    statusTimer_.wakeup();
    startSendAdapterStatusThread();
    // The announcements come after the listeners and the heartbeat threads have been started, so
    // that a peer that reacts to them can find the daemon listening.
    queueAnnouncements(true);
    printConfig();
}

// ---- the region --------------------------------------------------------------------

std::string RegMgrDaemon::localRegionName() {
    Machine* me = localMachine();
    if (!me) return std::string();
    std::string region;
    // The region of the machine's own record when the library gave it its
    // stanza, else of the configuration read last.
    if (auto* tm = dynamic_cast<TqMachine*>(me); tm && tm->configValue("region", &region) && !region.empty())
        return region;
    // No configuration object exists when the parameters came from setParams alone; the machine
    // then counts as being in no region.
    if (!config_) return std::string();
    TqMachine* conf = config_->findConfiguredMachine(me->name().c_str());
    if (!conf) return std::string();
    // A failed lookup clears the text, so the caller sees an empty name and not a leftover.
    if (!conf->configValue("region", &region)) region.clear();
    // The configured record came with a reference, which is released only after its value has been
    // copied.
    conf->rel_ref(TQ_FUNC);
    return region;
}

// The region comes with a reference the caller must release. Null means that the machine names no
// region, that there is no cluster, or that the cluster has no region of that name.
TqRegion* RegMgrDaemon::localRegion() {
    const std::string name = localRegionName();
    if (name.empty()) return nullptr;
    TqCluster* cluster = TqConfig::thisCluster();
    if (!cluster) return nullptr;
    TqRegion* r = cluster->getRegion(name);
    cluster->rel_ref(TQ_FUNC);
    return r;
}

int RegMgrDaemon::adapterHeartbeatInterval() {
    TqRegion* r = localRegion();
    // A machine in no region uses 30, which startThreads turns into 30000 for the status timer.
    if (!r) return 30;
    const int v = r->get_adapterHeartbeatInterval();
    r->rel_ref(TQ_FUNC);
    return v;
}

int RegMgrDaemon::adapterHeartbeatRetries() {
    TqRegion* r = localRegion();
    // Without a region the answer is 2 retries. The region is looked up at each call, so a reread
    // shows at the next one.
    if (!r) return 2;
    const int v = r->get_adapterHeartbeatRetries();
    r->rel_ref(TQ_FUNC);
    return v;
}

// ---- the dumps ----------------------------------------------------------------------

void RegMgrDaemon::printConfig() {
    constexpr uint64_t mask = D_DAEMON | D_PROGRESS;
    string log;
    form_logfilename(log);
    dprintfx(mask, "Dump the regional manager configuration:\n");
    dprintfx(mask, "\tlog file name: %s\n", log.c_str());
    dprintfx(mask, "\tdebug flags: %s\n", get_debugflags());
    dprintfx(mask, "\tmax log size: %d\n", static_cast<int>(get_max_log_size()));
    dprintfx(mask, "\tmax log buffer size: %d\n", get_max_logbuffer_size());
    dprintfx(mask, "\ttruncate the log file on open: %s\n", get_trunc_on_open() ? "yes" : "no");
    dprintfx(mask, "\tadapter_heartbeat_interval: %d\n", adapterHeartbeatInterval());
    dprintfx(mask, "\tadapter_heartbeat_port: %d\n", adapterHeartbeatPort());
    dprintfx(mask, "\tadapter_heartbeat_retries: %d\n", adapterHeartbeatRetries());
}

void RegMgrDaemon::dumpState() {
    // The same marker opens and closes the dump, so its lines can be found between the two in a
    // busy log.
    dprintfx(D_ALWAYS, "%s", kSigusr2Marker);
    printConfig();
    RegMgrAdapter::dumpAdapterStatusPath();
    dumpSubnets();
    dumpRegionMachineNames();
    dprintfx(D_ALWAYS, "%s", kSigusr2Marker);
}

// ---- signals ----------------------------------------------------------------------------

void RegMgrDaemon::handleSighup() {
    dprintfx(D_ALWAYS, "Signalled by SIGHUP\n");
    reconfig();
    // Printed after reconfig has released the configuration lock, and also when the reread failed;
    // it then shows the values still in use.
    printConfig();
}

void RegMgrDaemon::handleSigusr2() { dumpState(); }

void RegMgrDaemon::reconfig() {
    static const char* fn = TQ_FUNC;
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    cfg.p(fn);
    if (init_params() != 0)
        dprintfx(D_ALWAYS, "%s: The configuration could not be reread; the previous one stays in use.\n",
                 programName());
    // Queued even when the reread failed. This is also what sends the region notice again after an
    // earlier one gave up for want of a region.
    queueAnnouncements(true);
    RegMgrAdapter::dumpAdapterStatusPath();
    dumpSubnets();
    dumpRegionMachineNames();
    cfg.v(fn);
}

void RegMgrDaemon::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown();
}

void RegMgrDaemon::handleSigquit() {
    dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
    shutdown();
}

void RegMgrDaemon::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown();
}

void RegMgrDaemon::exit(int code) {
    // The code is stored first because shutdown does not return: it passes this value to _exit.
    exitStatus_.store(code);
    shutdown();
}

void RegMgrDaemon::shutdown() {
    // The first caller does the orderly stop. A later one, such as a second signal while the first
    // still waits for a timer, flushes the open files and ends the process at once.
    if (shuttingDown_.exchange(1) == 1) {
        std::fflush(nullptr);
        _exit(exitStatus_.load());
    }
    // No announcement starts once the listeners go.
    regionUpdateTimer_.update_interval(0);
    regionUpdateTimer_.wait_till_inactive();
    statusTimer_.update_interval(0);
    statusTimer_.wait_till_inactive();
    TqNetProcess::shutdown();
    // The log is flushed while its printer still works; printing is turned off only afterwards.
    tq_log_flush();
    if (Printer* p = Printer::defPrinter()) p->disablePrint();
    // _exit runs no destructors or exit handlers and flushes no stdio buffers, so this has to be
    // done by hand.
    std::fflush(nullptr);
    _exit(exitStatus_.load());
}
