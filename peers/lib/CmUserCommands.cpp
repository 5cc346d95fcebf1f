/*
 * Takes the job commands that users and schedds send to the central manager, decides whether the
 * sender may give them, and turns them into orders to the schedds that hold the steps. A job
 * command is admitted, decoded and checked for its type, then goes one of three ways: a relayed
 * command, a schedd's own hold, or the command of a user with a credential. The first and the last
 * meet in act. The handlers work on copies of the steps taken inside withCore, and keepFlags
 * writes changes back to the scheduler. The modify handler checks and answers but changes no step.
 */
#include "peers/lib/CmUserCommands.h"

#include <pwd.h>

#include <ctime>

#include "peers/lib/AutonomousCm.h"
#include "peers/lib/PeerRequest.h"
#include "peers/lib/StandIns.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/CommandTable.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/DaemonSeal.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/ProtocolVersion.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Codes of the orders that go out to a schedd. They are apart from the codes 38 to 40 that come
// in, and act translates one set into the other.
constexpr int kJobFlags = 4, kJobPrio = 5, kJobRemove = 6;
// The values holdType may carry. There is no 2 among them, and cmApplyHold refuses a value that is
// not listed here.
constexpr int kHoldUser = 0, kHoldSystem = 1, kRelease = 3;

// scheddHold logs whatever type arrived, so a value outside the list needs a text as well.
const char* holdName(int type) {
    switch (type) {
        case kHoldUser: return "user hold";
        case kHoldSystem: return "system hold";
        case kRelease: return "release";
        default: return "unknown hold type";
    }
}

// Uses the re-entrant lookup with a buffer of its own, so that transactions on different threads
// do not share a result. An unknown uid and a failed lookup both give the empty string, which
// userCommand takes as no user.
std::string userOf(uid_t uid) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res) return "";
    return res->pw_name;
}

// An empty list gives [], so the record line shows both lists even when the command named only
// steps or only jobs.
std::string quoteList(const Vector<string>& v) {
    std::string out = "[";
    for (int i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += PeerRecorder::quote(v[i].c_str());
    }
    return out + "]";
}

// The sub-type each code's parameters must have.
int subTypeFor(int code) {
    // The default stands for CM_HOLD: cmSetJobCommandRows gives the class that asks no other code
    // than these three.
    switch (code) {
        case CM_USER_PRIO: return TQ_TYPE_PRIO_PARMS;
        case CM_USER_CANCEL: return TQ_TYPE_CANCEL_PARMS;
        default: return TQ_TYPE_HOLD_PARMS;
    }
}

