// The machines' enrolment: SendAllAdapters (120) with the heartbeat map
// (AdapterHeartbeatMap, 190) it sends back, AdapterStatus (191) and
// RemoveStartdMonitoring (201).
//
// A machine's lock is taken before the adapter status path's; every report
// is decoded into a scratch record first, so that a report that is not whole
// changes nothing of the machine or its monitoring.
#include <cstdlib>

#include "regionmgr/RegMgrDaemon.h"
#include "regionmgr/RegMgrHeartbeat.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqAdapterHeartbeat.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Receives what the startds report about their interfaces and keeps the monitoring in step. Each
// do_command takes the machine from peer(); enrolments and removals go on to the RegMgrDaemon
// method that does the work. An enrolment decodes the report, replaces the machine's path records,
// resets its heartbeat states and queues an AdapterHeartbeatMap with the address pairs on shared
// subnets, all under the machine's lock, so that no other holder of the lock sees the new
// interface list with the old monitoring. A status report renews the interface list and sends no
// map.
const char* nameOf(Machine* m) { return m ? m->name().c_str() : "an unknown address"; }

// Decodes one machine record into the machine; false when it is not whole.
bool decodeInto(TqStream& s, TqMachine* m) {
    // The record on the stack wraps the machine, so decoding writes straight into m, and a failure
    // may leave m half changed.
    TqMachineRecord rec(m);
    Element* e = &rec;
    // The decoder gets the address of the pointer and may put another element there; that one is
    // released, as its content never belonged to the machine.
    if (!Element::route_decode(s, e) || e != &rec) {
        if (e && e != &rec) tq_release_element(e);
        return false;
    }
    return true;
}

// The record of a datum, decoded into a scratch record (validation) and
// then into the machine under its lock, which the caller holds.
bool decodeDatumInto(const datum& d, TqMachine* m) {
    {
        // The first pass tries the datum on a machine that is thrown away; the second starts again
        // at the first byte with a new stream. Decoding into m at once would leave it half
        // overwritten by a report that breaks off.
        TqStream probe(const_cast<datum*>(&d), XDR_DECODE);
        TqMachine* scratch = regMgrDecodeScratch(probe, m->name().c_str());
        if (!scratch) return false;
        scratch->rel_ref(TQ_FUNC);
    }
    TqStream s(const_cast<datum*>(&d), XDR_DECODE);
    return decodeInto(s, m);
}

} // namespace

// Answers a machine with one reference, which the caller must drop with rel_ref, or null when the
// record did not decode.
TqMachine* regMgrDecodeScratch(TqStream& s, const char* name) {
    // Not in the machine index: nobody else sees it.
    auto* t = new TqMachine(name);
    t->get_ref(TQ_FUNC);
    if (decodeInto(s, t)) return t;
    t->rel_ref(TQ_FUNC);
    return nullptr;
}

// Answers 0 to let the request through and 1 to refuse it, with the reason in the log. Cluster
// membership and the proof of a startd must both hold.
int regMgrStartdFilter(InboundTransAction& tx, const char* name) {
    Machine* from = tx.peer();
    const bool member = from && from->isClusterMember();
    // The sender kind in the route flag counts only together with a proven sender. A request
    // without a stream proves nothing and is refused.
    const bool startd =
        tx.stream() && tqwire::senderProven(*tx.stream()) && tqRouteSender(tx.routeFlag()) == TQ_KIND_STARTD;
    if (member && startd) return 0;
    // A host outside the cluster, a user, or another daemon could make the
    // region manager watch (or forget) any machine.
    dprintfx(D_ALWAYS, "%s: %s (%d) from %s refused: %s.\n", RegMgrDaemon::programName(), name,
             tqRouteCode(tx.routeFlag()), nameOf(from),
             !member ? "the sender is no machine of the cluster" : "the request proves no startd");
    return 1;
}

// ---- SendAllAdapters (120) -----------------------------------------------------------------

void SendAllAdaptersInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

