/*
 * Plays three daemons that talk to a schedd: a central manager, a resource manager and a master,
 * each a PeerDaemon. As receivers they fill a command table with drivers for the inbound requests,
 * and answerFor supplies the integer to answer with. As senders, scriptMode runs a file of
 * requests over one queue and sendMode a single request, both recording the outcome. applySettings
 * stores the values that answerFor reads. The central manager can also hand its table and work to
 * an AutonomousCm, which is started and stopped with the daemon.
 */
#include "peers/lib/StandIns.h"
#include "peers/lib/AutonomousCm.h"

#include "tqrapi/job/ModifyParms.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "tqrapi/job/ModifyParms.h"
#include "peers/lib/PeerRequest.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/log/dprintf.h"

// ---- central manager -----------------------------------------------------------

std::string peerJobItems(Job& j) {
    // A job h.1 of ann with two steps gives job="h.1",owner="ann",steps=h.1.0/h.1.1; the slash
    // sets the steps apart from the commas between the fields. A job without steps ends in a bare
    // steps=.
    std::string items =
        "job=" + PeerRecorder::quote(j.id().c_str()) + ",owner=" + PeerRecorder::quote(j.owner.c_str()) + ",steps=";
    // The cursor starts as null and carries the position from the first call to each next one, so
    // both calls must get the same variable.
    UiList<Step>::cursor_t cur = nullptr;
    bool first = true;
    for (Step* st = j.getFirstJobStep(cur); st; st = j.getNextJobStep(cur)) {
        if (!first) items += '/';
        items += st->id().c_str();
        first = false;
    }
    return items;
}

void peerSetStepReportRows(CommandTable& t, CommandDriverFn driver) {
    // All rows get the driver the caller passes, so each table can read step reports in its own
    // way. Six codes share the name JobStatus and are told apart by number only.
    t.set(PEER_JOB_STATUS_REMOVED, "JobStatus", driver);
    for (int code : {PEER_JOB_STATUS_RUNNING, PEER_JOB_STATUS_VACATED, PEER_JOB_STATUS_PREEMPTED,
                     PEER_JOB_STATUS_RESUMED, PEER_JOB_STATUS_PENDING})
        t.set(code, "JobStatus", driver);
    t.set(PEER_CM_COMPLETION, "CMCompletion", driver);
    t.set(PEER_CM_REJECT, "CMReject", driver);
}

NegotiatorStandIn::NegotiatorStandIn()
    : PeerDaemon(TQ_KIND_CM, "Talvo_negotiator",
                 {{"negotiator", "NEGOTIATOR_STREAM_PORT", 9614}, {"collector", "COLLECTOR_STREAM_PORT", 9612}},
                 PeerOptionSet{{"negotiator", "collector"}, true, false, false, true, true}) {
    setConfigurationPrefix("NEGOTIATOR");
}

namespace {

// A step report: the step id and the dispatch time, the rest of the record
// read through.
class PeerStepReportIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override { return peerReadStepReport(s, items); }
};

// A new job: the routed job and the ending integer.  Recorded with its id,
// owner and step ids; a record that is not a job is not answered (the
// schedd tries again and in the end resets).
class PeerJobArrivedIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        Job* j = dynamic_cast<Job*>(e);
        // Another kind of element can arrive here, so the type is tested after decoding. The items
        // are taken before tq_release_element because j points to the same object as e.
        bool ok = j != nullptr;
        if (j) items = peerJobItems(*j);
        tq_release_element(e);
        int ending = 0;
        // The ending is read only when a job came, and it must be 9. Any other value refuses the
        // request, although items is already filled by then.
        return ok && tq_read_int_element_job(s, ending) && ending == 9;
    }
};

