#include "master/Master.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>

#include "config/ConfigFileReader.h"
#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "master/MasterCommands.h"
#include "thread/Semaphore.h"
#include "tq_build_info.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/text/tqopen.h"

extern char** environ;

Master* Master::theMaster = nullptr;
int Master::background = 1;
int Master::quietmode = 0;
int g_masterStarterFd = -1;

namespace {

constexpr uint32_t kErrorId = 0x7E329831u;
constexpr uint32_t kStartFlagId = 0xAF2764D6u;
constexpr uint64_t kLogFlags = D_ALWAYS | D_DAEMON;

const char* kVrmfResmgr = "/opt/zorvanetq/Talvo/resmgr/vrmfFile";
const char* kVrmfScheduler = "/opt/zorvanetq/Talvo/scheduler/vrmfFile";
const char* kResmgrCommandDir = "/opt/zorvanetq/Talvo/resmgr/full/bin";

const char* const kCommands[] = {"tqacctmrg", "tqacctval",     "tqbind",   "tqcancel", "tqcheckpriv", "tqchres",
                                 "tqclass",   "tqclusterauth", "tqconfig", "tqctl",    "tqfavorjob",  "tqfavoruser",
                                 "tqfs",      "tqhold",        "tqmkres",  "tqmodify", "tqmovejob",   "tqmovespool",
                                 "tqpreempt", "tqprio",        "tqq",      "tqqres",   "tqrmres",     "tqrunscheduler",
                                 "tqspawn",   "tqspawn.stdio", "tqstatus", "tqsubmit", "tqsummary",   "tquserproxy"};
const char* const kResmgrCommands[] = {"tqracctmrg",   "tqrclusterauth", "tqrconfig", "tqrctl",
                                       "tqrmovespool", "tqrq",           "tqrstatus"};

void errorLog(uint32_t id, int line, const char* text) { ZentixErrorLog(id, __FILE__, line, text); }

// The first line of a file with its line end; false when it cannot be
// opened or is empty.
bool firstLine(const char* path, std::string* out) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char buf[8192];
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (ok) *out = buf;
    return ok && !out->empty();
}

// A child that runs a program as the real user of the process.
class UserProcess : public Process {
public:
    explicit UserProcess(bool asRoot) : asRoot_(asRoot) {}
    int initialize() override {
        if (asRoot_) return 0;
        gid_t g = getgid();
        uid_t u = getuid();
        return setgid(g) == 0 && setuid(u) == 0 ? 0 : -1;
    }

private:
    bool asRoot_;
};

// Formatted text; the library's string does the formatting.
template <class... A>
std::string formatText(const char* fmt, A... a) {
    return ::string::format(fmt, a...).c_str();
}

// Pieces of a mail body are literal text, never a format.
void addText(LocalMailer& mail, const std::string& text) { mail.append_line(::string(text.c_str())); }

// The mail program takes the subject on one line.
std::string subjectLine(const char* subject) {
    std::string s = subject ? subject : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

} // namespace

// ---- helpers --------------------------------------------------------------------------

MasterCommandLine parseMasterCommandLine(int argc, char** argv) {
    MasterCommandLine cl;
    if (argc > 6) {
        cl.action = MasterCommandLine::USAGE;
        return cl;
    }
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (!w || w[0] != '-') {
            cl.action = MasterCommandLine::USAGE;
            return cl;
        }
        switch (w[1]) {
            case 'C':
                if (i + 1 < argc) {
                    cl.haveC = true;
                    cl.cValue = argv[++i];
                }
                break;
            case 'E': cl.reportMode = 2; break;
            case 'V': cl.reportMode = 1; break;
            case 'c': cl.action = MasterCommandLine::CHECK; return cl;
            case 'd': cl.startdDebug = 1; break;
            case 'f': ++cl.foreground; break;
            case 'n': ++cl.noStart; break;
            case 'q': cl.quiet = 1; break;
            case 'r': ++cl.restart; break;
            case 't': ++cl.terminal; break;
            case 'v': cl.action = MasterCommandLine::VERSION; return cl;
            default: cl.action = MasterCommandLine::USAGE; return cl;
        }
    }
    return cl;
}

bool masterTailLines(const std::string& path, int lines, std::vector<std::string>* out, size_t maxBytes) {
    out->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (lines <= 0) {
        ::close(fd);
        return true;
    }
    // Reads back from the end until enough line ends are seen.
    off_t end = st.st_size;
    off_t start = end;
    std::string tail;
    int ends = 0;
    char buf[8192];
    while (start > 0 && static_cast<size_t>(end - start) < maxBytes) {
        size_t n = static_cast<size_t>(std::min<off_t>(start, sizeof buf));
        start -= static_cast<off_t>(n);
        ssize_t r = pread(fd, buf, n, start);
        if (r <= 0) break;
        tail.insert(0, buf, static_cast<size_t>(r));
        ends = 0;
        for (size_t i = 0; i + 1 < tail.size(); ++i)
            if (tail[i] == '\n') ++ends;
        if (ends >= lines) break;
    }
    ::close(fd);
    std::vector<std::string> all;
    size_t pos = 0;
    while (pos < tail.size()) {
        size_t nl = tail.find('\n', pos);
        if (nl == std::string::npos) {
            all.push_back(tail.substr(pos) + "\n");
            break;
        }
        all.push_back(tail.substr(pos, nl - pos + 1));
        pos = nl + 1;
    }
    // The first piece may be a partial line when the read stopped short.
    if (start > 0 && !all.empty()) all.erase(all.begin());
    size_t from = all.size() > static_cast<size_t>(lines) ? all.size() - static_cast<size_t>(lines) : 0;
    out->assign(all.begin() + static_cast<long>(from), all.end());
    return true;
}

