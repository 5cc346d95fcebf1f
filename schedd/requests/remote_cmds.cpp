/*
 * Carries commands from one cluster to another and brings their answers back. On the sending side
 * a command gets the proven user written into its parameters and is queued to an inbound schedd of
 * the other cluster; there the sending schedd is checked, the user is mapped to a local one, and
 * the command goes on to the central manager, the query dispatcher or the job's schedd. Answers
 * return as ReturnData and are handed to the host and port where the command waits. Waiting
 * checkpoint commands also leave a key in g_relayed, guarded by g_relayedLock, and an update is
 * relayed only while its key is there.
 */
#include "schedd/requests/remote_cmds.h"

#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/requests/remote_queries.h"

#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "schedd/requests/moved_jobs.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/requests/remote_jobs.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/job/ReturnData.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/security/DaemonSeal.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqhost.h"
#include "tqrapi/text/tquser.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr uint64_t D_MC = 0x800000000ULL;     // the "(QELMOR)" traces
constexpr uint64_t D_RECEIPT = 0x20000000000; // "@@@ "
constexpr uint64_t kCat = 0x83;
constexpr const char* kPrefix = "RemoteCmd: ";

// The sub-types of the commands' parameters (the modify command's are this
// library's TqModifyParms).
constexpr int kCancel = TQ_TYPE_CANCEL_PARMS, kHold = TQ_TYPE_HOLD_PARMS, kPrio = TQ_TYPE_PRIO_PARMS,
              kQuery = TQ_TYPE_QUERY_PARMS, kCkpt = TQ_TYPE_CKPT_PARMS, kModify = TQ_TYPE_MODIFY_PARMS;

std::string textOf(const string& s) { return std::string(s.c_str()); }

template <class... A>
std::string catalogued(int set, int number, const char* fmt, A... args) {
    // The text goes into a buffer instead of the log because callers use it as the answer to the
    // command, and mostly log it as well.
    string m;
    dprintfToBuf(m, kCat, set, number, fmt, args...);
    return textOf(m);
}

// One int in a record of its own; false when it did not go out.
bool ack(TqStream& s, int value) {
    // Leaves the stream encoding. A caller that wants to read on must call decode first, as the
    // checkpoint update handler does before it skips the record.
    s.encode();
    return s.route(value) && s.endofrecord(TRUE);
}

// The routed parameters of the request, with their remote part; null when
// they cannot be read (or carry no remote part).  The caller owns them.
CmdParms* receiveParms(TqStream& s) {
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return nullptr;
    auto* p = dynamic_cast<CmdParms*>(e);
    // Parameters of the right type but without a remote part are turned away here, so callers may
    // use remote() without a null test.
    if (!p || !p->remote()) {
        tq_release_element(e);
        return nullptr;
    }
    // p and e are one object seen through two types. The reference is taken before e is released,
    // so that the release cannot take away the last hold on it.
    p->get_ref("remote_cmds");
    tq_release_element(e);
    return p;
}

// Also clears the caller's pointer and accepts null. A handler that has given the parameters away
// sets its pointer to null, and a later drop then does nothing.
void dropParms(CmdParms*& p) {
    if (p) p->rel_ref("remote_cmds");
    p = nullptr;
}

std::string peerName(Machine* m) { return m ? std::string(m->name().c_str()) : std::string(); }

std::string nameOfUid(uid_t uid) {
    struct passwd pw;
    char* buf = static_cast<char*>(std::malloc(128));
    if (!buf) return "";
    // The buffer goes in by address, so the call may put another in its place; what is freed below
    // is whatever buf holds afterwards. The name is copied out first, and an unknown uid gives an
    // empty string.
    const int found = getpwuid_tq(uid, &pw, &buf, 128);
    std::string name = found == 0 && pw.pw_name ? pw.pw_name : "";
    std::free(buf);
    return name;
}

// The answer of a schedd of another cluster: return type 0, data type 1,
// code 135, through the local outbound schedd of the command.
void answerRemote(RemoteCmdParms* r, int rc, const std::string& text) {
    TqNetProcess::sendCmdReturnData(r, 0, 1, 135, rc, string(text.c_str()));
}

// The answer of this cluster's own schedd to its command: return type 1,
// data type 1, -9 and -2.
void answerLocal(RemoteCmdParms* r, const std::string& text) {
    TqNetProcess::sendCmdReturnData(r, 1, 1, -9, -2, string(text.c_str()));
}

// The user names a command acts on, as opposed to the user who sends it. Null for parameters of
// other types, which the list mapper takes as nothing to map.
Vector<string>* userListOf(CmdParms* p) {
    if (auto* j = dynamic_cast<TqJobCmdParms*>(p)) return &j->users;
    if (auto* q = dynamic_cast<QueryParms*>(p)) return &q->owners;
    return nullptr;
}

} // namespace

// ---- helpers ---------------------------------------------------------------------------

bool remote_cmds::localUser(const std::string& name, int* uid) {
    if (name.empty()) return false;
    struct passwd pw;
    char* buf = static_cast<char*>(std::malloc(128));
    if (!buf) return false;
    const int found = getpwnam_tq(name.c_str(), &pw, &buf, 128);
    // Root is refused by its id and not by its name, so any other account name with uid 0 fails
    // too. On failure *uid keeps its old value.
    const bool ok = found == 0 && pw.pw_name && pw.pw_uid != 0;
    if (ok && uid) *uid = static_cast<int>(pw.pw_uid);
    std::free(buf);
    return ok;
}

