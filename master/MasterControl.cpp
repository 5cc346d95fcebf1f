// The control request and the forwarding of its actions (MasterControl.h).
#include "master/MasterControl.h"

#include <pwd.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "master/Master.h"
#include "master/MasterInternal.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tquser.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// The pointer belongs to the machine's own name and is not copied, so it is good only while the
// machine lives. A null peer still gives text that a "%s" can print.
const char* peerName(Machine* m) { return m ? m->name().c_str() : "an unknown address"; }

// Takes null, so the failure path of the control request can call it whether or not an element was
// decoded.
void releaseParms(Element* e) {
    if (e) tq_release_element(e);
}

} // namespace

// The null for an unknown code is what makes the control request stop before its switch: 4 gives
// "DRAIN", while 9, which no sub-code uses, gives null. A new sub-code needs a case both here and
// in that switch.
const char* masterControlName(int code) {
    switch (code) {
        case TQ_CTL_SHUTDOWN: return "SHUTDOWN";
        case TQ_CTL_RECYCLE: return "RECYCLE";
        case TQ_CTL_RECONFIG: return "RECONFIG";
        case TQ_CTL_DRAIN: return "DRAIN";
        case TQ_CTL_DRAINSTARTD: return "DRAINSTARTD";
        case TQ_CTL_DRAINSCHEDD: return "DRAINSCHEDD";
        case TQ_CTL_DRAINCLASS: return "DRAINCLASS";
        case TQ_CTL_FLUSH: return "FLUSH";
        case TQ_CTL_SUSPEND: return "SUSPEND";
        case TQ_CTL_RESUME: return "RESUME";
        case TQ_CTL_RESUMESTARTD: return "RESUMESTARTD";
        case TQ_CTL_RESUMESCHEDD: return "RESUMESCHEDD";
        case TQ_CTL_RESUMECLASS: return "RESUMECLASS";
        case TQ_CTL_CAPTURE: return "CAPTURE";
        case TQ_CTL_DUMPLOGS: return "DUMPLOGS";
        default: return nullptr;
    }
}

// The checks run from proof to permission: the credential gives a uid, the password database turns
// it into a name, the request's claims must match both, and only then is the name looked up among
// the administrators. *user and *uid are set once the claims agree, so a caller may find them
// filled although the answer is -1; only the return value says that the request may run.
int masterControlRequester(CtlParms* parms, const std::vector<std::string>& admins, std::string* user, int* uid,
                           std::string* why) {
    // The user is the one munged put into the credential; the uid and name
    // that came with the request are claims that must agree with it.
    uid_t proven = 0;
    // On failure *why already holds the detail, and the next statement puts the general reason in
    // front of it.
    if (tq_cmdparms_user(parms, &proven, why) != 0) {
        *why = "the sender's identity cannot be proven: " + *why;
        return -1;
    }
    struct passwd pw;
    // 128 bytes is only the starting size. The buffer's address is passed on, so buf must be read
    // again after the call, and it is that pointer which is freed.
    char* buf = static_cast<char*>(std::malloc(128));
    if (!buf) {
        *why = "no memory";
        return -1;
    }
    const int found = getpwuid_tq(proven, &pw, &buf, 128);
    // The name is copied into a string before the buffer is freed, because pw.pw_name may point
    // into that buffer. A failed lookup and a missing name both become the empty string and are
    // refused together.
    const std::string name = found == 0 && pw.pw_name ? pw.pw_name : "";
    std::free(buf);
    if (name.empty()) {
        *why = "user id " + std::to_string(proven) + " is not a user of this machine";
        return -1;
    }
    // Both claims must hold. A request proven as uid 500 that claims uid 0, or that claims uid 500
    // under another name, is refused, and the reason shows both sides.
    if (parms->uid != static_cast<int>(proven) || std::string(parms->userName.c_str()) != name) {
        *why = "the request claims user " + std::string(parms->userName.c_str()) + " (uid " +
               std::to_string(parms->uid) + ") but comes from " + name + " (uid " + std::to_string(proven) + ")";
        return -1;
    }
    *user = name;
    *uid = static_cast<int>(proven);
    // The comparison is exact and by name, not by uid. An empty administrator list therefore
    // refuses everyone.
    if (std::find(admins.begin(), admins.end(), name) == admins.end()) {
        *why = name + " is not in TALVO_ADMIN";
        return -1;
    }
    return 0;
}

