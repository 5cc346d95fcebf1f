/*
 * Gives a daemon its common life: main loads the cluster key, blocks the signals, runs the
 * initialize and config hooks, opens the listeners and stays in the signal loop until requestStop.
 * Listeners run on their own threads; a stream connection passes an address check and the pool's
 * admission before serveRequest reads a request and calls its command table driver, while a
 * datagram is served on the listener's thread. Outbound transactions go through the queue of a
 * machine or a Unix path. listenLock_, clusterLock_, endpointLock_ and unixQueueLock_ guard
 * separate state. shutdown closes the listeners first, then the pool, then the connections still
 * being vetted.
 */
#include "tqrapi/netproc/TqNetProcess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "config/ConfigKeywords.h"
#include "config/TqPaths.h"
#include "tq_build_info.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/security/ClusterKeys.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/process/SignalThread.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

// Set by the constructor to the newest object. The destructor clears it only if it still points to
// the object being destroyed, so the end of an older object leaves a newer one in place.
TqNetProcess* TqNetProcess::theTqNetProcess = nullptr;
TqConfig* TqNetProcess::theConfig = nullptr;

namespace {

// Holds the latest signal, 0 for none. A second signal before takeRecordedSignal is called
// overwrites the first, so the program learns that a signal came, not how many.
std::atomic<int> g_recordedSignal{0};

// Runs in signal context, where little is allowed, so it stores the number and leaves the work to
// whoever calls takeRecordedSignal. registerSignal installs it in single-threaded programs.
extern "C" void recordSignal(int sig) { g_recordedSignal.store(sig); }

const char* kindName(SocketType t) { return t == TQ_SOCK_DGRAM ? "datagram" : "stream"; }

// The numeric form of an address, an IPv4 peer of a dual-stack socket in
// its IPv4 form; empty for anything else.
std::string numericAddress(const struct sockaddr* addr) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (!addr) return std::string();
    if (addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
    } else if (addr->sa_family == AF_INET6) {
        const struct in6_addr& a = reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
        else
            inet_ntop(AF_INET6, &a, buf, sizeof buf);
    }
    return buf;
}

// Groups of the connection cap.
constexpr int kNetworkGroup = 0;
// The group numbers also index capLogged_, so a full network group and a full Unix group are
// logged independently.
constexpr int kUnixGroup = 1;

} // namespace

// ---- NetProcess -----------------------------------------------------------------

NetProcess::~NetProcess() = default;

int NetProcess::main(int, char**) { return 0; }

void NetProcess::listen() {}

const char* NetProcess::netprocessUnixPath() { return nullptr; }

const char* NetProcess::netprocessUnixDgramPath() { return nullptr; }

void NetProcess::handleOpenReturn(int) {}

// ---- TqNetProcess ---------------------------------------------------------------

TqNetProcess::TqNetProcess(int kind) : kind_(kind) {
    theTqNetProcess = this;
    // The entry lies in storage that the next passwd lookup may overwrite, so the name is copied
    // at once. The effective user counts, and a user without a passwd entry leaves the name unset.
    if (struct passwd* pw = getpwuid(geteuid())) userName_ = pw->pw_name;
}

// The order matters: shutdown stops the sources of new work and sets vetStop_, and poolSeen_ is
// cleared before the pool goes, so that a later call of the count methods finds null and answers
// 0.
TqNetProcess::~TqNetProcess() {
    shutdown();
    poolSeen_.store(nullptr);
    pool_.reset();
    // vetLoop ends once vetStop_ is set and its queue is empty, both done by shutdown; without
    // them this join would not return. A std::thread destroyed while joinable would terminate the
    // process.
    if (vetter_.joinable()) vetter_.join();
    std::vector<std::pair<std::pair<std::string, int>, MachineQueue*>> queues;
    {
        std::lock_guard<std::mutex> g(unixQueueLock_);
        // The list is taken out under the lock and the references are dropped after it, so rel_ref
        // runs without unixQueueLock_ held.
        queues.swap(unixQueues_);
    }
    for (auto& q : queues) q.second->rel_ref(TQ_METHOD);
    if (theTqNetProcess == this) theTqNetProcess = nullptr;
}

void TqNetProcess::printVersion(const char* name) {
    Printer* out = new Printer(new PrinterToStdout(), 1);
    // The default printer in place, if any, is kept alive and put back.
    Printer* previous = Printer::refDefault();
    Printer::setDefPrinter(out);
    dprintfx(D_ALWAYS | D_CATALOG, 1, 1, TQ_VERSION_FORMAT, name, TQ_RELEASE, TQ_BUILD_LEVEL, TQ_BUILD_DATE,
             TQ_BUILD_SYSTEM, TQ_PROTOCOL_VERSION);
    Printer::setDefPrinter(previous);
    if (previous != nullptr) previous->rel_ref(TQ_METHOD);
    std::fflush(stdout);
}

// Returns false with the reason in *why, which may be null, when the key cannot be read; then no
// key is installed here. Trailing full stops and newlines are cut because the reason is later set
// inside a sentence: "no such file.\n" becomes "no such file".
bool TqNetProcess::loadClusterKey(std::string* why) {
    const std::string dir = tq_fixed_path(TQ_CLUSTER_SECURITY_DIR);
    TqClusterKey key;
    TqError* err = nullptr;
    if (tq_read_cluster_key(dir.c_str(), &key, &err) != 0) {
        if (why) {
            *why = err ? err->text().c_str() : "the cluster key could not be read";
            while (!why->empty() && (why->back() == '\n' || why->back() == '.')) why->pop_back();
        }
        // The error object belongs to this method after a failed read. Its text has been copied by
        // now, and deleting a null pointer does nothing.
        delete err;
        return false;
    }
    tqwire::installClusterKey(key.bytes());
    return true;
}

// Returns 0 after "-v", the first non-zero result of initialize or config, or the exit code of the
// signal loop. The listeners start after both hooks have succeeded, because the ports and socket
// names are taken from the settings at that moment.
int TqNetProcess::main(int argc, char** argv) {
    // "-v" as the first argument: the version line, nothing started (the
    // master's version report runs every daemon so).
    if (argc > 1 && argv[1] != nullptr && std::strcmp(argv[1], "-v") == 0) {
        printVersion(myName());
        return 0;
    }
    // The key first, while nothing else runs; what went wrong is logged
    // once the log is open (with the first listener).
    if (!loadClusterKey(&keyProblem_) && keyProblem_.empty()) keyProblem_ = "unknown reason";
    // Every thread made from here on inherits the blocked signals; the
    // main thread takes them on the signal thread once the threads run.
    SignalThread::blockAllSignals();
    // A write to a connection whose peer has gone then fails with EPIPE, which the writer can
    // handle, instead of ending the whole daemon.
    signal(SIGPIPE, SIG_IGN);

    int rc = initialize(argc, argv);
    if (rc != 0) return rc;
    rc = config();
    if (rc != 0) return rc;
    set_sigs();
    // The flag brackets the opening of the listeners. Within it listenerFailed may end the
    // process; a listener that fails later is recorded and the daemon goes on.
    startingUp_.store(true);
    startThreads();
    startingUp_.store(false);
    return signalLoop();
}