// Sends an answer on to the command waiting at its host and port, once the cluster, the port and
// the host have passed. On success the cluster fields of d are blanked and d has been sent, so a
// caller copies beforehand what it wants to log. A null d gives false with no reason filled in.
bool remote_cmds::forwardToCommand(ReturnData* d, const std::string& localCluster, std::string* why) {
    if (!d) return false;
    const std::string host = d->destHost.c_str();
    if (!d->origCluster.empty() && std::string(d->origCluster.c_str()) != localCluster) {
        *why = "it is for a command of cluster " + std::string(d->origCluster.c_str()) + ", not of this one";
        return false;
    }
    // Ports 1 to 65535 pass; 0 and 65536 do not.
    if (d->socketPort <= 0 || d->socketPort > 65535) {
        *why = "port " + std::to_string(d->socketPort) + " is no port";
        return false;
    }
    // Only a machine the configuration names for this cluster: a schedd of
    // another cluster does not choose where this schedd connects.
    Machine* m = host.empty() ? nullptr : Machine::find_machine(host.c_str(), 1);
    const bool member = m && m->isClusterMember();
    // Membership was read into a bool above, because m must not be used once its reference is
    // given back.
    if (m) m->rel_ref(TQ_FUNC);
    if (!member) {
        *why = "host \"" + host + "\" is no machine of this cluster";
        return false;
    }
    // From here on the data travel inside this cluster.
    d->origCluster = "";
    d->relaySchedd = "";
    tqreturn::send(d);
    return true;
}

// ---- RemoteReturnCmd (136) -------------------------------------------------------------

void RemoteReturnInboundTransaction::do_command() {
    static const char* fn = "RemoteReturnInboundTransaction::do_command";
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    dprintfx(D_MC, "(QELMOR) %s: Received RemoteReturnCmd.\n", fn);
    s->decode();
    Element* e = nullptr;
    // A failed decode can still leave an element behind, and a good one can be of another type.
    // Both end in the branch below, which releases what there is and answers 0.
    const bool decoded = Element::route_decode(*s, e) && e;
    auto* d = decoded ? dynamic_cast<ReturnData*>(e) : nullptr;
    if (!d) {
        if (e) tq_release_element(e);
        dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot returnData object.\n", fn);
        if (!ack(*s, 0)) dprintfx(D_ALWAYS, "(QELMOR) %s: Error sending ack = %d.\n", fn, 0);
        setStatus(0);
        return;
    }
    d->get_ref(fn);
    tq_release_element(e);
    dprintfx(D_MC,
             "(QELMOR) ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, cmd = %d "
             "flags = %d timestamp = %d\nmessages = %s\n",
             d->rc, d->destHost.c_str(), d->socketPort, d->dataType, d->code, d->flags, d->time, d->text.c_str());
    // The answer that settles a move: only the cluster the job went to
    // settles it (the answering cluster is the proven peer's), and a copy of
    // the move kept here notes it before it is acknowledged, so that a stop
    // before the schedd that held the job is told does not lose it.
    ScheddMovedJobHost* moved = d->code == 143 && d->flags == 1 ? movedJobHost() : nullptr;
    bool settles = false;
    if (moved) {
        std::string answering;
        // A failed lookup must not leave part of a name behind: the cluster is emptied, so the
        // peer counts as unknown when the move's target is compared.
        if (!moved->remoteScheddCluster(peerName(peer()), &answering)) answering.clear();
        settles = moveAnsweredByTarget(*moved, d->jobId.c_str(), answering, fn);
        if (settles) noteMoveAnswer(*moved, d->jobId.c_str(), d->rc, fn);
    }
    // A lost ack only marks the status. The data have arrived whole, so they are still passed on
    // to the waiting command.
    if (!ack(*s, 1)) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Error sending ack %d.\n", fn, 1);
        setStatus(0);
    }
    dprintfx(D_MC, "(QELMOR) %s: Sending return data to host %s.\n", fn, d->destHost.c_str());
    std::string why;
    // Host and port are copied now for the two log messages, since d is handed to the sender in
    // between.
    const std::string dest = d->destHost.c_str();
    const int port = d->socketPort;
    if (remote_cmds::forwardToCommand(d, TqClusterSchedds::localName(), &why))
        dprintfx(D_MC, "(QELMOR) %s: Passing return data for job %s from %s on to %s port %d.\n", fn, d->jobId.c_str(),
                 peerName(peer()).c_str(), dest.c_str(), port);
    else
        dprintfx(D_ALWAYS, "(QELMOR) %s: Return data from %s for host %s port %d are not passed on: %s.\n", fn,
                 peerName(peer()).c_str(), dest.c_str(), port, why.c_str());
    // The schedd that held the job hears how the move ended (also when the
    // command could not be reached).
    if (settles) {
        // settles can be true only when moved was set, so the host used below is not null. At this
        // point the outcome is noted but not yet relayed.
        multiclusterCrashPoint("move-answered");
        relayMoveOutcome(*moved, d->jobScheddHost.c_str(), d->jobId.c_str(), d->rc, fn);
    }
    d->rel_ref(fn);
}

// ---- RemoteCkptUpdate (146) ------------------------------------------------------------

bool remote_cmds::scheddOfThisCluster(const std::string& host) {
    if (host.empty()) return false;
    const std::string self = mclusterLocalHostName().c_str();
    // This host counts as a schedd of the cluster without a look at the configuration. Its own
    // name is tested for being empty first, so an unknown name matches nothing.
    if (!self.empty() && Machine::nameCompare(host.c_str(), self.c_str()) == 0) return true;
    TqClusterSchedds local;
    // Without an entry for the local cluster no other host can qualify.
    if (!TqClusterSchedds::lookup(TqClusterSchedds::localName(), &local)) return false;
    for (const std::string& s : local.schedds)
        if (Machine::nameCompare(s.c_str(), host.c_str()) == 0) return true;
    return false;
}