// One command's parameters, decoded, and what it asks for.
class CmJobCommandIn : public InboundTransAction {
public:
    CmJobCommandIn(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    ~CmJobCommandIn() override {
        // Drops the reference do_command took. On the paths that end before get_ref, parms_ is
        // null, so no reference is dropped that was not taken.
        if (parms_) parms_->rel_ref("CmJobCommandIn");
    }

    void do_command() override {
        PeerDaemon* d = PeerDaemon::current();
        AutonomousCm* cm = NegotiatorStandIn::autonomousOf(d);
        TqStream& s = *stream();
        if (!d || !cm) {
            setStatus(0);
            return;
        }
        // One class serves three commands, so the code has to come from the route flag. The type
        // check below and the choice of order in act depend on it.
        code_ = tqRouteCode(routeFlag());
        const char* entry = tqtrans::currentEntryName();
        name_ = entry ? entry : "JobCommand";
        who_ = PeerDaemon::peerName(peer());
        // The command of a user proves no daemon: only --allow applies.
        if (!d->admitted(peer())) {
            // A host that is not admitted gets no answer. Its record is passed over and the status
            // is left alone, unlike the decoding failures, which set the status to 0.
            s.skiprecord();
            d->recorder().line("in", code_, name_, who_, "", "refused");
            return;
        }
        s.decode();
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            bad(*d, "");
            return;
        }
        parms_ = dynamic_cast<TqJobCmdParms*>(e);
        // The cast alone is not enough, since the parameters of the other two commands pass it
        // too. With the sub-type matched to the code, act and scheddHold can use static_cast; a
        // priority record sent under code 40 ends here.
        if (!parms_ || parms_->sub_type() != subTypeFor(code_)) {
            // Cleared before the element is released: the destructor would otherwise drop a
            // reference on an object this transaction does not own.
            parms_ = nullptr;
            tq_release_element(e);
            bad(*d, "not the parameters of this command");
            return;
        }
        // The transaction takes its own reference before it gives up the decoder's. The other way
        // round, the count could reach zero and the parameters would be gone while parms_ still
        // points to them.
        parms_->get_ref("CmJobCommandIn");
        tq_release_element(e);
        s.skiprecord();
        // This text goes into the record line of the command, however it ends. The relaying
        // cluster and the acting user are appended later, once they are known.
        items_ = "steps=" + quoteList(parms_->steps) + ",jobs=" + quoteList(parms_->jobs);
        if (auto* h = dynamic_cast<TqHoldParms*>(parms_)) items_ += ",type=" + std::to_string(h->holdType);
        if (auto* p = dynamic_cast<TqPrioParms*>(parms_)) items_ += ",priority=" + std::to_string(p->priority);

        // The schedd's own hold: a configured schedd that proves itself a
        // daemon (while this central manager holds the cluster key).
        const bool daemon = !tqwire::haveClusterKey() || tqwire::senderProven(s);
        // A command of another cluster's user, passed on by a schedd of this
        // cluster (it carries the remote part): the schedd mapped the user to
        // a local one and sealed the parameters with the cluster key.
        if (parms_->remote()) {
            answer(*d, relayedCommand(*d, *cm, daemon));
            return;
        }
        // The remote part has to be looked at before this test. A relayed hold also comes from a
        // schedd with code 40 and would otherwise count as the schedd's own, with no user's rights
        // checked.
        if (code_ == CM_HOLD && daemon && cm->fromSchedd(peer())) {
            // A hold is kept here before the answer, so that no pass starts
            // the step meanwhile; a release only once the schedd has it, so
            // that no start reaches a step the schedd still holds.
            const bool release = static_cast<TqHoldParms*>(parms_)->holdType == kRelease;
            // These are copies with the new flags already set in them; the scheduler's own steps
            // change only in keepFlags.
            std::vector<CmStep> steps = scheddHold(*d, *cm);
            if (!release) keepFlags(*cm, steps);
            // The schedd waits for this answer to its own command, so it is sent before the
            // JobFlags orders go out to that same schedd.
            if (!answer(*d, 1)) return;
            for (const CmStep& st : steps) tellFlags(*d, *cm, st);
            if (release) keepFlags(*cm, steps);
            return;
        }
        // A hold that fails the schedd test is not turned away at once: it is treated as a user's
        // command and has to prove a user like a cancel or a priority change.
        answer(*d, userCommand(*d, *cm));
    }

private:
    // The sender gets no answer. The record line shows the items as far as they were built, which
    // is nothing when the decoding itself failed.
    void bad(PeerDaemon& d, const std::string& why) {
        dprintfx(D_ALWAYS, "%s: Cannot decode %s (%d) from %s%s%s; closing the connection.\n", d.program().c_str(),
                 name_.c_str(), code_, who_.c_str(), why.empty() ? "" : ": ", why.c_str());
        d.recorder().line("bad", code_, name_, who_, items_, "closed");
        setStatus(0);
    }

    // Turns the stream to sending, routes one integer and ends the record. Success and failure
    // each write one record line, so callers add none; false tells them that the peer did not get
    // the answer.
    bool answer(PeerDaemon& d, int v) {
        TqStream& s = *stream();
        s.encode();
        if (!s.route(v) || !s.endofrecord(TRUE)) {
            d.recorder().line("in", code_, name_, who_, items_, "closed");
            setStatus(0);
            return false;
        }
        d.recorder().line("in", code_, name_, who_, items_, "int:" + std::to_string(v));
        return true;
    }

