/*
 * Moves the fail-over requests of the three manager roles on and off the wire. An inbound request
 * meets commandFilter first, which judges its origin and proof and answers 1 with status 0 to turn
 * it away; do_command then takes the record off the stream and calls the role's FailoverRole,
 * where the state changes happen. Outbound requests write one record, holding a manager name for a
 * notification and nothing otherwise, and report the result as status 1 or 0. The roles share one
 * template per request and differ through failoverRoleSpec, kWire and extra region checks for the
 * region manager.
 */
#include "master/FailoverCommands.h"

#include "master/Master.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// The texts in which the roles' transactions differ.
struct RoleWireTexts {
    const char* timeoutTag; // "CM_TIMEOUT"
    const char* notifyTag;  // "CM_NOTIFY"
    const char* localName;  // "CM": "Notification received from local CM"
    // Null where the role logs no receipt line. Otherwise it is used directly as a format and must
    // hold exactly one %s for the sender, unlike outText, which is printed as plain text.
    const char* requestReceipt;
    const char* outClass; // "CMnotifyStreamCommandOut"
    const char* outText;  // "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n"
};

// Indexed by FailoverRoleKind, so the rows must stay in the order central, resource, region
// manager; a swapped row would log one role's requests under another's tag. A role added to
// FAILOVER_ROLES without a row here would still compile and get null texts.
const RoleWireTexts kWire[FAILOVER_ROLES] = {
    {"CM_TIMEOUT", "CM_NOTIFY", "CM", "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n",
     "CMnotifyStreamCommandOut", "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n"},
    {"RESD_TIMEOUT", "RESD_NOTIFY", "RESD",
     "RESDrequestCommandIn::do_command: Received RESD_request from machine = %s\n", "RESDnotifyStreamCommandOut",
     "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n"},
    {"RegMgr_TIMEOUT", "REGMGR_NOTIFY", "RegMgr", nullptr, "RegMgrnotifyStreamCommandOut",
     "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n"},
};

// Refusals and receipts are logged without a null check of the peer, so the substitute text has to
// come from here.
const char* peerName(Machine* m) { return m ? m->name().c_str() : "an unknown address"; }

// Null while there is no master or the role is not set up on this machine. The callers then drop
// the request, yet still end with status 1.
FailoverRole* roleOf(int role) { return Master::theMaster ? Master::theMaster->roleIfSetUp(role) : nullptr; }

// Goes by nameCompare and not by plain text equality; 0 means the same machine. A missing peer or
// master counts as not local.
bool isLocal(Machine* peer) {
    Master* m = Master::theMaster;
    return peer && m && Machine::nameCompare(peer->name().c_str(), m->localName().c_str()) == 0;
}

// Without a stream there is nothing to prove the sender by, so the answer is false and the filters
// do not accept the request on it.
bool proven(InboundTransAction& tx) { return tx.stream() && tqwire::senderProven(*tx.stream()); }

// Returns 1, the filters' answer for a rejected request, so a filter can log, set the failed
// status and leave in one return statement.
int refuse(InboundTransAction& tx, const char* name, const char* why) {
    dprintfx(D_ALWAYS, "%s: %s from %s refused: %s\n", Master::masterName(), name, peerName(tx.peer()), why);
    tx.setStatus(0);
    return 1;
}

// 0 when the request comes, proven, from the master of a machine of the
// cluster; otherwise it is refused.
int fromClusterMaster(InboundTransAction& tx, const char* name) {
    // Membership is tested ahead of the proof so that the log tells a foreign machine from a
    // cluster machine whose request proves no master. The null check has to stay in front of the
    // member call.
    if (!tx.peer() || !tx.peer()->isClusterMember())
        return refuse(tx, name, "the sender is not a machine of the cluster.");
    // The kind in the route flag is considered only after the proof holds. A proven daemon of
    // another kind on a cluster machine is refused here as well.
    if (!proven(tx) || tqRouteSender(tx.routeFlag()) != TQ_KIND_MASTER)
        return refuse(tx, name,
                      "only the master of a machine of the cluster may send it, and the request proves no master.");
    return 0;
}

void receipt(const char* cls, const char* what, Machine* peer) {
    dprintfx(D_DAEMON, "%s::do_command: Received %s from machine = %s\n", cls, what, peerName(peer));
}

void atTrace(const char* what, Machine* peer) { dprintfx(D_TRANSNAME, "@@@ %s machine %s\n", what, peerName(peer)); }