void SendAllAdaptersInboundTransaction::do_command() {
    dprintfx(D_TRANSNAME, "@@@ SendAllAdaptersInboundTransaction\n");
    TqStream* s = stream();
    auto* m = dynamic_cast<RegMgrMachine*>(peer());
    datum d{nullptr, 0};
    if (s) tqwire::decode(*s);
    // A route that fails may already have allocated the buffer, so it is freed on this way out
    // too. d starts as null, which free accepts.
    if (!s || !m || !s->route(d)) {
        std::free(d.dptr);
        dprintfx(D_ALWAYS, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 nameOf(peer()));
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    RegMgrDaemon* rm = RegMgrDaemon::theRegMgr;
    if (rm) rm->enrolMachine(m, d);
    std::free(d.dptr);
    setStatus(1);
}

// The steps depend on their order: decode, drop the old path records, add the new ones, reset the
// states, then build the map from the list just decoded. Every return after the lock was taken has
// to give it back.
bool RegMgrDaemon::enrolMachine(RegMgrMachine* machine, const datum& body) {
    static const char* fn = "virtual void SendAllAdaptersLocalTransaction::do_command()";
    // Copied before the decode writes to the machine, so that the lock and its release are logged
    // under the same name.
    const std::string name = machine->name().c_str();
    dprintfx(D_TRANSNAME, "@@@ SendAllAdaptersLocalTransaction from %s\n", name.c_str());
    dprintfx(D_LOCK, "%s: Requesting lock for machine %s.\n", fn, name.c_str());
    machine->machineLock.p(fn, name.c_str());
    dprintfx(D_LOCK, "%s: Acquired lock for machine %s.\n", fn, name.c_str());
    if (!decodeDatumInto(body, machine)) {
        dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n", fn, name.c_str());
        machine->machineLock.v(fn, name.c_str());
        dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, name.c_str());
        return false;
    }
    // The records of an earlier enrolment go first; otherwise an interface that is no longer
    // reported would still be watched and later declared down.
    RegMgrAdapter::removeAllAdaptersOfMachine(machine);
    const time_t now = time(nullptr);
    const bool detailOn = dprintf_flag_is_set(D_DAEMON);
    for (const TqAdapterInfo& i : machine->adapterList()) {
        if (detailOn)
            dprintfx(D_PROGRESS,
                     "HB: Received adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t config "
                     "state(%s)\n",
                     name.c_str(), i.interfaceName.c_str(), i.address.c_str(), i.netmask.c_str(),
                     regMgrAdapterStateName(i.configState));
        // An unusable interface stays in the machine's list but gets no path record, so no
        // heartbeat is expected from it.
        if (!i.usable()) {
            if (detailOn) dprintfx(D_PROGRESS, "HB: Ignoring this adapter due to invalid IPv4 address or netmask\n");
            continue;
        }
        RegMgrInterface ri;
        ri.adapterName = i.adapterName;
        ri.interfaceName = i.interfaceName;
        ri.address = i.address;
        ri.netmask = i.netmask;
        ri.configState = i.configState;
        auto* a = new RegMgrAdapter(machine, ri, now);
        // A record that the path did not take has no owner; taking a reference and dropping it
        // disposes of it.
        if (!a->addAdapterToStatusPath()) {
            a->get_ref(fn);
            a->rel_ref(fn);
        }
    }
    // The monitoring starts from nothing known.
    for (TqAdapterInfo& i : machine->adapterList()) i.heartbeat = HB_STATUS_UNKNOWN;
    dprintfx(D_PROGRESS, "HB: (%s) Set initial machine heartbeat status to UNKNOWN\n", name.c_str());
    machine->setMachineHeartbeatStatusValue(HB_STATUS_UNKNOWN);
    // A result of -1 does not undo the enrolment: the map is queued with the interfaces whose
    // subnet could be computed.
    generateHeartbeatMap(machine);
    addRegionMachine(name);
    machine->machineLock.v(fn, name.c_str());
    dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, name.c_str());
    if (detailOn) {
        RegMgrAdapter::dumpAdapterStatusPath();
        dumpSubnets();
        dumpRegionMachineNames();
    }
    return true;
}