// Finds out by binding the port and closing it again, so true means that the bind failed for
// whatever reason, not just that the port is in use. The answer holds for that moment;
// startListeners binds anew.
bool TqNetProcess::streamPortTaken() {
    {
        std::lock_guard<std::mutex> g(listenLock_);
        // Once this process has listeners, the port may be its own and a trial bind would fail
        // against itself, so no trial is made.
        if (!listeners_.empty()) return false;
    }
    const int port = netprocessStreamPort();
    if (port <= 0) return false;
    std::string why;
    int bound = 0;
    const int fd = tqsock::listenInet(port, TQ_SOCK_STREAM, &bound, &why);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    dprintfx(D_ALWAYS, "%s: Not started: cannot listen on stream port %d: %s.\n", myName(), port, why.c_str());
    std::fprintf(stderr, "%s: Not started: cannot listen on stream port %d: %s.\n", myName(), port, why.c_str());
    return true;
}

std::string TqNetProcess::listenFailureReason() {
    std::lock_guard<std::mutex> g(listenLock_);
    return listenFailure_;
}

void TqNetProcess::listenerFailed(const std::string& reason) {
    {
        std::lock_guard<std::mutex> g(listenLock_);
        // The first failure is kept, since listenFailureReason should tell what started the
        // trouble rather than what followed from it.
        if (listenFailure_.empty()) listenFailure_ = reason;
    }
    // Set before the return below, also when the process goes on: startListeners reads it after an
    // open to decide whether to open the next socket.
    listenFailed_.store(true);
    if (!startingUp_.load() || !exitOnListenFailure_) return;
    // Another process holds the port: this daemon must not go on beside it
    // (write into its log, take requests meant for it, or tell its peers
    // that it started), so it ends here, before anything more is started.
    dprintfx(D_ALWAYS, "%s: Not started: %s.\n", myName(), reason.c_str());
    std::fprintf(stderr, "%s: Not started: %s.\n", myName(), reason.c_str());
    // _exit runs no destructors and no exit handlers and leaves stdio buffers unwritten, so the
    // open output streams are flushed by hand first.
    std::fflush(nullptr);
    _exit(1);
}

// ranSignalLoop_ is stored before stopLoop_ is read, while requestStop stores stopLoop_ before it
// reads ranSignalLoop_. Whichever thread comes first, at least one side sees the other, so a stop
// requested around the start of the loop is not lost. Keep both orders.
int TqNetProcess::signalLoop() {
    ranSignalLoop_.store(true);
    if (!stopLoop_.load()) SignalThread::instance().run();
    return exitCode_;
}

void TqNetProcess::dispatchSignal(int sig) {
    // The hooks run on the signal thread, with no global control hold and
    // no configuration hold.
    switch (sig) {
        case SIGTERM:
            // SIGTERM alone is dropped while a shutdown runs; the other signals still reach their
            // hooks. A subclass hook for SIGTERM therefore need not expect to run during shutdown.
            if (shuttingDown_.load()) {
                dprintfx(D_ALWAYS, "%s: SIGTERM received during shutdown; ignored.\n", myName());
                break;
            }
            handleSigterm();
            break;
        case SIGINT: handleSigint(); break;
        case SIGQUIT: handleSigquit(); break;
        case SIGHUP: handleSighup(); break;
        case SIGUSR1: handleSigusr1(); break;
        case SIGUSR2: handleSigusr2(); break;
        case SIGTSTP: handleSigtstp(); break;
        case SIGCONT: handleSigcont(); break;
        case SIGPIPE: handleSigpipe(); break;
        default: break;
    }
}

void TqNetProcess::requestStop() {
    stopLoop_.store(true);
    // Before signalLoop has been entered the flag alone is enough: signalLoop then skips run() and
    // returns exitCode_ at once.
    if (ranSignalLoop_.load()) SignalThread::instance().stop();
}

// A single-threaded program gets a plain handler that records the number; a daemon hands the
// signal to the signal thread, which calls dispatchSignal. The callback captures this, so the
// object must outlive its registration.
void TqNetProcess::registerSignal(int sig) {
    if (single_) {
        struct sigaction sa;
        // The zeroed flags leave out SA_RESTART, so a blocking call may return with EINTR when the
        // signal comes, which gives the program a chance to look at takeRecordedSignal.
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = recordSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
        return;
    }
    SignalThread::instance().registerSignal(sig, [this](int s) { dispatchSignal(s); });
}

// The cluster's machines are marked before a listener can accept, because vetLoop decides by
// isClusterMember; an early peer from the cluster could otherwise be refused.
void TqNetProcess::startThreads() {
    markClusterMembers();
    startListeners();
}

// Hides the library function inside the class: an unqualified exit in a method, as in
// check_orphan, comes here and shuts the daemon down before the process ends.
void TqNetProcess::exit(int code) {
    shutdown();
    std::exit(code);
}

int TqNetProcess::initialize(int, char**) {
    initCommandTable();
    return 0;
}

int TqNetProcess::config() { return 0; }

// Accepts -f, which notes the parent for check_orphan, -c with the COMM directory, and -C, whose
// value is skipped. A -c or -C without a value after it falls through to the unknown argument
// message and returns 2. Options read before the bad one have already taken effect.
int TqNetProcess::readDaemonOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-f") {
            masterParent_ = getppid();
            continue;
        }
        if ((a == "-c" || a == "-C") && i + 1 < argc) {
            if (a == "-c") settings_.commDirectory = argv[i + 1];
            ++i;
            continue;
        }
        fprintf(stderr, "%s: unknown argument \"%s\".\nusage: %s [-f] [-c COMM] [-C value]\n", myName(), a.c_str(),
                myName());
        return 2;
    }
    return 0;
}

int TqNetProcess::check_orphan() {
    // A value of 0 or 1 names no master to watch: -f was not given, or the parent was already
    // process 1 when it was read.
    if (masterParent_ <= 1) return 0;
    // The kernel gives a child a new parent when its own ends, so a changed parent id shows that
    // the master has gone. The id is compared instead of tested for 1, since the new parent can be
    // another process.
    const pid_t now = getppid();
    if (now == masterParent_) return 0;
    dprintfx(D_ALWAYS, "%s: The master (process %d) that started this daemon has gone (parent is now %d); exiting.\n",
             myName(), static_cast<int>(masterParent_), static_cast<int>(now));
    exit(1);
    return 1;
}

// SIGTSTP, SIGCONT and SIGPIPE have hooks in dispatchSignal but are not registered here; a daemon
// that wants them must call registerSignal itself.
void TqNetProcess::set_sigs() {
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) registerSignal(s);
}

void TqNetProcess::usage() {}

const char* TqNetProcess::netprocessService() {
    return settings_.streamService.empty() ? nullptr : settings_.streamService.c_str();
}

// With ephemeral ports 0 asks the kernel for a free port at bind time; with fixed ports 0 or less
// means that there is no stream port. Callers must look at ephemeralPorts to tell the two apart.
int TqNetProcess::netprocessStreamPort() {
    if (settings_.ephemeralPorts) return 0;
    return resolvePort(settings_.streamPort, settings_.streamService.c_str(), settings_.defaultStreamPort,
                       TQ_SOCK_STREAM);
}

int TqNetProcess::netprocessDgramPort() {
    // Ephemeral ports need a third answer: 0 for a free port if a datagram port, service or
    // default is set, and -1 if the daemon has no datagram side at all, so that startListeners
    // opens none.
    if (settings_.ephemeralPorts)
        return settings_.defaultDgramPort != 0 || settings_.dgramPort != 0 || !settings_.dgramService.empty() ? 0 : -1;
    return resolvePort(settings_.dgramPort, settings_.dgramService.c_str(), settings_.defaultDgramPort, TQ_SOCK_DGRAM);
}

const char* TqNetProcess::netprocessUnixPath() {
    return settings_.unixStreamName.empty() ? nullptr : settings_.unixStreamName.c_str();
}