namespace {

// The relayed waiting checkpoint commands, oldest first.  At most
// kRelayedCkpts are kept: an order whose job's schedd never sent its last
// update (it was restarted) does not hold its place for ever.
constexpr size_t kRelayedCkpts = 4096;
// Guards g_relayed. The functions below that take a command build its key before they lock, so the
// lock covers only the search and the change.
std::mutex g_relayedLock;
// A key stands here at most once, because noteRelayedCkpt removes an older copy before it appends.
std::deque<std::string> g_relayed;

// Names a waiting command by where it listens: cluster "east", host "node1" and port 4000 give
// "east|node1|4000". The step is not part of the key, so an update must carry the same three
// values as the command did.
std::string relayKey(const RemoteCmdParms* r) {
    return std::string(r->origCluster.c_str()) + "|" + r->origHost.c_str() + "|" + std::to_string(r->socketPort);
}

} // namespace

// A checkpoint command waits for updates when its first value lies in the port range: 1 to 65535
// waits, while 0, a negative value, an empty list or null parameters do not.
bool remote_cmds::ckptWaits(const CkptParms* p) {
    return p && p->values.size() > 0 && p->values[0] > 0 && p->values[0] <= 65535;
}

void remote_cmds::noteRelayedCkpt(const RemoteCmdParms* r) {
    if (!r) return;
    const std::string k = relayKey(r);
    std::lock_guard<std::mutex> g(g_relayedLock);
    auto it = std::find(g_relayed.begin(), g_relayed.end(), k);
    // Removing the old copy makes a repeated command the youngest again. It also frees its place
    // before the limit is tested: with 4096 keys kept, repeating one goes to 4095 and back to
    // 4096, and no other command is pushed out.
    if (it != g_relayed.end()) g_relayed.erase(it);
    // A new key at the limit costs the oldest one its place: 4096 drops to 4095, and the append
    // below restores 4096. Later updates for the dropped command are refused.
    if (g_relayed.size() >= kRelayedCkpts) {
        dprintfx(D_ALWAYS, "(QELMOR) Too many waiting remote checkpoint commands: the oldest (%s) is forgotten.\n",
                 g_relayed.front().c_str());
        g_relayed.pop_front();
    }
    g_relayed.push_back(k);
}

// Forgetting a key that is not there does nothing, so a command may be forgotten twice.
void remote_cmds::forgetRelayedCkpt(const RemoteCmdParms* r) {
    if (!r) return;
    const std::string k = relayKey(r);
    std::lock_guard<std::mutex> g(g_relayedLock);
    auto it = std::find(g_relayed.begin(), g_relayed.end(), k);
    if (it != g_relayed.end()) g_relayed.erase(it);
}

void remote_cmds::clearRelayedCkpts() {
    std::lock_guard<std::mutex> g(g_relayedLock);
    g_relayed.clear();
}

// Tells whether an update belongs to a waiting command that went through this schedd. Both the
// noted key and the named inbound schedd must fit, and each refusal fills in why. The key is left
// in place, because one command can get several updates before its last.
bool remote_cmds::relayedCkpt(const RemoteCmdParms* r, std::string* why) {
    if (!r) {
        *why = "it carries no remote command parameters";
        return false;
    }
    {
        const std::string k = relayKey(r);
        std::lock_guard<std::mutex> g(g_relayedLock);
        if (std::find(g_relayed.begin(), g_relayed.end(), k) == g_relayed.end()) {
            *why = "this Schedd relayed no waiting checkpoint command of cluster " +
                   std::string(r->origCluster.c_str()) + " from " + r->origHost.c_str() + " port " +
                   std::to_string(r->socketPort);
            return false;
        }
    }
    // The key alone does not settle it: the update must also name this host, which checkpoint
    // wrote into the parameters when it sent the order. A host that cannot tell its own name
    // refuses.
    const std::string self = mclusterLocalHostName().c_str();
    if (self.empty() || Machine::nameCompare(self.c_str(), r->remoteInboundSchedd.c_str()) != 0) {
        *why = "its inbound Schedd is " + std::string(r->remoteInboundSchedd.c_str()) + ", not this one";
        return false;
    }
    return true;
}

// Relays an update with no connection involved, so there is nothing to acknowledge. The rule for
// accepting it is the one used for updates that arrive by 146. A null u gives false and leaves why
// as it was.
bool remote_cmds::passCkptUpdate(CkptUpdateData* u, RemoteCmdParms* r, std::string* why) {
    if (!u || !relayedCkpt(r, why)) return false;
    ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(u, r);
    return true;
}