// ---- Control (71) ----------------------------------------------------------------------------

void master::ControlCommand::do_command() {
    // Reads the parameters, proves the sender, answers, and only then acts. The status tells
    // whether the answer was sent, not whether the request was accepted or its action succeeded.
    dprintfx(D_TRANSNAME, "@@@ Control\n");
    TqStream* s = stream();
    Master* m = Master::theMaster;
    if (!s || !m) {
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    Element* e = nullptr;
    const int rc = Element::route_decode(*s, e);
    // A failed decode and an element of another type both end as null here. The element itself
    // stays in e, so the failure path can still release it.
    CtlParms* parms = rc && e ? dynamic_cast<CtlParms*>(static_cast<Context*>(e)) : nullptr;
    if (!parms) {
        dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        releaseParms(e);
        setStatus(0);
        return;
    }
    // The master holds one reference while it handles the request; every
    // forwarded request that carries the parameters holds one more.
    parms->get_ref(TQ_FUNC);
    // Drops the master's reference on every way out below: refusal, unknown sub-code and normal
    // end. The forwarding methods take references of their own, so a queued request keeps the
    // parameters after this one is gone.
    struct Release {
        CtlParms* p;
        ~Release() { p->rel_ref("master::ControlCommand::do_command"); }
    } release{parms};
    // Consumes what is left of the request's record before the stream is turned round for the
    // answer.
    tqwire::skipRecord(*s);
    dprintfx(D_DAEMON, "Received Control command \n");

    // munged of the configuration (MUNGE_SOCKET), else its default.
    const std::string sock = TqConfig::clusterValue("MUNGE_SOCKET");
    // Done before the credential is checked, so that the check uses the configured socket. An
    // empty setting leaves the current socket as it is.
    if (!sock.empty() && sock != tq_munge_socket()) tq_munge_set_socket(sock);
    std::string user, why;
    int uid = -1;
    const bool accepted = masterControlRequester(parms, m->params().admins, &user, &uid, &why) == 0;
    if (!accepted) {
        dprintfx(D_ALWAYS, "%s: Control request from %s refused: %s.\n", Master::masterName(), peerName(peer()),
                 why.c_str());
        dprintfx(D_ALWAYS, "Only the Talvoren administrator is permitted to issue control commands.\n");
    }

    // The answer goes out whole before anything is done: a shut-down or a
    // recycle must not take the connection down before the answer.
    tqwire::encode(*s);
    // The sender learns only accepted or refused; the reason for a refusal goes to the master's
    // log alone.
    int answer = accepted ? 0 : -1;
    int sent = tqwire::routeInt(*s, answer);
    if (sent) sent = tqwire::endRecord(*s);
    // A refused request whose answer went out still has status 1. An accepted one goes on to its
    // action even when the answer could not be sent.
    setStatus(sent ? 1 : 0);
    if (!accepted) {
        return;
    }

    const int code = parms->command;
    const char* name = masterControlName(code);
    const char* machine = peerName(peer());
    // The answer has already gone out as 0 by now, so an unknown sub-code is accepted towards the
    // sender and shows up only in this log line.
    if (!name) {
        dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n", user.c_str(), uid,
                 machine);
        return;
    }
    dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", name, user.c_str(), uid,
             machine);
    switch (code) {
        case TQ_CTL_SHUTDOWN: m->shutdownCmd(); break;
        case TQ_CTL_RECYCLE:
            // The recycle waits for the daemons' ends and then executes the
            // master again: not on the connection's thread.
            try {
                // The thread is detached and captures the master's pointer by value, so it uses
                // nothing of this command, which may be gone before the recycle ends.
                std::thread([m] { m->restart_master(); }).detach();
            } catch (const std::system_error& err) {
                // The error number is logged negated: an EAGAIN of 11 appears as rc = -11. The
                // master then simply goes on running.
                dprintfx(D_ALWAYS, "Cannot start new recycle thread. rc = %d\n", -err.code().value());
            }
            break;
        case TQ_CTL_RECONFIG: m->reconfigInBackground(); break;
        case TQ_CTL_DRAIN: m->sendDrainCommand(TQ_TARGET_BOTH); break;
        case TQ_CTL_DRAINSTARTD: m->sendDrainCommand(TQ_TARGET_STARTD); break;
        case TQ_CTL_DRAINSCHEDD: m->sendDrainCommand(TQ_TARGET_SCHEDD); break;
        // The class operations pass the parameters along because the class list is in their
        // arguments; the plain drain and resume need only a target.
        case TQ_CTL_DRAINCLASS: m->sendDrainClassCommand(TQ_TARGET_STARTD, parms); break;
        case TQ_CTL_FLUSH: m->sendFlushCommand(); break;
        case TQ_CTL_SUSPEND: m->sendSuspendCommand(); break;
        case TQ_CTL_RESUME: m->sendResumeCommand(TQ_TARGET_BOTH); break;
        case TQ_CTL_RESUMESTARTD: m->sendResumeCommand(TQ_TARGET_STARTD); break;
        case TQ_CTL_RESUMESCHEDD: m->sendResumeCommand(TQ_TARGET_SCHEDD); break;
        case TQ_CTL_RESUMECLASS: m->sendResumeClassCommand(TQ_TARGET_STARTD, parms); break;
        case TQ_CTL_CAPTURE: m->sendAcctEventCommand(parms); break;
        case TQ_CTL_DUMPLOGS: m->sendDumplogsCommand(); break;
        default: break;
    }
}

