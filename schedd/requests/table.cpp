#include "schedd/requests/table.h"

#include <algorithm>

#include "schedd/ZmDaemon.h"
#include "schedd/requests/central_manager.h"
#include "schedd/requests/commands.h"
#include "schedd/requests/master.h"
#include "schedd/requests/multicluster.h"
#include "schedd/requests/reservations.h"
#include "schedd/requests/schedulers.h"
#include "schedd/requests/startd.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/trans/TransWire.h"

namespace {

const ScheddCommandRows& allRows() {
    static const ScheddCommandRows rows = [] {
        ScheddCommandRows r;
        registerCentralManagerRequests(r);
        registerStartdRequests(r);
        registerMasterRequests(r);
        registerCommandRequests(r);
        registerReservationRequests(r);
        registerSchedulerRequests(r);
        registerMultiClusterRequests(r);
        std::sort(r.begin(), r.end(),
                  [](const ScheddCommandInfo& a, const ScheddCommandInfo& b) { return a.code < b.code; });
        return r;
    }();
    return rows;
}

} // namespace

const ScheddCommandInfo* scheddCommands(int* count) {
    const ScheddCommandRows& rows = allRows();
    if (count) *count = static_cast<int>(rows.size());
    return rows.data();
}

const ScheddCommandInfo* scheddCommandInfo(int code) {
    for (const ScheddCommandInfo& c : allRows())
        if (c.code == code) return &c;
    return nullptr;
}

int fillScheddCommandTable(CommandTable& table) {
    int filled = 0;
    for (const ScheddCommandInfo& c : allRows()) filled += table.set(c.code, c.name, c.driver) ? 1 : 0;
    return filled;
}

bool scheddSenderAdmitted(ScheddSender sender, Machine* peer) {
    if (sender == ScheddSender::Anyone) return true;
    if (!peer || !peer->isClusterMember()) return false;
    if (sender == ScheddSender::ClusterMachine) return true;
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    return d && d->isCentralManager(peer->name().c_str());
}

int scheddRowFilter(TransAction& tx) {
    // The code that came in (shared classes serve two codes).
    int code = tqRouteCode(tx.routeFlag());
    const ScheddCommandInfo* info = scheddCommandInfo(code);
    Machine* peer = tx.peer();
    if (!info || scheddSenderAdmitted(info->sender, peer)) return 0;
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s refused: %s.\n", ZmDaemon::programName(), info->name, code,
             peer ? peer->name().c_str() : "an unknown address",
             (peer && peer->isClusterMember()) ? "the sender is not the central manager"
                                               : "the sender is not a machine of the cluster");
    tx.setStatus(0);
    return 1;
}

int ScheddPendingInboundTransaction::commandFilter() { return scheddRowFilter(*this); }

void ScheddPendingInboundTransaction::do_command() {
    int code = tqRouteCode(routeFlag());
    const ScheddCommandInfo* info = scheddCommandInfo(code);
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s is not served yet; the request is skipped.\n",
             ZmDaemon::programName(), info ? info->name : "unknown", code,
             peer() ? peer()->name().c_str() : "an unknown address");
    if (stream()) tqwire::skipRecord(*stream());
    setStatus(0);
}
