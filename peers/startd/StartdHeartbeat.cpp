// The startd's part of the region manager's monitoring: it enrols its
// machine (SendAllAdapters, 120: the machine record with every IPv4
// interface of this host) with the region manager of its region, takes the
// heartbeat map the region manager sends back (AdapterHeartbeatMap, 190,
// answered 1) and then sends "TQ_HB\n" from each interface of the map to its
// region manager interface every heartbeat interval.  An interface that is
// gone (its address no longer on the host) sends nothing until it is back.
//
// A machine in no region, or in a region without region manager, enrols
// nowhere; so does a startd that keeps to its own options (no cluster
// configuration is read then).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "peers/lib/PeerRecord.h"
#include "peers/startd/StartdStandIn.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/TqAdapterHeartbeat.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kHeartbeatMap = 190;
constexpr int kSendAllAdapters = 120;

StartdStandIn* startd() { return dynamic_cast<StartdStandIn*>(PeerDaemon::current()); }

// The map in use (one startd per process).
struct HeartbeatState {
    std::mutex lock;
    int interval = 0;
    int port = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    bool mapped = false;
};
HeartbeatState& state() {
    static HeartbeatState s;
    return s;
}

// AdapterHeartbeatMap (190): only a region manager's (proven) is taken.
class StartdHeartbeatMapIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        TqAdapterHeartbeat* map = new TqAdapterHeartbeat();
        map->get_ref(TQ_FUNC);
        const bool ok = map->routeFastPath(s) != 0;
        if (ok) {
            items = "interval=" + std::to_string(map->interval()) + ",port=" + std::to_string(map->port()) +
                    ",pairs=" + std::to_string(map->pairs().size());
            for (const auto& [a, b] : map->pairs()) items += ",pair=" + PeerRecorder::quote(a + ">" + b);
            const bool fromRegMgr = tqwire::senderProven(s) && tqRouteSender(routeFlag()) == TQ_KIND_REGMGR;
            if (StartdStandIn* d = startd(); d && fromRegMgr)
                d->heartbeatMapReceived(map->interval(), map->port(), map->pairs());
            else if (!fromRegMgr)
                dprintfx(D_ALWAYS, "Talvo_startd: A heartbeat map from %s, which proves no region manager; ignored.\n",
                         PeerDaemon::peerName(peer()).c_str());
        }
        map->rel_ref(TQ_FUNC);
        return ok;
    }
    std::optional<int> answerFor(PeerDaemon&, int) override { return 1; }
};

// SendAllAdapters (120): the machine record in a counted buffer; no answer.
class StartdEnrolTx : public OutboundTransAction {
public:
    explicit StartdEnrolTx(datum d) : OutboundTransAction(kSendAllAdapters, TQ_SOCK_STREAM), d_(d) {
        setKinds(TQ_KIND_STARTD, TQ_KIND_REGMGR);
    }
    ~StartdEnrolTx() override { std::free(d_.dptr); }
    void do_command() override {
        TqStream* s = stream();
        if (!s) {
            setStatus(0);
            return;
        }
        tqwire::encode(*s);
        datum d = d_;
        setStatus(s->route(d) && tqwire::endRecord(*s) ? 1 : 0);
    }

private:
    datum d_;
};

// This host's IPv4 interfaces (not the loopback), as the adapter list.
std::vector<TqAdapterInfo> localAdapters(const std::string& host) {
    std::vector<TqAdapterInfo> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
        if (i->ifa_flags & IFF_LOOPBACK) continue;
        char a[INET_ADDRSTRLEN] = {0}, m[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr, a, sizeof a);
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_netmask)->sin_addr, m, sizeof m);
        TqAdapterInfo ai;
        ai.adapterName = i->ifa_name ? i->ifa_name : "";
        ai.interfaceName = host;
        ai.address = a;
        ai.netmask = m;
        out.push_back(ai);
    }
    freeifaddrs(list);
    return out;
}

// The first region manager of this machine's region, "" when none.
std::string configuredRegionManager(const std::string& host) {
    TqConfig cfg;
    try {
        if (cfg.read() != 0) return std::string();
    } catch (TqError* e) {
        delete e;
        return std::string();
    }
    TqMachine* me = cfg.findConfiguredMachine(host);
    std::string region;
    if (me) {
        if (!me->configValue("region", &region)) region.clear();
        me->rel_ref(TQ_FUNC);
    }
    if (region.empty()) return std::string();
    TqCluster* c = TqConfig::thisCluster();
    if (!c) return std::string();
    TqRegion* r = c->getRegion(region);
    c->rel_ref(TQ_FUNC);
    if (!r) return std::string();
    std::vector<std::string> list;
    r->get_region_mgr_list(list);
    r->rel_ref(TQ_FUNC);
    return list.empty() ? std::string() : list.front();
}

