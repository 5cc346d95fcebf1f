// The exchanges of the remote command requests: ScheddRemoteCmd (142) to an
// inbound schedd of another cluster, and the commands that an inbound
// schedd passes on to its central manager (38, 39, 40 and 35).  Each
// answers the waiting command once: with the outcome, or when it is given
// up.
#include <cerrno>

#include "schedd/requests/multicluster_outbound.h"
#include "schedd/requests/remote_cmds.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/job/ReturnData.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr uint64_t D_MC = 0x800000000ULL; // the "(QELMOR)" traces
constexpr uint64_t kCat = 0x83;
constexpr const char* kPrefix = "RemoteCmd: ";

std::string textOf(const string& s) { return std::string(s.c_str()); }

template <class... A>
std::string catalogued(int set, int number, const char* fmt, A... args) {
    string m;
    dprintfToBuf(m, kCat, set, number, fmt, args...);
    return textOf(m);
}

RemoteCmdParms* remoteOf(CmdParms* p) { return p ? p->remote() : nullptr; }
const char* remoteCluster(CmdParms* p) { return remoteOf(p) ? remoteOf(p)->remoteCluster.c_str() : ""; }

// The outbound schedd's own answer to its command (return type 1, data
// type 1, -9, -2).
void answerLocal(CmdParms* p, const std::string& text) {
    if (remoteOf(p)) TqNetProcess::sendCmdReturnData(remoteOf(p), 1, 1, -9, -2, string(text.c_str()));
}

// An inbound schedd's answer (return type 0, data type 1, code 135), which
// travels through the command's outbound schedd.
void answerRemote(CmdParms* p, int rc, const std::string& text) {
    if (remoteOf(p)) TqNetProcess::sendCmdReturnData(remoteOf(p), 0, 1, 135, rc, string(text.c_str()));
}

// Sends the parameters, ends the record and reads one int, skipping the rest
// of the answer's record.  0 done; 1 the parameters, 2 the end of the
// record, 3 the answer failed.
int exchange(TqStream& s, CmdParms* p, int* answer) {
    tqwire::encode(s);
    Element* e = p;
    if (!p || !tq_route_item(s, e)) return 1;
    if (!tqwire::endRecord(s)) return 2;
    tqwire::decode(s);
    *answer = -1;
    if (!tqwire::routeInt(s, *answer)) return 3;
    tqwire::skipRecord(s);
    return 0;
}

// What a request logs when a step of its exchange fails (the three steps of
// exchange() in order).
struct ExchangeFailures {
    const char* parms;
    const char* end;
    const char* answer;
};

// The exchange on the request's stream: false, with the failed step's line
// logged, when it failed (quietly without a stream or parameters).
bool exchanged(TqStream* s, CmdParms* p, int* answer, const ExchangeFailures& logs) {
    if (!s || !p) return false;
    const int failed = exchange(*s, p, answer);
    if (failed == 0) return true;
    dprintfx(D_ALWAYS, "%s", failed == 1 ? logs.parms : failed == 2 ? logs.end : logs.answer);
    return false;
}

// The central manager's answer to a user's command: the steps it told their
// schedds of (above 0), or why it did nothing.
std::string refusalOf(int answer) {
    switch (answer) {
        case 0: return "no job step of that name is known there";
        case -1: return "the user may not act on the job step";
        case -2: return "the command proves no user";
        case -3: return "the Schedd of the job step could not be told";
        default: return "it answered " + std::to_string(answer);
    }
}

} // namespace

void RemoteCmdOutboundTransaction::set_thread_control() { tqtrans::loseControl(); }
void UserCmdOutboundTransaction::set_thread_control() { tqtrans::loseControl(); }
void ModifyCmdOutboundTransaction::set_thread_control() { tqtrans::loseControl(); }
void CkptCmdOutboundTransaction::set_thread_control() { tqtrans::loseControl(); }

// ---- ScheddRemoteCmd (142) -------------------------------------------------------------

