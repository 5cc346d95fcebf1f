// The intake of the startds', schedds' and region managers' updates and
// notices: ScheddInfo (19), StartdInfo (20), ScheddReset (22),
// ScheddShutdown (24), StartdShutdown (27), SendAllAdapters (120) and
// HeartbeatStatus (206).
//
// The updates that carry a machine record come in two stages: the inbound
// transaction reads the update's bytes whole and queues them on the peer
// machine's own queue; there the local transaction decodes them into the
// record.  The notices change the record at once.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/ConfigStanzas.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrTransactions.h"
#include "resmgr/ResMgrUpdateQueues.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// The failure paths log the peer before they know whether it has a record, so a null machine must
// still give text that a %s can print.
const char* nameOf(Machine* m) { return m ? m->name().c_str() : "an unknown address"; }

// A new event carries no reference yet, so taking one and dropping it again is what frees it. Use
// it only on an event that nobody else holds.
void releaseEvent(RmEvent* e) {
    e->get_ref(nullptr);
    e->rel_ref(nullptr);
}

// Puts the machine's name into the event and hands it to the daemon, or frees it when there is no
// daemon; either way the caller must not touch the event again. The format needs exactly one %s,
// for the name. It may be called with or without a record's lock, since "scheduler_registrations"
// comes after the record in the lock order.
void tell(RmEvent* e, const std::string& machine, const char* format) {
    e->machineName = string(machine.c_str());
    e->machines.insert(string(machine.c_str()));
    char text[600];
    // A text longer than 599 characters is cut short, not overrun; only the trace text is
    // affected, as the event has its own copy of the name.
    snprintf(text, sizeof text, format, machine.c_str());
    if (ResMgrDaemon* d = ResMgrDaemon::theResMgr)
        d->queueRegistrationEvent(e, text);
    else
        releaseEvent(e);
}

// The bytes of an update read whole: a datum of the stream.  False, with
// the datum empty, when the stream did not give one.
bool readDatum(TqStream& s, datum* d) {
    // The pointer starts null so that the failure path can free it whether or not the decode got
    // as far as allocating a buffer. After success the buffer belongs to the caller, who releases
    // it with free or passes it on.
    d->dptr = nullptr;
    d->dsize = 0;
    tqwire::decode(s);
    if (!s.route(*d)) {
        std::free(d->dptr);
        d->dptr = nullptr;
        d->dsize = 0;
        return false;
    }
    return true;
}

// Decodes a machine record into `m` (the stream is decoding).
bool decodeMachine(TqStream& s, TqMachine* m) {
    // The wrapper writes straight into the machine, so for a shared record the caller must hold
    // its write lock. The decode may put another element in place of the wrapper; then the bytes
    // were not the expected record, the foreign element is released and the result is false.
    TqMachineRecord rec(m);
    Element* e = &rec;
    if (!Element::route_decode(s, e) || e != &rec) {
        if (e && e != &rec) tq_release_element(e);
        return false;
    }
    return true;
}

// Gives null both when the peer is unknown and when its machine object is of another class, so
// each caller tests the result before using it.
ResMgrMachine* peerRecord(InboundTransAction& tx) { return dynamic_cast<ResMgrMachine*>(tx.peer()); }

// The first stage: the datum is read and queued as the local transaction.
template <class Local>
void queueUpdate(InboundTransAction& tx, const char* readFailure, const char* received) {
    // Shared by the updates whose body is a single datum. Both message formats take one %s, the
    // machine's name. Nothing is decoded here, so a malformed record is noticed only when the
    // local transaction runs, and status 1 means received, not applied.
    TqStream* s = tx.stream();
    ResMgrMachine* m = peerRecord(tx);
    datum d{nullptr, 0};
    // The read comes last in the test: when the stream or the record is missing, no buffer has
    // been allocated and the early return has nothing to free.
    if (!s || !m || !readDatum(*s, &d)) {
        dprintfx(D_ALWAYS, readFailure, nameOf(tx.peer()));
        tx.setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    dprintfx(D_TRANSNAME, received, m->name().c_str());
    // This copies the pointer and the size, not the bytes. From here on the local transaction's
    // datum refers to the buffer, so the local variable d must not be freed.
    auto* held = new datum(d);
    auto* local = new Local(m, held);
    if (ResMgrDaemon::theResMgr)
        ResMgrDaemon::theResMgr->queueLocal(m, local);
    else {
        // Without a daemon there is no queue to take the transaction; since it is new and
        // unreferenced, one reference taken and dropped disposes of it.
        local->get_ref(TQ_FUNC);
        local->rel_ref(TQ_FUNC);
    }
    tx.setStatus(1);
}

} // namespace

