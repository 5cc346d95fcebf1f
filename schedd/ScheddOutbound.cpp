/*
 * Carries out the schedd's requests to its managers and the local master. Each do_command works on
 * the stream of its transaction, writes its body if it has one, ends the record and reports 1 or 0
 * through setStatus. Two of them then turn the stream round and read one integer as the answer.
 * The shut-down notice also wakes a waiter, on whichever path it ends.
 */
#include "schedd/ScheddOutbound.h"

#include <chrono>

#include "tqrapi/job/JobKeys.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

const char* queueHost(OutboundTransAction* tx) {
    MachineQueue* q = tx->queue();
    return q ? q->host().c_str() : "";
}

} // namespace

// The daemon notes every answer of the collector (a live central manager).
void scheddNoteCollectorAnswer();
// The collector's fair-share interval (requests/fairshare.cpp).
void scheddNoteFairShareInterval(int interval);

// ---- ScheddWaiter -----------------------------------------------------------

void ScheddWaiter::post() {
    // The count is never taken back, so a post that comes before the wait is not lost: the later
    // wait returns at once.
    std::lock_guard<std::mutex> g(m_);
    ++posts_;
    cv_.notify_all();
}

bool ScheddWaiter::wait(int ms) {
    std::unique_lock<std::mutex> g(m_);
    // The predicate is checked under the lock before sleeping and after each wake-up, so a
    // spurious wake-up does not end the wait. On a time-out the result is the predicate's last
    // value.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return posts_ > 0; });
}

int ScheddWaiter::posts() const {
    std::lock_guard<std::mutex> g(m_);
    return posts_;
}

void ScheddManagerRequest::set_thread_control() { tqtrans::loseControl(); }

int (*ScheddManagerRequest::resetCM)() = nullptr;

// The end of the record is sent only after the integer has been routed. The element is given back
// on success and failure alike.
int scheddSendEndingInteger(TqStream& s) {
    Element* e = Element::allocate_int(9);
    int ok = tq_route_item(s, e);
    if (!ok) {
        dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
    } else {
        ok = s.endofrecord(TRUE);
        if (!ok) dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
    }
    e->deallocate();
    return ok;
}

// ---- ScheddReset ------------------------------------------------------------

ResetCMOutboundTransaction::ResetCMOutboundTransaction() : ScheddManagerRequest(22, TQ_SOCK_STREAM) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
}

ResetCMOutboundTransaction::ResetCMOutboundTransaction(int code) : ScheddManagerRequest(code, TQ_SOCK_STREAM) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
}

// The empty record is the whole message: the receiver learns what is wanted from the command code
// alone. Without a stream the status is 0, as for a failed write.
void ResetCMOutboundTransaction::do_command() {
    TqStream* s = stream();
    int rc = s ? tqwire::endRecord(*s) : 0;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "ResetCMOutboundTransaction::do_command: endofrecord",
             s ? tqwire::fd(*s) : -1);
    setStatus(rc ? 1 : 0);
}

// `keys` is borrowed, not owned: it must live until the request is done. With null the answer is
// still read but goes nowhere.
ResetResMgrOutboundTransaction::ResetResMgrOutboundTransaction(JobKeys* keys)
    : ScheddManagerRequest(22, TQ_SOCK_STREAM), keys_(keys) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_RESMGR);
}

void ResetResMgrOutboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_PROGRESS, "%s: Sending request for job key range to resource manager daemon on %s.\n", fn,
             queueHost(this));
    TqStream* s = stream();
    if (!s || !tqwire::endRecord(*s)) {
        setStatus(0);
        return;
    }
    // The request must be ended before the stream changes direction, as the answer comes back on
    // the same connection.
    tqwire::decode(*s);
    int key = 0;
    if (!tqwire::routeInt(*s, key) || !tqwire::skipRecord(*s)) {
        dprintfx(D_ALWAYS, "%s: Unable to receive the job key range from the resource manager on %s.\n", fn,
                 queueHost(this));
        setStatus(0);
        return;
    }
    dprintfx(D_PROGRESS, "%s: Setting job key range to %08x.\n", fn, static_cast<unsigned>(key));
    // The base is set only once the integer and the rest of its record have been read, so a broken
    // answer leaves the old range in place.
    if (keys_) keys_->setJobKeyBase(key);
    setStatus(1);
}

// ---- ScheddInfo -------------------------------------------------------------

