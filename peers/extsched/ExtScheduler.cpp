/*
 * Runs the scheduler's side towards the resource manager: one thread registers it, incoming
 * connections bring events, and a signal unregisters it. An event is decoded and described for the
 * record first, then acknowledged, and only after that handed to takeEvent, which updates the
 * scheduling state and may wake the second thread, startLoop. A registration travels in a
 * RegisterSchedulerTx, whose outcome comes back in a shared PeerResult read under its lock. Both
 * threads watch stopping_ and are joined before the scheduler goes away.
 */
#include "peers/extsched/ExtScheduler.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "peers/lib/PeerOptions.h"
#include "peers/lib/PeerRequest.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kEventCode = 203;
constexpr int kRegisterCode = 202;
constexpr const char* kProgram = "tq_ext_scheduler";

std::string quoted(const string& s) { return "\"" + std::string(s.c_str()) + "\""; }

// RmApiEvent: the event type, the event on its fast path; answered 0.
class RmApiEventIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        s.decode();
        int type = 0;
        if (!tqwire::routeInt(s, type)) return false;
        items = "type=" + std::to_string(type);
        // Only events are made from what the sender names.
        if (type < TQ_TYPE_ADD_JOB_EVENT || type > TQ_TYPE_MACHINE_UPDATE_ADAPTER_EVENT || type == TQ_TYPE_JOB_KEY_SET)
            return false;
        Context* c = Context::allocate_context(type);
        auto* ev = dynamic_cast<RmEvent*>(c);
        // The type number alone does not prove the class, so the cast decides. An object that is
        // not an RmEvent has had no reference taken on it and is deleted directly.
        if (!ev) {
            delete c;
            return false;
        }
        ev->get_ref(kProgram);
        const bool ok = ev->routeFastPath(s) != 0;
        if (ok) {
            describe(*ev, items);
            auto* d = dynamic_cast<ExtSchedulerStandIn*>(PeerDaemon::current());
            // This only marks the record. The event is still acknowledged, and answered makes the
            // same test before it acts.
            if (d && !d->eventSender(PeerDaemon::peerName(peer()))) items += " ignored(sender)";
            // The reference taken above now belongs to event_; answered releases it or, if that
            // never runs, the destructor does.
            event_ = ev;
        } else {
            ev->rel_ref(kProgram);
        }
        return ok;
    }
    // The event is acted on once its acknowledgement went out.
    void answered(PeerDaemon& pd) override {
        if (!event_) return;
        auto* d = dynamic_cast<ExtSchedulerStandIn*>(&pd);
        const std::string from = PeerDaemon::peerName(peer());
        if (d && d->eventSender(from)) d->takeEvent(*event_, from);
        event_->rel_ref(kProgram);
        event_ = nullptr;
    }

public:
    ~RmApiEventIn() override {
        if (event_) event_->rel_ref(kProgram);
    }

private:
    RmEvent* event_ = nullptr;

    static void describe(RmEvent& ev, std::string& items) {
        items += " event=" + std::string(ev.eventName());
        if (!ev.jobId.empty()) items += " job=" + quoted(ev.jobId);
        if (!ev.stepId.empty()) items += " step=" + quoted(ev.stepId);
        if (ev.code == RmEvent::JOB_STEP_STATE_CHANGE) items += " state=" + std::string(Step::stateName(ev.state));
        if (auto* a = dynamic_cast<AddJobRmEvent*>(&ev); a && a->job()) {
            // An event without a job id of its own shows the id of the job it carries, so job=
            // appears at most once.
            if (ev.jobId.empty()) items += " job=" + quoted(a->job()->id());
            items += " scheduler=" + quoted(a->job()->schedulerId);
        }
        if (auto* all = dynamic_cast<AllJobsRmEvent*>(&ev)) {
            items += " jobs=[";
            UiList<Job>::cursor_t cur = nullptr;
            bool first = true;
            while (Job* j = all->jobs().next(cur)) {
                if (!first) items += ',';
                items += quoted(j->id());
                first = false;
            }
            items += "]";
        }
        if (auto* u = dynamic_cast<UpdateStepRmEvent*>(&ev); u && u->step())
            items += " step_state=" + std::string(u->step()->stateName());
        if (ev.code == RmEvent::ALL_MACHINES) items += " machines=" + std::to_string(ev.machines.size());
        auto* d = dynamic_cast<ExtSchedulerStandIn*>(PeerDaemon::current());
        // An event addressed to another scheduler is not this one's.
        if (d && ev.addressed() && std::strcmp(ev.schedulerId.c_str(), d->schedulerId().c_str()) != 0)
            items += " ignored(for " + quoted(ev.schedulerId) + ")";
    }
};

