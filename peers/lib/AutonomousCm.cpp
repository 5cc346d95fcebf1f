/*
 * Runs a central manager that places the steps of the cluster's schedds on machines. Inbound
 * request classes decode a record, check its sender and hand the change to AutonomousCm, which
 * updates core_ under lock_ and may set wake_. One scheduling thread then starts a fetch thread
 * for each schedd named in resyncs_, runs a pass over core_ and sends the resulting starts, whose
 * answers go back into core_. Settings must be in place before start(), and stop() joins the
 * threads. Requests to peers are sent with lock_ released, because the receiving threads and the
 * answer callbacks need it too.
 */
#include "peers/lib/AutonomousCm.h"
#include "peers/lib/CmRemoteQueries.h"
#include "peers/lib/CmUserCommands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "config/ConfigKeys.h"
#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "peers/lib/PeerRequest.h"
#include "peers/lib/StandIns.h"
#include "peers/lib/StartdInfo.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/log/dprintf.h"

namespace {

bool sameMachine(const std::string& a, const std::string& b) { return Machine::nameCompare(a.c_str(), b.c_str()) == 0; }

// The result can be null, so callers test it before they touch the manager's state.
AutonomousCm* cmOf(PeerDaemon& d) { return NegotiatorStandIn::autonomousOf(&d); }

std::string peerOf(Machine* m) { return PeerDaemon::peerName(m); }

// ---- requests received ----------------------------------------------------------

// JobArrived (7): the routed job, then the ending integer 9.  A job from a
// machine that is no schedd of the cluster is acked and ignored; a record
// that is not a job gets no answer.
class CmJobArrivedIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;
    // Gives back the reference taken in decodeItems. job_ is still null when decoding failed
    // before that point, and then there is nothing to release.
    ~CmJobArrivedIn() override {
        if (job_) job_->rel_ref("CmJobArrivedIn");
    }

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        Job* j = dynamic_cast<Job*>(e);
        // An element of another type is released here, because no reference has been taken on it
        // and the destructor will not see it. Returning false ends the request without an answer.
        if (!j) {
            tq_release_element(e);
            return false;
        }
        j->get_ref("CmJobArrivedIn");
        job_ = j;
        items = peerJobItems(*j);
        int ending = 0;
        return tq_read_int_element_job(s, ending) && ending == 9;
    }
    // The answer is 1 on each path, so the sender cannot tell an ignored job from a stored one.
    // arrived_ records the difference for answered().
    std::optional<int> answerFor(PeerDaemon& d, int code) override {
        AutonomousCm* cm = cmOf(d);
        if (!cm || !job_) return 1;
        std::string schedd = cm->scheddName(peer());
        if (schedd.empty()) {
            dprintfx(D_ALWAYS, "%s: JobArrived (%d) from %s, which is no schedd of this cluster; ignored.\n",
                     d.program().c_str(), code, peerOf(peer()).c_str());
            return 1;
        }
        cm->jobArrived(schedd, *job_);
        arrived_ = true;
        return 1;
    }
    // The scheduling thread is woken only here, after the answer, and not when the job is stored.
    // A start for the new job is therefore not prompted by this request before the schedd has its
    // acknowledgement.
    void answered(PeerDaemon& d) override {
        if (AutonomousCm* cm = cmOf(d); cm && arrived_) cm->wake();
    }

    Job* job_ = nullptr;
    bool arrived_ = false;
};

// RecurringJobArrived (171): a job like JobArrived, answered with the
// binding occurrence id (always 1) and then a second ack.
class CmRecurringJobArrivedIn : public CmJobArrivedIn {
public:
    using CmJobArrivedIn::CmJobArrivedIn;

protected:
    void answered(PeerDaemon& d) override {
        TqStream& s = *stream();
        // The stream is switched back to sending for the second integer. If that fails, the job
        // has already been stored, so the base class still wakes the scheduler below.
        s.encode();
        int ack = 1;
        if (!s.route(ack) || !s.endofrecord(TRUE))
            dprintfx(D_ALWAYS, "%s: Cannot send the second answer of RecurringJobArrived to %s.\n", d.program().c_str(),
                     peerOf(peer()).c_str());
        CmJobArrivedIn::answered(d);
    }
};

// The step reports: step id, dispatch time, then for CMReject the rejecting
// machine; the rest of the record is read through by the frame.
class CmStepReportIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        int dispatch = 0;
        if (!peerReadStepReport(s, items, &step_, &dispatch)) return false;
        // One class serves several report codes, so the code is taken from the record's route
        // flag. It decides whether a machine name follows, and answerFor passes it on to
        // stepReport.
        code_ = tqRouteCode(routeFlag());
        if (code_ == PEER_CM_REJECT) {
            string m;
            if (!s.route(m)) return false;
            rejecter_ = m.c_str();
            items += ",machine=" + PeerRecorder::quote(rejecter_);
        }
        return true;
    }
    // A report on an unknown step, or on a step of another schedd, is logged but still answered 1.
    // The sender therefore gets no sign that its report had no effect.
    std::optional<int> answerFor(PeerDaemon& d, int) override {
        AutonomousCm* cm = cmOf(d);
        if (!cm) return 1;
        std::string schedd = cm->scheddName(peer());
        if (schedd.empty() || !cm->stepReport(schedd, code_, step_, rejecter_))
            dprintfx(D_ALWAYS, "%s: Report %d of step %s from %s: no such step of that schedd; ignored.\n",
                     d.program().c_str(), code_, step_.c_str(), peerOf(peer()).c_str());
        return 1;
    }

    std::string step_, rejecter_;
    int code_ = 0;
};