// RecurringJobArrived (171): a job like JobArrived, answered with the
// occurrence the job is bound to next (1) and then a second ack.
class PeerRecurringJobArrivedIn : public PeerJobArrivedIn {
public:
    using PeerJobArrivedIn::PeerJobArrivedIn;
    void do_command() override {
        // The base run reads the job and gives the first answer, so it must come before the second
        // ack on the same stream.
        PeerJobArrivedIn::do_command();
        PeerDaemon* d = PeerDaemon::current();
        // There is no second ack for a peer that is not admitted, from a silent daemon or after a
        // failed base run, which a status of 0 shows. Otherwise the ack goes out as a record of
        // its own.
        if (!d || !d->admitted(peer()) || d->silent() || getStatus() == 0) return;
        TqStream& s = *stream();
        s.encode();
        int ack = 1;
        if (!s.route(ack) || !s.endofrecord(TRUE)) setStatus(0);
    }
};

// The names of the requests a central manager sends the schedd.
const char* cmRequestName(int code) {
    // The names serve the record and the output only: a code that is not in the map can still be
    // sent and is shown as Request. The map is built once and holds string literals, so the
    // returned pointer stays valid.
    static const std::map<int, const char*> names = {
        {2, "MachineFailure"},
        {3, "JobStart"},
        {4, "JobFlags"},
        {5, "JobPrio"},
        {6, "JobRemove"},
        {25, "SendAllJobs"},
        {30, "GetJobid"},
        {35, "JobModify"},
        {65, "JobNotRun"},
        {95, "JobPreempt"},
        {96, "JobResume"},
        {109, "LocalResourcesTx"},
        {110, "ScaleAcrossDispatch"},
        {116, "RefetchJobsTx"},
        {118, "EnableNegotiatorQueue"},
        {124, "ChangeReservationCmd"},
        {125, "RemoveReservationCmd"},
        {126, "JobBindCmd"},
        {131, "SendAllReservationsCmd"},
        {133, "JobTerminate"},
        {143, "MoveJobCmd"},
        {152, "ClearJobQueueKeyCmd"},
        {155, "FairShareOrderCmd"},
        {173, "DistributeJobCmd"},
        {181, "RemoteSendAllJobs"},
        {182, "RemoteEnableNegotiatorQueue"},
        {187, "ClusterFailure"},
    };
    auto it = names.find(code);
    return it == names.end() ? "Request" : it->second;
}

} // namespace

// cm_ was made with a reference to this object, so it is stopped while the members still stand.
// stop() may have run before, in shutdown().
NegotiatorStandIn::~NegotiatorStandIn() {
    if (cm_) cm_->stop();
}

// Both applySettings and initCommandTable can call this. The first call makes cm_ and fills the
// table; a later one changes nothing.
void NegotiatorStandIn::becomeAutonomous() {
    if (cm_) return;
    cm_ = std::make_unique<AutonomousCm>(*this);
    cm_->fillCommandTable(commands_);
}

void NegotiatorStandIn::startThreads() {
    PeerDaemon::startThreads();
    // Without cm_ there is nothing more to start, and a nonzero exitCode_ after the base class has
    // started leaves cm_ unstarted.
    if (!cm_ || exitCode_ != 0) return;
    AutonomousCm::Settings s;
    // Preset settings win, and the configuration is then not read. A configuration that cannot be
    // read is logged, and cm_ starts all the same.
    if (presetSettings_) {
        s = *presetSettings_;
    } else if (!AutonomousCm::settingsFromConfiguration(&s)) {
        dprintfx(D_ALWAYS, "%s: The cluster configuration cannot be read; no schedd or startd is known.\n",
                 program().c_str());
    }
    cm_->setSettings(std::move(s));
    cm_->start();
}

void NegotiatorStandIn::shutdown() {
    // cm_ stops before the base class shuts down, the reverse of the order in startThreads.
    if (cm_) cm_->stop();
    PeerDaemon::shutdown();
}

