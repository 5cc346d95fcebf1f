/*
 * Answers queries that another cluster relays to this schedd and sends the results back to the
 * asking cluster's outbound schedd. dispatchRemoteQuery goes by the relay header's original
 * command: it answers at once, runs tqrq as a child, or queues a request to the central manager or
 * a schedd. Such a request sends the parameters on, gathers the records into a return-data object
 * and addresses it from the relay header. Its status stays 0 until an answer has gone out; reInit
 * then allows another attempt or sends a last answer with the failure. The static hooks of
 * RemoteQueryHost supply the queues and local data.
 */
#include "schedd/requests/remote_queries.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "config/ConfigStanzas.h"
#include "schedd/multicluster/MachineListFunctorSchedd.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/support/TalvoProcess.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/QueryReturnData.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"
#include "tq_build_info.h"

namespace {

constexpr uint64_t D_MC = 0x800000000ULL; // the multi-cluster traces
constexpr uint64_t kCat = 0x83;
constexpr int kSet = 56;
// The protocol version this schedd speaks, in its version text.
constexpr int kProtocolVersion = TQ_PROTOCOL_VERSION;

// The arguments go straight on to a printf-style call, so they must match fmt in order and type;
// strings are passed as c_str(), never as string objects.
template <class... A>
string catalogued(int number, const char* fmt, A... args) {
    string m;
    dprintfToBuf(m, kCat, kSet, number, fmt, args...);
    return m;
}

// The text is an argument and not the format, because it can hold names from the asking cluster,
// and a percent sign in one would be read as a conversion.
void logFailure(const char* operation, const string& text) {
    dprintfx(D_ALWAYS, "(QELMOR) %s: %s", operation, text.c_str());
}

// Null when there are no parameters or they carry no relay header. address, sendToAsker and
// makeQueryDebugHeader all accept that null.
RemoteCmdParms* relayOf(QueryParms* p) { return p ? p->remote() : nullptr; }

// The address of an answer: the waiting command's host and port.
void address(ReturnData* d, const RemoteCmdParms* r) {
    d->flags = 1;
    // Without a relay header there is no destination to fill in; sendToAsker then logs the record
    // instead of sending it.
    if (!r) return;
    d->destHost = r->origHost;
    d->socketPort = r->socketPort;
}

// Sends a record built here to the asking cluster's outbound schedd.
void sendToAsker(ReturnData* d, const RemoteCmdParms* r) {
    // Holds the record through the send. The callers here keep a reference of their own, so the
    // release below does not end the record under them.
    d->get_ref(TQ_FUNC);
    if (r)
        TqNetProcess::sendReturnData(d, r->origCluster, r->localOutboundSchedd);
    else
        dprintfx(D_ALWAYS, "(QELMOR) A remote query's answer has no relay header; not sent.\n");
    d->rel_ref(TQ_FUNC);
}

// Gives back one reference per record, the one that the hooks hand to their caller. Clearing the
// list keeps a second call from releasing them again.
void releaseContexts(std::vector<Context*>& v) {
    for (Context* c : v)
        if (c) c->rel_ref(TQ_FUNC);
    v.clear();
}

} // namespace

// ---- the daemon's side -------------------------------------------------------------

std::function<int(OutboundTransAction*)> RemoteQueryHost::queueNegotiator;
// The hooks are empty until they are set, and each use in this code tests for that: a query
// without a queue is not sent, and missing names, classes or descriptions come out empty.
std::function<int(Machine*, OutboundTransAction*)> RemoteQueryHost::queueToSchedd;
std::function<std::string()> RemoteQueryHost::centralManagerName;
std::function<std::vector<Context*>()> RemoteQueryHost::mclusterDescriptions;
std::function<std::vector<Context*>()> RemoteQueryHost::localClasses;
std::function<std::string()> RemoteQueryHost::binDirectory;
// In milliseconds, so two minutes. reset repeats the number, and the two must change together.
int RemoteQueryHost::listingTimeoutMs = 120000;
std::string RemoteQueryHost::listingUser;

void RemoteQueryHost::reset() {
    queueNegotiator = nullptr;
    queueToSchedd = nullptr;
    centralManagerName = nullptr;
    mclusterDescriptions = nullptr;
    localClasses = nullptr;
    binDirectory = nullptr;
    listingTimeoutMs = 120000;
    listingUser.clear();
}

