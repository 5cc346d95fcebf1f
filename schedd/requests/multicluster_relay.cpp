/*
 * Carries mail for a user of another cluster from schedd to schedd, and admits jobs forwarded from
 * within this cluster. A mail starts in deliver, which queues it either straight to the user's
 * cluster (139) or to an outbound schedd of this one (149); the 149 handler queues it again as
 * 139, and the 139 handler gives it to the local mailer. Both mail handlers read the fields, set
 * their status, acknowledge, and only then decide whether to drop the mail. On the sending side
 * one transaction object carries the mail and its target list, and reInit moves that same object
 * from target to target.
 */
#include "schedd/requests/multicluster_relay.h"

#include "schedd/requests/host.h"
#include "schedd/requests/multicluster_outbound.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr uint64_t D_MC = 0x800000000ULL;
constexpr uint64_t D_RECEIPT = 0x20000000000;

// Relies on a find that returns a negative number when nothing matches; with an unsigned npos, as
// in std::string, the test would hold for every text.
bool hasLineBreak(const string& s) { return s.find('\r') >= 0 || s.find('\n') >= 0; }

// The peer is one of this cluster's schedds (the row proved a daemon).
bool fromClusterSchedd(InboundTransAction& tx, std::string* name) {
    // The name is filled in before any check, so a caller can log who was refused; it stays empty
    // when there is no peer.
    Machine* peer = tx.peer();
    *name = peer ? peer->name().c_str() : "";
    TqClusterSchedds local;
    if (name->empty() || !TqClusterSchedds::lookup(TqClusterSchedds::localName(), &local)) return false;
    for (const std::string& h : local.schedds)
        if (Machine::nameCompare(h.c_str(), name->c_str()) == 0) return true;
    return false;
}

// Switches the stream to sending, so the request must have been read to its end first. The 1
// confirms receipt only and is sent even when a field failed to arrive.
int ackOne(TqStream& s) {
    s.encode();
    int one = 1;
    return s.route(one) && s.endofrecord(TRUE) ? 1 : 0;
}

TqMachine* selfMachine() {
    TqNetProcess* p = TqNetProcess::theTqNetProcess;
    // Null both when no net process exists and when the local machine is not a TqMachine; deliver
    // then takes the 149 road.
    return p ? dynamic_cast<TqMachine*>(p->localMachine()) : nullptr;
}

// Hands `tx` to `queue` (which owns it in every case), or drops it.
void handTo(const std::function<int(TqMachine*, OutboundTransAction*)>& queue, TqMachine* m, OutboundTransAction* tx) {
    // The queue functions are replaceable std::function values and may be unset, and calling an
    // empty one would throw.
    if (queue && m) {
        queue(m, tx);
        return;
    }
    // Taking and releasing one reference lets the count fall back to zero, which frees a new
    // transaction nobody else holds. One that still has a holder survives this.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
}

} // namespace

// The message is left out on purpose: it is the mail's body, where line breaks are normal.
bool RelayedMail::headersClean() const {
    return !hasLineBreak(user) && !hasLineBreak(submitHost) && !hasLineBreak(subject);
}

// ---- ForwardRemoteJobCmd (138) --------------------------------------------------------

// The intake takes the global control lock itself, where it needs it.
void ForwardRemoteJobInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

void ForwardRemoteJobInboundTransaction::do_command() {
    std::string from;
    if (!fromClusterSchedd(*this, &from)) {
        dprintfx(D_ALWAYS, "%s: ForwardRemoteJobCmd from %s refused: it is no schedd of this cluster.\n", TQ_FUNC,
                 from.empty() ? "an unknown address" : from.c_str());
        // The job is left unread and no answer is sent; the rest of the record is discarded before
        // the handler ends.
        if (stream()) tqwire::skipRecord(*stream());
        setStatus(0);
        return;
    }
    auto [s, d] = scheddOpenRequest<ScheddCommandHost>(*this);
    if (!s) return;
    d->jobArrivedFromSubmit(*s);
    // As JobArrived: the exchange ends the connection's use.
    setStatus(0);
}

// ---- the mail relay ------------------------------------------------------------------