// ---- ScheddInfo (19) ---------------------------------------------------------------

// The schedd sends its machine record as plain fields (its name, ten
// counts, its drain state, its number of steps).  The first stage reads
// them and keeps them as the update's bytes.
void ScheddInfoInboundTransaction::do_command() {
    // Unlike the startd's updates this one does not arrive as a datum, so the fields are read one
    // by one and encoded again into a datum. That lets it travel through the same machine queue,
    // and scheddInfo reads the fields back in the same order: the name, then twelve integers.
    TqStream* s = stream();
    ResMgrMachine* m = peerRecord(*this);
    if (!s || !m) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", nameOf(peer()));
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    string name;
    int fields[12] = {};
    bool ok = s->route(name) != 0;
    for (int i = 0; ok && i < 12; ++i) ok = s->route(fields[i]) != 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", m->name().c_str());
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    datum d{nullptr, 0};
    {
        // The encoding stream lives in its own block so that it is flushed and gone before the
        // datum is handed on. A failed flush counts as a failed encoding, because the datum could
        // then be incomplete.
        TqStream out(&d, XDR_ENCODE);
        ok = out.route(name) != 0;
        for (int i = 0; ok && i < 12; ++i) ok = out.route(fields[i]) != 0;
        ok = ok && out.xdrbuf_flush();
    }
    if (!ok) {
        std::free(d.dptr);
        dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", m->name().c_str());
        setStatus(0);
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ ScheddInfo %s\n", m->name().c_str());
    auto* local = new ScheddInfoLocalTransaction(m, new datum(d));
    if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->queueLocal(m, local);
    setStatus(1);
}

// Applies one queued schedd update and returns 0 only when the bytes do not decode; a discarded
// update of a fenced schedd still returns 1. Call it with neither the record's lock nor "Update
// Queues" held, because it takes both itself. The name in the update is read just to get past it;
// the record is the one whose queue carried the update.
int ResMgrMachine::scheddInfo(TqStream& s) {
    static const char* fn = "int ResMgrMachine::scheddInfo(TqStream&)";
    dprintfx(D_DAEMON, "SCHEDD update for \"%s\"\n", name().c_str());
    writeLock(fn);
    // The record is decoded whole also for a fenced schedd, and then
    // thrown away.
    string reported;
    int fields[12] = {};
    bool ok = s.route(reported) != 0;
    for (int i = 0; ok && i < 12; ++i) ok = s.route(fields[i]) != 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
        writeUnlock(fn);
        return 0;
    }
    // The return comes before the update stamp and the connected mark are set, so updates of a
    // fenced schedd do not make its record look fresh.
    if (fenced()) {
        dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name().c_str());
        writeUnlock(fn);
        return 1;
    }
    // The drain state follows the ten counts.
    const int state = fields[10];
    setScheddState(state);
    // The counts and the queue's size go out with the machine in query answers.
    for (int i = 0; i < TqMachine::SCHEDD_COUNTS; ++i) set_schedd_count(i, fields[i]);
    set_schedd_total_jobs(fields[11]);
    setUpdateStamp(now());
    set_connected(1);
    const bool up = flags() & SCHEDD_UP;
    // State 0 means available. State 0 with SCHEDD_UP set, or another state with it clear, needs
    // no transition and skips the second round of locking. State 0 with the flag clear leads to
    // schedd_reset, and a nonzero state with the flag set to schedd_down.
    if ((state == 0) != up) {
        // The change of the schedd's availability runs under "Update
        // Queues", which is taken before the record: the decision is made
        // again once both are held.
        writeUnlock(fn);
        ResMgrDaemon* d = ResMgrDaemon::theResMgr;
        if (d) d->updateQueuesLock().p(fn, "Update Queues");
        writeLock(fn);
        // The record was unlocked for a moment, so both the flag and the state are read afresh
        // instead of using the local copies. If another thread made the transition in between,
        // neither branch applies and it is not done twice.
        const bool nowUp = flags() & SCHEDD_UP;
        if (scheddState() != 0 && nowUp)
            schedd_down();
        else if (scheddState() == 0 && !nowUp)
            schedd_reset(22);
        if (d) d->updateQueuesLock().v(fn, "Update Queues");
    }
    writeUnlock(fn);
    return 1;
}

