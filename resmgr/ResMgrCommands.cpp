/*
 * Binds each request code to the driver that runs its transaction and decides which peers may send
 * it. One static table feeds everything: the fill function copies code, name and driver of its
 * rows into the daemon's command table, and the look-up hands out a row by its code. The admission
 * check takes the sender kind a row carries, together with the peer and the daemon kind it proved,
 * and answers yes or no without changing any state.
 */
#include "resmgr/ResMgrCommands.h"

#include "resmgr/ResMgrQuery.h"
#include "resmgr/ResMgrRegion.h"
#include "resmgr/ResMgrTransactions.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransAction.h"

namespace {

using S = ResMgrSender;

// Turns a transaction class into a plain function pointer, so that rows for unrelated classes fit
// one table type.
template <class CMD>
constexpr CommandDriverFn drive() {
    return &CommandDriver<CMD>::run;
}

// An empty list sets no restriction and admits every peer; otherwise one match by
// Machine::nameCompare is enough.
bool named(const std::vector<std::string>& list, Machine* peer) {
    if (list.empty()) return true;
    for (const std::string& n : list)
        if (Machine::nameCompare(n.c_str(), peer->name().c_str()) == 0) return true;
    return false;
}

} // namespace

const std::vector<ResMgrCommandRow>& resMgrCommands() {
    // Built on the first call and kept until the process ends, so row pointers stay valid. The two
    // flags are positional, keepsControl before collector, and swapping them still compiles: 203
    // with true, false runs under the control hold and does not mark its peer as seen.
    static const std::vector<ResMgrCommandRow> rows = {
        {120, "SendAllAdapters", S::Startd, false, true, drive<SendAllAdaptersInboundTransaction>()},
        {189, "RegMgrNotifyCmd", S::RegionManager, false, true, drive<RegMgrNotifyCommand>()},
        {208, "RegionMgrInfo", S::RegionManager, false, true, drive<RegMgrInfoInboundTransaction>()},
        {20, "StartdInfo", S::Startd, false, true, drive<StartdInfoInboundTransaction>()},
        {27, "StartdShutdown", S::Startd, true, true, drive<StartdShutdownCommand>()},
        {207, "QueryRegions", S::Command, false, false, drive<QueryRegions>()},
        {31, "QueryJobs", S::Command, false, false, drive<QueryJobs>()},
        {32, "QueryMachines", S::Command, false, false, drive<QueryMachines>()},
        {202, "RegisterScheduler", S::Command, true, false, drive<RmRegistrationInboundTransaction>()},
        {14, "GetActiveScheddsCmd", S::Master, true, false, drive<GetActiveScheddsInboundTransaction>()},
        {22, "ScheddReset", S::Schedd, true, false, drive<ScheddResetCommand>()},
        {24, "ScheddShutdown", S::Schedd, true, true, drive<ScheddShutdownCommand>()},
        {19, "ScheddInfo", S::Schedd, false, true, drive<ScheddInfoInboundTransaction>()},
        {206, "HeartbeatStatus", S::RegionManager, false, true, drive<HeartbeatStatusInboundTransaction>()},
        {203, "RmApiEvent", S::Schedd, true, false, drive<RmdEventInboundTransaction>()},
        {223, "QueryRegisteredHosts", S::ClusterMachine, false, true, drive<QueryRegisteredHostsInboundTransaction>()},
        {225, "EventQueueDisabled", S::ClusterMachine, true, false, drive<EventQueueDisabledInboundTransaction>()},
        {156, "MoveSpoolJobs", S::Schedd, true, false, drive<MoveSpoolJobsInboundTransaction>()},
    };
    return rows;
}

const ResMgrCommandRow* resMgrCommand(int code) {
    for (const ResMgrCommandRow& r : resMgrCommands())
        if (r.code == code) return &r;
    return nullptr;
}

int fillResMgrCommandTable(CommandTable& table) {
    int filled = 0;
    // A row that set() refuses is left out of the count and the loop goes on.
    for (const ResMgrCommandRow& r : resMgrCommands()) filled += table.set(r.code, r.name, r.driver) ? 1 : 0;
    return filled;
}

bool resMgrSenderAdmitted(ResMgrSender sender, Machine* peer, int provenKind, const ResMgrSenderLists& lists) {
    // Must stay ahead of the peer test: a command is admitted even with a null peer or kind 0.
    if (sender == S::Command) return true;
    // A user on a machine of the cluster is a user, not a daemon.
    if (provenKind == 0 || !peer || !peer->isClusterMember()) return false;
    // Another daemon of the cluster is not the one the request is for: a
    // startd does not report a schedd, nor a schedd a startd.
    switch (sender) {
        // The kind is tested before the list, so a startd on a listed schedd host is still turned
        // down.
        case S::Schedd: return provenKind == TQ_KIND_SCHEDD && named(lists.scheddHosts, peer);
        case S::RegionManager: return provenKind == TQ_KIND_REGMGR && named(lists.regionManagers, peer);
        case S::Startd: return provenKind == TQ_KIND_STARTD;
        case S::Master: return provenKind == TQ_KIND_MASTER;
        // Reached by ClusterMachine, for which any nonzero proven kind will do.
        default: return true;
    }
}

const char* resMgrSenderName(ResMgrSender sender) {
    switch (sender) {
        case S::Schedd: return "a schedd";
        case S::Startd: return "a startd";
        case S::RegionManager: return "a region manager";
        case S::Master: return "a master";
        case S::ClusterMachine: return "a machine of the cluster";
        case S::Command: return "a command";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}