namespace mail_relay {

// The order of the table is the wire order and must match the route calls in
// MailRelayOutboundTransaction::do_command. The remote flag changes only the logging: it selects
// the wording and adds a trace line per field.
bool readMail(TqStream& s, RelayedMail& m, const char* who, bool remote) {
    s.decode();
    struct Field {
        string* value;
        const char* name;
    } fields[] = {{&m.cluster, "cluster"},
                  {&m.user, "user"},
                  {&m.submitHost, "submitHost"},
                  {&m.subject, "subject"},
                  {&m.message, "message"}};
    bool all = true;
    for (const Field& f : fields) {
        // Every field is read in turn; one that fails is logged and the
        // mail goes on with what arrived.
        const bool ok = s.route(*f.value) != 0;
        if (!ok) {
            all = false;
            if (remote)
                dprintfx(D_ALWAYS, "(QELMOR) %s: Error routing %s.\n", who, f.name);
            else
                dprintfx(D_ALWAYS, "%s: Error receiving %s.\n", who, f.name);
        }
        // A value that would break the log's lines is not written into it.
        if (remote)
            dprintfx(
                D_MC, "(QELMOR) %s: Received %s %s.\n", who, f.name,
                f.value == &m.message || !hasLineBreak(*f.value) ? f.value->c_str() : "(a text with a line break)");
    }
    // Discards what is left of the record, so that the caller can turn the stream round for its
    // acknowledgement.
    s.skiprecord();
    return all;
}

// The 0 says only that a transaction was built and passed on; whether the mail arrives is settled
// later, in do_command and reInit.
int deliver(const RelayedMail& mail) {
    const std::string cluster = mail.cluster.c_str();
    TqMachine* self = selfMachine();
    SimpleVector<TqMachine*> list(0, 5);
    string why;
    int code;
    if (self && self->amIOutboundMachine(cluster.c_str())) {
        code = 139;
        // An empty list counts as a failure too, because list[0] is used below as the first
        // target.
        if (getRemoteScheddList(mail.cluster, list, why) != 0 || list.size() == 0) {
            dprintfx(D_ALWAYS, "(QELMOR) RemoteMailer: mail for %s of cluster %s dropped: %s\n", mail.user.c_str(),
                     cluster.c_str(), why.c_str());
            return -1;
        }
    } else {
        code = 149;
        if (getLocalOutboundScheddList(mail.cluster, list, why) != 0 || list.size() == 0) {
            dprintfx(D_ALWAYS, "(QELMOR) RemoteMailer: mail for %s of cluster %s dropped: %s\n", mail.user.c_str(),
                     cluster.c_str(), why.c_str());
            return -1;
        }
    }
    auto* tx = new MailRelayOutboundTransaction(code, list, mail);
    dprintfx(D_MC,
             "(QELMOR) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s and subject = %s\n",
             mail.user.c_str(), mail.submitHost.c_str(), mail.message.c_str(), mail.subject.c_str());
    // The code decides the queue, and reInit repeats the same choice for later targets, so the two
    // must be changed together. list[0] matches the transaction's initial target index of 0.
    handTo(code == 139 ? RemoteJobOutboundTransaction::scheddQueue
                       : ForwardRemoteJobOutboundTransaction::clusterScheddQueue,
           list[0], tx);
    return 0;
}

} // namespace mail_relay

void ForwardMailInboundTransaction::do_command() {
    static const char* fn = "ForwardMailInboundTransaction::do_command";
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    dprintfx(D_MC, "%s: Receiving ForwardMailCmd.\n", fn);
    std::string from;
    if (!fromClusterSchedd(*this, &from)) {
        dprintfx(D_ALWAYS, "%s: ForwardMailCmd from %s refused: it is no schedd of this cluster.\n", fn,
                 from.empty() ? "an unknown address" : from.c_str());
        tqwire::skipRecord(*s);
        setStatus(0);
        return;
    }
    RelayedMail m;
    const bool read = mail_relay::readMail(*s, m, fn, false);
    setStatus(read ? 1 : 0);
    // The answer goes out before the mail is checked or passed on, so a mail dropped below still
    // counts as delivered for the sender, which does not try again.
    if (!ackOne(*s)) dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", fn);
    if (!m.headersClean()) {
        dprintfx(D_ALWAYS, "%s: Mail for cluster %s dropped: its user, host or subject holds a line break.\n", fn,
                 m.cluster.c_str());
        return;
    }
    SimpleVector<TqMachine*> list(0, 5);
    string why;
    // A cluster whose schedds cannot be named: the mail is dropped.
    if (getRemoteScheddList(m.cluster, list, why) != 0 || list.size() == 0) return;
    // Always 139, without the choice deliver makes: a forwarded mail leaves the cluster from here
    // and is not passed to another of its schedds.
    auto* tx = new MailRelayOutboundTransaction(139, list, m);
    dprintfx(D_MC,
             "(QELMOR) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s and subject = %s\n",
             m.user.c_str(), m.submitHost.c_str(), m.message.c_str(), m.subject.c_str());
    handTo(RemoteJobOutboundTransaction::scheddQueue, list[0], tx);
}