// A notice that gets no answer: once read it is acted on, when the sender
// may send it; otherwise logged and ignored.
template <class Base>
class CmNoticeIn : public Base {
public:
    using Base::Base;

protected:
    // No value means that nothing is sent back. The work is done in answered(), which asks admit()
    // about the sender first and calls act() only when that agrees.
    std::optional<int> answerFor(PeerDaemon&, int) override { return std::nullopt; }
    void answered(PeerDaemon& d) override {
        AutonomousCm* cm = cmOf(d);
        if (!cm) return;
        if (!admit(*cm)) {
            const char* entry = tqtrans::currentEntryName();
            dprintfx(D_ALWAYS, "%s: %s (%d) from %s, which may not send it; ignored.\n", d.program().c_str(),
                     entry ? entry : "request", tqRouteCode(this->routeFlag()), peerOf(this->peer()).c_str());
            return;
        }
        act(*cm);
    }
    virtual bool admit(AutonomousCm& cm) = 0;
    virtual void act(AutonomousCm& cm) = 0;
};

// ScheddReset (22): the schedd's jobs are fetched again.
class CmScheddResetIn : public CmNoticeIn<PeerEmptyIn> {
public:
    using CmNoticeIn::CmNoticeIn;

protected:
    bool admit(AutonomousCm& cm) override { return cm.fromSchedd(peer()); }
    void act(AutonomousCm& cm) override { cm.resync(cm.scheddName(peer())); }
};

// StartdInfo (20): taken for the connection's machine, and only when the
// body names that same machine.
class CmStartdInfoIn : public CmNoticeIn<PeerInbound> {
public:
    using CmNoticeIn::CmNoticeIn;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        if (!info_.decode(s)) return false;
        items = info_.describe();
        return true;
    }
    // Both tests are needed: the connection must come from a configured startd, and the body must
    // name that same machine. Otherwise one startd could overwrite the state kept for another.
    bool admit(AutonomousCm& cm) override { return cm.fromStartd(peer()) && sameMachine(info_.name, peerOf(peer())); }
    void act(AutonomousCm& cm) override { cm.startdInfo(info_); }

    StartdInfo info_;
};

// StartdShutdown (27): the connection's machine is down.
class CmStartdShutdownIn : public CmNoticeIn<PeerEmptyIn> {
public:
    using CmNoticeIn::CmNoticeIn;

protected:
    bool admit(AutonomousCm& cm) override { return cm.fromStartd(peer()); }
    void act(AutonomousCm& cm) override { cm.startdShutdown(peerOf(peer())); }
};

// A master's drain (45), resume (46) and flush (47) of its own machine's
// startd, and SendCMDaemonsRunsHere (169: int startd_runs_here, int
// schedd_runs_here).  No answer.
class CmMasterMachineIn : public CmNoticeIn<PeerInbound> {
public:
    using CmNoticeIn::CmNoticeIn;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        code_ = tqRouteCode(routeFlag());
        // The drain, resume and flush codes carry no fields that are read here, so the two
        // integers are decoded for 169 alone.
        if (code_ != 169) return true;
        if (!s.route(startdHere_) || !s.route(scheddHere_)) return false;
        items = "startd=" + std::to_string(startdHere_) + ",schedd=" + std::to_string(scheddHere_);
        return true;
    }
    bool admit(AutonomousCm& cm) override { return cm.fromClusterMachine(peer()); }
    void act(AutonomousCm& cm) override {
        const std::string m = peerOf(peer());
        // Drain and flush have the same effect on scheduling, and only 46 lifts it. For 169 the
        // machine becomes unschedulable when startdHere_ is 0 and schedulable again for any other
        // value; scheddHere_ is recorded but changes nothing.
        if (code_ == 45 || code_ == 47) cm.setDrained(m, true);
        if (code_ == 46) cm.setDrained(m, false);
        if (code_ == 169) cm.setUnschedulable(m, startdHere_ == 0);
    }

    int code_ = 0, startdHere_ = 1, scheddHere_ = 0;
};

// The local master's log switches (111, 112: an integer element, answered
// 1) and its log dump (170).  Others are not answered.
class CmLocalMasterIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        code_ = tqRouteCode(routeFlag());
        if (code_ == 170) return true;
        int v = 0;
        if (!tq_read_int_element_job(s, v)) return false;
        items = "value=" + std::to_string(v);
        return true;
    }
    std::optional<int> answerFor(PeerDaemon& d, int) override {
        AutonomousCm* cm = cmOf(d);
        if (!cm || !cm->fromLocalMaster(peer())) {
            dprintfx(D_ALWAYS, "%s: Request %d from %s, which is not the local master; ignored.\n", d.program().c_str(),
                     code_, peerOf(peer()).c_str());
            return std::nullopt;
        }
        // The dump goes to this daemon's own log and is not sent to the master. The log switches
        // fall through to the answer 1, and their value is only recorded.
        if (code_ == 170) {
            dprintfx(D_ALWAYS, "%s: %s", d.program().c_str(), cm->dump().c_str());
            return std::nullopt;
        }
        return 1;
    }

    int code_ = 0;
};

