/*
 * Maintains a reference-counted list of schedd machines, refreshes it from the resource manager on
 * a timer and hands it out in rotated order. The timer queues a request whose do_command decodes
 * the answer and passes the machines to Master::setActiveSchedds; an inbound list request later
 * reads them through getActivePublicSchedds. Replacing the list takes its lock exclusively,
 * reading takes it shared. Other transactions report which daemons run here and fan a received
 * protocol version out to the local daemons, and a set under its own mutex tracks configuration
 * clients.
 */
#include "master/MasterScheddList.h"

#include <cstdlib>
#include <mutex>

#include "config/TqConfig.h"
#include "master/Master.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

int scheddHostNextPeriod(int ms) {
    if (ms >= SCHEDD_HOST_LONGEST_MS) return ms;
    // Comparing with half the longest keeps the doubling below the cap. From 5000 the periods run
    // 10000, 20000, 40000, 80000, 160000, 320000; 320000 is above 300000, so 600000 follows. Zero
    // stays zero.
    return ms > SCHEDD_HOST_LONGEST_MS / 2 ? SCHEDD_HOST_LONGEST_MS : ms * 2;
}

// ---- the list ----------------------------------------------------------------------

ActiveScheddList::~ActiveScheddList() {
    // Gives back the references set() took. The lock is not taken here, so no other thread may
    // still be using the list.
    for (Machine* m : machines_) m->rel_ref(TQ_FUNC);
}

void ActiveScheddList::set(const std::vector<Machine*>& machines) {
    static const char* fn = "void Master::setActiveSchedds(SimpleVector<TqMachine*>&)";
    // The new references are taken before the old ones are dropped, so a machine in both lists
    // keeps at least one reference throughout.
    for (Machine* m : machines) m->get_ref(fn);
    std::vector<Machine*> old;
    dprintfx(D_LOCK, "%s: Attempting to lock active schedd list for write, value = %d\n", fn, 0);
    {
        std::unique_lock<std::shared_mutex> g(lock_);
        dprintfx(D_LOCK, "%s: Got active schedd list write lock, value = %d\n", fn, 0);
        // The old list is only moved aside under the lock; its references are given back after the
        // lock is released, which keeps the exclusive section short.
        old.swap(machines_);
        machines_ = machines;
        dprintfx(D_LOCK, "%s: Releasing lock on active schedd list, value = %d\n", fn, 0);
    }
    for (Machine* m : old) m->rel_ref(fn);
}

std::vector<std::string> ActiveScheddList::rotatedPublic(const std::function<bool(const std::string&)>& isPublic) {
    static const char* fn = "Vector<string>* Master::getActivePublicSchedds()";
    std::vector<std::string> out;
    dprintfx(D_LOCK, "%s: Attempting to lock active schedd list for read, value = %d\n", fn, 0);
    // The rotation index changes under the read lock: the one reader is the
    // schedd list request, which runs under the global control hold.
    std::shared_lock<std::shared_mutex> g(lock_);
    dprintfx(D_LOCK, "%s: Got Step read lock, value = %d\n", fn, 0);
    const int n = static_cast<int>(machines_.size());
    // Steps past the schedd that led the last answer. With four machines, public ones at 1 and 3,
    // and rotation_ at 1, the index becomes 2, the search finds 3 and the answer is 3, 1. The next
    // call wraps from 4 to 0, finds 1 and answers 1, 3.
    if (++rotation_ >= n) rotation_ = 0;
    int found = -1;
    std::vector<bool> pub(static_cast<size_t>(n));
    // Each machine is tested once and the result is used by both loops below. The callback runs
    // under the shared lock, so it must not call set(), which would wait for that same lock.
    for (int i = 0; i < n; ++i) pub[i] = isPublic(machines_[i]->name().c_str());
    for (int k = 0; k < n && found < 0; ++k)
        if (pub[(rotation_ + k) % n]) found = (rotation_ + k) % n;
    if (found < 0) {
        // Also reached for an empty list. From -1 the next call's increment starts the search at
        // index 0.
        rotation_ = -1;
    } else {
        rotation_ = found;
        for (int k = 0; k < n; ++k)
            if (pub[(found + k) % n]) out.push_back(machines_[(found + k) % n]->name().c_str());
    }
    dprintfx(D_LOCK, "%s: Releasing lock on active schedd list, value = %d\n", fn, 0);
    return out;
}

