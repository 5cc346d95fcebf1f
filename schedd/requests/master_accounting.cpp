// The master's accounting switches, ControlAccounting (113) and
// ControlReservationAccounting (145): one routed element, an integer whose
// value 0 turns that accounting off and any other on; answered with 1
// whether or not it changed anything.  An element of another kind changes
// nothing; a request without an element is not answered.
#include "schedd/history/HistoryFile.h"
#include "schedd/requests/master.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

struct SwitchTexts {
    const char* trace;
    const char* function;
    const char* routeError;
    const char* off;
    const char* on;
    unsigned bit;
};

void switchAccounting(InboundTransAction& tx, const SwitchTexts& t) {
    dprintfx(D_TRANSNAME, "%s", t.trace);
    auto [s, host] = scheddOpenRequest<ScheddManagerNoticeHost>(tx, ScheddStreamTurn::Decode);
    if (!s) return;
    Element* e = nullptr;
    const int rc = Element::route_decode(*s, e);
    tx.setStatus(rc ? 1 : 0);
    if (!rc || !e) {
        dprintfx(D_ALWAYS, t.routeError, t.function);
        tq_release_element(e);
        return;
    }
    int value = 0;
    if (e->type() == TQ_ELEM_INT && e->to_int(value)) {
        dprintfx(D_ALWAYS, "%s", value == 0 ? t.off : t.on);
        host->switchAccounting(t.bit, value != 0);
    }
    tqwire::skipRecord(*s);
    tqwire::encode(*s);
    int one = 1;
    if (tqwire::routeInt(*s, one)) tqwire::endRecord(*s);
    tq_release_element(e);
}

} // namespace

void ControlAccountingCommand::do_command() {
    switchAccounting(*this, {"@@@ ControlAccounting\n", "virtual void ControlAccountingCommand::do_command()",
                             "%s: Error routing control value for ControlAccountingCommand",
                             "Request received to disable accounting\n", "Request received to resume accounting\n",
                             HistoryEnv::ACCT_JOBS});
}

void ControlReservationAccountingCommand::do_command() {
    switchAccounting(
        *this, {"@@@ ControlReservationAccounting\n", "virtual void ControlReservationAccountingCommand::do_command()",
                "%s: Error routing control value for ControlReservationAccountingCommand",
                "Request received to disable reservation accounting\n",
                "Request received to resume reservation accounting\n", HistoryEnv::ACCT_RESERVATIONS});
}
