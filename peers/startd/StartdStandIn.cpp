/*
 * Runs a startd that either records what it is sent and gives set answers, or, in its autonomous
 * stage, passes step work on to the autonomous handlers. A hierarchical message passes the peer
 * checks, is decoded by the library into one of the payload types installed here, and that
 * payload's deliver calls back into the daemon, which records the outcome. Status reports travel
 * the other way, as transactions on queues chosen by schedd address and step. Settings, known
 * steps and queues are shared between threads under lock_. Options must be taken before settings
 * are applied, and shutdown must stop listeners, steps and queues in that order.
 */
#include "peers/startd/StartdStandIn.h"
#include "peers/startd/StartdWlm.h"
#include "peers/startd/StartdKeyboard.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "peers/lib/PeerOptions.h"
#include "peers/lib/PeerRecord.h"
#include "thread/Semaphore.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransThread.h"

namespace {

const char* const kNotServed = "not served in S0";

// Gives null when no daemon is current or when it is of another class, so callers test the result
// before using it.
StartdStandIn* theStartd() { return dynamic_cast<StartdStandIn*>(PeerDaemon::current()); }

// The connection the payload came in on.
std::string currentPeer() {
    // Depends on the transaction current on this thread, so it has to be called while the request
    // is being served, not later from another thread.
    TransAction* t = TransAction::current();
    return PeerDaemon::peerName(t ? t->peer() : nullptr);
}

// Payloads delivered by the request on this thread (to tell a message the
// library could not read from one that failed after its delivery).
thread_local int t_delivered = 0;

std::string upper(std::string s) {
    // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
    // char above 127 can be.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Accepts an optional minus and decimal digits, nothing else. The digits are checked first because
// strtoll alone would skip leading blanks, allow a plus sign and read "12x" as 12. On failure *v
// keeps its old value.
bool parseLong(const std::string& t, long long* v) {
    if (t.empty()) return false;
    size_t i = (t[0] == '-') ? 1 : 0;
    if (i == t.size()) return false;
    for (size_t j = i; j < t.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(t[j]))) return false;
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look out of range.
    errno = 0;
    long long r = std::strtoll(t.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *v = r;
    return true;
}

// Writes the names as a bracketed, comma-separated list of quoted strings; an empty vector gives
// []. The const_cast serves only to reach the elements, which are read and not changed.
std::string renderNames(const Vector<string>& v) {
    std::string out = "[";
    for (int i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += PeerRecorder::quote(const_cast<Vector<string>&>(v)[i].c_str());
    }
    return out + "]";
}

// 103 at this node: the peer check and the controls, then the library's
// delivery, relay and failure answer.
// InitiateExec (64) and StartdVacate (56): the step id; answered by
// answerFor.
class StartdInitiateExecIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        string id;
        if (!s.route(id)) return false;
        items = "step=" + PeerRecorder::quote(id.c_str());
        return true;
    }
};

// The autonomous stage answers InitiateExec for its own steps; the
// others as --exec-answer says.
int initiateExecDriver(TqStream& s, Machine* peer, void* context) {
    StartdStandIn* d = theStartd();
    // The stage is looked up for each request, because the command table is the same for both
    // stages.
    if (d && d->autonomous()) return startdStepRequestDriver(s, peer, context);
    return CommandDriver<StartdInitiateExecIn>::run(s, peer, context);
}

// Puts the daemon's own checks in front of the library's handling of message 103. A request ends
// in one of four ways: closed without a daemon, refused, swallowed in silence, or passed to the
// base class, which delivers the payload.
class StartdHierarchicalIn : public HierarchicalMessageIn {
public:
    using HierarchicalMessageIn::HierarchicalMessageIn;

    void do_command() override {
        StartdStandIn* d = theStartd();
        std::string who = PeerDaemon::peerName(peer());
        if (!d) {
            setStatus(0);
            return;
        }
        // The autonomous stage asks for more than admission: the sender must also be a machine of
        // the cluster, since its orders start and stop real steps.
        if (!d->admitted(peer(), stream()) || (d->autonomous() && !d->clusterMachine(who))) {
            // Closing makes the sender report this node as failed at once,
            // instead of waiting for an answer that never comes.
            stream()->skiprecord();
            dprintfx(D_ALWAYS, "%s: HierarchicalMessage from %s, which is not admitted; closing.\n",
                     d->program().c_str(), who.c_str());
            d->recorder().line("in", TQ_HIERARCHICAL_MESSAGE, "HierarchicalMessage", who, "", "refused");
            setStatus(0);
            return;
        }
        // Unlike a refusal, this leaves the status alone and gives no answer. The record is still
        // read to its end, and no payload is delivered.
        if (d->silent()) {
            stream()->skiprecord();
            d->recorder().line("in", TQ_HIERARCHICAL_MESSAGE, "HierarchicalMessage", who, "", "silent");
            return;
        }
        // A thread can serve many requests, so the count must restart here. The deliver functions
        // of the daemon raise it; if the base class fails with the count still 0, no payload got
        // through and the "bad" line is written. With a count of 1 or more the delivery has
        // recorded its own line, and another would report the message twice.
        t_delivered = 0;
        HierarchicalMessageIn::do_command();
        if (getStatus() == 0 && t_delivered == 0)
            d->recorder().line("bad", TQ_HIERARCHICAL_MESSAGE, "HierarchicalMessage", who, "", "closed");
    }
};

} // namespace