namespace {

// Hands a request to a queue; without one it is released (not sent).
int queueOn(const std::function<int(OutboundTransAction*)>& q, OutboundTransAction* tx) {
    if (q) return q(tx);
    dprintfx(D_ALWAYS, "(QELMOR) %s: no queue for transaction %d; the query is not sent.\n", TQ_FUNC, tx->command());
    // A new request has no holder yet. Taking one reference and giving it back brings the count to
    // zero, which destroys the request.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 0;
}

// This hook needs the machine as well, hence its different type. Without it, queueOn is called
// with no queue so that the request is logged and released in one place.
int queueOnSchedd(Machine* m, OutboundTransAction* tx) {
    if (RemoteQueryHost::queueToSchedd) return RemoteQueryHost::queueToSchedd(m, tx);
    return queueOn(nullptr, tx);
}

// Null before the process object exists. dispatchRemoteQuery then leaves the inbound schedd's name
// as it came, and a status query that names no host gets the answer for an unknown host, -3.
Machine* ownMachine() {
    TqNetProcess* p = TqNetProcess::theTqNetProcess;
    return p ? p->localMachine() : nullptr;
}

} // namespace

// Shows the query's way as a trace prefix: host h1 of alpha asking beta gives
// [h1]->[alpha:s1]->[beta:s2], and a destination host adds ->[h2]. Without a relay header the
// result is empty.
string makeQueryDebugHeader(const RemoteCmdParms* r) {
    string h;
    if (!r) return h;
    if (r->destHost.empty())
        dprintfToBuf(h, 3, "[%s]->[%s:%s]->[%s:%s]", r->origHost.c_str(), r->origCluster.c_str(),
                     r->localOutboundSchedd.c_str(), r->remoteCluster.c_str(), r->remoteInboundSchedd.c_str());
    else
        dprintfToBuf(h, 3, "[%s]->[%s:%s]->[%s:%s]->[%s]", r->origHost.c_str(), r->origCluster.c_str(),
                     r->localOutboundSchedd.c_str(), r->remoteCluster.c_str(), r->remoteInboundSchedd.c_str(),
                     r->destHost.c_str());
    return h;
}

// ---- the step listing (tqrq -s) ------------------------------------------------------

