// The announcements: RegMgrNotify (189) to the local master, RegMgrNotifyCmd
// (189) and RegionMgrInfo (208) to the resource manager, the local master's
// RESDnotify (193) and the region update timer.
#include "regionmgr/RegMgrAnnounce.h"

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "regionmgr/RegMgrDaemon.h"
#include "thread/Semaphore.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// An empty body: the header and the end of the record.
void endEmptyRecord(TransAction& tx) {
    TqStream* s = tx.stream();
    // Without a stream nothing can be written, so the request ends with status 0, the same value a
    // failed end of record gives.
    if (!s) {
        tx.setStatus(0);
        return;
    }
    tqwire::encode(*s);
    tx.setStatus(tqwire::endRecord(*s) ? 1 : 0);
}

// Hands a request to a queue; a request no queue takes is freed.  True
// when it was queued.
bool handOver(int queued, OutboundTransAction* tx, const char* what) {
    // A nonzero queued means the queue has taken the request, and this function leaves it alone
    // from then on.
    if (queued) return true;
    dprintfx(D_ALWAYS, "%s: Unable to queue %s.\n", RegMgrDaemon::programName(), what);
    // Taking one reference and dropping it again is what frees the request, since the release is
    // the step that deletes. After a false answer the caller must not touch tx.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return false;
}

} // namespace

// ---- outbound ---------------------------------------------------------------------

void RegMgrNotifyOutboundTransAction::set_thread_control() { tqtrans::loseControl(); }

void RegMgrNotifyOutboundTransAction::do_command() { endEmptyRecord(*this); }

void RegMgrInfoOutboundTransAction::set_thread_control() { tqtrans::loseControl(); }

void RegMgrInfoOutboundTransAction::do_command() { endEmptyRecord(*this); }

int RegMgrInfoOutboundTransAction::reInit(int) {
    // The count goes up before the comparison. With a limit of 3, the first and second failures
    // give 1 and 2 and ask for a retry; the third gives 3 and ends the request.
    if (++attempts_ < REGMGR_INFO_ATTEMPTS) return RETRY;
    // The next interval sends another; this one is stale.
    dprintfx(D_ALWAYS, "%s: RegionMgrInfo to %s failed %d times; it is given up.\n", RegMgrDaemon::programName(),
             queue() ? queue()->host().c_str() : "the resource manager", attempts_);
    return GIVE_UP;
}

void RegMgrnotifyRESDOutboundTransaction::set_thread_control() { tqtrans::loseControl(); }

void RegMgrnotifyRESDOutboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_TRANSNAME, "RegMgrnotifyRESDOutboundTransaction\n");
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    TqStream* s = stream();
    // The region as it is now, not as it was when the notice was queued.
    TqRegion* region = d ? d->localRegion() : nullptr;
    if (!region) {
        // reInit reads this flag to tell a machine without a region from a failed send: the first
        // gives up, the second is retried.
        noRegion_ = true;
        dprintfx(D_ALWAYS,
                 "RegMgrnotifyRESDOutboundTransaction: This machine is in no region of the configuration; the "
                 "region notice is not sent.\n");
        setStatus(0);
        return;
    }
    std::string regionName;
    region->get_name(regionName);
    Machine* me = d->localMachine();
    dprintfx(D_DAEMON, "%s: notify resource manager that %s is the manager of region %s\n", fn,
             me ? me->name().c_str() : "", regionName.c_str());
    // A missing stream leaves ok at 0, so the failure return below is taken and endRecord is not
    // reached with a null stream.
    int ok = 0;
    if (s) {
        tqwire::encode(*s);
        // The route call gets its own Element pointer, so region still holds the pointer to
        // release afterwards.
        Element* e = region;
        ok = tq_route_item(*s, e);
    }
    // The reference from localRegion is dropped before the result is looked at, so the failure and
    // success paths both release it exactly once.
    region->rel_ref(fn);
    if (!ok) {
        dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send TqRegion object.\n");
        setStatus(0);
        return;
    }
    ok = tqwire::endRecord(*s);
    setStatus(ok ? 1 : 0);
    if (!ok) dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send endofrecord.\n");
}

int RegMgrnotifyRESDOutboundTransaction::reInit(int) {
    // Without a region there is nothing to send until the configuration
    // names one; a reread announces again.
    return noRegion_ ? GIVE_UP : RETRY;
}