// Whether the machine is one of the region managers of this machine's region.
bool regionManager(const std::string& name) {
    Master* m = Master::theMaster;
    if (!m) return false;
    std::vector<std::string> list;
    std::string region;
    // False means that the role has no candidate list here, as on a machine without a region. No
    // name qualifies then, and the region manager messages that depend on this test are ignored.
    if (!m->failoverCandidates(FAILOVER_REGMGR, &list, &region)) return false;
    for (const std::string& c : list)
        if (Machine::nameCompare(c.c_str(), name.c_str()) == 0) return true;
    return false;
}

// Joins the role and the suffix into the class text of a log line: CM and "notifyCommandIn" give
// "CMnotifyCommandIn". The region manager needs its own spelling because its tag is written in
// capitals.
std::string wireName(int role, const char* suffix) {
    std::string n = failoverRoleSpec(role).tag;
    if (role == FAILOVER_REGMGR) n = "RegMgr";
    return n + suffix;
}

} // namespace

// ---- time-out reports ---------------------------------------------------------------------

template <int ROLE>
int FailoverTimeoutIn<ROLE>::commandFilter() {
    // A daemon of this machine, proven by the cluster key or, on the Unix
    // socket, by the kernel; a user of this machine is refused.
    if (isLocal(peer()) && proven(*this)) return 0;
    const char* n = failoverRoleSpec(ROLE).timeoutName;
    dprintfx(D_ALWAYS, "%s: %s from %s refused: only the daemons of this machine report time-outs.\n",
             Master::masterName(), ROLE == FAILOVER_CM ? "CMtimeout" : n, peerName(peer()));
    setStatus(0);
    return 1;
}

template <int ROLE>
void FailoverTimeoutIn<ROLE>::do_command() {
    const FailoverRoleSpec& s = failoverRoleSpec(ROLE);
    receipt((wireName(ROLE, "timeoutCommand")).c_str(), s.timeoutName, peer());
    atTrace(s.timeoutName, peer());
    TqStream* st = stream();
    // The manager's name is read straight into the member. If that fails, the request ends with
    // status 0 before the role hears of a time-out.
    if (!st || !st->route(name)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive %s name.\n", kWire[ROLE].timeoutTag, s.roleText);
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*st);
    dprintfx(D_DAEMON, "%s: Received timeout on %s \"%s\"\n", kWire[ROLE].timeoutTag, s.roleText, name.c_str());
    if (FailoverRole* r = roleOf(ROLE)) r->timeout(name.c_str());
    // Tells that the report was read, not that it changed the role's state.
    setStatus(1);
}

// ---- notifications -------------------------------------------------------------------------

template <int ROLE>
int FailoverNotifyIn<ROLE>::commandFilter() {
    const FailoverRoleSpec& s = failoverRoleSpec(ROLE);
    // A local daemon of another kind fails the last test and is then judged like a remote request,
    // where just a master passes. The local master can therefore still send a notification with a
    // name.
    if (isLocal(peer()) && proven(*this) && tqRouteSender(routeFlag()) == s.announcerKind) {
        // do_command picks its branch by this flag, so the filter must have run on the same object
        // before it.
        announcement_ = true;
        return 0;
    }
    return fromClusterMaster(*this, s.notifyName);
}