bool tqqsNameValid(const std::string& name) {
    // host.job or host.job.step: a host name (letters, digits, '-', '_'
    // and dots), never starting with '-' (no option reaches tqrq).
    if (name.empty() || name.size() > 1024 || name[0] == '-' || name[0] == '.') return false;
    // A name such as a1.7.0 passes whole, while a1;x stops at the semicolon. The character is
    // unsigned because isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// Returns 0 once the child has run, whatever its exit code and even after a timeout; 1 when it
// could not be started, 2 for a bad name and -1 when the binary cannot be used. Text is appended
// to output in each of these cases, failures included, and the caller sends it to the asker
// together with the number.
int tqqsProcess(const std::vector<std::string>& names, const string& cluster, string& output) {
    std::string list;
    for (const std::string& n : names) list += n + " ";
    dprintfx(D_MC, "(QELMOR) tqqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n", cluster.c_str(),
             list.c_str());
    const std::string bin = RemoteQueryHost::binDirectory ? RemoteQueryHost::binDirectory() : std::string();
    const std::string program = bin + "/tqrq";
    // This line is for the log and the messages. The child gets the argument list built further
    // down, so the spaces that join the names here have no effect on it.
    std::string line = program + " -s " + list;
    // Every name is checked before anything runs: a name the asking cluster
    // sent is never an option or a word of a shell line.
    for (const std::string& n : names) {
        // One name that fails ends the whole request with 2; the valid names before it are not
        // listed either.
        if (tqqsNameValid(n)) continue;
        string m = catalogued(8,
                              "%1$s7288-833 The ArgList creation returned the error %2$d while creating the "
                              "argument list to process the remote tqrq command: %3$s. The tqrq -s command failed "
                              "for the remote node in cluster %4$s.\n",
                              "tqrq: ", 2, line.c_str(), cluster.c_str());
        output += m;
        logFailure(TQ_FUNC, m);
        return 2;
    }
    // Existence is tested first, so that a missing binary is reported as missing and not as a lack
    // of permission. The first test that fails decides the error in the message.
    for (int mode : {F_OK, R_OK, X_OK}) {
        if (::access(program.c_str(), mode) == 0) continue;
        // Saved at once, because the calls that build the message may change errno.
        const int err = errno;
        char buf[128];
        // This form of strerror_r returns the address of the text, which need not be in buf; the
        // returned pointer is therefore the one to print.
        const char* why = strerror_r(err, buf, sizeof buf);
        string m = catalogued(9,
                              "%1$s7288-834 The Schedd cannot access the Talvoren tqrq binary %2$s. The tqrq -s "
                              "command failed for the remote node in cluster %3$s, errno=%4$d [%5$s].\n",
                              "", program.c_str(), cluster.c_str(), err, why ? why : "");
        output += m;
        logFailure(TQ_FUNC, m);
        return -1;
    }
    dprintfx(D_MC, "(QELMOR) tqqsProcess: Invoking tqrq as a child process: %s\n", line.c_str());
    AdminExit::Request req;
    req.path = program;
    // Each name is an argument of its own behind the "--", and with throughShell off no shell
    // splits or expands it.
    req.argv = {program, "-s", "--"};
    req.argv.insert(req.argv.end(), names.begin(), names.end());
    req.throughShell = false;
    req.timeoutMs = RemoteQueryHost::listingTimeoutMs;
    req.limit = kTqqsOutputLimit + 1; // one more: a listing that was cut shows
    req.user = RemoteQueryHost::listingUser;
    AdminExit::Result r = AdminExit::run(req);
    if (r.start != 0) {
        string m = catalogued(10,
                              "%1$s7288-835 %2$s was requested on cluster %3$s, but an error occurred invoking the "
                              "tqrq binary.\n",
                              "", line.c_str(), cluster.c_str());
        output += m;
        logFailure(TQ_FUNC, m);
        return 1;
    }
    // Standard output, then standard error; both together within the cap.
    std::string text = r.out;
    // Error output fills only the room that standard output leaves. With a cap of L, L-10 bytes of
    // output and 30 of errors, 10 error bytes are taken and the text is exactly L long.
    if (text.size() < kTqqsOutputLimit) text += r.err.substr(0, kTqqsOutputLimit - text.size());
    // Judged by the full sizes, because the joined text is already clipped: in the example above
    // the sum is L+20, so the listing counts as cut although the text is L long.
    const bool cut = r.out.size() + r.err.size() > kTqqsOutputLimit;
    if (text.size() > kTqqsOutputLimit) text.resize(kTqqsOutputLimit);
    output += text.c_str();
    if (cut) output += "\n(the listing was cut at 1 MiB)\n";
    // What the child wrote before it was stopped stays in the output, with this note behind it,
    // and the result is still 0. The default limit prints as 120 seconds.
    if (r.timedOut) {
        string m;
        dprintfToBuf(m, 3, "tqrq -s did not end within %d seconds on cluster %s and was stopped.\n",
                     RemoteQueryHost::listingTimeoutMs / 1000, cluster.c_str());
        output += m;
        logFailure(TQ_FUNC, m);
    }
    // Takes the wait status apart: the low seven bits are the signal, 0x80 is the core dump flag
    // and the next byte is the exit code, so 0x0200 reads as retcode 2.
    dprintfx(D_MC, "(QELMOR) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n", line.c_str(),
             r.status & 0x7f, r.status & 0x80, (r.status >> 8) & 0xff);
    return 0;
}

// ---- QueryMClusterCmd (141) ----------------------------------------------------------

namespace {
// What this schedd answers for the multi-cluster status: the descriptions
// (one reference each for the caller) and the version text.
std::vector<Context*> mclusterStatus(string& version) {
    // The version text is filled in even when there are no descriptions; both users of it then
    // keep it out of the answer.
    dprintfToBuf(version, 3, "%1$s  %2$s  %3$s  %4$s  %5$d\n", TQ_RELEASE, TQ_BUILD_LEVEL, TQ_BUILD_DATE,
                 TQ_BUILD_SYSTEM, kProtocolVersion);
    if (RemoteQueryHost::mclusterDescriptions) return RemoteQueryHost::mclusterDescriptions();
    return {};
}
} // namespace

// Writes the count in a record of its own, then the descriptions and the version text in a second
// record. QueryMClusterCmdOutboundTransaction::readAnswer reads in this same order, so a change
// here needs the same change there.
void queryMClusterCommand(TqStream& s, int askerVersion) {
    string version;
    std::vector<Context*> descriptions = mclusterStatus(version);
    int count = static_cast<int>(descriptions.size());
    tqwire::encode(s);
    if (!tqwire::routeInt(s, count) || !tqwire::endRecord(s)) {
        dprintfx(D_ALWAYS, "RES: ZmDaemon::queryMCLusterCommand: Error sending ack\n");
    } else if (count > 0) {
        for (Context* c : descriptions) {
            Element* e = c;
            tq_route_item(s, e);
        }
        // An asker at version 131 or below does not expect this item. It sits inside the branch
        // for a positive count, so an empty answer carries no version for anyone.
        if (askerVersion > 131 && !tq_route_item(s, version))
            dprintfx(D_ALWAYS, "(QELMOR)%s:  Error sending Schedd version \n", TQ_FUNC);
    }
    // Reached after a failed acknowledgement too, so that the second record is closed and the
    // descriptions are released on each path.
    tqwire::endRecord(s);
    releaseContexts(descriptions);
}

int QueryMClusterCmdInboundTransaction::commandFilter() {
    // A schedd of this cluster proves itself with the cluster key, one of a
    // configured remote cluster on the SSL port.
    TqStream* s = stream();
    const bool ssl = s && s->connectionKind() == FileDesc::KIND_SSL;
    // A refusal by this rule is not the end: control falls through to the rule for this cluster's
    // own machines, whose result then decides. Zero admits the request.
    if (ssl && scheddSenderAdmitted(scheddHost<ScheddSenderRuleHost>(*this), ScheddSender::RemoteSchedd, peer(),
                                    routeFlag(), true))
        return 0;
    return scheddFilter(*this, ScheddSender::ClusterMachine);
}

void QueryMClusterCmdInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "@@@ QueryMClusterCmd\n");
    TqStream* s = stream();
    if (!s) return;
    // The request is read to its end before queryMClusterCommand turns the stream round to write.
    tqwire::skipRecord(*s); // the asker's parameters are not read
    // An unknown peer counts as version 0, which is below the bound, so it is sent no version
    // text.
    queryMClusterCommand(*s, peer() ? remoteVersion() : 0);
}