// Queues up to three requests independently: one that no queue takes is logged and freed, and the
// next is still tried. Start-up and a reread pass true; RESDnotify passes false, because there the
// local master is the one that has just spoken.
void RegMgrDaemon::queueAnnouncements(bool toMaster) {
    // A copy of the host name for the traces below; the requests themselves are placed by
    // queueResourceManager.
    const std::string resmgr = resourceManagerHost();
    if (toMaster) {
        auto* notify = new RegMgrNotifyOutboundTransAction();
        Machine* me = localMachine();
        if (handOver(queueStreamMaster(me, notify), notify, "RegMgrNotify to the master of this machine"))
            dprintfx(D_DAEMON, "%s: RegMgrNotify (189) queued to the master of %s.\n", programName(),
                     me ? me->name().c_str() : "");
    }
    auto* region = new RegMgrnotifyRESDOutboundTransaction();
    if (handOver(queueResourceManager(region), region, "RegMgrNotifyCmd to the resource manager"))
        dprintfx(D_DAEMON, "%s: RegMgrNotifyCmd (189) queued to the resource manager %s.\n", programName(),
                 resmgr.c_str());
    auto* info = new RegMgrInfoOutboundTransAction();
    if (handOver(queueResourceManager(info), info, "RegionMgrInfo to the resource manager"))
        dprintfx(D_DAEMON, "%s: RegionMgrInfo (208) queued to the resource manager %s.\n", programName(),
                 resmgr.c_str());
}

void RegMgrDaemon::updateRegionInfo() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_DAEMON, "Enter %s\n", fn);
    dprintfx(D_PROGRESS, "%s: Sending region manager info to resource manager daemon.\n", fn);
    auto* info = new RegMgrInfoOutboundTransAction();
    // The result is not needed: handOver has logged and freed a request that was not queued, and
    // the next interval queues a new one.
    handOver(queueResourceManager(info), info, "RegionMgrInfo to the resource manager");
    dprintfx(D_DAEMON, "Leave %s\n", fn);
}

void RegionUpdateTimer::IntervalAction() {
    // Both calls go through d_, so the daemon must outlive a running action. Its destructor stops
    // this timer before the members go, and shutdown waits until the timer is inactive.
    d_->check_orphan();
    d_->updateRegionInfo();
}

// ---- RESDnotify -------------------------------------------------------------------

int RESDnotifyInboundTransaction::commandFilter() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    Machine* me = d ? d->localMachine() : nullptr;
    Machine* from = peer();
    // A missing peer record or a missing local machine record makes this false, so a request whose
    // origin is unknown is refused.
    const bool local = from && me && Machine::nameCompare(from->name().c_str(), me->name().c_str()) == 0;
    // The sender kind in the route flag counts only together with the proof on the stream; a
    // request that merely states the master's kind does not pass.
    const bool master = stream() && tqwire::senderProven(*stream()) && tqRouteSender(routeFlag()) == TQ_KIND_MASTER;
    if (local && master) return 0;
    // Anyone else could point the region manager at a resource manager of
    // their choice.
    dprintfx(D_ALWAYS, "%s: RESDnotify (193) from %s refused: %s\n", RegMgrDaemon::programName(),
             from ? from->name().c_str() : "an unknown address",
             local ? "the request proves no master." : "only the master of this machine may send it.");
    setStatus(0);
    return 1;
}

void RESDnotifyInboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_TRANSNAME, "@@@ RESDnotifyInboundTransaction\n");
    TqStream* s = stream();
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (s) tqwire::decode(*s);
    if (!s || !d || !s->route(resdName)) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: Can't receive RESD name from master.\n");
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    dprintfx(D_ALWAYS, "RESDnotifyStartd resmgr %s\n", resdName.c_str());
    // An empty name returns before the lock is taken: the resource manager in use, the
    // announcements and the heartbeat states all stay as they are.
    if (resdName.length() == 0) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: The master named no resource manager; nothing is changed.\n");
        return;
    }
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    // A shared hold of this thread is given up before the exclusive one is requested, which would
    // otherwise wait for the thread's own hold. It is taken back once the change is made.
    const bool shared = cfg.my_shared() > 0;
    if (shared) cfg.v(fn);
    cfg.p(fn);
    d->resdChange(resdName.c_str());
    cfg.v(fn);
    if (shared) cfg.pr(fn);
    // The change comes first, so the region notice and RegionMgrInfo are queued with the new
    // resource manager in place.
    d->queueAnnouncements(false);
    // With the records back at HB_UNKNOWN, the next heartbeat of an interface counts as coming up
    // again instead of as a repeat.
    RegMgrAdapter::resetAllAdaptersHeartbeatStatus();
}