// The steps run from the cheapest refusal to the relay: the sender is checked before anything is
// decoded, the key before the update is acknowledged with 1, and only an acknowledged update is
// sent on.
void ScheddRemoteCkptUpdateInboundTransaction::do_command() {
    static const char* fn = "ScheddRemoteCkptUpdateInbound::do_command";
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    dprintfx(D_MC, "(QELMOR) %s:Receiving CkptUpdate data.\n", fn);
    dprintfx(D_ALWAYS, "@@@ RemoteCkptUpdate\n");
    // The job's schedd: a schedd of this cluster (the row's rule proved a
    // daemon of the cluster).
    const std::string from = peerName(peer());
    if (!remote_cmds::scheddOfThisCluster(from)) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s is no Schedd of this cluster; the checkpoint update is refused.\n", fn,
                 from.c_str());
        // Nothing of the record has been decoded yet, so it is skipped whole; this refusal sends
        // no ack.
        s->skiprecord();
        setStatus(0);
        return;
    }
    s->decode();
    Element* ue = nullptr;
    Element* re = nullptr;
    // The chain stops at the first failure, so re can still be null when the update itself could
    // not be read. The order is fixed: first the update, then the remote parameters.
    const bool decoded = Element::route_decode(*s, ue) && ue && Element::route_decode(*s, re) && re;
    auto* u = decoded ? dynamic_cast<CkptUpdateData*>(ue) : nullptr;
    auto* r = decoded ? dynamic_cast<RemoteCmdParms*>(re) : nullptr;
    // u and r point to the same objects as ue and re, so this has to run after their last use, and
    // once on each way out.
    auto release = [&] {
        if (ue) tq_release_element(ue);
        if (re) tq_release_element(re);
    };
    if (!u || !r) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Could not receive checkpoint update data, errno=%d.\n", fn, errno);
        release();
        setStatus(0);
        return;
    }
    dprintfx(D_MC, "(QELMOR) %s: %s Received CkptUpdate, event = %s.\n", fn, u->stepId.c_str(), u->eventName());
    std::string why;
    if (!remote_cmds::relayedCkpt(r, &why)) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: The checkpoint update of step %s from %s is refused: %s.\n", fn,
                 u->stepId.c_str(), from.c_str(), why.c_str());
        // A refusal that reaches the sender leaves the status alone; only a failed ack sets it to
        // 0.
        if (!ack(*s, 0)) setStatus(0);
        release();
        return;
    }
    // Without the ack the update is not relayed: the sender has no sign that it arrived.
    if (!ack(*s, 1)) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Could not send ack after receiving checkpoint update data, errno=%d.\n", fn,
                 errno);
        release();
        setStatus(0);
        return;
    }
    dprintfx(D_MC, "(QELMOR) %s: Call skiprecord.\n", fn);
    // The ack turned the stream to encoding, so it must be turned back before the rest of the
    // record can be skipped.
    s->decode();
    s->skiprecord();
    sendCkptUpdateData(u, r);
    release();
}

// Turns one update into the return data of the waiting command. Both the 146 handler and
// passCkptUpdate end here, and both have tested the key with relayedCkpt first, since nothing is
// checked again.
void ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(CkptUpdateData* u, RemoteCmdParms* r) {
    static const char* fn = "ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData";
    dprintfx(D_MC, "(QELMOR) %s: Send CkptUpdate back to waiting command.\n", fn);
    auto* d = new ReturnData;
    d->get_ref(fn);
    d->returnCmdType = 0;
    d->dataType = 1;
    d->code = 135;
    d->flags = 1;
    d->rc = 0;
    // Host and port are the waiting command's own, taken from the parameters that came with the
    // update; the cluster and outbound schedd passed at the end say which way the data travel.
    d->destHost = r->origHost;
    d->socketPort = r->socketPort;
    d->jobId = u->stepId;
    dprintfx(D_MC,
             "(QELMOR) %s: Call sendReturnData to send return data to the local outbound Schedd. OrigClusterName = "
             "%s, LocalOutboundSchedd = %s\n",
             fn, r->origCluster.c_str(), r->localOutboundSchedd.c_str());
    // The update itself: its step, its event and what the step's machine
    // said of it.
    std::string text = std::string(u->stepId.c_str()) + ": " + u->eventName();
    // Only the last event has a result to report. For step node1.5.0 ending with code 0 and no
    // further text, the line is the step, a colon, the event's name and ", rc = 0".
    if (u->event == CkptUpdateData::ENDED) text += ", rc = " + std::to_string(u->returnCode);
    text += u->text.length() > 0 ? std::string(": ") + u->text.c_str() : std::string();
    // text holds at least the ": " put in above, so back() has a character to read. The newline
    // keeps the message that follows on a line of its own.
    if (text.back() != '\n') text += "\n";
    text += catalogued(54, 12, "The remote Schedd %s is returning a CkptUpdate to the local outbound Schedd.\n",
                       r->remoteInboundSchedd.c_str());
    d->text = text.c_str();
    // The command's last answer: nothing more is relayed for it.
    if (u->event == CkptUpdateData::ENDED || u->event == CkptUpdateData::FAILED) remote_cmds::forgetRelayedCkpt(r);
    TqNetProcess::sendReturnData(d, r->origCluster, r->localOutboundSchedd);
    d->rel_ref(fn);
}

// ---- RemoteCmd (135) -------------------------------------------------------------------