// ---- the dispatch --------------------------------------------------------------------

void dispatchRemoteQuery(QueryParms* parms, const std::function<int(CmdParms*)>& listMapper) {
    // Takes ownership of parms: each way out either deletes them or hands them to a new request.
    // The relay header r lies inside parms, so it must not be used after either of these.
    RemoteCmdParms* r = relayOf(parms);
    if (!parms || !r) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: a remote query without its relay header is dropped.\n", TQ_FUNC);
        delete parms;
        return;
    }
    const int code = r->origCmd;
    // Only the jobs query goes through the mapper. A nonzero result ends the dispatch here, and no
    // answer is sent from this function.
    if (code == 31 && listMapper && listMapper(parms) != 0) {
        delete parms;
        return;
    }
    Machine* self = ownMachine();
    // Done before the trace header is built and before any request is queued, so that both the log
    // and the forwarded parameters name this schedd.
    if (self) r->remoteInboundSchedd = self->name();
    const string header = makeQueryDebugHeader(r);
    switch (code) {
        case 32:
            dprintfx(D_MC,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryMachinesCmd: Sending "
                     "QueryMachinesCmdOutboundTransaction to CM for status request.\n",
                     header.c_str());
            // The new request holds the parameters from here on. queueOn may release it before it
            // returns, so nothing of the query is touched afterwards.
            queueOn(RemoteQueryHost::queueNegotiator, new QueryMachinesCmdOutboundTransaction(parms));
            return;
        case 18:
            dprintfx(D_MC,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryClustersCmd: Sending "
                     "QueryClustersCmdOutboundTransaction to CM for status request.\n",
                     header.c_str());
            queueOn(RemoteQueryHost::queueNegotiator, new QueryClustersCmdOutboundTransaction(parms));
            return;
        case 119:
            dprintfx(D_MC,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryClassesCmd: Sending "
                     "QueryClassesCmdOutboundTransaction to CM.\n",
                     header.c_str());
            queueOn(RemoteQueryHost::queueNegotiator, new QueryClassesCmdOutboundTransaction(parms));
            return;
        case 141: {
            // A query that names no host is meant for this schedd. A named host is looked up, and
            // one that is not found is answered with -3 and a text, so that the waiting command
            // hears of it.
            Machine* target = r->destHost.empty() ? self : Machine::find_machine(r->destHost.c_str(), 0);
            if (!target) {
                auto* d = new QMclusterReturnData;
                d->get_ref(TQ_FUNC);
                string m;
                dprintfToBuf(m, 2,
                             "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host %s could not be found "
                             "in cluster %s.\n",
                             header.c_str(), r->destHost.c_str(), r->remoteCluster.c_str());
                dprintfx(D_ALWAYS, "%s", m.c_str());
                address(d, r);
                d->rc = -3;
                d->text += m;
                sendToAsker(d, r);
                d->rel_ref(TQ_FUNC);
                delete parms;
                return;
            }
            if (target == self) {
                // This schedd answers itself at once: a request to its own
                // port would wait for the control that its exchange holds.
                dprintfx(D_MC, "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: answered by this Schedd.\n",
                         header.c_str());
                auto* d = new QMclusterReturnData;
                d->get_ref(TQ_FUNC);
                std::vector<Context*> descriptions = mclusterStatus(d->version);
                // The references from mclusterStatus are given back right after this loop, so the
                // answer has to hold the records in its own right.
                for (Context* c : descriptions) QueryReturnData::add(d->mclusters, c);
                releaseContexts(descriptions);
                // Matches the answer over a connection, where a count of 0 brings no version text.
                if (d->mclusters.empty()) d->version.clear();
                address(d, r);
                d->rc = 0;
                sendToAsker(d, r);
                d->rel_ref(TQ_FUNC);
                delete parms;
                return;
            }
            dprintfx(D_MC,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Sending "
                     "QueryMClusterCmdOutboundTransaction to Schedd for status request.\n",
                     header.c_str());
            auto* tx = new QueryMClusterCmdOutboundTransaction(parms);
            // Must be set before the request is queued: its readAnswer asks the target's version
            // to know whether a version text follows.
            tx->target = target;
            queueOnSchedd(target, tx);
            return;
        }
        case 31: {
            // This flag asks for the text listing of tqrq -s instead of job records; step names
            // come first in the list, then job names.
            if (parms->queryFlags & 0x1000) {
                std::vector<std::string> names;
                std::string list;
                for (int i = 0; i < parms->stepIds.size(); ++i) names.emplace_back(parms->stepIds[i].c_str());
                for (int i = 0; i < parms->jobIds.size(); ++i) names.emplace_back(parms->jobIds[i].c_str());
                for (const std::string& n : names) list += n + " ";
                dprintfx(D_MC, "(QELMOR) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: tqrq -s %s\n",
                         header.c_str(), list.c_str());
                string output;
                // Runs in place and waits for the child, by default for up to two minutes, so the
                // dispatch does not return before the listing is done.
                const int rc = tqqsProcess(names, r->remoteCluster, output);
                dprintfx(D_MC,
                         "(QELMOR)ScheddRemoteCmdInboundTransaction::QueryJobsCmd: send tqrq -s output to the local "
                         "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                         r->origHost.c_str(), r->socketPort, r->origCluster.c_str());
                // Sent for every result. A bad name or a missing tqrq reaches the asker as a
                // nonzero rc with its message as the output.
                TqNetProcess::sendCmdReturnData(r, 0, 1, 135, rc, output);
                delete parms;
                return;
            }
            auto* tx = new QueryRemoteJobOutboundTransaction(parms);
            if (!r->destHost.empty()) {
                Machine* m = Machine::get_machine(r->destHost.c_str());
                dprintfx(D_MC,
                         "(QELMOR) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                         "QueryRemoteJobOutboundTransaction to Schedd on %s.\n",
                         header.c_str(), m ? m->name().c_str() : r->destHost.c_str());
                queueOnSchedd(m, tx);
            } else {
                dprintfx(D_MC,
                         "(QELMOR) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                         "QueryRemoteJobOutboundTransaction to CM.\n",
                         header.c_str());
                queueOn(RemoteQueryHost::queueNegotiator, tx);
            }
            return;
        }
        default:
            // An unknown command is traced and dropped; no answer goes to the asker.
            dprintfx(D_MC, "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd.\n",
                     header.c_str());
            delete parms;
            return;
    }
}

