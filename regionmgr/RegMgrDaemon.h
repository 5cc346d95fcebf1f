// The region manager daemon object: one per process, reached through
// RegMgrDaemon::theRegMgr.
//
// The class library's main sequence runs initialize (the request table),
// config (parameters, the region update timer, the banner), set_sigs and
// startThreads (the stream listener on REGION_MGR_PORT and the Unix socket
// in the COMM directory, then the announcements: RegMgrNotify 189 to the
// master of this machine, RegMgrNotify 189 with the region and
// RegionMgrInfo 208 to the resource manager).  SIGHUP rereads the
// configuration and announces again, SIGUSR2 writes the dump, SIGTERM,
// SIGQUIT and SIGINT end the daemon.
//
// The heartbeat threads and the supervision timer (the heartbeat listener,
// the adapter status update thread, the status timer and the send adapter
// status thread) start in startThreads between the listeners and the
// announcements; the enrolment fills the adapter status path and the
// region machine list.  Both use the path and the subnet tracker below.
//
// Lock order, outer first: the configuration lock, "Adapter Status Path",
// one "RegMgrAdapter", then the subnet lock; "Region Machines" is taken
// alone.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "regionmgr/RegMgrAdapter.h"
#include "regionmgr/RegMgrAnnounce.h"
#include "regionmgr/RegMgrParams.h"
#include "thread/Event.h"
#include "tqrapi/stream/TqDatum.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/text/BTreeManager.h"

class OutboundTransAction;
class TqAdapterHeartbeat;
class TqConfig;
class TqRegion;

inline constexpr const char* RegionalManagerService = "RegionalManagerService";
// The daemon's Unix stream socket under the COMM directory.
inline constexpr const char* RegionalManagerUnixStreamFileName = "region_mgr_stream";

// An interface of this machine (the region manager's own side of the
// heartbeat pairs).
struct RegMgrLocalInterface {
    std::string name;
    std::string address;
    std::string netmask;
};

class RegMgrDaemon : public TqNetProcess {
public:
    RegMgrDaemon();
    ~RegMgrDaemon() override;

    static RegMgrDaemon* theRegMgr;
    // The program name ("Talvo_region_mgr").
    static const char* programName();
    static Machine* allocRegMgrMachine(const char* name);
    // The path's order: the element's address against the key text.
    static int adapterIpAddressCompare(void* element, void* key);

    // ---- hooks of the main sequence ----------------------------------------------
    void startThreads() override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override { return RegionalManagerService; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return -1; }
    // The COMM directory, "/" and the socket's file name, fixed at the
    // first call.
    const char* netprocessUnixPath() override;
    const char* myName() override { return programName(); }
    const char* myDebugName() override { return "regm_debug"; }
    int transactionOrigin() override { return TQ_KIND_REGMGR; }
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigusr2() override;

    // ---- identity and settings -----------------------------------------------------
    void form_logfilename(string& out);
    const char* get_debugflags() const { return params_.debugText.c_str(); }
    long get_max_log_size() const { return params_.maxLogBytes; }
    int get_max_logbuffer_size() const { return params_.logBufferSize; }
    int get_trunc_on_open() const { return params_.truncateOnOpen ? 1 : 0; }
    // The adapter heartbeat settings: the interval and the retries of this
    // machine's region (30 and 2 without one), the port of the keyword.
    int adapterHeartbeatInterval();
    int adapterHeartbeatRetries();
    int adapterHeartbeatPort() const { return params_.heartbeatPort; }
    const RegMgrParams& params() const { return params_; }
    // Uses the parameters as given, without reading a configuration (tests).
    void setParams(const RegMgrParams& p);

    // Parameters, this machine's interfaces, the region update timer: at
    // start and at every reread, under the configuration lock held
    // exclusively.  0, or -1 when no configuration could be read.
    int init_params();
    // SIGHUP: reread, announce again, dump.
    void reconfig();
    // Never returns: ends the process with exit code 0 (or the code of an
    // exit, such as a daemon that lost its master).
    [[noreturn]] void shutdown() override;
    void exit(int code) override;
    // The settings to the log (D_DAEMON | D_PROGRESS).
    void printConfig();
    // The SIGUSR2 dump: the settings, the path, the subnets, the machines.
    void dumpState();

    // ---- the region -------------------------------------------------------------------
    // This machine's region (its machine stanza's "region"), "" when none.
    std::string localRegionName();
    // Its record of the configuration with a reference, or null.
    TqRegion* localRegion();
    // This machine's IPv4 interfaces as found at the last reading.
    std::vector<RegMgrLocalInterface> localInterfaces();
    // Uses these in their place (tests and the benchmark).
    void setLocalInterfaces(const std::vector<RegMgrLocalInterface>& list);