// Lets insertMatchedHeartbeatPairs add the pairs for one usable interface after another. A failed
// interface turns the answer into -1 but does not end the walk.
int RegMgrDaemon::generateHeartbeatMap(RegMgrMachine* machine) {
    auto* map = new TqAdapterHeartbeat();
    int answer = 0;
    for (const TqAdapterInfo& i : machine->adapterList()) {
        if (!i.usable()) continue;
        in_addr subnet{};
        if (TqAdapterHeartbeat::getSubnet(i.address.c_str(), i.netmask.c_str(), &subnet) <= 0) {
            answer = -1;
            if (dprintf_flag_is_set(D_DAEMON))
                dprintfx(D_HEARTBEAT, "HB: getSubnet() failed. Unable to determine subnet id for %s.\n",
                         i.address.c_str());
            continue;
        }
        if (insertMatchedHeartbeatPairs(map, i.address, &subnet) > 0) addRegionMachine(machine->name().c_str());
    }
    const int port = adapterHeartbeatPort();
    dprintfx(D_DAEMON, "HB: Setting adapter heartbeat port to %d\n", port);
    map->setPort(port);
    const int interval = adapterHeartbeatInterval();
    dprintfx(D_DAEMON, "HB: Setting adapter heartbeat interval to %d\n", interval);
    // The same interval from which superviseAdapters works out when a heartbeat is missed, so both
    // sides keep one pace.
    map->setInterval(interval);
    map->dump(D_PROGRESS);
    // Sent in every case, also with no pair.
    sendHeartbeatRequest(new AdapterHeartbeatMap(map), TQ_KIND_STARTD, machine->name().c_str());
    return answer;
}

// Compares one reported subnet with that of each usable interface of this machine. The answer is 1
// even when nothing matched; -1 ends the walk at an own interface without a computable subnet, and
// pairs inserted before it stay in the map.
int RegMgrDaemon::insertMatchedHeartbeatPairs(TqAdapterHeartbeat* map, const std::string& address, in_addr* subnet) {
    static const char* fn = "int RegMgrDaemon::insertMatchedHeartbeatPairs(TqAdapterHeartbeat*, String, in_addr*)";
    // A copy, so that a reread of the configuration cannot change the list during the walk.
    const std::vector<RegMgrLocalInterface> own = localInterfaces();
    Machine* me = localMachine();
    dprintfx(D_PROGRESS, "%s for recvMachine %s. Adapter list size=%d\n", fn, me ? me->name().c_str() : "",
             static_cast<int>(own.size()));
    for (const RegMgrLocalInterface& r : own) {
        // The probe only serves to put an own interface through usable(), the test that the
        // reported ones have passed.
        TqAdapterInfo probe;
        probe.address = r.address;
        probe.netmask = r.netmask;
        if (!probe.usable()) continue;
        in_addr rs{};
        if (TqAdapterHeartbeat::getSubnet(r.address.c_str(), r.netmask.c_str(), &rs) < 0) {
            dprintfx(D_ALWAYS, "HB: %s: getSubnet() failed. Unable to evaluate subnet for %s; netmask %s\n", fn,
                     r.address.c_str(), r.netmask.c_str());
            return -1;
        }
        if (TqAdapterHeartbeat::matchSubnet(*subnet, rs) > 0) {
            if (dprintf_flag_is_set(D_DAEMON))
                dprintfx(D_HEARTBEAT, "HB: matchSubnet(%s, %s) success. inserting %s and %s.\n",
                         TqAdapterHeartbeat::subnetText(*subnet).c_str(), TqAdapterHeartbeat::subnetText(rs).c_str(),
                         address.c_str(), r.address.c_str());
            map->insertHeartbeatPair(address, r.address);
        }
    }
    return 1;
}

// ---- AdapterHeartbeatMap (190) -------------------------------------------------------------

AdapterHeartbeatMap::AdapterHeartbeatMap(TqAdapterHeartbeat* map)
    : OutboundTransAction(190, TQ_SOCK_STREAM), map_(map) {
    setKinds(TQ_KIND_REGMGR, TQ_KIND_STARTD);
    // This reference keeps the map alive until the destructor; generateHeartbeatMap, which made
    // the map, keeps none of its own.
    map_->get_ref("AdapterHeartbeatMap OutboundTransaction");
}