// A body read through whose answer depends on the sender: schedd requests
// that C2 does not act on (123, 153) are answered to a configured
// schedd; others are recorded only.
class CmScheddSkippedIn : public PeerSkippedBodyIn {
public:
    using PeerSkippedBodyIn::PeerSkippedBodyIn;
};

// ScheddInfo (19) and ScheddShutdown (24) count only from a configured
// schedd: from another machine they are logged and not answered.
template <class Base>
class CmFromScheddIn : public Base {
public:
    using Base::Base;

protected:
    std::optional<int> answerFor(PeerDaemon& d, int code) override {
        AutonomousCm* cm = cmOf(d);
        // Only a configured schedd reaches the daemon's usual answer for this code. Without a
        // manager the sender test is skipped and the usual answer is given as well.
        if (cm && !cm->fromSchedd(this->peer())) {
            dprintfx(D_ALWAYS, "%s: Request %d from %s, which is no schedd of this cluster; ignored.\n",
                     d.program().c_str(), code, peerOf(this->peer()).c_str());
            return std::nullopt;
        }
        return d.answerFor(code);
    }
};

// The move-spool notice (156): job id, original schedd, target schedd;
// 1 when the job was re-homed, 2 when no such job of the original schedd
// is held or the target is no schedd of this cluster.
class CmMoveSpoolIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        string j, from, to;
        if (!s.route(j) || !s.route(from) || !s.route(to)) return false;
        job_ = j.c_str();
        from_ = from.c_str();
        to_ = to.c_str();
        items = "job=" + PeerRecorder::quote(job_) + ",from=" + PeerRecorder::quote(from.c_str()) +
                ",to=" + PeerRecorder::quote(to_);
        return true;
    }
    std::optional<int> answerFor(PeerDaemon& d, int) override {
        AutonomousCm* cm = cmOf(d);
        // The sender and the target must both be configured schedds. The original schedd is not
        // tested here; if it holds no such job, moveJob returns 0 and the answer is 2 as well.
        if (!cm || cm->scheddName(peer()).empty() || !cm->isSchedd(to_)) return 2;
        return cm->withCore([&](CmScheduler& core) { return core.moveJob(job_, from_, to_) > 0 ? 1 : 2; });
    }

    std::string job_, from_, to_;
};

// ---- requests sent ----------------------------------------------------------------

// SendAllJobs (25): the schedd answers its jobs; each becomes the steps
// kept for it.
class CmFetchJobsTx : public OutboundTransAction {
public:
    // The result and the step list are shared with the caller, so both stay valid whichever side
    // lets go of them first.
    CmFetchJobsTx(std::shared_ptr<PeerResult> r, std::shared_ptr<std::vector<CmStep>> steps)
        : OutboundTransAction(25, TQ_SOCK_STREAM), result_(std::move(r)), steps_(std::move(steps)) {
        setKinds(TQ_KIND_CM, TQ_KIND_SCHEDD);
    }
    // Completion is signalled from the destructor, so a waiter is released however the transaction
    // ends, be it a full reply, a failed send or a connection that never came about. In the last
    // two cases ok was never set here.
    ~CmFetchJobsTx() override {
        std::lock_guard<std::mutex> g(result_->lock);
        result_->finished = true;
        result_->cv.notify_all();
    }
    void set_thread_control() override { tqtrans::loseControl(); }
    int reInit(int) override { return GIVE_UP; }
    void do_command() override {
        TqStream& s = *stream();
        s.encode();
        if (!s.endofrecord(TRUE)) {
            setStatus(0);
            return;
        }
        s.decode();
        PeerItem list;
        // Steps are gathered in a local vector and handed over only when the whole list was read.
        // A connection that breaks halfway thus cannot leave the caller with part of a schedd's
        // jobs.
        std::vector<CmStep> got;
        const bool ok = peerReadJobList(s, &list, [&](Job* j) {
            std::vector<CmStep> st = cmStepsOfJob(*j);
            for (CmStep& x : st) got.push_back(std::move(x));
        });
        if (ok) s.skiprecord();
        // The flags, the reply and the steps are published under one lock. A reader that sees ok
        // under this lock can therefore take the steps afterwards without it.
        std::lock_guard<std::mutex> g(result_->lock);
        result_->sent = true;
        result_->ok = ok;
        if (ok) {
            result_->reply = {list};
            *steps_ = std::move(got);
        }
    }

private:
    std::shared_ptr<PeerResult> result_;
    std::shared_ptr<std::vector<CmStep>> steps_;
};

// Renders an outcome for the recorder: "closed" when the request failed, "int:1" when the peer
// answered 1, and "-" when it succeeded without an integer.
std::string answerText(const PeerResult& r) {
    if (!r.ok) return "closed";
    return r.answer ? "int:" + std::to_string(*r.answer) : "-";
}

} // namespace

// ---- the job model ------------------------------------------------------------------

std::vector<std::string> cmCandidateMachines(const std::string& requirements) {
    // Splits at blanks and tabs, so "n1 n2.site" gives n1 and n2.site. An empty result has two
    // causes: text without names, and text holding any other character. "n1 && n2" gives an empty
    // list although n1 was already collected, because the & drops everything.
    std::vector<std::string> names;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) names.push_back(cur);
        cur.clear();
    };
    for (char c : requirements) {
        if (c == ' ' || c == '\t') {
            flush();
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') {
            cur += c;
        } else {
            return {}; // an expression, not a list of names
        }
    }
    flush();
    return names;
}