    // ---- announcements (RegMgrAnnounce.cpp) --------------------------------------
    // RegMgrNotify (189) to the master of this machine when `toMaster`,
    // then RegMgrNotifyCmd (189) with the region and RegionMgrInfo (208)
    // to the resource manager.
    void queueAnnouncements(bool toMaster);
    // One RegionMgrInfo (208) to the resource manager (the timer's action).
    void updateRegionInfo();
    RegionUpdateTimer& regionUpdateTimer() { return regionUpdateTimer_; }

    // ---- the adapter status path (RegMgrAdapter.cpp) -----------------------------
    using AdapterStatusPath = BTreeManager<RegMgrAdapter, char, Semaphore>;
    AdapterStatusPath& adapterStatusPath() { return adapterStatusPath_; }

    // ---- subnets and region machines (RegMgrSubnets.cpp) -------------------------
    struct SubnetTracker {
        std::string subnet;
        int totalCount = 0;
        int unknownCount = 0;
        int upCount = 0;
        int downCount = 0;
        int subnetUp = 1;
    };
    // Counts an interface of the status on the subnet (made when new):
    // 1, or -1 for no subnet ("" or "0.0.0.0").
    int addInterfaceToSubnet(const char* subnet, int status);
    // Takes an interface of the status off the subnet's counts: 1 (also
    // for an unknown subnet, logged), -1 for no subnet.  A subnet left
    // without interfaces counts as up.
    int removeInterfaceFromSubnet(const char* subnet, int status);
    // Moves an interface from the old status's count to the new one's; a
    // subnet whose interfaces are all down is down, one with an interface
    // up is up.
    void interfaceStatusChangeOnSubnet(const std::string& subnet, HeartbeatStatus_t oldStatus,
                                       HeartbeatStatus_t newStatus);
    // Rebuilds the list of down subnets and mails the administrators once
    // for each.
    void updateDownSubnetList();
    void mailToAdminSubnetDown(const std::string& subnet);
    void dumpSubnets();
    void addRegionMachine(const std::string& name);
    // 1 when the name was in the list (it is removed), else 0.
    int removeRegionMachine(const std::string& name);
    void dumpRegionMachineNames();
    // Copies for the tests and the dumps.
    bool subnetTracker(const std::string& subnet, SubnetTracker* out);
    std::vector<std::string> downSubnets();
    std::vector<std::string> regionMachines();

    // ---- heartbeats (RegMgrHeartbeat.cpp) -----------------------------------------
    // {machine name, interface address}
    using StatusChange = std::pair<std::string, std::string>;

    // Every adapter heartbeat interval: counts the heartbeats each
    // interface missed, takes down those at the retry limit and evaluates
    // the machines on the status change queue.
    class StatusManagementTimer : public IntervalTimer {
    public:
        explicit StatusManagementTimer(RegMgrDaemon* d) : d_(d) {}
        ~StatusManagementTimer() override { stop(); }
        void IntervalAction() override;

    private:
        RegMgrDaemon* d_;
    };

    void startHeartbeatListenThread();
    void startAdapterStatusUpdateThread();
    void startSendAdapterStatusThread();
    static void adapterHeartbeatListen();
    static void adapterStatusUpdate();
    static void sendAdapterStatus();