// One heartbeat from `from` to `to`:port; false when it could not go.
bool sendHeartbeat(const std::string& from, const std::string& to, int port) {
    struct sockaddr_in src {
    }, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 || inet_pton(AF_INET, to.c_str(), &dst.sin_addr) != 1)
        return false;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::bind(fd, reinterpret_cast<struct sockaddr*>(&src), sizeof src) == 0 &&
              ::sendto(fd, "TQ_HB\n", 6, 0, reinterpret_cast<struct sockaddr*>(&dst), sizeof dst) == 6;
    ::close(fd);
    return ok;
}

} // namespace

void StartdStandIn::registerHeartbeatMap(CommandTable& t) {
    t.set(kHeartbeatMap, "AdapterHeartbeatMap", &CommandDriver<StartdHeartbeatMapIn>::run);
}

void StartdStandIn::heartbeatMapReceived(int interval, int port,
                                         const std::vector<std::pair<std::string, std::string>>& pairs) {
    HeartbeatState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    st.interval = interval > 0 ? interval : 30;
    st.port = port;
    st.pairs = pairs;
    st.mapped = true;
    dprintfx(D_ALWAYS, "%s: heartbeat map: interval %d, port %d, %d pair(s).\n", program().c_str(), st.interval, port,
             static_cast<int>(pairs.size()));
}

void StartdStandIn::startHeartbeats() {
    const std::string host = tqsock::localHostName();
    std::string named;
    {
        std::lock_guard<std::mutex> g(lock_);
        named = regionManager_;
    }
    // The region manager of this machine's region, when the configuration
    // is the cluster's (started as the master starts a daemon); read here,
    // beside the stand-in's own reading of it, not on the thread.
    if (named.empty() && configuredByCluster()) named = configuredRegionManager(host);
    if (named.empty()) return;
    std::thread([this, host, regmgr = named] {
        const int port =
            tq_lookup_port([](const std::string& k) { return TqConfig::clusterValue(k); }, "REGION_MGR_PORT", 9680);
        // The enrolment: this machine's record with its interfaces.
        auto* me = new TqMachine(host.c_str());
        me->get_ref(TQ_FUNC);
        me->setAdapterList(localAdapters(host));
        datum d{nullptr, 0};
        {
            TqStream s(&d, XDR_ENCODE);
            s.setRouteFlag(static_cast<unsigned>(TQ_KIND_STARTD) << 28 | static_cast<unsigned>(TQ_KIND_REGMGR) << 24 |
                           kSendAllAdapters);
            TqMachineRecord rec(me);
            Element* e = &rec;
            if (!tq_route_item(s, e) || !s.xdrbuf_flush()) {
                std::free(d.dptr);
                d = {nullptr, 0};
            }
        }
        me->rel_ref(TQ_FUNC);
        if (!d.dptr) {
            dprintfx(D_ALWAYS, "%s: The machine record for the region manager could not be built.\n",
                     program().c_str());
            return;
        }
        dprintfx(D_ALWAYS, "%s: Enrolling with the region manager %s.\n", program().c_str(), regmgr.c_str());
        if (!enqueue(regmgr, port, new StartdEnrolTx(d))) return;
        while (!stopping_.load()) {
            HeartbeatState& st = state();
            int interval = 0, hbPort = 0;
            std::vector<std::pair<std::string, std::string>> pairs;
            {
                std::lock_guard<std::mutex> g(st.lock);
                interval = st.interval;
                hbPort = st.port;
                pairs = st.pairs;
            }
            for (const auto& [from, to] : pairs) sendHeartbeat(from, to, hbPort);
            // Waits the interval in short steps, so that a new map or the
            // end of the startd is seen.
            const int steps = (interval > 0 ? interval : 1) * 10;
            for (int i = 0; i < steps && !stopping_.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::lock_guard<std::mutex> g(st.lock);
                if (st.interval != interval || st.pairs != pairs) break;
            }
        }
    }).detach();
}