std::vector<std::string> masterEnvironment(char** env) {
    std::vector<std::string> out;
    bool havePath = false;
    for (char** e = env; e && *e; ++e) {
        if (strncmp(*e, "PATH=", 5) == 0) havePath = true;
        out.push_back(*e);
    }
    if (!havePath) out.push_back(Master::DefaultPath);
    return out;
}

namespace {

std::string talvorcRefusal(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != 0) return "it is not owned by root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "its group or other users may write it";
    return "";
}

} // namespace

std::string masterTalvorcRefusal(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "";
    return talvorcRefusal(st);
}

int masterOpenTalvorc(const std::string& path, std::string* why) {
    why->clear();
    // Not through a link, and never waiting on a FIFO or a device.
    struct stat st;
    int fd = tq_open_checked(path.c_str(), O_RDONLY | O_NOCTTY, 0, TQ_OPEN_REGULAR, &st);
    if (fd < 0) {
        if (errno == ENOENT) return -1;
        *why = errno == ELOOP || errno == EINVAL ? "it is not a regular file"
                                                 : std::string("it cannot be opened: ") + strerror(errno);
        return -1;
    }
    *why = talvorcRefusal(st);
    if (!why->empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void RestartTimer::IntervalAction() {
    dprintfx(D_DAEMON, "Entering RestartTimer::IntervalAction \n");
    m_->decrementRestartCounts();
}

// ---- the object -------------------------------------------------------------------------

Master::Master(int value) : TqNetProcess(value), restartTimer_(this) {
    theMaster = this;
    // A listener's failure starts the master's own shut-down (exit code 1).
    exitOnListenFailure_ = false;
}

Master::~Master() {
    restartTimer_.stop();
    std::lock_guard<std::mutex> g(daemonListLock_);
    for (DaemonProcess*& d : daemons_) {
        if (d) d->rel_ref(TQ_FUNC);
        d = nullptr;
    }
    if (theMaster == this) theMaster = nullptr;
}

void Master::setProgramPath(const std::string& p) {
    programPath_ = p;
    size_t slash = p.rfind('/');
    baseName_ = slash == std::string::npos ? p : p.substr(slash + 1);
}

int Master::main(int argc, char** argv) {
    if (getuid() != 0 && geteuid() != 0) {
        dprintfx(D_ALWAYS | D_PLAIN, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 masterName());
        std::string t = formatText("%s owner must be root, and set-user-id bit set. Exiting.", argv[0]);
        errorLog(kErrorId, __LINE__, t.c_str());
        return 1;
    }
    // Installed set-user-id root: only root and the administrators may
    // start the cluster's daemons with it (a version report is anyone's).
    const bool versionOnly = argc == 2 && argv[1] && strcmp(argv[1], "-v") == 0;
    if (getuid() != 0 && !versionOnly) {
        std::string why = invokerRefusal();
        if (!why.empty()) {
            std::fprintf(stderr, "%s: %s\n", masterName(), why.c_str());
            std::string t = formatText("%s: %s", argc > 0 && argv[0] ? argv[0] : masterName(), why.c_str());
            errorLog(kErrorId, __LINE__, t.c_str());
            return 1;
        }
    }
    int rc = TqNetProcess::main(argc, argv);
    // The signal loop ends when a stop closes the process's listeners; the
    // stopping thread ends the process once its daemons are gone.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(shuttingLock_);
            if (!stopOwnsExit_) break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return rc;
}

std::string Master::invokerRefusal() {
    const uid_t uid = getuid();
    struct passwd pw, *found = nullptr;
    char buf[4096];
    std::string user;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) user = found->pw_name;
    std::vector<std::string> admins;
    try {
        if (!config_) config_ = std::make_unique<TqConfig>();
        config_->read();
        admins = tq_split_config_list(TqConfig::clusterValue("TALVO_ADMIN"));
    } catch (TqError* e) {
        delete e;
    }
    if (!user.empty() && std::find(admins.begin(), admins.end(), user) != admins.end()) return "";
    return formatText("Only root or a Talvoren administrator (TALVO_ADMIN) may run the master; %s (uid %d) may not.",
                      user.empty() ? "an unknown user" : user.c_str(), static_cast<int>(uid));
}

int Master::initialize(int argc, char** argv) {
    dprintfx(D_DAEMON, "Entering Master::initialize\n");
    setProgramPath(argc > 0 && argv[0] ? argv[0] : masterName());
    dprintf_set_command(baseName_.c_str());
    cl_ = parseMasterCommandLine(argc, argv);
    if (cl_.quiet) quietmode = 1;
    switch (cl_.action) {
        case MasterCommandLine::USAGE: usage(); break;
        case MasterCommandLine::VERSION: {
            Printer* out = new TqPrinter(new PrinterToStdout(), 1);
            Printer::setDefPrinter(out);
            dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 1, 1, TQ_VERSION_FORMAT, baseName_.c_str(), TQ_RELEASE,
                     TQ_BUILD_LEVEL, TQ_BUILD_DATE, TQ_BUILD_SYSTEM, TQ_PROTOCOL_VERSION);
            exit(0);
            break;
        }
        case MasterCommandLine::CHECK: {
            set_dynamic_adapters();
            int rc = 0;
            auto m = masterConfig();
            if (!m) {
                dprintfx(D_ALWAYS | D_CATALOG, 28, 77,
                         "%1$s: 7288-447 TqNetProcess: Unable to instantiate TqConfig object.\n", baseName_.c_str());
                exit(1);
            }
            ConfigFileSet set;
            std::vector<std::string> errors;
            if (ConfigFileReader().load(m->configFileList(), &set, &errors)) ConfigKeys(set).check(&errors);
            for (const std::string& e : errors) dprintfx(D_ALWAYS | D_PLAIN, "%s\n", e.c_str());
            clear_dynamic_adapters();
            exit(rc);
            break;
        }
        case MasterCommandLine::RUN: break;
    }
    fillMasterCommandTable(commandTable());
    dprintfx(D_DAEMON, "Leaving Master::initialize\n");
    return 0;
}