void NegotiatorStandIn::initCommandTable() {
    // With this option the table comes from cm_ alone, and none of the rows below are set here.
    if (opts_.autonomous.value_or(false)) {
        becomeAutonomous();
        return;
    }
    // Both ports serve one table: the schedd sends each request to the port
    // its Part names, and a request on the other port is no harm.
    commands_.set(PEER_SCHEDD_INFO, "ScheddInfo", &CommandDriver<PeerMachineInfoIn>::run);
    commands_.set(PEER_SCHEDD_RESET, "ScheddReset", &CommandDriver<PeerEmptyIn>::run);
    commands_.set(PEER_SCHEDD_SHUTDOWN, "ScheddShutdown", &CommandDriver<PeerEmptyIn>::run);
    commands_.set(PEER_JOB_ARRIVED, "JobArrived", &CommandDriver<PeerJobArrivedIn>::run);
    commands_.set(PEER_RECURRING_JOB_ARRIVED, "RecurringJobArrived", &CommandDriver<PeerRecurringJobArrivedIn>::run);
    // What the schedd's handlers send back.
    peerSetStepReportRows(commands_, &CommandDriver<PeerStepReportIn>::run);
    // One driver reads these three requests, but answerFor tells them apart: ScheddHold gets 1,
    // MakeReservation 0 and SendFairShareData the interval.
    commands_.set(PEER_SCHEDD_HOLD, "ScheddHold", &CommandDriver<PeerSkippedBodyIn>::run);
    commands_.set(PEER_MAKE_RESERVATION, "MakeReservation", &CommandDriver<PeerSkippedBodyIn>::run);
    commands_.set(PEER_SEND_FAIR_SHARE_DATA, "SendFairShareData", &CommandDriver<PeerSkippedBodyIn>::run);
    commands_.set(93, "CkptUpdate", cmCkptUpdateDriver());
    // As another cluster's central manager: that cluster's step reports of a
    // scale-across step (174-179: the step id, the dispatch time, the rest
    // read through), its reset (180, empty, no answer) and DistributeFail
    // (183).
    for (int code : {174, 175, 176, 177, 178, 179})
        commands_.set(code, "ClusterStepReport", &CommandDriver<PeerStepReportIn>::run);
    commands_.set(180, "ClusterReset", &CommandDriver<PeerEmptyIn>::run);
    commands_.set(183, "DistributeFail", &CommandDriver<PeerSkippedBodyIn>::run);
}

std::optional<int> NegotiatorStandIn::answerFor(int code) {
    // A code that has a row in the table but no case here, such as ScheddReset or 180, gets no
    // integer. RecurringJobArrived gets its first 1 here and the second from its own do_command.
    switch (code) {
        case PEER_SCHEDD_INFO:
        // Loaded anew for each request, so an interval stored by a later applySettings shows in
        // the next answer.
        case PEER_SEND_FAIR_SHARE_DATA: return interval_.load();
        case PEER_JOB_ARRIVED:
        case PEER_RECURRING_JOB_ARRIVED:
        case PEER_JOB_STATUS_REMOVED:
        case PEER_JOB_STATUS_RUNNING:
        case PEER_CM_COMPLETION:
        case PEER_CM_REJECT:
        case PEER_JOB_STATUS_VACATED:
        case PEER_JOB_STATUS_PREEMPTED:
        case PEER_JOB_STATUS_RESUMED:
        case PEER_JOB_STATUS_PENDING:
        case PEER_SCHEDD_HOLD:
        case 174:
        case 175:
        case 176:
        case 177:
        case 178:
        case 179:
        case 183: return 1;
        case PEER_MAKE_RESERVATION: return 0;
        default: return std::nullopt;
    }
}