// ---- DisableSavelog (121) ----------------------------------------------------------------------

int DisableSavelogCommandIn::commandFilter() {
    // Answers 0 to let the notice through and 1, with status 0, to refuse it. A missing peer,
    // master or stream counts as a refusal.
    Master* m = Master::theMaster;
    const bool local = peer() && m && Machine::nameCompare(peer()->name().c_str(), m->localName().c_str()) == 0;
    // Both tests are needed: the peer's name places the sender on this machine, and senderProven()
    // covers the proof that the name alone does not give.
    if (local && stream() && tqwire::senderProven(*stream())) return 0;
    dprintfx(D_ALWAYS, "%s: DisableSavelog from %s refused: only the daemons of this machine may send it.\n",
             Master::masterName(), peerName(peer()));
    setStatus(0);
    return 1;
}

// The record is skipped first, since the notice has no body to read, and this happens even when no
// mail follows.
void DisableSavelogCommandIn::do_command() {
    dprintfx(D_TRANSNAME, "@@@ DisableSavelog\n");
    if (stream()) tqwire::skipRecord(*stream());
    Master* m = Master::theMaster;
    // The exchange reads and clears the flag in one step, so of two notices arriving together only
    // one finds it set and sends mail. Later ones return here until something sets the flag again.
    if (!m || m->savelogWarning.exchange(0) == 0) return;
    const char* me = Master::masterName();
    string subject, text;
    dprintfToBuf(subject, D_CATALOG, 20, 32, "Talvoren Problem\n");
    dprintfToBuf(text, D_CATALOG, 20, 63,
                 "%1$s: 7261-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
                 "disabled.\n",
                 me);
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", me);
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", me);
    m->mail_to_admin(subject.c_str(), text.c_str(), 0);
}

// ---- outbound requests ------------------------------------------------------------------------

void MasterEmptyCommand::do_command() {
    // No body is routed, so ending the record is all there is to send. A missing stream counts as
    // a failure.
    TqStream* s = stream();
    setStatus(s && tqwire::endRecord(*s) ? 1 : 0);
}

// The failure passed in is not looked at; the request's code alone decides.
int MasterEmptyCommand::reInit(int) { return command() == 170 ? GIVE_UP : RETRY; }