// Serves two messages that share one code. The local daemon's announcement starts the fan-out
// through sendNotifications; a master's notification carries a name, which must pass the cluster
// check, and for the region manager the region check, before FailoverRole::notify sees it.
template <int ROLE>
void FailoverNotifyIn<ROLE>::do_command() {
    const FailoverRoleSpec& s = failoverRoleSpec(ROLE);
    const RoleWireTexts& w = kWire[ROLE];
    receipt((wireName(ROLE, "notifyCommandIn")).c_str(), s.notifyName, peer());
    atTrace(s.notifyName, peer());
    Master* m = Master::theMaster;
    TqStream* st = stream();
    if (!st || !m) {
        setStatus(0);
        return;
    }
    if (announcement_) {
        // The role's own daemon on this machine: its body is never read.
        tqwire::skipRecord(*st);
        setStatus(1);
        if (ROLE == FAILOVER_REGMGR) {
            // Keeps a region manager daemon that runs on a machine outside the candidate list from
            // being announced to the others.
            if (!regionManager(m->localName())) {
                dprintfx(D_ALWAYS,
                         "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local machine "
                         "cannot be the region manager for local machine. So I will ignore this notification.\n");
                return;
            }
            dprintfx(D_ALWAYS,
                     "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to "
                     "the cluster.\n");
        } else {
            dprintfx(D_DAEMON,
                     "%snotifyCommandIn::do_command: Notification received from local %s. Forwarding notifications to "
                     "the cluster.\n",
                     s.tag, w.localName);
        }
        if (FailoverRole* r = roleOf(ROLE)) r->sendNotifications();
        return;
    }
    if (!st->route(name)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive %s name.\n", w.notifyTag, s.roleText);
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*st);
    // The notification counts as received from here on. The checks below decide whether its name
    // is used, and a name they reject still leaves status 1.
    setStatus(1);
    const std::string announced = name.c_str();
    if (!m->isClusterMachineName(announced)) {
        dprintfx(D_ALWAYS, "%s: %s from %s names %s, which is not a machine of the cluster; it is ignored.\n",
                 w.notifyTag, s.notifyName, peerName(peer()), announced.c_str());
        return;
    }
    // A machine of the cluster can belong to another region, and its manager must not displace the
    // one this region uses.
    if (ROLE == FAILOVER_REGMGR && !regionManager(announced)) {
        dprintfx(D_ALWAYS,
                 "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which cannot be the region "
                 "manager for local machine. So I will ignore this notification.\n",
                 announced.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "%s: Received new %s: %s\n", w.notifyTag, s.roleText, announced.c_str());
    if (FailoverRole* r = roleOf(ROLE)) r->notify(announced);
}

// ---- heartbeats, requests, retiring notices ------------------------------------------------

template <int ROLE>
int FailoverHeartbeatIn<ROLE>::commandFilter() {
    return fromClusterMaster(*this, failoverRoleSpec(ROLE).heartbeatName);
}

// The message is the arrival itself: the sender's name comes from the peer that the filter has
// checked, and the body is skipped unread.
template <int ROLE>
void FailoverHeartbeatIn<ROLE>::do_command() {
    const FailoverRoleSpec& s = failoverRoleSpec(ROLE);
    receipt((wireName(ROLE, "heartbeatCommandIn")).c_str(), s.heartbeatName, peer());
    atTrace(s.heartbeatName, peer());
    if (stream()) tqwire::skipRecord(*stream());
    setStatus(1);
    Master* m = Master::theMaster;
    if (!m || !peer()) return;
    const std::string sender = peer()->name().c_str();
    if (ROLE == FAILOVER_REGMGR && !regionManager(sender)) {
        dprintfx(D_ALWAYS,
                 "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot be the region "
                 "manager for local machine. So I will ignore this message\n",
                 sender.c_str());
        return;
    }
    if (FailoverRole* r = roleOf(ROLE)) r->heartbeat(sender);
}

template <int ROLE>
int FailoverRequestIn<ROLE>::commandFilter() {
    return fromClusterMaster(*this, failoverRoleSpec(ROLE).requestName);
}

// The requester is the peer of the connection, so a master can ask just in its own name. Nothing
// is written back here; what follows is up to FailoverRole::request.
template <int ROLE>
void FailoverRequestIn<ROLE>::do_command() {
    const FailoverRoleSpec& s = failoverRoleSpec(ROLE);
    if (kWire[ROLE].requestReceipt) dprintfx(D_DAEMON, kWire[ROLE].requestReceipt, peerName(peer()));
    atTrace(s.requestName, peer());
    if (stream()) tqwire::skipRecord(*stream());
    setStatus(1);
    if (FailoverRole* r = roleOf(ROLE); r && peer()) r->request(peer()->name().c_str());
}

template <int ROLE>
int FailoverRetiringIn<ROLE>::commandFilter() {
    return fromClusterMaster(*this, failoverRoleSpec(ROLE).retiringName);
}

// The retiring manager is the peer itself, not a name in the body, so one master cannot report the
// retirement of another.
template <int ROLE>
void FailoverRetiringIn<ROLE>::do_command() {
    const FailoverRoleSpec& s = failoverRoleSpec(ROLE);
    dprintfx(D_DAEMON, "%sretiringCommand::do_command:Received %s from machine = %s\n",
             ROLE == FAILOVER_REGMGR ? "RegMgr" : s.tag, s.retiringName, peerName(peer()));
    atTrace(s.retiringName, peer());
    if (stream()) tqwire::skipRecord(*stream());
    setStatus(1);
    if (FailoverRole* r = roleOf(ROLE); r && peer()) r->retiring(peer()->name().c_str());
}

// The member functions of the templates are defined in this source file, so other sources link
// against these instantiations. A further role needs its own five, or its command classes fail to
// link.
template class FailoverTimeoutIn<FAILOVER_CM>;
template class FailoverTimeoutIn<FAILOVER_RESD>;
template class FailoverTimeoutIn<FAILOVER_REGMGR>;
template class FailoverNotifyIn<FAILOVER_CM>;
template class FailoverNotifyIn<FAILOVER_RESD>;
template class FailoverNotifyIn<FAILOVER_REGMGR>;
template class FailoverHeartbeatIn<FAILOVER_CM>;
template class FailoverHeartbeatIn<FAILOVER_RESD>;
template class FailoverHeartbeatIn<FAILOVER_REGMGR>;
template class FailoverRequestIn<FAILOVER_CM>;
template class FailoverRequestIn<FAILOVER_RESD>;
template class FailoverRequestIn<FAILOVER_REGMGR>;
template class FailoverRetiringIn<FAILOVER_CM>;
template class FailoverRetiringIn<FAILOVER_RESD>;
template class FailoverRetiringIn<FAILOVER_REGMGR>;

// ---- outbound -------------------------------------------------------------------------------

FailoverNotifyOut::FailoverNotifyOut(int role, const std::string& name)
    : OutboundTransAction(failoverRoleSpec(role).notifyCode, TQ_SOCK_STREAM), role_(role), name_(name) {}

void FailoverNotifyOut::set_thread_control() { tqtrans::loseControl(); }

// Encoding must be switched on before the name is routed, because the same route call reads on the
// inbound side and writes here. The name has to lie ahead of the end of the record, where the
// receiver expects it.
void FailoverNotifyOut::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    string n(name_.c_str());
    if (!s->route(n)) {
        dprintfx(D_ALWAYS, "%s", kWire[role_].outText);
        setStatus(0);
        return;
    }
    int rc = tqwire::endRecord(*s);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "endofrecord", tqwire::fd(*s));
    setStatus(rc ? 1 : 0);
}