const char* TqNetProcess::netprocessUnixDgramPath() {
    return settings_.unixDgramName.empty() ? nullptr : settings_.unixDgramName.c_str();
}

const char* TqNetProcess::myName() { return "TqNetProcess"; }

const char* TqNetProcess::myDebugName() { return "tqnetprocess_debug"; }

void TqNetProcess::initCommandTable() {}

int TqNetProcess::queueRegionalManager(OutboundTransAction* tx) {
    return queueTo(settings_.regionalManager, TQ_KIND_REGMGR, tx);
}

int TqNetProcess::queueNegotiator(OutboundTransAction* tx) { return queueTo(settings_.negotiator, TQ_KIND_CM, tx); }

int TqNetProcess::queueCollector(OutboundTransAction* tx) { return queueTo(settings_.collector, TQ_KIND_CM, tx); }

int TqNetProcess::queueResourceManager(OutboundTransAction* tx) {
    return queueTo(settings_.resourceManager, TQ_KIND_RESMGR, tx);
}

int TqNetProcess::transactionOrigin() { return 0; }

void TqNetProcess::regmgrRecovery(string, int) {}

void TqNetProcess::resdRecovery(string, int) {}

int TqNetProcess::statusUpdateAck(int value, Step*) { return value; }

string TqNetProcess::getProcessUidName() { return string(userName_.c_str()); }

string TqNetProcess::commDirectory() {
    // The first non-empty value is kept, so a later change of the setting has no effect on the
    // paths in use. While the value is still empty, the setting is read again on the next call.
    if (commDirectory_.empty()) commDirectory_ = settings_.commDirectory;
    return string(commDirectory_.c_str());
}

void TqNetProcess::adapterFailure(TqSwitchAdapter*) {}
void TqNetProcess::adapterRecovery(TqSwitchAdapter*) {}
void TqNetProcess::set_reconfig_adapters() {}
int TqNetProcess::get_reconfig_adapters() { return 0; }
void TqNetProcess::clear_reconfig_adapters() {}
void TqNetProcess::set_dynamic_adapters() {}
int TqNetProcess::get_dynamic_adapters() { return 0; }
void TqNetProcess::clear_dynamic_adapters() {}

// The default answer to the three ending signals is the same: shutdown, whose last step lets
// signalLoop return and main hand back exitCode_.
void TqNetProcess::handleSigquit() { shutdown(); }
void TqNetProcess::handleSigint() { shutdown(); }
void TqNetProcess::handleSigterm() { shutdown(); }
void TqNetProcess::handleSighup() {}
void TqNetProcess::handleSigtstp() {}
void TqNetProcess::handleSigusr1() {}
void TqNetProcess::handleSigusr2() {}
void TqNetProcess::handleSigcont() {}
void TqNetProcess::handleSigpipe() {}

// ---- ports ------------------------------------------------------------------------

int TqNetProcess::getServicePort(const char* service, SocketType type) {
    return Machine::getServicePort(service, type);
}

// The first positive value wins, in the order configured port, service lookup, default. With 0
// configured, a service entry of 7100 and a default of 7200 the result is 7100; without the entry
// it is 7200. The default is returned unchecked, so the result may be 0 or negative.
int TqNetProcess::resolvePort(int configured, const char* service, int defaultPort, SocketType type) {
    if (configured > 0) return configured;
    int p = getServicePort(service, type);
    if (p > 0) return p;
    return defaultPort;
}

// ---- peers ------------------------------------------------------------------------

Machine* TqNetProcess::localMachine() {
    std::string name = settings_.localHostName.empty() ? tqsock::localHostName() : settings_.localHostName;
    Machine* m = Machine::get_machine(name.c_str());
    // This machine counts as a member even when the configured list leaves it out, so a request
    // from a local process is not taken for an outsider's.
    if (m) m->setClusterMember(true);
    return m;
}

void TqNetProcess::markClusterMembers() {
    for (const std::string& n : settings_.clusterMachines)
        if (Machine* m = Machine::get_machine(n.c_str())) m->setClusterMember(true);
    // Called for the marking it does; the machine it returns is not needed here.
    localMachine();
}

Machine* TqNetProcess::peerMachine(const struct sockaddr* addr, socklen_t len) {
    // No address, a Unix socket and the loopback address all stand for a process on this machine
    // and need no lookup. Any other address is turned into a name, which can block for as long as
    // the resolver takes.
    if (!addr || addr->sa_family == AF_UNIX || tqsock::isLoopback(addr)) return localMachine();
    std::string name = tqsock::peerHostName(addr, len);
    // Null means that the address has no name. Callers must expect it: serveRequest goes on with
    // an unknown peer, vetLoop refuses the connection.
    if (name.empty()) return nullptr;
    Machine* m = Machine::get_machine(name.c_str());
    // Without a list of the cluster's machines every peer counts as one.
    if (m && settings_.clusterMachines.empty()) m->setClusterMember(true);
    return m;
}

// ---- queues -----------------------------------------------------------------------

void TqNetProcess::cmChange(const std::string& host) {
    // The hosts can move while other threads queue transactions, so the strings are written and
    // read under endpointLock_. Negotiator and collector get their host in one hold, so a reader
    // holding the lock does not find just one of them moved.
    std::lock_guard<std::mutex> g(endpointLock_);
    settings_.negotiator.host = host;
    settings_.collector.host = host;
}

void TqNetProcess::resdChange(const std::string& host) {
    std::lock_guard<std::mutex> g(endpointLock_);
    settings_.resourceManager.host = host;
}

void TqNetProcess::regmgrChange(const std::string& host) {
    std::lock_guard<std::mutex> g(endpointLock_);
    settings_.regionalManager.host = host;
}

std::string TqNetProcess::negotiatorHost() {
    std::lock_guard<std::mutex> g(endpointLock_);
    return settings_.negotiator.host;
}

std::string TqNetProcess::resourceManagerHost() {
    std::lock_guard<std::mutex> g(endpointLock_);
    return settings_.resourceManager.host;
}

// Returns 0 when nothing was queued: no transaction, no known host or no machine for it. The
// target is a reference into settings_, so it is copied under the lock and the copy used after it;
// port lookup and queueing then hold up no host change.
int TqNetProcess::queueTo(const PeerEndpoint& target, int receiverKind, OutboundTransAction* tx) {
    if (!tx) return 0;
    PeerEndpoint ep;
    {
        std::lock_guard<std::mutex> g(endpointLock_);
        ep = target;
    }
    if (ep.host.empty()) {
        dprintfx(D_ALWAYS, "%s: No host is known for transaction %d; it is not sent.\n", myName(), tx->command());
        return 0;
    }
    // Kinds are filled in only when both are still 0, so a caller that has set either keeps its
    // own values.
    if (tx->senderKind() == 0 && tx->receiverKind() == 0) tx->setKinds(transactionOrigin(), receiverKind);
    int port = resolvePort(ep.port, ep.service.c_str(), ep.defaultPort, tx->socketType());
    Machine* m = Machine::get_machine(ep.host.c_str());
    return m ? m->queueTransaction(ep.service.c_str(), port, tx, tx->socketType(), 0) : 0;
}

int TqNetProcess::queueStreamMaster(Machine* machine, OutboundTransAction* tx) {
    if (!machine || !tx) return 0;
    // The master's endpoint is read without endpointLock_, which is sound as long as the change
    // methods leave it alone, as they do now. The transaction goes by stream whatever its own
    // socket type says.
    if (tx->senderKind() == 0 && tx->receiverKind() == 0) tx->setKinds(transactionOrigin(), TQ_KIND_MASTER);
    int port = resolvePort(settings_.master.port, settings_.master.service.c_str(), settings_.master.defaultPort,
                           TQ_SOCK_STREAM);
    return machine->queueTransaction(settings_.master.service.c_str(), port, tx, TQ_SOCK_STREAM, 0);
}