    // The steps the parameters name, as the central manager holds them.
    std::vector<CmStep> named(AutonomousCm& cm) {
        // Names are looked up in the order given, steps before jobs, and a step reached twice is
        // listed twice. With steps=[h.1.0] and jobs=[h.1], where h.1 has two steps, the result has
        // three entries.
        std::vector<std::string> names;
        for (int i = 0; i < parms_->steps.size(); ++i) names.emplace_back(parms_->steps[i].c_str());
        for (int i = 0; i < parms_->jobs.size(); ++i) names.emplace_back(parms_->jobs[i].c_str());
        // Copies are handed out rather than pointers. The requests to the schedds may wait for a
        // timeout and run outside withCore, where a pointer into the scheduler's map could go
        // stale.
        return cm.withCore([&](CmScheduler& core) {
            std::vector<CmStep> out;
            for (const std::string& name : names)
                for (const std::string& id : core.stepsNamed(name))
                    if (const CmStep* st = core.step(id)) out.push_back(*st);
            return out;
        });
    }

    // Tells the step's schedd; true when it answered 1.
    bool tell(PeerDaemon& d, AutonomousCm& cm, int code, const char* name, const CmStep& st,
              const std::vector<PeerItem>& items) {
        const AutonomousCm::Settings set = cm.settings();
        auto r = sendPeerRequest(st.schedd, set.scheddPort, code, TQ_KIND_CM, TQ_KIND_SCHEDD, items, true,
                                 set.requestTimeoutMs);
        std::lock_guard<std::mutex> g(r->lock);
        // Three things must hold: the request went through, an answer came, and it was 1. Another
        // answer, say 0, is recorded as int:0 but still counts as not told.
        const bool ok = r->ok && r->answer && *r->answer == 1;
        d.recorder().line("out", code, name, st.schedd, renderPeerItems(items),
                          r->ok && r->answer ? "int:" + std::to_string(*r->answer) : "closed");
        return ok;
    }

    // Sends the complete flag word and the three times, not just what changed. The order of the
    // items is fixed: id, flags, user hold, last hold, system hold.
    bool tellFlags(PeerDaemon& d, AutonomousCm& cm, const CmStep& st) {
        return tell(
            d, cm, kJobFlags, "JobFlags", st,
            {PeerItem::str(st.id), PeerItem::integer(st.flags), PeerItem::integer(static_cast<int>(st.userHoldTime)),
             PeerItem::integer(static_cast<int>(st.lastHoldTime)),
             PeerItem::integer(static_cast<int>(st.systemHoldTime))});
    }

    // The new flags into the central manager's own step; a step no longer
    // held is scheduled again.
    void keepFlags(AutonomousCm& cm, const std::vector<CmStep>& steps) {
        // The steps are found again by id because these are copies, and one may have left the
        // scheduler meanwhile; it is then passed over. Only the four hold fields are written, so a
        // state or machine list that a pass changed in between survives.
        cm.withCore([&](CmScheduler& core) {
            for (const CmStep& st : steps)
                if (CmStep* mine = core.step(st.id)) {
                    mine->flags = st.flags;
                    mine->userHoldTime = st.userHoldTime;
                    mine->lastHoldTime = st.lastHoldTime;
                    mine->systemHoldTime = st.systemHoldTime;
                }
            return 0;
        });
        cm.wake();
    }

    std::vector<CmStep> scheddHold(PeerDaemon& d, AutonomousCm& cm) {
        const int type = static_cast<TqHoldParms*>(parms_)->holdType;
        const std::string schedd = cm.scheddName(peer());
        std::vector<CmStep> steps;
        // The loop runs over copies, so setting flags here has no effect on scheduling until the
        // caller hands the result to keepFlags.
        for (CmStep& st : named(cm)) {
            // A schedd holds only its own jobs' steps.
            if (Machine::nameCompare(st.schedd.c_str(), schedd.c_str()) != 0) continue;
            // The schedd counts as an administrator, so system holds and their release succeed.
            // Only a type other than 0, 1 or 3 leaves a step out.
            if (cmApplyHold(st, type, true, time(nullptr))) steps.push_back(st);
        }
        dprintfx(D_ALWAYS, "%s: %s of %zu steps asked by the schedd on %s.\n", d.program().c_str(), holdName(type),
                 steps.size(), who_.c_str());
        return steps;
    }