// Reduces a received job to what the scheduler needs, one CmStep for each step that has not ended.
// The strings and numbers are copied, so the caller can release the job afterwards.
std::vector<CmStep> cmStepsOfJob(Job& job) {
    std::vector<CmStep> out;
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job.getFirstJobStep(cur); st; st = job.getNextJobStep(cur)) {
        CmStep s;
        switch (st->state()) {
            case Step::IDLE:
            case Step::IDLE2:
            case Step::HOLD:
            // A held step counts as idle here. The hold itself is carried by the two hold times
            // copied below, so both must stay filled in.
            case Step::DEFERRED: s.state = CmStep::IDLE; break;
            case Step::PENDING:
            case Step::STARTING: s.state = CmStep::PENDING; break;
            case Step::RUNNING:
            case Step::COMPLETE_PENDING:
            case Step::REJECT_PENDING:
            case Step::REMOVE_PENDING:
            case Step::VACATE_PENDING:
            case Step::PREEMPTED:
            case Step::PREEMPT_PENDING:
            case Step::RESUME_PENDING: s.state = CmStep::RUNNING; break;
            // This continue belongs to the for loop and not to the switch: the step is skipped
            // before anything is added to out.
            default: continue; // ended: nothing to schedule
        }
        s.id = st->id().c_str();
        s.jobId = job.id().c_str();
        s.queueDate = job.submitTime;
        s.number = st->number;
        s.parallel = st->jobType == 1;
        s.flags = st->flags;
        s.owner = job.owner.c_str();
        s.userHoldTime = st->userHoldTime;
        s.systemHoldTime = st->systemHoldTime;
        s.reservationId = st->reservationId.c_str();
        if (StepVars* v = st->stepVarsIfAny()) s.candidates = cmCandidateMachines(v->requirements.c_str());
        cmNoteScaleAcross(job, *st, &s);
        // Adds up the instances of all nodes, counting a node whose minimum is 0 or less as 1.
        // Minimums of 2 and 0 give 3 for a parallel step. A step that is not parallel, or has no
        // nodes, gets 1.
        int nodes = 0;
        UiList<Node>::cursor_t nc = nullptr;
        while (Node* n = st->nodes.next(nc)) nodes += n->minInstances > 0 ? n->minInstances : 1;
        s.nodeMin = s.parallel && nodes > 0 ? nodes : 1;
        // Only a step that is already starting or running reports machines. For an idle step the
        // list stays empty, so old assignments do not count as occupied.
        if (s.state != CmStep::IDLE) {
            AttributedList<StepMachine, Status>::cursor_t mc = nullptr;
            while (auto* a = st->machineList().list.next(mc))
                if (a->object) s.machines.push_back(a->object->name.c_str());
        }
        out.push_back(std::move(s));
    }
    return out;
}

// ---- the central manager -------------------------------------------------------------

AutonomousCm::AutonomousCm(NegotiatorStandIn& daemon) : daemon_(daemon) {
    settings_.localHost = tqsock::localHostName();
    // A step bound to a reservation runs only inside it.
    core_.placementRule = [this](const CmStep& s, const std::string& machine, time_t now) {
        // An unreserved step passes at once. core_ calls this rule during a pass, which runs with
        // lock_ held, so whatever reservationAdmits does must not take that lock again.
        return s.reservationId.empty() || reservationAdmits(s.reservationId, machine, now);
    };
}

// The threads use this object through their captured this pointer, so they must be joined before
// its members go away.
AutonomousCm::~AutonomousCm() { stop(); }

// On a failed read *out is left untouched, so a caller can keep its former settings. Only a
// successful read replaces them as a whole.
bool AutonomousCm::settingsFromConfiguration(Settings* out) {
    TqConfig cfg;
    if (cfg.readLogged("Talvo_negotiator") != 0) return false;
    *out = settingsFrom(cfg.stanzas(), [](const std::string& k) { return TqConfig::clusterValue(k); });
    return true;
}

std::vector<ConfiguredMachine> configuredMachines(const TqStanzaSet& stanzas) {
    std::vector<ConfiguredMachine> out;
    for (TqStanza* st : stanzas.of(TQ_STANZA_MACHINE_GROUP)) {
        auto* g = dynamic_cast<TqMachineGroup*>(st);
        if (!g) continue;
        for (TqMachine* m : g->machines()) {
            ConfiguredMachine c;
            c.name = m->name().c_str();
            std::string v;
            // The lambda ignores its key and returns the current v, which lets tq_lookup_bool
            // judge a value fetched from the machine. The lookup must come first in each && below;
            // otherwise the value of the previous key would be judged.
            auto value = [&](const std::string&) { return v; };
            c.scheddHost = m->configValue("schedd_host", &v) && tq_lookup_bool(value, "");
            c.startd = m->configValue("startd", &v) && tq_lookup_bool(value, "");
            // The machine's own max_starters wins over that of its group. When neither has one,
            // maxStarters stays empty and settingsFrom chooses the default.
            if (m->configValue("max_starters", &v) || g->get("max_starters", &v)) c.maxStarters = v;
            c.speed = m->get_machine_speed();
            c.features = m->get_feature_list();
            c.pools = m->get_pool_list();
            out.push_back(std::move(c));
        }
    }
    return out;
}