void RemoteCmdInboundTransaction::do_command() {
    static const char* fn = "RemoteCmdInboundTransaction::do_command";
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    dprintfx(D_RECEIPT, "@@@ RemoteCmd\n");
    CmdParms* p = receiveParms(*s);
    // The way out for everything that goes wrong before the command is accepted. The ack itself
    // carries the refusal here; once ACK_ACCEPTED has been sent, errors go to the command's port
    // through answerLocal instead.
    auto refuse = [&](const char* why) {
        dprintfx(D_ALWAYS, "(QELMOR)RemoteCmdInbound: %s\n", why);
        if (!ack(*s, remote_cmds::ACK_NOT_RECEIVED)) {
            dprintfx(D_ALWAYS, "(QELMOR)RemoteCmdInbound: Error sending ack to command process.\n");
            setStatus(0);
        }
        dropParms(p);
    };
    if (!p) return refuse("Cannot receive command parameters.");
    // r is part of p and lives only as long as p does, so it must not be used after dropParms.
    RemoteCmdParms* r = p->remote();
    // The user is the one the request proves: the Unix socket's peer, else
    // the MUNGE credential of the parameters.  Names and ids in the
    // parameters count for nothing.
    uid_t uid = 0;
    std::string why;
    const long peerUid = s->peerUid();
    if (peerUid >= 0) {
        uid = static_cast<uid_t>(peerUid);
    } else if (tq_cmdparms_user(p, &uid, &why) != 0) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: The command from %s proves no user (%s).\n", fn, peerName(peer()).c_str(),
                 why.c_str());
        return refuse("The command parameters prove no user; refused.");
    }
    // The name is what travels: the other cluster maps the user by name and looks up a uid of its
    // own. A uid without a name here therefore cannot be sent on.
    const std::string user = nameOfUid(uid);
    if (user.empty()) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: The proven user id %d has no name on this machine.\n", fn,
                 static_cast<int>(uid));
        return refuse("The command parameters prove no user of this machine; refused.");
    }
    // Every later answer goes to this port, so a command without a usable one is refused while the
    // ack can still say so.
    if (r->socketPort <= 0 || r->socketPort > 65535)
        return refuse("The command names no port for its answers; refused.");
    p->userName = user.c_str();
    p->uid = static_cast<int>(uid);
    r->origUser = user.c_str();
    // The answers go to the machine the command runs on, in this cluster.
    const std::string local = mclusterLocalHostName().c_str();
    const std::string from = peerName(peer());
    // With no peer name the command is taken to run on this machine, and its answers go to the
    // local host.
    r->origHost = (from.empty() ? local : from).c_str();
    // The receiving schedd compares this with the cluster it knows its peer by, so any other name
    // would be refused there as a wrong origin.
    r->origCluster = TqClusterSchedds::localName().c_str();
    // Its credential was for this cluster's daemons: it does not travel.
    p->authenticity.clear();
    dprintfx(D_MC, "(QELMOR) %s: sub_type = %d, user %s, cluster %s.\n", fn, p->sub_type(), user.c_str(),
             r->remoteCluster.c_str());
    // A failed ack does not stop the command: it is marked in the status, and the request is still
    // queued below.
    if (!ack(*s, remote_cmds::ACK_ACCEPTED)) {
        dprintfx(D_ALWAYS, "(QELMOR)RemoteCmdInbound: Error sending ack to command process.\n");
        setStatus(0);
    }

    const std::string cluster = r->remoteCluster.c_str();
    // The receiving schedd holds this name against the peer it sees, so it has to be the host that
    // makes the connection.
    r->localOutboundSchedd = local.c_str();
    if (!cluster.empty() && cluster == r->origCluster.c_str()) {
        const std::string text = std::string(kPrefix) + "Cluster " + cluster + " is this cluster.\n";
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, text.c_str());
        answerLocal(r, text);
        dropParms(p);
        return;
    }
    SimpleVector<TqMachine*> targets(0, 5);
    string error;
    // A lookup that fails brings its own text. One that succeeds can still find no inbound hosts,
    // which is the separate case after this.
    if (getRemoteInboundScheddList(string(cluster.c_str()), targets, error) != 0) {
        const std::string text = std::string(kPrefix) + error.c_str() + "\n";
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, text.c_str());
        answerLocal(r, text);
        dropParms(p);
        return;
    }
    if (targets.size() < 1 || !targets[0]) {
        const std::string text =
            catalogued(1, 134, "%1$s: 7261-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                       "RemoteCmd", cluster.c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, text.c_str());
        answerLocal(r, text);
        dropParms(p);
        return;
    }
    // The request owns the parameters from here on (its own reference).
    auto* tx = new RemoteCmdOutboundTransaction(p, targets);
    // Cleared and not dropped, because the reference taken by receiveParms now belongs to tx. r
    // points into the same parameters and is not used from here on.
    p = nullptr;
    // scheddQueue is a hook that may be unset, so it is tested before the call. The request is
    // queued to the first target, though it carries the whole list.
    if (!RemoteJobOutboundTransaction::scheddQueue || !RemoteJobOutboundTransaction::scheddQueue(targets[0], tx)) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: No queue to the inbound Schedd %s of cluster %s.\n", fn,
                 targets[0]->name().c_str(), cluster.c_str());
        // With no hook nobody has taken tx. It has no reference yet, so taking one and dropping it
        // destroys it, and the parameters with it.
        if (!RemoteJobOutboundTransaction::scheddQueue) {
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        }
    }
}

// ---- ScheddRemoteCmd (142) -------------------------------------------------------------

