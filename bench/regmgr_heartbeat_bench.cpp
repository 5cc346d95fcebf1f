// The region manager's heartbeat path under the load of 1,000 monitored
// interfaces (500 machines with two each), in one process: the daemon's own
// heartbeat listener, adapter status update thread, supervision timer and
// send adapter status thread, fed by real datagrams over the loopback (each
// interface sends from an address of its own, 127.1.x.y).
//
// Figures:
// - heartbeats handled per second (datagrams received, queued and recorded
//   on their interfaces), sent as fast as the senders can;
// - the time from an interface's last heartbeat to the HeartbeatStatus that
//   reports it down, with every other interface still beating at the
//   interval.  An interface is down in the first supervision run after its
//   last heartbeat plus retries x interval (in whole seconds); the goal is
//   that the report comes within one interval of that.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_goal.h"
#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "regionmgr/RegMgrDaemon.h"
#include "regionmgr/RegMgrHeartbeat.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"

namespace {

constexpr int kMachines = 500;
constexpr int kPerMachine = 2;
constexpr int kAdapters = kMachines * kPerMachine;
constexpr int kInterval = 2; // seconds
constexpr int kRetries = 3;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string machineName(int i) { return "127.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }

std::string addressOf(int k) { return "127.1." + std::to_string(k / 200) + "." + std::to_string(k % 200 + 1); }

int freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0)
        return -1;
    const int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

datum enrolmentOf(const std::string& host, int first) {
    auto* m = new TqMachine(host.c_str());
    m->get_ref("bench");
    std::vector<TqAdapterInfo> list;
    for (int j = 0; j < kPerMachine; ++j) {
        TqAdapterInfo a;
        a.adapterName = "eth" + std::to_string(j);
        a.interfaceName = host;
        a.address = addressOf(first + j);
        a.netmask = "255.0.0.0";
        list.push_back(a);
    }
    m->setAdapterList(list);
    datum d{nullptr, 0};
    TqStream s(&d, XDR_ENCODE);
    s.setRouteFlag(4u << 28 | 11u << 24 | 120u);
    TqMachineRecord rec(m);
    Element* e = &rec;
    tq_route_item(s, e);
    s.xdrbuf_flush();
    m->rel_ref("bench");
    return d;
}

} // namespace