// Splits at commas, blanks and tabs and drops empty pieces. For "a, b" the comma at 1 ends "a",
// the blank at 2 gives an empty piece that is skipped, and the rest gives "b". Text made of
// separators alone returns an empty list, which the option parser rejects.
std::vector<std::string> splitMachineList(const std::string& text) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find_first_of(", \t", b);
        if (e == std::string::npos) e = text.size();
        if (e > b) out.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

// ---- names and options ----------------------------------------------------------

std::string startdCommandName(int code) {
    // A code outside this list still gets a printable name, such as "command 7", so that it can be
    // recorded like the others.
    switch (code) {
        case STARTD_RM_FILES: return "RmStartdFiles";
        case STARTD_REMOVE: return "Remove";
        case STARTD_VERIFY: return "Verify";
        case STARTD_VACATE: return "Vacate";
        case STARTD_COMPLETE: return "CompleteJobCmd";
        case STARTD_PREEMPT: return "Preempt";
        case STARTD_RESUME: return "Resume";
        case STARTD_REMOVE_STEP: return "HierarchicalRemoveStepCmd";
        case STARTD_SIGNAL: return "SignalJobCmd";
        case STARTD_INITIATE_EXEC: return "InitiateExec";
        default: return "command " + std::to_string(code);
    }
}

// Reads ID:STATE[:DISPATCH], so "node1.12.0:2:1700" gives id node1.12.0, state 2 and dispatch
// 1700. *out is written only when every part is good; otherwise *why holds the message. An id
// cannot contain a colon, because the text is split at each one.
bool parseKnownStep(const std::string& text, KnownStep* out, std::string* why) {
    std::vector<std::string> parts;
    size_t b = 0;
    for (;;) {
        size_t e = text.find(':', b);
        parts.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) {
        *why = "--step " + text + ": not ID:STATE[:DISPATCH]";
        return false;
    }
    KnownStep k;
    k.id = parts[0];
    int code = 0;
    // A number is taken as the state as long as it is not negative, even if it is not among the
    // codes listed below. Only text that fails this test is looked up as a name.
    if (parsePeerInt(parts[1], &code) && code >= 0) {
        k.state = code;
    } else {
        // The word is upper-cased before it is compared with the names of the listed states, and
        // the matching code is what gets stored.
        std::string name = upper(parts[1]);
        int found = -1;
        for (int c : {1, 2, 4, 11, 12, 13, 14, 15, 16, 18})
            if (name == Status::stateName(c)) found = c;
        if (found < 0) {
            *why = "--step " + text + ": " + parts[1] + " is not a status code or name";
            return false;
        }
        k.state = found;
    }
    if (parts.size() == 3 && (!parseLong(parts[2], &k.dispatch) || k.dispatch < 0)) {
        *why = "--step " + text + ": " + parts[2] + " is not a dispatch time";
        return false;
    }
    *out = k;
    return true;
}

