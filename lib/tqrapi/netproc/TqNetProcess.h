// The process framework: one process object per program.
//
// NetProcess::main runs initialize, config, set_sigs and, in a daemon,
// startThreads, in this order; the daemon's main thread then becomes the
// signal thread.  Single-threaded programs derive from TqSingleNetProcess:
// no listeners, no signal thread, and every queue runs inline.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tqrapi/netproc/CommandTable.h"
#include "tqrapi/netproc/ConnectionPool.h"
#include "tqrapi/netproc/ListenInfo.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransThread.h"

class Job;
class Machine;
class MachineQueue;
class RemoteCmdParms;

// The daemons' security directory, which holds "cluster.key" (0700 and
// 0600, owned by the user the daemons run as).
inline constexpr const char* TQ_CLUSTER_SECURITY_DIR = "/etc/talvoren/security";
class Step;
class TqConfig;
class TqSwitchAdapter;

// One peer endpoint that the queue entry points send to.
struct PeerEndpoint {
    std::string host;    // empty: not known (nothing can be queued)
    int port = 0;        // > 0: configured
    std::string service; // services-database name
    int defaultPort = 0;
};

// What the process framework takes from the configuration.  The
// configuration family fills it; tests fill it by hand.
struct NetProcessSettings {
    std::string commDirectory; // Unix sockets live here
    // The process's own ports: a configured port > 0 wins, else the
    // service name, else the default.  ephemeralPorts binds port 0 (tests).
    int streamPort = 0;
    std::string streamService;
    int defaultStreamPort = 0;
    int dgramPort = 0;
    std::string dgramService;
    int defaultDgramPort = 0;
    bool ephemeralPorts = false;
    // Unix socket names under the COMM directory; empty: none.
    std::string unixStreamName;
    std::string unixDgramName;
    // The machines of the cluster.  When empty, every peer counts as one.
    std::vector<std::string> clusterMachines;
    // A connection from a host that is none of them (nor this machine) is
    // closed as soon as it is accepted, on every stream listener without a
    // stream maker of its own (an SSL port takes other clusters' peers).
    bool closeOutsiders = false;
    // Hosts outside the cluster that still get in (the central managers of
    // other clusters).
    std::vector<std::string> admittedOutsiders;
    // Asked, on the thread that vets unknown addresses, for a host outside
    // the cluster that is none of those: whether it gets in for now (the
    // schedd's machines of other clusters that run a part of one of its
    // scale-across steps).  Such an address stays unknown: it is asked
    // again at its next connection.  Unset: nobody.
    std::function<bool(const std::string& name)> admitOutsider;
    // This machine's name; empty: the host name.
    std::string localHostName;
    // Targets of the queue entry points.
    PeerEndpoint negotiator;
    PeerEndpoint collector;
    PeerEndpoint resourceManager;
    PeerEndpoint regionalManager;
    PeerEndpoint master; // the stream port of every machine's master
    // How long a read on a connection may wait, also between requests: an
    // idle connection is closed after it (CONNECTION_IDLE_TIMEOUT, seconds).
    int readTimeoutMs = 300000;
    // A request must have come whole this long after it began, and the
    // first request of a connection must begin within firstRequestMs (or
    // the read time-out when that is shorter).
    int requestReadMs = 10000;
    int firstRequestMs = 10000;
    // Inbound stream connections held at once (MAX_CONNECTIONS), over the
    // network and on the Unix sockets each, shared among the peers (see
    // ConnectionPool.h); one beyond them is closed as soon as it is accepted.
    int maxConnections = 256;
    // Users who always get a connection on the Unix sockets, beside root
    // and the daemon's own user: the administrators (TALVO_ADMIN).
    std::vector<uid_t> privilegedUids;
};

// CONNECTION_IDLE_TIMEOUT and MAX_CONNECTIONS from a look-up of the
// configuration's keywords; missing or bad values keep the defaults.  The
// administrators of TALVO_ADMIN that are users of this machine become the
// privileged uids.
void readConnectionSettings(const std::function<std::string(const std::string&)>& get, NetProcessSettings& s);

class NetProcess {
public:
    virtual ~NetProcess();
    // The main sequence; answers the process's exit code.
    virtual int main(int argc, char** argv);
    virtual void listen();
    virtual const char* netprocessUnixPath();
    virtual const char* netprocessUnixDgramPath();
    virtual void handleOpenReturn(int rc);