SendTqMachineOutboundTransaction::SendTqMachineOutboundTransaction(const ScheddMachineRecord& rec,
                                                                   bool toResourceManager)
    : ScheddManagerRequest(19, TQ_SOCK_STREAM), rec_(rec), toResMgr_(toResourceManager) {
    setKinds(TQ_KIND_SCHEDD, toResourceManager ? TQ_KIND_RESMGR : TQ_KIND_CM);
}

// Routes the name, the ten counts, the drain state and the step total in that order, which the
// receiver has to match. The first failure skips the remaining fields and the end of the record.
void SendTqMachineOutboundTransaction::do_command() {
    const char* who = toResMgr_ ? "resouce manager" : "central manager";
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    string name(rec_.name.c_str());
    bool ok = s->route(name) != 0;
    for (int i = 0; ok && i < 10; ++i) ok = s->route(rec_.counts[i]) != 0;
    if (ok) ok = s->route(rec_.drainState) != 0;
    if (ok) ok = s->route(rec_.totalSteps) != 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "SendTqMachine: Failed to send machine context to %s.\n", who);
    } else if (!tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "SendTqMachine: Failed to send endofrecord to %s.\n", toResMgr_ ? "resource manager" : who);
        ok = false;
    }
    // The resource manager sends no answer, so reading on here would wait for data that never
    // comes.
    if (toResMgr_) {
        setStatus(ok ? 1 : 0);
        return;
    }
    // The collector answers its fair-share interval.
    tqwire::decode(*s);
    int r = 0;
    if (!tqwire::routeInt(*s, r) || !tqwire::skipRecord(*s)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n",
                 "virtual void SendTqMachineOutboundTransaction::do_command()");
        setStatus(0);
        return;
    }
    // Reached only with a complete answer, so answer() stays -1 after a failed read. The daemon is
    // told of the live collector before it gets the interval.
    answer_ = r;
    scheddNoteCollectorAnswer();
    scheddNoteFairShareInterval(r);
    // Success needs both halves: an answer that was read does not make up for a record that failed
    // to go out.
    setStatus(ok ? 1 : 0);
}

// ---- ScheddShutdown ---------------------------------------------------------

ScheddShutdownOutboundTransaction::ScheddShutdownOutboundTransaction(std::shared_ptr<ScheddWaiter> waiter)
    : ScheddManagerRequest(24, TQ_SOCK_STREAM), waiter_(std::move(waiter)) {}

ScheddShutdownOutboundTransaction::~ScheddShutdownOutboundTransaction() {
    // A notice dropped by its queue without an attempt still frees the
    // shut-down.
    release();
}

// Posts at most once per request, however many of do_command, reInit, cancel and the destructor
// run. A null waiter is allowed. The flag has no lock of its own; only the waiter's count does.
void ScheddShutdownOutboundTransaction::release() {
    if (released_) return;
    released_ = true;
    if (waiter_) waiter_->post();
}

void ScheddShutdownOutboundTransaction::do_command() {
    TqStream* s = stream();
    int rc = s ? tqwire::endRecord(*s) : 0;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "ScheddShutdownOutboundTransaction::do_command: endofrecord",
             s ? tqwire::fd(*s) : -1);
    // The status is set before the waiter is woken. The waiter learns only that the attempt is
    // over, not whether the notice was written.
    setStatus(rc ? 1 : 0);
    release();
}

// Giving up after the first failed attempt keeps the shut-down from waiting for retries; the
// waiter is freed here because no later attempt will do it.
int ScheddShutdownOutboundTransaction::reInit(int) {
    release();
    return GIVE_UP;
}

void ScheddShutdownOutboundTransaction::cancel() {
    ScheddManagerRequest::cancel();
    release();
}

// ---- CMtimeout --------------------------------------------------------------

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const std::string& cm)
    : ScheddManagerRequest(66, TQ_SOCK_STREAM), cm_(cm) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_MASTER);
}

// The record is ended only when the name was routed, so `rc` holds the result of the last step
// tried. No answer is read, so status 1 means written, not acted upon.
void CMtimeoutOutboundTransaction::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    string name(cm_.c_str());
    int rc = s->route(name);
    if (rc) {
        rc = tqwire::endRecord(*s);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "CMtimeoutOutboundTransaction::do_command: endofrecord", tqwire::fd(*s));
    }
    setStatus(rc ? 1 : 0);
}