// ---- StartdInfo (20) ---------------------------------------------------------------

void StartdInfoInboundTransaction::do_command() {
    queueUpdate<StartdInfoLocalTransaction>(*this, "Cannot receive context buffer from startd at %s\n",
                                            "@@@ StartdInfo machine %s\n");
}

// Reads the group instance that comes ahead of the machine record in a startd's update. It has to
// be consumed even when it is not wanted, or the machine decode that follows would start at the
// wrong place. A machine without a group name is counted under "default".
int ResMgrMachine::receive_machine_group_instance(TqStream& s) {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    const std::string group = machineGroup().empty() ? "default" : machineGroup();
    TqMachineGroup* g = d ? d->machineGroup(group) : nullptr;
    if (!g) {
        // Without a daemon (tests of the record alone) the instance is
        // read and dropped.
        TqMachineGroupInstance i;
        // The instance lives on the stack; holding a reference keeps its count from falling to
        // zero while the decode works with it.
        i.get_ref(TQ_FUNC);
        Element* e = &i;
        s.decode();
        bool ok = Element::route_decode(s, e) && e == &i;
        if (e && e != &i) tq_release_element(e);
        return ok ? 1 : 0;
    }
    return g->receiveInstance(s, this, name().c_str());
}

// Applies one queued startd update: the group instance first, without the record's lock, then the
// machine record under it. Returns 0 when either part does not decode, and then no event goes out.
// The schedulers are told after the lock is released.
int ResMgrMachine::startdInfo(TqStream& s) {
    static const char* fn = "int ResMgrMachine::startdInfo(TqStream&)";
    dprintfx(D_DAEMON, "STARTD update for \"%s\"\n", name().c_str());
    if (!receive_machine_group_instance(s)) return 0;
    writeLock(fn);
    // Saved before the decode overwrites it. If the record held 100 and the update brings 100, the
    // schedulers get a plain update event; if it brings 200, they get a configuration event. A
    // startd that was not marked up gets the configuration event whatever the times are.
    const int configTime = startdConfigtime();
    if (!decodeMachine(s, this)) {
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name().c_str());
        writeUnlock(fn);
        return 0;
    }
    setUpdateStamp(now());
    evaluateMachineStatus();
    RmEvent* event = nullptr;
    const char* text = nullptr;
    if (!(flags() & STARTD_UP)) {
        setFlags(STARTD_UP);
        dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().c_str());
        event = new MachineConfigRmEvent();
    } else if (startdConfigtime() == configTime) {
        event = new MachineUpdateRmEvent();
    } else {
        event = new MachineConfigRmEvent();
    }
    text = event->code == RmEvent::MACHINE_UPDATE
               ? "Send TQR_MACHINE_UPDATE_EVENT for machine %s to all registered processes.\n"
               : "Send TQR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n";
    // Must follow the decode, because it compares the resources with the processor, memory and
    // swap figures the startd has just reported.
    correctResources();
    // Done after evaluateMachineStatus, which therefore still sees the state as the startd
    // reported it. From here on readers of the record see "Idle" in place of these two states.
    if (startdState() == "Drain" || startdState() == "Flush") set_startd_state("Idle");
    // The name is copied while the lock is held so that the event can be built after the release.
    const std::string me = name().c_str();
    writeUnlock(fn);
    tell(event, me, text);
    return 1;
}

// ---- the consumable resources -----------------------------------------------------------