AutonomousCm::Settings AutonomousCm::settingsFrom(const TqStanzaSet& stanzas, const TqKeyLookup& get) {
    Settings s;
    s.localHost = tqsock::localHostName();
    s.scheddPort = tq_lookup_port(get, "SCHEDD_STREAM_PORT", 9605);
    s.masterPort = tq_lookup_port(get, "MASTER_STREAM_PORT", 9616);
    s.updateInterval = tq_lookup_int(get, "MACHINE_UPDATE_INTERVAL", 300);
    s.negotiationInterval = tq_lookup_int(get, "NEGOTIATOR_INTERVAL", 30);
    tq_add_unique(s.schedds, tq_split_config_list(get("schedd_list")));
    s.admins = tq_split_config_list(get("TALVO_ADMIN"));
    s.mungeSocket = get("MUNGE_SOCKET");
    s.scaleAcross = cmScaleAcrossSettingsFrom(stanzas, get);
    // Schedds come from two sources, the schedd_list key and the machines marked as schedd hosts,
    // and a name present in both is added once. A machine can be schedd and startd at the same
    // time, so the first test does not end the round.
    for (const ConfiguredMachine& m : configuredMachines(stanzas)) {
        if (m.scheddHost) tq_add_unique(s.schedds, {m.name});
        if (!m.startd) continue;
        auto value = [&](const std::string&) { return m.maxStarters; };
        // An empty max_starters gives 1, "4" gives 4, and a result of 0 or less is raised to 1, so
        // each startd is configured with at least one starter.
        const int starters = m.maxStarters.empty() ? 1 : tq_lookup_int(value, "", 1);
        s.startds.emplace_back(m.name, starters > 0 ? starters : 1);
    }
    return s;
}

// The settings and what core_ derives from them change under one hold of lock_, so a pass never
// sees new intervals together with old machine counts. An empty local host name is filled in
// because fromLocalMaster compares against it.
void AutonomousCm::setSettings(Settings s) {
    std::lock_guard<std::mutex> g(lock_);
    settings_ = std::move(s);
    if (settings_.localHost.empty()) settings_.localHost = tqsock::localHostName();
    core_.setUpdateInterval(settings_.updateInterval);
    core_.setRetryInterval(settings_.negotiationInterval);
    for (const auto& [name, starters] : settings_.startds) core_.configureMachine(name, starters);
    if (!settings_.mungeSocket.empty()) tq_munge_set_socket(settings_.mungeSocket);
}

// Returns a copy, so that callers can use hosts, ports and timeouts during slow requests without
// holding lock_.
AutonomousCm::Settings AutonomousCm::settings() const {
    std::lock_guard<std::mutex> g(lock_);
    return settings_;
}

// Binds each request code to the driver that decodes and answers it. Several codes share one
// class, such as 45, 46, 47 and 169, and the class tells them apart by the route flag; a code
// added to such a class needs a branch there too.
void AutonomousCm::fillCommandTable(CommandTable& t) {
    t.set(PEER_SCHEDD_INFO, "ScheddInfo", &CommandDriver<CmFromScheddIn<PeerMachineInfoIn>>::run);
    t.set(PEER_SCHEDD_RESET, "ScheddReset", &CommandDriver<CmScheddResetIn>::run);
    t.set(PEER_SCHEDD_SHUTDOWN, "ScheddShutdown", &CommandDriver<CmFromScheddIn<PeerEmptyIn>>::run);
    t.set(PEER_JOB_ARRIVED, "JobArrived", &CommandDriver<CmJobArrivedIn>::run);
    t.set(171, "RecurringJobArrived", &CommandDriver<CmRecurringJobArrivedIn>::run);
    peerSetStepReportRows(t, &CommandDriver<CmStepReportIn>::run);
    // The users' priority, cancel and hold commands, and the schedd's holds
    // (CmUserCommands.h).
    cmSetJobCommandRows(t);
    t.set(PEER_MAKE_RESERVATION, "MakeReservation", cmMakeReservationDriver());
    t.set(PEER_SEND_FAIR_SHARE_DATA, "SendFairShareData", &CommandDriver<CmScheddSkippedIn>::run);
    t.set(156, "MoveSpoolJobs", &CommandDriver<CmMoveSpoolIn>::run);
    t.set(93, "CkptUpdate", cmCkptUpdateDriver());
    t.set(206, "HeartbeatStatus", cmHeartbeatStatusDriver());
    t.set(STARTD_INFO, "StartdInfo", &CommandDriver<CmStartdInfoIn>::run);
    t.set(STARTD_SHUTDOWN, "StartdShutdown", &CommandDriver<CmStartdShutdownIn>::run);
    t.set(45, "DrainCommand", &CommandDriver<CmMasterMachineIn>::run);
    t.set(46, "ResumeCommand", &CommandDriver<CmMasterMachineIn>::run);
    t.set(47, "FlushCommand", &CommandDriver<CmMasterMachineIn>::run);
    t.set(169, "SendCMDaemonsRunsHere", &CommandDriver<CmMasterMachineIn>::run);
    t.set(85, "DrainClassCommand", &CommandDriver<PeerSkippedBodyIn>::run);
    t.set(86, "ResumeClassCommand", &CommandDriver<PeerSkippedBodyIn>::run);
    t.set(111, "BinaryControlCommand", &CommandDriver<CmLocalMasterIn>::run);
    t.set(112, "BinaryControlCommand", &CommandDriver<CmLocalMasterIn>::run);
    t.set(170, "DumplogsCommand", &CommandDriver<CmLocalMasterIn>::run);
    t.set(36, "ProtocolReset", &CommandDriver<PeerSkippedBodyIn>::run);
    // The queries a schedd passes on for another cluster (CmRemoteQueries.h).
    cmSetRemoteQueryRows(t);
    // Other clusters' step reports, resets and DistributeFail (CmScaleAcross.h).
    cmSetScaleAcrossRows(t);
}

