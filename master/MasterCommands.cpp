/*
 * Binds the master's request codes to handler drivers in one constant table, copies that table
 * into a CommandTable, and implements the handlers for configurator requests and for codes not
 * served yet. A configurator request passes its commandFilter first, which answers 1 to refuse a
 * sender that is no cluster machine or has not proven the cluster key. Its do_command then skips
 * the rest of the request record before anything is written back. The handlers keep no state of
 * their own and read the master's through Master::theMaster. They report the outcome with
 * setStatus, 1 for done and 0 for refused or failed.
 */
#include "master/MasterCommands.h"

#include <array>

#include "config/TqConfig.h"
#include "master/FailoverCommands.h"
#include "master/Master.h"
#include "master/MasterCkpt.h"
#include "master/MasterControl.h"
#include "master/MasterScheddList.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Answers the address of the driver instantiated for the handler class, so a row holds a plain
// function pointer and no handler object.
template <class CMD>
constexpr CommandDriverFn drive() {
    return &CommandDriver<CMD>::run;
}

using Pending = MasterPendingCommand;

// The size is part of the type: a 26th row does not compile until it is raised, while a size
// larger than the list would leave trailing rows with code 0 and null pointers. Change both
// together.
const std::array<MasterCommandRow, 25> kRows = {{
    {36, "ProtocolReset", drive<MasterProtocolResetCommand>()},
    {103, "HierarchicalMessage", drive<Pending>()},
    {102, "HierarchicalFailure", drive<Pending>()},
    {68, "CMheartbeat", drive<CMheartbeatCommandIn>()},
    {67, "CMnotify", drive<CMnotifyCommandIn>()},
    {69, "CMrequest", drive<CMrequestCommandIn>()},
    {66, "CMtimeout", drive<CMtimeoutCommand>()},
    {70, "CMretiring", drive<CMretiringCommandIn>()},
    {194, "RESDheartbeat", drive<RESDheartbeatCommandIn>()},
    {193, "RESDnotify", drive<RESDnotifyCommandIn>()},
    {195, "RESDrequest", drive<RESDrequestCommandIn>()},
    {192, "RESDtimeout", drive<RESDtimeoutCommand>()},
    {196, "RESDretiring", drive<RESDretiringCommandIn>()},
    {198, "RegMgrHeartbeat", drive<RegMgrheartbeatCommandIn>()},
    {189, "RegMgrNotify", drive<RegMgrnotifyCommandIn>()},
    {199, "RegMgrRequest", drive<RegMgrrequestCommandIn>()},
    {197, "RegMgrTimeout", drive<RegMgrtimeoutCommand>()},
    {200, "RegMgrRetiring", drive<RegMgrretiringCommandIn>()},
    {71, "Control", drive<master::ControlCommand>()},
    {15, "GetScheddListTx", drive<GetScheddListInboundTransaction>()},
    {121, "DisableSavelog", drive<DisableSavelogCommandIn>()},
    {94, "CkptOrder", drive<MasterCkptOrderInboundTransaction>()},
    {13, "ConfigStats", drive<TqConfigStatsInboundTx>()},
    {79, "RawCfgCmd", drive<InboundRawConfiguratorTransAction>()},
    {224, "DeregisterHostCmd", drive<DeregisterHostCommandIn>()},
}};

// Accepts null, so a refusal can be logged even when no machine stands behind the connection.
const char* peerName(Machine* m) { return m ? m->name().c_str() : "an unknown address"; }

// 1 (refused) unless the peer is a machine of the cluster.
int refuseOutsider(TransAction& tx, const char* name) {
    // A null peer is refused like a machine outside the cluster, so a request that passes here has
    // a peer.
    if (tx.peer() && tx.peer()->isClusterMember()) return 0;
    dprintfx(D_ALWAYS, "%s: %s from %s refused: the sender is not a machine of the cluster.\n", Master::masterName(),
             name, peerName(tx.peer()));
    tx.setStatus(0);
    return 1;
}

// 1 (refused) unless the request comes from a configurator of a machine of
// the cluster: the configurator runs as root (installed set-user-id root)
// and seals its requests with the cluster key, which no ordinary user of a
// cluster host can read.  A user's own request proves nothing.
int refuseUnprovenConfigurator(TransAction& tx, const char* name) {
    if (refuseOutsider(tx, name)) return 1;
    // Membership is tested first, so this line decides only about cluster machines. A missing
    // stream counts as unproven.
    if (tx.stream() && tqwire::senderProven(*tx.stream())) return 0;
    dprintfx(D_ALWAYS,
             "%s: %s from %s refused: only the configurator may send it, and the request is not sealed with the "
             "cluster key.\n",
             Master::masterName(), name, peerName(tx.peer()));
    tx.setStatus(0);
    return 1;
}

} // namespace

const MasterCommandRow* masterCommands(int* count) {
    // The count may be left out by passing null. The rows returned are static: the caller must not
    // free them.
    if (count) *count = static_cast<int>(kRows.size());
    return kRows.data();
}

int fillMasterCommandTable(CommandTable& table) {
    int n = 0;
    // Only rows the table accepts are counted, so an answer below 25 shows that some were not
    // entered.
    for (const MasterCommandRow& r : kRows) n += table.set(r.code, r.name, r.driver) ? 1 : 0;
    return n;
}