void RemoteMailInboundTransaction::do_command() {
    static const char* fn = "RemoteMailInboundTransaction";
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    dprintfx(D_MC, "(QELMOR) RemoteMailInboundTransaction: Receiving RemoteMailCmd.\n");
    dprintfx(D_RECEIPT, "@@@ RemoteMailCmd\n");
    RelayedMail m;
    const bool read = mail_relay::readMail(*s, m, fn, true);
    setStatus(read ? 1 : 0);
    if (!ackOne(*s))
        dprintfx(D_ALWAYS, "(QELMOR) RemoteMailInboundTransaction: Error sending ack to remote inbound Schedd.\n");
    // Has to come before the mailer is set up, since the user, host and subject are handed to it
    // as they are.
    if (!m.headersClean()) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) RemoteMailInboundTransaction: Mail from cluster %s dropped: its user, host or subject "
                 "holds a line break.\n",
                 m.cluster.c_str());
        return;
    }
    // The user is mailed on this cluster; the cluster name is only logged.
    LocalMailer mail;
    mail.initialize(m.user, m.submitHost, m.subject);
    mail.append_text(m.message);
    mail.send();
}

// ---- the outbound mail ---------------------------------------------------------------

MailRelayOutboundTransaction::MailRelayOutboundTransaction(int code, const SimpleVector<TqMachine*>& t,
                                                           const RelayedMail& m)
    : OutboundTransAction(code, TQ_SOCK_STREAM), mail(m), targets(t) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD);
}

MailRelayOutboundTransaction::~MailRelayOutboundTransaction() { targets.clear(); }

void MailRelayOutboundTransaction::do_command() {
    TqStream* s = stream();
    const char* to = queue() ? queue()->host().c_str() : "";
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    // Stops at the first field that fails, unlike readMail, which tries them all. Status 0 marks
    // the attempt as failed.
    if (!s->route(mail.cluster) || !s->route(mail.user) || !s->route(mail.submitHost) || !s->route(mail.subject) ||
        !s->route(mail.message) || !tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "%s: Cannot send the mail for %s to schedd on %s\n", TQ_FUNC, mail.user.c_str(), to);
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    // Only the arrival of an integer matters; its value is logged nowhere and not compared, so any
    // number ends the attempt with status 1.
    int ack = -1;
    if (!tqwire::routeInt(*s, ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", TQ_FUNC, to);
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    setStatus(1);
}

// Decides what follows a failed attempt: the same target again, the next target, or the end. The
// failure code passed in is ignored.
int MailRelayOutboundTransaction::reInit(int) {
    // With limit 3, the first three calls for a target return RETRY and the fourth moves on, so a
    // target that keeps failing gets its first attempt and three retries.
    if (++attempts <= limit) return RETRY;
    // A null entry ends the search like the end of the list does, even if further targets follow
    // it.
    if (++target < targets.size() && targets[target]) {
        // Must be reset before the hand-over, as the queue may take up the transaction at once;
        // the new target then starts with its full count.
        attempts = 0;
        handTo(command() == 139 ? RemoteJobOutboundTransaction::scheddQueue
                                : ForwardRemoteJobOutboundTransaction::clusterScheddQueue,
               targets[target], this);
        // LET_GO tells the old queue that the transaction now belongs elsewhere. No member is
        // touched after handTo, which may already have given this object away.
        return LET_GO;
    }
    dprintfx(D_ALWAYS, "(QELMOR) %s: The mail for %s of cluster %s could not be delivered.\n", TQ_FUNC,
             mail.user.c_str(), mail.cluster.c_str());
    return GIVE_UP;
}
