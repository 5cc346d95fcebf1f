// The resource manager's intake under a cluster's load: 1,000 simulated
// startds send StartdInfo (20) through the daemon's command table (the
// sender check, the first stage that reads the update whole, the machines'
// own queues and the update of the machine record with its events), while
// one schedd asks for its key range with ScheddReset (22) again and again.
//
//   resmgr_intake_bench [--startds N] [--rounds R] [--threads T]
//
// Prints the StartdInfo reports handled per second (sent, and applied to
// the records) and the ScheddReset's answer times while the startds report,
// each beside its goal; exits non-zero when a goal is missed or a report
// was lost.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "config/ConfigStanzas.h"
#include "resmgr/ResMgrCommands.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrUpdateQueues.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

using Clock = std::chrono::steady_clock;

// One connection: the sender's end and the daemon's end of a socket pair.
struct Pair {
    TqStream* ours = nullptr;
    TqStream* peer = nullptr;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        ours = tqwire::openStream(fds[0]);
        peer = tqwire::openStream(fds[1]);
    }
    ~Pair() {
        tqwire::closeStream(ours);
        tqwire::closeStream(peer);
    }
};

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The datum of one StartdInfo: the machine group instance, then the record.
std::string startdDatum(const std::string& name, int round) {
    auto* m = new TqMachine(name.c_str());
    m->get_ref("bench");
    m->set_startd_state(round % 2 ? "Running" : "Idle");
    m->set_startd_configtime(1);
    m->set_startd_running(round % 2);
    m->set_cpus(8);
    m->set_real_memory(16384);
    m->set_total_real_memory(16384);
    datum d{nullptr, 0};
    {
        TqStream s(&d, XDR_ENCODE);
        TqMachineGroupInstance inst;
        inst.get_ref("bench");
        inst.setGroupName("default");
        inst.setAttribute("Cpus", "8");
        TqMachineRecord rec(m);
        Element* i = &inst;
        Element* e = &rec;
        if (!tq_route_item(s, i) || !tq_route_item(s, e) || !s.xdrbuf_flush()) std::abort();
    }
    m->rel_ref("bench");
    std::string out(d.dptr, static_cast<size_t>(d.dsize));
    std::free(d.dptr);
    return out;
}