// Takes the startd's own options out of args and leaves the program name and everything else, in
// order, for the common parser. An empty return means success. On an error the message is returned
// and args is left as it was, though *out may already hold the options read before the bad one.
std::string takeStartdOptions(std::vector<std::string>& args, StartdOptions* out) {
    std::vector<std::string> rest;
    if (!args.empty()) rest.push_back(args[0]);
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps i on to the value, so the loop does not read it again as an option. It returns
        // false when nothing follows. Any next word is accepted, even one that starts with a dash,
        // so each option has to check its own value.
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v, why;
        if (a == "--step") {
            KnownStep k;
            if (!value(&v)) return "--step needs ID:STATE[:DISPATCH]";
            if (!parseKnownStep(v, &k, &why)) return why;
            out->steps.push_back(k);
        } else if (a == "--execute-dir") {
            if (!value(&v) || v.empty() || v[0] != '/') return "--execute-dir needs an absolute directory";
            out->executeDir = v;
        } else if (a == "--schedd") {
            if (!value(&v) || v.empty()) return "--schedd needs a host name";
            out->schedd = v;
        } else if (a == "--accept-starts") {
            out->acceptStarts = true;
        } else if (a == "--exec-answer") {
            int n = 0;
            if (!value(&v)) return "--exec-answer needs an integer or none";
            // "none" empties the answer, and answerFor then returns no value for InitiateExec.
            if (v == "none")
                out->execAnswer.reset();
            else if (parsePeerInt(v, &n))
                out->execAnswer = n;
            else
                return "--exec-answer needs an integer or none";
        } else if (a == "--status-port") {
            int p = 0;
            if (!value(&v) || !parsePeerInt(v, &p) || p <= 0 || p > 65535) return "--status-port needs a port";
            out->statusPort = p;
        } else if (a == "--autonomous") {
            out->autonomous = true;
        } else if (a == "--starter" || a == "--checkpriv") {
            if (!value(&v) || v.empty() || v[0] != '/') return a + " needs an absolute path";
            (a == "--starter" ? out->starter : out->checkpriv) = v;
        } else if (a == "--schedd-list" || a == "--machine-list") {
            if (!value(&v)) return a + " needs a list of machines";
            std::vector<std::string> names = splitMachineList(v);
            if (names.empty()) return a + " needs a list of machines";
            (a == "--schedd-list" ? out->scheddList : out->machineList) = names;
        } else if (a == "--max-starters" || a == "--kill-grace" || a == "--schedd-port" || a == "--collector-port" ||
                   a == "--resmgr-port" || a == "--update-interval") {
            int n = 0;
            const bool port = a == "--schedd-port" || a == "--collector-port" || a == "--resmgr-port";
            // A kill grace of 0 is allowed, while the other five options start at 1; the three
            // ports are also capped at 65535.
            if (!value(&v) || !parsePeerInt(v, &n) || n < (a == "--kill-grace" ? 0 : 1) || (port && n > 65535))
                return a + " needs a positive number";
            // The final branch stands for --update-interval, so an option added to the condition
            // above needs its own branch here or its value would land in updateInterval.
            std::optional<int>& slot = a == "--max-starters"     ? out->maxStarters
                                       : a == "--kill-grace"     ? out->killGrace
                                       : a == "--schedd-port"    ? out->scheddPort
                                       : a == "--collector-port" ? out->collectorPort
                                       : a == "--resmgr-port"    ? out->resmgrPort
                                                                 : out->updateInterval;
            slot = n;
        } else if (takeStartdVersionOption(a, value, out, &why)) {
            // These helpers return true as soon as they recognise the option, even when its value
            // is bad. The text in why, not the return value, tells an error from success.
            if (!why.empty()) return why;
        } else if (takeStartdFaultOption(a, value, out, &why)) {
            if (!why.empty()) return why;
        } else if (takeStartdMoveSpoolOption(a, value, out, &why)) {
            if (!why.empty()) return why;
        } else if (a == "--central-manager" || a == "--resource-manager") {
            if (!value(&v) || v.empty()) return a + " needs a host name";
            (a == "--central-manager" ? out->centralManager : out->resourceManager) = v;
        } else {
            // Values of the common options pass through untouched.
            rest.push_back(a);
            // The value must move along with its option. In "--log --step" the second word is the
            // log's value; without this skip the next turn of the loop would take it for a --step
            // option. An option added to the common parser that takes a value has to be listed
            // here too.
            if ((a == "-c" || a == "-C" || a == "--config" || a == "--record" || a == "--port-file" || a == "--log" ||
                 a == "--allow" || a == "--port") &&
                i + 1 < args.size())
                rest.push_back(args[++i]);
        }
    }
    args = rest;
    return "";
}

// ---- the execute directory ------------------------------------------------------

const char* removeResultName(RemoveResult r) {
    switch (r) {
        case RemoveResult::REMOVED: return "removed";
        case RemoveResult::ABSENT: return "absent";
        case RemoveResult::REFUSED: return "refused";
        case RemoveResult::FAILED: return "failed";
    }
    return "?";
}

// Removes one step's directory below the execute directory. Bad arguments are refused before the
// file system is touched, a directory that is not there counts as ABSENT and not as an error, and
// *why is filled only for REFUSED and FAILED.
RemoveResult removeStepDirectory(const std::string& executeDir, const std::string& stepId, std::string* why) {
    if (executeDir.empty() || executeDir[0] != '/') {
        *why = "no execute directory";
        return RemoveResult::REFUSED;
    }
    // The id must name one entry directly below executeDir. Empty or "." would mean the execute
    // directory itself, a slash or ".." could lead elsewhere, and a NUL would cut the path short
    // once it is passed as a C string.
    if (stepId.empty() || stepId == "." || stepId.find('/') != std::string::npos ||
        stepId.find("..") != std::string::npos || stepId.find('\0') != std::string::npos) {
        *why = "step id is not a plain file name";
        return RemoveResult::REFUSED;
    }
    std::string path = executeDir + "/" + stepId;
    struct stat st;
    // lstat looks at the entry itself, so a link whose target is gone still counts as present and
    // is removed; stat would report it as absent.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return RemoveResult::ABSENT;
        *why = path + ": " + std::strerror(errno);
        return RemoveResult::FAILED;
    }
    // remove_all takes a symbolic link away as a link; it never descends
    // through one.
    std::error_code ec;
    // The overload with an error code reports a failed removal through ec instead of throwing a
    // filesystem error.
    std::filesystem::remove_all(path, ec);
    if (ec) {
        *why = path + ": " + ec.message();
        return RemoveResult::FAILED;
    }
    return RemoveResult::REMOVED;
}

