// The autonomous stage of the startd stand-in: start orders run the step
// through the starter (Talvo_starter run), whose channel (StarterChannel.h)
// tells the startd when the program runs and how it ended; the startd
// reports each change to the step's schedd and applies the job commands.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "peers/lib/PeerOptions.h"
#include "peers/lib/PeerRecord.h"
#include "peers/lib/StartdInfo.h"
#include "peers/startd/StartdStandIn.h"
#include "peers/startd/StartdKeyboard.h"
#include "peers/startd/InteractiveStep.h"
#include "tq_build_info.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/job/Usage.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

extern char** environ;

namespace {

// Gives null when no daemon is current or when it is of another class, so callers test the result
// before they use it.
StartdStandIn* theStartd() { return dynamic_cast<StartdStandIn*>(PeerDaemon::current()); }

// The steady clock keeps grace periods and notice intervals right when the wall clock is set. The
// value has no meaning as a date.
long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Names are compared with Machine::nameCompare and not byte by byte, the same comparison the
// ownership checks below use. An empty list matches nobody.
bool listed(const std::vector<std::string>& names, const std::string& who) {
    for (const auto& n : names)
        if (Machine::nameCompare(n.c_str(), who.c_str()) == 0) return true;
    return false;
}

// The starter beside this program, when none is configured.
std::string defaultStarter() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned count. A program
    // at /opt/sbin/startd gives /opt/sbin/Talvo_starter; a failure gives an empty path, which
    // autonomousFromSettings refuses when the autonomous stage is on.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string self(buf, static_cast<size_t>(n));
    size_t slash = self.rfind('/');
    return slash == std::string::npos ? "" : self.substr(0, slash) + "/Talvo_starter";
}

// A point-to-point request on a step: the step id, then the answer the
// startd gives (none for 95 and 96).
class StartdStepRequestIn : public InboundTransAction {
public:
    StartdStepRequestIn(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    // Reads the step id, then leaves by the first case that fits: the recording stage, a sender
    // that is not admitted, a configured fault, or the real request through stepRequest(). Once
    // the daemon is found, each way out writes one line to the record. setStatus(0) marks an
    // exchange that broke off.
    void do_command() override {
        StartdStandIn* d = theStartd();
        TqStream& s = *stream();
        if (!d) {
            setStatus(0);
            return;
        }
        const int code = tqRouteCode(routeFlag());
        const std::string name = startdCommandName(code);
        const std::string who = PeerDaemon::peerName(peer());
        s.decode();
        string id;
        if (!s.route(id)) {
            d->recorder().line("bad", code, name, who, "", "closed");
            setStatus(0);
            return;
        }
        // The rest of the request's record is passed over before the stream is turned round for an
        // answer.
        s.skiprecord();
        const std::string items = "step=" + PeerRecorder::quote(id.c_str());
        if (!d->autonomous() && code == STARTD_VACATE) {
            // The recording stage answers the schedd's vacate request 0, so
            // that its sender sees the exchange end and does not retry.
            s.encode();
            int zero = 0;
            const bool sent = s.route(zero) && s.endofrecord(TRUE);
            d->recorder().line("in", code, "StartdVacate", who, items, sent ? "int:0" : "closed");
            if (!sent) setStatus(0);
            return;
        }
        // admitted() is asked in the autonomous stage alone. Both refusals are recorded without an
        // answer being written to the sender.
        if (!d->autonomous() || !d->admitted(peer(), stream())) {
            d->recorder().line("in", code, name, who, items, d->autonomous() ? "refused" : "not served in S0");
            return;
        }
        int refusal = 0;
        // An empty result means no fault is configured and the request goes on. True drops the
        // connection, false answers with the number in refusal. In both cases stepRequest() is not
        // reached, so the step stays untouched.
        if (std::optional<bool> ignore = startdRequestFault(d->startdOptions(), code, &refusal)) {
            if (*ignore) {
                // No answer, the connection dropped: the schedd sees no
                // acknowledgement and retries.
                d->recorder().line("in", code, name, who, items, "ignored");
                tqwire::dropConnection(s);
                setStatus(0);
                return;
            }
            s.encode();
            const bool sent = s.route(refusal) && s.endofrecord(TRUE);
            d->recorder().line("in", code, name, who, items, sent ? "int:" + std::to_string(refusal) : "closed");
            if (!sent) setStatus(0);
            return;
        }
        // An empty answer means the command has none by protocol, and nothing may be written back.
        std::optional<int> answer = d->stepRequest(code, id.c_str(), who);
        if (!answer) {
            d->recorder().line("in", code, name, who, items, "-");
            return;
        }
        // The command has already taken effect at this point. A failed write changes what is
        // recorded and the status, but does not undo the command.
        s.encode();
        int v = *answer;
        if (!s.route(v) || !s.endofrecord(TRUE)) {
            d->recorder().line("in", code, name, who, items, "closed");
            setStatus(0);
            return;
        }
        d->recorder().line("in", code, name, who, items, "int:" + std::to_string(v));
    }
};

} // namespace

// Gives code outside this file a way to the handler, whose class is local to the unnamed
// namespace.
int startdStepRequestDriver(TqStream& s, Machine* peer, void* context) {
    return CommandDriver<StartdStepRequestIn>::run(s, peer, context);
}