    // The first reason found ends the checks. The branch with the empty body belongs to
    // tq_daemon_sealed, which is handed why for its own reason. Whatever the reason, the sender
    // gets CM_NO_USER and the details stay in the log.
    int relayedCommand(PeerDaemon& d, AutonomousCm& cm, bool daemon) {
        std::string why;
        if (!daemon || !cm.fromSchedd(peer())) {
            why = "not from a schedd of this cluster";
        } else if (!tq_daemon_sealed(parms_, &why)) {
        } else if (parms_->userName.empty() || parms_->userName == "root") {
            why = "it names no user that may act";
        } else {
            // The name is read from the body of the parameters, so it may be used only here, after
            // the sender and the seal have been checked.
            const std::string user = parms_->userName.c_str();
            items_ += ",relayed=" + PeerRecorder::quote(parms_->remote()->origCluster.c_str());
            return act(d, cm, user);
        }
        dprintfx(D_ALWAYS, "%s: %s (%d) passed on by %s is refused: %s.\n", d.program().c_str(), name_.c_str(), code_,
                 who_.c_str(), why.c_str());
        return CM_NO_USER;
    }

    int userCommand(PeerDaemon& d, AutonomousCm& cm) {
        uid_t uid = 0;
        std::string why;
        // The uid comes from the credential over the parameters, not from a field that the sender
        // filled in.
        if (tq_cmdparms_user(parms_, &uid, &why) != 0) {
            dprintfx(D_ALWAYS, "%s: %s (%d) from %s proves no user (%s); refused.\n", d.program().c_str(),
                     name_.c_str(), code_, who_.c_str(), why.c_str());
            return CM_NO_USER;
        }
        // Steps keep their owner as a name, so the uid is turned into one before act can compare
        // them.
        const std::string user = userOf(uid);
        if (user.empty()) {
            dprintfx(D_ALWAYS, "%s: %s (%d) from %s: uid %d is no user here; refused.\n", d.program().c_str(),
                     name_.c_str(), code_, who_.c_str(), static_cast<int>(uid));
            return CM_NO_USER;
        }
        return act(d, cm, user);
    }

    // The command of `user`, proven: every named step first, then the
    // steps' schedds.
    int act(PeerDaemon& d, AutonomousCm& cm, const std::string& user) {
        // Works in stages: find the steps, check them, keep a hold, tell the schedds, keep a
        // release. A refusal returns during the checks, when only copies have changed; if the
        // third of three steps is another user's, the first two stay as they were.
        items_ += ",user=" + PeerRecorder::quote(user);
        const AutonomousCm::Settings set = cm.settings();
        bool admin = false;
        for (const std::string& a : set.admins) admin = admin || a == user;
        std::vector<CmStep> steps = named(cm);
        // This answers only when no name matched. A name that matches nothing is passed over in
        // silence when another one in the same command does match.
        if (steps.empty()) return CM_NONE_KNOWN;
        // Every step first: nothing is done unless all may be.
        const int holdType = code_ == CM_HOLD ? static_cast<TqHoldParms*>(parms_)->holdType : 0;
        for (CmStep& st : steps) {
            const bool mine = st.owner == user;
            if (!mine && !admin) {
                dprintfx(D_ALWAYS,
                         "%s: %s (%d) of %s for step %s of %s: not the owner nor an administrator; refused.\n",
                         d.program().c_str(), name_.c_str(), code_, user.c_str(), st.id.c_str(), st.owner.c_str());
                return CM_NOT_PERMITTED;
            }
            // This call both tests and changes: on success the copy st already carries the flags
            // that are kept and sent below. An unlisted hold type fails here too, even for an
            // administrator, and is answered with CM_NOT_PERMITTED.
            if (code_ == CM_HOLD && !cmApplyHold(st, holdType, admin, time(nullptr))) {
                dprintfx(D_ALWAYS, "%s: %s of step %s by %s needs an administrator; refused.\n", d.program().c_str(),
                         holdName(holdType), st.id.c_str(), user.c_str());
                return CM_NOT_PERMITTED;
            }
        }
        // A hold is kept here first, a release once the schedds have it (as
        // for the schedd's own holds).
        const bool release = code_ == CM_HOLD && holdType == kRelease;
        if (code_ == CM_HOLD && !release) keepFlags(cm, steps);
        int told = 0;
        // One schedd that cannot be reached does not stop the loop; the remaining steps are still
        // sent to theirs.
        for (const CmStep& st : steps) {
            bool ok;
            if (code_ == CM_USER_CANCEL)
                ok = tell(d, cm, kJobRemove, "JobRemove", st, {PeerItem::str(st.id), PeerItem::str(user)});
            else if (code_ == CM_USER_PRIO)
                ok = tell(d, cm, kJobPrio, "JobPrio", st,
                          {PeerItem::str(st.id), PeerItem::integer(static_cast<TqPrioParms*>(parms_)->priority)});
            else
                ok = tellFlags(d, cm, st);
            told += ok ? 1 : 0;
        }
        if (release) keepFlags(cm, steps);
        // With three steps of which two orders were answered 1, the user gets 2. Only when none
        // was taken does the answer become CM_SCHEDD_UNTOLD.
        return told > 0 ? told : CM_SCHEDD_UNTOLD;
    }