void Master::usage() {
    dprintfx(D_ALWAYS | D_CATALOG, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", baseName_.c_str());
    exit(1);
}

int Master::netprocessStreamPort() {
    std::lock_guard<std::mutex> g(paramsLock_);
    return params_.streamPort > 0 ? params_.streamPort : 9616;
}

int Master::netprocessDgramPort() {
    std::lock_guard<std::mutex> g(paramsLock_);
    return params_.dgramPort > 0 ? params_.dgramPort : 9617;
}

// ---- configuration -----------------------------------------------------------------------

int Master::config() {
    dprintfx(D_DAEMON, "Entering Master::config\n");
    init_environ();
    if (init_params() != 0) exit(1);
    dprintfx(D_DAEMON, "Leaving Master::config\n");
    // Every daemon needs the COMM directory: it is checked before any.
    commDirectory();
    init_printer();
    return 0;
}

void Master::init_environ() {
    dprintfx(D_DAEMON, "Entering Master::init_environ\n");
    std::vector<std::string> env = masterEnvironment(environ);
    if (!getenv("PATH")) {
        const char* def = DefaultPath + 5;
        setenv("PATH", def, 1);
    }
    // The names only: values may hold what does not belong in a log.
    dprintfx(D_DAEMON, "New environment\n");
    for (const std::string& e : env) dprintfx(D_DAEMON, "%s\n", e.substr(0, e.find('=')).c_str());
    dprintfx(D_DAEMON, "Leaving Master::init_environ\n");
}

void Master::setParams(const MasterParams& p) {
    {
        std::lock_guard<std::mutex> g(paramsLock_);
        params_ = p;
        paramsFixed_ = true;
    }
    applySettings();
}

MasterParams Master::params() {
    std::lock_guard<std::mutex> g(paramsLock_);
    return params_;
}

void Master::applySettings() {
    MasterParams p = params();
    NetProcessSettings& s = settings();
    s.commDirectory = p.comm;
    s.streamPort = p.streamPort;
    s.streamService = "MasterService";
    s.defaultStreamPort = 9616;
    s.dgramPort = p.dgramPort;
    s.dgramService = "MasterDgramService";
    s.defaultDgramPort = 9617;
    s.clusterMachines = p.machines;
    for (const std::string& n : p.centralManagers) s.clusterMachines.push_back(n);
    for (const std::string& n : p.resourceManagers) s.clusterMachines.push_back(n);
    const std::string cm = p.centralManagers.empty() ? std::string() : p.centralManagers.front();
    const std::string rm = p.resourceManagers.empty() ? std::string() : p.resourceManagers.front();
    s.negotiator = {cm, 0, "NegotiatorService", 9614};
    s.collector = {cm, 0, "CollectorService", 9612};
    s.resourceManager = {rm, 0, "ResourceManagerService", 9618};
    s.master = {"", p.streamPort, "MasterService", 9616};
    markClusterMembers();
    restartTimer_.update_interval(p.restartPeriodMs);
}

std::string Master::localName() {
    Machine* me = localMachine();
    if (me) return me->name().c_str();
    return settings().localHostName.empty() ? tqsock::localHostName() : settings().localHostName;
}

bool Master::usesDatabase() {
    auto m = masterConfig();
    return m && (m->sourceFlags & TQ_SOURCE_DATABASE);
}

int Master::init_params() {
    MasterParams p;
    if (paramsFixed_) {
        p = params();
    } else {
        if (!config_) config_ = std::make_unique<TqConfig>();
        try {
            if (reconfigCount_ > 0)
                config_->refresh();
            else
                config_->read();
        } catch (TqError* e) {
            dprintfx(D_ALWAYS, "%s: Cannot read the configuration: %s\n", masterName(), e->explain().c_str());
            delete e;
            return -1;
        }
        TqConfig::reportBadKeywords(masterName());
        // The machine and region stanzas come from the files themselves.
        ConfigFileSet files;
        std::vector<std::string> errors;
        auto mc = masterConfig();
        if (mc && (mc->sourceFlags & TQ_SOURCE_FILES)) ConfigFileReader().load(mc->configFileList(), &files, &errors);
        for (const std::string& e : errors) dprintfx(D_ALWAYS, "%s: %s\n", masterName(), e.c_str());
        const std::string me = localName();
        const ConfigStanza* mine = nullptr;
        std::vector<std::string> machines;
        for (const ConfigStanza* s : files.stanzasOf(StanzaKind::Machine)) {
            machines.push_back(s->label);
            if (!mine && Machine::nameCompare(s->label.c_str(), me.c_str()) == 0) mine = s;
        }
        const ConfigStanza* region = nullptr;
        if (mine) {
            std::string rn = mine->get("region");
            if (!rn.empty()) region = files.findStanza(rn, StanzaKind::Region);
        }
        p = readMasterParams([](const std::string& k) { return TqConfig::clusterValue(k); },
                             [mine](const std::string& k) { return mine ? mine->get(k) : std::string(); },
                             [region](const std::string& k) { return region ? region->get(k) : std::string(); },
                             machines);
        {
            std::lock_guard<std::mutex> g(paramsLock_);
            params_ = p;
        }
        applySettings();
        // At a first start the checks speak to the starting terminal; the
        // log opens once they have passed (init_printer).  A reread, or a
        // recycled master, goes on writing the log.
        if (reconfigCount_ == 0 && cl_.restart == 0) {
            if (!firstPrinter_) {
                firstPrinter_ = true;
                Printer::setDefPrinter(new TqPrinter(new PrinterToStderr(), cl_.terminal > 0 ? kLogFlags : D_ALWAYS));
            }
        } else {
            openLog();
        }
    }

    // Environment.
    if (cl_.reportMode == 0) {
        const char* mt = getenv("MALLOCTYPE");
        const char* tmt = getenv("TQ_MALLOCTYPE");
        if (mt && *mt && !(tmt && strcmp(mt, tmt) == 0)) {
            dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", mt);
            dprintfx(D_ALWAYS,
                     "Talvoren daemons cannot be run with environment variable MALLOCTYPE set. Talvoren "
                     "has NOT been started.\n");
            sigShutdown(1);
        }
        const char* ldr = getenv("LDR_CNTRL");
        if (ldr && *ldr && (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
            dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
            dprintfx(D_ALWAYS,
                     "Talvoren daemons cannot be run with large pages enabled.\n You must disable large "
                     "pages in your environment before starting Talvoren.  Talvoren has NOT been started.\n");
            sigShutdown(1);
        }
    }
    // Security mechanisms this release does not have.
    for (const char* mech : {"DCE", "QVSEC"}) {
        bool asked = strcasecmp(p.securityMechanism.c_str(), mech) == 0 || (p.dce && strcmp(mech, "DCE") == 0);
        if (!asked) continue;
        dprintfx(D_ALWAYS | D_CATALOG, 1, 77,
                 "%1$s: 7261-047 Version %2$s of Talvoren for Linux does not support %3$s security.\n", masterName(),
                 TQ_RELEASE, mech);
        dprintfx(D_ALWAYS, "Talvoren will be terminated.\n");
        sigShutdown(1);
    }
    // The administrative user.
    if (!paramsFixed_) {
        auto mc = masterConfig();
        std::string uid = mc ? mc->userid : std::string();
        if (uid.empty() || getpwnam(uid.c_str()) == nullptr) {
            dprintfx(D_ALWAYS | D_CATALOG, 1, 151,
                     "%1$s: 7261-712 Talvoren daemons cannot be run while TalvoUserid \"%2$s\" is not in /etc/passwd "
                     "file.\n",
                     masterName(), uid.c_str());
            dprintfx(D_ALWAYS, "Talvoren will be terminated.\n");
            sigShutdown(1);
        }
    }
    // MASTER and MASTER_LOG.
    if (p.masterPath.empty()) {
        errorLog(kErrorId, __LINE__, "MASTER not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "MASTER not specified in config file.\n");
        dprintfx(D_ALWAYS, "Talvoren will be terminated\n");
        sigShutdown(1);
    } else {
        dprintfx(D_DAEMON, "CONFIG - Master::init_params - Master_executable = %s\n", p.masterPath.c_str());
        if (access(p.masterPath.c_str(), X_OK) != 0) {
            int err = errno;
            std::string t = formatText("MASTER=%s: cannot execute. Exiting", p.masterPath.c_str());
            errorLog(kErrorId, __LINE__, t.c_str());
            dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n", p.masterPath.c_str(), -1,
                     err);
            dprintfx(D_ALWAYS, "Talvoren will be terminated\n");
            sigShutdown(1);
        }
    }
    if (p.masterLog.empty()) {
        errorLog(kErrorId, __LINE__, "MASTER_LOG not specified in config file. Exiting.");
        dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n");
        dprintfx(D_ALWAYS, "Talvoren will be terminated\n");
        sigShutdown(1);
    } else {
        dprintfx(D_DAEMON, "CONFIG - Master::init_params - Master_log = %s\n", p.masterLog.c_str());
    }
    // The machine list.
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", p.machineAuthenticate ? 1 : 0);
    const std::string me = localName();
    bool listed = false;
    for (const std::string& m : p.machines)
        if (Machine::nameCompare(m.c_str(), me.c_str()) == 0) listed = true;
    if (listed) {
        dprintfx(D_DAEMON, "%s is on the cluster machine list\n", me.c_str());
    } else if (p.machineAuthenticate) {
        errorLog(kErrorId, __LINE__, "This machine is not in machine list. Exiting");
        dprintfx(D_ALWAYS, "Talvoren cannot continue; this host not in machine list\n");
        sigShutdown(1);
    }
    // The administrators.
    if (p.admins.empty() || p.admins.front().empty()) {
        errorLog(kErrorId, __LINE__, "TALVO_ADMIN not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "TALVO_ADMIN not specified in config file\n");
        dprintfx(D_ALWAYS, "Talvoren will be terminated\n");
        sigShutdown(1);
    } else {
        for (const std::string& a : p.admins) {
            if (a.empty()) break;
            dprintfx(D_DAEMON, "%s is a Talvoren administrator \n", a.c_str());
        }
    }
    if (p.bin.empty())
        dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
    else
        dprintfx(D_DAEMON, "CONFIG - Master::init_params - TalvoBin = %s\n", p.bin.c_str());
    logParams(p);
    if (!paramsFixed_ && cl_.reportMode == 0) run_talvorc();
    dprintfx(D_DAEMON, "Leaving Master::init_params\n");
    return 0;
}

void Master::logParams(const MasterParams& p) {
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - PublishObituaries = %d\n", p.publishObituaries);
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - Lines = %d\n", p.obituaryLines);
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - RestartsPerHour = %d\n", p.restartsConfigured);
    if (p.restartsConfigured > 120) dprintfx(D_DAEMON, "Reduced RESTARTS_PER_HOUR to %d\n", p.restartsPerHour);
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - RestartPeriod = %d ms\n", p.restartPeriodMs);
    if (p.restartsConfigured < 0)
        dprintfx(D_ALWAYS, "RESTARTS_PER_HOUR %d is negative; a budget of %d is used.\n", p.restartsConfigured,
                 p.restartsPerHour);
    if (p.jobLimitPolicySet && p.jobLimitPolicy <= 0) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", p.jobLimitPolicy);
        dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
    if (p.jobAcctQPolicySet && p.jobAcctQPolicy <= 0) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", p.jobAcctQPolicy);
        dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }
    struct Role {
        const MasterRoleTiming* t;
        const char* intervalKey;
        const char* timeoutKey;
        const char* hbTag;
        const char* toTag;
    } roles[] = {
        {&p.cm, "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "CENTRAL_MANAGER_TIMEOUT", "CM_heartbeat", "CM_timeout"},
        {&p.resd, "RESOURCE_MANAGER_HEARTBEAT_INTERVAL", "RESOURCE_MANAGER_TIMEOUT", "RESD_heartbeat", "RESD_timeout"},
        {&p.regmgr, "FAILOVER_HEARTBEAT_INTERVAL", "FAILOVER_HEARTBEAT_RETRIES", "REGMGR_heartbeat", "REGMGR_timeout"}};
    for (const Role& r : roles) {
        dprintfx(D_DAEMON, "CONFIG - Master::init_params - %s = %d\n", r.hbTag, r.t->configuredInterval);
        if (r.t->intervalDefaulted && r.t->intervalSet) {
            dprintfx(D_ALWAYS, "WARNING: Value specified for %s\n", r.intervalKey);
            dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ",
                     r.t->configuredInterval, 300);
        }
        dprintfx(D_DAEMON, "CONFIG - Master::init_params - %s = %d\n", r.toTag, r.t->configuredRetries);
        if (r.t->timeoutDefaulted && r.t->retriesSet) {
            dprintfx(D_ALWAYS, "WARNING: Value specified for %s (%d) \n", r.timeoutKey, r.t->configuredRetries);
            dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", r.t->timeout);
        }
    }
}

void Master::openLog() {
    if (cl_.terminal > 0) return; // "-t": the log stays on standard error
    MasterParams p = params();
    if (p.masterLog.empty() || p.masterLog == configuredLogFile_) return;
    // Opened as every daemon's log is: written in batches, flushed before a
    // message leaves for a peer, at fork and at exit.
    if (!tq_open_default_log(masterName(), p.masterLog, p.maxLogBytes, p.truncateOnOpen, kLogFlags)) return;
    configuredLogFile_ = p.masterLog;
}

string Master::commDirectory() {
    std::unique_lock<std::mutex> g(commLock_);
    if (!comm_.empty()) return string(comm_.c_str());
    const std::string path = params().comm;
    // Every daemon, whichever user it runs as, must reach its sockets.
    struct Test {
        int mode;
        mode_t bits;
    } tests[] = {{0, 0}, {4, S_IROTH}, {2, S_IWOTH}, {1, S_IXOTH}};
    struct stat st;
    int err = 0;
    bool ok = true;
    for (const Test& t : tests) {
        if (stat(path.c_str(), &st) != 0) {
            err = errno;
            ok = false;
            break;
        }
        if (t.bits && !(st.st_mode & t.bits)) {
            err = EACCES;
            ok = false;
            break;
        }
    }
    if (!ok) {
        const std::string me = localName();
        std::string l1 = formatText(
            "Access is not permitted for all users to the communication directory %s "
            "specified by the COMM configuration keyword. errno=%d [%s]\n",
            path.c_str(), err, strerror(err));
        std::string l2 = formatText(
            "Talvoren daemons cannot run on %s with this communication directory access problem.\n", me.c_str());
        std::string l3 =
            formatText("The \"COMM\" keyword in the configuration file must be changed on %s\n", me.c_str());
        dprintfx(D_ALWAYS, "%s", l1.c_str());
        dprintfx(D_ALWAYS, "%s", l2.c_str());
        dprintfx(D_ALWAYS, "%s", l3.c_str());
        std::string body = l1 + "\n" + l2 + "\n" + l3;
        dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
        g.unlock();
        mail_to_admin("Talvoren Problem\n", body.c_str(), 0);
        exit(1);
    }
    comm_ = path;
    return string(comm_.c_str());
}

// ---- start-up checks -------------------------------------------------------------------

void Master::releaseStarter() {
    if (g_masterStarterFd < 0) return;
    // A start that a check refused goes on to its later steps while its
    // shut-down runs: the starting process then waits for the exit code.
    if (shuttingDown()) return;
    char ok = 1;
    ssize_t w = ::write(g_masterStarterFd, &ok, 1);
    (void)w;
    ::close(g_masterStarterFd);
    g_masterStarterFd = -1;
}

void Master::init_printer() {
    write_to_stderr();
    openLog();
    if (cl_.terminal == 0 && TqConfig::global_config_count == 1) {
        int fd = ::open("/dev/null", O_RDWR);
        if (fd >= 0 && fd != 2) {
            dup2(fd, 2);
            ::close(fd);
        }
    }
}

bool Master::daemonRunning(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A port that cannot be bound is taken by someone.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool taken = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

void Master::give_startup_errors(const char* name, int port) {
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
    if (strcmp(name, "final") == 0) {
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 21, 7, "Talvoren not started.\n");
        exit(1);
    }
    dprintfx(D_ALWAYS, "\t%s, port %d\n", name, port);
}

int Master::write_to_stderr() {
    if (cl_.restart > 0) releaseStarter(); // a recycled master: the old process may go
    if (reconfigCount_ != 0 || cl_.restart != 0 || cl_.noStart != 0) return 0;
    MasterParams p = params();
    std::string primaryRm = p.resourceManagers.empty() ? std::string() : p.resourceManagers.front();
    if (primaryRm.empty()) {
        dprintfx(D_ALWAYS, "Cannot get name of Primary Resource Manager. Cannot continue.\n");
        sigShutdown(1);
    }
    Printer* before = Printer::defPrinter();
    if (before) before->get_ref();
    Printer* err = new TqPrinter(new PrinterToStderr(), 1);
    Printer* out = new TqPrinter(new PrinterToStdout(), 1);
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
    if (firstLine(kVrmfResmgr, &resmgr) && firstLine(kVrmfScheduler, &sched) && sched != resmgr) {
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 1, 8,
                 "Talvoren cannot start because different versions of the scheduler and resource manager are "
                 "installed on this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
                 sched.c_str(), resmgr.c_str());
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
    fflush(stdout);
    ::close(0);
    ::close(1);
    if (::open("/dev/null", O_RDONLY) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
    if (::open("/dev/null", O_RDWR) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
    releaseStarter();
    if (!p.startDaemons) {
        errorLog(kStartFlagId, __LINE__, "START_DAEMONS flag was set to False. Exiting.");
        dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        restore();
        exit(1);
    }
    restore();
    return 0;
}

void Master::runVersion(const std::string& path, bool asRoot) {
    std::string p = path;
    std::vector<char*> argv{p.data(), const_cast<char*>("-v"), nullptr};
    fflush(stdout);
    // The report's list names every command of the full system; one that
    // this installation lacks is said so in one line.
    struct stat st;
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
    for (int k : {TQ_DAEMON_RESMGR, TQ_DAEMON_SCHEDD, TQ_DAEMON_STARTD, TQ_DAEMON_STARTER, TQ_DAEMON_KBDD})
        if (!p.daemons[k].path.empty()) runVersion(p.daemons[k].path, true);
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
    int fds[3] = {fd, Process::NUL, Process::NUL};
    int rc = child.spawnv(nullptr, 3, fds, "/bin/sh", argv.data());
    ::close(fd);
    if (rc < 0) return -1;
    if (child.wait(timeoutMs) != 0) {
        dprintfx(D_ALWAYS, "%s: %s did not end within %d seconds; it is killed.\n", Master::masterName(), path.c_str(),
                 timeoutMs / 1000);
        child.kill(SIGKILL);
        child.wait(5000);
    }
    return child.status();
}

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
    terminateDaemons();
    // No user processes run yet: nothing to stop here.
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
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    bool held = cfg.my_shared() > 0;
    if (held) cfg.v(fn);
    cfg.p(fn);
    if (init_params() != 0)
        dprintfx(D_ALWAYS, "%s: The configuration could not be reread; the previous one stays in use.\n", masterName());
    cfg.v(fn);
    if (held) cfg.pr(fn);
    moveDaemons();
}

void Master::handleOpenReturn(int rc) {
    if (rc == 0) return;
    const std::string why = listenFailureReason();
    std::fprintf(stderr, "%s: Not started: %s.\n", masterName(), why.empty() ? "a listener did not open" : why.c_str());
    sigShutdown(1);
}

// ---- listeners and daemons ---------------------------------------------------------------

void Master::startThreads() {
    markClusterMembers();
    startListeners();
    if (usesDatabase()) {
        int port = TqNetProcess::resolvePort(params().configPort, "MasterConfigService", 9601, TQ_SOCK_STREAM);
        startStreamConnectionThread(port);
    }
    moveDaemons();
    releaseStarter();
}

void Master::runnableDaemons(std::vector<int>& v) {
    static const char* fn = TQ_FUNC;
    v.assign(TQ_DAEMON_SLOTS, 0);
    MasterParams p = params();
    const std::string me = localName();
    auto names = [&](const std::vector<std::string>& l) {
        return !l.empty() && !l.front().empty() && Machine::nameCompare(me.c_str(), l.front().c_str()) == 0;
    };
    auto tf = [](int x) { return x ? "true" : "false"; };
    if (names(p.centralManagers)) {
        v[TQ_DAEMON_CM] = 1;
        dprintfx(D_DAEMON, "%s - CM_runs_here = true\n", fn);
    }
    if (names(p.resourceManagers)) {
        v[TQ_DAEMON_RESMGR] = 1;
        dprintfx(D_DAEMON, "%s - RESD_runs_here = true\n", fn);
    }
    v[TQ_DAEMON_STARTD] = p.startdRunsHere ? 1 : 0;
    dprintfx(D_DAEMON, "%s - Startd_runs_here = %s\n", fn, tf(v[TQ_DAEMON_STARTD]));
    v[TQ_DAEMON_SCHEDD] = p.scheddRunsHere ? 1 : 0;
    dprintfx(D_DAEMON, "%s - Schedd_runs_here = %s\n", fn, tf(v[TQ_DAEMON_SCHEDD]));
    v[TQ_DAEMON_KBDD] = p.kbddRunsHere ? 1 : 0;
    dprintfx(D_DAEMON, "%s - Kbdd_runs_here = %s\n", fn, tf(v[TQ_DAEMON_KBDD]));
    v[TQ_DAEMON_REGMGR] = names(p.regionManagers) ? 1 : 0;
    dprintfx(D_DAEMON, "%s - RegMgr_runs_here = %s\n", fn, tf(v[TQ_DAEMON_REGMGR]));
}

int Master::validateRunnableDaemons(std::vector<int>& v) {
    runnableDaemons(v);
    int rc = 1;
    for (int k = 0; k < TQ_DAEMON_SLOTS; ++k) {
        if (!v[k]) continue;
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(k, this);
        d->get_ref(TQ_FUNC);
        int r = d->validate();
        d->rel_ref(TQ_FUNC);
        if (r < 1 && rc == 1) rc = r;
    }
    return rc;
}

int Master::startStopReconfig(const std::vector<int>& v, std::vector<DaemonProcess*>& stopped) {
    static const char* fn = TQ_FUNC;
    int rc = 1;
    std::lock_guard<std::mutex> g(daemonListLock_);
    for (int k = 0; k < TQ_DAEMON_SLOTS; ++k) {
        const bool want = k < static_cast<int>(v.size()) && v[k];
        DaemonProcess*& slot = daemons_[k];
        if (!slot && want) {
            DaemonProcess* d = DaemonProcess::allocateDaemonProcess(k, this);
            d->get_ref(fn);
            int r = d->validate();
            if (r < 1) {
                d->rel_ref(fn);
                if (rc == 1) rc = r;
                continue;
            }
            slot = d;
            d->startDaemonThread();
        } else if (slot && want) {
            int r = slot->validate();
            if (r == 1)
                slot->reconfigDaemon();
            else if (rc == 1)
                rc = r;
        } else if (slot && !want) {
            slot->terminateDaemon();
            stopped.push_back(slot);
            slot = nullptr;
        }
    }
    return rc;
}

int Master::moveDaemons() {
    std::vector<DaemonProcess*> stopped;
    int rc = 1;
    {
        std::lock_guard<std::mutex> g(shuttingLock_);
        if (stopping_) return 1;
    }
    std::vector<int> v;
    runnableDaemons(v);
    rc = startStopReconfig(v, stopped);
    if (rc < 1) {
        dprintfx(D_ALWAYS, "Talvoren will be terminated.\n");
        sigShutdown(1);
    }
    for (DaemonProcess* d : stopped) {
        d->waitEnd();
        d->rel_ref(TQ_FUNC);
    }
    return rc;
}

void Master::terminateDaemons() {
    static const char* fn = TQ_FUNC;
    std::vector<DaemonProcess*> list;
    {
        std::lock_guard<std::mutex> g(daemonListLock_);
        for (DaemonProcess*& d : daemons_) {
            if (!d) continue;
            d->terminateDaemon();
            list.push_back(d);
            d = nullptr;
        }
    }
    // Each daemon has its grace after SIGTERM; one that does not end in it
    // is killed, so that no daemon outlives its master.
    const int grace = shutdownGraceMs_.load();
    for (DaemonProcess* d : list) {
        if (!d->waitEnd(grace)) {
            d->killDaemon();
            d->waitEnd(10000);
        }
        d->rel_ref(fn);
    }
}

void Master::decrementRestartCounts() {
    std::lock_guard<std::mutex> g(daemonListLock_);
    for (DaemonProcess* d : daemons_)
        if (d) d->decrementRestartCount();
}

DaemonProcess* Master::daemonIn(int kind) {
    if (kind < 0 || kind >= TQ_DAEMON_SLOTS) return nullptr;
    std::lock_guard<std::mutex> g(daemonListLock_);
    DaemonProcess* d = daemons_[kind];
    if (d) d->get_ref(TQ_FUNC);
    return d;
}

std::string Master::hostCommDirectory() { return commDirectory().c_str(); }

int Master::hostRestartBudget() { return params().restartsPerHour; }

MasterDaemonConfig Master::hostDaemonConfig(int kind) {
    if (kind < 0 || kind > TQ_DAEMON_STARTER) return {};
    std::lock_guard<std::mutex> g(paramsLock_);
    return params_.daemons[kind];
}

void Master::cm_timeout(const std::string& cm) {
    dprintfx(D_ALWAYS, "%s: The central manager \"%s\" timed out; no alternate central manager takes over here.\n",
             masterName(), cm.c_str());
}

// ---- mail ------------------------------------------------------------------------------------

std::string Master::adminRecipients() {
    MasterParams p = params();
    std::string r;
    if (p.admins.empty() || p.admins.front().empty()) return r;
    for (const std::string& a : p.admins) r += a + " ";
    return r;
}

void Master::obituary(int status, const std::string& name, const std::string& path, const std::string& logPath) {
    dprintfx(D_DAEMON, "Entering Master::obituary\n");
    MasterParams p = params();
    const std::string to = adminRecipients();
    if (!p.publishObituaries || to.empty()) {
        dprintfx(D_DAEMON, "Leaving Master::obituary\n");
        return;
    }
    dprintfx(D_DAEMON, "Sending obituary to %s\n", to.c_str());
    // The log is read here, in the process: no shell and no temporary copy.
    std::vector<std::string> tail;
    bool opened = masterTailLines(logPath, p.obituaryLines, &tail);
    const std::string me = localName();
    LocalMailer mail;
    mail.initialize(to.c_str(), "", subjectLine("Talvoren Problem\n").c_str());
    if (status & 0x7F)
        addText(mail,
                formatText("\"%s\" on \"%s\" died due to signal %d\n\n", name.c_str(), me.c_str(), status & 0x7F));
    else
        addText(mail, formatText("\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n", name.c_str(),
                                 path.c_str(), me.c_str(), (status >> 8) & 0xFF));
    addText(mail, formatText("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", p.obituaryLines,
                             name.c_str()));
    if (opened) {
        for (const std::string& l : tail) addText(mail, l);
    } else {
        dprintfx(D_ALWAYS, "Can't open %s\n", logPath.c_str());
        addText(mail, formatText("Can't open %s\n", logPath.c_str()));
    }
    addText(mail, formatText("\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n", p.obituaryLines,
                             name.c_str()));
    mail.send();
    dprintfx(D_DAEMON, "Leaving Master::obituary\n");
}

void Master::mail_exceeded_restarts_per_hour(const char* name) {
    dprintfx(D_DAEMON, "Entering Master::mail_exceeded_restarts_per_hour\n");
    const std::string to = adminRecipients();
    if (!to.empty()) {
        dprintfx(D_DAEMON, "Sending mail to %s\n", to.c_str());
        LocalMailer mail;
        mail.initialize(to.c_str(), "", subjectLine("Talvoren Problem\n").c_str());
        addText(mail, "HELP!\n\n");
        addText(mail, formatText("The Talvo_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
                                 localName().c_str(), params().restartsPerHour, name));
        addText(mail, "Talvoren will be terminated.\n");
        mail.send();
        dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
        dprintfx(D_ALWAYS, "Talvoren will be terminated.\n");
    }
    dprintfx(D_DAEMON, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

void Master::mail_to_admin(const char* subject, const char* text, int lines) {
    dprintfx(D_DAEMON, "Entering Master::mail_to_admin\n");
    const std::string to = adminRecipients();
    if (to.empty()) return;
    MasterParams p = params();
    dprintfx(D_DAEMON, "Sending mail to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to.c_str(), "", subjectLine(subject).c_str());
    addText(mail, formatText("%s\n\n", text));
    if (lines > 0) {
        addText(mail, formatText("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines,
                                 p.masterLog.c_str()));
        std::vector<std::string> tail;
        if (masterTailLines(p.masterLog, lines, &tail)) {
            for (const std::string& l : tail) addText(mail, l);
        } else {
            dprintfx(D_ALWAYS, "Can't open %s\n", p.masterLog.c_str());
            addText(mail, formatText("Can't open %s\n", p.masterLog.c_str()));
        }
        addText(mail,
                formatText("\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines, p.masterLog.c_str()));
    }
    mail.send();
    dprintfx(D_DAEMON, "Leaving Master::mail_to_admin\n");
}