std::vector<std::string> ActiveScheddList::names() {
    std::shared_lock<std::shared_mutex> g(lock_);
    std::vector<std::string> out;
    // The names are copied, so the caller needs neither the lock nor a reference to the machines.
    for (Machine* m : machines_) out.push_back(m->name().c_str());
    return out;
}

int ActiveScheddList::rotationIndex() {
    std::shared_lock<std::shared_mutex> g(lock_);
    return rotation_;
}

// ---- the master's operations ---------------------------------------------------------

void Master::setActiveSchedds(const std::vector<Machine*>& machines) { activeSchedds_.set(machines); }

std::vector<std::string> Master::getActivePublicSchedds() {
    return activeSchedds_.rotatedPublic([this](const std::string& n) { return isPublicSchedd(n); });
}

std::vector<std::string> Master::getActiveSchedds() { return activeSchedds_.names(); }

bool Master::isPublicSchedd(const std::string& name) {
    MasterParams p = params();
    // Names are matched with Machine::nameCompare, not as plain strings. An empty publicSchedds
    // makes no schedd public.
    for (const std::string& s : p.publicSchedds)
        if (Machine::nameCompare(s.c_str(), name.c_str()) == 0) return true;
    return false;
}

bool Master::isActiveResourceManager() {
    MasterParams p = params();
    const std::string me = localName();
    // Only the first configured resource manager counts. The empty() test must come first because
    // front() on an empty vector is undefined.
    return !p.resourceManagers.empty() && !p.resourceManagers.front().empty() &&
           Machine::nameCompare(me.c_str(), p.resourceManagers.front().c_str()) == 0;
}

void Master::armScheddHostTimer(bool on, bool fireNow) {
    // Arming always starts again at the first period, so a reconfiguration also resets the
    // doubling. An interval of 0 disarms the timer.
    scheddHostTimer_.update_interval(on ? SCHEDD_HOST_FIRST_MS : 0);
    if (on && fireNow) scheddHostTimer_.wakeup();
}

// ---- the timer and its request ---------------------------------------------------------

void ScheddHostTimer::IntervalAction() {
    auto* tx = new GetActiveScheddsOutboundTransaction();
    // A set send hook replaces the resource manager queue. Neither result is looked at, so the
    // period grows whether or not the request was queued.
    if (send)
        send(tx);
    else if (m_)
        m_->queueResourceManager(tx);
    const int now = interval();
    const int next = scheddHostNextPeriod(now);
    // A disarmed timer (0) is left alone, and one already at the longest period is not set again.
    if (now > 0 && next != now) update_interval(next);
}

bool readActiveSchedds(TqStream& s, std::vector<Machine*>* found) {
    for (;;) {
        Element* e = nullptr;
        // A failure in the middle of the list leaves the machines read so far in *found; the
        // caller has to release them in that case too.
        if (!Element::route_decode(s, e) || !e) {
            tq_release_element(e);
            return false;
        }
        // An integer instead of a name ends the list. Its value is not used, and the rest of the
        // record is skipped so that the stream stands at a record boundary.
        if (e->type() == TQ_ELEM_INT) {
            tq_release_element(e);
            tqwire::skipRecord(s);
            return true;
        }
        string name;
        // The name is copied out first, because the element is released before the lookup.
        e->to_string(name);
        tq_release_element(e);
        if (Machine* m = Machine::find_machine(name.c_str(), 1)) {
            found->push_back(m);
        }
    }
}