    const std::string& userName() const { return userName_; }

protected:
    std::string userName_;
    std::string commDirectory_;
};

class ReturnData;
class TqNetProcess : public NetProcess {
public:
    explicit TqNetProcess(int kind);
    ~TqNetProcess() override;

    // The one process object.
    static TqNetProcess* theTqNetProcess;
    // The configuration object of a command process (null when it has
    // read none); set and owned by the command interface.
    static TqConfig* theConfig;

    // Prints the version line of program NAME on standard output: the
    // answer of every program of the system to "-v".
    static void printVersion(const char* name);

    // Reads the cluster key ("cluster.key" of the security directory,
    // TQ_CLUSTER_SECURITY_DIR below the path prefix) and installs it for
    // the requests of the process.  True when read; otherwise `why` says
    // why and the process proves nothing (its requests that only a daemon
    // may send are refused).  Daemons do it first thing in main.
    static bool loadClusterKey(std::string* why);

    // ---- hooks ----------------------------------------------------------------
    int main(int argc, char** argv) override;
    virtual void startThreads();
    virtual void exit(int code);
    virtual int initialize(int argc, char** argv);
    virtual int config();
    virtual void set_sigs();
    virtual void usage();
    virtual const char* netprocessService();
    virtual int netprocessStreamPort();
    virtual int netprocessDgramPort();
    const char* netprocessUnixPath() override;
    const char* netprocessUnixDgramPath() override;
    virtual const char* myName();
    virtual const char* myDebugName();
    virtual void initCommandTable();
    virtual int queueRegionalManager(OutboundTransAction* tx);
    virtual int queueNegotiator(OutboundTransAction* tx);
    virtual int queueCollector(OutboundTransAction* tx);
    virtual int queueResourceManager(OutboundTransAction* tx);
    virtual int transactionOrigin();
    virtual void regmgrRecovery(string name, int flag);
    virtual void resdRecovery(string name, int flag);
    virtual int statusUpdateAck(int value, Step* step);
    virtual string getProcessUidName();
    virtual string commDirectory();
    virtual void adapterFailure(TqSwitchAdapter* adapter);
    virtual void adapterRecovery(TqSwitchAdapter* adapter);
    virtual void set_reconfig_adapters();
    virtual int get_reconfig_adapters();
    virtual void clear_reconfig_adapters();
    virtual void set_dynamic_adapters();
    virtual int get_dynamic_adapters();
    virtual void clear_dynamic_adapters();
    virtual void handleSigquit();
    virtual void handleSigint();
    virtual void handleSigterm();
    virtual void handleSighup();
    virtual void handleSigtstp();
    virtual void handleSigusr1();
    virtual void handleSigusr2();
    virtual void handleSigcont();
    virtual void handleSigpipe();

    // ---- services -----------------------------------------------------------
    // The options the master starts a daemon with: "-f", "-c COMM" (the
    // COMM directory) and "-C value" (taken and ignored).  0, or 2 after a
    // usage message on standard error for anything else.
    int readDaemonOptions(int argc, char** argv);
    // A daemon started by the master ("-f") that has lost that master (its
    // parent is no longer the process that started it) logs and exits.
    // Answers 0 while the daemon is not orphaned; never returns otherwise.
    virtual int check_orphan();
    // The parent that started the daemon with "-f"; -1 when not so started.
    pid_t masterParent() const { return masterParent_; }
    NetProcessSettings& settings() { return settings_; }
    CommandTable& commandTable() { return commands_; }

    // The port rule: configured > 0, else the service name, else the default.
    static int resolvePort(int configured, const char* service, int defaultPort, SocketType type);
    // The port of a service name; negative when unknown.
    static int getServicePort(const char* service, SocketType type);

    // Listeners; each answers the port (or 0 for a Unix socket), -1 on failure.
    int startStreamConnectionThread(int port);
    // The same with its own maker of connection streams (an SSL endpoint).
    int startStreamConnectionThread(int port, ListenInfo::StreamMaker maker);
    int startDgramConnectionThread(int port);
    int startUnixConnectionThread(const char* path, SocketType type);
    // Starts the listeners that the settings and the hooks name.
    void startListeners();
    const std::vector<std::unique_ptr<ListenInfo>>& listeners() const { return listeners_; }