// ---- peers -----------------------------------------------------------------------------

// The names are compared outside the lock: a comparison may ask the name
// service, which can take seconds, and must hold up nothing else.
std::string AutonomousCm::scheddName(Machine* peer) const {
    return peer ? configuredSchedd(peer->name().c_str()) : std::string();
}

bool AutonomousCm::fromSchedd(Machine* peer) const { return !scheddName(peer).empty(); }

bool AutonomousCm::isSchedd(const std::string& name) const { return !configuredSchedd(name).empty(); }

// Returns the name as configured, not as the peer gave it, or an empty string when none matches.
// Code that compares schedd names as plain strings, such as the test for a running fetch, relies
// on this one spelling.
std::string AutonomousCm::configuredSchedd(const std::string& host) const {
    std::vector<std::string> schedds;
    {
        std::lock_guard<std::mutex> g(lock_);
        schedds = settings_.schedds;
    }
    for (const std::string& n : schedds)
        if (sameMachine(n, host)) return n;
    return "";
}

bool AutonomousCm::fromStartd(Machine* peer) const {
    if (!peer) return false;
    std::vector<std::string> startds;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& s : settings_.startds) startds.push_back(s.first);
    }
    for (const std::string& n : startds)
        if (sameMachine(n, peer->name().c_str())) return true;
    return false;
}

bool AutonomousCm::fromClusterMachine(Machine* peer) const {
    return fromSchedd(peer) || fromStartd(peer) || fromLocalMaster(peer);
}

bool AutonomousCm::fromLocalMaster(Machine* peer) const {
    if (!peer) return false;
    std::string local;
    {
        std::lock_guard<std::mutex> g(lock_);
        local = settings_.localHost;
    }
    return sameMachine(local, peer->name().c_str());
}

// ---- state changes ---------------------------------------------------------------------

void AutonomousCm::jobArrived(const std::string& schedd, Job& job) {
    // The steps are built, and the schedd that is to keep them is chosen, before lock_ is taken.
    // Only the insertion into core_ needs the lock.
    std::vector<CmStep> steps = cmStepsOfJob(job);
    const std::string keeper = sa_ ? sa_->keeperOf(schedd, steps) : schedd;
    std::lock_guard<std::mutex> g(lock_);
    core_.jobArrived(keeper, job.id().c_str(), std::move(steps));
}

// Only notes the name and wakes the loop, which does the fetching. resyncs_ is a set, so several
// resets before the next round lead to one fetch.
void AutonomousCm::resync(const std::string& schedd) {
    std::lock_guard<std::mutex> g(lock_);
    resyncs_.insert(schedd);
    wake_ = true;
    cv_.notify_all();
}

bool AutonomousCm::stepReport(const std::string& schedd, int code, const std::string& stepId,
                              const std::string& rejecter) {
    std::lock_guard<std::mutex> g(lock_);
    // The step must exist and belong to the reporting schedd; otherwise nothing changes and the
    // caller logs the report. The pointer is used only while lock_ is held.
    CmStep* s = core_.step(stepId);
    if (!s || !sameMachine(s->schedd, schedd)) return false;
    bool freed = false;
    core_.report(code, stepId, rejecter, &freed);
    // A job list being read from that schedd may predate this report: once
    // it is in, the list is read again, so that it cannot undo the report
    // (a step kept Pending for ever, holding its slots).
    for (const Fetcher& f : fetchers_)
        if (f.schedd == schedd && !f.done) resyncs_.insert(schedd);
    // A pass is prompted only when the report released capacity, since then a waiting step may
    // fit. Other reports change the state without waking the loop.
    if (freed) {
        wake_ = true;
        cv_.notify_all();
    }
    return true;
}

void AutonomousCm::startdInfo(const StartdInfo& info) {
    std::lock_guard<std::mutex> g(lock_);
    core_.startdInfo(info, time(nullptr));
    wake_ = true;
    cv_.notify_all();
}

void AutonomousCm::startdShutdown(const std::string& machine) {
    std::lock_guard<std::mutex> g(lock_);
    core_.startdShutdown(machine, time(nullptr));
}

void AutonomousCm::setDrained(const std::string& machine, bool on) {
    std::lock_guard<std::mutex> g(lock_);
    core_.setDrained(machine, on);
    // Only lifting the drain wakes the loop, because it can make room for waiting steps. Draining
    // takes a machine away and gives a pass nothing new to place.
    if (!on) {
        wake_ = true;
        cv_.notify_all();
    }
}

void AutonomousCm::setUnschedulable(const std::string& machine, bool on) {
    std::lock_guard<std::mutex> g(lock_);
    core_.setUnschedulable(machine, on);
    if (!on) {
        wake_ = true;
        cv_.notify_all();
    }
}

void AutonomousCm::wake() {
    std::lock_guard<std::mutex> g(lock_);
    wake_ = true;
    cv_.notify_all();
}

