/*
 * Holds the table of requests that the schedd takes, each with its code, name, permitted sender
 * and driver, and loads it into a CommandTable. The drivers are generated at compile time from the
 * driver codes, so most entries run a ScheddPendingInboundTransaction, whose commandFilter checks
 * the sender and whose do_command logs and skips the request. Five codes get handlers of their own
 * when the table is filled. One of them, the request for a job number, is answered here with a
 * host name and a number.
 */
#include "schedd/ScheddCommands.h"

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/control/ScheddControlCommands.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransWire.h"

namespace {

using S = ScheddSender;

// Code, table name, sender, and the code whose driver the entry shares.
constexpr std::array<ScheddCommandInfo, 74> kCommands = {{
    {2, "MachineFailure", S::CentralManager, 2},
    {3, "JobStart", S::CentralManager, 3},
    {4, "JobFlags", S::CentralManager, 4},
    {5, "JobPrio", S::CentralManager, 5},
    {6, "JobRemove", S::CentralManager, 6},
    {25, "SendAllJobs", S::CentralManager, 25},
    {30, "GetJobid", S::Anyone, 30},
    {31, "Query", S::Anyone, 31},
    {34, "JobArrived", S::Anyone, 34},
    {35, "JobModify", S::CentralManager, 35},
    {45, "DrainSchedd", S::ClusterMachine, 45},
    {46, "ResumeSchedd", S::ClusterMachine, 46},
    {47, "FlushSchedd", S::ClusterMachine, 47},
    {49, "GetHistory", S::Anyone, 49},
    {58, "CopyOutputFilesCmd", S::Anyone, 58},
    {59, "SendExecutable", S::ClusterMachine, 59},
    {60, "AcctUpdate", S::ClusterMachine, 60},
    {63, "JobStatus", S::ClusterMachine, 63},
    {65, "JobNotRun", S::CentralManager, 65},
    {67, "CM_Notify", S::ClusterMachine, 67},
    {71, "Purge", S::Anyone, 71},
    {72, "JobCheck", S::Anyone, 72},
    {81, "SendCredentials", S::ClusterMachine, 81},
    {88, "SendJobStep", S::ClusterMachine, 88},
    {89, "CompleteJob", S::Anyone, 89},
    {93, "CkptUpdate", S::ClusterMachine, 93},
    {94, "CkptOrder", S::Anyone, 94},
    {95, "JobPreempt", S::CentralManager, 95},
    {96, "JobResume", S::CentralManager, 96},
    {102, "HierarchicalFailureCmd", S::Anyone, 102},
    {108, "SendJobMapCmd", S::Anyone, 108},
    {109, "LocalResourcesTx", S::Anyone, 109},
    {110, "ScaleAcrossDispatch", S::CentralManager, 3},
    {113, "ControlAccounting", S::ClusterMachine, 113},
    {116, "RefetchJobsTx", S::CentralManager, 116},
    {118, "EnableNegotiatorQueue", S::Anyone, 118},
    {123, "MakeReservationCmd", S::Anyone, 123},
    {124, "ChangeReservationCmd", S::Anyone, 124},
    {125, "RemoveReservationCmd", S::Anyone, 125},
    {126, "JobBindCmd", S::Anyone, 126},
    {131, "SendAllReservationsCmd", S::CentralManager, 131},
    {133, "JobTerminate", S::CentralManager, 133},
    {135, "RemoteCmd", S::Anyone, 135},
    {136, "RemoteReturnCmd", S::Anyone, 136},
    {137, "RemoteJobCmd", S::Anyone, 137},
    {138, "ForwardRemoteJobCmd", S::Anyone, 138},
    {139, "RemoteMailCmd", S::Anyone, 139},
    {141, "QueryMClusterCmd", S::Anyone, 141},
    {142, "ScheddRemoteCmd", S::Anyone, 142},
    {143, "MoveJobCmd", S::CentralManager, 143},
    {144, "RemoveMovedJobCmd", S::Anyone, 144},
    {145, "ControlReservationAccounting", S::ClusterMachine, 145},
    {146, "RemoteCkptUpdate", S::Anyone, 146},
    {148, "RemoveDuplicateRemoteJobCmd", S::Anyone, 148},
    {149, "ForwardMailCmd", S::Anyone, 149},
    {152, "ClearJobQueueKeyCmd", S::Anyone, 152},
    {155, "FairShareOrderCmd", S::Anyone, 155},
    {156, "MoveSpoolJobsCmd", S::Anyone, 156},
    {158, "HierarchicalStatusCmd", S::ClusterMachine, 158},
    {160, "HierarchicalAcctCmd", S::ClusterMachine, 160},
    {164, "MpichReadyCmd", S::ClusterMachine, 164},
    {166, "MpichTerminateStepCmd", S::ClusterMachine, 166},
    {173, "DistributeJobCmd", S::CentralManager, 173},
    {181, "RemoteSendAllJobs", S::Anyone, 25},
    {182, "RemoteEnableNegotiatorQueue", S::Anyone, 118},
    {187, "ClusterFailure", S::CentralManager, 187},
    {193, "RESD_Notify", S::ClusterMachine, 193},
    {204, "DeleteJob", S::Anyone, 204},
    {205, "JobIdle", S::Anyone, 205},
    {210, "SchedulerRegistrationCmd", S::ClusterMachine, 210},
    {217, "RmJobStepStartCmd", S::Anyone, 217},
    {220, "JobControlSigCmd", S::Anyone, 220},
    {221, "JobControlResumeCmd", S::Anyone, 221},
    {222, "JobControlPreempt", S::Anyone, 222},
}};

// Searches the table by an entry's own code, not its driver code, and answers null for a code that
// has no entry. Callers must be ready for null, since the code they pass comes from the incoming
// request.
const ScheddCommandInfo* infoOf(int code) {
    for (const ScheddCommandInfo& c : kCommands)
        if (c.code == code) return &c;
    return nullptr;
}

// One class per driver code, so that each entry's driver is an instance of
// its own and the shared entries run the same one.
template <int CODE>
class PendingTx : public ScheddPendingInboundTransaction {
public:
    // CODE is the driver code. The base class keeps it as the fallback for an incoming code that
    // has no table entry.
    PendingTx(TqStream& s, Machine* peer) : ScheddPendingInboundTransaction(s, peer, CODE) {}
};

// A template argument must be a constant expression, so the driver code is read from the constexpr
// table by index at compile time.
template <std::size_t I>
constexpr int driverCodeAt() {
    return kCommands[I].driverCode;
}

// Expands to one function pointer per table index, in table order. Entries with equal driver codes
// name the same PendingTx instance: 3 and 110 both have driver code 3, so both point to the run
// function of PendingTx<3>.
template <std::size_t... I>
constexpr std::array<CommandDriverFn, sizeof...(I)> makeDrivers(std::index_sequence<I...>) {
    return {{&CommandDriver<PendingTx<driverCodeAt<I>()>>::run...}};
}

// Both 74s must match the length of kCommands, because fillScheddCommandTable walks the two arrays
// with one index. Whoever adds a table entry has to raise them together with the table's own size.
const std::array<CommandDriverFn, 74> kDrivers = makeDrivers(std::make_index_sequence<74>());

} // namespace

