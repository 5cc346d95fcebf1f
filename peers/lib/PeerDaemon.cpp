/*
 * Carries a daemon from its command line to its shutdown and gives received requests their common
 * course. run checks the options before the network process starts; initialize keeps them, config
 * opens the log and the record file and reads the settings, and start opens the listeners, so each
 * step relies on the one before. Values come from the command line first, then from the cluster
 * configuration or the settings file. PeerInbound::do_command admits, decodes, records and answers
 * a request, while the small classes at the end only read their bodies.
 */
#include "peers/lib/PeerDaemon.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "config/TqConfig.h"
#include "tq_build_info.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransProof.h"

namespace {

// Guards g_logFile both while it is opened and while a message is written, since connection
// threads may log at the same time.
std::mutex g_logLock;
FILE* g_logFile = nullptr;

// The log of --log takes every message; a log the configuration names
// (`selectedOnly`) only those that a daemon's log always holds.
void openLog(const std::string& path, bool selectedOnly = false) {
    if (path.empty()) return;
    std::lock_guard<std::mutex> g(g_logLock);
    // The first log that opens stays for the life of the process; a later call changes nothing.
    if (g_logFile) return;
    // Appends to an existing log, and the "e" closes the file in programs this process may
    // execute.
    g_logFile = std::fopen(path.c_str(), "ae");
    if (!g_logFile) {
        std::fprintf(stderr, "Cannot open the log %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    // The sink takes g_logLock for the write, so code that holds that lock must not log through
    // dprintf, or it would wait for itself.
    dprintf_set_sink([selectedOnly](uint64_t mask, const char* text) {
        // D_CATALOG is masked out first, so that this bit cannot by itself get a message into a
        // log that takes only selected ones.
        if (selectedOnly && ((mask & ~D_CATALOG) & (D_ALWAYS_MASK | D_SEVERE)) == 0) return;
        std::lock_guard<std::mutex> g(g_logLock);
        if (!g_logFile) return;
        std::fputs(text, g_logFile);
        // Flushed after the message, so that the log is complete up to the last line even if the
        // process is killed.
        std::fflush(g_logFile);
    });
}

} // namespace

PeerDaemon::PeerDaemon(int kind, std::string program, std::vector<PeerListenerSpec> listeners, PeerOptionSet optionSet)
    : TqNetProcess(kind),
      program_(std::move(program)),
      listenerSpecs_(std::move(listeners)),
      optionSet_(std::move(optionSet)) {
    // Reads the member, not the parameter, whose text has been moved away by now.
    dprintf_set_command(program_.c_str());
    // Every mode of a stand-in (its scripts too) speaks as a daemon: with
    // the cluster key when it can be read.
    loadClusterKey(nullptr);
}

PeerDaemon::~PeerDaemon() {
    // Connection threads use this object until they end.
    shutdown();
}

// Null when there is no process object or it is of another class; the request handlers test for
// that before they use it.
PeerDaemon* PeerDaemon::current() { return dynamic_cast<PeerDaemon*>(TqNetProcess::theTqNetProcess); }

std::string PeerDaemon::peerName(Machine* peer) { return peer ? std::string(peer->name().c_str()) : "unknown"; }

// The options are parsed here for their errors and for the version request, both of which end the
// program before any network set-up. This copy is then dropped, and initialize parses again to
// fill opts_.
int PeerDaemon::run(int argc, char** argv) {
    PeerOptions o;
    std::string err = parsePeerOptions(argc, argv, optionSet_, &o);
    if (!err.empty()) {
        std::fprintf(stderr, "%s: %s\n", program_.c_str(), err.c_str());
        return 2;
    }
    if (o.version) {
        printVersion(program_.c_str());
        return 0;
    }
    return TqNetProcess::main(argc, argv);
}

int PeerDaemon::initialize(int argc, char** argv) {
    PeerOptions o;
    std::string err = parsePeerOptions(argc, argv, optionSet_, &o);
    if (!err.empty()) {
        std::fprintf(stderr, "%s: %s\n", program_.c_str(), err.c_str());
        return 2;
    }
    // Assigned only after a parse without errors, so opts_ never holds half of a command line.
    opts_ = o;
    return TqNetProcess::initialize(argc, argv);
}

std::map<std::string, std::string> PeerDaemon::clusterSettings() {
    std::map<std::string, std::string> s;
    TqConfig cfg;
    // An unreadable configuration gives an empty map rather than an error, and the daemon goes on
    // with its options, settings file and defaults.
    if (cfg.readLogged(program_.c_str()) != 0) return s;
    configurationSettings(cfg, &s);
    return s;
}

void PeerDaemon::configurationSettings(TqConfig&, std::map<std::string, std::string>* s) {
    // Without a prefix nothing is taken from the cluster configuration, the listener ports
    // included.
    if (configPrefix_.empty()) return;
    // The prefix is dropped on storing: with the prefix X, the value of X_LOG is kept as LOG,
    // while ports keep their full keyword. Empty values are not stored, so a lookup that finds a
    // key has a value.
    for (const char* key : {"AUTONOMOUS", "RECORD", "LOG"}) {
        std::string v = TqConfig::clusterValue(configPrefix_ + "_" + key);
        if (!v.empty()) (*s)[key] = v;
    }
    for (const auto& l : listenerSpecs_) {
        std::string v = TqConfig::clusterValue(l.keyword);
        if (!v.empty()) (*s)[l.keyword] = v;
    }
}

// The order matters: the cluster settings may name the log and the record file, and the log is
// opened before the settings are checked so that their errors reach it. A file named on the
// command line wins over the configured one.
int PeerDaemon::config() {
    std::string why;
    bool configuredLog = false;
    if (configuredByCluster()) {
        fromCluster_ = clusterSettings();
        if (opts_.recordFile.empty() && fromCluster_.count("RECORD")) opts_.recordFile = fromCluster_["RECORD"];
        if (opts_.logFile.empty() && fromCluster_.count("LOG")) {
            opts_.logFile = fromCluster_["LOG"];
            configuredLog = true;
        }
    }
    openLog(opts_.logFile, configuredLog);
    if (!recorder_.open(opts_.recordFile, &why)) {
        std::fprintf(stderr, "%s: cannot open the record file %s\n", program_.c_str(), why.c_str());
        return 1;
    }
    if (!rereadSettings(true)) return 1;
    commDirectory_ = opts_.comm;
    return 0;
}

// The default for a daemon with no settings of its own: it accepts whatever it is given.
bool PeerDaemon::applySettings(const std::map<std::string, std::string>&, bool, std::string*) { return true; }

// Gathers the new values in local variables and stores them only at the end, so that a bad value
// leaves the running settings whole. At the start an error also goes to stderr and makes config
// fail.
bool PeerDaemon::rereadSettings(bool start) {
    std::map<std::string, std::string> s;
    std::string why;
    // The cluster configuration is read again at a reread.
    if (configuredByCluster()) {
        // At the start config has just filled fromCluster_, so only a later reread loads it again.
        if (!start) fromCluster_ = clusterSettings();
        s = fromCluster_;
    }
    if (!opts_.configFile.empty() && !readPeerSettings(opts_.configFile, &s, &why)) {
        dprintfx(D_ALWAYS, "%s: %s; the settings stay as they were.\n", program_.c_str(), why.c_str());
        if (start) std::fprintf(stderr, "%s: %s\n", program_.c_str(), why.c_str());
        return false;
    }
    // Begins from the command line at each reread, not from the current state: a SILENT line taken
    // out of the file turns silence off again.
    bool silent = opts_.silent.value_or(false);
    bool drop = opts_.drop.value_or(false);
    auto flag = [&](const char* key, const std::optional<bool>& given, bool* out) {
        auto it = s.find(key);
        // An option given on the command line wins, and the setting is then not even parsed, so a
        // malformed value for it is no error.
        if (given || it == s.end()) return true;
        if (!parsePeerBool(it->second, out)) {
            why = std::string(key) + " = " + it->second + " is not true or false";
            return false;
        }
        return true;
    };
    bool ok = flag("SILENT", opts_.silent, &silent) && flag("DROP", opts_.drop, &drop);
    for (const auto& l : listenerSpecs_) {
        auto it = s.find(l.keyword);
        int p = 0;
        // Only checks the range, so 65536 is refused and 0 passes; p is dropped, and portFor
        // parses the text again when the listener is opened. Once ok is false later ports are not
        // looked at, which keeps the first reason in why.
        if (ok && it != s.end() && (!parsePeerInt(it->second, &p) || p < 0 || p > 65535)) {
            why = l.keyword + " = " + it->second + " is not a port";
            ok = false;
        }
    }
    // Tested on the combined values, so an option and a setting can clash as well as two settings.
    if (ok && silent && drop) {
        why = "SILENT and DROP exclude each other";
        ok = false;
    }
    // The program's own settings come last: nothing is changed unless the
    // whole file is good.
    if (ok) ok = applySettings(s, start, &why);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: %s: %s; the settings stay as they were.\n", program_.c_str(), opts_.configFile.c_str(),
                 why.c_str());
        if (start) std::fprintf(stderr, "%s: %s: %s\n", program_.c_str(), opts_.configFile.c_str(), why.c_str());
        return false;
    }
    settings_file_ = s;
    // Atomic, so connection threads see a change at their next request without a restart.
    silent_.store(silent);
    // Connections are closed at accept by their own acceptors: chosen at start.
    if (start) drop_ = drop;
    // admitted reads allow_ without a lock, so the list is not replaced while connection threads
    // run.
    if (start) allow_ = opts_.allow;
    return true;
}