bool NegotiatorStandIn::parseScriptLine(const std::string& line, PeerScriptLine* out, std::string* why) {
    // The line is split at blanks, so an item cannot hold one. For example, 65 s:h.1.0 i:3
    // --answer gives code 65 with the name JobNotRun, a string item, an integer item and an answer
    // of one integer.
    std::istringstream in(line);
    std::string tok;
    // Filled apart and moved to *out at the end, so a refused line leaves *out unchanged.
    PeerScriptLine l;
    // The code must lie between 1 and 16777215 (0xFFFFFF).
    if (!(in >> tok) || !parsePeerInt(tok, &l.code) || l.code <= 0 || l.code > 0xFFFFFF) {
        *why = "a line must begin with a transaction code";
        return false;
    }
    l.name = cmRequestName(l.code);
    // Tells --no-answer from no option at all: both leave reply empty, but only the second lets
    // the defaults at the end apply.
    bool replyGiven = false;
    while (in >> tok) {
        int v = 0;
        if (tok == "--answer" || tok == "--no-answer" || tok == "--reply") {
            if (replyGiven) {
                *why = "one answer shape per line";
                return false;
            }
            replyGiven = true;
            if (tok == "--answer") {
                l.reply = {PeerItem::INT};
            } else if (tok == "--reply") {
                std::string shape;
                if (!(in >> shape) || !parsePeerReplyShape(shape, &l.reply)) {
                    *why = "--reply needs a shape such as s,i or jobs";
                    return false;
                }
            }
        } else if (tok.rfind("mod:", 0) == 0) {
            // mod:STEP[,STEP]/KIND[=TYPE:VALUE]/... a modify request.
            TqModifyParms* p = peerModifyParms(tok.substr(4), why);
            // The request is built here only to check its text while scriptMode can still report
            // the line number. The reference is given back at once; the item keeps the text, from
            // which the request is built again when it is sent.
            if (!p) return false;
            p->rel_ref(TQ_FUNC);
            l.items.push_back(PeerItem::make(PeerItem::MODIFY_PARMS, 0, tok.substr(4)));
        } else if (tok.rfind("mv:", 0) == 0) {
            // mv:JOB/CLUSTER[/ORIGIN_CLUSTER/ORIGIN_HOST/PORT] a job move.
            std::vector<std::string> parts;
            std::istringstream list(tok.substr(3));
            for (std::string n; std::getline(list, n, '/');) parts.push_back(n);
            // Two parts are the job and the target cluster, five add the origin. getline yields
            // nothing after a final slash, so mv:j/c/ also counts as two.
            if (parts.size() != 2 && parts.size() != 5) {
                *why = "a job move needs mv:JOB/CLUSTER[/ORIGIN_CLUSTER/ORIGIN_HOST/PORT]";
                return false;
            }
            l.items.push_back(PeerItem::list(PeerItem::MOVE_JOB_PARMS, parts));
        } else if (tok.rfind("se:", 0) == 0) {
            l.items.push_back(PeerItem::stringElement(tok.substr(3)));
        } else if (tok.rfind("s:", 0) == 0) {
            // Nothing after the prefix gives an empty string, which is a valid item.
            l.items.push_back(PeerItem::str(tok.substr(2)));
        } else if (tok.rfind("i:", 0) == 0 && parsePeerInt(tok.substr(2), &v)) {
            // A number that parsePeerInt refuses fails the condition itself, so i:x drops through
            // to the last branch and is reported as not an item.
            l.items.push_back(PeerItem::integer(v));
        } else if (tok.rfind("e:", 0) == 0 && parsePeerInt(tok.substr(2), &v)) {
            l.items.push_back(PeerItem::element(v));
        } else if (tok.rfind("t:", 0) == 0 && tok.size() > 2) {
            // t:NAME/USER=CPU/@GROUP=CPU a fair-share table.
            std::vector<std::string> parts;
            std::istringstream list(tok.substr(2));
            for (std::string n; std::getline(list, n, '/');) parts.push_back(n);
            // t:shares/ann=3/@staff=2.5 gives the table name shares and two entries. The entries
            // are not checked here; one without a number goes out with cpu 0.
            l.items.push_back(PeerItem::list(PeerItem::FAIR_SHARE_TABLE, parts));
        } else if ((tok.rfind("v:", 0) == 0 || tok.rfind("m:", 0) == 0 || tok.rfind("r:", 0) == 0) && tok.size() > 2) {
            // v:A,B a list of strings; m:N1,N2 a step with these machines;
            // r:ID,KIND,START,PERIOD,END a reservation.
            std::vector<std::string> names;
            std::istringstream list(tok.substr(2));
            for (std::string n; std::getline(list, n, ',');) names.push_back(n);
            // Only reservations are checked, since routeReservation would read a text that is not
            // a number as 0 without a word. The id in names[0] is free, and r:r1,1 is enough: the
            // fields left out take their defaults.
            if (tok[0] == 'r') {
                int num = 0;
                for (size_t k = 1; k < names.size(); ++k)
                    if (!parsePeerInt(names[k], &num)) {
                        *why = "a reservation's kind, start, period and end are numbers: " + tok;
                        return false;
                    }
                if (names.size() > 5) {
                    *why = "a reservation has an id and at most four numbers: " + tok;
                    return false;
                }
            }
            // An m: item has value 0 and so goes out as a step that is not parallel. A name of the
            // form @SECONDS among its machines sets the dispatch time instead.
            const PeerItem::Kind k = tok[0] == 'v'   ? PeerItem::STRING_LIST
                                     : tok[0] == 'm' ? PeerItem::STEP
                                                     : PeerItem::RESERVATION;
            l.items.push_back(PeerItem::list(k, names));
        } else {
            *why = "not an item: " + tok;
            return false;
        }
    }
    // Without an answer option, the two codes for sending all jobs expect a job list and the two
    // for enabling the negotiator queue an integer. A line with another code expects no answer.
    if (!replyGiven) {
        if (l.code == 25 || l.code == 181) l.reply = {PeerItem::JOB_LIST};
        if (l.code == 118 || l.code == 182) l.reply = {PeerItem::INT};
    }
    *out = std::move(l);
    return true;
}

