// Machine liveness: what makes a machine's startd and schedd available or
// not, and the liveness pass that takes silent machines down and follows
// the region managers.
#include <memory>
#include <vector>

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrTransactions.h"
#include "tqrapi/log/dprintf.h"

namespace {

// Hands an event to the registered schedulers (under their lock).
void tellSchedulers(RmEvent* e, const std::string& machine, const char* text) {
    e->machineName = string(machine.c_str());
    e->machines.insert(string(machine.c_str()));
    if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) {
        d->queueRegistrationEvent(e, text);
    } else {
        // The callers pass a newly made event. With no daemon no queue takes it over, so a
        // reference is taken and dropped again to let the count dispose of it.
        e->get_ref(nullptr);
        e->rel_ref(nullptr);
    }
}

} // namespace

void ResMgrMachine::resdInit(const char* machineName) {
    dprintfx(D_DAEMON, "Machine adapter list size is %d\n", static_cast<int>(adapters().size()));
    // The library's adapters are the names of the stanza's adapter_stanzas
    // (of the configuration just read); it keeps no network type of them.
    for (const std::string& a : adapters())
        dprintfx(D_DAEMON, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n", a.c_str(),
                 machineName ? machineName : "", "unknown", 1);
    std::string value;
    // A stanza without a region sets the empty name, so a region from an earlier configuration
    // does not linger. The pass skips such a machine when it looks for regions without a manager.
    setRegionName(configValue("region", &value) ? value : "");
    // The consumable resources as the stanza gives them; an amount that a
    // startd update corrected is given again from the stanza.
    resources() = configValue("resources", &value) ? parseResMgrResources(value) : std::vector<ResMgrResource>{};
    // Read after the new list is in place, since the pointer leads into that list. A zero or
    // negative amount is stored as 0; a plain cast would turn -1 into 4294967295.
    const ResMgrResource* cpus = getResource("ConsumableCpus");
    setConfiguredConsumableCpus(cpus && cpus->initial > 0 ? static_cast<uint32_t>(cpus->initial) : 0);
}

// Each event depends on its flag, which is cleared on the way, so a second call sends nothing
// more. The schedd state changes too, so the caller holds "Update Queues" besides the write lock.
void ResMgrMachine::machine_down() {
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name().c_str());
    set_connected(0);
    setScheddState(SCHEDD_DOWN_STATE);
    setUpdateStamp(now());
    if (flags() & STARTD_UP) {
        clearFlags(STARTD_UP);
        set_startd_state("Down");
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().c_str());
        char text[512];
        snprintf(text, sizeof text, "Send TQR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
                 name().c_str());
        tellSchedulers(new MachineDownRmEvent(), name().c_str(), text);
    }
    if (flags() & SCHEDD_UP) schedd_down();
}

void ResMgrMachine::schedd_down() {
    if (flags() & SCHEDD_UP) {
        dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name().c_str());
        tellSchedulers(new JobMgrDownRmEvent(), name().c_str(),
                       "Send TQR_JOB_MGR_DOWN_EVENT to all registered processes.\n");
    }
    clearFlags(SCHEDD_UP);
    setScheddState(SCHEDD_DOWN_STATE);
}

// When the schedd was already up, only the log line is left out. The list and the event still go
// out, so a schedd that resets while marked up receives the registrations again.
void ResMgrMachine::schedd_reset(int) {
    if (!(flags() & SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name().c_str());
    setFlags(SCHEDD_UP | REGISTRATIONS_QUEUED);
    setScheddState(SCHEDD_AVAILABLE);
    setUpdateStamp(now());
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!d) return;
    // The list of the registered schedulers, this resource manager first,
    // and the job-manager-up event; the list goes to the schedd's queue.
    auto* tx = new SchedulerRegistrationOutboundTransaction();
    d->fillRegistrationList(*tx);
    tellSchedulers(new JobMgrUpRmEvent(), name().c_str(), "Send TQR_JOB_MGR_UP_EVENT to all registered processes.\n");
    tx->action(0);
    d->queueToSchedd(this, tx);
}

// Marks the machine as heard from. A record already connected needs nothing more; one whose schedd
// state is SCHEDD_DOWN_STATE just becomes connected, and its schedd is not brought up here.
void ResMgrMachine::schedd_up() {
    static const char* fn = TQ_FUNC;
    writeLock(fn);
    setFlags(SEEN);
    if (!(flags() & CONNECTED)) {
        if (scheddState() == SCHEDD_AVAILABLE && ResMgrDaemon::theResMgr) {
            // "Update Queues" comes before the record lock, the order monitor_machines also uses.
            // Waiting for it with the record locked could deadlock against that pass, so the
            // record is let go first.
            writeUnlock(fn);
            Semaphore& uq = ResMgrDaemon::theResMgr->updateQueuesLock();
            uq.p(fn, "Update Queues");
            writeLock(fn);
            // Another thread may have changed the record while it was unlocked, so both conditions
            // are tested again. Without this, two callers could each run the reset.
            if (!(flags() & CONNECTED)) {
                set_connected(1);
                if (scheddState() == SCHEDD_AVAILABLE) schedd_reset(22);
            }
            uq.v(fn, "Update Queues");
        } else {
            set_connected(1);
        }
    }
    writeUnlock(fn);
}