// The request may wait in a queue long after the caller has dropped its own reference, so it takes
// one for its whole life.
MasterParmsCommand::MasterParmsCommand(int code, CtlParms* parms)
    : OutboundTransAction(code, TQ_SOCK_STREAM), parms_(parms) {
    if (parms_) parms_->get_ref(TQ_FUNC);
}

// Pairs with the constructor. It also runs when forwardToDaemon() deletes a request that no queue
// took, so the parameters are not leaked then.
MasterParmsCommand::~MasterParmsCommand() {
    if (parms_) parms_->rel_ref(TQ_FUNC);
}

// Sends the parameters and ends the record; no answer is read. It can run again on a retry because
// the parameters stay held until destruction.
void MasterParmsCommand::do_command() {
    TqStream* s = stream();
    if (!s || !parms_) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    Element* el = parms_;
    int ok = tq_route_item(*s, el);
    if (ok) ok = tqwire::endRecord(*s);
    setStatus(ok ? 1 : 0);
}

// Used only for log lines; an unknown code gets the class's name, so the result is never null.
const char* BinaryControlCommand::switchName(int code) {
    switch (code) {
        case 111: return "ControlLogging";
        case 112: return "ControlSavelogs";
        case 113: return "ControlAccounting";
        case 145: return "ControlReservationAccounting";
        default: return "BinaryControlCommand";
    }
}

// Unlike the other forwarded requests here, this one waits for an answer: it encodes one element,
// ends the record, then turns the stream to decoding and reads an integer.
void BinaryControlCommand::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    const char* name = switchName(command());
    dprintfx(D_DAEMON, "Turning %s %s.\n", name, value_ == 1 ? "on" : "off");
    tqwire::encode(*s);
    // Only the value 1 goes out as on; any other value goes out as 0. The element belongs to this
    // method, so it is released on the failure path as well as after sending.
    Element* el = Element::allocate_int(value_ == 1 ? 1 : 0);
    if (!tq_route_item(*s, el)) {
        dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
        tq_release_element(el);
        setStatus(0);
        return;
    }
    tq_release_element(el);
    if (!tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    int answer = 0;
    int ok = tqwire::routeInt(*s, answer);
    if (ok) tqwire::skipRecord(*s);
    // The integer's value is not examined. Having read one is what counts as success.
    setStatus(ok ? 1 : 0);
}

// The count starts at 3, so three failures are answered with RETRY, leaving 2, 1 and 0, and the
// fourth with GIVE_UP. That makes at most four attempts in all.
int BinaryControlCommand::reInit(int) {
    if (retries_ <= 0) return GIVE_UP;
    --retries_;
    return RETRY;
}

// ---- the master's forwarding -------------------------------------------------------------------

namespace {

void forward(Master& m, int receiver, OutboundTransAction* tx) { m.forwardToDaemon(receiver, tx); }

// daemonIn() hands back a counted reference, which must be dropped even though only the presence
// of the daemon matters. The answer is a snapshot: nothing keeps the daemon in its slot
// afterwards.
bool runs(Master& m, int kind) {
    DaemonProcess* d = m.daemonIn(kind);
    if (!d) return false;
    d->rel_ref(TQ_FUNC);
    return true;
}

} // namespace