// The shut-down test comes first, so a remaining retry is not used while the master goes down.
// Otherwise retries_ starts at 1: the first failure lowers it to 0 and answers RETRY, the second
// answers GIVE_UP.
int FailoverNotifyOut::reInit(int) {
    Master* m = Master::theMaster;
    if (m && m->shuttingDown()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
                 (std::string("virtual int ") + kWire[role_].outClass + "::reInit(int)").c_str());
        return GIVE_UP;
    }
    if (retries_ > 0) {
        --retries_;
        return RETRY;
    }
    return GIVE_UP;
}

FailoverHeartbeatOut::FailoverHeartbeatOut(int role, const std::string& target, bool datagram)
    : OutboundTransAction(failoverRoleSpec(role).heartbeatCode, datagram ? TQ_SOCK_DGRAM : TQ_SOCK_STREAM),
      role_(role),
      target_(target) {}

// The record is empty, since the receiver needs nothing but the sender's identity. The log line
// comes before the stream check and so appears even when nothing can be sent.
void FailoverHeartbeatOut::do_command() {
    TqStream* s = stream();
    dprintfx(D_DAEMON, "Sending heartbeat to %s.\n", target_.c_str());
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    int rc = tqwire::endRecord(*s);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "endofrecord", tqwire::fd(*s));
    setStatus(rc ? 1 : 0);
}

// The fallback is a new stream transaction queued by the master, while this object gives up in
// either case. A stream heartbeat that fails queues nothing, which ends the chain after the second
// attempt.
int FailoverHeartbeatOut::reInit(int) {
    if (socketType() == TQ_SOCK_DGRAM && Master::theMaster) Master::theMaster->queueStreamHeartbeat(role_, target_);
    return GIVE_UP;
}

FailoverRequestOut::FailoverRequestOut(int role)
    : OutboundTransAction(failoverRoleSpec(role).requestCode, TQ_SOCK_STREAM) {}

// Sends an empty record; the request code given to the constructor and the connection's peer say
// what is asked and by whom.
void FailoverRequestOut::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    setStatus(tqwire::endRecord(*s) ? 1 : 0);
}

FailoverRetiringOut::FailoverRetiringOut(int role)
    : OutboundTransAction(failoverRoleSpec(role).retiringCode, TQ_SOCK_STREAM) {}

// Empty like the request. The role matters just for the code chosen in the constructor and is not
// kept.
void FailoverRetiringOut::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    setStatus(tqwire::endRecord(*s) ? 1 : 0);
}