// The four commands share one handler, which finds out from the route word which of them it
// serves.
void registerStepRequests(CommandTable& t) {
    t.set(STARTD_VACATE, "StartdVacate", &CommandDriver<StartdStepRequestIn>::run);
    t.set(STARTD_COMPLETE, "CompleteJob", &CommandDriver<StartdStepRequestIn>::run);
    t.set(STARTD_PREEMPT, "StartdPreempt", &CommandDriver<StartdStepRequestIn>::run);
    t.set(STARTD_RESUME, "StartdResume", &CommandDriver<StartdStepRequestIn>::run);
}

// Settings are gathered in a local copy that reaches the caller only after the last check, so a
// failure leaves *out unchanged and explains itself in *why. A command line option goes before the
// setting of the same meaning.
bool autonomousFromSettings(const std::map<std::string, std::string>& s, const StartdOptions& o,
                            AutonomousSettings* out, std::string* why) {
    AutonomousSettings a;
    // The check for a leading slash covers options and settings alike. An empty path passes,
    // because the starter and checkpriv defaults are filled in afterwards.
    auto text = [&](const char* key, const std::optional<std::string>& given, std::string* v) {
        if (given)
            *v = *given;
        else if (auto it = s.find(key); it != s.end())
            *v = it->second;
        if (!v->empty() && (*v)[0] != '/') {
            *why = std::string(key) + " = " + *v + " is not an absolute path";
            return false;
        }
        return true;
    };
    // An option is taken here as it was given; the limits lo and hi are applied to the text of a
    // setting. A missing key leaves the default in *v.
    auto number = [&](const char* key, const std::optional<int>& given, int lo, int hi, int* v) {
        if (given) {
            *v = *given;
            return true;
        }
        auto it = s.find(key);
        if (it == s.end()) return true;
        int n = 0;
        if (!parsePeerInt(it->second, &n) || n < lo || n > hi) {
            *why = std::string(key) + " = " + it->second + " is out of range";
            return false;
        }
        *v = n;
        return true;
    };
    a.on = o.autonomous.value_or(false);
    // When the option is given, the AUTONOMOUS setting is not even parsed, so a bad value there
    // does no harm.
    if (!o.autonomous) {
        if (auto it = s.find("AUTONOMOUS"); it != s.end() && !parsePeerBool(it->second, &a.on)) {
            *why = "AUTONOMOUS = " + it->second + " is not true or false";
            return false;
        }
    }
    if (!text("STARTER", o.starter, &a.starter) || !text("CHECKPRIV", o.checkpriv, &a.checkpriv)) return false;
    if (a.starter.empty()) a.starter = defaultStarter();
    if (a.checkpriv.empty()) a.checkpriv = std::string(TQ_BIN_DIR) + "/tqcheckpriv";
    if (o.scheddList)
        a.schedds = *o.scheddList;
    else if (auto it = s.find("SCHEDD_LIST"); it != s.end())
        a.schedds = splitMachineList(it->second);
    if (o.machineList)
        a.machines = *o.machineList;
    else if (auto it = s.find("MACHINE_LIST"); it != s.end())
        a.machines = splitMachineList(it->second);
    // The chain stops at the first number that fails, so *why names that one. KILL_GRACE may be 0,
    // which makes the kill due at once, while the other values start at 1.
    if (!number("MAX_STARTERS", o.maxStarters, 1, 4096, &a.maxStarters) ||
        !number("KILL_GRACE", o.killGrace, 0, 3600, &a.killGrace) ||
        !number("SCHEDD_STREAM_PORT", o.scheddPort, 1, 65535, &a.scheddPort) ||
        !number("COLLECTOR_STREAM_PORT", o.collectorPort, 1, 65535, &a.collectorPort) ||
        !number("RESOURCE_MGR_PORT", o.resmgrPort, 1, 65535, &a.resmgrPort) ||
        !number("MACHINE_UPDATE_INTERVAL", o.updateInterval, 1, 86400, &a.updateInterval))
        return false;
    if (auto it = s.find("SPEED"); it != s.end()) {
        char* end = nullptr;
        const double v = std::strtod(it->second.c_str(), &end);
        // Four things are refused: text with no number, trailing characters such as the x in 2.5x,
        // values that are not above 0, and infinity. Writing !(v > 0.0) instead of v <= 0.0 also
        // catches a NaN, for which both comparisons are false.
        if (end == it->second.c_str() || *end != '\0' || !(v > 0.0) || !std::isfinite(v)) {
            *why = "SPEED = " + it->second + " is not a number above 0";
            return false;
        }
        a.speed = v;
    }
    if (auto it = s.find("FEATURE"); it != s.end()) a.features = splitMachineList(it->second);
    if (auto it = s.find("POOL_LIST"); it != s.end()) {
        // One bad entry refuses the whole setting, so a startd does not run with part of its
        // pools. Pool 0 is allowed.
        for (const std::string& p : splitMachineList(it->second)) {
            int n = 0;
            if (!parsePeerInt(p, &n) || n < 0) {
                *why = "POOL_LIST = " + it->second + " holds " + p + ", not a pool number";
                return false;
            }
            a.pools.push_back(n);
        }
    }
    a.centralManager = o.centralManager.value_or(s.count("CENTRAL_MANAGER") ? s.at("CENTRAL_MANAGER") : "");
    a.resourceManager = o.resourceManager.value_or(s.count("RESOURCE_MGR") ? s.at("RESOURCE_MGR") : "");
    // An empty list would make scheddMachine() refuse each start order, so it is reported at
    // configuration time. With the stage off, the list may be missing.
    if (a.on && a.schedds.empty()) {
        *why = "the autonomous startd needs SCHEDD_LIST (--schedd-list): the machines whose schedds may start steps";
        return false;
    }
    if (a.on && a.starter.empty()) {
        *why = "the autonomous startd needs STARTER (--starter)";
        return false;
    }
    *out = a;
    return true;
}

