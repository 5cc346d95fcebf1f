/*
 * Admits and carries out the inbound control requests. The requests without a body are screened in
 * commandFilter, swap their shared configuration holds for the exclusive one in log_trans_start,
 * make one call on the current ScheddControl, and swap back in log_trans_end, with sharedHolds_
 * carrying the count between the two. A purge takes its own path in do_command: it decodes a
 * parameters object, acknowledges it, checks the sender in several steps and then purges host by
 * host.
 */
#include "schedd/control/ScheddControlCommands.h"

#include <pwd.h>

#include <algorithm>
#include <cstdlib>

#include "schedd/control/ScheddControl.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/text/tquser.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

bool tq_from_local_master(TransAction& tx, const std::string& localMachine) {
    // An empty local name is refused up front, so that it can never match a peer whose name is
    // empty too.
    Machine* peer = tx.peer();
    if (!peer || localMachine.empty()) return false;
    if (tqRouteSender(tx.routeFlag()) != TQ_KIND_MASTER) return false;
    // Only the kernel can say who is at the other end: a connection on the
    // Unix socket from a process of root.  Loopback TCP proves nothing.
    const tqtrans::PeerCredentials* cred = tqtrans::peerCredentials();
    if (!cred || cred->uid != 0) return false;
    return Machine::nameCompare(peer->name().c_str(), localMachine.c_str()) == 0;
}

// ---------------------------------------------------------------- 45, 46, 47

int ScheddStateInboundTransaction::commandFilter() {
    // A return of 1 refuses the request and 0 lets it through; both refusals also set the status
    // to 0.
    ScheddControl* c = ScheddControl::current();
    if (!c) {
        dprintfx(D_ALWAYS, "%s: the schedd cannot take control requests yet; the request is refused.\n", requestName());
        setStatus(0);
        return 1;
    }
    if (!tq_from_local_master(*this, c->host().localMachineName())) {
        Machine* p = peer();
        dprintfx(D_ALWAYS, "%s: request from %s refused: only the master of this machine may send it.\n", requestName(),
                 p ? p->name().c_str() : "an unknown peer");
        setStatus(0); // the connection closes: nothing of the request is read
        return 1;
    }
    return 0;
}

void ScheddStateInboundTransaction::log_trans_start() {
    InboundTransAction::log_trans_start();
    // The count must be kept: if two shared holds were given up here, log_trans_end has to take
    // two again.
    sharedHolds_ = tq_config_to_exclusive(startCaller());
}

void ScheddStateInboundTransaction::log_trans_end() {
    // The reverse order of log_trans_start: the shared holds are back before the base class ends
    // the transaction.
    tq_config_to_shared(endCaller(), sharedHolds_);
    InboundTransAction::log_trans_end();
}

void DrainInboundTransaction::do_command() {
    // false marks this as an administrator's drain, not one caused by a spool error.
    if (ScheddControl* c = ScheddControl::current()) c->drainCommand(false);
}

void ResumeInboundTransaction::do_command() {
    if (ScheddControl* c = ScheddControl::current()) c->resumeCommand();
}

void FlushInboundTransaction::do_command() {
    if (ScheddControl* c = ScheddControl::current()) c->flushCommand();
}

// ---------------------------------------------------------------- 71

namespace {

void releaseElement(Element* e) {
    if (!e) return;
    if (e->type() == TQ_ELEM_CONTEXT) {
        // A decoded record starts without references: one pair frees it.
        auto* c = static_cast<Context*>(e);
        c->get_ref("ControlInboundTransaction");
        c->rel_ref("ControlInboundTransaction");
    } else {
        e->deallocate();
    }
}

} // namespace

bool tq_purge_request_from(Element* parms, PurgeRequest* out) {
    // The type test comes first because the static_cast below is valid only for a Context; on
    // false, out is left untouched.
    if (!parms || parms->type() != TQ_ELEM_CONTEXT) return false;
    auto* cmd = dynamic_cast<CmdParms*>(static_cast<Context*>(parms));
    if (!cmd) return false;
    out->uid = cmd->uid;
    out->userName = cmd->userName.c_str();
    out->hosts.clear();
    // Plain CmdParms still succeed but leave the host list empty, which do_command reports after
    // the sender checks.
    if (auto* c = dynamic_cast<CtlParms*>(cmd)) {
        for (int i = 0; i < c->hosts.size(); ++i) out->hosts.emplace_back(c->hosts[i].c_str());
    }
    return true;
}