std::vector<ResMgrResource> parseResMgrResources(const std::string& text) {
    // Reads a list of name(value) entries separated by blanks, tabs or commas. "ConsumableCpus(4),
    // ConsumableMemory(2 gb)" gives 4 and 2048, as memory is kept in MiB. An entry that cannot be
    // understood is left out and the scan goes on; a missing parenthesis ends it, keeping what was
    // found so far. A name given twice yields two entries.
    std::vector<ResMgrResource> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
        size_t open = text.find('(', i), close = open == std::string::npos ? open : text.find(')', open);
        if (open == std::string::npos || close == std::string::npos) break;
        ResMgrResource r;
        r.name = text.substr(i, open - i);
        while (!r.name.empty() && r.name.back() == ' ') r.name.pop_back();
        std::string v = text.substr(open + 1, close - open - 1);
        // Moved past the closing parenthesis before the checks, so that each continue below goes
        // on to the next entry instead of reading the same one again.
        i = close + 1;
        // The name is everything up to the parenthesis, so a stray word spoils the entry after it:
        // "extra ConsumableCpus(4)" has the name "extra ConsumableCpus" and is dropped as a whole.
        if (r.name.empty() || r.name.find(' ') != std::string::npos) continue;
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        std::string up;
        for (char c : v) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // No number is known yet; the entry is only marked, and correctResources fills in the
        // processor count for ConsumableCpus once a startd has reported.
        if (up == "ALL") {
            r.all = true;
            out.push_back(r);
            continue;
        }
        char* end = nullptr;
        errno = 0;
        long long n = std::strtoll(v.c_str(), &end, 10);
        // Drops values with no leading digits, values out of range for a long long, and negative
        // ones. Zero is accepted.
        if (end == v.c_str() || errno != 0 || n < 0) continue;
        std::string unit;
        // Everything after the digits counts as the unit, with blanks removed. For "1.5gb" the
        // number is 1 and the unit ".5gb", which matches no known unit, so fractions are rejected
        // and not rounded.
        for (const char* p = end; *p; ++p)
            if (*p != ' ') unit += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        const bool memory = r.name.find("Memory") != std::string::npos;
        // The name test also matches ConsumableVirtualMemory and ConsumableLargePageMemory.
        // Division rounds down: 1536 kb becomes 1 and 512 kb becomes 0. A memory value without a
        // unit is taken as MiB already, while a resource that is not memory may have no unit.
        if (memory) {
            // MiB.
            if (unit == "b")
                n /= 1024 * 1024;
            else if (unit == "kb")
                n /= 1024;
            else if (unit == "gb")
                n *= 1024;
            else if (unit == "tb")
                n *= 1024 * 1024;
            else if (!unit.empty() && unit != "mb")
                continue;
        } else if (!unit.empty()) {
            continue;
        }
        r.initial = n;
        out.push_back(r);
    }
    return out;
}

