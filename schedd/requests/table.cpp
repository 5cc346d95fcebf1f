/*
 * Gathers the request rows of all families into one table and judges whether a peer may send a
 * given request. The rows are built on first use and only read afterwards; lookups, the filling of
 * the command table and the names in log lines all draw on them. A request's filter first works
 * out whether a daemon is proven, then applies the sender rule, and logs only a refusal. The rules
 * that depend on configured names ask a host object, either passed in or installed for the
 * process.
 */
#include "schedd/requests/table.h"

#include <algorithm>
#include <atomic>

#include "schedd/ScheddParams.h"
#include "schedd/requests/host.h"
#include "schedd/control/ScheddControlCommands.h"
#include "schedd/multicluster/ScaleAcross.h"
#include "schedd/requests/central_manager.h"
#include "schedd/requests/commands.h"
#include "schedd/requests/master.h"
#include "schedd/requests/multicluster.h"
#include "schedd/requests/reservations.h"
#include "schedd/requests/schedulers.h"
#include "schedd/requests/startd.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

const ScheddCommandRows& allRows() {
    // The language runs this initialiser once, even when several threads arrive first together.
    // The vector does not change afterwards, so pointers to its rows stay valid for callers that
    // keep them.
    static const ScheddCommandRows rows = [] {
        ScheddCommandRows r;
        registerCentralManagerRequests(r);
        registerStartdRequests(r);
        registerMasterRequests(r);
        registerCommandRequests(r);
        registerReservationRequests(r);
        registerSchedulerRequests(r);
        registerMultiClusterRequests(r);
        // Sorting makes the result independent of the order of the register calls above. std::sort
        // is not stable, so two rows with one code would have no fixed order between them.
        std::sort(r.begin(), r.end(),
                  [](const ScheddCommandInfo& a, const ScheddCommandInfo& b) { return a.code < b.code; });
        return r;
    }();
    return rows;
}

} // namespace

// ClusterHost and ClusterMachine share a text because they differ only in the proof they need,
// which scheddFilter reports on a line of its own.
const char* scheddSenderName(ScheddSender sender) {
    switch (sender) {
        case ScheddSender::Anyone: return "anyone";
        case ScheddSender::ClusterHost: return "a machine of the cluster";
        case ScheddSender::ClusterMachine: return "a machine of the cluster";
        case ScheddSender::StepMachine: return "a machine of the cluster or of one of its scale-across steps";
        case ScheddSender::CentralManager: return "the central manager";
        case ScheddSender::Master: return "the master of this machine";
        case ScheddSender::ResourceManager: return "the resource manager";
        case ScheddSender::RemoteCentralManager: return "the central manager of a remote cluster";
        case ScheddSender::Scheduler: return "the resource manager or a registered scheduler";
        case ScheddSender::RemoteSchedd: return "a schedd of a configured remote cluster";
    }
    return "unknown";
}

const ScheddCommandInfo* scheddCommands(int* count) {
    const ScheddCommandRows& rows = allRows();
    if (count) *count = static_cast<int>(rows.size());
    return rows.data();
}

// Scans the rows in order and answers a pointer into the shared table, not a copy. A code without
// a row, such as 1 or 223, gives null, which callers must test.
const ScheddCommandInfo* scheddCommandInfo(int code) {
    for (const ScheddCommandInfo& c : allRows())
        if (c.code == code) return &c;
    return nullptr;
}

int fillScheddCommandTable(CommandTable& table) {
    int filled = 0;
    // Counts only the rows that the table accepts, so a result below the number of rows shows that
    // some were not entered.
    for (const ScheddCommandInfo& c : allRows()) filled += table.set(c.code, c.name, c.driver) ? 1 : 0;
    return filled;
}

namespace {
// Set by the daemon before its listeners start, read by every connection.
std::atomic<ScheddRequestHost*> g_installedHost{nullptr};
} // namespace

// Without a scale-across object or a host name the answer is false, which leaves the StepMachine
// rule with cluster membership alone.
bool ScheddSenderRuleHost::isRemoteStepMachine(const char* host) {
    ScheddScaleAcross* sa = scheddScaleAcross();
    return sa && host && sa->isRemoteStepMachine(host);
}

ScheddRequestHost* ScheddRequestHost::installed() { return g_installedHost.load(); }

// Stores the bare pointer and takes no ownership: the host must outlive every connection that may
// still load it. Whatever was written to the host before this store is visible to a thread that
// loads the pointer.
void ScheddRequestHost::install(ScheddRequestHost* host) { g_installedHost.store(host); }

bool scheddSenderAdmitted(ScheddSender sender, Machine* peer, uint32_t routeWord, bool proven) {
    return scheddSenderAdmitted(ScheddRequestHost::installed(), sender, peer, routeWord, proven);
}