    // Null until the parameters are decoded and of the right type; from then on a counted
    // reference held until the destructor.
    TqJobCmdParms* parms_ = nullptr;
    int code_ = 0;
    std::string name_, who_, items_;
};

// A modify command (35) of another cluster's user, passed on by a schedd of
// this cluster (remote parameters, sealed with the cluster key).  Each named
// step must be known here and be the mapped user's, or an administrator's to
// change: then 0.  Otherwise 1, and a second record with a list of integers
// (per step: 0 may be changed, 1 unknown, 2 not permitted), a list of the
// step ids and, from a central manager above version 149, a list of the
// reasons.  Nothing is changed here: the stand-in records the request.
class CmRelayedModifyIn : public InboundTransAction {
public:
    CmRelayedModifyIn(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    ~CmRelayedModifyIn() override {
        if (parms_) parms_->rel_ref("CmRelayedModifyIn");
    }

    void do_command() override {
        PeerDaemon* d = PeerDaemon::current();
        AutonomousCm* cm = NegotiatorStandIn::autonomousOf(d);
        TqStream& s = *stream();
        if (!d || !cm) {
            setStatus(0);
            return;
        }
        const std::string who = PeerDaemon::peerName(peer());
        if (!d->admitted(peer())) {
            s.skiprecord();
            d->recorder().line("in", 35, "JobModify", who, "", "refused");
            return;
        }
        s.decode();
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !(parms_ = dynamic_cast<TqModifyParms*>(e))) {
            // The decoding may have failed with no element, or have given one of another type.
            // Only the second leaves something to release.
            if (e) tq_release_element(e);
            parms_ = nullptr;
            dprintfx(D_ALWAYS, "%s: Cannot decode JobModify (35) from %s; closing the connection.\n",
                     d->program().c_str(), who.c_str());
            d->recorder().line("bad", 35, "JobModify", who, "", "closed");
            setStatus(0);
            return;
        }
        // As with the job commands, the own reference comes first and the decoder's is dropped
        // after it.
        parms_->get_ref("CmRelayedModifyIn");
        tq_release_element(e);
        s.skiprecord();
        std::string items =
            "steps=" + quoteList(parms_->steps) + ",user=" + PeerRecorder::quote(parms_->userName.c_str());
        const bool daemon = !tqwire::haveClusterKey() || tqwire::senderProven(s);
        std::string why;
        SimpleVector<int> codes(0, 5);
        SimpleVector<string> ids(0, 5), reasons(0, 5);
        bool refused = false;
        // An empty why is what lets the request through, so a check that fails has to leave a text
        // in it. The user name is looked at last, after the seal that covers it.
        if (!parms_->remote() || !daemon || !cm->fromSchedd(peer())) {
            why = "not a command passed on by a schedd of this cluster";
        } else if (!tq_daemon_sealed(parms_, &why)) {
        } else if (parms_->userName.empty() || parms_->userName == "root") {
            why = "it names no user that may act";
        }
        if (!why.empty()) {
            dprintfx(D_ALWAYS, "%s: JobModify (35) from %s is refused: %s.\n", d->program().c_str(), who.c_str(),
                     why.c_str());
            refused = true;
        }
        const std::string user = parms_->userName.c_str();
        bool admin = false;
        for (const std::string& a : cm->settings().admins) admin = admin || a == user;
        for (int i = 0; i < parms_->steps.size(); ++i) {
            const std::string id = parms_->steps[i].c_str();
            std::string owner;
            // The owner is copied out inside withCore, since the step pointer must not be used
            // once the call has returned.
            const bool known = cm->withCore([&](CmScheduler& core) {
                const CmStep* st = core.step(id);
                if (st) owner = st->owner;
                return st != nullptr;
            });
            int code = 0;
            std::string reason;
            if (refused) {
                code = 2;
                reason = why;
            } else if (!known) {
                code = 1;
                reason = "no such job step";
            } else if (owner != user && !admin) {
                code = 2;
                reason = "not the owner";
            }
            if (code) refused = true;
            codes.insert(code);
            ids.insert(string(id.c_str()));
            reasons.insert(string(reason.c_str()));
        }
        // With no step named there is nothing to permit, so the answer is 1, followed by empty
        // lists.
        if (parms_->steps.size() == 0) refused = true;
        s.encode();
        // This integer is a record of its own. The receiver can tell from it whether a second
        // record follows: after 0 none does, after 1 the lists do.
        int first = refused ? 1 : 0;
        if (!s.route(first) || !s.endofrecord(TRUE)) {
            d->recorder().line("in", 35, "JobModify", who, items, "closed");
            setStatus(0);
            return;
        }
        std::string answerText = "int:" + std::to_string(first);
        if (refused) {
            auto* a = new ArrayElement(TQ_ELEM_INT);
            for (int i = 0; i < codes.size(); ++i) a->add(Element::allocate_int(codes[i]));
            Element* b = Element::allocate_array(TQ_ELEM_STRING, ids);
            // The reader must find the number of lists that the announced version promises: at 149
            // there are two, from 150 on three.
            Element* c = tqAnnouncedVersion() > 149 ? Element::allocate_array(TQ_ELEM_STRING, reasons) : nullptr;
            Element* ea = a;
            bool ok = tq_route_item(s, ea) && tq_route_item(s, b) && (!c || tq_route_item(s, c)) && s.endofrecord(TRUE);
            // The elements are released before ok is looked at, so a failed send does not leave
            // them behind.
            tq_release_element(ea);
            tq_release_element(b);
            if (c) tq_release_element(c);
            answerText += c ? ",lists:3" : ",lists:2";
            if (!ok) {
                d->recorder().line("in", 35, "JobModify", who, items, "closed");
                setStatus(0);
                return;
            }
        }
        d->recorder().line("in", 35, "JobModify", who, items, answerText);
    }

private:
    TqModifyParms* parms_ = nullptr;
};

} // namespace