// Brings the configured initial amounts into line with what the startd reports. The caller holds
// the record's write lock. ALL is resolved first and does not depend on the enforced list; the
// other corrections apply just to resources named in that list, compared without regard to case.
void ResMgrMachine::correctResources() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    ResMgrParams none;
    const ResMgrParams& p = d ? d->params() : none;
    auto reset = [](ResMgrResource* r, long long v) {
        r->initial = v;
        r->changed = true;
    };
    const long long cpus = get_cpus();
    ResMgrResource* cc = getResource("ConsumableCpus");
    if (cc && cc->all) {
        dprintfx(D_DAEMON,
                 "WLM(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
                 "ConsumableCpus to %d.\n",
                 static_cast<int>(cpus));
        dprintfx(D_DAEMON, "WLM(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n", 0,
                 static_cast<int>(cpus));
        reset(cc, cpus);
        // The resolved count also becomes the configured one, so the minimum taken below agrees
        // with it. With 8 processors both are 8, and an enforced ConsumableCpus(ALL) is not reset
        // a second time.
        setConfiguredConsumableCpus(static_cast<uint32_t>(cpus));
    }
    if (p.enforcedResources.empty()) return;
    auto enforced = [&](const char* n) {
        for (const std::string& e : p.enforcedResources)
            if (strcasecmp(e.c_str(), n) == 0) return true;
        return false;
    };
    if (cc && enforced("ConsumableCpus")) {
        const uint32_t configured = configuredConsumableCpus();
        const uint32_t reported = static_cast<uint32_t>(cpus);
        // The limit is the configured count, not the current value, so the amount can rise again.
        // Configured 16 and reported 8 gives 8; a later report of 12 gives 12, and one of 32 gives
        // 16.
        const long long v = configured < reported ? configured : reported;
        if (v != cc->initial) {
            dprintfx(D_DAEMON,
                     "WLM(startdInfo): ConsumableCpus current value %d is different with the actual available value "
                     "Startd reported. Resetting to %d.\n",
                     static_cast<int>(cc->initial), static_cast<int>(v));
            reset(cc, v);
        }
    }
    ResMgrResource* mem = getResource("ConsumableMemory");
    if (mem && enforced("ConsumableMemory")) {
        const long long m = p.memoryBasisTotal ? get_total_real_memory() : get_real_memory();
        // Memory is only lowered here, never raised: a report above the initial value leaves it as
        // it is. The same holds for virtual and large page memory below.
        if (m < mem->initial) {
            dprintfx(D_DAEMON,
                     "WLM(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. "
                     "Resetting to %lld.\n",
                     mem->initial, m);
            reset(mem, m);
        }
    }
    ResMgrResource* vm = getResource("ConsumableVirtualMemory");
    if (vm && enforced("ConsumableVirtualMemory")) {
        // Swap space is divided by 1024 to bring it to the MiB of the memory figure. With 16384 of
        // real memory and a swap value of 2097152, the limit is 16384 + 2048 = 18432. A swap value
        // of zero or less adds nothing.
        const long long swap = get_swap_space();
        long long max = get_total_real_memory();
        if (swap <= 0) {
            dprintfx(D_DAEMON, "WLM(startdInfo): total real memory+large page(%lld)\n", max);
        } else {
            dprintfx(D_DAEMON, "WLM(startdInfo): total real memory+large page(%lld) swap space(%lld) \n", max,
                     swap / 1024);
            max += swap / 1024;
        }
        dprintfx(D_DAEMON, "WLM(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
                 vm->initial, max);
        if (max < vm->initial) {
            dprintfx(D_DAEMON,
                     "WLM(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd reported "
                     "value.  Resetting to %lld.\n",
                     vm->initial, max);
            reset(vm, max);
        }
    }
    ResMgrResource* lp = getResource("ConsumableLargePageMemory");
    if (lp && enforced("ConsumableLargePageMemory")) {
        // Despite its name this is an amount in MiB, not a number of pages: 64 pages of 16777216
        // bytes make 1073741824 bytes, and the shift by 20 gives 1024.
        const long long pages = (get_large_page_size() * get_large_page_count()) >> 20;
        dprintfx(D_DAEMON,
                 "WLM(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
                 lp->initial, pages);
        if (pages < lp->initial) {
            dprintfx(D_DAEMON,
                     "WLM(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd reported "
                     "value.  Resetting to %lld.\n",
                     lp->initial, pages);
            reset(lp, pages);
        }
    }
}

// ---- SendAllAdapters (120) --------------------------------------------------------------

void SendAllAdaptersInboundTransaction::do_command() {
    queueUpdate<SendAllAdaptersLocalTransaction>(
        *this, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
        "@@@ SendAllAdapters machine %s\n");
}

// ---- HeartbeatStatus (206) --------------------------------------------------------------

void HeartbeatStatusInboundTransaction::do_command() {
    // Here the peer is the region manager, and the update waits on that machine's queue although
    // it concerns other machines. The sender gets an acknowledgement as soon as the bytes are in,
    // before they are decoded, so it confirms receipt and not that the report was usable.
    TqStream* s = stream();
    ResMgrMachine* m = peerRecord(*this);
    dprintfx(D_TRANSNAME, "@@@ Heartbeat status from regional manager %s\n", nameOf(peer()));
    datum d{nullptr, 0};
    if (!s || !m || !readDatum(*s, &d)) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager "
                 "at %s\n",
                 nameOf(peer()));
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    // The rest of the request is skipped before the stream turns round to encode; the reply goes
    // back over the same stream.
    tqwire::encode(*s);
    int one = 1;
    if (!tqwire::routeInt(*s, one) || !tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        // No local transaction exists yet, so the buffer is still owned here. A report that could
        // not be acknowledged is not applied.
        std::free(d.dptr);
        setStatus(0);
        return;
    }
    auto* local = new HeartbeatStatusLocalTransaction(m, new datum(d));
    if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->queueLocal(m, local);
    setStatus(1);
}