int TqNetProcess::queueTransaction(const char* host, const char* service, int port, OutboundTransAction* tx,
                                   SocketType type, int flag) {
    Machine* m = Machine::get_machine(host);
    if (!m || !tx) return 0;
    // The receiver kind stays 0, since a caller that names a host and service directly does not
    // say what kind of daemon answers there.
    if (tx->senderKind() == 0 && tx->receiverKind() == 0) tx->setKinds(transactionOrigin(), 0);
    return m->queueTransaction(service, port, tx, type, flag);
}

// A queue belongs to a pair of path and socket type: the same path used for stream and datagram
// gives two. It is made at first use and kept until the destructor drops it, so later transactions
// for the pair share it. A null or empty path returns 0.
int TqNetProcess::queueUnix(const char* path, OutboundTransAction* tx, SocketType type) {
    if (!path || !*path || !tx) return 0;
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> g(unixQueueLock_);
        for (auto& e : unixQueues_)
            if (e.first.first == path && e.first.second == type) q = e.second;
        if (!q) {
            q = new MachineQueue(path, type);
            unixQueues_.push_back({{path, static_cast<int>(type)}, q});
        }
    }
    if (tx->senderKind() == 0 && tx->receiverKind() == 0) tx->setKinds(transactionOrigin(), 0);
    return q->enQueue(tx);
}

// ---- listeners --------------------------------------------------------------------

int TqNetProcess::startStreamConnectionThread(int port) { return startStreamConnectionThread(port, {}); }

// Returns the port really bound, which for port 0 is the one the kernel chose, or -1. On failure
// listenerFailed comes before handleOpenReturn and may end the process, so the hook hears of a
// failure only if the daemon goes on.
int TqNetProcess::startStreamConnectionThread(int port, ListenInfo::StreamMaker maker) {
    std::string why;
    int bound = 0;
    int fd = tqsock::listenInet(port, TQ_SOCK_STREAM, &bound, &why);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on stream port %d: %s.\n", myName(), port, why.c_str());
        listenerFailed("cannot listen on stream port " + std::to_string(port) + ": " + why);
        handleOpenReturn(-1);
        return -1;
    }
    handleOpenReturn(0);
    auto li = std::make_unique<InetListenInfo>(bound, TQ_SOCK_STREAM, netprocessService());
    li->setStreamMaker(std::move(maker));
    launchListener(std::move(li), fd);
    return bound;
}

int TqNetProcess::startDgramConnectionThread(int port) {
    std::string why;
    int bound = 0;
    int fd = tqsock::listenInet(port, TQ_SOCK_DGRAM, &bound, &why);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot bind datagram port %d: %s.\n", myName(), port, why.c_str());
        listenerFailed("cannot bind datagram port " + std::to_string(port) + ": " + why);
        handleOpenReturn(-1);
        return -1;
    }
    handleOpenReturn(0);
    launchListener(std::make_unique<InetListenInfo>(bound, TQ_SOCK_DGRAM), fd);
    return bound;
}

int TqNetProcess::startUnixConnectionThread(const char* path, SocketType type) {
    std::string why;
    int fd = tqsock::listenUnix(path, type, &why);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on Unix %s socket %s: %s.\n", myName(), kindName(type), path ? path : "",
                 why.c_str());
        listenerFailed(std::string("cannot listen on Unix ") + kindName(type) + " socket " + (path ? path : "") + ": " +
                       why);
        handleOpenReturn(-1);
        return -1;
    }
    handleOpenReturn(0);
    launchListener(std::make_unique<UnixListenInfo>(path, type), fd);
    return 0;
}

// The listener takes the bound socket and runs on a thread of its own; the
// process keeps it until shut-down.
void TqNetProcess::launchListener(std::unique_ptr<ListenInfo> li, int fd) {
    {
        // The log is open once the listeners start: what kept the key out
        // is said with the first of them.
        std::lock_guard<std::mutex> g(listenLock_);
        if (!keyProblem_.empty())
            dprintfx(D_ALWAYS,
                     "%s: No cluster key: %s.  Requests to other daemons go without the proof of this daemon, and "
                     "requests that only a daemon may send are refused unless they come from root on this "
                     "machine's Unix sockets.\n",
                     myName(), keyProblem_.c_str());
        // Cleared under the same lock hold, so the listeners that follow do not repeat the
        // message.
        keyProblem_.clear();
    }
    // The descriptor must be in place before the thread starts, because runListener reads it once
    // at its beginning. The thread gets a raw pointer, which stays valid when the unique_ptr moves
    // into listeners_, since the object itself does not move.
    li->setFd(fd);
    ListenInfo* raw = li.get();
    raw->startListening();
    raw->thread() = std::thread([this, raw] { runListener(raw); });
    std::lock_guard<std::mutex> g(listenLock_);
    listeners_.push_back(std::move(li));
}

void TqNetProcess::startListeners() {
    int sp = netprocessStreamPort();
    // Port 0 opens a listener only in ephemeral mode; with fixed ports it means none is wanted,
    // and binding it would open a random port that nobody knows.
    if (sp >= 0 && (sp > 0 || settings_.ephemeralPorts)) startStreamConnectionThread(sp);
    int dp = netprocessDgramPort();
    // A daemon that did not get its port opens nothing more: its Unix
    // sockets would replace those of the daemon that holds the port.
    if (listenFailed_.load()) return;
    if (dp > 0 || (dp == 0 && settings_.ephemeralPorts)) startDgramConnectionThread(dp);
    if (listenFailed_.load()) return;
    std::string dir = commDirectory().c_str();
    const char* up = netprocessUnixPath();
    const char* udp = netprocessUnixDgramPath();
    // Unix socket names are relative to the COMM directory. With an empty directory the path would
    // become "/name", at the root of the file system.
    if ((up || udp) && dir.empty()) {
        dprintfx(D_ALWAYS, "%s: No COMM directory is set; no Unix socket is opened.\n", myName());
        return;
    }
    if (up) startUnixConnectionThread((dir + "/" + up).c_str(), TQ_SOCK_STREAM);
    if (listenFailed_.load()) return;
    if (udp) startUnixConnectionThread((dir + "/" + udp).c_str(), TQ_SOCK_DGRAM);
}