void MasterPendingCommand::do_command() {
    // Several codes share this handler, so the code is taken from the request and the name from
    // the driver's current entry, which can be null.
    int code = tqRouteCode(routeFlag());
    const char* name = tqtrans::currentEntryName();
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s is not served yet; the request is skipped.\n",
             Master::masterName(), name ? name : "unknown", code, peerName(peer()));
    if (stream()) tqwire::skipRecord(*stream());
    setStatus(0);
}

int InboundRawConfiguratorTransAction::commandFilter() { return refuseUnprovenConfigurator(*this, "RawCfgCmd"); }

// Sends an acknowledgment, then for 0 the number of buffers and the buffers themselves, then the
// end of the record. With three buffers the stream carries 0, 3 and three datums; without a
// database it carries just -1.
void InboundRawConfiguratorTransAction::do_command() {
    const char* me = Master::masterName();
    dprintfx(D_TRANSNAME, "@@@ InboundRawConfiguratorTransAction::do_command\n");
    dprintfx(D_ALWAYS, "%s: inbound raw trans action from machine %s.\n", me, peerName(peer()));
    TqStream* s = stream();
    if (!s) return;
    // The request has to be read to its end before encode turns the stream to sending.
    tqwire::skipRecord(*s);
    Master* m = Master::theMaster;
    auto* cfg = m ? dynamic_cast<TqConfigMaster*>(m->configObject()) : nullptr;
    // An acknowledgment of 0 implies that cfg is not null, which the use of cfg->rawBuffers()
    // below depends on.
    int ack = (m && m->usesDatabase() && cfg) ? 0 : -1;
    if (ack != 0) dprintfx(D_ALWAYS, "%s: Talvoren is not configured to use a database.\n", me);
    tqwire::encode(*s);
    const bool ackSent = tqwire::routeInt(*s, ack) != 0;
    if (!ackSent) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", me, peerName(peer()));
    bool failed = false;
    if (ack == 0) {
        dprintfx(D_ALWAYS, "%s: Writing count of raw buffers to configurator.\n", me);
        std::vector<datum> buffers = cfg->rawBuffers();
        // The count goes first so that the receiver knows how many datums to read; with no buffers
        // it is 0 and the loop sends nothing.
        int count = static_cast<int>(buffers.size());
        if (!tqwire::routeInt(*s, count)) {
            // The configurator got nothing it can use: it is not registered.
            dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, peerName(peer()));
            setStatus(0);
            return;
        }
        for (datum& d : buffers)
            if (!failed && !s->route(d)) failed = true;
    }
    // The record is closed only while nothing has failed; for an answer of -1 the acknowledgment
    // must also have gone out.
    if (!failed && (ack == 0 || ackSent) && !tqwire::endRecord(*s)) failed = true;
    if (failed || (ack != 0 && !ackSent)) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, peerName(peer()));
    setStatus(ackSent && !failed ? 1 : 0);
    // Also after a failure and when the answer was -1: the peer is a client
    // of this configuration server.
    if (m) masterRegisterConfigHost(peerName(peer()), m->localName());
}

int DeregisterHostCommandIn::commandFilter() { return refuseUnprovenConfigurator(*this, "DeregisterHostCmd"); }

void DeregisterHostCommandIn::do_command() {
    dprintfx(D_TRANSNAME, "@@@ DeregisterHostCommandIn::do_command from %s\n", peerName(peer()));
    if (stream()) tqwire::skipRecord(*stream());
    masterDeregisterConfigHost(peerName(peer()));
    // Nothing is written back, so there is no sending that could fail and the status is 1.
    setStatus(1);
}

int TqConfigStatsInboundTx::commandFilter() { return refuseUnprovenConfigurator(*this, "ConfigStats"); }

// The answer is a single negative number followed by the end of the record: -1 without a database,
// -2 with one.
void TqConfigStatsInboundTx::do_command() {
    const char* me = Master::masterName();
    dprintfx(D_CONFIG, "%s: Received ConfigStats request from machine = %s\n", me, peerName(peer()));
    dprintfx(D_TRANSNAME, "@@@ ConfigStatsCmd  machine = %s\n", peerName(peer()));
    TqStream* s = stream();
    if (!s) return;
    tqwire::skipRecord(*s);
    Master* m = Master::theMaster;
    // This start value covers both a master object that does not exist and one that uses no
    // database.
    int ack = -1;
    if (!m || !m->usesDatabase()) {
        dprintfx(D_ALWAYS, "%s: Talvoren is not configured to use a database.\n", me);
    } else {
        // No database layer is built: there are no database times to
        // compare the statistics with.
        ack = -2;
        dprintfx(D_ALWAYS, "%s: Unable to get TqConfigDBStats object.\n", me);
    }
    tqwire::encode(*s);
    if (!tqwire::routeInt(*s, ack)) {
        dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", me, peerName(peer()));
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, peerName(peer()));
        setStatus(0);
        return;
    }
    if (!tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, peerName(peer()));
        setStatus(0);
        return;
    }
    // Status 1 means that the answer was sent, even though the answer itself is -1 or -2.
    setStatus(1);
}