const ScheddCommandInfo* scheddCommands(int* count) {
    if (count) *count = static_cast<int>(kCommands.size());
    return kCommands.data();
}

int fillScheddCommandTable(CommandTable& table) {
    int filled = 0;
    // Entry i of kDrivers belongs to entry i of kCommands, so the generated driver is the default
    // and the switch replaces it where a real handler exists.
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
        CommandDriverFn driver = kDrivers[i];
        // The switch looks at the entry's own code, so a case changes that entry alone. An entry
        // that shares a driver, as 181 shares that of 25, would need its own case to follow a new
        // handler.
        switch (kCommands[i].code) {
        case 30: driver = &CommandDriver<GetJobidInboundTransaction>::run; break;
        case 45: driver = &CommandDriver<DrainInboundTransaction>::run; break;
        case 46: driver = &CommandDriver<ResumeInboundTransaction>::run; break;
        case 47: driver = &CommandDriver<FlushInboundTransaction>::run; break;
        case 71: driver = &CommandDriver<ControlInboundTransaction>::run; break;
        default: break;
        }
        // Counts only the entries for which the table's set answers true, so a result below 74
        // tells the caller that some were not taken.
        filled += table.set(kCommands[i].code, kCommands[i].name, driver) ? 1 : 0;
    }
    return filled;
}