void TqNetProcess::runListener(ListenInfo* li) {
    const int fd = li->fd();
    // Out of descriptors, accept fails at once while the connection waits
    // in the backlog: the listener waits before it tries again, longer
    // each time up to a second, and logs once per episode.
    int backoffMs = 0;
    const bool local = dynamic_cast<UnixListenInfo*>(li) != nullptr;
    while (!li->stopping()) {
        // The wait ends after 200 ms even when nothing arrives, so a stop request is noticed
        // within about that time.
        int r = tqsock::waitReadable(fd, 200);
        if (r <= 0 || li->stopping()) continue;
        if (li->socketType() == TQ_SOCK_DGRAM) {
            serveDatagram(fd);
            continue;
        }
        struct sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        // SOCK_CLOEXEC is set in the same call as the accept, so a program started by another
        // thread at that moment cannot inherit the connection.
        int cfd = accept4(fd, reinterpret_cast<struct sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
        if (cfd < 0) {
            int err = errno;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                ++refusals_.noDescriptor;
                if (backoffMs == 0)
                    dprintfx(D_ALWAYS, "%s: Cannot accept a connection on %s: %s; waiting before the next try.\n",
                             myName(), li->identity().c_str(), strerror(err));
                // Repeated failures wait 50, 100, 200, 400, 800 and then 1000 ms. The sleep below
                // is cut into 50 ms slices so that a stop does not have to sit out a full second.
                backoffMs = backoffMs == 0 ? 50 : std::min(backoffMs * 2, 1000);
                for (int waited = 0; waited < backoffMs && !li->stopping(); waited += 50)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        if (!local) tqsock::sendAtOnce(cfd);
        if (backoffMs != 0) {
            dprintfx(D_ALWAYS, "%s: Connections on %s are accepted again.\n", myName(), li->identity().c_str());
            // Back to 0 after one success, which both shortens the next wait and lets the next
            // episode be logged again.
            backoffMs = 0;
        }
        if (shuttingDown_.load()) {
            ::close(cfd);
            continue;
        }
        // A host outside the cluster is never served: closed before it takes
        // any place.  An address not known as one of the cluster's is looked
        // at apart from this thread (its name lookup may be slow).
        const struct sockaddr* from = reinterpret_cast<const struct sockaddr*>(&ss);
        // The check covers network connections when closeOutsiders is set. Unix peers skip it, as
        // do listeners with a stream maker, whose connections go on to admission at once.
        if (!local && settings_.closeOutsiders && !li->streamMaker() && !clusterAddress(from)) {
            vetConnection(cfd, ss, sl, li);
            continue;
        }
        admitConnection(cfd, ss, sl, li, local);
    }
}

// Takes over cfd: once admitted it belongs to the pool's connection, otherwise it is closed here.
// Runs on listener threads and on the vetting thread, so it must not count on being the only
// caller.
void TqNetProcess::admitConnection(int cfd, const struct sockaddr_storage& ss, socklen_t sl, ListenInfo* li,
                                   bool local) {
    const struct sockaddr* from = reinterpret_cast<const struct sockaddr*>(&ss);
    // Each peer has its share of the cap: a host by its address, a local
    // process by its user, proven by the kernel.  Connections on the Unix
    // sockets (this machine's processes, the local master among them)
    // count apart: a flood over the network cannot keep them out.
    std::string peer;
    bool privileged = false;
    if (local) {
        struct ucred uc;
        socklen_t ul = sizeof uc;
        // The size is checked as well as the result, so that the user id is used only when the
        // kernel filled in the whole structure. Peers without credentials share the name "uid ?"
        // and with it one share of the cap, and they get no privilege.
        if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &uc, &ul) == 0 && ul == sizeof uc) {
            peer = "uid " + std::to_string(uc.uid);
            privileged = uc.uid == 0 || uc.uid == geteuid() ||
                         std::find(settings_.privilegedUids.begin(), settings_.privilegedUids.end(), uc.uid) !=
                             settings_.privilegedUids.end();
        } else {
            peer = "uid ?";
        }
    } else {
        peer = numericAddress(from);
    }
    // The pool carries this object as its user pointer and the release hook deletes it. If
    // admission fails the pool does not keep it, so it is deleted below.
    auto* in = new Inbound;
    in->fd = cfd;
    std::memcpy(&in->addr, &ss, sizeof ss);
    in->len = sl;
    in->maker = li->streamMaker();
    in->where = li->identity().c_str();
    const int group = local ? kUnixGroup : kNetworkGroup;
    ConnectionPool* pool = connectionPool();
    // The first request gets the shorter of the two waits: with firstRequestMs 10000 and
    // readTimeoutMs 5000 a silent connection is given 5000 ms.
    ConnectionPool::Verdict v = pool->admit(cfd, group, peer, privileged, settings_.maxConnections,
                                            std::min(settings_.firstRequestMs, settings_.readTimeoutMs), in);
    // The pool keeps the running total, so it is copied over the old value; adding it would count
    // earlier evictions again.
    refusals_.evicted.store(pool->evicted());
    if (v == ConnectionPool::ADMITTED) {
        // An admission shows that the group has room again, which arms the message below for the
        // next time the cap is reached. The exchange there lets one thread log it even if several
        // are turned away together.
        capLogged_[group] = false;
        return;
    }
    delete in;
    if (v == ConnectionPool::OVER_CAP) ++refusals_.overCap;
    ::close(cfd);
    if (v == ConnectionPool::OVER_CAP && !capLogged_[group].exchange(true))
        dprintfx(D_ALWAYS, "%s: %d connections are being served; new connections on %s are closed.\n", myName(),
                 pool->count(group), li->identity().c_str());
}

// Connections from addresses not known as the cluster's wait here, a few at
// most, for one thread that finds their machine: one of the cluster is let
// in (and its address known from then on), any other closed.
void TqNetProcess::vetConnection(int cfd, const struct sockaddr_storage& ss, socklen_t sl, ListenInfo* li) {
    bool queued = false;
    {
        std::lock_guard<std::mutex> g(clusterLock_);
        if (vetting_.size() < kVetting && !shuttingDown_.load() && !vetStop_) {
            // The vetting thread is made when the first unknown address turns up. If the system
            // has no thread to give, the exception is swallowed, the connection stays unqueued and
            // is refused; a later one tries again.
            if (!vetter_.joinable()) {
                try {
                    vetter_ = std::thread([this] { vetLoop(); });
                } catch (const std::system_error&) {}
            }
            if (vetter_.joinable()) {
                vetting_.push_back(Vet{cfd, ss, sl, li});
                vetCv_.notify_one();
                queued = true;
            }
        }
    }
    // Must stay outside the block above: refuseOutsider takes clusterLock_ itself and would
    // deadlock if it were still held.
    if (!queued) refuseOutsider(cfd, reinterpret_cast<const struct sockaddr*>(&ss));
}

void TqNetProcess::refuseOutsider(int cfd, const struct sockaddr* from) {
    ++refusals_.outsider;
    // Told once a minute at most: a flood does not fill the log.
    const auto now = std::chrono::steady_clock::now();
    bool tell = false;
    {
        std::lock_guard<std::mutex> g(clusterLock_);
        // The default time point means that nothing was logged yet and needs its own test: the
        // steady clock may count from boot, so in the first minute of uptime the difference alone
        // would suppress the first message.
        if (outsiderLogged_ == std::chrono::steady_clock::time_point{} ||
            now - outsiderLogged_ > std::chrono::minutes(1)) {
            outsiderLogged_ = now;
            tell = true;
        }
    }
    if (tell) {
        dprintfx(D_ALWAYS, "%s: Connections from %s, which is not a machine of the cluster, are closed.\n", myName(),
                 numericAddress(from).c_str());
        tq_log_flush();
    }
    ::close(cfd);
}