int main() {
    const int port = freeUdpPort();
    if (port <= 0) {
        std::fprintf(stderr, "regmgr_heartbeat_bench: no free datagram port\n");
        return 2;
    }
    auto* d = new RegMgrDaemon();
    RegMgrParams p;
    p.heartbeatPort = port;
    d->setParams(p);
    d->settings().localHostName = "127.0.0.1";
    dynamic_cast<TqMachine*>(Machine::get_machine("127.0.0.1"))->setConfigKeys({"region"}, {"r1"});
    auto* cluster = new TqCluster;
    cluster->get_ref("bench");
    cluster->setName("tq_cluster");
    auto* region = new TqRegion;
    region->setName("r1");
    region->set_adapterHeartbeatInterval(kInterval);
    region->set_adapterHeartbeatRetries(kRetries);
    cluster->addMember(region);
    TqConfig::setThisCluster(cluster);
    d->setLocalInterfaces({{"lo", "127.0.0.1", "255.0.0.0"}});

    // The reports: when the victim's machine is first reported with its
    // interface down.
    const std::string victimMachine = machineName(0);
    const std::string victimAddress = addressOf(0);
    std::mutex reportLock;
    Clock::time_point downReported{};
    std::atomic<bool> downSeen{false};
    d->requestSink = [&](OutboundTransAction* tx, int target, const std::string&) {
        auto* r = dynamic_cast<SendHeartbeatStatus*>(tx);
        if (r && target == TQ_KIND_CM && !downSeen.load()) {
            for (const std::string& n : r->machineNames())
                if (n == victimMachine) {
                    auto* m = dynamic_cast<TqMachine*>(Machine::find_machine(n.c_str(), 1));
                    bool down = false;
                    if (m) {
                        m->machineLock.pr();
                        for (const TqAdapterInfo& a : m->adapterList())
                            down = down || (a.address == victimAddress && a.heartbeat == HB_STATUS_DOWN);
                        m->machineLock.v();
                        m->rel_ref("bench");
                    }
                    if (down) {
                        std::lock_guard<std::mutex> g(reportLock);
                        downReported = Clock::now();
                        downSeen.store(true);
                    }
                }
        }
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    };

    for (int i = 0; i < kMachines; ++i) {
        // Names that resolve without a name server.
        const std::string host = machineName(i);
        datum e = enrolmentOf(host, i * kPerMachine);
        d->enrolMachine(dynamic_cast<RegMgrMachine*>(Machine::get_machine(host.c_str())), e);
        std::free(e.dptr);
    }

    d->startHeartbeatListenThread();
    d->startAdapterStatusUpdateThread();
    d->startSendAdapterStatusThread();
    // The listener takes its port before the senders take theirs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // One sending socket per interface, bound to its address.
    std::vector<int> senders;
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    for (int k = 0; k < kAdapters; ++k) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in from {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, addressOf(k).c_str(), &from.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr*>(&from), sizeof from) != 0) {
            std::fprintf(stderr, "regmgr_heartbeat_bench: cannot send from %s\n", addressOf(k).c_str());
            return 2;
        }
        senders.push_back(fd);
    }
    auto beat = [&](int k) {
        return ::sendto(senders[k], "TQ_HB\n", 6, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) == 6;
    };

    // ---- throughput --------------------------------------------------------------------
    const long before = d->heartbeatsHandled.load();
    long sent = 0;
    const Clock::time_point t0 = Clock::now();
    while (secondsSince(t0) < 2.0) {
        for (int k = 0; k < kAdapters; ++k) sent += beat(k) ? 1 : 0;
        // A short breath per round, so that the socket's buffer is not the
        // figure measured.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    long handled = d->heartbeatsHandled.load();
    for (long last = -1; last != handled;) {
        last = handled;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        handled = d->heartbeatsHandled.load();
    }
    handled -= before;
    const double elapsed = secondsSince(t0) - 0.3;
    const double rate = handled / elapsed;
    std::printf("heartbeats sent %ld, handled %ld (%.1f%%) in %.2f s\n", sent, handled,
                sent ? 100.0 * handled / sent : 0.0, elapsed);

    // ---- time to the down report -------------------------------------------------------
    d->statusTimer().update_interval(kInterval * 1000);
    d->statusTimer().wakeup();
    // Every interface beats for two intervals; then the victim falls silent.
    Clock::time_point last{};
    const Clock::time_point t1 = Clock::now();
    double latency = -1;
    while (secondsSince(t1) < 2 * kInterval + (kRetries + 3) * kInterval) {
        const bool victimBeats = secondsSince(t1) < 2 * kInterval;
        for (int k = 0; k < kAdapters; ++k)
            if (k != 0 || victimBeats) beat(k);
        if (victimBeats) last = Clock::now();
        if (downSeen.load()) {
            std::lock_guard<std::mutex> g(reportLock);
            latency = std::chrono::duration<double>(downReported - last).count();
            break;
        }
        for (int i = 0; i < 10 && !downSeen.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The other interface of the victim's machine and every other machine
    // stay up.
    int stillUp = 0;
    for (int k = 1; k < kAdapters; ++k) {
        RegMgrAdapter* a = RegMgrAdapter::findAdapterByIpAddress(addressOf(k).c_str());
        if (!a) continue;
        stillUp += a->adapterHeartbeatStatusValue() == HB_STATUS_UP ? 1 : 0;
        a->rel_ref("bench");
    }
    std::printf("last heartbeat to the down report: %.2f s (interval %d s, retries %d); %d of %d others up\n", latency,
                kInterval, kRetries, stillUp, kAdapters - 1);

    BenchGoals goals;
    goals.atLeast("heartbeats handled per second", rate, 5000.0, "/s");
    goals.atLeast("share of the heartbeats sent that were handled", sent ? 100.0 * handled / sent : 0, 95.0, "%");
    goals.atLeast("down report seen (1 yes)", latency >= 0 ? 1 : 0, 1);
    // The heartbeat times are whole seconds of the wall clock, and "after"
    // is a later second: the limit is the first run at or past the second
    // after L + retries x interval; the report is to come within one
    // interval of it.
    goals.atMost("last heartbeat to the down report", latency >= 0 ? latency : 1e9,
                 static_cast<double>(kRetries * kInterval + 1 + kInterval), " s");
    goals.atLeast("other interfaces still up", stillUp, kAdapters - 1);
    const int rc = goals.finish();
    std::fflush(nullptr);
    // The daemon's threads run to the end of the process.
    _exit(rc);
}