bool scheddSenderAdmitted(ScheddSenderRuleHost* d, ScheddSender sender, Machine* peer, uint32_t routeWord,
                          bool proven) {
    // Comes before the null tests, so that a request from an unknown address, or one arriving with
    // no host set, still passes under this rule.
    if (sender == ScheddSender::Anyone) return true;
    // Every other rule needs a known peer and a host to ask, so a missing one refuses.
    if (!peer || !d) return false;
    const char* name = peer->name().c_str();
    switch (sender) {
        case ScheddSender::Anyone: return true;
        // The one rule below that ignores `proven`: a user's command on a cluster machine has no
        // daemon's proof to show.
        case ScheddSender::ClusterHost: return peer->isClusterMember();
        case ScheddSender::ClusterMachine: return proven && peer->isClusterMember();
        // Only a proven request asks the scale-across steps: an unproven
        // one from another cluster's machine is refused unlooked-at.
        case ScheddSender::StepMachine: return proven && (peer->isClusterMember() || d->isRemoteStepMachine(name));
        // A matching name is not enough: the peer must also be a cluster member and the request
        // proven.
        case ScheddSender::CentralManager: return proven && peer->isClusterMember() && d->isCentralManager(name);
        case ScheddSender::ResourceManager: return proven && peer->isClusterMember() && d->isResourceManager(name);
        // No membership test here, since the peer belongs to another cluster; the configured
        // remote names take its place.
        case ScheddSender::RemoteCentralManager: return proven && d->remoteClusterOf(name);
        case ScheddSender::Scheduler: return proven && (d->isResourceManager(name) || d->isRegisteredScheduler(name));
        case ScheddSender::RemoteSchedd: return proven && d->remoteScheddOf(name);
        case ScheddSender::Master: {
            // The sender kind in the route word is only the request's own claim, so it counts
            // together with the proof and not instead of it.
            if (!proven || tqRouteSender(routeWord) != TQ_KIND_MASTER) return false;
            const std::string local = d->localMachineName();
            // An unset local name refuses everyone. With the local name node1, a proven request of
            // master kind from node1 is admitted, while the same request from cmhost is refused.
            return !local.empty() && Machine::nameCompare(name, local.c_str()) == 0;
        }
    }
    // Reached only by a value outside the enum, which is refused.
    return false;
}

namespace {

// Whether the request proves that a daemon sent it: sealed with the cluster
// key (or root on the Unix socket); for the daemons of another cluster (its
// schedds and its central manager) an SSL connection only, whose handshake
// checked the other cluster's certificate against the pinned ones.  The
// cluster key is this cluster's own secret, not a proof of another cluster
// (clusters that happen to share one would otherwise speak for each other).
bool requestProven(InboundTransAction& tx, ScheddSender sender) {
    // Without a stream there is nothing to prove the sender by, so only the rules that need no
    // proof can still admit.
    TqStream* s = tx.stream();
    if (!s) return false;
    if (sender == ScheddSender::RemoteSchedd || sender == ScheddSender::RemoteCentralManager)
        return s->connectionKind() == FileDesc::KIND_SSL;
    return tqwire::senderProven(*s);
}

} // namespace

int scheddFilter(InboundTransAction& tx, ScheddSender sender) {
    const bool proven = requestProven(tx, sender);
    if (scheddSenderAdmitted(scheddHost<ScheddSenderRuleHost>(tx), sender, tx.peer(), tx.routeFlag(), proven)) return 0;
    const int code = tqRouteCode(tx.routeFlag());
    // The code comes from the request and may have no row, hence the fallback name in the log
    // line.
    const ScheddCommandInfo* info = scheddCommandInfo(code);
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s refused: only %s may send it.\n", scheddProgramName(),
             info ? info->name : "unknown", code, tx.peer() ? tx.peer()->name().c_str() : "an unknown address",
             scheddSenderName(sender));
    // A second line tells which proof was missing. A proven request that was refused gets only the
    // first line, because its peer or sender kind failed the rule.
    if (!proven && (sender == ScheddSender::RemoteSchedd || sender == ScheddSender::RemoteCentralManager))
        dprintfx(D_ALWAYS, "%s: The request came on no SSL connection.\n", scheddProgramName());
    else if (!proven && sender != ScheddSender::Anyone && sender != ScheddSender::ClusterHost)
        dprintfx(D_ALWAYS, "%s: The request proves no daemon: it is not sealed with the cluster key.\n",
                 scheddProgramName());
    return 1;
}

void scheddSkipUnserved(InboundTransAction& tx) {
    const int code = tqRouteCode(tx.routeFlag());
    const ScheddCommandInfo* info = scheddCommandInfo(code);
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s is not served yet; the request is skipped.\n",
             scheddProgramName(), info ? info->name : "unknown", code,
             tx.peer() ? tx.peer()->name().c_str() : "an unknown address");
    // Reads past the rest of the request's record, where there is a stream, before the status is
    // set to 0.
    if (tx.stream()) tqwire::skipRecord(*tx.stream());
    tx.setStatus(0);
}