// Either source is enough: the stored settings or the command line option.
bool StartdStandIn::autonomous() const {
    std::lock_guard<std::mutex> g(lock_);
    return auto_.on || sopts_.autonomous.value_or(false);
}

// Returns a copy, so callers can compare names or start programs without holding the lock. It must
// not be called with lock_ held, since the mutex is not recursive.
AutonomousSettings StartdStandIn::autonomousSettings() const {
    std::lock_guard<std::mutex> g(lock_);
    return auto_;
}

// Decides who may send start orders and job commands. An empty name is turned away before the list
// is searched.
bool StartdStandIn::scheddMachine(const std::string& name) const {
    return !name.empty() && listed(autonomousSettings().schedds, name);
}

// Wider than scheddMachine(): the machine list, the schedd list and this host itself all count as
// the cluster.
bool StartdStandIn::clusterMachine(const std::string& name) const {
    if (name.empty()) return false;
    AutonomousSettings a = autonomousSettings();
    return listed(a.machines, name) || listed(a.schedds, name) ||
           Machine::nameCompare(name.c_str(), tqsock::localHostName().c_str()) == 0;
}

// ---- start orders ------------------------------------------------------------------

int StartdStandIn::autonomousStart(const JobStartOrder& o, const std::string& originator, const std::string& who) {
    // Checks the originator, the step's ownership and the order's contents before anything is
    // stored. An accepted order goes into the table, is reported READY, and then either waits as
    // held or gets its starter.
    const std::string id = o.stepId.c_str();
    const std::string items = renderStartOrder(o);
    // Logs and records the reason and returns the failure code, so each check below can end the
    // function in one statement.
    auto refuse = [&](const std::string& why) {
        dprintfx(D_ALWAYS, "%s: start order for step %s from %s (originator %s) refused: %s.\n", program().c_str(),
                 id.c_str(), who.c_str(), originator.c_str(), why.c_str());
        recorder().line("in", TQ_HIERARCHICAL_MESSAGE, "JobStartOrder", who, items, "refused: " + why);
        return HIC_DELIVERY_FAILED;
    };
    // Only a schedd of the cluster starts steps, and only its own jobs'.
    if (!scheddMachine(originator)) return refuse("the originator is not a schedd of the cluster");
    // The job may be null. The code below allows for that until the search for the step has
    // succeeded.
    Job* job = o.job();
    // A job from another cluster keeps its id: the schedd that took it in
    // last (its cluster record's last receiving schedd) manages it here.
    ClusterInfo* ci = job ? job->clusterInfo() : nullptr;
    // The newest receiver is the last entry: with two hosts, index 1 is compared. A job that never
    // moved has none, and then the schedd named in the step id decides.
    const int received = ci ? ci->receivingScheddHosts.size() : 0;
    const bool takenIn =
        received > 0 && Machine::nameCompare(ci->receivingScheddHosts[received - 1].c_str(), originator.c_str()) == 0;
    if (!takenIn && Machine::nameCompare(scheddOfStep(id).c_str(), originator.c_str()) != 0)
        return refuse("the step is not a job of the originator's schedd");
    Step* st = nullptr;
    if (job) {
        UiList<Step>::cursor_t cur = nullptr;
        // The ids are compared in full, because an order's job can hold several steps. Without a
        // job, st stays null and the order is refused just below.
        while (Step* s = job->steps().next(cur))
            if (std::string(s->id().c_str()) == id) st = s;
    }
    if (!st) return refuse("the order carries no such step");
    // From here on job is known to be set, since st can only come from its steps.
    AutoStep s;
    s.id = id;
    s.dispatch = static_cast<long long>(st->dispatchTime);
    // The dispatch time is copied into each status report, which ties the report to this run of
    // the step.
    s.schedd = originator;
    s.owner = job->owner.c_str();
    s.jobId = job->id().c_str();
    // A parallel or PVM step waits at 2 until the schedd starts it:
    // InitiateExec on its first machine, the master port on the others.
    s.held = st->jobType == 1 || st->jobType == 2;
    s.interactive = job && jobIsInteractive(*job);
    StepVars* vars = st->stepVarsIfAny();
    // Read later by stepRequest(), which then starts the master task by startMpichMaster() instead
    // of the usual starter.
    s.mpich = st->jobType == 1 && vars && (vars->flags & 0x40);
    // The table decides under its own rules whether the order is new. A repeated order is answered
    // 0 like the first, but brings neither a second starter nor a second report.
    switch (table_.addOrder(s)) {
        case StepTable::OrderResult::REPEAT:
            recorder().line("in", TQ_HIERARCHICAL_MESSAGE, "JobStartOrder", who, items, "ignored: repeated order");
            return 0;
        case StepTable::OrderResult::BUSY: return refuse("another dispatch of the step runs here");
        case StepTable::OrderResult::NEW: break;
    }
    recorder().line("in", TQ_HIERARCHICAL_MESSAGE, "JobStartOrder", who, items, "accepted");
    // READY is queued before a starter exists, so the reader thread cannot queue a report ahead of
    // it.
    sendReport(s, Status::READY);
    // A held step goes on through autonomousMasterPort() or stepRequest(), both of which must
    // first get it released by the table.
    if (s.held) return 0;
    // The result is not passed on: the order itself was delivered, and a starter that fails is
    // told to the schedd by a REJECT report.
    runOrRefuse(s);
    return 0;
}