// ---- the second stage ------------------------------------------------------------------

void ScheddInfoLocalTransaction::do_command() {
    // The cast is needed because the stream takes a datum that is not const; in decode mode the
    // bytes are only read. The result is not used, as scheddInfo logs its own decode failures.
    if (!machine() || !data()) return;
    TqStream s(const_cast<datum*>(data()), XDR_DECODE);
    machine()->scheddInfo(s);
}

void StartdInfoLocalTransaction::do_command() {
    if (!machine() || !data()) return;
    TqStream s(const_cast<datum*>(data()), XDR_DECODE);
    machine()->startdInfo(s);
}

// Takes the startd's machine record for its adapters, then judges the machine's status anew.
// Unlike startdInfo it expects no group instance ahead of the record and leaves the resources
// uncorrected.
void SendAllAdaptersLocalTransaction::do_command() {
    static const char* fn = "virtual void SendAllAdaptersLocalTransaction::do_command()";
    ResMgrMachine* m = machine();
    if (!m || !data()) return;
    dprintfx(D_TRANSNAME, "@@@ SendAllAdaptersLocalTransaction from %s\n", m->name().c_str());
    TqStream s(const_cast<datum*>(data()), XDR_DECODE);
    m->writeLock(fn);
    if (!decodeMachine(s, m))
        dprintfx(D_ALWAYS,
                 "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from "
                 "Startd at %s\n",
                 m->name().c_str());
    // A nonzero result means the status changed; the monitor is then woken so that the liveness
    // pass need not wait out its interval. That happens after the record is unlocked.
    const bool changed = m->evaluateMachineStatus() != 0;
    const std::string me = m->name().c_str();
    m->writeUnlock(fn);
    if (changed && ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->monitor().wakeup();
    tell(new MachineUpdateAdapterRmEvent(), me,
         "Send TQR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n");
}

// Works through a region manager's report one machine at a time. The report is decoded completely
// beforehand, so a truncated one changes no machine. Each scratch record arrives with a reference
// that must be dropped on both paths of the loop, the skipped one included.
void HeartbeatStatusLocalTransaction::do_command() {
    static const char* fn = "virtual void HeartbeatStatusLocalTransaction::do_command()";
    ResMgrMachine* rm = machine();
    if (!rm || !data()) return;
    const std::string from = rm->name().c_str();
    dprintfx(D_TRANSNAME, "@@@ Heartbeat status local transaction %s\n", from.c_str());
    std::vector<TqMachine*> reports;
    if (!resMgrHeartbeatReport(*data(), &reports)) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: The report from regional manager at %s is not whole; nothing "
                 "changes.\n",
                 from.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
             static_cast<int>(reports.size()), from.c_str());
    for (TqMachine* r : reports) {
        const std::string name = r->name().c_str();
        // The lookup's reference is given back on each path, also when the machine found is of
        // another class and the cast gives null. Unknown machines are skipped, not created.
        Machine* found = Machine::find_machine(name.c_str(), 1);
        auto* m = dynamic_cast<ResMgrMachine*>(found);
        dprintfx(D_TRANSNAME, "@@@ Heartbeat status for machine %s\n", name.c_str());
        if (!m) {
            if (found) found->rel_ref(fn);
            dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: machine %s is not known; its entry is skipped.\n",
                     name.c_str());
            r->rel_ref(fn);
            continue;
        }
        // Just one record is locked at a time and it is released before the next turn, so the
        // order of machines in the report cannot cause a deadlock.
        m->writeLock(fn);
        resMgrTakeHeartbeat(*m, *r);
        dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.c_str());
        if (m->evaluateMachineStatus() && ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->monitor().wakeup();
        // The state is read after the report was taken, so "Down" may come from the report or from
        // earlier. A machine that is down goes through machine_down instead of the adapter event.
        if (m->startdState() != "Down")
            tell(new MachineUpdateAdapterRmEvent(), m->name().c_str(),
                 "Send TQR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n");
        else
            m->machine_down();
        m->writeUnlock(fn);
        m->rel_ref(fn);
        r->rel_ref(fn);
    }
}

