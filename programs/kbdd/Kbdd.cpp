/*
 * Each tick of the timer runs one poll: KbddLinux compares the display's idle time with the
 * polling interval, and a shorter idle time puts one event without a body on the startd's queue.
 * While the display is not ready, KbddLinux counts polls instead and retries the set-up on a
 * schedule. The interval is both the timer's period and the threshold, so one setting moves both.
 * Start-up creates the platform object before the parameters are applied to it; SIGHUP applies
 * them again but keeps that object and the queue.
 */
#include "programs/kbdd/Kbdd.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "thread/Semaphore.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/UnixSocketNames.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr uint64_t kLogFlags = D_ALWAYS;

// KBDD_DEBUG: category names or numbers, blank- or comma-separated.
uint64_t parseKbddDebugFlags(const std::string& text) {
    static constexpr TqDebugName kNames[] = {
        {"D_ALWAYS", D_ALWAYS},
        {"D_LOCKING", D_LOCK},
        {"D_KBDD", D_DAEMON},
        {"D_FULLDEBUG", D_LOCK | D_STREAM | D_DAEMON},
    };
    return tq_parse_debug_flags(text, kNames);
}

// Gives up the calling thread's shared configuration hold for a scope (the
// display calls may block) and takes it back.
class ConfigSharedGap {
public:
    // The hold is looked up once and remembered, so the destructor takes back only what was given
    // up here; a thread without a shared hold passes through untouched.
    explicit ConfigSharedGap(const char* fn) : fn_(fn), held_(SemaphoreConfig::global().my_shared() > 0) {
        if (held_) SemaphoreConfig::global().v(fn_);
    }
    ~ConfigSharedGap() {
        if (held_) SemaphoreConfig::global().pr(fn_);
    }
    ConfigSharedGap(const ConfigSharedGap&) = delete;
    ConfigSharedGap& operator=(const ConfigSharedGap&) = delete;

private:
    const char* fn_;
    bool held_;
};

} // namespace

// Integers are looked up with default 0, so unset, 0 and negative values meet in one test:
// POLLING_FREQUENCY -3 gives 5, while 7 stays 7. With LOG as /l and no KBDD_LOG, the log file is
// /l/KbdLog.
KbddParams readKbddParams(const std::function<std::string(const std::string&)>& get) {
    KbddParams p;
    p.comm = tq_lookup_path(get, "COMM", TQ_DEFAULT_COMM);
    const std::string logDir = tq_lookup_path(get, "LOG", TQ_DEFAULT_LOG);
    p.logFile = tq_lookup_path(get, "KBDD_LOG", logDir + "/KbdLog");
    int maxLog = tq_lookup_int(get, "MAX_KBDD_LOG", 0);
    p.maxLogBytes = maxLog > 0 ? maxLog : 0;
    p.truncateOnOpen = tq_lookup_bool(get, "KBDD_TRUNC_LOG_ON_OPEN");
    p.debugFlags = parseKbddDebugFlags(get("KBDD_DEBUG"));
    // 0 or below counts as not set.
    int freq = tq_lookup_int(get, "POLLING_FREQUENCY", 0);
    p.pollingFrequency = freq > 0 ? freq : 5;
    int polls = tq_lookup_int(get, "POLLS_PER_UPDATE", 0);
    p.pollsPerUpdate = polls > 0 ? polls : 24;
    return p;
}

// ---- the platform part -------------------------------------------------------------

void KbddLinux::init_x_kbdd(int pollsPerUpdate) {
    pollsPerUpdate_ = pollsPerUpdate > 0 ? pollsPerUpdate : 24;
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", pollsPerUpdate_);
}