// Returns 0 when every request went through, 1 when one failed or the record file could not be
// opened, and 2 for a script or target that cannot be used.
int NegotiatorStandIn::scriptMode() {
    std::ifstream in(opts_.script);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read the script %s\n", program().c_str(), opts_.script.c_str());
        return 2;
    }
    // The whole script is parsed before the first request is queued, so a mistake in its last line
    // ends the run with nothing sent and the record file not yet opened.
    std::vector<PeerScriptLine> lines;
    std::string text, why;
    // n counts blank and comment lines too, so the number reported is the line's place in the
    // file.
    for (int n = 1; std::getline(in, text); ++n) {
        // Trimmed first, so an indented # line is a comment as well.
        text = tq_trim(text);
        if (text.empty() || text[0] == '#') continue;
        PeerScriptLine l;
        if (!parseScriptLine(text, &l, &why)) {
            std::fprintf(stderr, "%s: %s:%d: %s\n", program().c_str(), opts_.script.c_str(), n, why.c_str());
            return 2;
        }
        lines.push_back(std::move(l));
    }
    if (!recorder_.open(opts_.recordFile, &why)) {
        std::fprintf(stderr, "%s: cannot open the record file %s\n", program().c_str(), why.c_str());
        return 1;
    }
    std::string host = "localhost";
    int port = 9605;
    if (!opts_.to.empty() && !parsePeerTarget(opts_.to, &host, &port)) {
        std::fprintf(stderr, "%s: --to %s: not HOST:PORT\n", program().c_str(), opts_.to.c_str());
        return 2;
    }
    // Held until every request is queued, so that they all travel on one
    // connection, in the script's order.
    auto* q = new MachineQueue(host.c_str(), port, TQ_SOCK_STREAM);
    q->setQueueParameters(10000, 100, 100, 10000);
    q->drain();
    // results[i] belongs to lines[i]. An entry is added for each line, also for one the queue
    // refuses, because the loop below uses one index for both.
    std::vector<std::shared_ptr<PeerResult>> results;
    for (const PeerScriptLine& l : lines) {
        auto r = std::make_shared<PeerResult>();
        auto* tx = new PeerRequestTx(l.code, TQ_KIND_CM, TQ_KIND_SCHEDD, l.items, l.reply, r);
        // A refused request stays with this function, which deletes it. Its result is finished
        // with ok false, so the wait below returns at once and the line is reported as closed.
        if (!q->enQueue(tx)) {
            delete tx;
            std::lock_guard<std::mutex> g(r->lock);
            r->finished = true;
        }
        results.push_back(r);
    }
    q->unBlockQueue();
    int rc = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        auto& r = results[i];
        // Up to 30 seconds for each request in turn. A time-out is not handled apart: ok is false
        // until the exchange is complete, so an unfinished request reads as closed.
        r->wait(30000);
        std::string answer;
        {
            // The result is written under this lock while the request runs, so it is read under it
            // too. Taking the text out first lets the recording and printing go on without the
            // lock.
            std::lock_guard<std::mutex> g(r->lock);
            answer = !r->ok ? "closed" : lines[i].reply.empty() ? "-" : renderPeerReply(r->reply);
            if (!r->ok) rc = 1;
        }
        recorder_.line("out", lines[i].code, lines[i].name, host, renderPeerItems(lines[i].items), answer);
        std::printf("%d %s %s\n", lines[i].code, lines[i].name.c_str(), answer.c_str());
        std::fflush(stdout);
    }
    // Reached only after each request was waited for, so the shutdown does not cut off one that is
    // still within its time.
    q->shutdown();
    q->rel_ref(TQ_METHOD);
    return rc;
}