// The command line comes first, then the setting, then the built-in port. The settings were
// checked before, so a text that does not parse is not expected here and would simply give the
// default.
int PeerDaemon::portFor(const PeerListenerSpec& l) const {
    auto it = opts_.ports.find(l.name);
    if (it != opts_.ports.end()) return it->second;
    auto kt = settings_file_.find(l.keyword);
    int p = 0;
    if (kt != settings_file_.end() && parsePeerInt(kt->second, &p)) return p;
    return l.defaultPort;
}

int PeerDaemon::start() {
    std::lock_guard<std::mutex> g(startLock_);
    // bound_ is filled once listening has begun, so a second call returns at once instead of
    // binding the ports again.
    if (!bound_.empty()) return 0;
    // This and the next two lines bring in the options where config has not done so; after config
    // they change nothing.
    if (drop_ == false && opts_.drop.value_or(false)) drop_ = true;
    if (opts_.silent) silent_.store(*opts_.silent);
    if (allow_.empty()) allow_ = opts_.allow;
    markClusterMembers();
    for (const auto& l : listenerSpecs_) {
        int want = portFor(l);
        int got = -1;
        if (drop_) {
            std::string why;
            int fd = tqsock::listenInet(want, TQ_SOCK_STREAM, &got, &why);
            if (fd < 0) {
                dprintfx(D_ALWAYS, "%s: Cannot listen on stream port %d: %s.\n", program_.c_str(), want, why.c_str());
                got = -1;
            } else {
                dropFds_.push_back(fd);
                // fd is captured by value, since the loop variable is gone long before the thread
                // ends.
                dropThreads_.emplace_back([this, fd] { runDropAcceptor(fd); });
            }
        } else {
            got = startStreamConnectionThread(want);
        }
        if (got <= 0) {
            std::fprintf(stderr, "%s: cannot listen on the %s port %d\n", program_.c_str(), l.name.c_str(), want);
            return 1;
        }
        // Keeps the port really bound, which differs from the one asked for when that was 0.
        bound_[l.name] = got;
        dprintfx(D_ALWAYS, "%s: Listening for the %s on port %d%s.\n", program_.c_str(), l.name.c_str(), got,
                 drop_            ? " (closing every connection)"
                 : silent_.load() ? " (never answering)"
                                  : "");
    }
    // Written last, so whoever waits for the file finds the listeners named in it already open.
    if (!writePortFile()) return 1;
    return 0;
}

