/*
 * Sends one fair-share table to the central manager and applies the integer that comes back.
 * do_command writes the name, the entries and the end of the record, turns the stream round and
 * keeps the reply in result_. Nothing changes at that point: the destructor reads result_ and only
 * then sets the interval, switches scheduling off or reports a failure, so the outcome takes
 * effect when the request is deleted. Requests for the live table also share livePending, which
 * the destructor releases.
 */
#include "schedd/requests/fairshare_outbound.h"

#include "schedd/requests/fairshare.h"

#include "tqrapi/containers/ListSupport.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/TransWire.h"

std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions{0};
std::atomic<bool> SendFairShareDataOutboundTransaction::livePending{false};

SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(FairShareHashtable* table)
    : ScheddManagerRequest(153, TQ_SOCK_STREAM), table_(table) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
             ++cur_total_transactions);
}

SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
             --cur_total_transactions);
    // Null when the request owns no table and no ScheddFairShare exists any more; the log then
    // says "(no table)".
    FairShareHashtable* table = this->table();
    const char* name = table ? table->name() : "(no table)";
    if (result_ >= 1) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
        // The exchange returns the old interval, so a reply of 300 over 120 stores 300 and warns,
        // while 300 over 300 stays quiet.
        const int old = FairShare::fair_share_interval.exchange(result_);
        if (old != result_)
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent with the "
                     "CM.\n",
                     old, result_);
    } else if (result_ == 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share Scheduling is turned "
                 "off in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
                 name);
        FairShare::isOn.store(false);
    } else {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
    }
    // An owned table has no part in the live table's claim or its waiting mark, so both are left
    // alone here.
    if (table_) {
        delete table_;
        return;
    }
    // Released whatever the result was; otherwise claimLive would refuse every later request for
    // the live table.
    livePending.store(false);
    // A result of 0 or -1 keeps the mark set.
    if (table && result_ >= 1 && table->waitToBeSent.exchange(false)) {
        // The live table's data waits for the next chance unless it arrived.
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
    }
}

FairShareHashtable* SendFairShareDataOutboundTransaction::table() const {
    if (table_) return table_;
    ScheddFairShare* f = ScheddFairShare::current();
    return f ? &f->table() : nullptr;
}

void SendFairShareDataOutboundTransaction::do_command() {
    static const char* fn = "virtual void SendFairShareDataOutboundTransaction::do_command()";
    // Each try starts from -1, so a retry that breaks off cannot leave an earlier reply for the
    // destructor to apply.
    result_ = -1;
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    FairShareHashtable* table = this->table();
    // Having nothing to send ends with status 1, unlike the transmission failures below, which set
    // 0; result_ stays -1.
    if (!table) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n", fn);
        setStatus(1);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", fn, table->name());
    tqwire::encode(*s);
    string name(table->name());
    bool ok = s->route(name) != 0;
    if (ok)
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", tq_program_name(), specification_name(TQS_TableName),
                 static_cast<long>(TQS_TableName), fn);
    else
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 tq_program_name(), specification_name(TQS_TableName), static_cast<long>(TQS_TableName), fn);
    if (ok) ok = table->route(*s, fn) != 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", fn,
                 table->name());
        setStatus(0);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send endofrecord\n", fn);
    if (!tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", fn);
        setStatus(0);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receive acknowledgement from CM\n", fn);
    tqwire::decode(*s);
    // The reply goes to a local first and reaches result_ only after the rest of the record has
    // been read too.
    int rc = -1;
    if (!tqwire::routeInt(*s, rc) || !tqwire::skipRecord(*s)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", fn);
        setStatus(0);
        return;
    }
    result_ = rc;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: return_code from CM = %d\n", fn, rc);
    setStatus(1);
}