// Takes over the request in every case: the hook, if set, receives it, a queue keeps it, or it is
// deleted here. Callers can therefore pass a fresh object and must not touch it afterwards.
void Master::forwardToDaemon(int receiver, OutboundTransAction* tx) {
    Master& m = *this;
    if (m.forwardHook) {
        m.forwardHook(receiver, tx);
        return;
    }
    MasterParams p = m.params();
    // Stays 0 for a receiver that the switch does not know, so such a request is deleted at the
    // end like one that its queue refused.
    int taken = 0;
    switch (receiver) {
        case TQ_DAEMON_CM: taken = m.queueNegotiator(tx); break;
        case TQ_DAEMON_REGMGR: taken = m.queueRegionalManager(tx); break;
        case TQ_DAEMON_RESMGR: taken = m.queueResourceManager(tx); break;
        case TQ_DAEMON_SCHEDD: {
            // The schedd takes its master's requests on its Unix socket, where
            // the kernel proves that root sent them.
            tx->setKinds(TQ_KIND_MASTER, TQ_KIND_SCHEDD);
            std::string comm = p.comm.empty() ? TQ_DEFAULT_COMM : p.comm;
            taken = m.queueUnix((comm + "/" + TQ_SCHEDD_UNIX_STREAM).c_str(), tx, TQ_SOCK_STREAM);
            break;
        }
        case TQ_DAEMON_STARTD: {
            tx->setKinds(TQ_KIND_MASTER, TQ_KIND_STARTD);
            const int port = TqNetProcess::resolvePort(p.startdPort, "StartdService", 9611, TQ_SOCK_STREAM);
            taken = m.queueTransaction(m.localName().c_str(), "StartdService", port, tx, TQ_SOCK_STREAM, 0);
            break;
        }
        default: break;
    }
    // A queue that took the request owns it and may already have run it, so only a refused one may
    // be deleted.
    if (!taken) delete tx;
}

// The startd's part goes to the central manager and the schedd's to the local schedd. The target
// is compared with whole values, not tested as bits: TQ_TARGET_BOTH (5) satisfies both conditions
// and can send two separate requests.
void Master::sendDrainCommand(int target) {
    if (hostNoStart()) return;
    if (target == TQ_TARGET_STARTD || target == TQ_TARGET_BOTH)
        forward(*this, TQ_DAEMON_CM, new MasterEmptyCommand(45));
    if ((target == TQ_TARGET_SCHEDD || target == TQ_TARGET_BOTH) && runs(*this, TQ_DAEMON_SCHEDD))
        forward(*this, TQ_DAEMON_SCHEDD, new MasterEmptyCommand(45));
}

// The startd's part is sent only if the configuration places a startd on this machine; the
// schedd's part needs a schedd that this master actually runs.
void Master::sendResumeCommand(int target) {
    if (hostNoStart()) return;
    if ((target == TQ_TARGET_STARTD || target == TQ_TARGET_BOTH) && params().startdRunsHere)
        forward(*this, TQ_DAEMON_CM, new MasterEmptyCommand(46));
    if ((target == TQ_TARGET_SCHEDD || target == TQ_TARGET_BOTH) && runs(*this, TQ_DAEMON_SCHEDD))
        forward(*this, TQ_DAEMON_SCHEDD, new MasterEmptyCommand(46));
}

void Master::sendFlushCommand() { forward(*this, TQ_DAEMON_CM, new MasterEmptyCommand(47)); }

void Master::sendSuspendCommand() {
    if (runs(*this, TQ_DAEMON_STARTD)) forward(*this, TQ_DAEMON_STARTD, new MasterEmptyCommand(48));
}

// Holds its own reference across the call, so the parameters outlive the forwarding even if the
// new request is deleted at once. Without a local startd nothing is sent.
void Master::sendAcctEventCommand(CtlParms* parms) {
    if (!parms) return;
    parms->get_ref(TQ_FUNC);
    if (runs(*this, TQ_DAEMON_STARTD)) forward(*this, TQ_DAEMON_STARTD, new MasterParmsCommand(61, parms));
    parms->rel_ref(TQ_FUNC);
}