int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(CmdParms* p) {
    static const char* fn = "ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper";
    ScheddRemoteJobHost* host = host_;
    RemoteCmdParms* r = p->remote();
    const std::string path = host ? host->userMapperPath() : std::string();
    std::string name = p->userName.c_str();
    // The sender has had its ACK_ACCEPTED by now, so the failure has to travel to the command as
    // return data. The -1 tells run that the answer is given and only the parameters are left to
    // drop.
    auto fail = [&](const std::string& text) {
        dprintfx(D_MC,
                 "(QELMOR)ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: User mapper failed, send return "
                 "data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                 r->origHost.c_str(), r->socketPort, r->origCluster.c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, text.c_str());
        answerRemote(r, -9, text);
        return -1;
    };
    // Without a mapper program the name is kept as it came: alice of the other cluster is looked
    // up as alice here, and refused if there is none.
    if (!path.empty()) {
        std::string mapped, message;
        // The program is given the name together with the cluster it comes from, so it can treat
        // equal names of two clusters differently. A result other than 0 refuses the command.
        const int rc = remote_jobs::userMapperProcess(*host, name, r->origCluster.c_str(), mapped, message);
        dprintfx(D_MC,
                 "(QELMOR) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is %s, mapped user name "
                 "is %s, message is %s, rc = %d\n",
                 name.c_str(), mapped.c_str(), message.c_str(), rc);
        if (rc != 0)
            return fail(catalogued(56, 7, "%s7288-832 The user mapper program %s failed with rc = %d.\n", kPrefix,
                                   path.c_str(), rc));
        name = mapped;
    }
    // With or without an exit, the user is a local user found by name: its
    // uid is this machine's, never the one the request carried, and never
    // root.
    int uid = -1;
    if (!remote_cmds::localUser(name, &uid)) {
        // The message names this cluster as the host knows it, else by the name the request used
        // for it.
        const std::string here = host ? host->localClusterName() : std::string();
        return fail(catalogued(
            56, 22, "%s7288-847 The mapped user name %s is not a valid user in cluster %s. The user mapping failed.\n",
            kPrefix, name.c_str(), here.empty() ? r->remoteCluster.c_str() : here.c_str()));
    }
    // Written only after the name has passed, and both together, so the parameters never pair a
    // new name with an old uid.
    p->userName = name.c_str();
    p->uid = uid;
    return 0;
}

// Maps the users a command is about, where RemoteCmdUserMapper maps the one who sends it. With no
// mapper program, or for parameters without a user list, the names stay as they came. The mapped
// names are not looked up as local users here.
int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(CmdParms* p) {
    ScheddRemoteJobHost* host = host_;
    RemoteCmdParms* r = p->remote();
    const std::string path = host ? host->userMapperPath() : std::string();
    Vector<string>* list = userListOf(p);
    if (path.empty() || !list) return 0;
    dprintfx(D_MC, "(QELMOR) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: sub_type in CmdParms is %d\n",
             p->sub_type());
    // The work is done on a copy, so a mapper that fails on the third of four names leaves the
    // list as received and not half mapped. One failure refuses the whole list.
    Vector<string> copy = *list;
    for (int i = 0; i < copy.size(); ++i) {
        std::string mapped, message;
        const int rc = remote_jobs::userMapperProcess(*host, copy[i].c_str(), r->origCluster.c_str(), mapped, message);
        dprintfx(D_MC,
                 "(QELMOR) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: user name is %s, mapped user "
                 "name is %s, message is %s, rc = %d\n",
                 copy[i].c_str(), mapped.c_str(), message.c_str(), rc);
        if (rc != 0) {
            dprintfx(D_MC,
                     "(QELMOR)ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: User list mapper failed, "
                     "send return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name "
                     "= %s\n",
                     r->origHost.c_str(), r->socketPort, r->origCluster.c_str());
            const std::string text = catalogued(56, 23, "%s7288-848 The user list mapper failed in cluster %s.\n",
                                                kPrefix, r->remoteCluster.c_str());
            dprintfx(D_ALWAYS, "(QELMOR) %s: %s", "ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper",
                     text.c_str());
            // The command is told here, so a caller that gets -1 must not answer again.
            answerRemote(r, -9, text);
            return -1;
        }
        copy[i] = mapped.c_str();
    }
    *list = copy;
    return 0;
}

// Sends a checkpoint order on to the schedd that has the job. The host is settled first, then the
// parameters get their final values, then they are sealed, and only then queued. Failures are
// answered here, and the caller keeps its own reference to p and drops it afterwards.
void ScheddRemoteCmdInboundTransaction::checkpoint(CkptParms* p) {
    static const char* fn = "ScheddRemoteCmdInbound::do_command";
    RemoteCmdParms* r = p->remote();
    dprintfx(D_MC,
             "(QELMOR) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to Schedd for "
             "checkpoint request.\n");
    // Written with the function that relayedCkpt compares against, so that an update bringing this
    // value back is recognised as one for this schedd.
    r->remoteInboundSchedd = mclusterLocalHostName();
    // The job's schedd: a machine of this cluster that the configuration
    // knows, never a host that only the request names.
    const std::string target = r->destHost.c_str();
    Machine* m = target.empty() ? nullptr : Machine::find_machine(target.c_str(), 1);
    // A known machine outside the cluster is treated like an unknown one: its reference goes back
    // and m becomes null, so the branch below covers both.
    if (m && !m->isClusterMember()) {
        m->rel_ref(TQ_FUNC);
        m = nullptr;
    }
    // May be null. The port then counts as 0, and the order fails in the same branch as a missing
    // queue.
    auto* ch = dynamic_cast<ScheddIntakeHost*>(scheddRequestHost(*this));
    if (!m) {
        dprintfx(D_ALWAYS, "(QELMOR)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
        dprintfx(D_MC,
                 "(QELMOR)ScheddRemoteCmdInbound::do_command:  Cannot get job Schedd name, send return data to the "
                 "local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                 r->origHost.c_str(), r->socketPort, r->origCluster.c_str());
        const std::string text =
            catalogued(56, 21, "%s7288-846 A host name is missing from the remote checkpoint request in cluster %s.\n",
                       kPrefix, r->remoteCluster.c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, text.c_str());
        answerRemote(r, -9, text);
        return;
    }
    dprintfx(D_MC, "(QELMOR) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
    // Belongs before the seal, which covers the parameters as they stand; a field changed after it
    // would no longer agree with what was sealed.
    p->cmdType = 0;
    // The job's schedd reports a waiting command's updates here (146, or
    // directly when it is this schedd): only for commands noted here.
    const bool waits = remote_cmds::ckptWaits(p);
    // Noted before the order is queued, since the first update could otherwise arrive before its
    // key and be refused. If the order cannot be sent, the key is taken out again below.
    if (waits) remote_cmds::noteRelayedCkpt(r);
    std::string why;
    auto* tx = new CkptCmdOutboundTransaction(p);
    // The job's schedd takes the order as this schedd's: sealed with this
    // cluster's key over the parameters as they are now (the mapped user).
    const bool sealed = tq_daemon_seal(p, &why) == 0;
    if (!sealed) dprintfx(D_ALWAYS, "(QELMOR) %s: The checkpoint order cannot be sealed: %s.\n", fn, why.c_str());
    const int port = ch ? ch->params().streamPort : 0;
    // Tested in this order so that an unsealed order never reaches the queue.
    if (!sealed || port <= 0 || !m->queueTransaction("schedd", port, tx, TQ_SOCK_STREAM, 0)) {
        // A failed seal has written its own log line already, so this one is only for orders that
        // were sealed and then found no queue.
        if (sealed) dprintfx(D_ALWAYS, "(QELMOR) %s: No queue to the Schedd on %s.\n", fn, target.c_str());
        const std::string text = catalogued(
            6, 14,
            "%1$s: 7261-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot be sent "
            "to the %3$s on node %4$s.\n",
            "CkptCmd", p->stepId.c_str(), "Schedd", r->remoteInboundSchedd.c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, text.c_str());
        answerRemote(r, -9, text);
        if (waits) remote_cmds::forgetRelayedCkpt(r);
        // No queue holds the request, so taking and dropping one reference destroys it.
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    }
    // Pairs with the find_machine call above. The early return needs no release because m is null
    // there.
    m->rel_ref(TQ_FUNC);
}

// Finds the host the work depends on and leaves the rest to run. run uses the stream without
// testing it, so whoever calls run directly must have made sure there is one.
void ScheddRemoteCmdInboundTransaction::do_command() {
    auto* host = dynamic_cast<ScheddRemoteJobHost*>(scheddRequestHost(*this));
    if (!stream() || !host) {
        setStatus(0);
        return;
    }
    run(*host);
}

// Takes a command from another cluster's schedd. Until ACK_ACCEPTED is sent, a refusal is an ack
// value; after that it goes to the waiting command through answerRemote. Mapping comes before
// sealing, because the seal must cover the local user, and p becomes null wherever the parameters
// pass to someone else.
void ScheddRemoteCmdInboundTransaction::run(ScheddRemoteJobHost& h) {
    static const char* fn = "ScheddRemoteCmdInboundTransaction::do_command";
    TqStream* s = stream();
    // Both user mappers read host_, so it must be set before they are called.
    host_ = &h;
    ScheddRemoteJobHost* host = host_;
    dprintfx(D_RECEIPT, "@@@ ScheddRemoteCmd\n");
    CmdParms* p = receiveParms(*s);
    // A failed ack marks the status and nothing more: after an acceptance that could not be sent,
    // the command still runs.
    auto answer = [&](int value, const char* failed) {
        if (!ack(*s, value)) {
            dprintfx(D_ALWAYS, "%s", failed);
            setStatus(0);
        }
    };
    if (!p) {
        dprintfx(D_ALWAYS, "(QELMOR)ScheddRemoteCmdInbound: Cannot receive command parameters.\n");
        answer(remote_cmds::ACK_NOT_RECEIVED,
               "(QELMOR)ScheddRemoteCmdInbound: Error sending ack to command process.\n");
        return;
    }
    RemoteCmdParms* r = p->remote();
    // The sender is the proven peer: the cluster and the outbound schedd
    // the parameters name must be its own.
    const std::string from = peerName(peer());
    std::string peerCluster;
    // For an unknown peer peerCluster stays empty, and the test below relies on that.
    host->remoteScheddOf(from.c_str(), &peerCluster);
    // The empty cluster is tested on its own, since a request that also names no cluster would
    // otherwise match an unknown peer.
    if (peerCluster.empty() || peerCluster != r->origCluster.c_str() ||
        Machine::nameCompare(from.c_str(), r->localOutboundSchedd.c_str()) != 0) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) ScheddRemoteCmdInbound: The command from %s (cluster %s) names cluster %s and outbound "
                 "Schedd %s; refused.\n",
                 from.c_str(), peerCluster.c_str(), r->origCluster.c_str(), r->localOutboundSchedd.c_str());
        answer(remote_cmds::ACK_WRONG_ORIGIN,
               "(QELMOR) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
        dropParms(p);
        return;
    }
    auto* self = dynamic_cast<TqMachine*>(mclusterLocalMachine());
    const std::string me = host->localMachineName();
    // Being the right sender is not enough: this machine must itself be configured as an inbound
    // host for that cluster.
    if (!self || !self->amIInboundMachine(r->origCluster.c_str())) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) ScheddRemoteCmdInbound: This machine %s is not configured to receive remote command from "
                 "cluster %s\n",
                 me.c_str(), r->origCluster.c_str());
        answer(remote_cmds::ACK_NOT_INBOUND,
               "(QELMOR) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
        dropParms(p);
        return;
    }
    answer(remote_cmds::ACK_ACCEPTED, "(QELMOR) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
    // What another cluster made cannot be checked here: it is not kept.
    p->authenticity.clear();
    r->remoteInboundSchedd = me.c_str();

    if (RemoteCmdUserMapper(p) != 0) {
        dropParms(p);
        return;
    }
    const int sub = p->sub_type();
    // Composed while r can still be used: the lambdas below may need the text after p has been
    // handed to a request.
    const std::string refused = catalogued(
        56, 24, "%s7288-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
        kPrefix, r->remoteCluster.c_str());
    // The request to the central manager carries this schedd's seal over
    // the parameters as they are now (the mapped user among them).
    auto sealed = [&](const char* what) {
        // On false the command has been told already, so the callers simply stop.
        std::string why;
        if (tq_daemon_seal(p, &why) == 0) return true;
        dprintfx(D_ALWAYS, "(QELMOR) %s: The %s request cannot be sealed: %s.\n", fn, what, why.c_str());
        answerRemote(r, -9, refused);
        return false;
    };
    // Queues `tx`; when no queue takes it the command is told (with the
    // parameters the request holds) and the request goes.
    auto queue = [&](OutboundTransAction* tx, RemoteCmdParms* held, const char* what) {
        // The host is asked for again here because the queue belongs to ScheddIntakeHost, another
        // interface than the one run was given. A host without it counts as having no queue.
        auto* ch = dynamic_cast<ScheddIntakeHost*>(scheddRequestHost(*this));
        if (ch && ch->queueNegotiator(tx)) return;
        dprintfx(D_ALWAYS, "(QELMOR) %s: No queue to the central manager for the %s request.\n", fn, what);
        // Answered before the release, because held lies inside the parameters that tx keeps and
        // may go with it.
        answerRemote(held, -9, refused);
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    };
    // Shared by prio, cancel and hold, which differ only in the request code and the word used in
    // messages. Changes to the parameters have to be finished before the call, as it begins with
    // the seal.
    auto userCommand = [&](int code, const char* what) {
        dprintfx(D_MC,
                 "(QELMOR) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for %s "
                 "request.\n",
                 what);
        if (!sealed(what)) return;
        // The request owns the parameters from here on.
        auto* tx = new UserCmdOutboundTransaction(code, p);
        p = nullptr;
        // The remote part is fetched from tx because p is already null. queue reads it only when
        // the request was not taken, so it does not matter if a queued request has finished by
        // then.
        queue(tx, tx->parms->remote(), what);
    };
    switch (sub) {
        case kPrio: userCommand(38, "prio"); break;
        case kCancel:
        case kHold: {
            // The host names are adjusted first and the users mapped next, both before userCommand
            // seals the result.
            if (auto* j = dynamic_cast<TqJobCmdParms*>(p))
                for (int i = 0; i < j->hosts.size(); ++i) {
                    std::string h = j->hosts[i].c_str();
                    adjustHostName(h);
                    j->hosts[i] = h.c_str();
                }
            // A failed mapping has told the command already. Leaving the switch here still reaches
            // the final drop, as p has not been given away.
            if (RemoteCmdUserListMapper(p) != 0) break;
            userCommand(sub == kCancel ? 39 : 40, sub == kCancel ? "cancel" : "hold");
            break;
        }
        case kModify: {
            auto* m = dynamic_cast<TqModifyParms*>(p);
            if (!m) {
                dprintfx(D_ALWAYS, "(QELMOR)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n", sub);
                break;
            }
            dprintfx(D_MC,
                     "(QELMOR) ScheddRemoteCmdInbound::do_command: Sending ModifyCmdOutboundTransaction to CM "
                     "for modify request.\n");
            // Unlike userCommand, this case keeps p: r stays valid for an answer from queue, and
            // the final drop gives back only the reference held here.
            if (!sealed("modify")) break;
            // The request takes a reference of its own.
            queue(new ModifyCmdOutboundTransaction(m), r, "modify");
            break;
        }
        case kQuery: {
            auto* q = dynamic_cast<QueryParms*>(p);
            if (!q) {
                dprintfx(D_ALWAYS, "(QELMOR)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n", sub);
                break;
            }
            for (int i = 0; i < q->hosts.size(); ++i) {
                std::string h = q->hosts[i].c_str();
                adjustHostName(h);
                q->hosts[i] = h.c_str();
            }
            // The query owns the parameters from here on (remote_queries.h).
            p = nullptr;
            // The owners are not mapped here. The dispatcher gets the mapper as a function, bound
            // to this transaction and through it to host_, and decides when to call it.
            dispatchRemoteQuery(q, [this](CmdParms* c) { return RemoteCmdUserListMapper(c); });
            break;
        }
        case kCkpt: {
            auto* c = dynamic_cast<CkptParms*>(p);
            if (!c) {
                dprintfx(D_ALWAYS, "(QELMOR)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n", sub);
                answerRemote(r, -9,
                             catalogued(56, 26,
                                        "%s7288-851 An error occurred processing the remote command in this "
                                        "cluster.\n",
                                        kPrefix));
                break;
            }
            // p stays with this method, so the drop at the end still applies after checkpoint
            // returns.
            checkpoint(c);
            break;
        }
        default:
            dprintfx(D_ALWAYS, "(QELMOR)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n", sub);
            // The waiting command hears that nothing will come.
            answerRemote(
                r, -9,
                catalogued(56, 26, "%s7288-851 An error occurred processing the remote command in this cluster.\n",
                           kPrefix));
            break;
    }
    // The single release for all cases. p is null after prio, cancel, hold or query has handed it
    // on; it is still held after modify, checkpoint and the refusals inside the switch.
    dropParms(p);
}