// ---- the query requests --------------------------------------------------------------

void MClusterQueryOutboundTransaction::fail(const string& text, bool keep) {
    // Kept messages add up over the attempts and are not cleared between them, so an answer that
    // succeeds on the second attempt still tells the asker why the first one failed.
    logFailure(TQ_FUNC, text);
    if (keep) messages += text;
}

void MClusterQueryOutboundTransaction::sendAnswer(ReturnData* answer) {
    RemoteCmdParms* r = relayOf(parms);
    address(answer, r);
    answer->rc = rc;
    answer->text += messages;
    sendToAsker(answer, r);
}

// One attempt, the same for all four kinds of query: send the parameters, then let the subclass
// read and forward the answer. The status is put to 0 first and to 1 only when readAnswer returns
// true, which it does after the answer has gone out; every early return therefore leaves the
// request open to reInit.
void MClusterQueryOutboundTransaction::do_command() {
    tq_register_config_records(); // the answers hold configuration records
    // Cleared for each attempt, so that a -5 from an earlier one does not mark a later good answer
    // as failed.
    rc = 0;
    const string header = makeQueryDebugHeader(relayOf(parms));
    const string prefix = header + ": ";
    TqStream* s = stream();
    setStatus(0);
    if (!s || !parms) return;
    tqwire::encode(*s);
    Element* e = parms;
    if (!tq_route_item(*s, e)) {
        fail(catalogued(28, "%s7288-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n",
                        prefix.c_str(), targetWord()));
        return;
    }
    if (!tqwire::endRecord(*s)) {
        // The clusters query logs this one without keeping it.
        fail(catalogued(29, "%s7288-854 An error occurred sending endofrecord. Will Retry.\n", prefix.c_str()),
             command() != 18);
        return;
    }
    // The stream was set to write for the parameters and must be turned round before the answer is
    // read.
    tqwire::decode(*s);
    if (readAnswer(*s, prefix)) setStatus(1);
}