// ---- ScheddReset (22), ScheddShutdown (24), StartdShutdown (27) ---------------------------

void ScheddResetCommand::do_command() {
    // Answers a restarting schedd with the start of its job key range and then marks it available.
    // The status is 0 until the last line, so each early return reports failure.
    static const char* fn = "virtual void ScheddResetCommand::do_command()";
    ResMgrMachine* m = peerRecord(*this);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    TqStream* s = stream();
    setStatus(0);
    if (!m || !d || !s) return;
    dprintfx(D_DAEMON, "Got ScheddReset command from %s\n", m->name().c_str());
    dprintfx(D_TRANSNAME, "@@@ ScheddReset machine %s\n", m->name().c_str());
    tqwire::skipRecord(*s);
    // The read lock covers just the fencing test and is gone before the reply is sent, so a slow
    // peer does not hold up other users of the record.
    m->readLock(fn);
    const bool fenced = m->fenced();
    m->readUnlock(fn);
    if (fenced) {
        dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", m->name().c_str());
        return;
    }
    JobKeySetManager& keys = d->keySets();
    keys.lock().p(fn, "job_keys");
    JobKeySet* set = keys.getJobKeySet(m->name());
    // The number is copied while the key lock is held; afterwards the set pointer is only compared
    // with null, never followed.
    int start = set ? set->_job_key_range_start : 0;
    keys.lock().v(fn, "job_keys");
    if (!set) {
        dprintfx(D_ALWAYS, "Request for job key range for %s failed.\n", m->name().c_str());
        return;
    }
    // The reply goes out before the record changes: if it cannot be sent, the schedd is not marked
    // available. No lock is held during the sending.
    tqwire::encode(*s);
    if (!tqwire::routeInt(*s, start) || !tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "Could not send job key range to job manager daemon on %s, errno=%d.\n", m->name().c_str(),
                 errno);
        return;
    }
    // "Update Queues" is taken before the record, as the lock order demands, since schedd_reset
    // runs with both held. The state and the connected mark are set first, so schedd_reset finds
    // them already in place.
    d->updateQueuesLock().p(fn, "Update Queues");
    m->writeLock(fn);
    m->setScheddState(ResMgrMachine::SCHEDD_AVAILABLE);
    m->set_connected(1);
    m->schedd_reset(22);
    d->updateQueuesLock().v(fn, "Update Queues");
    m->writeUnlock(fn);
    setStatus(1);
}

// Takes a schedd's notice that it is stopping. No reply is sent, and the notice counts even when
// there is no stream to skip.
void ScheddShutdownCommand::do_command() {
    static const char* fn = "virtual void ScheddShutdownCommand::do_command()";
    ResMgrMachine* m = peerRecord(*this);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    setStatus(0);
    if (!m || !d) return;
    dprintfx(D_ALWAYS, "@@@ ScheddShutdown machine %s\n", m->name().c_str());
    if (stream()) tqwire::skipRecord(*stream());
    d->updateQueuesLock().p(fn, "Update Queues");
    m->writeLock(fn);
    m->setUpdateStamp(ResMgrMachine::now());
    m->set_connected(0);
    // A schedd already marked down is not taken down again, so a repeated notice just refreshes
    // the stamp and the connected mark.
    if (m->flags() & ResMgrMachine::SCHEDD_UP) m->schedd_down();
    d->updateQueuesLock().v(fn, "Update Queues");
    m->writeUnlock(fn);
    setStatus(1);
}

