// The master: its command line, its object and its initialisation; the
// configuration, start-up checks, stopping, supervision and mail are in the
// Master*.cpp files beside it.
#include "master/Master.h"

#include "master/FileSystemMonitor.h"
#include "master/MasterInternal.h"

// Decides who may run the master and what its command line asks for, and holds the object through
// which the rest of the process reaches it. Master::main turns away a caller without the needed
// rights before it enters TqNetProcess::main, and afterwards holds its thread while a stop is
// still in charge of ending the process. Master::initialize parses the arguments and either ends
// the process itself, for usage, version and check, or fills the command table and returns 0. The
// free helpers keep no state; the members share params_ and the daemon list under their own locks.
const char* const kMasterSource = __FILE__;

Master* Master::theMaster = nullptr;
int Master::background = 1;
int Master::quietmode = 0;
int g_masterStarterFd = -1;

// ---- helpers --------------------------------------------------------------------------

MasterCommandLine parseMasterCommandLine(int argc, char** argv) {
    // Only the first letter after the dash counts, so "-quiet" is taken as "-q", and a lone "-"
    // falls to the usage case. -c, -v and any error return at once, which leaves later words
    // unread but keeps the flags already set.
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
                // A -C as the last word has no value to take: haveC stays false and parsing still
                // succeeds.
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
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the file type is
    // checked on the open descriptor afterwards.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // Asking for no lines succeeds with an empty *out, but only once the file has proved to be a
    // readable regular one.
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
    // maxBytes is tested before each block, so the last block may pass it. A file of 10000 bytes
    // is read as 8192 bytes at offset 1808, then 1808 bytes at offset 0.
    while (start > 0 && static_cast<size_t>(end - start) < maxBytes) {
        size_t n = static_cast<size_t>(std::min<off_t>(start, sizeof buf));
        start -= static_cast<off_t>(n);
        ssize_t r = pread(fd, buf, n, start);
        if (r <= 0) break;
        tail.insert(0, buf, static_cast<size_t>(r));
        ends = 0;
        // The last byte is left out because a final line end closes the last line and does not
        // prove another one before it. For 2 lines, "x\na\nb\n" counts 2 ends: "x" may be cut
        // short and is dropped below, and "a" and "b" remain.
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
            // A last line without a line end gets one, so each piece handed back ends in a
            // newline.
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
        // An empty "PATH=" also counts as a path, so the default is added only when the variable
        // is absent.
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

// Uses lstat, so a symbolic link is judged itself and refused as not regular. A path that cannot
// be examined gives an empty answer, the same as an acceptable file.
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
        // A missing file leaves *why empty, which is how the caller tells "no file" from a
        // refusal, since both answer -1. On success the caller owns the descriptor.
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
    // The timer's action calls back into this object through m_, so it is stopped before the
    // members it uses go away.
    restartTimer_.stop();
    stopFsMonitor();
    std::lock_guard<std::mutex> g(daemonListLock_);
    for (DaemonProcess*& d : daemons_) {
        // Gives up the list's reference; the slot is then cleared so that nothing finds the old
        // pointer in it.
        if (d) d->rel_ref(TQ_FUNC);
        d = nullptr;
    }
    // Another Master may have been constructed since, and its registration must stay.
    if (theMaster == this) theMaster = nullptr;
}

void Master::setProgramPath(const std::string& p) {
    // The base name is what follows the last slash: "/usr/sbin/abc" gives "abc", and a path
    // without a slash is used whole.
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
        // The sleep is outside the lock's block, so the stopping thread can take shuttingLock_
        // between two looks.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return rc;
}

std::string Master::invokerRefusal() {
    const uid_t uid = getuid();
    struct passwd pw, *found = nullptr;
    char buf[4096];
    std::string user;
    // The name is copied because pw points into the local buffer. A failed lookup leaves it empty,
    // and an empty name is refused even if the list holds an empty entry.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) user = found->pw_name;
    std::vector<std::string> admins;
    try {
        if (!config_) config_ = std::make_unique<TqConfig>();
        config_->read();
        admins = tq_split_config_list(TqConfig::clusterValue("TALVO_ADMIN"));
    } catch (TqError* e) {
        // The error is thrown by pointer and must be deleted here. The administrator list is then
        // still empty, so an unreadable configuration refuses the caller.
        delete e;
    }
    if (!user.empty() && std::find(admins.begin(), admins.end(), user) != admins.end()) return "";
    return formatText("Only root or a Talvoren administrator (TALVO_ADMIN) may run the master; %s (uid %d) may not.",
                      user.empty() ? "an unknown user" : user.c_str(), static_cast<int>(uid));
}

int Master::initialize(int argc, char** argv) {
    dprintfx(D_DAEMON, "Entering Master::initialize\n");
    // The name is set before parsing because the usage and version messages print baseName_.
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
            // Keys are checked only when the files could be loaded; both steps report into the
            // same list, printed below.
            if (ConfigFileReader().load(m->configFileList(), &set, &errors)) ConfigKeys(set).check(&errors);
            for (const std::string& e : errors) dprintfx(D_ALWAYS | D_PLAIN, "%s\n", e.c_str());
            clear_dynamic_adapters();
            exit(rc);
            break;
        }
        case MasterCommandLine::RUN: break;
    }
    // Only RUN gets this far, as the other actions have ended the process in the switch.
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
    // A port of 0 or less counts as not set and gives 9616; the lock keeps the test and the value
    // returned from straddling a change made under it.
    return params_.streamPort > 0 ? params_.streamPort : 9616;
}

int Master::netprocessDgramPort() {
    std::lock_guard<std::mutex> g(paramsLock_);
    return params_.dgramPort > 0 ? params_.dgramPort : 9617;
}