    // A new manager named by the master's fail-over: from then on the
    // process's queues to the central manager (negotiator and collector),
    // the resource manager or the region manager go to that machine.
    void cmChange(const std::string& host);
    void resdChange(const std::string& host);
    void regmgrChange(const std::string& host);
    // The machine the queues to a manager go to now.
    std::string negotiatorHost();
    std::string resourceManagerHost();

    // Queues a request to the master of a machine (stream port).
    int queueStreamMaster(Machine* machine, OutboundTransAction* tx);
    // Queues a request to any host and port.
    int queueTransaction(const char* host, const char* service, int port, OutboundTransAction* tx, SocketType type,
                         int flag);
    // Queues a request on a Unix socket path (one queue per path and type).
    int queueUnix(const char* path, OutboundTransAction* tx, SocketType type);

    // The machine record of a connection's peer: Unix-socket peers are the
    // local machine; others by their resolved address.  A peer that is not
    // a machine of the cluster gets a record that says so.
    Machine* peerMachine(const struct sockaddr* addr, socklen_t len);
    Machine* localMachine();

    // Return data to a waiting command (tqreturn, job/ReturnData.h); the
    // results are ignored.  To the job's submitting command (its submit
    // host, or the command host of a moved job, at its return port; a
    // moved job's data name the schedd that held it, `flags` 1 marks the
    // answer that settles a move):
    static void sendSubmitReturnData(Job* job, int returnCmdType, int dataType, int code, int result,
                                     const string& text, int flags = 0);
    // To the command that a remote command's parameters name (origin host
    // and socket port):
    static void sendCmdReturnData(RemoteCmdParms* parms, int returnCmdType, int dataType, int code, int result,
                                  const string& text);
    // A record the caller built (its destination host, port, flags, result
    // and text set) for a command of cluster `cluster`, through `relaySchedd`
    // (that cluster's outbound schedd) when it is another cluster:
    static void sendReturnData(ReturnData* data, const string& cluster, const string& relaySchedd);
    // One result record of a move-spool command (data type, result, text,
    // its port and host, the final flag), not return data: the record and
    // its request are MoveSpoolReturn.h's (156, schedd to API); a record
    // without a destination, or that no queue takes, is logged and dropped.
    static void sendMoveSpoolReturnData(Job* job, int dataType, int result, const string& text, int port,
                                        const string& host, int final);

    // Stops the listeners and the connection threads; the signal loop ends.
    virtual void shutdown();
    bool shuttingDown() const { return shuttingDown_.load(); }
    // Ends the signal loop (tests and shutdown).
    void requestStop();

    // Registers a signal for the signal thread (daemons) or for the
    // recording handler (single-threaded programs).
    void registerSignal(int sig);
    bool isSingleThreaded() const { return single_; }
    int kind() const { return kind_; }
    // Inbound stream connections held (idle or being served).
    int activeConnections() const;
    // Of them, those that a peer holds (a numeric address, or "uid N" on
    // the Unix sockets).
    int peerConnections(bool unixSocket, const std::string& peer) const;
    // Threads serving connections.
    int connectionWorkers() const;
    // What the listeners refused: connections beyond the cap (or their
    // peer's share), connections no thread could be made for, accepts that
    // ran out of descriptors, connections from outside the cluster; and
    // idle connections closed to make room for a peer below its share.
    struct Refusals {
        std::atomic<long> overCap{0};
        std::atomic<long> noThread{0};
        std::atomic<long> noDescriptor{0};
        std::atomic<long> outsider{0};
        std::atomic<long> evicted{0};
    };
    const Refusals& refusals() const { return refusals_; }

    // One inbound connection, served on the calling thread: requests while
    // the driver answers 1.
    void serveConnection(int fd, const struct sockaddr* addr, socklen_t len,
                         const ListenInfo::StreamMaker& maker = ListenInfo::StreamMaker());
    // Whether a peer's address is known as one of the cluster's machines
    // (or this machine's): their names' addresses, and those found so since;
    // every address is while no cluster list is set.
    bool clusterAddress(const struct sockaddr* addr);
    // One datagram already waiting on the socket.
    void serveDatagram(int fd);

protected:
    void markClusterMembers();
    // Logs a request whose seal did not hold, once per peer.
    void logBadProof(Machine* peer, const std::string& why);
    int signalLoop();
    void dispatchSignal(int sig);
    int exitCode_ = 0;
    void runListener(ListenInfo* li);
    void launchListener(std::unique_ptr<ListenInfo> li, int fd);
    int queueTo(const PeerEndpoint& ep, int receiverKind, OutboundTransAction* tx);
    // Runs the body of a thread that serves connections; false (with the
    // reason) when no thread could be made.
    virtual bool startConnectionThread(std::function<void()> body, std::string* why);

