/*
 * Exchanges fair-share data between this schedd and the central manager in both directions. Going
 * out, the live table is sent after a job list if fair share is on; otherwise it is marked as
 * waiting, and a later interval answer from the collector can switch fair share on and release it.
 * Coming in, an order from the central manager restores or resets the same table and is answered
 * with one integer. The collector's answer reaches the current ScheddFairShare through a
 * process-wide atomic pointer, which the constructor sets and the destructor withdraws.
 */
#include "schedd/requests/fairshare.h"

#include <atomic>
#include <string>

#include "schedd/requests/central_manager.h"
#include "schedd/requests/fairshare_outbound.h"
#include "tqrapi/containers/ListSupport.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"

namespace {

std::atomic<ScheddFairShare*> g_current{nullptr};

// An order's name for the log: the table's, or a text of its own for a
// number the table does not name.
std::string orderName(int order) {
    // A number without a name keeps its value in the log: if the table has none for 99, the result
    // is UNKNOWN_ORDER(99).
    if (const char* n = FairShare::fair_share_orders(order)) return n;
    return "UNKNOWN_ORDER(" + std::to_string(order) + ")";
}

// A string item routed under its specification, traced as the routing of
// the class library traces.
bool routeNamed(TqStream& s, string& v, TQ_Specification id, const char* where) {
    // The specification only labels the log lines; the string is read from the stream without it.
    const bool ok = s.route(v) != 0;
    if (ok)
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", tq_program_name(), specification_name(id),
                 static_cast<long>(id), where);
    else
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 tq_program_name(), specification_name(id), static_cast<long>(id), where);
    return ok;
}

} // namespace

// ---- the schedd's fair-share data ----------------------------------------------------------

ScheddFairShare::ScheddFairShare(FairShareHashtable& live, std::function<int(OutboundTransAction*)> queueNegotiator)
    : live_(live), queueNegotiator_(std::move(queueNegotiator)) {
    g_current.store(this);
}

ScheddFairShare::~ScheddFairShare() {
    // The exchange clears the pointer only if it still names this object, so a newer instance
    // stays registered. It needs a local copy because a failed exchange overwrites the expected
    // value.
    ScheddFairShare* me = this;
    g_current.compare_exchange_strong(me, nullptr);
}

ScheddFairShare* ScheddFairShare::current() { return g_current.load(); }

int ScheddFairShare::sendLiveTable() {
    // Only the caller that wins the claim builds a transaction. Losing it counts as success, since
    // the data is already on its way.
    if (!SendFairShareDataOutboundTransaction::claimLive()) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: The data of %s is on its way to the CM already.\n", live_.name());
        return 1;
    }
    auto* tx = new SendFairShareDataOutboundTransaction(nullptr);
    // A nonzero return means the queue has taken the transaction, so it must not be touched here
    // afterwards. With no queue function, or a zero return, it is still owned here and is deleted.
    if (queueNegotiator_ && queueNegotiator_(tx)) return 1;
    delete tx;
    return 0;
}

void ScheddFairShare::afterJobList() {
    if (FairShare::isOn.load()) {
        sendLiveTable();
        return;
    }
    // The exchange returns the earlier value, so repeated job lists log the mark once while it
    // stays set.
    if (!live_.waitToBeSent.exchange(true))
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true", live_.name());
}

void ScheddFairShare::collectorAnswer(int r) {
    static const char* fn = "virtual void SendTqMachineOutboundTransaction::do_command()";
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", fn, r);
    // With 60 held and 120 answered, the exchange stores 120 and returns 60, so the change is
    // logged; a second 120 logs nothing. Either way fair share ends up on.
    if (r > 0) {
        const int old = FairShare::fair_share_interval.exchange(r);
        if (old != r)
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent with "
                     "the CM.\n",
                     fn, old, r);
        if (!FairShare::isOn.exchange(true))
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n", fn);
    } else if (r == 0) {
        if (FairShare::isOn.exchange(false))
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n", fn);
        // A waiting mark is left set, so a later positive answer can still send the table.
        return;
    } else {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", fn);
        // A failed answer changes neither the interval nor the switch; a waiting table still goes
        // out if fair share was already on.
        if (!FairShare::isOn.load()) return;
    }
    if (live_.waitToBeSent.load()) sendLiveTable();
}

// The collector's answer, from the machine record's request.
void scheddNoteFairShareInterval(int interval) {
    if (ScheddFairShare* f = ScheddFairShare::current()) f->collectorAnswer(interval);
}

// ---- FairShareOrderCmd (155) -----------------------------------------------------------------

void FairShareOrderInboundTransaction::do_command() {
    static const char* fn = "virtual void FairShareOrderInboundTransaction::do_command()";
    auto [s, d] = scheddOpenRequest<ScheddCentralManagerHost>(*this, ScheddStreamTurn::Decode);
    if (!s) return;
    // Turns the stream round to writing and reports true only when both the integer and the end of
    // the record went out.
    auto answer = [&](int value) {
        s->encode();
        int v = value;
        bool ok = s->route(v) != 0;
        if (ok) ok = s->endofrecord(TRUE) != 0;
        return ok;
    };
    if (!s->route(order)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", fn);
        answer(-1);
        return;
    }
    const std::string name = orderName(order);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", fn, name.c_str());
    dprintfx(D_TRANSNAME, "@@@ FairShareOrderCmd fairshare %s\n", name.c_str());
    FairShareHashtable* live = d->fairShareTable();
    if (order == FairShare::ORDER_RESTORE) {
        string tableName;
        const bool named = routeNamed(*s, tableName, TQS_TableName, fn);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", fn,
                 tableName.c_str(), named ? 1 : 0);
        // A table that does not arrive whole changes nothing: the held one
        // stays, and the central manager hears that the order failed.
        if (!named) {
            answer(-1);
            return;
        }
        // The incoming entries go into a local table first, so a transfer that breaks off halfway
        // never touches the live one.
        FairShareHashtable received(tableName.c_str());
        if (!received.route(*s, fn)) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: The table %s did not arrive whole; %s is kept as it is.\n", fn,
                     tableName.c_str(), live ? live->name() : "the schedd's table");
            answer(-1);
            return;
        }
        if (live) live->clear_db_and_add(&received, fn);
    } else if (order == FairShare::ORDER_RESET) {
        if (live) live->clear_db(fn);
    }
    if (live && (order == FairShare::ORDER_RESET || order == FairShare::ORDER_RESTORE))
        dprintfx(D_ALWAYS, "FAIRSHARE: Order %s of the CM carried out: %s holds %d entries.\n", name.c_str(),
                 live->name(), live->size());
    // An order other than restore or reset changes no table here and is also answered 0.
    const bool ok = answer(0);
    setStatus(ok ? 1 : 0);
    if (!ok) dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", fn, 0);
}