// Finds the schedd host inside a step id: "node1.dom.12.0" loses "0", then "12", and leaves
// "node1.dom". "node1.12" returns an empty string, because after "12" is dropped there is no
// second numeric part.
std::string scheddOfStep(const std::string& stepId) {
    // HOST.JOB.STEP: drop two trailing numeric parts.
    std::string s = stepId;
    for (int k = 0; k < 2; ++k) {
        size_t dot = s.rfind('.');
        // No dot, nothing before the dot or nothing after it means the id is not of the expected
        // form. Empty is returned rather than a partly stripped name.
        if (dot == std::string::npos || dot == 0 || dot + 1 == s.size()) return "";
        for (size_t j = dot + 1; j < s.size(); ++j)
            if (!std::isdigit(static_cast<unsigned char>(s[j]))) return "";
        s.erase(dot);
    }
    return s;
}

// Counts the interfaces that are up and not loopback, and answers at least 1, also when the list
// cannot be read.
int startdNetworkCount() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 1;
    std::vector<std::string> names;
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
        std::string n = a->ifa_name;
        bool seen = false;
        // getifaddrs gives one entry per address, so an interface with an IPv4 and an IPv6 address
        // appears more than once. Comparing names counts it once.
        for (const auto& m : names) seen = seen || m == n;
        if (!seen) names.push_back(n);
    }
    freeifaddrs(list);
    return names.empty() ? 1 : static_cast<int>(names.size());
}

// Reads a one-character state file: "0" is off, "1" is on, each with or without a newline after
// it. A file that cannot be opened, is empty or says anything else, such as "10", gives
// SMT_UNKNOWN.
int startdSmtState(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::SMT_UNKNOWN;
    char buf[8] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // The first test covers both an empty file and a failed read, which returns -1. The second
    // rejects longer values that merely begin with 0 or 1.
    if (n < 1 || (n > 1 && buf[1] != '\n')) return Status::SMT_UNKNOWN;
    if (buf[0] == '0') return Status::SMT_OFF;
    if (buf[0] == '1') return Status::SMT_ON;
    return Status::SMT_UNKNOWN;
}

// ---- payloads -------------------------------------------------------------------

std::string renderJobCmd(const HierJobCmd& c) {
    std::string out = "step=" + PeerRecorder::quote(c.stepId.c_str()) + ",command=" + std::to_string(c.command) +
                      ",dispatch=" + std::to_string(static_cast<long long>(c.dispatchTime)) +
                      ",machines=" + renderNames(c.nodeList);
    // The optional parts only when the command carries them.
    if (c.hasArgument) out += ",argument=" + std::to_string(c.argument);
    // This part is shown only when it is not zero, whereas the argument above depends on its own
    // flag, so an argument of 0 still appears.
    if (c.adapter_preemptable) out += ",adapter_preemptable=" + std::to_string(c.adapter_preemptable);
    return out;
}

std::string renderStartOrder(const JobStartOrder& o) {
    std::string out = "step=" + PeerRecorder::quote(o.stepId.c_str()) + ",command=" + std::to_string(o.command);
    // An order may come without a job, in which case the part is left out instead of following a
    // null pointer.
    if (o.job()) out += ",job=" + PeerRecorder::quote(const_cast<Job*>(o.job())->id().c_str());
    return out;
}

std::string renderMasterPort(const HierMasterPort& p) {
    return "step=" + PeerRecorder::quote(p.stepId.c_str()) + ",port=" + std::to_string(p.port) +
           ",host=" + PeerRecorder::quote(p.host.c_str());
}

// Called by the library once the command is decoded. rc has to be set before done is raised, since
// whoever waits on the semaphore may read it at once. done is raised even when there is no daemon,
// or the waiter would hang; it may also be null.
void StartdJobCmd::deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) {
    StartdStandIn* d = theStartd();
    rc = d ? d->deliverJobCmd(*this, hc.originator()) : HIC_DELIVERY_FAILED;
    if (done) done->v();
}

// Keeps the same order of rc before done. The result matters more here, because deliverStartOrder
// can itself return a failure that rc then carries back.
void StartdStartOrder::deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) {
    StartdStandIn* d = theStartd();
    rc = d ? d->deliverStartOrder(*this, hc.originator()) : HIC_DELIVERY_FAILED;
    if (done) done->v();
}

// Hands the port notice to the daemon and, like the other two, turns a missing daemon into a
// delivery failure.
void StartdMasterPort::deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) {
    StartdStandIn* d = theStartd();
    rc = d ? d->deliverMasterPort(*this, hc.originator()) : HIC_DELIVERY_FAILED;
    if (done) done->v();
}