bool NegotiatorStandIn::applySettings(const std::map<std::string, std::string>& s, bool start, std::string* why) {
    int v = 0;
    bool autonomous = false;
    // The value is checked on each call, though it has an effect only at start. A bad one is
    // refused before the interval is touched.
    if (auto it = s.find("AUTONOMOUS"); it != s.end() && !parsePeerBool(it->second, &autonomous)) {
        *why = "AUTONOMOUS = " + it->second + " is not true or false";
        return false;
    }
    // The option wins over FAIR_SHARE_INTERVAL, which is then not even checked. With neither, the
    // interval is 0, so a later call without the setting brings it back to 0.
    if (opts_.interval) {
        interval_.store(*opts_.interval);
    } else if (auto it = s.find("FAIR_SHARE_INTERVAL"); it != s.end()) {
        if (!parsePeerInt(it->second, &v)) {
            *why = "FAIR_SHARE_INTERVAL = " + it->second + " is not an integer";
            return false;
        }
        interval_.store(v);
    } else {
        interval_.store(0);
    }
    // The mode is chosen at start only.
    if (start && autonomous && !opts_.script.size()) becomeAutonomous();
    return true;
}

// ---- resource manager ----------------------------------------------------------

ResourceManagerDouble::ResourceManagerDouble()
    : PeerDaemon(TQ_KIND_RESMGR, "tq_rm_double", {{"resmgr", "RESOURCE_MGR_PORT", 9618}},
                 PeerOptionSet{{"resmgr"}, false, true, false}) {
    setConfigurationPrefix("RESOURCE_MGR");
}

void ResourceManagerDouble::initCommandTable() {
    commands_.set(PEER_SCHEDD_INFO, "ScheddInfo", &CommandDriver<PeerMachineInfoIn>::run);
    commands_.set(PEER_SCHEDD_RESET, "ScheddReset", &CommandDriver<PeerEmptyIn>::run);
    commands_.set(PEER_SCHEDD_SHUTDOWN, "ScheddShutdown", &CommandDriver<PeerEmptyIn>::run);
    commands_.set(PEER_SCHEDULER_REGISTRATION, "SchedulerRegistrationCmd", &CommandDriver<PeerSkippedBodyIn>::run);
}