int PeerDaemon::boundPort(const std::string& name) const {
    auto it = bound_.find(name);
    return it == bound_.end() ? -1 : it->second;
}

bool PeerDaemon::writePortFile() {
    if (opts_.portFile.empty()) return true;
    // Written under another name and then renamed, so that a reader sees the former file or the
    // complete new one, never a part.
    std::string tmp = opts_.portFile + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& l : listenerSpecs_) out << l.name << ' ' << bound_[l.name] << '\n';
        // The flush brings out write errors such as a full disk before the rename can put a short
        // file in place.
        if (!out.flush()) {
            std::fprintf(stderr, "%s: cannot write %s\n", program_.c_str(), tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), opts_.portFile.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot rename %s: %s\n", program_.c_str(), tmp.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void PeerDaemon::startThreads() {
    if (start() != 0) {
        // This method returns nothing, so a failed start is passed on through exitCode_ and a
        // shutdown.
        exitCode_ = 1;
        shutdown();
    }
}

void PeerDaemon::runDropAcceptor(int fd) {
    while (!stopDrop_.load()) {
        // The wait ends after 100 milliseconds at the latest, so the stop flag is seen soon and
        // shutdown is not held up in its join.
        if (tqsock::waitReadable(fd, 100) != 1 || stopDrop_.load()) continue;
        struct sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        int cfd = accept4(fd, reinterpret_cast<struct sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
        if (cfd < 0) continue;
        ::close(cfd);
        Machine* m = peerMachine(reinterpret_cast<const struct sockaddr*>(&ss), sl);
        // No byte of the connection was read, so there is no command code or name to record: -1
        // and a dash stand in their place.
        recorder_.line("drop", -1, "-", peerName(m), "", "closed");
    }
}

// The acceptors are told to stop and joined before their sockets are closed; closed earlier, a
// descriptor number could be reused while a thread still polls it. A second call finds both lists
// empty.
void PeerDaemon::shutdown() {
    stopDrop_.store(true);
    for (auto& t : dropThreads_)
        if (t.joinable()) t.join();
    dropThreads_.clear();
    for (int fd : dropFds_) ::close(fd);
    dropFds_.clear();
    TqNetProcess::shutdown();
}

// Two separate tests: the proof of being a daemon, asked for only when a stream is passed and this
// process has the cluster key, and then the list of allowed machines.
bool PeerDaemon::admitted(Machine* peer, TqStream* daemonRequest) const {
    if (daemonRequest && tqwire::haveClusterKey() && !tqwire::senderProven(*daemonRequest)) {
        dprintfx(D_ALWAYS, "%s: A request from %s proves no daemon: it is not sealed with the cluster key.\n",
                 program_.c_str(), peerName(peer).c_str());
        return false;
    }
    // An empty list admits any machine, even one that could not be identified. With a list, an
    // unidentified peer is refused.
    if (allow_.empty()) return true;
    if (!peer) return false;
    for (const auto& a : allow_)
        if (Machine::nameCompare(a.c_str(), peer->name().c_str()) == 0) return true;
    return false;
}

// Logged and recorded before the handler acts, so the signal shows even when it ends the daemon.
void PeerDaemon::recordSignal(int sig, const char* name) {
    dprintfx(D_ALWAYS, "%s: Received %s.\n", program_.c_str(), name);
    recorder_.line("sig", sig, name, "-", "", "");
}

void PeerDaemon::handleSigquit() {
    recordSignal(SIGQUIT, "SIGQUIT");
    shutdown();
}

void PeerDaemon::handleSigint() {
    recordSignal(SIGINT, "SIGINT");
    shutdown();
}

void PeerDaemon::handleSigterm() {
    recordSignal(SIGTERM, "SIGTERM");
    shutdown();
}

// Ports, dropping and the allowed machines stay as chosen at the start; silence and the program's
// own settings may change.
void PeerDaemon::handleSighup() {
    recordSignal(SIGHUP, "SIGHUP");
    rereadSettings(false);
}

// ---- requests received ---------------------------------------------------------

void PeerInbound::do_command() {
    PeerDaemon* d = PeerDaemon::current();
    TqStream& s = *stream();
    if (!d) {
        setStatus(0);
        return;
    }
    int code = tqRouteCode(routeFlag());
    const char* entry = tqtrans::currentEntryName();
    std::string name = entry ? entry : "unnamed";
    std::string who = PeerDaemon::peerName(peer());
    // The stream is passed along, so with a cluster key these requests must be sealed, unlike the
    // users' job commands, which hand over only the peer.
    if (!d->admitted(peer(), &s)) {
        s.skiprecord();
        dprintfx(D_ALWAYS, "%s: %s (%d) from %s, which is not admitted; ignored.\n", d->program().c_str(), name.c_str(),
                 code, who.c_str());
        d->recorder().line("in", code, name, who, "", "refused");
        return;
    }
    std::string items;
    // items is filled as the decoding goes on, so after a failure the log may show how far it
    // came.
    if (!decodeItems(s, items)) {
        dprintfx(D_ALWAYS, "%s: Cannot decode %s (%d) from %s after \"%s\"; closing the connection.\n",
                 d->program().c_str(), name.c_str(), code, who.c_str(), items.c_str());
        d->recorder().line("bad", code, name, who, items, "closed");
        setStatus(0);
        return;
    }
    // Tested after decoding, so the record still shows what was asked, while the peer is left
    // waiting.
    if (d->silent()) {
        d->recorder().line("in", code, name, who, items, "silent");
        return;
    }
    // No value means that the command has no answer: nothing is sent, but answered is still
    // called. It is not called for refused, silent or failed requests.
    std::optional<int> answer = answerFor(*d, code);
    if (!answer) {
        d->recorder().line("in", code, name, who, items, "");
        answered(*d);
        return;
    }
    s.encode();
    int v = *answer;
    if (!s.route(v) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot answer %s (%d) to %s.\n", d->program().c_str(), name.c_str(), code, who.c_str());
        d->recorder().line("in", code, name, who, items, "closed");
        setStatus(0);
        return;
    }
    d->recorder().line("in", code, name, who, items, "int:" + std::to_string(v));
    answered(*d);
}

bool PeerEmptyIn::decodeItems(TqStream&, std::string&) { return true; }

bool PeerMachineInfoIn::decodeItems(TqStream& s, std::string& items) {
    string name;
    if (!s.route(name)) return false;
    items = "name=" + PeerRecorder::quote(name.c_str()) + ",ints=[";
    // The numbers run to the end of the record: a read there fails without
    // waiting for more.
    int n = 0, v = 0;
    while (s.route(v)) {
        // Limits what one record can add to the text; a longer list counts as a decoding failure.
        if (++n > kMaxInts) return false;
        if (n > 1) items += ',';
        items += std::to_string(v);
    }
    items += "]";
    // The loop ends in the same way at the end of the record and on a broken connection, and only
    // this test tells them apart.
    return !s.connection_lost();
}

bool PeerOneStringIn::decodeItems(TqStream& s, std::string& items) {
    string text;
    if (!s.route(text)) return false;
    items = "cm=" + PeerRecorder::quote(text.c_str());
    return true;
}

// Reads the body as four-byte integers just to measure it: three of them give bytes=12. The values
// are thrown away.
bool PeerSkippedBodyIn::decodeItems(TqStream& s, std::string& items) {
    int n = 0, v = 0;
    while (s.route(v))
        if (++n > kMaxWords) return false;
    items = "bytes=" + std::to_string(4 * n);
    return !s.connection_lost();
}

bool peerReadStepReport(TqStream& s, std::string& items, std::string* stepId, int* dispatchTime) {
    string id;
    int dispatch = 0;
    // Both fields must be read before anything is handed out, so on failure items and the caller's
    // variables are untouched. Either pointer may be null.
    if (!s.route(id) || !s.route(dispatch)) return false;
    items = "step=" + PeerRecorder::quote(id.c_str()) + ",dispatch=" + std::to_string(dispatch);
    if (stepId) *stepId = id.c_str();
    if (dispatchTime) *dispatchTime = dispatch;
    return true;
}