// Sends one request on `pair` and runs the table's driver for it on the
// daemon's end, as a connection thread of the listener does.
bool drive(CommandTable& table, Pair& pair, Machine* peer, int kind, int code, const std::string* datumBytes) {
    tqwire::encode(*pair.peer);
    tqwire::writeHeader(*pair.peer, tqRouteWord(kind, TQ_KIND_RESMGR, code), TQ_PROTOCOL_CURRENT);
    if (datumBytes) {
        datum d{const_cast<char*>(datumBytes->data()), static_cast<int>(datumBytes->size())};
        pair.peer->route(d);
    }
    tqwire::endRecord(*pair.peer);
    uint32_t route = 0;
    int version = 0;
    tqwire::decode(*pair.ours);
    if (!tqwire::readHeader(*pair.ours, &route, &version)) return false;
    const CommandTableEntry* e = table.get(code);
    if (!e) return false;
    tqtrans::setCurrentEntryName(e->name);
    e->driver(*pair.ours, peer, nullptr);
    tqtrans::setCurrentEntryName(nullptr);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int startds = 1000, rounds = 100, threads = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--startds")) startds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    }
    if (startds <= 0 || rounds <= 0 || threads <= 0) {
        std::fprintf(stderr, "usage: resmgr_intake_bench [--startds N] [--rounds R] [--threads T]\n");
        return 2;
    }
    char spool[] = "/tmp/resmgr_bench_XXXXXX";
    if (!mkdtemp(spool)) return 2;
    // The daemon's log: its always-on lines only, into a file of the spool.
    tq_open_default_log("resmgr_intake_bench", std::string(spool) + "/log", 0, true, D_ALWAYS);
    // The schedd's host stands for a port that refuses at once: the
    // registration list each reset queues fails fast.
    Machine::setTestResolver({{"s1", "127.0.0.1"}});

    auto* daemon = new ResMgrDaemon();
    ResMgrParams p;
    p.comm = spool;
    p.spool = spool;
    p.scheddPort = 1;
    p.scheddHosts = {"s1"};
    p.clusterMachines = {"s1"};
    for (int i = 0; i < startds; ++i) p.clusterMachines.push_back("node" + std::to_string(i));
    daemon->setParams(p);
    daemon->init_params();
    daemon->keySets().spoolDirectory(string(spool));
    daemon->keySets().loadJobKeySets();
    CommandTable& table = daemon->commandTable();
    fillResMgrCommandTable(table);

    std::vector<Machine*> nodes;
    std::vector<std::string> names;
    for (int i = 0; i < startds; ++i) {
        names.push_back("node" + std::to_string(i));
        nodes.push_back(Machine::get_machine(names.back().c_str()));
    }
    Machine* schedd = Machine::get_machine("s1");
    // The reports of two rounds, made before the clock starts.
    std::vector<std::string> datums[2];
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < startds; ++i) datums[r].push_back(startdDatum(names[static_cast<size_t>(i)], r));

    std::atomic<bool> reporting{true};
    std::vector<double> resetMs;
    std::atomic<int> resetFailures{0};
    std::thread resets([&] {
        Pair pair;
        while (reporting.load()) {
            auto t = Clock::now();
            int start = 0;
            if (!drive(table, pair, schedd, TQ_KIND_SCHEDD, 22, nullptr)) {
                ++resetFailures;
                continue;
            }
            tqwire::decode(*pair.peer);
            if (!tqwire::routeInt(*pair.peer, start) || start != 0x10000) ++resetFailures;
            tqwire::skipRecord(*pair.peer);
            resetMs.push_back(msSince(t));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const auto t0 = Clock::now();
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    for (int k = 0; k < threads; ++k)
        senders.emplace_back([&, k] {
            Pair pair;
            for (int r = 0; r < rounds; ++r)
                for (int i = k; i < startds; i += threads)
                    if (drive(table, pair, nodes[static_cast<size_t>(i)], TQ_KIND_STARTD, 20,
                              &datums[r % 2][static_cast<size_t>(i)]))
                        ++sent;
        });
    for (std::thread& t : senders) t.join();
    const double sendMs = msSince(t0);
    const bool idle = daemon->updateQueues().waitIdle(120000);
    const double applyMs = msSince(t0);
    reporting = false;
    resets.join();

    const long total = static_cast<long>(startds) * rounds;
    const long applied = daemon->updateQueues().ran();
    int up = 0;
    for (Machine* m : nodes)
        if (auto* rm = dynamic_cast<ResMgrMachine*>(m); rm && (rm->flags() & ResMgrMachine::STARTD_UP)) ++up;
    std::sort(resetMs.begin(), resetMs.end());
    auto pct = [&](double q) {
        return resetMs.empty() ? 1e9 : resetMs[std::min(resetMs.size() - 1, static_cast<size_t>(q * resetMs.size()))];
    };
    std::printf(
        "resmgr intake: %d startds x %d rounds on %d connections, %ld reports sent in %.1f ms, "
        "%ld applied in %.1f ms; %zu ScheddResets\n",
        startds, rounds, threads, sent.load(), sendMs, applied, applyMs, resetMs.size());
    BenchGoals g;
    g.atLeast("StartdInfo reports taken per second", sent.load() * 1000.0 / sendMs, 20000, "/s");
    g.atLeast("StartdInfo reports applied per second", applied * 1000.0 / applyMs, 10000, "/s");
    g.atLeast("reports applied of those sent (lost: none)", idle && applied == total ? 1 : 0, 1);
    g.atLeast("startds marked up", up, startds);
    g.atMost("ScheddReset answer time, median", pct(0.5), 5, " ms");
    g.atMost("ScheddReset answer time, 99th percentile", pct(0.99), 50, " ms");
    g.atMost("ScheddReset failures", resetFailures.load(), 0);
    int rc = g.finish();
    delete daemon;
    std::string cmd = std::string("rm -rf '") + spool + "'";
    if (std::system(cmd.c_str()) != 0) rc = 1;
    std::fflush(stdout);
    _exit(rc);
}