void ResourceManagerDouble::startThreads() {
    PeerDaemon::startThreads();
    // The notice to the master goes out only in the master form, with a comm value, and when the
    // daemon is not already shutting down.
    if (!opts_.masterForm || opts_.comm.empty() || shuttingDown()) return;
    const int port =
        tq_lookup_port([](const std::string& k) { return TqConfig::clusterValue(k); }, "MASTER_STREAM_PORT", 9616);
    const std::string me = tqsock::localHostName();
    // With no answer due, ok means just that the body went out. The call waits at most 4 seconds,
    // the 2000 ms given here and the 2 seconds runPeerRequest adds. A failure is recorded as
    // closed and does not stop the daemon.
    auto r = sendPeerRequest(me, port, 193, TQ_KIND_RESMGR, TQ_KIND_MASTER, {}, false, 2000);
    std::lock_guard<std::mutex> g(r->lock);
    recorder().line("out", 193, "RESDnotify", me, "", r->ok ? "-" : "closed");
}

std::optional<int> ResourceManagerDouble::answerFor(int code) {
    // Only the reset is answered with an integer, the key base; the other codes in the table get
    // none.
    if (code == PEER_SCHEDD_RESET) return keyBase_.load();
    return std::nullopt;
}

bool ResourceManagerDouble::applySettings(const std::map<std::string, std::string>& s, bool, std::string* why) {
    int v = 0;
    // The option comes first, then JOB_KEY_BASE, then kDefaultKeyBase. A text that is not an
    // integer returns before the store, so the former base stays in use.
    if (opts_.keyBase) {
        keyBase_.store(*opts_.keyBase);
    } else if (auto it = s.find("JOB_KEY_BASE"); it != s.end()) {
        if (!parsePeerInt(it->second, &v)) {
            *why = "JOB_KEY_BASE = " + it->second + " is not an integer";
            return false;
        }
        keyBase_.store(v);
    } else {
        keyBase_.store(kDefaultKeyBase);
    }
    return true;
}

// ---- master --------------------------------------------------------------------

MasterDouble::MasterDouble()
    : PeerDaemon(TQ_KIND_MASTER, "Talvo_master", {{"master", "MASTER_STREAM_PORT", 9616}},
                 PeerOptionSet{{"master"}, false, false, true}) {}

void MasterDouble::initCommandTable() {
    commands_.set(PEER_CM_TIMEOUT, "CMtimeout", &CommandDriver<PeerOneStringIn>::run);
    // The resource manager's notice has no body: the byte count shows it.
    commands_.set(PEER_RESD_NOTIFY, "RESDnotify", &CommandDriver<PeerSkippedBodyIn>::run);
}

void MasterDouble::handleSigint() {
    // Recorded before the shutdown, so the signal is noted whether or not stay keeps the daemon
    // up.
    recordSignal(SIGINT, "SIGINT");
    if (!opts_.stay) shutdown();
}

void MasterDouble::handleSigterm() {
    recordSignal(SIGTERM, "SIGTERM");
    if (!opts_.stay) shutdown();
}

bool MasterDouble::sendShape(int code, const PeerOptions& o, std::vector<PeerItem>* items, bool* expectAnswer,
                             const char** name) {
    // Cleared first, so a caller that uses the same variables again keeps nothing from an earlier
    // code. For a code that is not listed the result is false and *name is left as it was.
    items->clear();
    *expectAnswer = false;
    switch (code) {
        case 45: *name = "DrainCommand"; return true;
        case 46: *name = "ResumeCommand"; return true;
        case 47: *name = "FlushCommand"; return true;
        case 170: *name = "DumplogsCommand"; return true;
        // Codes 67 and 193 each carry one string. Without sendString the first sends this host's
        // name and the second an empty text.
        case 67:
            *name = "CMnotify";
            items->push_back(PeerItem::str(o.sendString.value_or(tqsock::localHostName())));
            return true;
        case 193:
            *name = "MasterString";
            items->push_back(PeerItem::str(o.sendString.value_or("")));
            return true;
        // 111, 112, 113 and 145 carry an integer element, 1 unless sendInt says otherwise, and are
        // the only codes here that expect an answer.
        case 111:
        case 112:
            *name = "BinaryControlCommand";
            items->push_back(PeerItem::element(o.sendInt.value_or(1)));
            *expectAnswer = true;
            return true;
        case 113:
        case 145:
            *name = "MasterIntegerCommand";
            items->push_back(PeerItem::element(o.sendInt.value_or(1)));
            *expectAnswer = true;
            return true;
        default: return false;
    }
}