AdapterHeartbeatMap::~AdapterHeartbeatMap() { map_->rel_ref(nullptr); }

// Sends the map as one record, then turns the stream round and waits for an integer in reply. A
// step that fails sets status 0.
void AdapterHeartbeatMap::do_command() {
    dprintfx(D_TRANSNAME, "AdapterHeartbeatMap OutboundTransaction\n");
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    if (!map_->routeFastPath(*s)) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send heartbeat map to startd.\n");
        setStatus(0);
        return;
    }
    if (!tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send endofrecord to startd.\n");
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    int ack = -1;
    // The arrival of the acknowledgement decides the status; its value is not compared with
    // anything.
    int ok = tqwire::routeInt(*s, ack);
    if (ok) ok = tqwire::skipRecord(*s);
    if (!ok) dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to receive acknowledgement.\n");
    setStatus(ok ? 1 : 0);
}

// ---- AdapterStatus (191) -----------------------------------------------------------------------

void AdapterStatusInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

// Replaces the machine's interface list and nothing more: the path records, the subnet counts and
// the heartbeat map stay as the last enrolment left them.
void AdapterStatusInboundTransaction::do_command() {
    static const char* fn = "virtual void AdapterStatusInboundTransaction::do_command()";
    dprintfx(D_TRANSNAME, "@@@ AdapterStatusInboundTransaction\n");
    TqStream* s = stream();
    auto* m = dynamic_cast<TqMachine*>(peer());
    if (!s || !m) {
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    // The record is read whole before the machine changes.
    TqMachine* scratch = regMgrDecodeScratch(*s, m->name().c_str());
    // Also runs after a failed decode, to take the rest of the broken record off the stream.
    tqwire::skipRecord(*s);
    if (!scratch) {
        dprintfx(D_ALWAYS,
                 "AdapterStatusInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
                 m->name().c_str());
        setStatus(0);
        return;
    }
    const std::string name = m->name().c_str();
    dprintfx(D_LOCK, "%s: Requesting lock for machine %s.\n", fn, name.c_str());
    m->machineLock.p(fn, name.c_str());
    dprintfx(D_LOCK, "%s: Acquired lock for machine %s.\n", fn, name.c_str());
    // The reported values; the heartbeat states stay the region manager's.
    std::vector<TqAdapterInfo> list = scratch->adapterList();
    for (TqAdapterInfo& i : list)
        for (const TqAdapterInfo& old : m->adapterList())
            if (old.address == i.address) i.heartbeat = old.heartbeat;
    m->setAdapterList(list);
    m->machineLock.v(fn, name.c_str());
    dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, name.c_str());
    // Drops the reference that came with the scratch machine; the list was copied out of it
    // before.
    scratch->rel_ref(fn);
    setStatus(1);
}

// ---- RemoveStartdMonitoring (201) -------------------------------------------------------------

void RemoveStartdMonitoringInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

// The machine to forget is the peer itself and the request's content is skipped, so a startd can
// end only its own monitoring.
void RemoveStartdMonitoringInboundTransaction::do_command() {
    dprintfx(D_TRANSNAME, "@@@ RemoveStartdMonitoringInboundTransaction\n");
    auto* m = dynamic_cast<RegMgrMachine*>(peer());
    if (stream()) tqwire::skipRecord(*stream());
    if (m && RegMgrDaemon::theRegMgr) RegMgrDaemon::theRegMgr->removeStartdMonitoring(m);
    setStatus(m ? 1 : 0);
}

// The path records go under the machine's lock, which keeps an enrolment of the same machine from
// adding new ones in between. The machine object itself stays.
void RegMgrDaemon::removeStartdMonitoring(RegMgrMachine* machine) {
    static const char* fn = "virtual void RemoveStartdMonitoringInboundTransaction::do_command()";
    const std::string name = machine->name().c_str();
    machine->machineLock.p(fn, name.c_str());
    RegMgrAdapter::removeAllAdaptersOfMachine(machine);
    machine->machineLock.v(fn, name.c_str());
    removeRegionMachine(name);
}