void GetActiveScheddsOutboundTransaction::do_command() {
    TqStream* s = stream();
    // The request has no body: ending the record completes it, and only then is the stream turned
    // round to decode the answer.
    if (!s || !tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
        setStatus(0);
        return;
    }
    dprintfx(D_DAEMON, "Requesting list of active schedds from central manager.\n");
    tqwire::decode(*s);
    std::vector<Machine*> found;
    const bool ok = readActiveSchedds(*s, &found);
    if (!ok) {
        // A failed or empty answer leaves the previous list in use; only an answer with at least
        // one known machine replaces it.
        dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
    } else if (!found.empty()) {
        dprintfx(D_DAEMON, "Received %d active schedds from central manager.\n", static_cast<int>(found.size()));
        if (Master::theMaster) Master::theMaster->setActiveSchedds(found);
    }
    // setActiveSchedds took references of its own, so those from decoding are given back here
    // whatever the outcome.
    for (Machine* m : found) m->rel_ref(TQ_FUNC);
    setStatus(ok ? 1 : 0);
}

void GetScheddListInboundTransaction::do_command() {
    std::vector<std::string> names;
    if (Master::theMaster) names = Master::theMaster->getActivePublicSchedds();
    dprintfx(D_TRANSNAME, "@@@ GetScheddListTx\n");
    TqStream* s = stream();
    if (!s) return;
    // What remains of the request is skipped before the stream is switched to encoding the answer.
    tqwire::skipRecord(*s);
    tqwire::encode(*s);
    SimpleVector<string> values;
    for (const std::string& n : names) values.insert(string(n.c_str()));
    Element* a = Element::allocate_array(TQ_ELEM_STRING, values);
    // The record is ended only if the array was routed. The element is deallocated either way.
    const int ok = a->route(*s) && tqwire::endRecord(*s);
    a->deallocate();
    setStatus(ok ? 1 : 0);
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    // The two flags carry no labels, so their order, startd then schedd, is part of the protocol.
    if (!tqwire::routeInt(*s, startd_runs_here)) {
        dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        setStatus(0);
        return;
    }
    if (!tqwire::routeInt(*s, schedd_runs_here)) {
        dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        setStatus(0);
        return;
    }
    setStatus(tqwire::endRecord(*s) ? 1 : 0);
}

// ---- protocol version -------------------------------------------------------------

void OutProtocolResetCommand::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    // routeInt works through its argument in both directions, as the receiving side below shows,
    // so the constants are held in variables.
    int zero = 0, three = 3, version = version_;
    string name(machine_.c_str());
    // The chain stops at the first part that fails, and the status is 1 only when the ended record
    // went out as well.
    setStatus(tqwire::routeInt(*s, zero) && tqwire::routeInt(*s, three) && tqwire::routeInt(*s, version) &&
                      s->route(name) && tqwire::endRecord(*s)
                  ? 1
                  : 0);
}

// Answers 0 to let the command through and 1 to refuse it. The peer and the stream are tested for
// null before they are used.
int MasterProtocolResetCommand::commandFilter() {
    // A protocol version changes what the local daemons send: only a
    // daemon of the cluster may report one.
    if (peer() && peer()->isClusterMember() && stream() && tqwire::senderProven(*stream())) return 0;
    dprintfx(D_ALWAYS, "%s: ProtocolReset from %s refused: only a daemon of the cluster may send it.\n",
             Master::masterName(), peer() ? peer()->name().c_str() : "an unknown address");
    setStatus(0);
    return 1;
}

void MasterProtocolResetCommand::do_command() {
    dprintfx(D_TRANSNAME, "@@@ ProtocolReset\n");
    TqStream* s = stream();
    if (!s) return;
    tqwire::decode(*s);
    string machine;
    int version = 0;
    // The name comes before the version here, while OutProtocolResetCommand sends two integers,
    // the version and then the name. The two layouts must not be mixed up.
    if (!s->route(machine) || !tqwire::routeInt(*s, version)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the machine name and protocol version of ProtocolReset from %s.\n",
                 Master::masterName(), peer() ? peer()->name().c_str() : "an unknown address");
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    if (Master::theMaster) Master::theMaster->reset_protocol(machine.c_str(), version);
    setStatus(1);
}