// Replaces the library's allocation hooks, so that decoded messages become the startd's own
// payload types, whose deliver functions call the daemon. The hooks are static members and
// therefore hold for the whole process.
void installStartdPayloads() {
    tq_job_model_init();
    JobStartOrder::_allocFcn = &StartdStartOrder::allocStartdStartOrder;
    HierJobCmd::_allocFcn = &StartdJobCmd::allocStartdJobCmd;
    HierMasterPort::_allocFcn = &StartdMasterPort::allocStartdMasterPort;
}

// ---- the stand-in ---------------------------------------------------------------

StartdStandIn::StartdStandIn()
    : PeerDaemon(TQ_KIND_STARTD, "Talvo_startd", {{"startd", "STARTD_STREAM_PORT", kStartdDefaultPort}},
                 PeerOptionSet{{"startd"}, false, false, false}) {
    setConfigurationPrefix("STARTD");
    installStartdPayloads();
}

// Shutdown runs here while the queues and steps are still members of a whole object; by the time
// the base destructor runs they are gone. If shutdown was called before, stopQueues finds an empty
// map and releases nothing twice.
StartdStandIn::~StartdStandIn() { shutdown(); }

// Takes the startd's own options first and gives the remaining arguments to the common run. A bad
// option ends with a message on stderr and exit code 2.
int StartdStandIn::runStartd(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::string err = takeStartdOptions(args, &sopts_);
    // A shorter list shows that at least one startd option was taken out: 6 arguments coming in
    // and 4 left means options were given.
    setOwnOptions(args.size() != static_cast<size_t>(argc));
    if (!err.empty()) {
        std::fprintf(stderr, "%s: %s\n", program().c_str(), err.c_str());
        return 2;
    }
    // The pointers refer to the strings in args, so args must stay alive and unchanged until run
    // returns. The closing null follows the argv convention and is not counted in the size passed
    // on.
    std::vector<char*> rest;
    for (auto& a : args) rest.push_back(a.data());
    rest.push_back(nullptr);
    return run(static_cast<int>(args.size()), rest.data());
}

void StartdStandIn::initCommandTable() {
    commands_.set(TQ_HIERARCHICAL_MESSAGE, "HierarchicalMessage", &CommandDriver<StartdHierarchicalIn>::run);
    // InitiateExec goes through a function of its own because the choice of stage has to wait
    // until a request arrives.
    commands_.set(STARTD_INITIATE_EXEC, "InitiateExec", &initiateExecDriver);
    registerStepRequests(commands_);
    registerLimitRequests(commands_);
    registerManagerNotices(commands_);
    registerMasterRequests(commands_);
    registerCheckpointOrders(commands_);
    registerKeyboardEvents(commands_);
    registerHeartbeatMap(commands_);
    registerWlmQuery(commands_);
    registerMoveSpoolNotice(commands_);
}

// An empty result means that no answer is set for the code, which differs from answering 0, as
// Vacate does.
std::optional<int> StartdStandIn::answerFor(int code) {
    if (code == STARTD_INITIATE_EXEC) return sopts_.execAnswer;
    if (code == STARTD_VACATE) return 0;
    return std::nullopt;
}

// Checks all values first and changes members only after every check has passed, so a rejected
// reread leaves the running settings as they were. start is true for the first pass and false for
// a reread.
bool StartdStandIn::applySettings(const std::map<std::string, std::string>& s, bool start, std::string* why) {
    std::string exec, schedd;
    int port = kScheddStatusDefaultPort;
    if (auto it = s.find("EXECUTE"); it != s.end()) {
        if (it->second.empty() || it->second[0] != '/') {
            *why = "EXECUTE = " + it->second + " is not an absolute directory";
            return false;
        }
        exec = it->second;
    }
    if (auto it = s.find("SCHEDD_HOST"); it != s.end()) schedd = it->second;
    if (auto it = s.find("SCHEDD_STATUS_PORT"); it != s.end()) {
        if (!parsePeerInt(it->second, &port) || port <= 0 || port > 65535) {
            *why = "SCHEDD_STATUS_PORT = " + it->second + " is not a port";
            return false;
        }
    }
    // Parsed into a local, so that a failure leaves auto_ untouched and lock_ is not held during
    // the parsing.
    AutonomousSettings a;
    if (!autonomousFromSettings(s, sopts_, &a, why)) return false;
    std::lock_guard<std::mutex> g(lock_);
    // For these three a command-line option beats the settings, on a reread as well. With neither
    // an option nor EXECUTE the directory is empty, and removeStepDirectory then refuses to remove
    // anything.
    executeDir_ = sopts_.executeDir.value_or(exec);
    schedd_ = sopts_.schedd.value_or(schedd);
    statusPort_ = sopts_.statusPort.value_or(port);
    // The stage is chosen at start; a reread takes the rest.
    if (!start) a.on = auto_.on;
    auto_ = a;
    // A node's subtree failures go to the originator's schedd on the port
    // its status reports take.
    HierarchicalMessageIn::setFailurePort(statusPort_);
    // Stamped after each accepted pass, at start or on a reread; a rejected one does not reach
    // this line.
    configTime_.store(static_cast<long long>(::time(nullptr)));
    // The steps given on the command line are known from the start; a
    // reread keeps them.
    if (start)
        for (const auto& k : sopts_.steps) steps_[k.id] = k;
    return true;
}