void TqNetProcess::vetLoop() {
    std::unique_lock<std::mutex> g(clusterLock_);
    for (;;) {
        vetCv_.wait(g, [this] { return !vetting_.empty() || vetStop_; });
        // Reached with an empty queue only when a stop was requested. Entries still queued at a
        // stop are worked off first, unless shutdown has already taken them.
        if (vetting_.empty()) return;
        Vet v = vetting_.front();
        vetting_.pop_front();
        // The lock is released for the name lookup and the admission, so listeners can queue or
        // refuse other connections while a slow resolver is awaited. The entry was copied out
        // before that.
        g.unlock();
        const struct sockaddr* from = reinterpret_cast<const struct sockaddr*>(&v.addr);
        Machine* m = shuttingDown_.load() ? nullptr : peerMachine(from, v.len);
        bool admitted = m && m->isClusterMember();
        for (const std::string& n : settings_.admittedOutsiders)
            if (!admitted && m && Machine::nameCompare(n.c_str(), m->name().c_str()) == 0) admitted = true;
        // A yes from admitOutsider counts for this connection alone: the address is not added to
        // clusterAddrs_, so the next connection from there is vetted again. A member or a listed
        // outsider is remembered and skips this thread from then on.
        const bool forNow = !admitted && m && settings_.admitOutsider && settings_.admitOutsider(m->name().c_str());
        if (admitted || forNow) {
            if (admitted) {
                std::lock_guard<std::mutex> l(clusterLock_);
                clusterAddrs_.insert(numericAddress(from));
            }
            admitConnection(v.fd, v.addr, v.len, v.li, false);
        } else if (shuttingDown_.load()) {
            ::close(v.fd);
        } else {
            refuseOutsider(v.fd, from);
        }
        g.lock();
    }
}

// Makes the pool at the first connection, under listenLock_ so that two listener threads cannot
// make two. The hooks capture this, so the pool must end before the object does, which the
// destructor sees to.
ConnectionPool* TqNetProcess::connectionPool() {
    std::lock_guard<std::mutex> g(listenLock_);
    if (!pool_) {
        ConnectionPool::Hooks h;
        // What a request logged is written when it has been served, answered
        // or not (its answer has already waited for it).
        h.serve = [this](PooledConnection& c) {
            auto* in = static_cast<Inbound*>(c.user);
            ConnectionPool::Next next = serveRequest(*in);
            // Until its first request a connection has the short wait of a
            // first request; from then on the idle time-out.
            c.idleTimeoutMs =
                in->first ? std::min(settings_.firstRequestMs, settings_.readTimeoutMs) : settings_.readTimeoutMs;
            tq_log_flush();
            return next;
        };
        // Ends the ownership that began in admitConnection: the stream and descriptor are closed
        // first, while the Inbound that names them still exists.
        h.release = [this](PooledConnection& c) {
            auto* in = static_cast<Inbound*>(c.user);
            endInbound(*in);
            delete in;
        };
        h.startThread = [this](std::function<void()> body, std::string* why) {
            return startConnectionThread(std::move(body), why);
        };
        h.noThread = [this](PooledConnection& c, const std::string& why) {
            ++refusals_.noThread;
            dprintfx(D_ALWAYS, "%s: No thread for a connection on %s (%s); the connection is closed.\n", myName(),
                     static_cast<Inbound*>(c.user)->where.c_str(), why.c_str());
        };
        h.stillBusy = [this](int n) {
            dprintfx(D_ALWAYS, "%s: %d connections are still being served at shutdown; still waiting.\n", myName(), n);
        };
        pool_ = std::make_unique<ConnectionPool>(std::move(h));
        // Published apart from pool_ so that the count methods can read it without listenLock_.
        // Until the first connection arrives it is null and they answer 0.
        poolSeen_.store(pool_.get());
    }
    return pool_.get();
}

// The thread is detached, so nobody joins it; waiting for running connections is left to the
// pool's shutdown. A thread that cannot be started throws, which is turned into false and a reason
// so the pool can call noThread.
bool TqNetProcess::startConnectionThread(std::function<void()> body, std::string* why) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error& e) {
        if (why) *why = e.what();
        return false;
    }
}

void readConnectionSettings(const std::function<std::string(const std::string&)>& get, NetProcessSettings& s) {
    // The ranges are the keyword table's; the load refuses values outside
    // them, so one seen here came from elsewhere and is not used.
    const int idle = tq_lookup_keyword(get, "CONNECTION_IDLE_TIMEOUT", s.readTimeoutMs / 1000);
    // The keyword counts seconds and the field milliseconds: 120 becomes 120000.
    s.readTimeoutMs = idle * 1000;
    s.maxConnections = tq_lookup_keyword(get, "MAX_CONNECTIONS", s.maxConnections);
    // Emptied before the list is read, so that a repeated call does not keep the user ids of
    // administrators who were removed.
    s.privilegedUids.clear();
    std::string admins = get("TALVO_ADMIN");
    for (char& c : admins)
        if (c == ',') c = ' ';
    size_t at = 0;
    // Splits at blanks, commas having become blanks. "ops,adm" turns into "ops adm": the first
    // round finds 0 to 3 and takes "ops", the second starts at 4, finds no further blank, takes
    // "adm" and sets at to the size, which ends the loop. Repeated separators yield no empty
    // names.
    while (at < admins.size()) {
        size_t b = admins.find_first_not_of(" \t", at);
        if (b == std::string::npos) break;
        size_t e = admins.find_first_of(" \t", b);
        std::string name = admins.substr(b, e == std::string::npos ? std::string::npos : e - b);
        at = e == std::string::npos ? admins.size() : e;
        struct passwd pw;
        struct passwd* found = nullptr;
        char buf[4096];
        // An unknown name returns 0 with a null result, so both are tested. Names that cannot be
        // found, or whose entry does not fit the buffer, are passed over and get no privilege.
        if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found)
            s.privilegedUids.push_back(found->pw_uid);
    }
}

int TqNetProcess::activeConnections() const {
    ConnectionPool* p = poolSeen_.load();
    return p ? p->count() : 0;
}

int TqNetProcess::peerConnections(bool unixSocket, const std::string& peer) const {
    ConnectionPool* p = poolSeen_.load();
    return p ? p->peerCount(unixSocket ? kUnixGroup : kNetworkGroup, peer) : 0;
}

int TqNetProcess::connectionWorkers() const {
    ConnectionPool* p = poolSeen_.load();
    return p ? p->workers() : 0;
}

// Serves a connection to its end on the caller's thread, without the pool, and takes over the
// descriptor. KEEP and AGAIN both lead to the next round, because serveRequest itself waits for
// the request; only CLOSE ends the loop.
void TqNetProcess::serveConnection(int fd, const struct sockaddr* addr, socklen_t len,
                                   const ListenInfo::StreamMaker& maker) {
    Inbound in;
    in.fd = fd;
    if (addr && len > 0 && len <= sizeof in.addr) std::memcpy(&in.addr, addr, len);
    in.len = addr ? len : 0;
    in.maker = maker;
    while (serveRequest(in) != ConnectionPool::CLOSE) tq_log_flush();
    tq_log_flush();
    endInbound(in);
}