// The step changes only when the result is true. A user hold sets userHoldTime and lastHoldTime, a
// system hold only systemHoldTime, and a release leaves the times as they are.
bool cmApplyHold(CmStep& s, int type, bool admin, long now) {
    switch (type) {
        case kHoldUser:
            s.flags |= Step::FLAG_USER_HOLD;
            s.userHoldTime = now;
            s.lastHoldTime = now;
            return true;
        case kHoldSystem:
            if (!admin) return false;
            s.flags |= Step::FLAG_SYSTEM_HOLD;
            s.systemHoldTime = now;
            return true;
        case kRelease:
            // A step under both holds is not half released: without administrator rights the call
            // fails and the user hold stays too.
            if ((s.flags & Step::FLAG_SYSTEM_HOLD) && !admin) return false;
            // Only the two hold bits are cleared; other bits of the flag word are kept.
            s.flags &= ~(Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD);
            return true;
        default: return false;
    }
}

// Three rows share one handler, which tells them apart by the route flag. Code 35 has its own
// class because its answer may carry lists.
void cmSetJobCommandRows(CommandTable& t) {
    t.set(CM_USER_PRIO, "PrioJob", &CommandDriver<CmJobCommandIn>::run);
    t.set(CM_USER_CANCEL, "CancelJob", &CommandDriver<CmJobCommandIn>::run);
    t.set(CM_HOLD, "ScheddHold", &CommandDriver<CmJobCommandIn>::run);
    t.set(35, "JobModify", &CommandDriver<CmRelayedModifyIn>::run);
}