// Returns true once the starter process runs. Otherwise the table is told first, and REJECT is
// sent only if the table says the refusal applied.
bool StartdStandIn::runOrRefuse(const AutoStep& s) {
    std::string why;
    if (executeDir().empty())
        why = "no execute directory";
    else if (startStarter(s, &why))
        return true;
    StepAction a = table_.refused(s.id, why);
    dprintfx(D_ALWAYS, "%s: step %s: %s.\n", program().c_str(), s.id.c_str(), why.c_str());
    if (a.result == StepAction::DONE) sendReport(a.step, Status::REJECT);
    return false;
}

// Starts this machine's task of a held step when the master port arrives. Only a step that is
// unknown here, or belongs to another schedd, counts as a failed delivery; a step that is not
// held, or whose starter fails, is recorded and still gives 0.
int StartdStandIn::autonomousMasterPort(const HierMasterPort& p, const std::string& originator,
                                        const std::string& who) {
    const std::string id = p.stepId.c_str();
    auto known = table_.find(id);
    std::string answer;
    int rc = 0;
    if (!known || Machine::nameCompare(known->schedd.c_str(), originator.c_str()) != 0) {
        answer = "refused: not a step of the originator here";
        rc = HIC_DELIVERY_FAILED;
    } else if (!table_.release(id)) {
        answer = "not held";
    } else {
        answer = runOrRefuse(*known) ? "started" : "refused";
    }
    recorder().line("in", TQ_HIERARCHICAL_MESSAGE, "HierMasterPort", who, renderMasterPort(p), answer);
    return rc;
}