    // A listener that could not take its port or socket: no further
    // listener opens, and during main's start of the threads the daemon
    // ends at once with exit code 1 and the reason, on standard error and
    // in its log (unless it ends itself so, as the master does).
    void listenerFailed(const std::string& reason);
    // Before its listeners run (and before its log opens): true, told on
    // standard error and in the log as "NAME: Not started: ...", when
    // another process holds the daemon's stream port.  False once this
    // process listens (a reconfiguration asks again).
    bool streamPortTaken();
    bool listenFailed() const { return listenFailed_.load(); }
    std::string listenFailureReason();
    bool exitOnListenFailure_ = true;

    // One inbound connection's state between its requests.  A listener's
    // maker gets a descriptor of its own (a duplicate): `fd` stays open
    // until the connection ends, also when the maker refuses it, so that
    // the connection pool never meets its number reused by another one.
    struct Inbound {
        int fd = -1;
        bool ownFd = false; // `fd` is closed apart from the stream
        struct sockaddr_storage addr {};
        socklen_t len = 0;
        ListenInfo::StreamMaker maker;
        std::string where; // the listener's identity
        bool opened = false;
        Machine* peer = nullptr;
        tqtrans::PeerCredentials cred;
        bool haveCred = false;
        TqStream* stream = nullptr;
        bool first = true; // no request served yet
    };
    // Serves the next request of the connection (its stream is made at the
    // first); CLOSE once it is to end.
    ConnectionPool::Next serveRequest(Inbound& in);
    void endInbound(Inbound& in);
    ConnectionPool* connectionPool();
    void refreshClusterAddresses();
    void admitConnection(int cfd, const struct sockaddr_storage& ss, socklen_t sl, ListenInfo* li, bool local);
    void vetConnection(int cfd, const struct sockaddr_storage& ss, socklen_t sl, ListenInfo* li);
    void refuseOutsider(int cfd, const struct sockaddr* from);
    void vetLoop();

    NetProcessSettings settings_;
    pid_t masterParent_ = -1;
    CommandTable commands_;
    bool single_ = false;

private:
    int kind_;
    std::vector<std::unique_ptr<ListenInfo>> listeners_;
    std::mutex listenLock_;
    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> stopLoop_{false};
    std::atomic<bool> ranSignalLoop_{false};
    std::atomic<bool> listenFailed_{false};
    std::atomic<bool> startingUp_{false};
    std::string listenFailure_;                      // the first failure's reason
    std::unique_ptr<ConnectionPool> pool_;           // made at the first accepted connection
    std::atomic<ConnectionPool*> poolSeen_{nullptr}; // the same, for readers without the lock
    Refusals refusals_;
    std::mutex clusterLock_;
    std::unordered_set<std::string> clusterAddrs_;
    bool clusterKnown_ = false;
    std::chrono::steady_clock::time_point outsiderLogged_{};
    struct Vet {
        int fd;
        struct sockaddr_storage addr;
        socklen_t len;
        ListenInfo* li;
    };
    static constexpr size_t kVetting = 64; // waiting at most; more are closed
    std::deque<Vet> vetting_;
    std::condition_variable vetCv_;
    bool vetStop_ = false;
    std::thread vetter_;
    std::atomic<bool> capLogged_[2] = {false, false};
    std::mutex badProofLock_;
    std::set<std::string> badProofPeers_;
    std::string keyProblem_;  // why no cluster key was read (logged once the log is open)
    std::mutex endpointLock_; // the manager endpoints' hosts (cmChange and the queues)
    std::mutex unixQueueLock_;
    std::vector<std::pair<std::pair<std::string, int>, MachineQueue*>> unixQueues_;
};

class TqSingleNetProcess : public TqNetProcess {
public:
    explicit TqSingleNetProcess(int label);
    ~TqSingleNetProcess() override;
    int main(int argc, char** argv) override;
    // The last signal the recording handler saw (0: none) and clears it.
    static int takeRecordedSignal();
};