namespace {

// Serves both class operations: code 85 drains, and any other code is worded as a resume in the
// log. Whatever branch is taken, the reference from the start is dropped at the end.
void sendClassCommand(Master& m, int code, int target, CtlParms* parms) {
    if (!parms) return;
    parms->get_ref(TQ_FUNC);
    const bool drain = code == 85;
    // Only the first argument is checked: no arguments at all, or an empty first one, means there
    // is no class to name and nothing is sent.
    if (parms->arguments.size() == 0 || parms->arguments[0].length() == 0) {
        dprintfx(D_ALWAYS,
                 drain ? "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n"
                       : "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
    } else if (target == TQ_TARGET_STARTD) {
        forward(m, TQ_DAEMON_CM, new MasterParmsCommand(code, parms));
    } else {
        dprintfx(D_DAEMON, drain ? "Unknown destination for the DRAINCLASS command \n"
                                 : "Unknown destination for the RESUMECLASS command \n");
    }
    parms->rel_ref(TQ_FUNC);
}

} // namespace

void Master::sendDrainClassCommand(int target, CtlParms* parms) { sendClassCommand(*this, 85, target, parms); }

void Master::sendResumeClassCommand(int target, CtlParms* parms) { sendClassCommand(*this, 86, target, parms); }

namespace {

// The switches of logs and save-logs go to the startd, the schedd, the
// central manager and the region manager that this master runs.
void sendLogSwitch(Master& m, int code, int on) {
    const int order[] = {TQ_DAEMON_STARTD, TQ_DAEMON_SCHEDD, TQ_DAEMON_CM, TQ_DAEMON_REGMGR};
    // Each daemon gets a request object of its own, since forwarding gives the object away.
    for (int kind : order)
        if (runs(m, kind)) forward(m, kind, new BinaryControlCommand(code, on));
}

} // namespace

// Passes the switch on first, then applies it to the master's own printer. Returns the state
// before the call, 1 for printing and 0 for disabled; with no printer it answers 1.
int Master::enableLogs(int on) {
    sendLogSwitch(*this, 111, on);
    Printer* p = Printer::defPrinter();
    if (!p) return 1;
    const bool printed = !p->printDisabled();
    if (printed && on == 0) {
        // The order differs in the two branches for the same reason: the farewell is logged before
        // printing stops, and the resume line after it has started, or neither would be printed.
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        p->disablePrint();
    } else if (!printed && on != 0) {
        p->enablePrint();
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return printed ? 1 : 0;
}

// The daemons are told even when the master has no configuration object; in that case only its own
// flag stays unchanged.
void Master::enableSavelogs(int on) {
    sendLogSwitch(*this, 112, on);
    if (!configObject()) return;
    dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
    saveLogs.store(on ? 1 : 0);
}

void Master::enableAccounting(int on) {
    if (runs(*this, TQ_DAEMON_SCHEDD)) forward(*this, TQ_DAEMON_SCHEDD, new BinaryControlCommand(113, on));
}

void Master::enableReservationAccounting(int on) {
    if (runs(*this, TQ_DAEMON_SCHEDD)) forward(*this, TQ_DAEMON_SCHEDD, new BinaryControlCommand(145, on));
}

// Dumps the master's own buffer first, then asks the daemons it runs to do the same. A failed or
// empty dump here is only logged and does not keep the daemons from being asked.
void Master::sendDumplogsCommand() {
    if (hostNoStart()) return;
    if (Printer* p = Printer::defPrinter()) {
        const int rc = p->dumpLogsToFile();
        if (rc == -3)
            dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", TQ_FUNC);
        else if (rc == -4)
            dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", TQ_FUNC);
        else if (rc != 0)
            dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", TQ_FUNC);
    }
    const int order[] = {TQ_DAEMON_CM, TQ_DAEMON_SCHEDD, TQ_DAEMON_STARTD, TQ_DAEMON_REGMGR, TQ_DAEMON_RESMGR};
    for (int kind : order)
        if (runs(*this, kind)) forward(*this, kind, new MasterEmptyCommand(170));
}

// Returns at once. Each call starts its own detached thread, and the threads run their
// reconfigurations one after another.
void Master::reconfigInBackground() {
    // Static, so the lambda can use it without a capture and it remains valid after this method
    // has returned.
    static const char* fn = TQ_FUNC;
    try {
        std::thread([this] {
            // Taken before the configuration semaphore and, being the first local, released after
            // it. A second reconfiguration thus waits here without touching the semaphore.
            std::lock_guard<std::mutex> one(reconfigLock_);
            SemaphoreConfig::global().pr(fn);
            reconfigCmd();
            SemaphoreConfig::global().v(fn);
        }).detach();
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "Cannot start new reconfiguration thread. rc = %d\n", -e.code().value());
    }
}