// Returns a copy made under the lock, since a reread may replace the member at any time. The
// option serves as a fallback when no settings pass has filled the member.
std::string StartdStandIn::executeDir() const {
    std::lock_guard<std::mutex> g(lock_);
    if (executeDir_.empty() && sopts_.executeDir) return *sopts_.executeDir;
    return executeDir_;
}

// Returns a copy, so callers can go on using it after the lock is released, even if the table
// changes. An unknown id gives an empty result.
std::optional<KnownStep> StartdStandIn::knownStep(const std::string& id) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(id);
    if (it != steps_.end()) return it->second;
    // Tests may set the options without a settings pass.
    for (const auto& k : sopts_.steps)
        if (k.id == id) return k;
    return std::nullopt;
}

// Picks the schedd in this order: the --schedd option, the configured host, then the host inside
// the step id. With none configured, step node1.12.0 goes to node1. The host comes back empty when
// the id has no such form, and the caller must check for that.
std::pair<std::string, int> StartdStandIn::statusTarget(const std::string& stepId) const {
    std::lock_guard<std::mutex> g(lock_);
    std::string host = sopts_.schedd.value_or(schedd_);
    if (host.empty()) host = scheddOfStep(stepId);
    int port = sopts_.statusPort.value_or(statusPort_);
    return {host, port};
}

int StartdStandIn::deliverJobCmd(const HierJobCmd& c, const std::string& originator) {
    // Counted before anything else, so that StartdHierarchicalIn knows the payload arrived even if
    // handling it fails later.
    ++t_delivered;
    std::string who = currentPeer();
    // The autonomous stage takes over here; the rest of the function belongs to the recording
    // stage. There every outcome returns 0, because a command that is ignored or dropped was still
    // delivered.
    if (autonomous()) return autonomousJobCmd(c, originator, who);
    std::string items = renderJobCmd(c);
    std::string name = startdCommandName(c.command);
    std::string step = c.stepId.c_str();
    auto known = knownStep(step);
    long long dispatch = static_cast<long long>(c.dispatchTime);
    // The schedd compares dispatch times: a command for another dispatch of
    // the step is not this one's.
    if (known && known->dispatch != 0 && dispatch != 0 && dispatch != known->dispatch) {
        // Reached only when both dispatch times are nonzero and differ. With 1700 on record, a
        // command for 1800 is ignored, while one that carries 0 goes on as if it matched.
        dprintfx(D_ALWAYS, "%s: %s for step %s of dispatch %lld; the step's is %lld: ignored.\n", program().c_str(),
                 name.c_str(), step.c_str(), dispatch, known->dispatch);
        recorder().line("in", c.command, name, who, items, "ignored: dispatch time");
        return 0;
    }
    switch (c.command) {
        case STARTD_VERIFY: {
            if (!known) {
                dprintfx(D_ALWAYS, "%s: Verify for step %s, which is unknown here: dropped.\n", program().c_str(),
                         step.c_str());
                recorder().line("in", c.command, name, who, items, "dropped: unknown step");
                return 0;
            }
            // The command's own dispatch time goes back to the schedd when it has one; otherwise
            // the recorded time is used.
            long long d = dispatch != 0 ? dispatch : known->dispatch;
            bool queued = sendStatus(*known, d);
            recorder().line("in", c.command, name, who, items,
                            queued ? "status:" + std::to_string(known->state) : "closed: no schedd for the status");
            return 0;
        }
        case STARTD_RM_FILES: {
            std::string why;
            RemoveResult r = removeStepDirectory(executeDir(), step, &why);
            // An absent directory is not logged, since there was nothing left to remove. The
            // reason for a refusal or failure goes to both the log and the record, but the command
            // still counts as delivered.
            if (r == RemoveResult::REFUSED || r == RemoveResult::FAILED)
                dprintfx(D_ALWAYS, "%s: RmStartdFiles for step %s: %s.\n", program().c_str(), step.c_str(),
                         why.c_str());
            std::string answer = removeResultName(r);
            if (!why.empty()) answer += ": " + why;
            recorder().line("in", c.command, name, who, items, answer);
            return 0;
        }
        default: recorder().line("in", c.command, name, who, items, kNotServed); return 0;
    }
}