void Master::reset_protocol(const std::string& machine, int version) {
    // The order: central manager, startd, schedd, resource manager, region
    // manager; each queue owns its request.
    const int order[] = {TQ_DAEMON_CM, TQ_DAEMON_STARTD, TQ_DAEMON_SCHEDD, TQ_DAEMON_RESMGR, TQ_DAEMON_REGMGR};
    std::vector<int> present;
    for (int kind : order) {
        // daemonIn hands over a reference. Only the daemon's presence matters here, so it is given
        // back at once.
        if (DaemonProcess* d = daemonIn(kind)) {
            present.push_back(kind);
            d->rel_ref(TQ_FUNC);
        }
    }
    const std::string me = localName();
    for (int kind : present) {
        // Each daemon gets a request of its own, since a queue owns what it is given and one
        // object could not be shared between queues.
        auto* tx = new OutProtocolResetCommand(machine, version);
        if (protocolResetHook) {
            protocolResetHook(kind, tx);
            continue;
        }
        switch (kind) {
            case TQ_DAEMON_CM: queueNegotiator(tx); break;
            case TQ_DAEMON_RESMGR: queueResourceManager(tx); break;
            case TQ_DAEMON_REGMGR: queueRegionalManager(tx); break;
            case TQ_DAEMON_STARTD:
                // The startd and the schedd are reached by this machine's name and their stream
                // port, not through a manager queue. atoi turns a setting that is not a number
                // into 0 before resolvePort sees it.
                tx->setKinds(TQ_KIND_MASTER, TQ_KIND_STARTD);
                queueTransaction(me.c_str(), "StartdService",
                                 resolvePort(std::atoi(TqConfig::clusterValue("STARTD_STREAM_PORT").c_str()),
                                             "StartdService", 9611, TQ_SOCK_STREAM),
                                 tx, TQ_SOCK_STREAM, 0);
                break;
            // Only the schedd is left for this branch; a kind added to the order above needs its
            // own case.
            default:
                tx->setKinds(TQ_KIND_MASTER, TQ_KIND_SCHEDD);
                queueTransaction(me.c_str(), "ScheddService",
                                 resolvePort(std::atoi(TqConfig::clusterValue("SCHEDD_STREAM_PORT").c_str()),
                                             "ScheddService", 9605, TQ_SOCK_STREAM),
                                 tx, TQ_SOCK_STREAM, 0);
                break;
        }
    }
}

// ---- configuration clients -------------------------------------------------------------

namespace {
// Guards g_hosts. The functions below hold it just for the set operation and write their log lines
// after releasing it.
std::mutex g_hostsLock;
std::set<std::string> g_hosts;
} // namespace

void masterRegisterConfigHost(const std::string& peer, const std::string& local) {
    bool added;
    {
        std::lock_guard<std::mutex> g(g_hostsLock);
        // insert reports false for a host already in the set, so a repeated registration changes
        // nothing but the log text.
        added = g_hosts.insert(peer).second;
    }
    dprintfx(D_ALWAYS, "%s: %s is %s a configuration client of %s.\n", Master::masterName(), peer.c_str(),
             added ? "registered as" : "already", local.c_str());
}

void masterDeregisterConfigHost(const std::string& peer) {
    size_t n;
    {
        std::lock_guard<std::mutex> g(g_hostsLock);
        n = g_hosts.erase(peer);
    }
    dprintfx(D_ALWAYS, "%s: %s %s.\n", Master::masterName(), peer.c_str(),
             n ? "is no longer a configuration client" : "was not registered as a configuration client");
}

std::set<std::string> masterConfigHosts() {
    std::lock_guard<std::mutex> g(g_hostsLock);
    // Returns a copy made under the lock, so the caller can walk it while hosts come and go.
    return g_hosts;
}