// Handles at most one request and tells the pool what comes next: CLOSE to end, KEEP to poll for
// more, AGAIN when bytes of the next request are already buffered. The first call also finds the
// peer and opens the stream, which keeps that work off the listener's thread.
ConnectionPool::Next TqNetProcess::serveRequest(Inbound& in) {
    const struct sockaddr* addr = in.len > 0 ? reinterpret_cast<const struct sockaddr*>(&in.addr) : nullptr;
    if (!in.opened) {
        // endInbound reads this flag to decide who closes the descriptor, so it is set before the
        // stream is made.
        in.opened = true;
        in.peer = peerMachine(addr, in.len);
        // A Unix stream peer is proven by the kernel: its credentials go with
        // every request of the connection.
        if (addr && addr->sa_family == AF_UNIX) {
            struct ucred uc;
            socklen_t ul = sizeof uc;
            if (getsockopt(in.fd, SOL_SOCKET, SO_PEERCRED, &uc, &ul) == 0 && ul == sizeof uc) {
                in.cred.pid = uc.pid;
                in.cred.uid = uc.uid;
                in.cred.gid = uc.gid;
                in.haveCred = true;
            }
        }
        if (in.maker) {
            // The maker takes a duplicate, which it closes when it refuses
            // the connection: the pool still polls `in.fd` and forgets it
            // only after this request (a number closed here could meanwhile
            // be another connection's, which the pool would then drop).
            in.ownFd = true;
            const int mine = fcntl(in.fd, F_DUPFD_CLOEXEC, 0);
            in.stream = mine < 0 ? nullptr : in.maker(mine);
        } else {
            in.stream = new RecordBoundStream(new FileDesc(in.fd, true), true);
        }
        if (!in.stream) return ConnectionPool::CLOSE;
        tqwire::setTimeoutMs(*in.stream, settings_.readTimeoutMs);
    }
    if (!in.stream) return ConnectionPool::CLOSE;
    TqStream* s = in.stream;
    Machine* peer = in.peer;
    // Every request is read whole before anything of it is decoded or any
    // lock is taken: the first must begin soon, later ones within the idle
    // time-out, and each must be whole soon after it began.  Reads block for
    // at most these times; shutdown wakes them by shutting the socket down.
    {
        if (shuttingDown_.load()) return ConnectionPool::CLOSE;
        tqwire::RequestLimits limits;
        const int idleMs = settings_.readTimeoutMs;
        // Both limits are capped by the idle time-out: with requestReadMs 30000 and readTimeoutMs
        // 20000 a request must be whole within 20000 ms.
        limits.wholeMs = std::min(settings_.requestReadMs, idleMs);
        limits.firstWaitMs = in.first ? std::min(settings_.firstRequestMs, idleMs) : idleMs;
        uint32_t route = 0;
        int version = 0;
        std::string why;
        int got = tqwire::readRequest(*s, limits, &route, &version, &why);
        // The sender's first request follows the challenge; it waits in the
        // poller like any other.
        if (got == tqwire::REQUEST_CHALLENGED) return ConnectionPool::KEEP;
        // Set after the challenge return above, so the request that answers a challenge still
        // comes under the short first wait and not the longer idle time-out.
        in.first = false;
        if (got != tqwire::REQUEST_OK) {
            // A failed proof has a log method of its own that names a peer once; a peer that
            // merely closed the connection is a normal end and is not logged.
            if (got == tqwire::REQUEST_BAD_PROOF)
                logBadProof(peer, why);
            else if (got != tqwire::REQUEST_CLOSED)
                dprintfx(D_ALWAYS, "%s: A request from %s is dropped: %s; closing the connection.\n", myName(),
                         peer ? peer->name().c_str() : "an unknown peer", tqwire::requestReadText(got));
            return ConnectionPool::CLOSE;
        }
        if (version <= 0) {
            dprintfx(D_ALWAYS, "%s: Request with protocol version %d from %s is not valid; closing the connection.\n",
                     myName(), version, peer ? peer->name().c_str() : "unknown peer");
            return ConnectionPool::CLOSE;
        }
        if (peer) peer->setLastKnownVersion(version);
        int code = tqRouteCode(route);
        if (code == 0) return ConnectionPool::CLOSE; // the end of the peer's batch
        const CommandTableEntry* entry = commands_.get(code);
        if (!entry) {
            dprintfx(D_ALWAYS,
                     "%s: Received transaction code %d from %s has no command table entry; closing the connection.\n",
                     myName(), code, peer ? peer->name().c_str() : "unknown peer");
            tqwire::skipRecord(*s);
            return ConnectionPool::CLOSE;
        }
        // The entry name, machine and credentials are set for the driver and cleared after it, so
        // that a later request cannot be taken for one from this peer.
        tqtrans::setCurrentEntryName(entry->name);
        tqtrans::setPeerMachine(peer);
        tqtrans::setPeerCredentials(in.haveCred ? &in.cred : nullptr);
        // The rest of the exchange (the records after the request, such as a
        // submission's files, and the answers) comes under the short
        // deadline too, one wait at a time: a peer that stops in the middle
        // is dropped within it.  While the handler waits for the peer it
        // holds no shared configuration hold.
        tqwire::setTimeoutMs(*s, limits.wholeMs);
        int keep;
        {
            tqtrans::configShared();
            tqtrans::PeerWaitsUnlocked unlocked;
            // The driver's result decides the connection's future: 0 closes it, anything else lets
            // it wait for another request. The shared hold taken before must be given back on the
            // way out, whichever it is.
            keep = entry->driver(*s, peer, nullptr);
            tqtrans::configRelease();
        }
        // The idle time-out comes back before the connection is kept, since the short one was
        // meant for the exchange with the driver.
        tqwire::setTimeoutMs(*s, idleMs);
        tqtrans::setCurrentEntryName(nullptr);
        tqtrans::setPeerMachine(nullptr);
        tqtrans::setPeerCredentials(nullptr);
        if (!keep) return ConnectionPool::CLOSE;
    }
    // The connection waits in the poller for its next request, which is
    // still on the socket (see RecordBoundStream); bytes of it that the
    // connection's own layer holds already (an SSL record that carried the
    // start of the next request) are served at once.
    FileDesc* d = s->descriptor();
    return d && d->buffered() > 0 ? ConnectionPool::AGAIN : ConnectionPool::KEEP;
}

// There are three cases. Never opened: the descriptor is closed here. Opened with a maker: the
// stream has its duplicate and the original is closed here. Opened without one: closing the stream
// closes the descriptor, and a second close could hit a number already given to another
// connection. The resets make a repeated call harmless.
void TqNetProcess::endInbound(Inbound& in) {
    if (in.stream) tqwire::closeStream(in.stream);
    if (in.fd >= 0 && (!in.opened || in.ownFd)) ::close(in.fd);
    in.stream = nullptr;
    in.fd = -1;
}

// True for everybody when no cluster list is set, and for local peers. The first other call fills
// the address set, with name lookups on the calling thread; later calls just look in the set, and
// an address missing there goes to vetting.
bool TqNetProcess::clusterAddress(const struct sockaddr* addr) {
    if (settings_.clusterMachines.empty()) return true;
    if (!addr || addr->sa_family == AF_UNIX || tqsock::isLoopback(addr)) return true;
    const std::string numeric = numericAddress(addr);
    bool known;
    {
        std::lock_guard<std::mutex> g(clusterLock_);
        known = clusterKnown_;
        if (known) return clusterAddrs_.count(numeric) != 0;
    }
    // Called with the lock released, because the refresh takes clusterLock_ itself. Two threads
    // may both get here at first; the later result then replaces the earlier one.
    refreshClusterAddresses();
    std::lock_guard<std::mutex> g(clusterLock_);
    return clusterAddrs_.count(numeric) != 0;
}

// The new set is built without the lock, since the lookups can be slow, and swapped in at the end,
// so readers see the old set or the new one. Addresses that vetLoop had added are replaced too and
// have to be vetted again if the lookups do not find them.
void TqNetProcess::refreshClusterAddresses() {
    std::unordered_set<std::string> found;
    std::vector<std::string> names = settings_.clusterMachines;
    names.insert(names.end(), settings_.admittedOutsiders.begin(), settings_.admittedOutsiders.end());
    names.push_back(settings_.localHostName.empty() ? tqsock::localHostName() : settings_.localHostName);
    for (const std::string& n : names) {
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        // With a socket type given, getaddrinfo lists an address once instead of once for each
        // type.
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        // A name that does not resolve is passed over, so one bad entry does not keep out the
        // other machines.
        if (n.empty() || getaddrinfo(n.c_str(), nullptr, &hints, &res) != 0) continue;
        for (struct addrinfo* a = res; a; a = a->ai_next) found.insert(numericAddress(a->ai_addr));
        freeaddrinfo(res);
    }
    // This machine's own addresses: a process here that connects to one.
    struct ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
        for (struct ifaddrs* i = ifs; i; i = i->ifa_next)
            if (i->ifa_addr) found.insert(numericAddress(i->ifa_addr));
        freeifaddrs(ifs);
    }
    // Interfaces can carry addresses that are neither IPv4 nor IPv6, which numericAddress turns
    // into an empty string. Left in the set, it would make a peer with an unreadable address count
    // as known.
    found.erase(std::string());
    std::lock_guard<std::mutex> g(clusterLock_);
    clusterAddrs_.swap(found);
    clusterKnown_ = true;
}