void RemoteCmdOutboundTransaction::do_command() {
    static const ExchangeFailures kFailures = {
        "(QELMOR)RemoteCmdOutbound::do_command: Cannot send CmdParms for RemoteCmd.\n",
        "(QELMOR)RemoteCmdOutbound: Error sending endofrecord.\n",
        "(QELMOR)RemoteCmdOutbound: Cannot receive acknowledgement. Will retry.\n"};
    int answer = -1;
    if (!exchanged(stream(), parms, &answer, kFailures)) {
        setStatus(0);
        return;
    }
    setStatus(1);
    if (answer == 0) return;
    // A refusal: the command hears it, and no other schedd is tried.
    dprintfx(D_ALWAYS,
             "(QELMOR) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound Schedd.\n",
             answer);
    std::string text;
    if (answer == 2) {
        TqMachine* m = target >= 0 && target < targets.size() ? targets[target] : nullptr;
        const std::string refusing = m ? m->name().c_str() : (queue() ? queue()->host().c_str() : "");
        text = catalogued(1, 133,
                          "%1$s: 7261-258 Remote Schedd %2$s is not configured as an inbound_hosts for this "
                          "cluster.\n",
                          "RemoteCmd", refusing.c_str());
    } else {
        text = catalogued(56, 26, "%s7288-851 An error occurred processing the remote command in this cluster.\n",
                          kPrefix);
    }
    dprintfx(D_ALWAYS, "(QELMOR) %s: %s", TQ_FUNC, text.c_str());
    answerLocal(parms, text);
}

int RemoteCmdOutboundTransaction::reInit(int) {
    if (++attempts <= limit) return RETRY;
    dprintfx(D_ALWAYS,
             "(QELMOR)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d times. Giving "
             "up.\n",
             attempts);
    // The next inbound schedd of the cluster, on its own queue, with a fresh
    // count.
    if (++target < targets.size() && targets[target]) {
        attempts = 0;
        if (RemoteJobOutboundTransaction::scheddQueue) {
            RemoteJobOutboundTransaction::scheddQueue(targets[target], this);
        } else {
            get_ref(nullptr);
            rel_ref(nullptr);
        }
        return LET_GO;
    }
    const std::string text = catalogued(
        56, 27, "%s7288-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n", kPrefix,
        remoteCluster(parms));
    dprintfx(D_ALWAYS, "(QELMOR) %s: %s", TQ_FUNC, text.c_str());
    answerLocal(parms, text);
    return GIVE_UP;
}

// ---- the user's commands to the central manager (38, 39, 40) ---------------------------

void UserCmdOutboundTransaction::do_command() {
    static const ExchangeFailures kFailures = {
        "(QELMOR)UserCmdOutbound: Cannot send parameters to CM.\n",
        "(QELMOR)UserCmdOutbound: Error sending endofrecord.\n",
        "(QELMOR)UserCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry. \n"};
    result = 0;
    int answer = -1;
    if (!exchanged(stream(), parms, &answer, kFailures)) {
        result = -1;
        setStatus(0);
        return;
    }
    setStatus(1);
    RemoteCmdParms* r = remoteOf(parms);
    dprintfx(D_MC, "(QELMOR) UserCmdOutboundTransaction::do_command: Received ack = %d.\n", answer);
    dprintfx(D_MC,
             "(QELMOR)UserCmdOutbound: SendReturnData to send return data to the local inboundSchedd. OrigHostName = "
             "%s, SocketPort = %d, clusterName = %s, transaction_rc = %d\n",
             r ? r->origHost.c_str() : "", r ? r->socketPort : -1, r ? r->origCluster.c_str() : "", result);
    // The central manager answers the number of job steps it acted on; 0 or
    // less is a refusal, which the user hears as an error.
    if (answer > 0) {
        const std::string text = catalogued(
            54, 13, "The remote command has been sent to the central manager in cluster %s.\n", remoteCluster(parms));
        dprintfx(D_MC, "(QELMOR) %s: %s", TQ_FUNC, text.c_str());
        answerRemote(parms, 1, text);
        return;
    }
    result = answer;
    char text[1024];
    snprintf(text, sizeof text, "%sThe central manager in cluster %s did not carry out the remote command: %s.\n",
             kPrefix, remoteCluster(parms), refusalOf(answer).c_str());
    dprintfx(D_ALWAYS, "(QELMOR) %s: %s", TQ_FUNC, text);
    answerRemote(parms, -9, text);
}