int MClusterQueryOutboundTransaction::reInit(int failure) {
    const string header = makeQueryDebugHeader(relayOf(parms));
    // An attempt whose connection could not be made never ran: its
    // parameters were not sent either, and the asker hears so.
    if (failure == FAIL_CONNECT)
        fail(catalogued(28, "%s7288-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n",
                        (header + ": ").c_str(), targetWord()));
    // The limit counts the repeats and not the attempts: with a limit of 2 the first and second
    // failures return RETRY, and the third gives up and reports 3 times.
    if (++attempts <= limit) return RETRY;
    string text = catalogued(33,
                             "%s7288-858 The remote Schedd tried to send the remote request to the %s %d times. "
                             "Giving up.\n",
                             (header + ": ").c_str(), targetWord(), attempts);
    logFailure(TQ_FUNC, text);
    giveUp(text);
    return GIVE_UP;
}

void MClusterQueryOutboundTransaction::giveUp(const string& text) {
    // A failure to connect or to send the parameters sets no rc. The -9 keeps the asker from
    // taking such an end for success, while a -5 from reading stays as it is.
    if (rc == 0) rc = -9;
    messages += text;
    // The subclass supplies the type of record, so the asker gets the same kind it would get on
    // success, only without contents.
    ReturnData* d = emptyAnswer();
    d->get_ref(TQ_FUNC);
    sendAnswer(d);
    d->rel_ref(TQ_FUNC);
}

namespace {

// Reads routed records up to the integer element that ends the answer;
// `take` gets each record.  False on a decoding failure.
// The rest of an answer that is complete: a failed skip is logged, and the
// attempt still counts as done (its answer goes out; another attempt would
// answer the command a second time).
void skipAfterAnswer(TqStream& s) {
    if (!tqwire::skipRecord(s))
        dprintfx(D_ALWAYS, "(QELMOR) The end of a remote query's answer could not be read; the answer is sent.\n");
}

template <class F>
bool readRecordsToInt(TqStream& s, F take) {
    // The sender gives no count: the loop ends at the first integer, whose value is not used, or
    // at a record that cannot be decoded. A null record counts as a failure as well.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            tq_release_element(e);
            return false;
        }
        if (e->type() == TQ_ELEM_INT) {
            tq_release_element(e);
            return true;
        }
        if (e->type() == TQ_ELEM_CONTEXT) {
            auto* c = static_cast<Context*>(e);
            // A decoded record has no holder yet. This reference carries it through take, and the
            // release frees it unless take has put it into an answer.
            c->get_ref(TQ_FUNC);
            take(c);
            c->rel_ref(TQ_FUNC);
        } else {
            // Other element types are skipped without ending the answer.
            tq_release_element(e);
        }
    }
}

} // namespace

ReturnData* QueryMachinesCmdOutboundTransaction::emptyAnswer() { return new QmachineReturnData; }
ReturnData* QueryClustersCmdOutboundTransaction::emptyAnswer() { return new QclusterReturnData; }
ReturnData* QueryClassesCmdOutboundTransaction::emptyAnswer() { return new QclassReturnData; }
ReturnData* QueryMClusterCmdOutboundTransaction::emptyAnswer() { return new QMclusterReturnData; }

bool MClusterQueryOutboundTransaction::sendRecords(TqStream& s, const string& prefix, const char* item, ReturnData* d,
                                                   const std::function<void(Context*)>& take) {
    // This reference makes the function the holder of the answer. When reading fails, the release
    // drops the records read so far, and the next attempt begins with a new object.
    d->get_ref(TQ_FUNC);
    if (!readRecordsToInt(s, take)) {
        fail(catalogued(34, "%s7288-859 The %s route from the %s failed. Will retry.\n", prefix.c_str(), item,
                        "central manager"));
        // Set so that giveUp reports a failed read, -5, and not the -9 for an attempt that never
        // got that far.
        rc = -5;
        d->rel_ref(TQ_FUNC);
        return false;
    }
    skipAfterAnswer(s);
    sendAnswer(d);
    d->rel_ref(TQ_FUNC);
    return true;
}

