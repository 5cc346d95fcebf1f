/*
 * Adds the command table rows for the master's requests and handles the two notices that name a
 * new central manager or resource manager. For a notice, log_trans_start gets the exclusive
 * configuration lock, do_command reads one name through receiveManagerName and passes it to the
 * daemon's host, and log_trans_end goes back to the shared hold. The start and end calls must
 * therefore come as a pair on one object.
 */
#include "schedd/requests/master.h"

#include "schedd/control/ScheddControl.h"
#include "schedd/control/ScheddControlCommands.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

void registerMasterRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    // The first three rows name the sender here; the classes of the other four carry it as the
    // template argument of their base.
    rows.insert(rows.end(), {
                                scheddRow<DrainInboundTransaction>(45, "DrainSchedd", S::Master),
                                scheddRow<ResumeInboundTransaction>(46, "ResumeSchedd", S::Master),
                                scheddRow<FlushInboundTransaction>(47, "FlushSchedd", S::Master),
                                scheddRow<CMnotifyInboundTransaction>(67, "CM_Notify"),
                                scheddRow<ControlAccountingCommand>(113, "ControlAccounting"),
                                scheddRow<ControlReservationAccountingCommand>(145, "ControlReservationAccounting"),
                                scheddRow<RESDnotifyInboundTransaction>(193, "RESD_Notify"),
                            });
}

void ScheddExclusiveConfigInbound::log_trans_start() {
    // The value returned here is kept in the object because log_trans_end must hand the same one
    // back to tq_config_to_shared.
    sharedHolds_ = tq_config_to_exclusive(TQ_FUNC);
    InboundTransAction::log_trans_start();
}

void ScheddExclusiveConfigInbound::log_trans_end() {
    tq_config_to_shared(TQ_FUNC, sharedHolds_);
    InboundTransAction::log_trans_end();
}

namespace {

// The exchange both notices share: one string, no answer.  False (status 0)
// when the name cannot be received; an empty name changes nothing.
bool receiveManagerName(InboundTransAction& tx, string& name, const char* failure) {
    auto [s, host] = scheddOpenRequest<ScheddManagerNoticeHost>(tx, ScheddStreamTurn::Decode);
    if (!s) return false;
    int rc = s->route(name);
    // The status tells whether a name arrived, not whether it is used: an empty name gives status
    // 1 and still returns false.
    tx.setStatus(rc ? 1 : 0);
    if (!rc) {
        dprintfx(D_ALWAYS, "%s", failure);
        return false;
    }
    tqwire::skipRecord(*s);
    return !name.empty();
}

} // namespace

void CMnotifyInboundTransaction::do_command() {
    if (!receiveManagerName(*this, name, "CM_NOTIFY: Cannot receive CM name from master.\n")) return;
    dprintfx(D_TRANSNAME, "@@@ CM_Notify\n");
    dprintfx(D_PROGRESS, "CM_NOTIFY: Received new central manager %s.\n", name.c_str());
    if (auto* host = scheddHost<ScheddManagerNoticeHost>(*this)) host->newCentralManager(name.c_str());
}

void RESDnotifyInboundTransaction::do_command() {
    if (!receiveManagerName(*this, name, "RESD_NOTIFY: Cannot receive Resource Manager name from master.\n")) return;
    dprintfx(D_TRANSNAME, "@@@ RESD_Notify\n");
    dprintfx(D_PROGRESS, "RESD_NOTIFY: Received new resource manager %s.\n", name.c_str());
    if (auto* host = scheddHost<ScheddManagerNoticeHost>(*this)) host->newResourceManager(name.c_str());
}