// RegisterScheduler: the parameters (the user, its uid, the action; with
// their MUNGE credential unless the request goes over the resource
// manager's Unix socket, where the kernel names the user), then the
// registration; the answer is one int.
class RegisterSchedulerTx : public OutboundTransAction {
public:
    RegisterSchedulerTx(int action, const SchedulerRegistration& reg, bool sign, std::shared_ptr<PeerResult> result)
        : OutboundTransAction(kRegisterCode, TQ_SOCK_STREAM), action_(action), sign_(sign), result_(std::move(result)) {
        setKinds(TQ_KIND_API, TQ_KIND_RESMGR);
        reg_.schedulerId = reg.schedulerId;
        reg_.host = reg.host;
        reg_.port = reg.port;
        reg_.get_ref(kProgram);
    }
    ~RegisterSchedulerTx() override {
        // However the transaction ended, the waiter is told here, with or without an answer. The
        // callback is moved out and called after the lock is released, so it can take the result's
        // lock itself.
        std::function<void(PeerResult&)> then;
        {
            std::lock_guard<std::mutex> g(result_->lock);
            result_->finished = true;
            then = std::move(result_->onFinished);
            result_->cv.notify_all();
        }
        if (then) then(*result_);
    }
    void set_thread_control() override { tqtrans::loseControl(); }
    int reInit(int) override { return GIVE_UP; }
    void do_command() override {
        // Each early return below leaves ok false in the result, which sendRegistration reports as
        // -1 and registerLoop meets with another attempt.
        TqStream* s = stream();
        if (!s) {
            setStatus(0);
            return;
        }
        RmRegistrationParms p;
        p.get_ref(kProgram);
        // getpwuid gives null for a uid without a password entry; the name is then empty and the
        // uid still goes out.
        struct passwd* pw = getpwuid(getuid());
        p.userName = string(pw ? pw->pw_name : "");
        p.uid = static_cast<int>(getuid());
        p.action = action_;
        Vector<unsigned> proof;
        // The fields of p are filled before this call because the credential is made from p. A
        // failure stops here, before anything is written to the stream.
        if (sign_ && enCryptData(&p, proof) != 0) {
            dprintfx(D_ALWAYS, "%s: No credential for the registration; munged did not make one.\n", kProgram);
            setStatus(0);
            return;
        }
        tqwire::encode(*s);
        Element* e = &p;
        if (!tq_route_item(*s, e) || !reg_.routeFastPath(*s) || !tqwire::endRecord(*s)) {
            setStatus(0);
            return;
        }
        {
            std::lock_guard<std::mutex> g(result_->lock);
            // Set once the whole request is written, so the result can tell an unanswered request
            // from one that never went out.
            result_->sent = true;
        }
        tqwire::decode(*s);
        int ack = -1;
        if (!tqwire::routeInt(*s, ack)) {
            setStatus(0);
            return;
        }
        s->skiprecord();
        std::lock_guard<std::mutex> g(result_->lock);
        result_->answer = ack;
        result_->ok = true;
    }

private:
    int action_;
    bool sign_;
    SchedulerRegistration reg_;
    std::shared_ptr<PeerResult> result_;
};

} // namespace

ExtSchedulerStandIn::ExtSchedulerStandIn()
    : PeerDaemon(TQ_KIND_API, kProgram, {{"scheduler", "EXT_SCHEDULER_PORT", 9690}},
                 PeerOptionSet{{"scheduler"}, false, false, false}) {
    tq_job_model_init();
}

ExtSchedulerStandIn::~ExtSchedulerStandIn() {
    // The flag is set before the wake: wakeStarter takes lock_, so startLoop either sees the flag
    // before it waits or gets the notification. After handleSigterm neither thread is joinable and
    // the joins are skipped.
    stopping_ = true;
    if (registrar_.joinable()) registrar_.join();
    wakeStarter();
    if (starter_.joinable()) starter_.join();
}