std::string AutonomousCm::dump() const {
    std::lock_guard<std::mutex> g(lock_);
    std::string out = "steps:";
    // The array is indexed directly by s.state, so its order and length must follow the
    // enumerators of CmStep's state. A new state needs a name here, or the index runs past the
    // end.
    static const char* names[] = {"Idle", "Starting", "Pending", "Running"};
    for (const auto& [id, s] : core_.steps()) {
        out += " " + id + "=" + names[s.state];
        if (s.held()) out += "(held)";
    }
    out += "\n";
    return out;
}

// ---- the scheduling thread ---------------------------------------------------------------

void AutonomousCm::start() {
    startScaleAcross();
    sendMasterNotice();
    {
        std::lock_guard<std::mutex> g(lock_);
        // Each configured schedd is queued for a first fetch, and wake_ is set, before the thread
        // exists. Its first round therefore starts reading the job lists at once.
        for (const std::string& s : settings_.schedds) resyncs_.insert(s);
        wake_ = true;
        stop_ = false;
    }
    thread_ = std::thread([this] { loop(); });
}

void AutonomousCm::stop() {
    {
        // The lock is released before the join, because the loop needs it to see stop_. The loop
        // is joined first so that it starts no further fetches or jobs; then the start queues are
        // emptied, and last the remaining fetch threads are joined.
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    if (sa_) sa_->stop();
    stopStartQueues();
    reapFetchers(true);
}

void AutonomousCm::startFetch(const std::string& schedd) {
    // Called with lock_ held.
    for (const Fetcher& f : fetchers_)
        if (f.schedd == schedd && !f.done) {
            // At most one fetch runs for a schedd at a time. The name goes back into resyncs_, so
            // a request made during a fetch is not lost.
            resyncs_.insert(schedd); // once the running fetch is over
            return;
        }
    fetchers_.push_back(Fetcher{schedd, std::thread(), false});
    // A std::list keeps its elements in place when others are added, removed or spliced, so the
    // thread can hold this pointer. The caller's lock also keeps the thread from setting done
    // before its handle has been stored in the element.
    Fetcher* me = &fetchers_.back();
    me->thread = std::thread([this, me, schedd] {
        const bool ok = fetchJobs(schedd);
        std::lock_guard<std::mutex> g(lock_);
        me->done = true;
        if (ok)
            wake_ = true; // a pass over the new list
        else
            resyncs_.insert(schedd); // at the next interval
        cv_.notify_all();
    });
}

// Ended fetchers are moved to a local list under the lock and joined after it is released. Joining
// under the lock would deadlock, since a fetch thread takes lock_ to mark itself done. With all
// set, running fetches are waited for too.
void AutonomousCm::reapFetchers(bool all) {
    std::list<Fetcher> ended;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = fetchers_.begin(); it != fetchers_.end();) {
            // The successor is taken before the splice, because afterwards the iterator walks the
            // other list.
            auto next = std::next(it);
            if (all || it->done) ended.splice(ended.end(), fetchers_, it);
            it = next;
        }
    }
    for (Fetcher& f : ended)
        if (f.thread.joinable()) f.thread.join();
}

void AutonomousCm::sendMasterNotice() {
    Settings s = settings();
    auto r = sendPeerRequest(s.localHost, s.masterPort, 67, TQ_KIND_CM, TQ_KIND_MASTER, {}, false, 2000);
    std::lock_guard<std::mutex> g(r->lock);
    daemon_.recorder().line("out", 67, "CMnotify", s.localHost, "", r->ok ? "-" : "closed");
}

// Reads one schedd's jobs, replaces its steps in core_, exchanges reservations and then sends 118.
// The order matters: the schedd must not resume its queues before its state has been taken over.
// The 118 is sent after a failed read as well, as the schedd may already have drained them. The
// result tells the fetch thread whether to ask again.
bool AutonomousCm::fetchJobs(const std::string& schedd) {
    Settings set = settings();
    auto r = std::make_shared<PeerResult>();
    auto steps = std::make_shared<std::vector<CmStep>>();
    runPeerRequest(schedd, set.scheddPort, new CmFetchJobsTx(r, steps), *r, set.requestTimeoutMs);
    bool ok;
    std::string answer;
    {
        std::lock_guard<std::mutex> g(r->lock);
        ok = r->ok;
        answer = ok ? renderPeerReply(r->reply) : "closed";
    }
    daemon_.recorder().line("out", 25, "SendAllJobs", schedd, "", answer);
    if (ok) {
        std::lock_guard<std::mutex> g(lock_);
        core_.resetSchedd(schedd, std::move(*steps));
    }
    // The reservations both ways, while the schedd's queues are drained.
    if (ok) {
        syncReservations(schedd);
    } else {
        dprintfx(D_ALWAYS, "%s: The job list of the schedd on %s could not be read; it is asked again later.\n",
                 daemon_.program().c_str(), schedd.c_str());
    }
    // The schedd keeps its queues to the central manager drained until 118.
    auto e = sendPeerRequest(schedd, set.scheddPort, 118, TQ_KIND_CM, TQ_KIND_SCHEDD, {}, true, set.requestTimeoutMs);
    {
        std::lock_guard<std::mutex> g(e->lock);
        daemon_.recorder().line("out", 118, "EnableNegotiatorQueue", schedd, "", answerText(*e));
    }
    return ok;
}

