// The region managers' notices, the active public schedds and the
// move-spool check.
#include "resmgr/ResMgrRegion.h"

#include "config/ConfigKeywords.h"
#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

const char* nameOf(Machine* m) { return m ? m->name().c_str() : "an unknown address"; }

// A key of the machine's stanza: from the record when the library gave it
// its stanza, else from the configuration read last.
bool stanzaValue(ResMgrMachine* m, const std::string& key, std::string* value) {
    // The machine's own record is asked first, so the configuration is consulted only for a key
    // the record cannot answer. With no daemon, no configuration or no configured machine of that
    // name, the function returns false.
    if (m->configValue(key, value)) return true;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    TqConfig* c = d ? d->configuration() : nullptr;
    TqMachine* conf = c ? c->findConfiguredMachine(m->name().c_str()) : nullptr;
    if (!conf) return false;
    bool found = conf->configValue(key, value);
    // The configured machine comes with a reference, which is given back whether or not the key
    // was found. The value is already in the caller's string by then.
    conf->rel_ref(TQ_FUNC);
    return found;
}

// The machine record of a host with a reference, or null.
ResMgrMachine* recordOf(const std::string& host) {
    // The look-up hands over a reference. When the machine is of another class the caller gets
    // null and could not release it, so it is released here. A non-null result must be released by
    // the caller.
    Machine* m = Machine::find_machine(host.c_str(), 1);
    auto* rm = dynamic_cast<ResMgrMachine*>(m);
    if (m && !rm) m->rel_ref(TQ_FUNC);
    return rm;
}

bool fencedRecord(ResMgrMachine* m) {
    static const char* fn = TQ_FUNC;
    m->readLock(fn);
    // The flag is copied under the read lock and returned after it is released, so the answer
    // describes that moment and the state can change before the caller acts on it.
    bool f = m->fenced();
    m->readUnlock(fn);
    return f;
}

// The machine records of the current configuration, in name order, each
// with a reference.  The walk holds MachineSync shared: what may make a
// record (the configuration's machine stanzas) is looked at only after it.
std::vector<ResMgrMachine*> currentMachines() {
    static const char* fn = TQ_FUNC;
    const int gen = ResMgrDaemon::theResMgr ? ResMgrDaemon::theResMgr->configGeneration() : -1;
    std::vector<ResMgrMachine*> out;
    // Records that isCurrent rejects for this generation are skipped. The reference is taken
    // inside the walk, while the machine is still reached through the path, so the pointers remain
    // usable once the walk is over. Callers hand the list to release().
    Machine::machineNamePath([&](Machine* mm) {
        auto* m = dynamic_cast<ResMgrMachine*>(mm);
        if (!m || !m->isCurrent(gen)) return;
        m->get_ref(fn);
        out.push_back(m);
    });
    return out;
}

void release(std::vector<ResMgrMachine*>& list) {
    for (ResMgrMachine* m : list) m->rel_ref(TQ_FUNC);
    list.clear();
}

} // namespace

bool resMgrPublicSchedd(ResMgrMachine* m) {
    std::string v;
    bool on = false;
    // A missing key, a text that does not parse as a boolean and a false value all give the same
    // answer: not public.
    return stanzaValue(m, "schedd_host", &v) && tq_parse_bool(v, &on) && on;
}