// pollCount_ moves only while the display is not ready, and set-up is tried when it is 0. With 24
// polls per update that is poll 1, 25 and 49. The successful set-up poll is counted too, so after
// a later query failure the remaining polls of the round pass before the next attempt.
bool KbddLinux::checkKeyboard(int pollingIntervalMs) {
    static const char* fn = TQ_FUNC;
    if (!ready_) {
        if (pollCount_ == 0) {
            ConfigSharedGap gap(fn);
            init_x_screen_saver_ext();
        }
        // The >= also covers a limit lowered by a reread: a count of 20 with a new limit of 3
        // wraps at the next poll.
        if (++pollCount_ >= pollsPerUpdate_) pollCount_ = 0;
        // A set-up that has just succeeded falls through, so the same poll can already report
        // input.
        if (!ready_) return false;
    }
    bool input;
    {
        ConfigSharedGap gap(fn);
        input = active(pollingIntervalMs);
    }
    if (input) dprintfx(D_DAEMON, "Not idle\n");
    return input;
}

void KbddLinux::init_x_screen_saver_ext() {
    ++attempts_;
    dprintfx(D_ALWAYS, "Attempting to connect to X server on '%s'\n", kKbddDisplay);
    IdleProvider::Open r = provider_ ? provider_->open(kKbddDisplay) : IdleProvider::Open::NO_DISPLAY;
    if (r == IdleProvider::Open::NO_DISPLAY) {
        dprintfx(D_ALWAYS, "Connection failed on '%s'\n", kKbddDisplay);
        dprintfx(D_ALWAYS, "Could not open display\n");
        return;
    }
    if (r == IdleProvider::Open::NO_RECORD) {
        dprintfx(D_ALWAYS, "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
        return;
    }
    ready_ = true;
}

bool KbddLinux::active(int pollingIntervalMs) {
    idle_ = 0x7fffffff;
    long ms = 0;
    if (provider_ && provider_->idleMs(&ms)) {
        idle_ = ms;
        dprintfx(D_DAEMON, "screen saver idle time = %d seconds\n", static_cast<int>(idle_ / 1000));
    } else {
        std::fputs("Display DOES NOT supports ScreenSaverExtension\n", stdout);
        std::fflush(stdout);
        idle_ = 0x7fffffff;
        ready_ = false;
    }
    // The comparison is strict: at an interval of 5000, an idle time of 4999 ms counts as input
    // and 5000 does not. After a failed query idle_ is 0x7fffffff, so no event is sent.
    return idle_ < pollingIntervalMs;
}

// ---- the keyboard event ---------------------------------------------------------------

void XEventCommand::do_command() {
    TqStream* s = stream();
    // With no body to encode, closing the record is the whole job; a missing stream or a failed
    // close gives status 0.
    setStatus(s && tqwire::endRecord(*s) ? 1 : 0);
}

void KeyboardTimer::IntervalAction() { owner_->poll(); }

// ---- the daemon -------------------------------------------------------------------------

Kbdd* Kbdd::theKbdd = nullptr;

Kbdd::Kbdd(ProviderFactory factory) : TqNetProcess(1), factory_(std::move(factory)), timer_(this) { theKbdd = this; }

Kbdd::~Kbdd() {
    // Stopped first, because a poll uses the queue released below.
    timer_.stop();
    // The queue traces its own reference count and goes at 0.
    if (startdQueue_) startdQueue_->rel_ref(TQ_FUNC);
    startdQueue_ = nullptr;
    if (theKbdd == this) theKbdd = nullptr;
}

int Kbdd::initialize(int argc, char** argv) {
    int rc = TqNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    // The master starts the daemon with "-f", "-c COMM" and "-C value".
    return readDaemonOptions(argc, argv);
}

// On a failed read params_ keeps its former values, and init_params goes on with those.
int Kbdd::readParams() {
    if (paramsFixed_) return 0;
    static TqConfig* config = nullptr;
    if (!config) config = new TqConfig();
    if (config->readLogged(myName()) != 0) return -1;
    params_ = readKbddParams([](const std::string& k) { return TqConfig::clusterValue(k); });
    return 0;
}

void Kbdd::setParams(const KbddParams& p) {
    params_ = p;
    paramsFixed_ = true;
}

void Kbdd::openLog() {
    if (paramsFixed_ || params_.logFile.empty()) return;
    // The file is opened again only when its name changes; openedLog_ is set only on success, so a
    // failed open is tried again at the next call.
    if (params_.logFile != openedLog_ &&
        tq_open_default_log(myName(), params_.logFile, params_.maxLogBytes, params_.truncateOnOpen, kLogFlags))
        openedLog_ = params_.logFile;
    if (!openedLog_.empty())
        if (Printer* p = Printer::defPrinter()) p->set_debug_flags(params_.debugFlags);
}

int Kbdd::config() {
    if (readParams() != 0) {
        std::fprintf(stderr, "%s: not started; the configuration cannot be read.\n", myName());
        return 1;
    }
    startUp();
    return 0;
}

void Kbdd::startUp() {
    // The COMM directory of "-c" wins over the configuration's.
    if (settings().commDirectory.empty()) settings().commDirectory = params_.comm;
    openLog();
    init_platform();
    init_params();
    if (!startdQueue_) {
        startdPath_ = settings().commDirectory + "/" + StartdUnixDgramFileName;
        // The queue starts with the one reference the daemon holds.
        startdQueue_ = new MachineQueue(startdPath_.c_str(), TQ_SOCK_DGRAM);
    }
    const char* stars = "**************************************************\n";
    dprintfx(D_ALWAYS, "%s", stars);
    dprintfx(D_ALWAYS, "***          TALVO_KBDD STARTING UP          ***\n");
    dprintfx(D_ALWAYS, "%s", stars);
    dprintfx(D_ALWAYS, "\n");
}

void Kbdd::init_platform() { platform_ = std::make_unique<KbddLinux>(factory_ ? factory_() : nullptr); }

void Kbdd::init_params() {
    if (!paramsFixed_ && readParams() == 0) openLog();
    platform_->init_x_kbdd(params_.pollsPerUpdate);
    init_wakeup_timers();
}

void Kbdd::init_wakeup_timers() {
    pollingFrequency_.store(params_.pollingFrequency > 0 ? params_.pollingFrequency : 5);
    pollingInterval_.store(pollingFrequency_.load() * 1000);
    // The misspelling is the log's own: scripts look for it.
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", pollingInterval_.load() / 1000);
    timer_.update_interval(pollingInterval_.load());
}

void Kbdd::poll() {
    check_orphan();
    if (platform_ && platform_->checkKeyboard(pollingInterval_.load())) update_startd();
}

void Kbdd::update_startd() {
    if (!startdQueue_) return;
    auto* tx = new XEventCommand();
    tx->setKinds(kKbddSenderKind, TQ_KIND_STARTD);
    // On 1 the event is left to the queue and not touched again here; otherwise the reference from
    // its creation is dropped below. sent_ counts events queued, not delivered, so it also grows
    // when no startd listens.
    if (startdQueue_->enQueue(tx) == 1) {
        sent_.fetch_add(1);
        return;
    }
    tx->rel_ref(TQ_FUNC);
}

void Kbdd::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    // SIGPIPE is ignored by the main sequence.
}

void Kbdd::exitOnSignal(const char* name) {
    dprintfx(D_ALWAYS, "Received %s. Exiting Keybdd.\n", name);
    // Written out before the shutdown starts, so the log keeps the reason for the exit.
    tq_log_flush();
    // No poll runs past this point; the main sequence then returns 0.
    timer_.stop();
    shutdown();
}

void Kbdd::handleSigterm() { exitOnSignal("SIGTERM"); }
void Kbdd::handleSigquit() { exitOnSignal("SIGQUIT"); }
void Kbdd::handleSigint() { exitOnSignal("SIGINT"); }

void Kbdd::handleSighup() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_ALWAYS, "SIGHUP received: rereading config files.\n");
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    cfg.p(fn);
    // Runs between p and v because it rereads the configuration and replaces params_. The queue's
    // path stays, so a changed COMM has no effect on it until a restart.
    init_params();
    cfg.v(fn);
}