int UserCmdOutboundTransaction::reInit(int) {
    if (++attempts <= limit) return RETRY;
    dprintfx(D_ALWAYS, "(QELMOR)UserCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n", attempts);
    const std::string text = catalogued(
        56, 24, "%s7288-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
        kPrefix, remoteCluster(parms));
    dprintfx(D_ALWAYS, "(QELMOR) %s: %s", TQ_FUNC, text.c_str());
    answerRemote(parms, -9, text);
    return GIVE_UP;
}

// ---- the modify command to the central manager (35) ------------------------------------

namespace {

// One routed element that converts to a list; false when it cannot be read
// or is no list of that kind.
template <class T>
bool readList(TqStream& s, Vector<T>& out) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) {
        if (e) tq_release_element(e);
        return false;
    }
    SimpleVector<T> v(0, 5);
    const int ok = e->to_vector(v);
    tq_release_element(e);
    if (!ok) return false;
    out.clear();
    for (int i = 0; i < v.size(); ++i) out.insert(v[i]);
    return true;
}

} // namespace

void ModifyCmdOutboundTransaction::do_command() {
    static const ExchangeFailures kFailures = {
        "(QELMOR)ModifyCmdOutbound: Cannot send parameters to CM.\n",
        "(QELMOR)ModifyCmdOutbound: Error sending endofrecord.\n",
        "(QELMOR)ModifyCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry.\n"};
    TqStream* s = stream();
    result = 0;
    if (s && parms) dprintfx(D_MC, "(QELMOR)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
    int answer = -1;
    if (!exchanged(s, parms, &answer, kFailures)) {
        result = -1;
        setStatus(0);
        return;
    }
    dprintfx(D_MC, "(QELMOR) ModifyCmdOutbound::do_command: Received ack = %d.\n", answer);
    Vector<int> ints(0, 5);
    Vector<string> texts(0, 5), texts2(0, 5);
    if (answer != 0) {
        // The refusal's lists, in a record of their own: a central manager
        // of version 149 or below sends one list of texts, a later one two.
        result = -2;
        if (!readList(*s, ints) || !readList(*s, texts) || (remoteVersion() > 149 && !readList(*s, texts2))) {
            dprintfx(D_ALWAYS,
                     "(QELMOR)ModifyCmdOutbound: Cannot receive the lists of the central manager's answer.\n");
            result = -1;
            setStatus(0);
            return;
        }
        tqwire::skipRecord(*s);
    }
    setStatus(1);
    RemoteCmdParms* r = remoteOf(parms);
    auto* d = new ReturnData;
    d->flags = 1;
    d->returnCmdType = 0;
    d->code = 135;
    if (r) {
        d->destHost = r->origHost;
        d->socketPort = r->socketPort;
        d->origCluster = r->origCluster;
        d->relaySchedd = r->localOutboundSchedd;
    }
    if (answer == 0) {
        dprintfx(D_MC, "(QELMOR)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
        d->rc = 0;
        d->text = catalogued(54, 13, "The remote command has been sent to the central manager in cluster %s.\n",
                             remoteCluster(parms))
                      .c_str();
    } else {
        dprintfx(D_MC,
                 "(QELMOR)ModifyCmdOutbound: Received an ack Received an ack indicating an error from CM. "
                 "transaction_rc = %d\n",
                 result);
        d->rc = -2;
        d->dataType = 1;
        d->modifyInts = ints;
        d->modifyTexts = texts;
        d->modifyTexts2 = texts2;
    }
    // A command of this cluster is answered straight; one of another
    // cluster through its outbound schedd.
    if (d->origCluster.empty() || TqClusterSchedds::localName() == d->origCluster.c_str()) {
        d->origCluster = "";
        d->relaySchedd = "";
    }
    tqreturn::send(d);
}

int ModifyCmdOutboundTransaction::reInit(int) {
    if (++attempts <= limit) return RETRY;
    dprintfx(D_ALWAYS, "(QELMOR)ModifyCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n",
             attempts);
    const std::string text = catalogued(
        56, 24, "%s7288-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
        kPrefix, remoteCluster(parms));
    dprintfx(D_ALWAYS, "(QELMOR) %s: %s", TQ_FUNC, text.c_str());
    answerRemote(parms, -1, text);
    return GIVE_UP;
}

// ---- the checkpoint order to the job's schedd (94) ---------------------------------------

void CkptCmdOutboundTransaction::do_command() {
    TqStream* s = stream();
    result = 0;
    if (!s || !parms) {
        result = -1;
        setStatus(0);
        return;
    }
    const char* step = parms->stepId.c_str();
    dprintfx(D_MC, "(QELMOR)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n", step,
             "CkptParms");
    int answer = -1;
    const int failed = exchange(*s, parms, &answer);
    if (failed == 1) {
        dprintfx(D_ALWAYS, "(QELMOR)CkptCmdOutbound: %s Could not send ckpt parms for checkpoint order, errno=%d.\n",
                 step, errno);
    } else if (failed != 0) {
        dprintfx(D_ALWAYS,
                 "(QELMOR)CkptCmdOutbound: %s Could not receive ack after sending checkpoint order, errno=%d.\n", step,
                 errno);
    }
    if (failed != 0) {
        result = -1;
        setStatus(0);
        return;
    }
    setStatus(1);
    dprintfx(D_MC, "(QELMOR) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", answer);
    // The wait flag: the order names a port for its results.  A waiting
    // command hears from the checkpoint's updates (RemoteCkptUpdate), one
    // answer each; any other is answered now.
    const bool waits = remote_cmds::ckptWaits(parms);
    if (waits) return;
    RemoteCmdParms* r = remoteOf(parms);
    dprintfx(D_MC,
             "(QELMOR)CkptCmdOutboundTransaction: SendReturnData to send  return data to the local inboundSchedd. "
             "OrigHostName = %s, SocketPort = %d, cluster name = %s, transaction_return_code = %d\n",
             r ? r->origHost.c_str() : "", r ? r->socketPort : -1, r ? r->origCluster.c_str() : "", result);
    const std::string text =
        catalogued(54, 14, "The remote command has been sent to the Schedd in cluster %s.\n", remoteCluster(parms));
    dprintfx(D_MC, "(QELMOR) %s: %s", TQ_FUNC, text.c_str());
    answerRemote(parms, 0, text);
}

int CkptCmdOutboundTransaction::reInit(int) {
    const char* step = parms ? parms->stepId.c_str() : "";
    ++attempts;
    dprintfx(D_ALWAYS, "(QELMOR)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint request.\n", step);
    if (attempts <= limit) return RETRY;
    dprintfx(D_ALWAYS,
             "(QELMOR)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d times. Giving "
             "up.\n",
             step, attempts);
    result = -1;
    RemoteCmdParms* r = remoteOf(parms);
    const std::string text = catalogued(6, 14,
                                        "%1$s: 7261-839 Request to checkpoint job step %2$s failed because the "
                                        "checkpoint order cannot be sent to the %3$s on node %4$s.\n",
                                        "CkptCmd", step, "Schedd", r ? r->remoteInboundSchedd.c_str() : "");
    dprintfx(D_ALWAYS, "(QELMOR) %s: %s", TQ_FUNC, text.c_str());
    answerRemote(parms, -9, text);
    // The order never reached the job's schedd: no update will come.
    if (remote_cmds::ckptWaits(parms)) remote_cmds::forgetRelayedCkpt(r);
    return GIVE_UP;
}