void resMgrRegionManagerNotice(ResMgrMachine* sender, TqRegion* received) {
    static const char* fn = TQ_FUNC;
    std::string regionName;
    received->get_name(regionName);
    const std::string senderName = sender->name().c_str();
    dprintfx(D_DAEMON, "REGION_MGR_NOTIFY: Received new region manager %s for region %s.\n", senderName.c_str(),
             regionName.c_str());
    // The stamp and the flag are set together under the write lock, before the region is looked
    // up, so they stay set even when the region has no definition here. The flag is what
    // resMgrRegionManagerInfo tests before it accepts a periodic notice.
    sender->writeLock(fn);
    sender->setRegionManagerStamp(ResMgrMachine::now());
    sender->setFlags(ResMgrMachine::REGION_MANAGER);
    sender->writeUnlock(fn);

    TqCluster* cluster = TqConfig::thisCluster();
    TqRegion* configured = cluster ? cluster->getRegion(regionName) : nullptr;
    // The cluster is needed only for the look-up. The region found has a reference of its own,
    // released once its heartbeat values and active manager are stored.
    if (cluster) cluster->rel_ref(fn);
    if (!configured) {
        dprintfx(D_ALWAYS,
                 "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine %s, but there is no region "
                 "definition for %s on Resource Manager machine.\n",
                 senderName.c_str(), regionName.c_str());
        return;
    }
    const int interval = received->get_adapterHeartbeatInterval();
    const int retries = received->get_adapterHeartbeatRetries();
    dprintfx(D_DAEMON,
             "REGION_MGR_NOTIFY: region %s : adapter_heartbeat_interval is %d, adapter_heartbeat_retries is %d.\n",
             regionName.c_str(), interval, retries);
    // The setters store 30 and 2 for values of 0 or less, and mark a field
    // only when it changes.
    configured->set_adapterHeartbeatInterval(interval);
    configured->set_adapterHeartbeatRetries(retries);
    configured->set_activeRegMgr(senderName);
    configured->rel_ref(fn);

    // The machines of the region: their heartbeat is watched afresh.
    std::vector<ResMgrMachine*> machines = currentMachines();
    for (ResMgrMachine* m : machines) {
        // The region name is copied under the read lock, and the stanza is read only after the
        // lock is released. For example, a record with an empty region name whose stanza says
        // region = east is still matched by a notice for east; one that names west is skipped.
        m->readLock(fn);
        std::string r = m->regionName();
        m->readUnlock(fn);
        if (r.empty()) stanzaValue(m, "region", &r);
        if (r != regionName) continue;
        m->writeLock(fn);
        // Machines without adapters keep their status. For the others the heartbeat value goes to
        // unknown first and the status is evaluated afterwards, both under one write lock, so no
        // reader sees the reset value with the status derived from the old one.
        if (!m->adapters().empty()) {
            m->setMachineHeartbeatStatusValue(HB_STATUS_UNKNOWN);
            m->evaluateMachineStatus();
        }
        m->writeUnlock(fn);
    }
    release(machines);
}

void resMgrRegionManagerInfo(ResMgrMachine* sender) {
    static const char* fn = TQ_FUNC;
    sender->writeLock(fn);
    // A periodic notice renews the stamp but does not set the flag; that takes a region manager
    // notice. A sender without the flag is logged and keeps its old stamp. Test and update share
    // one write lock, so the flag cannot be cleared between them by a thread that also takes the
    // lock.
    if (sender->flags() & ResMgrMachine::REGION_MANAGER) {
        dprintfx(D_DAEMON, "REGION_MGR_UPDATE: update timestamp for region manager machine %s\n",
                 sender->name().c_str());
        sender->setRegionManagerStamp(ResMgrMachine::now());
    } else {
        dprintfx(D_ALWAYS, "REGION_MGR_UPDATE: bad state! the machine %s is in REGMGR_DOWN now.\n",
                 sender->name().c_str());
    }
    sender->writeUnlock(fn);
}

std::vector<std::string> resMgrActiveScheddNames() {
    static const char* fn = TQ_FUNC;
    std::vector<std::string> names;
    std::vector<ResMgrMachine*> machines = currentMachines();
    for (ResMgrMachine* m : machines) {
        m->readLock(fn);
        // Only the schedd state is read under the machine's lock. The stanza is looked up after
        // the release, and only for schedds that are available. The names are copied into the
        // result, so the machine references can go before it is returned.
        const bool available = m->scheddState() == ResMgrMachine::SCHEDD_AVAILABLE;
        m->readUnlock(fn);
        if (available && resMgrPublicSchedd(m)) names.push_back(m->name().c_str());
    }
    release(machines);
    return names;
}

int resMgrMoveSpoolResult(const std::string& jobId, const std::string& source, const std::string& target) {
    static const char* fn = "MoveSpoolJobsInboundTransaction::do_command";
    // The checks run in a fixed order and the first that fails decides the answer: 4 for a source
    // that is not fenced, 3 for an unknown target, 5 for a fenced target, 2 when the job's manager
    // cannot be changed. A source without a machine record skips the fence check. A fenced source,
    // a known unfenced target and a stored job give 1.
    if (ResMgrMachine* src = recordOf(source)) {
        const bool fenced = fencedRecord(src);
        src->rel_ref(fn);
        if (!fenced) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", fn, source.c_str());
            dprintfx(D_TREES, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, 4);
            return 4;
        }
    }
    ResMgrMachine* dst = recordOf(target);
    if (!dst) {
        dprintfx(D_TREES, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n", target.c_str());
        return 3;
    }
    const bool fenced = fencedRecord(dst);
    dst->rel_ref(fn);
    if (fenced) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", fn, target.c_str());
        dprintfx(D_TREES, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, 5);
        return 5;
    }
    // The schedd takes 1 as the job found and moved: the job's manager
    // becomes the target before the answer goes.
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    string id(jobId.c_str());
    string host(target.c_str());
    // Zero from changeJobMgr means the change was made. Without a daemon there is no store to
    // change, and the answer is 2, as for an unknown job.
    if (d && d->changeJobMgr(id, host) == 0) return 1;
    dprintfx(D_TREES, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", jobId.c_str());
    return 2;
}