    // The listener's part for one datagram: a payload that begins with
    // "TQ_HB\n" queues {sender, when} and posts the heartbeat event; true
    // then.
    bool takeHeartbeatDatagram(const char* payload, size_t length, const std::string& sender, time_t when);
    // The update thread's part for one batch (without its wait and pause):
    // every queued heartbeat recorded; answers how many were taken.
    int applyHeartbeats();
    // One run of the supervision timer at the time `now`.
    void superviseAdapters(time_t now);
    // The send thread's part: takes every queued change (the event reset),
    // and reports the machines of the changes: one HeartbeatStatus to the
    // central manager, one to the resource manager.  Answers how many
    // requests were queued.
    std::vector<StatusChange> takeStatusChanges();
    int reportStatusChanges(const std::vector<StatusChange>& changes);
    // At most once per adapter heartbeat interval: this machine's own
    // interfaces that are down are mailed about once, those up again leave
    // the list.
    void checkDownRegMgrInterfaces(time_t now);
    void mailToAdminAdapterDown(const std::string& interface, const std::string& address, const std::string& subnet);
    void dbUpdateAdapterDown(const std::string&, const std::string&, const std::string&) {}
    // The down own interfaces: {name, address, netmask}.  Replaceable for
    // the tests; answers -1 when they cannot be read.
    std::function<int(std::vector<RegMgrLocalInterface>*)> downInterfaceSource;
    std::vector<std::string> downRegMgrInterfaces();
    size_t statusChangeCount();
    Event& statusChangeEvent() { return statusChangeEvent_; }
    // Heartbeats recorded since start (the benchmark's count).
    std::atomic<long> heartbeatsHandled{0};
    Event& heartbeatStatusEvent() { return heartbeatStatusEvent_; }
    StatusManagementTimer& statusTimer() { return statusTimer_; }
    // Where the requests of the heartbeat path go: the queues by default; a
    // test sets it to see them (it then owns the request).  Target 3 is the
    // central manager, 12 the resource manager, 4 a startd (the host named).
    std::function<void(OutboundTransAction*, int target, const std::string& host)> requestSink;
    // Hands a request to its queue (or to the sink).
    void sendHeartbeatRequest(OutboundTransAction* tx, int target, const std::string& host);

    // ---- enrolment (RegMgrEnrol.cpp) ----------------------------------------------------
    // Enrols the machine with the record it reported (one machine record in
    // a counted buffer, decoded into a scratch record first): its earlier
    // records go, its usable interfaces are monitored anew, its status is
    // HB_UNKNOWN and its map is sent.  False, with nothing changed, when the
    // record is not whole.
    bool enrolMachine(RegMgrMachine* machine, const datum& body);
    // Builds and queues the machine's heartbeat map: 0, or -1 when the
    // subnet of a usable interface could not be computed.  The caller holds
    // the machine's lock.
    int generateHeartbeatMap(RegMgrMachine* machine);
    int insertMatchedHeartbeatPairs(TqAdapterHeartbeat* map, const std::string& address, in_addr* subnet);
    // Ends the monitoring of the machine.
    void removeStartdMonitoring(RegMgrMachine* machine);
    // The administrators (TALVO_ADMIN) as read last: a copy, taken under the
    // settings' own lock, so that a reread cannot change it while a mail is
    // written.
    std::vector<std::string> administrators();

private:
    // The region mail: the failure report line, then `detail` (also
    // logged), to the administrators.  The mailer's answer.
    int sendRegionMail(const string& detail);
    int readParams();
    void applySettings();
    void openLog();
    void harvestLocalInterfaces();

    AdapterStatusPath adapterStatusPath_{&RegMgrDaemon::adapterIpAddressCompare, 1, 0};
    // The subnets in numeric order of their address text.
    struct SubnetOrder {
        bool operator()(const std::string& a, const std::string& b) const {
            return regMgrAddressCompare(a.c_str(), b.c_str()) < 0;
        }
    };
    std::map<std::string, SubnetTracker, SubnetOrder> subnets_;
    std::vector<std::string> downSubnets_;
    Semaphore subnetLock_{1, 0};
    std::vector<std::string> regionMachines_;
    Semaphore regionMachineLock_{1, 0};
    std::string unixStreamPath_;
    Semaphore interfacesLock_{1, 0};
    std::vector<RegMgrLocalInterface> localInterfaces_;

    RegMgrParams params_;
    bool paramsFixed_ = false;
    bool haveConfig_ = false;
    bool paramsFresh_ = false;
    std::unique_ptr<TqConfig> config_;
    std::string configuredLogFile_;
    std::atomic<int> shuttingDown_{0};
    std::atomic<int> exitStatus_{0};

    // The heartbeat path: the heartbeats received ({sender, seconds}) and
    // the interfaces whose state changed, each queue with its lock and its
    // event; the own interfaces found down.
    std::vector<std::pair<std::string, time_t>> heartbeatStatusQueue_;
    Semaphore heartbeatStatusQueueLock_{1, 0};
    Event heartbeatStatusEvent_;
    std::vector<StatusChange> statusChangeQueue_;
    Semaphore statusChangeQueueLock_{1, 0};
    Event statusChangeEvent_;
    Semaphore checkDownRegMgrLock_{1, 0};
    time_t lastDownInterfaceCheck_ = 0;
    std::vector<std::string> downRegMgrInterfaces_;
    std::mutex adminLock_;
    std::vector<std::string> administrators_;
    StatusManagementTimer statusTimer_{this};
    // Last: the timer stops before the members its action uses go.
    RegionUpdateTimer regionUpdateTimer_;
};