// Decisions are made under lock_ but sent after it is released, so a slow schedd does not block
// incoming reports. Each decision is offered to the scale-across part first; what that does not
// take becomes a JobNotRun or a start.
void AutonomousCm::runPass() {
    std::vector<CmScheduler::Decision> decisions;
    Settings set;
    endReservations();
    {
        std::lock_guard<std::mutex> g(lock_);
        decisions = core_.pass(time(nullptr));
        set = settings_;
    }
    for (const auto& d : decisions) {
        if (sa_ && sa_->takeDecision(d, set.scheddPort, set.requestTimeoutMs)) continue;
        if (d.kind == CmScheduler::Decision::NOT_RUN) {
            std::vector<PeerItem> items = {PeerItem::str(d.step), PeerItem::str("not enough machines")};
            auto r = sendPeerRequest(d.schedd, set.scheddPort, 65, TQ_KIND_CM, TQ_KIND_SCHEDD, items, true,
                                     set.requestTimeoutMs);
            std::lock_guard<std::mutex> g(r->lock);
            daemon_.recorder().line("out", 65, "JobNotRun", d.schedd, renderPeerItems(items), answerText(*r));
            continue;
        }
        sendStart(d, set);
    }
}

void AutonomousCm::sendStart(const CmScheduler::Decision& d, const Settings& set) {
    PeerItem step = PeerItem::list(PeerItem::STEP, d.machines);
    step.value = d.parallel ? 1 : 0;
    std::vector<PeerItem> items = {PeerItem::str(d.step), step};
    auto r = std::make_shared<PeerResult>();
    const std::string rendered = renderPeerItems(items);
    // The callback runs after this call may have returned, so it captures copies of these strings
    // and not references into the decision.
    const std::string stepId = d.step, schedd = d.schedd;
    r->onFinished = [this, rendered, stepId, schedd](PeerResult& res) {
        int answer = 0;
        std::string text;
        {
            // The result's lock is dropped before lock_ is taken further down, so the two are
            // never held together here. An answer of 0 stands for both a missing reply and a
            // failed request.
            std::lock_guard<std::mutex> g(res.lock);
            // No answer: the step stays Pending until a report or the next
            // job list.
            answer = res.ok && res.answer ? *res.answer : 0;
            text = answerText(res);
        }
        daemon_.recorder().line("out", 3, "JobStart", schedd, rendered, text);
        std::lock_guard<std::mutex> g(lock_);
        core_.startAnswered(stepId, answer, time(nullptr));
    };
    auto* tx = new PeerRequestTx(3, TQ_KIND_CM, TQ_KIND_SCHEDD, items, std::vector<PeerItem::Kind>{PeerItem::INT}, r);
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Once stop_ is set no queue is created or picked, so stopStartQueues cannot miss one. The
        // queues for a target are made at its first start and reused later.
        if (!stop_) {
            std::vector<MachineQueue*>& qs = startQueues_[schedd + ":" + std::to_string(set.scheddPort)];
            if (qs.empty())
                for (int i = 0; i < kStartQueues; ++i) {
                    auto* m = new MachineQueue(schedd.c_str(), set.scheddPort, TQ_SOCK_STREAM);
                    m->setQueueParameters(set.requestTimeoutMs, 100, 100, set.requestTimeoutMs);
                    m->setLinger(500); // the next start needs no new connection
                    qs.push_back(m);
                }
            // Starts are spread over the queues in turn: with three queues, counts 3, 4 and 5 go
            // to queues 0, 1 and 2. The extra reference keeps the queue alive if stopStartQueues
            // drops its own before the request is queued below.
            q = qs[nextStartQueue_++ % qs.size()];
            q->get_ref(TQ_METHOD);
        }
    }
    // Outside the lock: a refused request is deleted at once, and its
    // answer taken under the lock.
    if (!q || !q->enQueue(tx)) delete tx;
    if (q) q->rel_ref(TQ_METHOD);
}

void AutonomousCm::stopStartQueues() {
    std::map<std::string, std::vector<MachineQueue*>> queues;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The map is emptied under the lock, but the queues are shut down outside it. Shutting
        // down ends the waiting requests, and their callbacks take lock_ themselves.
        queues.swap(startQueues_);
    }
    // The starts still waiting are handed back, their answers taken as none.
    for (auto& [target, qs] : queues)
        for (MachineQueue* q : qs) {
            q->shutdown();
            q->rel_ref(TQ_METHOD);
        }
}

void AutonomousCm::loop() {
    using clock = std::chrono::steady_clock;
    // Starting at the present moment makes the first wait end at once. Later the deadline moves
    // only when it has passed: with an interval of 30 seconds, a wake after 12 runs an extra pass
    // and the regular one still comes at 30.
    auto nextInterval = clock::now();
    for (;;) {
        reapFetchers(false);
        {
            std::unique_lock<std::mutex> g(lock_);
            const int secs = std::max(1, settings_.negotiationInterval);
            cv_.wait_until(g, nextInterval, [this] { return stop_ || wake_; });
            if (stop_) return;
            if (clock::now() >= nextInterval) nextInterval = clock::now() + std::chrono::seconds(secs);
            // The flag is cleared before the pass and under the lock, so an event that arrives
            // during the pass sets it again and causes another round.
            wake_ = false;
            std::set<std::string> fetch;
            // The set is swapped out because startFetch may insert into resyncs_ while this loop
            // runs. The fetches run on their own threads, so the pass below does not wait for
            // them; each successful one sets wake_ for a pass over its new list.
            fetch.swap(resyncs_);
            for (const std::string& s : fetch) startFetch(s);
        }
        checkMachineFailures();
        runPass();
    }
}