int ResMgrMachine::check_schedd() {
    static const char* fn = TQ_FUNC;
    writeLock(fn);
    const bool up = flags() & SCHEDD_UP;
    // This change is why a query takes the write lock: once the schedd is down, the mark of an
    // earlier registration list no longer counts.
    if (!up) clearFlags(REGISTRATIONS_QUEUED);
    writeUnlock(fn);
    return up ? 1 : 0;
}

// ---- the liveness pass ----------------------------------------------------------------

void MonitorMachines::IntervalAction() {
    if (d_->monitorHook) d_->monitorHook();
    d_->check_orphan();
    // The interval is in milliseconds and the pass works in whole seconds: 300000 gives 300, and a
    // remainder is dropped.
    d_->monitor_machines(interval() / 1000);
}

namespace {

using MachineList = std::vector<ResMgrMachine*>;

// Every record of the list loses the reference the survey took.
struct Held {
    MachineList list;
    // Releasing in the destructor covers the early return of the pass as well. A copied Held would
    // release its references twice.
    ~Held() {
        for (ResMgrMachine* m : list) m->rel_ref("monitor_machines");
    }
    void add(ResMgrMachine* m) {
        m->get_ref("monitor_machines");
        list.push_back(m);
    }
};

void setActiveRegionManager(const std::string& region, const std::string& manager) {
    TqCluster* c = TqConfig::thisCluster();
    TqRegion* r = c ? c->getRegion(region) : nullptr;
    if (!r) {
        dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", "monitor_machines",
                 region.c_str());
    } else {
        r->set_activeRegMgr(manager);
        r->rel_ref(TQ_FUNC);
    }
    if (c) c->rel_ref(TQ_FUNC);
}

bool clusterHasRegions() {
    TqCluster* c = TqConfig::thisCluster();
    if (!c) return false;
    bool any = false;
    for (TqStanza* m : c->members())
        if (m && m->sub_type() == TQ_STANZA_REGION) any = true;
    c->rel_ref(TQ_FUNC);
    return any;
}

} // namespace