void TqNetProcess::logBadProof(Machine* peer, const std::string& why) {
    // Peers without a machine share one name, so the first of them uses up the message for the
    // others.
    const std::string name = peer ? peer->name().c_str() : "an unknown peer";
    {
        std::lock_guard<std::mutex> g(badProofLock_);
        // Bounded: once 4096 peers have been logged, further ones are not.
        if (badProofPeers_.count(name) || badProofPeers_.size() >= 4096) return;
        badProofPeers_.insert(name);
    }
    dprintfx(D_ALWAYS,
             "%s: A request from %s claims a daemon but its proof does not hold (%s); the connection is closed.  "
             "Further such requests from %s are not logged.\n",
             myName(), name.c_str(), why.c_str(), name.c_str());
}

void TqNetProcess::serveDatagram(int fd) {
    // Look at the datagram first: its sender, and whether it holds exactly
    // one whole record (a record mark with the last-fragment bit whose
    // length covers the rest of the datagram).
    unsigned char head[4] = {0, 0, 0, 0};
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t sl = sizeof ss;
    // MSG_PEEK leaves the datagram queued for the real read, and MSG_TRUNC makes the result its
    // full length although just four bytes are copied. MSG_DONTWAIT keeps the listener from
    // blocking if the datagram has gone since the poll.
    ssize_t n = recvfrom(fd, head, sizeof head, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<struct sockaddr*>(&ss), &sl);
    if (n < 0) return;
    // An unbound Unix datagram sender has no address: it is this machine.
    if (sl < sizeof(sa_family_t)) ss.ss_family = AF_UNIX;
    uint32_t mark = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    // The mark counts the bytes after itself: a datagram of 100 bytes must begin with 0x80000060,
    // the top bit for the last fragment and 0x60 for 96. Sizes below 12 or above 4096 are turned
    // down whatever the mark says.
    bool whole = n >= 12 && n <= 4096 && (mark & 0x80000000u) && (mark & 0x7FFFFFFFu) == uint32_t(n - 4);
    if (!whole) {
        char sink;
        // Reading a single byte takes the whole datagram off the queue. Left there, it would wake
        // the listener again at once, without end.
        recv(fd, &sink, 1, MSG_DONTWAIT); // drops the datagram
        dprintfx(D_ALWAYS, "%s: Dropped a datagram of %d bytes that is not one request.\n", myName(), int(n));
        return;
    }
    Machine* peer = peerMachine(reinterpret_cast<const struct sockaddr*>(&ss), sl);
    // The stream works on a duplicate, because closing it at the end must not close the listener's
    // own socket.
    int dfd = dup(fd);
    if (dfd < 0) {
        char sink;
        recv(fd, &sink, 1, MSG_DONTWAIT);
        return;
    }
    TqStream* s = tqwire::openStream(dfd);
    if (!s) return;
    uint32_t route = 0;
    int version = 0;
    std::string why;
    tqwire::RequestLimits limits;
    // The same bound as in the check above. The short waits matter because this runs on the
    // listener's thread, where no other datagram is served meanwhile.
    limits.maxBytes = 4096;
    limits.firstWaitMs = 1000;
    limits.wholeMs = 1000;
    int got = tqwire::readRequest(*s, limits, &route, &version, &why);
    if (got == tqwire::REQUEST_BAD_PROOF) logBadProof(peer, why);
    if (got == tqwire::REQUEST_OK && version > 0) {
        if (peer) peer->setLastKnownVersion(version);
        int code = tqRouteCode(route);
        const CommandTableEntry* entry = code ? commands_.get(code) : nullptr;
        if (entry) {
            tqtrans::setCurrentEntryName(entry->name);
            tqtrans::setPeerMachine(peer);
            tqtrans::configShared();
            // The result is not used: a datagram has no connection to keep. Peer credentials are
            // not set on this path either, unlike for a Unix stream.
            entry->driver(*s, peer, nullptr);
            tqtrans::configRelease();
            tqtrans::setCurrentEntryName(nullptr);
            tqtrans::setPeerMachine(nullptr);
        } else if (code) {
            dprintfx(D_ALWAYS, "%s: Received datagram transaction code %d has no command table entry.\n", myName(),
                     code);
        }
    }
    tqwire::closeStream(s);
    tq_log_flush();
}

// May run more than once, from a signal hook, from exit and from the destructor. The steps are
// repeated each time; the exchange merely lets the first call log the message, and a process
// without listeners logs none.
void TqNetProcess::shutdown() {
    bool first = !shuttingDown_.exchange(true);
    std::vector<ListenInfo*> ls;
    {
        std::lock_guard<std::mutex> g(listenLock_);
        // The pointers are collected under the lock and closed after it, so closing a listener
        // does not hold up a thread that needs listenLock_. The objects stay in listeners_, where
        // vetting entries may still point to them.
        for (auto& l : listeners_) ls.push_back(l.get());
    }
    first = first && !ls.empty();
    for (ListenInfo* l : ls) l->close();
    // A handler that does not end keeps the process object alive: it is
    // still in use by that thread.
    ConnectionPool* pool;
    {
        std::lock_guard<std::mutex> g(listenLock_);
        pool = pool_.get();
    }
    if (pool) pool->shutdown(std::chrono::seconds(30));
    std::deque<Vet> waiting;
    {
        std::lock_guard<std::mutex> g(clusterLock_);
        // Set under clusterLock_, so vetLoop cannot miss it between testing its condition and
        // going to sleep, and vetConnection queues nothing after the swap.
        vetStop_ = true;
        waiting.swap(vetting_);
        vetCv_.notify_all();
    }
    // These connections were never handed to the pool, so nothing else would close them.
    for (const Vet& v : waiting) ::close(v.fd);
    if (first) dprintfx(D_ALWAYS, "%s: Shut down.\n", myName());
    // Comes last, so that shutdown lets the signal loop go, and main return, only after the
    // waiting above is done.
    requestStop();
}

// ---- single-threaded programs ------------------------------------------------------

TqSingleNetProcess::TqSingleNetProcess(int label) : TqNetProcess(label) {
    // Must be set before set_sigs runs, because registerSignal reads it to choose the plain
    // handler. The inline mode on the next line is a static setting and so applies to the whole
    // process, not just to this object.
    single_ = true;
    MachineQueue::setInlineMode(true);
}

TqSingleNetProcess::~TqSingleNetProcess() = default;

// Prepares the program and returns: no cluster key is loaded, no listener opened and no signal
// loop entered. On 0 the caller carries on with its own work and asks takeRecordedSignal for
// signals.
int TqSingleNetProcess::main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    int rc = initialize(argc, argv);
    if (rc != 0) return rc;
    rc = config();
    if (rc != 0) return rc;
    set_sigs();
    return 0;
}

// Reads and clears in one atomic step, so a signal that arrives meanwhile is either returned now
// or kept for the next call.
int TqSingleNetProcess::takeRecordedSignal() { return g_recordedSignal.exchange(0); }