int ResMgrDaemon::changeJobMgr(string& jobId, string& jobManager) {
    // The store changes it under its own lock, as the schedds' events do.
    return apiStore_.changeJobMgr(jobId, jobManager);
}

// ---- the handlers --------------------------------------------------------------

void RegMgrNotifyCommand::do_command() {
    dprintfx(D_TRANSNAME, "@@@ RegMgrNotifyCommand\n");
    TqStream* s = stream();
    auto* sender = dynamic_cast<ResMgrMachine*>(peer());
    Element* e = nullptr;
    tq_register_config_records();
    if (s) tqwire::decode(*s);
    // The element is null on entry, so the decoder supplies the record. If that is something other
    // than a region, the cast gives null while e still points to the record, which is why the
    // failure path releases e and not region.
    auto* region = s && Element::route_decode(*s, e) ? dynamic_cast<TqRegion*>(e) : nullptr;
    if (!region || !sender) {
        dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n", nameOf(peer()));
        tq_release_element(e);
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    regionManager = sender->name();
    resMgrRegionManagerNotice(sender, region);
    // A decoded record is freed by its count, not by deallocate.
    tq_release_element(e);
    setStatus(1);
}

void RegMgrInfoInboundTransaction::do_command() {
    dprintfx(D_TRANSNAME, "@@@ RegMgrInfo machine %s\n", nameOf(peer()));
    if (stream()) tqwire::skipRecord(*stream());
    // A peer that is not a resource manager machine record is ignored without a message, and the
    // transaction still ends with status 1.
    if (auto* sender = dynamic_cast<ResMgrMachine*>(peer())) resMgrRegionManagerInfo(sender);
    setStatus(1);
}

void GetActiveScheddsInboundTransaction::do_command() {
    dprintfx(D_TRANSNAME, "@@@ GetActiveScheddsCmd\n");
    TqStream* s = stream();
    if (!s) return;
    tqwire::skipRecord(*s);
    // The names are complete before the stream is turned to encoding, so no machine lock or
    // reference taken for the list is held while the answer is written.
    const std::vector<std::string> names = resMgrActiveScheddNames();
    tqwire::encode(*s);
    for (const std::string& n : names) {
        Element* e = Element::allocate_string(n.c_str());
        // A name that cannot be sent is logged and the loop goes on. The status depends only on
        // the ending integer and the end of the record.
        if (!e->route(*s)) dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", n.c_str());
        e->deallocate();
    }
    // The ending integer: the master is no administrator's command.
    Element* end = Element::allocate_int(0);
    const int ok = end->route(*s) && tqwire::endRecord(*s);
    end->deallocate();
    setStatus(ok ? 1 : 0);
}

void MoveSpoolJobsInboundTransaction::do_command() {
    static const char* fn = "MoveSpoolJobsInboundTransaction::do_command";
    dprintfx(D_TREES, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", nameOf(peer()));
    dprintfx(D_TRANSNAME, "@@@ MoveSpoolJobsCmd machine %s\n", nameOf(peer()));
    TqStream* s = stream();
    if (!s) return;
    tqwire::decode(*s);
    string jobId, source, target;
    // The three strings are read in wire order, and the chain stops at the first failure, so the
    // message names the field that was missing. A failed read ends the transaction with status 0
    // and no answer.
    const char* failed = !s->route(jobId)    ? "%s: Error receiving job_id. \n"
                         : !s->route(source) ? "%s: Error receiving orig_schedd_host. \n"
                         : !s->route(target) ? "%s: Error receiving schedd_host. \n"
                                             : nullptr;
    if (failed) {
        dprintfx(D_ALWAYS, failed, fn);
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    // The check and the change of manager are finished before anything is written. A failure to
    // send the answer therefore gives status 0 but does not undo a change already made.
    int result = resMgrMoveSpoolResult(jobId.c_str(), source.c_str(), target.c_str());
    tqwire::encode(*s);
    setStatus(tqwire::routeInt(*s, result) && tqwire::endRecord(*s) ? 1 : 0);
}