bool QueryMachinesCmdOutboundTransaction::readAnswer(TqStream& s, const string& prefix) {
    dprintfx(D_MC, "(QELMOR)QueryMachinesCmdOutboundTransaction::do_command: Sending query machines request to CM.\n");
    auto* d = new QmachineReturnData;
    return sendRecords(s, prefix, "Machine", d, [d](Context* c) {
        auto* group = dynamic_cast<TqMachineGroup*>(c);
        if (!group) return; // plain machines are not listed
        QueryReturnData::add(d->groups, c);
        // The members as the machine-group walk gives them (machine records
        // made from the group's member stanzas, in member order); the answer
        // carries each one's stanza, as the central manager sent it.
        std::vector<TqMachine*> members;
        MachineListFunctorSchedd collect(members);
        // The group has just been read from the stream and only this request knows it, so the walk
        // needs no lock.
        group->traverseMemberMachines(collect, TqMachineGroup::NO_LOCK);
        for (TqMachine* m : members)
            if (TqStanza* st = group->findMember(TQ_STANZA_MACHINE, m->name().c_str()))
                QueryReturnData::add(d->machines, st);
        // Comes after the loop because the loop still reads the names of these machine records.
        releaseMachineList(members);
    });
}

bool QueryClustersCmdOutboundTransaction::readAnswer(TqStream& s, const string& prefix) {
    auto* d = new QclusterReturnData;
    // The lambda refers to this string instead of copying it. That holds because sendRecords calls
    // the lambda only before it returns.
    const std::string cm = RemoteQueryHost::centralManagerName ? RemoteQueryHost::centralManagerName() : "";
    return sendRecords(s, prefix, "Cluster", d, [d, &cm](Context* c) {
        // The type is checked before the cast, since other kinds of record may come in the same
        // answer. Without the hook the value set is empty.
        if (c->sub_type() == TQ_STANZA_CLUSTER) static_cast<TqStanza*>(c)->set("CENTRAL_MANAGER", cm);
        QueryReturnData::add(d->clusters, c);
    });
}

bool QueryClassesCmdOutboundTransaction::readAnswer(TqStream& s, const string& prefix) {
    dprintfx(D_MC, "(QELMOR)QueryClassesCmdOutboundTransaction::do_command: Sending query classes request to CM.\n");
    auto* d = new QclassReturnData;
    d->get_ref(TQ_FUNC);
    // The table follows the order in which the four lists arrive; moving a row would read one list
    // into another's place. The name serves only the failure message.
    struct Item {
        const char* name;
        GenericVector* v;
    } items[] = {{"classNames", &d->classNames},
                 {"maximumSlots", &d->maximumSlots},
                 {"freeSlots", &d->freeSlots},
                 {"classConstraints", &d->classConstraints}};
    for (const Item& it : items) {
        if (tq_route_item(s, *it.v)) continue;
        fail(catalogued(34, "%s7288-859 The %s route from the %s failed. Will retry.\n", prefix.c_str(), it.name,
                        "central manager"));
        rc = -5;
        d->rel_ref(TQ_FUNC);
        return false;
    }
    tqwire::skipRecord(s);
    if (RemoteQueryHost::localClasses) {
        std::vector<Context*> classes = RemoteQueryHost::localClasses();
        for (Context* c : classes) {
            // Names are taken from class records alone, while every record of the hook goes into
            // localClasses.
            if (c->sub_type() == TQ_STANZA_CLASS)
                d->localClassNames.insert(string(static_cast<TqStanza*>(c)->name().c_str()));
            QueryReturnData::add(d->localClasses, c);
        }
        releaseContexts(classes);
    }
    sendAnswer(d);
    d->rel_ref(TQ_FUNC);
    return true;
}

// Replaces the common ending: the messages go out as the output of a command and not in a typed,
// empty record.
void QueryClassesCmdOutboundTransaction::giveUp(const string& text) {
    messages += text;
    TqNetProcess::sendCmdReturnData(relayOf(parms), 0, 1, 135, rc, messages);
}