std::string ExtSchedulerStandIn::takeOwnOptions(int& argc, char** argv) {
    // Arguments not taken here are moved down in argv. From "prog --id a -c /x" the result is
    // "prog -c /x" with argc 3; out never passes i, so no unread argument is overwritten.
    int out = 1;
    bool own = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            own = true;
            return true;
        };
        if (a == "--id") {
            if (!value(&id_) || id_.empty()) return "--id needs a scheduler id";
        } else if (a == "--schedd") {
            std::string t;
            if (!value(&t) || t.empty()) return "--schedd needs a host name";
            schedds_.push_back(t);
        } else if (a == "--schedd-port") {
            std::string t;
            if (!value(&t) || !parsePeerInt(t, &scheddPort_) || scheddPort_ <= 0 || scheddPort_ > 65535)
                return "--schedd-port needs a port";
        } else if (a == "--slots") {
            std::string t;
            if (!value(&t) || !parsePeerInt(t, &slots_) || slots_ < 1 || slots_ > 1024)
                return "--slots needs a number from 1 to 1024";
        } else if (a == "--host") {
            if (!value(&host_) || host_.empty()) return "--host needs a host name";
        } else if (a == "--resmgr") {
            std::string t;
            if (!value(&t) || t.empty()) return "--resmgr needs HOST[:PORT] or a socket path";
            if (t[0] == '/') {
                resmgr_ = t;
            } else if (!parsePeerTarget(t, &resmgr_, &resmgrPort_)) {
                return "--resmgr " + t + ": not HOST[:PORT]";
            }
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    argv[argc] = nullptr;
    setOwnOptions(own);
    return "";
}

void ExtSchedulerStandIn::initCommandTable() {
    commands_.set(kEventCode, "RmApiEvent", &CommandDriver<RmApiEventIn>::run);
}

std::optional<int> ExtSchedulerStandIn::answerFor(int code) {
    if (code == kEventCode) return 0;
    return std::nullopt;
}

int ExtSchedulerStandIn::sendRegistration(int action) {
    // The --resmgr value comes first, then the socket under the -c directory, then localhost.
    std::string target = resmgr_;
    if (target.empty() && !opts_.comm.empty()) target = opts_.comm + "/resource_mgr_stream";
    if (target.empty()) target = "localhost";
    SchedulerRegistration r;
    r.schedulerId = string(id_.c_str());
    r.host = string((host_.empty() ? tqsock::localHostName() : host_).c_str());
    r.port = boundPort("scheduler");
    // Shared with the transaction, which may still be running when the 5 second wait is over and
    // then writes to a result that must still exist.
    auto result = std::make_shared<PeerResult>();
    const bool viaSocket = target[0] == '/';
    runPeerRequest(target, resmgrPort_, new RegisterSchedulerTx(action, r, !viaSocket, result), *result, 5000);
    int ack = -1;
    {
        std::lock_guard<std::mutex> g(result->lock);
        if (result->ok && result->answer) ack = *result->answer;
    }
    recorder_.line("out", kRegisterCode, "RegisterScheduler", target,
                   "id=\"" + id_ + "\" host=\"" + std::string(r.host.c_str()) + "\" port=" + std::to_string(r.port) +
                       " action=" + std::to_string(action),
                   ack < 0 ? "closed" : "int:" + std::to_string(ack));
    return ack;
}

void ExtSchedulerStandIn::registerLoop() {
    // The resource manager may come up after the scheduler: one attempt a
    // second until it answers.
    for (int i = 0; i < 120 && !stopping_; ++i) {
        const int ack = sendRegistration(0);
        if (ack == 0) {
            registered_ = true;
            dprintfx(D_ALWAYS, "%s: Registered as scheduler \"%s\".\n", kProgram, id_.c_str());
            return;
        }
        // A positive answer is a decision and ends the attempts. A negative value, as when no
        // answer came, leads to the next try, up to 120 in all.
        if (ack > 0) {
            dprintfx(D_ALWAYS, "%s: The resource manager refused the registration (%d).\n", kProgram, ack);
            return;
        }
        // Ten short sleeps instead of one long one, so a stop during the pause is noticed within
        // about 100 ms.
        for (int t = 0; t < 10 && !stopping_; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void ExtSchedulerStandIn::startThreads() {
    PeerDaemon::startThreads();
    registrar_ = std::thread([this] { registerLoop(); });
    // This thread sleeps until an event asks for a pass, so it can be started before the
    // registration is accepted.
    starter_ = std::thread([this] { startLoop(); });
}

void ExtSchedulerStandIn::handleSigterm() {
    recordSignal(SIGTERM, "SIGTERM");
    stopping_ = true;
    // The order matters: once the registrar has ended, registered_ no longer changes and no late
    // registration can follow the unregistering. The starter ends next, so no step is started
    // after the withdrawal. Action 1 is sent only if action 0 was accepted.
    if (registrar_.joinable()) registrar_.join();
    wakeStarter();
    if (starter_.joinable()) starter_.join();
    if (registered_) sendRegistration(1);
    shutdown();
}

void ExtSchedulerStandIn::handleSigint() { handleSigterm(); }