ControlInboundTransaction::~ControlInboundTransaction() { releaseElement(parms_); }

void ControlInboundTransaction::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    Element* e = nullptr;
    int rc = Element::route_decode(*s, e);
    setStatus(rc ? 1 : 0);
    if (!rc || !e) {
        // A failed decode may still have left an object behind; releaseElement accepts null, so
        // both cases go through it.
        releaseElement(e);
        dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from tqrctl.\n");
        return;
    }
    PurgeRequest req;
    if (!tq_purge_request_from(e, &req)) {
        // Something other than the control command's parameters: not a purge
        // request at all.
        releaseElement(e);
        setStatus(0);
        dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from tqrctl.\n");
        return;
    }
    // From here the destructor frees the object, so the returns below must not release it.
    parms_ = e;

    // The answer says only that the request arrived.
    tqwire::encode(*s);
    // Since the answer goes out before the checks, a refusal below reaches only the log and leaves
    // the status at 1.
    int one = 1;
    if (tqwire::routeInt(*s, one)) tqwire::endRecord(*s);

    // Negative ids must go before the cast to uid_t below, which would turn -1, the default, into
    // a huge unsigned id.
    if (req.uid < 0) {
        dprintfx(D_ALWAYS, "PURGE: Invalid userid %d specified by tqrctl.\n", req.uid);
        return;
    }
    // The user is the one the credential proves; the uid and name that came
    // with it are only claims, which must agree with it.
    uid_t proven = 0;
    std::string why;
    // The casts hold because tq_purge_request_from has already found a Context that is a CmdParms.
    if (tq_cmdparms_user(dynamic_cast<CmdParms*>(static_cast<Context*>(e)), &proven, &why) != 0) {
        dprintfx(D_ALWAYS, "PURGE: The identity of the sender of the request for user id %d cannot be proven: %s.\n",
                 req.uid, why.c_str());
        return;
    }
    if (static_cast<uid_t>(req.uid) != proven) {
        dprintfx(D_ALWAYS, "PURGE: The request claims user id %d but comes from user id %d; it is refused.\n", req.uid,
                 static_cast<int>(proven));
        return;
    }
    struct passwd pw;
    char* buf = static_cast<char*>(std::malloc(128));
    if (!buf) return;
    int found = getpwuid_tq(proven, &pw, &buf, 128);
    // pw_name may point into buf, so the name is copied before buf is freed.
    std::string localName = found == 0 && pw.pw_name ? pw.pw_name : "";
    std::free(buf);
    if (found != 0) {
        dprintfx(D_ALWAYS, "PURGE: Invalid userid %d specified by tqrctl.\n", req.uid);
        return;
    }
    if (strcmpx(req.userName.c_str(), localName.c_str()) != 0) {
        dprintfx(D_ALWAYS, "PURGE: Sender's %s name does not match userid name %s for id %d on this system.\n",
                 req.userName.c_str(), localName.c_str(), req.uid);
        return;
    }
    ScheddControl* c = ScheddControl::current();
    if (!c) return;
    ScheddControlHost& host = c->host();
    // Under this setting group membership decides alone and the administrator list is not
    // consulted.
    if (stricmp(host.securityMechanism().c_str(), "QVSEC") == 0) {
        if (!host.userInSecAdminGroup(*this)) return;
    } else {
        std::vector<std::string> admins = host.administrators();
        // The name compared here has already been matched to the account of the proven uid, so a
        // merely claimed name cannot pass.
        if (std::find(admins.begin(), admins.end(), req.userName) == admins.end()) {
            dprintfx(D_ALWAYS, "PURGE: Only TQ admin is permitted to issue control commands.\n");
            return;
        }
    }
    if (req.hosts.empty()) {
        dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
        return;
    }
    for (const std::string& h : req.hosts) {
        dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", h.c_str());
        c->purgeCommand(h.c_str());
    }
}