bool QueryMClusterCmdOutboundTransaction::readAnswer(TqStream& s, const string& prefix) {
    dprintfx(D_MC,
             "(QELMOR)QueryMClusterCmdOutboundTransaction::do_command: Sending query mcluster request to Schedd.\n");
    int count = 0;
    // The count stands in a record of its own, and the skip leads to the record with the
    // descriptions. A failure here leaves rc at 0, which giveUp turns into -9.
    if (!tqwire::routeInt(s, count) || !tqwire::skipRecord(s)) {
        fail(catalogued(30,
                        "%s7288-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will "
                        "Retry.\n",
                        prefix.c_str()));
        return false;
    }
    auto* d = new QMclusterReturnData;
    d->get_ref(TQ_FUNC);
    // A negative count is an answer and not a reason to retry: the loop below does not run, no
    // version is read, and the asker gets an empty list with -5 and this message.
    if (count < 0) {
        rc = -5;
        fail(catalogued(31,
                        "%s7288-856 A bad ack (<0) was received while reading the MCluster objects from the "
                        "Schedd.\n",
                        prefix.c_str()));
    } else if (count > TQ_MAX_LIST_RECORDS) {
        rc = -5;
        fail(catalogued(34, "%s7288-859 The %s route from the %s failed. Will retry.\n", prefix.c_str(), "TqMCluster",
                        "Schedd"));
        d->rel_ref(TQ_FUNC);
        return false;
    }
    // The count was checked against TQ_MAX_LIST_RECORDS beforehand, so a number from the stream
    // cannot make this loop run without bound. One element of another type discards the whole
    // attempt.
    for (int i = 0; i < count; ++i) {
        Element* e = nullptr;
        const bool ok =
            Element::route_decode(s, e) && e && e->type() == TQ_ELEM_CONTEXT && e->sub_type() == TQ_STANZA_MCLUSTER;
        if (!ok) {
            tq_release_element(e);
            rc = -5;
            fail(catalogued(34, "%s7288-859 The %s route from the %s failed. Will retry.\n", prefix.c_str(),
                            "TqMCluster", "Schedd"));
            d->rel_ref(TQ_FUNC);
            return false;
        }
        QueryReturnData::add(d->mclusters, static_cast<Context*>(e));
    }
    // Reads the version under the same conditions as the sender writes it, a positive count and a
    // version above 131. A text that is missing is only logged, and the descriptions are still
    // sent.
    if (count > 0 && target && target->getLastKnownVersion() > 131) {
        if (!tq_route_item(s, d->version) || d->version.empty())
            dprintfx(D_ALWAYS, "(QELMOR)%s:  Error receiving version\n", TQ_FUNC);
    }
    skipAfterAnswer(s);
    sendAnswer(d);
    d->rel_ref(TQ_FUNC);
    return true;
}

// ---- the jobs query (31) -------------------------------------------------------------

void QueryRemoteJobOutboundTransaction::do_command() {
    rc = 0;
    TqStream* s = stream();
    setStatus(0);
    if (!s || !parms) return;
    const char* fn = "QueryRemoteJobOutboundTransaction::do_command";
    dprintfx(D_MC, "(QELMOR) %s: Sending remote query job request to CM or Schedd.\n", fn);
    tqwire::encode(*s);
    Element* e = parms;
    // Unlike the other queries, this one keeps no messages for the asker: a failed attempt is
    // logged here and shows only as the -5 in rc.
    if (!tq_route_item(*s, e) || !tqwire::endRecord(*s)) {
        rc = -5;
        dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot send cmdparm to CM or Schedd.\n", fn);
        return;
    }
    tqwire::decode(*s);
    auto* d = new QJobReturnData;
    d->get_ref(TQ_FUNC);
    const bool ok = readRecordsToInt(*s, [&](Context* c) {
        // Records that are not jobs are passed over; readRecordsToInt releases them.
        if (c->sub_type() != TQ_TYPE_JOB) return;
        QueryReturnData::add(d->jobs, c);
        dprintfx(D_MC, "(QELMOR) %s: Received Job %s.\n", fn, static_cast<Job*>(c)->id().c_str());
    });
    if (!ok) {
        rc = -5;
        dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot receive data from CM or Schedd.\n", fn);
        d->rel_ref(TQ_FUNC);
        return;
    }
    tqwire::skipRecord(*s);
    RemoteCmdParms* r = relayOf(parms);
    address(d, r);
    d->rc = rc;
    d->code = r ? r->origCmd : 31;
    sendToAsker(d, r);
    d->rel_ref(TQ_FUNC);
    // Set last, after the answer has been handed over. Setting it earlier could end the request
    // with nothing sent.
    setStatus(1);
}

int QueryRemoteJobOutboundTransaction::reInit(int failure) {
    if (failure == FAIL_CONNECT) {
        // do_command did not run in an attempt that failed to connect, so the code it would have
        // set is set here; the final answer then does not go out with 0.
        rc = -5;
        dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot send cmdparm to CM or Schedd.\n", TQ_FUNC);
    }
    if (++attempts <= limit) return RETRY;
    RemoteCmdParms* r = relayOf(parms);
    const string header = makeQueryDebugHeader(r);
    string text = catalogued(33,
                             "%s7288-858 The remote Schedd tried to send the remote request to the %s %d times. "
                             "Giving up.\n",
                             (header + ": ").c_str(), "Schedd or CM", attempts);
    logFailure(TQ_FUNC, text);
    auto* d = new QJobReturnData;
    d->get_ref(TQ_FUNC);
    address(d, r);
    // The last attempt's code goes with the give-up text alone, in an answer without jobs, so that
    // the waiting command ends.
    d->rc = rc;
    d->text = text;
    sendToAsker(d, r);
    d->rel_ref(TQ_FUNC);
    return GIVE_UP;
}