int StartdStandIn::deliverStartOrder(const JobStartOrder& o, const std::string& originator) {
    ++t_delivered;
    // The stage is tested before acceptStarts, so --accept-starts has no effect on an autonomous
    // startd.
    if (autonomous()) return autonomousStart(o, originator, currentPeer());
    if (sopts_.acceptStarts) {
        // Stage S1: the order is taken (and its record names the order's
        // type); the step's statuses are the test's to send.
        recorder().line("in", TQ_HIERARCHICAL_MESSAGE, "JobStartOrder", currentPeer(),
                        renderStartOrder(o) + ",order=" + std::to_string(o.sub_type()), "accepted");
        return 0;
    }
    // Nothing is started here: the node reports the order as not delivered,
    // so that the schedd does not wait for a step that never runs.
    recorder().line("in", TQ_HIERARCHICAL_MESSAGE, "JobStartOrder", currentPeer(), renderStartOrder(o), kNotServed);
    return HIC_DELIVERY_FAILED;
}

int StartdStandIn::deliverMasterPort(const HierMasterPort& p, const std::string& originator) {
    ++t_delivered;
    if (autonomous()) return autonomousMasterPort(p, originator, currentPeer());
    // Recorded as not served but returned as delivered, unlike a start order that is turned down:
    // the sender gets no failure for a port nobody here uses.
    recorder().line("in", TQ_HIERARCHICAL_MESSAGE, "HierMasterPort", currentPeer(), renderMasterPort(p), kNotServed);
    return 0;
}

// Queues a JobStatus report for the step. With no host to send to, nothing is created and false is
// returned, which the Verify branch records as closed. The outcome of the exchange itself gets a
// separate "out" line from the report.
bool StartdStandIn::sendStatus(const KnownStep& step, long long dispatch) {
    auto target = statusTarget(step.id);
    if (target.first.empty()) {
        dprintfx(D_ALWAYS, "%s: No schedd to send the status of step %s to.\n", program().c_str(), step.id.c_str());
        return false;
    }
    return enqueue(target.first, target.second, new StartdJobStatusTx(target.first, step.id, dispatch, step.state),
                   step.id);
}

// Finds or creates the queue for a host, port and lane. It takes no lock, although stopQueues
// changes stopped_ and queues_ under lock_, so the caller has to hold lock_ here. Null means that
// the queues are already stopped.
MachineQueue* StartdStandIn::queueFor(const std::string& host, int port, const std::string& step) {
    if (stopped_) return nullptr;
    // The same step always hashes to the same lane, which keeps its reports in one queue and so in
    // the order they were queued, while other steps can use other lanes. Reports without a step
    // share lane 0.
    const int lane = step.empty() ? 0 : static_cast<int>(std::hash<std::string>()(step) % kReportQueues);
    // The reference points at the map's own slot, which is created as null on first use. Assigning
    // to q below is what stores the new queue.
    MachineQueue*& q = queues_[{host, port, lane}];
    if (!q) {
        q = new MachineQueue(host.c_str(), port, TQ_SOCK_STREAM);
        q->setQueueParameters(5000, 200, 1000, 10000);
        // A step's reports (2, 3, 11 ...) come a few milliseconds apart: the
        // connection to the schedd waits for the next one rather than end
        // with each.  The notices that name no step (to the central
        // manager, the resource and region managers) are seconds apart and
        // end their batches at once.
        if (!step.empty()) q->setLinger(500);
    }
    return q;
}

void StartdStandIn::stopQueues() {
    std::map<std::tuple<std::string, int, int>, MachineQueue*> qs;
    {
        // Setting stopped_ and taking the map under one lock means that queueFor cannot add a
        // queue that this loop would miss. The waiting happens after the lock is released, so
        // other users of lock_ are not held up.
        std::lock_guard<std::mutex> g(lock_);
        stopped_ = true;
        qs.swap(queues_);
    }
    for (auto& [k, q] : qs) {
        // Waiting comes first to let queued reports leave, then the queue is shut down, and last
        // the map's reference is given up. q must not be used after that.
        q->waitIdle(3000);
        q->shutdown();
        q->rel_ref(TQ_FUNC);
    }
}

void StartdStandIn::shutdown() {
    // Listeners first, so that no delivery queues a status meanwhile; then
    // the steps still running here end and are reported.
    PeerDaemon::shutdown();
    stopSteps();
    // This has to come last: once stopped_ is set queueFor returns null, and the final reports of
    // the steps ended above would have no queue.
    stopQueues();
}

// ---- the step reports ------------------------------------------------------------

StartdReportTx::StartdReportTx(int code, const char* name, std::string target, std::string stepId)
    : OutboundTransAction(code, TQ_SOCK_STREAM), name_(name), target_(std::move(target)), stepId_(std::move(stepId)) {
    setKinds(TQ_KIND_STARTD, TQ_KIND_SCHEDD);
}

// Makes sure that each report leaves a line: one that is dropped before sending, or whose exchange
// fails, never reached record and is written here as closed.
StartdReportTx::~StartdReportTx() {
    if (!recorded_) record("closed");
}