void GetJobidInboundTransaction::do_command() {
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    TqStream* s = stream();
    if (!d || !s) {
        setStatus(0);
        return;
    }
    // Read once, so that the host, the number and the closing log line agree even if the control
    // state changes while the answer is being sent.
    const bool drained = d->control().refusesNewWork();
    string host;
    int number = -1;
    if (drained) {
        host = "Drained";
    } else {
        // Without a local machine record the host name from the settings is used, so the answer
        // still names a host.
        Machine* me = d->localMachine();
        host = me ? me->name() : string(d->settings().localHostName.c_str());
        number = d->createCluster();
    }
    // The reply is one record: the host first, then the number, then the end of the record. A
    // reader has to take them in that order, also when the answer is "Drained" and -1.
    s->encode();
    if (!s->route(host)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.c_str(), number);
        setStatus(0);
        return;
    }
    if (!s->route(number) || !s->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
        setStatus(0);
        return;
    }
    if (drained) {
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    } else {
        dprintfx(0x100000, "GET_JOBID: Returned jobid %d.\n", number);
        dprintfx(0x20000000000ULL, "@@@ GetJobid jobid %d\n", number);
    }
}

// The rules are nested: a central manager must first pass as a cluster member, so a null or
// outside peer is refused before the daemon is asked. Without a daemon no peer can be recognised
// as central manager, and the answer is false.
bool scheddSenderAdmitted(ScheddSender sender, Machine* peer) {
    if (sender == ScheddSender::Anyone) return true;
    if (!peer || !peer->isClusterMember()) return false;
    if (sender == ScheddSender::ClusterMachine) return true;
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    return d && d->isCentralManager(peer->name().c_str());
}

ScheddPendingInboundTransaction::ScheddPendingInboundTransaction(TqStream& stream, Machine* peer, int code)
    : InboundTransAction(stream, peer), code_(code) {}

// Answers 0 to let the request go on and 1 once it is refused, with the status set to 0.
int ScheddPendingInboundTransaction::commandFilter() {
    // The code that came in (shared drivers serve two codes).
    int code = tqRouteCode(routeFlag());
    // The incoming code decides, because entries that share a driver may differ in their sender.
    // Code 181 runs the driver of 25 but admits anyone, whereas 25 itself demands the central
    // manager; judging by code_ would refuse legitimate senders of 181.
    const ScheddCommandInfo* info = infoOf(code);
    if (!info) info = infoOf(code_);
    if (!info || scheddSenderAdmitted(info->sender, peer())) return 0;
    // The reason in the log follows the order of the admission test: a cluster member can only
    // have failed for not being the central manager, and any other peer fails on membership.
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s refused: %s.\n", ZmDaemon::programName(), info->name, code,
             peer() ? peer()->name().c_str() : "an unknown address",
             (peer() && peer()->isClusterMember()) ? "the sender is not the central manager"
                                                   : "the sender is not a machine of the cluster");
    setStatus(0);
    return 1;
}

// Looks the name up by the incoming code, so that the log shows the request actually sent rather
// than the one whose driver it shares.
void ScheddPendingInboundTransaction::do_command() {
    int code = tqRouteCode(routeFlag());
    const ScheddCommandInfo* info = infoOf(code);
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s is not served yet; the request is skipped.\n",
             ZmDaemon::programName(), info ? info->name : "unknown", code,
             peer() ? peer()->name().c_str() : "an unknown address");
    // The unread rest of the request is passed over rather than interpreted, since no handler
    // knows its layout.
    if (stream()) tqwire::skipRecord(*stream());
    setStatus(0);
}