// Connects the starter by two pipes: ctl carries signal lines to its standard input, rep brings
// its reports from standard output. After success the starters_ entry owns ctl[1] and the reader
// thread owns rep[0]. After a failure no pipe end stays open and *why holds the reason.
bool StartdStandIn::startStarter(const AutoStep& s, std::string* why) {
    AutonomousSettings a = autonomousSettings();
    int ctl[2], rep[2];
    if (::pipe2(ctl, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(rep, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        ::close(ctl[0]);
        ::close(ctl[1]);
        return false;
    }
    std::vector<std::string> args = {a.starter,       "run",        "--schedd",    s.schedd,
                                     "--step",        s.id,         "--port",      std::to_string(a.scheddPort),
                                     "--execute-dir", executeDir(), "--checkpriv", a.checkpriv};
    // argv points into the strings of args, so args must neither change nor go away before
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order they were added, so both ends must be on 0 and 1 before
    // descriptors from 3 upwards are closed. dup2 also leaves the new descriptors without the
    // close-on-exec flag.
    posix_spawn_file_actions_adddup2(&fa, ctl[0], 0);
    posix_spawn_file_actions_adddup2(&fa, rep[1], 1);
    // Nothing else of the daemon's (sockets, the record and log files).
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_init(&at);
    // The daemon's threads block signals: the starter (and the program it
    // runs) starts with none blocked and every one at its default.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    // Without these two flags posix_spawn ignores the mask and the default set given above.
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc;
    {
        // The start and the table entry form one step under the lock, so nobody can look for the
        // starter between them. No starter is launched once stopping_ is seen; ESHUTDOWN then
        // supplies the text of the refusal. readers_ is raised before the thread exists, so
        // stopSteps() cannot count one too few.
        std::lock_guard<std::mutex> g(lock_);
        rc = stopping_.load() ? ESHUTDOWN : posix_spawn(&pid, a.starter.c_str(), &fa, &at, argv.data(), environ);
        if (rc == 0) {
            starters_[s.id] = StarterProc{pid, ctl[1]};
            ++readers_;
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(ctl[0]);
    ::close(rep[1]);
    // This process has given up the starter's pipe ends by now. If rep[1] were still open here,
    // the reader would never see the end of the reports.
    if (rc != 0) {
        *why = "cannot start the starter " + a.starter + ": " + std::strerror(rc);
        ::close(ctl[1]);
        ::close(rep[0]);
        return false;
    }
    dprintfx(D_ALWAYS, "%s: step %s: starter %d started for the schedd %s.\n", program().c_str(), s.id.c_str(),
             static_cast<int>(pid), s.schedd.c_str());
    // The thread is detached, so readers_ and readersDone_ take the place of a join. It gets the
    // pid to recognise its own entry later.
    std::thread(&StartdStandIn::readStarter, this, s.id, rep[0], pid).detach();
    startUpkeep();
    return true;
}

// May be called after each start: the thread is created once, and not at all when the daemon is
// stopping.
void StartdStandIn::startUpkeep() {
    std::lock_guard<std::mutex> g(lock_);
    if (!upkeep_.joinable() && !stopping_.load()) upkeep_ = std::thread(&StartdStandIn::upkeep, this);
}

// The base class starts first. A non-zero exitCode_ keeps the keyboard socket, the upkeep and the
// heartbeats from starting.
void StartdStandIn::startThreads() {
    PeerDaemon::startThreads();
    if (exitCode_ == 0) openKeyboardSocket(*this);
    if (autonomous() && exitCode_ == 0) startUpkeep();
    if (autonomous() && exitCode_ == 0) startHeartbeats();
}

// One thread per starter: its reports, then its end.
void StartdStandIn::readStarter(std::string id, int fd, pid_t starter) {
    // A read may end in the middle of a line. After "one\ntw" the line "one" is handled and "tw"
    // waits here for the rest.
    std::string pending;
    char buf[1024];
    // Set when the starter has told the step's fate. If it is still false at the end of the pipe,
    // the step counts as lost.
    bool last = false;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is repeated. End of file and any other error both end the loop, and
        // the cleanup below runs either way.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            StarterReport r;
            // An unknown line is skipped and the channel stays in use, so a later end report still
            // counts.
            if (!parseStarterReport(line, &r)) {
                dprintfx(D_ALWAYS, "%s: step %s: the starter said something unknown; ignored.\n", program().c_str(),
                         id.c_str());
                continue;
            }
            if (r.kind == StarterReport::RUNNING) {
                apply(table_.running(id, r.pid, r.start), "running");
                startdDieIfAsked(sopts_, program(), id);
            } else if (r.kind == StarterReport::REFUSED) {
                last = true;
                StepAction a = table_.refused(id, r.reason);
                dprintfx(D_ALWAYS, "%s: step %s refused: %s.\n", program().c_str(), id.c_str(), r.reason.c_str());
                if (a.result == StepAction::DONE) sendReport(a.step, Status::REJECT);
            } else if (r.kind == StarterReport::ENDED) {
                last = true;
                StepAction a = table_.ended(id, r.waitStatus);
                // Usage is also sent for a step that exited but has no status to report yet. A
                // result other than DONE sends nothing.
                if (a.result == StepAction::DONE && (a.report != 0 || a.step.exited)) {
                    // The usage first, so that the end finds it recorded (an
                    // interactive step's end follows later).
                    sendAcct(a.step, r.stepUsage, r.starterUsage);
                    if (a.report != 0) sendReport(a.step, a.report);
                }
            }
        }
        // Complete lines are already gone, so this limits what a line without an end can take up.
        if (pending.size() > 8192) pending.clear();
    }
    ::close(fd);
    // The pipe can close before the process is gone, so this waits for it and collects its status,
    // which would otherwise leave a zombie.
    int status = 0;
    while (::waitpid(starter, &status, 0) < 0 && errno == EINTR) {}
    int ctl = -1;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = starters_.find(id);
        // The step may have been started again under the same id while this thread was finishing.
        // Comparing the pid keeps the newer starter's entry in place.
        if (it != starters_.end() && it->second.pid == starter) {
            ctl = it->second.ctl;
            starters_.erase(it);
        }
    }
    // ctl is still -1 when stopSteps() has closed the descriptor or the entry is not ours, so it
    // is not closed twice.
    if (ctl >= 0) ::close(ctl);
    if (!last) {
        // The starter died without its last word: its program (whose
        // parent it was) must not run on unseen.
        StepAction a = table_.lost(id);
        if (a.result == StepAction::DONE) {
            // A negative pid signals the whole process group. The test for more than 1 matters: 0
            // would hit the daemon's own group and -1 every process it may signal.
            if (a.step.jobPid > 1) ::kill(-a.step.jobPid, SIGKILL);
            dprintfx(D_ALWAYS, "%s: step %s: %s.\n", program().c_str(), id.c_str(), a.step.message.c_str());
            sendReport(a.step, a.report);
        }
    }
    // This has to be the thread's last use of the object. Notifying with the lock held keeps
    // stopSteps() from going on before the count is down and the notification is done.
    std::lock_guard<std::mutex> g(lock_);
    --readers_;
    readersDone_.notify_all();
}

// ---- commands --------------------------------------------------------------------

int StartdStandIn::autonomousJobCmd(const HierJobCmd& c, const std::string& originator, const std::string& who) {
    // Checks the originator against the schedd list and then against the step's own schedd.
    // Removing files and a Verify for an unknown step have their own branches; everything else
    // goes to the table, whose decision apply() carries out.
    const std::string items = renderJobCmd(c);
    const std::string name = startdCommandName(c.command);
    const std::string id = c.stepId.c_str();
    if (!scheddMachine(originator)) {
        dprintfx(D_ALWAYS, "%s: %s for step %s from originator %s, which is not a schedd of the cluster: refused.\n",
                 program().c_str(), name.c_str(), id.c_str(), originator.c_str());
        recorder().line("in", c.command, name, who, items, "refused: originator");
        return HIC_DELIVERY_FAILED;
    }
    auto known = table_.find(id);
    // An unknown step passes this test on purpose, since file removal and Verify both have
    // something to do for it.
    if (known && Machine::nameCompare(known->schedd.c_str(), originator.c_str()) != 0) {
        recorder().line("in", c.command, name, who, items, "refused: not the step's schedd");
        return HIC_DELIVERY_FAILED;
    }
    if (c.command == STARTD_RM_FILES) {
        bool isKnown = false;
        // The table must let go of the step before its directory is removed, so files are not
        // taken from under a running program. The refusal shows in the record, while the sender
        // gets 0 as for a delivered command.
        if (!table_.forgetEnded(id, &isKnown)) {
            recorder().line("in", c.command, name, who, items, "refused: the step runs here");
            return 0;
        }
        std::string why;
        RemoveResult r = removeStepDirectory(executeDir(), id, &why);
        if (r == RemoveResult::REFUSED || r == RemoveResult::FAILED)
            dprintfx(D_ALWAYS, "%s: RmStartdFiles for step %s: %s.\n", program().c_str(), id.c_str(), why.c_str());
        // The reason is added to the record whatever the result, but the log above is written just
        // for a refused or failed removal.
        std::string answer = removeResultName(r);
        if (!why.empty()) answer += ": " + why;
        recorder().line("in", c.command, name, who, items, answer);
        return 0;
    }
    StepAction a =
        table_.command(id, c.command, static_cast<long long>(c.dispatchTime), c.argument, c.hasArgument != 0);
    if (a.result == StepAction::UNKNOWN && c.command == STARTD_VERIFY) {
        // The schedd waits for the step's fate here: it is not running
        // here, so it ended without completing (idle).
        dprintfx(D_ALWAYS, "%s: Verify for step %s, which is unknown here: reported idle.\n", program().c_str(),
                 id.c_str());
        // A temporary step with just the fields that a report needs. It does not enter the table,
        // so the step is still unknown afterwards.
        AutoStep gone;
        gone.id = id;
        gone.dispatch = static_cast<long long>(c.dispatchTime);
        gone.schedd = originator;
        gone.message = "The step is not known to the startd on this machine.";
        const bool queued = sendReport(gone, Status::IDLE);
        recorder().line("in", c.command, name, who, items,
                        queued ? "status:15 unknown step" : "closed: no schedd for the status");
        return 0;
    }
    recorder().line("in", c.command, name, who, items,
                    a.result == StepAction::UNKNOWN ? "dropped: unknown step" : a.answer);
    // The record line is written before the signals and reports go out, so it precedes their
    // effects.
    if (a.result == StepAction::DONE) apply(a, name);
    return 0;
}

// Serves requests that come straight from a machine. The peer must be the step's schedd; otherwise
// the table is not touched and the answer is the one for an unknown step. The value returned is
// what goes on the wire, and an empty one means no answer.
std::optional<int> StartdStandIn::stepRequest(int code, const std::string& stepId, const std::string& peer) {
    auto known = table_.find(stepId);
    // Only the step's own schedd; anyone else gets the unknown-step answer.
    const bool mine = known && Machine::nameCompare(known->schedd.c_str(), peer.c_str()) == 0;
    if (known && !mine)
        dprintfx(D_ALWAYS, "%s: %s for step %s from %s, which is not the step's schedd: unknown-step answer.\n",
                 program().c_str(), startdCommandName(code).c_str(), stepId.c_str(), peer.c_str());
    std::optional<int> answer;
    if (code == STARTD_INITIATE_EXEC) {
        // The first machine of a parallel or PVM step starts its master task.
        if (!mine || !table_.release(stepId)) return -1;
        // The master's port goes before the task starts, while every
        // machine of the step is still ready: the schedd then sends it to
        // them all, which starts their tasks.
        if (known->mpich) {
            startMpichMaster(*known);
            return 0;
        }
        return runOrRefuse(*known) ? 0 : -1;
    }
    // The answer depends on ownership and not on what the table does next. Vacate gives 1 or -1,
    // Complete 1 or 0. A command such as Preempt keeps the answer empty, yet is still carried out
    // below for the right schedd.
    if (code == STARTD_VACATE) answer = mine ? 1 : -1;
    if (code == STARTD_COMPLETE) answer = mine ? 1 : 0;
    if (!mine) return answer;
    // These requests carry just a step id, so dispatch time and argument are passed as 0 and
    // marked as not given.
    StepAction a = table_.command(stepId, code, 0, 0, false);
    if (a.result == StepAction::DONE) apply(a, startdCommandName(code));
    return answer;
}

// Carries out a table decision in up to three independent parts: signals, a later kill, and a
// report. With a grace of 30 the kill is due 30000 ms from now, and upkeep() sends it.
void StartdStandIn::apply(const StepAction& a, const std::string&) {
    if (!a.signals.empty()) sendSignals(a.step.id, a.signals);
    if (a.killAfterGrace) table_.armKill(a.step.id, nowMs() + 1000LL * autonomousSettings().killGrace);
    if (a.report != 0) sendReport(a.step, a.report);
}

void StartdStandIn::sendSignals(const std::string& id, const std::vector<int>& sigs) {
    // The lock is held while writing, so the reader thread cannot close the descriptor in the
    // middle and let its number be reused.
    std::lock_guard<std::mutex> g(lock_);
    auto it = starters_.find(id);
    // Without a starter, or with its channel already closed, the signals are dropped. The first
    // failed write also ends the loop below.
    if (it == starters_.end() || it->second.ctl < 0) return;
    for (int sig : sigs)
        if (!writeChannelLine(it->second.ctl, formatSignal(sig))) break;
}

// ---- reports ----------------------------------------------------------------------

bool StartdStandIn::enqueue(const std::string& host, int port, OutboundTransAction* tx, const std::string& step) {
    // Takes over tx whatever happens: the queue gets it, or it is deleted here when there is no
    // queue or the queue refuses it. Callers must not use the pointer afterwards.
    std::lock_guard<std::mutex> g(lock_);
    MachineQueue* q = queueFor(host, port, step);
    if (!q || !q->enQueue(tx)) {
        delete tx;
        return false;
    }
    return true;
}

// Codes 11 to 14 carry the exit status and all others send 0 in its place. The return value tells
// whether the report was queued, not whether it arrived.
bool StartdStandIn::sendReport(const AutoStep& s, int code) {
    auto* tx = new StartdJobStatusTx(s.schedd, s.id, s.dispatch, code);
    const bool terminal = code == 11 || code == 12 || code == 13 || code == 14;
    tx->details(terminal ? s.exitStatus : 0, s.startDate, s.message);
    if (code == Status::READY) tx->smt(startdSmtState());
    return enqueueReport(s, tx);
}

// Goes by the same queue as the step's status reports, which is why readStarter() can put the
// usage ahead of the end.
bool StartdStandIn::sendAcct(const AutoStep& s, const ChannelUsage& step, const ChannelUsage& starter) {
    return enqueueReport(s, new StartdAcctUpdateTx(s.schedd, s.id, step, starter));
}

// The host is the schedd that gave the order, and statusTarget() supplies just the port. The retry
// setting must be made before enqueue(), which takes tx over.
bool StartdStandIn::enqueueReport(const AutoStep& s, StartdReportTx* tx) {
    tx->retryWhileUnreachable();
    return enqueue(s.schedd, statusTarget(s.id).second, tx, s.id);
}

// ---- upkeep and the end ---------------------------------------------------------------

const char* startdMachineState(int running, int maxStarters) {
    // With 4 starters, 0 steps give Idle, 3 give Running, and 4 give Busy.
    if (running <= 0) return "Idle";
    return running < maxStarters ? "Running" : "Busy";
}

namespace {

// The notice, recorded once it went out (or did not).
class StartdNoticeRecTx : public StartdNoticeTx {
public:
    // The base class is built first and gets a copy of info, so moving it into info_ afterwards
    // loses nothing.
    StartdNoticeRecTx(int code, int receiver, StartdInfo info, std::string target)
        : StartdNoticeTx(code, receiver, info, std::make_shared<bool>(false)),
          info_(std::move(info)),
          target_(std::move(target)),
          code_(code),
          receiver_(receiver) {}
    // The base class sends, and getStatus() then tells whether that worked. Success with a
    // resource manager is passed to managerReached(), the counterpart of the failure noted in
    // reInit().
    void do_command() override {
        StartdNoticeTx::do_command();
        StartdStandIn* d = theStartd();
        if (!d) return;
        std::string items = code_ == STARTD_SHUTDOWN ? "-" : info_.describe();
        d->recorder().line("out", code_, code_ == STARTD_SHUTDOWN ? "StartdShutdown" : "StartdInfo", target_, items,
                           getStatus() ? "-" : "closed");
        if (getStatus() && receiver_ == TQ_KIND_RESMGR) d->managerReached(STARTD_RESD_TIMEOUT, target_);
    }
    // A resource manager that takes no StartdInfo is reported to the master.
    int reInit(int failure) override {
        // A failed StartdShutdown does not count against the manager. The decision about another
        // try stays with the base class.
        StartdStandIn* d = theStartd();
        if (d && receiver_ == TQ_KIND_RESMGR && code_ == STARTD_INFO)
            d->managerUnreachable(STARTD_RESD_TIMEOUT, target_);
        return StartdNoticeTx::reInit(failure);
    }

private:
    // Kept for the text of the record line.
    StartdInfo info_;
    std::string target_;
    int code_;
    int receiver_;
};

} // namespace

// Builds one description of the machine and queues a copy for each configured manager. For a
// shutdown the step count is set to 0, which also makes the state Idle.
void StartdStandIn::sendNotices(int code) {
    AutonomousSettings a = autonomousSettings();
    StartdInfo info;
    info.name = tqsock::localHostName();
    info.maxStarters = a.maxStarters;
    info.runningSteps = code == STARTD_SHUTDOWN ? 0 : runningSteps();
    info.state = startdMachineState(info.runningSteps, a.maxStarters);
    info.readHardware("/proc/meminfo", info.name);
    info.speed = a.speed;
    info.features = a.features;
    info.pools = a.pools;
    info.configTime = static_cast<int>(configTime_.load());
    // The order matters: index 0 is addressed as central manager and index 1 as resource manager
    // below. An empty host is passed over.
    const std::pair<std::string, int> targets[] = {{a.centralManager, a.collectorPort},
                                                   {a.resourceManager, a.resmgrPort}};
    for (int k = 0; k < 2; ++k) {
        const auto& [host, port] = targets[k];
        if (host.empty()) continue;
        enqueue(host, port, new StartdNoticeRecTx(code, k == 0 ? TQ_KIND_CM : TQ_KIND_RESMGR, info, host));
    }
}

// Looks about ten times a second for steps whose grace has run out, so a kill may come roughly 100
// ms late. A stop is noticed within a similar time.
void StartdStandIn::upkeep() {
    // Zero makes the first notice go out in the first round. The interval is read again after each
    // notice, so a changed setting applies from the next one.
    long long nextInfo = 0;
    while (!stopping_.load()) {
        for (const AutoStep& s : table_.dueKills(nowMs())) {
            dprintfx(D_ALWAYS, "%s: step %s did not end within the grace; killing it.\n", program().c_str(),
                     s.id.c_str());
            sendSignals(s.id, {SIGKILL});
        }
        if (nowMs() >= nextInfo) {
            sendNotices(STARTD_INFO);
            checkRegionManager();
            nextInfo = nowMs() + 1000LL * autonomousSettings().updateInterval;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Ends the steps in a fixed order: no new starters, no more upkeep, kill what is left, wait for
// the readers, then tell the managers.
void StartdStandIn::stopSteps() {
    stopping_.store(true);
    // Joined first, so that no StartdInfo is queued behind the shutdown notice. lock_ must be free
    // here, because the upkeep thread takes it to send signals.
    if (upkeep_.joinable()) upkeep_.join();
    // Every step still here is vacated: killed, then reported by its reader
    // when the starter tells its end.
    for (const AutoStep& s : table_.active()) {
        // Whatever signals the table asks for, SIGKILL is sent in their place, as nobody is left
        // to enforce a grace period.
        StepAction a = table_.command(s.id, STARTD_VACATE, 0, 0, false);
        if (!a.signals.empty()) sendSignals(s.id, {SIGKILL});
        if (a.report != 0) sendReport(a.step, a.report);
        if (!s.running) {
            // Not started yet: closing its input makes the starter give up.
            std::lock_guard<std::mutex> g(lock_);
            // Setting ctl to -1 tells the reader thread that the descriptor is already closed.
            auto it = starters_.find(s.id);
            if (it != starters_.end() && it->second.ctl >= 0) {
                ::close(it->second.ctl);
                it->second.ctl = -1;
            }
        }
    }
    {
        std::unique_lock<std::mutex> g(lock_);
        // The wait lets the readers queue their last usage and status reports. After 10 seconds
        // the stop goes on without the rest.
        if (!readersDone_.wait_for(g, std::chrono::seconds(10), [this] { return readers_ == 0; }))
            dprintfx(D_ALWAYS, "%s: %d starters did not end in time.\n", program().c_str(), readers_);
    }
    if (autonomous()) sendNotices(STARTD_SHUTDOWN);
}

// ---- AcctUpdate ---------------------------------------------------------------------

StartdAcctUpdateTx::StartdAcctUpdateTx(std::string target, std::string stepId, const ChannelUsage& step,
                                       const ChannelUsage& starter)
    : StartdReportTx(60, "AcctUpdate", std::move(target), std::move(stepId)), step_(step), starter_(starter) {
    // Writes user and system time as seconds with three decimals. For 45678 microseconds, 45 +
    // 1000 gives "1045", and dropping the first digit leaves "045", so the leading zero is kept.
    auto us = [](const ChannelUsage& u) {
        return std::to_string(u.userSec) + "." + std::to_string(u.userUsec / 1000 + 1000).substr(1) + "/" +
               std::to_string(u.sysSec) + "." + std::to_string(u.sysUsec / 1000 + 1000).substr(1);
    };
    setItems(",step_usage=" + us(step_) + ",starter_usage=" + us(starter_));
}

void StartdAcctUpdateTx::do_command() {
    // The status is held by a named reference and given up with rel_ref, not deleted. The usage
    // record is handed to it and not freed here.
    auto* st = new Status;
    st->get_ref(TQ_FUNC);
    auto* u = new DispatchUsage;
    cpuUsageFrom(step_, &u->stepUsage);
    cpuUsageFrom(starter_, &u->starterUsage);
    // This is the time the update is built for sending, not a time the starter reported.
    u->endTime = ::time(nullptr);
    st->dispatchUsage(u);
    int answer = 0;
    const bool ok = sendStatus(nullptr, st, &answer);
    st->rel_ref(TQ_FUNC);
    // The schedd's answer is recorded only when one was received.
    if (ok) record("int:" + std::to_string(answer));
}