void StartdReportTx::set_thread_control() { tqtrans::loseControl(); }

void StartdReportTx::record(const std::string& answer) {
    // Set before the daemon is looked up, so that the destructor does not try again when there is
    // none.
    recorded_ = true;
    StartdStandIn* d = theStartd();
    if (!d) return;
    d->recorder().line("out", command(), name_, target_, "step=" + PeerRecorder::quote(stepId_) + items_, answer);
}

// A failure only clears the status and writes no line; the destructor then records the report as
// closed.
bool StartdReportTx::sendStatus(const int* dispatch, Status* st, int* answer) {
    if (startdSendStepStatus(*stream(), stepId_, dispatch, st, answer)) return true;
    setStatus(0);
    return false;
}

// ---- JobStatus ------------------------------------------------------------------

StartdJobStatusTx::StartdJobStatusTx(std::string target, std::string stepId, long long dispatch, int state)
    : StartdReportTx(STARTD_JOB_STATUS, "JobStatus", std::move(target), std::move(stepId)),
      dispatch_(dispatch),
      state_(state) {
    // Done in the constructor so that the items are ready even if the report is destroyed without
    // being sent.
    describe();
}

// Adds the exit status, start date and message. Each call rebuilds the whole description, so
// details and smt may come in either order. The fields have no lock, so both belong before the
// report is queued.
void StartdJobStatusTx::details(int exitStatus, long long startDate, std::string message) {
    detailed_ = true;
    exitStatus_ = exitStatus;
    startDate_ = startDate;
    message_ = std::move(message);
    describe();
}

void StartdJobStatusTx::smt(int value) {
    smt_ = value;
    describe();
}

void StartdJobStatusTx::describe() {
    // The leading comma is needed because record puts the step in front: dispatch 1700 and state 2
    // end up as step=...,dispatch=1700,state=2.
    std::string items = ",dispatch=" + std::to_string(dispatch_) + ",state=" + std::to_string(state_);
    const bool terminal = state_ == 11 || state_ == 12 || state_ == 13 || state_ == 14;
    // An exit status is shown only for states 11 to 14 and only after details was called, so a
    // default value never looks like a real one.
    if (detailed_ && terminal) items += ",exit=" + std::to_string(exitStatus_);
    if (startDate_ != 0) items += ",start=" + std::to_string(startDate_);
    if (!message_.empty()) items += ",message=" + PeerRecorder::quote(message_);
    if (smt_ != Status::SMT_UNKNOWN) items += ",smt=" + std::to_string(smt_);
    setItems(std::move(items));
}

// Sends one record with the step id, the dispatch time if given and the status, then reads one int
// as the answer. A null dispatch leaves that field out of the record altogether instead of sending
// 0, so the receiver must expect the shorter form. False means that some part of the exchange
// failed.
bool startdSendStepStatus(TqStream& s, const std::string& stepId, const int* dispatch, Status* st, int* answer) {
    s.encode();
    string id(stepId.c_str());
    int d = dispatch ? *dispatch : 0;
    Element* e = st;
    if (!s.route(id) || (dispatch && !s.route(d)) || !tq_route_item(s, e) || !s.endofrecord(TRUE)) return false;
    // The direction must change only after the record has been ended, and back to encode before
    // anything more is sent on this stream.
    s.decode();
    if (!s.route(*answer)) return false;
    s.skiprecord();
    return true;
}

void StartdJobStatusTx::do_command() {
    TqStream& s = *stream();
    // Narrowed because startdSendStepStatus puts the dispatch time on the wire as an int.
    int dispatch = static_cast<int>(dispatch_);
    auto* st = new Status;
    // Holds a reference for the length of the exchange. It is given back right after sending,
    // before the result is tested, so that the failure path does not leak the status.
    st->get_ref(TQ_FUNC);
    st->update(state_);
    st->exitStatus = exitStatus_;
    st->startDate = static_cast<time_t>(startDate_);
    st->smt = smt_;
    if (!message_.empty()) st->setMessage(string(message_.c_str()));
    int answer = 0;
    const bool ok = sendStatus(&dispatch, st, &answer);
    st->rel_ref(TQ_FUNC);
    if (!ok) return;
    if (answer == 99) {
        // The schedd wants the number of networks in a record of its own.
        s.encode();
        // The count goes out on the same connection as a second record, and no further answer is
        // read for it.
        int n = startdNetworkCount();
        if (!s.route(n) || !s.endofrecord(TRUE)) {
            // Recorded here and not left to the destructor, whose plain "closed" would hide that
            // the schedd did answer 99.
            record("int:99 closed");
            setStatus(0);
            return;
        }
        record("int:99 networks:" + std::to_string(n));
        return;
    }
    // Any answer other than 99 ends the exchange and is only recorded; its value does not change
    // the status of the transaction.
    record("int:" + std::to_string(answer));
}