// The startd's counterpart needs only the record's lock, not "Update Queues", and works without a
// daemon, in which case tell frees the event.
void StartdShutdownCommand::do_command() {
    static const char* fn = "virtual void StartdShutdownCommand::do_command()";
    ResMgrMachine* m = peerRecord(*this);
    setStatus(0);
    if (!m) return;
    dprintfx(D_ALWAYS, "@@@ StartdShutdown machine %s\n", m->name().c_str());
    if (stream()) tqwire::skipRecord(*stream());
    m->writeLock(fn);
    m->setUpdateStamp(ResMgrMachine::now());
    m->set_startd_running(0);
    // With this flag cleared, the next startd update marks the startd available again and sends a
    // configuration event, even if its configuration time has not changed.
    m->clearFlags(ResMgrMachine::STARTD_UP);
    m->set_startd_state("Down");
    const std::string me = m->name().c_str();
    m->writeUnlock(fn);
    tell(new MachineDownRmEvent(), me, "Send TQR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n");
    setStatus(1);
}

// ---- the daemon's side ------------------------------------------------------------------

void ResMgrDaemon::queueLocal(ResMgrMachine* m, ResMgrLocalTransaction* tx) {
    if (!updateQueues_p || !updateQueues_p->enqueue(m, tx)) {
        dprintfx(D_ALWAYS, "%s: The update %d of %s is dropped: the daemon is stopping.\n", programName(),
                 tx->command(), m->name().c_str());
        // enqueue released it when it refused; without queues it goes here.
        if (!updateQueues_p) {
            tx->get_ref(TQ_FUNC);
            tx->rel_ref(TQ_FUNC);
        }
    }
}

// The lookup and the insertion happen under one lock, so two threads asking for a new name get the
// same group. The caller gets a plain pointer without a reference of its own.
TqMachineGroup* ResMgrDaemon::machineGroup(const std::string& name) {
    std::lock_guard<std::mutex> g(groupsLock_);
    auto it = groups_.find(name);
    if (it != groups_.end()) return it->second;
    auto* grp = new TqMachineGroup();
    grp->setName(name);
    // This reference belongs to the map and keeps the group alive after the caller is done with
    // it.
    grp->get_ref(TQ_FUNC);
    groups_[name] = grp;
    return grp;
}

// Builds a new object on each call, stamped with the current time; the caller must drop its
// reference. The host is empty when the local machine is not known.
SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration() {
    auto* r = new SchedulerRegistration();
    r->get_ref(TQ_FUNC);
    Machine* me = localMachine();
    r->host = me ? me->name() : string("");
    r->port = netprocessStreamPort();
    r->registrationTime = static_cast<int>(ResMgrMachine::now());
    return r;
}

// The daemon's own entry is built and added before the lock is taken, since it is not part of the
// shared list, and its reference is dropped once the transaction has it.
void ResMgrDaemon::fillRegistrationList(SchedulerRegistrationOutboundTransaction& tx) {
    static const char* fn = TQ_FUNC;
    SchedulerRegistration* mine = getMySchedulerRegistration();
    tx.addSchedulerRegistration(mine);
    mine->rel_ref(fn);
    registrations_.lock().p(fn, "scheduler_registrations");
    // A null cursor starts at the head of the list. The lock stays held through the whole walk,
    // because the cursor refers to a position in the list.
    typename UiList<SchedulerRegistration>::cursor_t cur = nullptr;
    while (SchedulerRegistration* r = registrations_.registrations().list.next(cur)) tx.addSchedulerRegistration(r);
    registrations_.lock().v(fn, "scheduler_registrations");
}

// The caller gives up the transaction whatever the outcome: when the machine's queue does not take
// it, the failure is logged and the transaction, still unreferenced, is freed here.
void ResMgrDaemon::queueToSchedd(ResMgrMachine* m, OutboundTransAction* tx) {
    if (!m->queueTransaction("ScheddService", params_.scheddPort, tx, TQ_SOCK_STREAM, 0)) {
        dprintfx(D_ALWAYS, "%s: Unable to queue transaction %d to the schedd of %s.\n", programName(), tx->command(),
                 m->name().c_str());
        tx->get_ref(TQ_FUNC);
        tx->rel_ref(TQ_FUNC);
    }
}