// Works in two stages. The walk over the records takes read locks and only notes what it finds;
// the changes follow under "Update Queues", where each stale machine is tested again. One clock
// reading measures all records alike.
void ResMgrDaemon::monitor_machines(int T) {
    static const char* fn = "void ResMgrDaemon::monitor_machines(int)";
    dprintfx(D_DAEMON, "Entering Monitor Machines interval - %d secs \n", T);
    const time_t now = ResMgrMachine::now();
    const int gen = configGeneration();
    const bool regions = clusterHasRegions();
    Held stale, silentRm, liveRm;
    Machine::machineNamePath([&](Machine* m) {
        auto* rm = dynamic_cast<ResMgrMachine*>(m);
        if (!rm || !rm->isCurrent(gen)) return;
        rm->readLock(fn);
        if (rm->flags() & (ResMgrMachine::CONNECTED | ResMgrMachine::STARTD_UP)) {
            const long since = static_cast<long>(now - rm->updateStamp());
            dprintfx(D_DAEMON, "DEBUG resd_machine %s current time - time_stamp %d, update %d \n", rm->name().c_str(),
                     static_cast<int>(since), T);
            // Strictly more than T: with T at 300, a silence of 300 seconds passes and 301 is
            // stale. A stamp of 0 gives the whole time since the epoch and so counts as silent.
            if (since > T) stale.add(rm);
        }
        if (regions && (rm->flags() & ResMgrMachine::REGION_MANAGER)) {
            const long since = static_cast<long>(now - rm->regionManagerStamp());
            dprintfx(D_DAEMON, "DEBUG regmgr_machine %s current time - time_stamp %d, update %d \n", rm->name().c_str(),
                     static_cast<int>(since), T);
            (since > T ? silentRm : liveRm).add(rm);
        }
        rm->readUnlock(fn);
    });
    // With nothing to change, the pass ends without taking "Update Queues". A filled machine-down
    // list still needs the rest, since machines leave it there.
    if (stale.list.empty() && silentRm.list.empty() && liveRm.list.empty() && machineDownList_.count == 0) return;

    updateQueues_.p(fn, "Update Queues");
    Held candidates;
    for (ResMgrMachine* m : stale.list) {
        m->writeLock(fn);
        // An update may have come in since the survey. With T at 300 and now at 1000, a stamp of
        // 650 made the machine stale; if it has become 1001, the difference is -1 and the machine
        // is spared.
        if ((m->flags() & (ResMgrMachine::CONNECTED | ResMgrMachine::STARTD_UP)) && now - m->updateStamp() > T) {
            dprintfx(D_ALWAYS, "resd_machine %s down\n", m->name().c_str());
            m->machine_down();
        } else if (m->updateStamp() == 0) {
            candidates.add(m);
            dprintfx(D_ALWAYS,
                     "resd_machine %s added to machine-down-candidate list because there is nostartd update\n",
                     m->name().c_str());
        }
        m->writeUnlock(fn);
    }
    for (ResMgrMachine* m : silentRm.list) {
        m->writeLock(fn);
        m->clearFlags(ResMgrMachine::REGION_MANAGER);
        const std::string region = m->regionName();
        m->writeUnlock(fn);
        setActiveRegionManager(region, "None");
    }
    // Runs after the silent managers: when one region has a silent and a live manager, the live
    // name replaces the "None" just written.
    for (ResMgrMachine* m : liveRm.list) {
        m->readLock(fn);
        m->setFlags(ResMgrMachine::REGION_MANAGER);
        const std::string region = m->regionName();
        const std::string name = m->name().c_str();
        m->readUnlock(fn);
        setActiveRegionManager(region, name);
    }
    {
        // Machines whose startd came up leave the machine-down list.
        std::vector<ResMgrMachine*> keep;
        // The list is emptied first and refilled afterwards; putting a machine back inside this
        // loop would make it endless. A machine that leaves gives up the list's reference, and one
        // that stays keeps it.
        while (ResMgrMachine* m = machineDownList_.delete_first()) {
            m->writeLock(fn);
            const bool up = m->flags() & ResMgrMachine::STARTD_UP;
            m->writeUnlock(fn);
            if (up)
                m->rel_ref(fn);
            else
                keep.push_back(m);
        }
        for (ResMgrMachine* m : keep) machineDownList_.insert_last(m);
        for (ResMgrMachine* m : candidates.list) {
            // A machine is added only if it is not yet listed, to match the single reference the
            // list holds for it. That reference is separate from the one in candidates, which ends
            // with the pass.
            bool listed = false;
            typename UiList<ResMgrMachine>::cursor_t cur = nullptr;
            while (ResMgrMachine* x = machineDownList_.next(cur))
                if (x == m) listed = true;
            if (listed) continue;
            dprintfx(D_ALWAYS, "resd_machine %s is to be added to machine_down_list, found %d\n", m->name().c_str(), 0);
            m->get_ref(fn);
            machineDownList_.insert_last(m);
        }
    }
    if (!silentRm.list.empty()) {
        // The machines of a region without a region manager: their
        // heartbeat is no longer watched.
        Held regionDown;
        Machine::machineNamePath([&](Machine* mm) {
            auto* m = dynamic_cast<ResMgrMachine*>(mm);
            if (!m || !m->isCurrent(gen)) return;
            m->readLock(fn);
            const std::string region = m->regionName();
            m->readUnlock(fn);
            if (region.empty()) return;
            TqCluster* c = TqConfig::thisCluster();
            TqRegion* r = c ? c->getRegion(region) : nullptr;
            if (c) c->rel_ref(fn);
            if (!r) {
                dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", "monitor_machines",
                         region.c_str());
                return;
            }
            std::string active;
            r->get_activeRegMgr(active);
            r->rel_ref(fn);
            // Goes by the region's present value: a region that was given a live manager above is
            // passed over, and one left at "None" by an earlier pass is included.
            if (active != "None") return;
            m->writeLock(fn);
            // The status is evaluated again only on a change, but the machine is noted for an
            // event either way.
            if (m->machineHeartbeatStatusValue() != HB_STATUS_NOT_MONITORED) {
                m->setMachineHeartbeatStatusValue(HB_STATUS_NOT_MONITORED);
                m->evaluateMachineStatus();
            }
            m->writeUnlock(fn);
            regionDown.add(m);
        });
        for (ResMgrMachine* m : regionDown.list) {
            char text[512];
            snprintf(text, sizeof text,
                     "Send TQR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                     m->name().c_str());
            tellSchedulers(new MachineUpdateAdapterRmEvent(), m->name().c_str(), text);
        }
    }
    updateQueues_.v(fn, "Update Queues");
}