// Returns 0 when the request went through, 2 for a code or target that cannot be used, and 1 for
// trouble with the record file or the settings or for a failed request.
int MasterDouble::sendMode() {
    std::vector<PeerItem> items;
    bool expect = false;
    const char* name = "";
    // Checked before the record file is opened, so a code that cannot be sent does not touch that
    // file.
    if (!sendShape(opts_.sendCode, opts_, &items, &expect, &name)) {
        std::fprintf(stderr, "%s: --send %d is not a request the master double sends\n", program().c_str(),
                     opts_.sendCode);
        return 2;
    }
    std::string why;
    if (!recorder_.open(opts_.recordFile, &why)) {
        std::fprintf(stderr, "%s: cannot open the record file %s\n", program().c_str(), why.c_str());
        return 1;
    }
    std::map<std::string, std::string> s;
    if (!opts_.configFile.empty() && !readPeerSettings(opts_.configFile, &s, &why)) {
        std::fprintf(stderr, "%s: %s\n", program().c_str(), why.c_str());
        return 1;
    }
    std::string host = "localhost";
    int port = 9605;
    // The drain, resume and flush requests go where only the local master
    // can send them: the schedd's Unix socket in COMM.
    const bool local = opts_.sendCode == 45 || opts_.sendCode == 46 || opts_.sendCode == 47;
    if (local && opts_.to.empty()) {
        // The comm option comes first, then COMM from the settings file, then TQ_DEFAULT_COMM. A
        // directory such as /tmp/c makes host a path with a leading slash, which runPeerRequest
        // takes for a Unix socket, so port is not used.
        std::string comm = opts_.comm;
        if (auto it = s.find("COMM"); comm.empty() && it != s.end()) comm = it->second;
        if (comm.empty()) comm = TQ_DEFAULT_COMM;
        host = comm + "/" + TQ_SCHEDD_UNIX_STREAM;
    }
    if (auto it = s.find("SCHEDD_STREAM_PORT"); it != s.end() && !parsePeerInt(it->second, &port)) {
        std::fprintf(stderr, "%s: SCHEDD_STREAM_PORT = %s is not a port\n", program().c_str(), it->second.c_str());
        return 1;
    }
    // Comes last, so --to overrides the default host and the configured port. It also sends a
    // drain, resume or flush to HOST:PORT, since the socket path is built only when --to is empty.
    if (!opts_.to.empty() && !parsePeerTarget(opts_.to, &host, &port)) {
        std::fprintf(stderr, "%s: --to %s: not HOST:PORT\n", program().c_str(), opts_.to.c_str());
        return 2;
    }
    auto r = sendPeerRequest(host, port, opts_.sendCode, TQ_KIND_MASTER, TQ_KIND_SCHEDD, items, expect, 10000);
    std::string answer;
    bool ok;
    {
        std::lock_guard<std::mutex> g(r->lock);
        ok = r->ok;
        // closed stands for a failed exchange and - for a success with no integer to show; an
        // answer of 1 prints as int:1.
        answer = !ok ? "closed" : r->answer ? "int:" + std::to_string(*r->answer) : "-";
    }
    recorder_.line("out", opts_.sendCode, name, host, renderPeerItems(items), answer);
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
}
