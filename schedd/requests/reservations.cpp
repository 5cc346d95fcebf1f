/*
 * Takes reservations and their bindings to job steps from users and the central manager, and keeps
 * the reservation tree, the reservation queue file and the job queue in line with them. Each
 * handler opens its request with scheddOpenRequest, gives up when no stream comes back, reads the
 * body and turns the stream round to answer. MakeReservationCmd stores no reservation itself, it
 * forwards the request and waits; reservations enter the tree through storeReservation, which the
 * change request and the resynchronisation share. The trees' find calls hand out a counted
 * reference, so each path that finds a reservation or a step gives it back.
 */
#include "schedd/requests/reservations.h"

#include <ctime>
#include <vector>

#include "schedd/model/ScheddTrees.h"
#include "schedd/history/HistoryFile.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/Credential.h"
#include <pwd.h>

#include <algorithm>
#include <cstdlib>

#include "schedd/steps/outbound/NegotiatorRequests.h"
#include "thread/Event.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/text/tquser.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"

void registerReservationRequests(ScheddCommandRows& rows) {
    // The rows are appended, so what other families have put in the list stays. The number is what
    // a sender puts in its request header, so changing one here cuts off the senders that still
    // use the old one.
    rows.insert(rows.end(), {
                                scheddRow<MakeReservationInboundTransaction>(123, "MakeReservationCmd"),
                                scheddRow<ChangeReservationInboundTransaction>(124, "ChangeReservationCmd"),
                                scheddRow<RemoveReservationInboundTransaction>(125, "RemoveReservationCmd"),
                                scheddRow<JobBindInboundTransaction>(126, "JobBindCmd"),
                                scheddRow<SendAllReservationsInboundTransaction>(131, "SendAllReservationsCmd"),
                            });
}

void SendAllReservationsInboundTransaction::log_trans_start() {
    // A daemon that is no ScheddReservationHost skips the drain and still logs the start.
    if (ScheddReservationHost* d = scheddHost<ScheddReservationHost>(*this)) d->drainNegotiator();
    InboundCmTransAction::log_trans_start();
}

// ---- the central manager's reservation requests -------------------------------------------

namespace {

constexpr uint64_t D_RES_SYNC = D_PROGRESS | D_RESERVATION;

// Leaves the stream turned to sending, so a caller that wants to read afterwards must call
// decode() first. True means that both the value and the end of the record went out.
bool sendAck(TqStream& s, int value) {
    s.encode();
    // route() works on a variable it can also write to, so the value needs a local of its own.
    int v = value;
    return s.route(v) && s.endofrecord(TRUE);
}

// A routed reservation, or null (what was read is released).
Reservation* receiveReservation(TqStream& s) {
    // Null covers three cases: the decoding failed, it gave no object, or the object is no
    // reservation. Otherwise the caller owns the reference taken below and must end it with
    // rel_ref.
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) {
        tq_release_element(e);
        return nullptr;
    }
    auto* r = dynamic_cast<Reservation*>(e);
    if (!r) {
        tq_release_element(e);
        return nullptr;
    }
    r->get_ref("receiveReservation");
    return r;
}

// Puts a whole reservation in the tree and the queue file in place of the
// copy held; the tree takes its own reference.
void storeReservation(ScheddReservationHost& d, Reservation* r, const char* what) {
    ScheddTrees& trees = d.trees();
    ReservationQueue* q = d.reservationQueue();
    // Whether the tree holds the id decides between rewriting the queue file's entry and adding a
    // new one. The reference from the find keeps the old object alive until it is out of the tree,
    // so the removal must come before the rel_ref.
    if (Reservation* old = trees.findReservation(r->id())) {
        dprintfx(D_RESERVATION, "%sDelete existing reservation %s in globalScheddReservationTreePath.\n", what,
                 r->id().c_str());
        trees.removeReservation(r->id());
        old->rel_ref("storeReservation");
        // A missing queue counts as rc -1. That value goes to the log line and stops nothing: the
        // tree gets the new copy either way.
        const int rc = q ? q->update(*r) : -1;
        dprintfx(D_RESERVATION, "%sUpdate Reservation %s in ReservationQueue, rc=%d.\n", what, r->id().c_str(), rc);
    } else {
        const int rc = q ? q->store(*r) : -1;
        dprintfx(D_RESERVATION, "%sStore Reservation %s in ReservationQueue, rc=%d.\n", what, r->id().c_str(), rc);
    }
    trees.insertReservation(r);
}

} // namespace

// ---- MakeReservationCmd (123) ----------------------------------------------------------

namespace {

// The local user name of the user the request proves: the Unix socket's
// peer, else the MUNGE credential of the parameters.  Empty, with the
// reason, when nothing proves a local user.
std::string provenRequester(TqStream& s, CmdParms* parms, std::string* why) {
    uid_t uid = 0;
    // A negative peer uid means that the connection names no user, and then the credential is
    // tried. When that fails too, `why` comes from tq_cmdparms_user.
    const long peer = s.peerUid();
    if (peer >= 0)
        uid = static_cast<uid_t>(peer);
    else if (tq_cmdparms_user(parms, &uid, why) != 0)
        return "";
    // Zeroed, so that a lookup that succeeds without finding an entry leaves pw_name null and ends
    // as an empty name.
    struct passwd pw {};
    char* buf = nullptr;
    const int found = getpwuid_tq(uid, &pw, &buf, 0);
    // The name is copied into the string before the buffer is freed, because the passwd fields may
    // point into it.
    std::string name = found == 0 && pw.pw_name ? pw.pw_name : "";
    std::free(buf);
    if (name.empty() && why) *why = "user id " + std::to_string(static_cast<long>(uid)) + " is no local user";
    return name;
}

// The owner of a job: its credential's user, else its owner field.
std::string jobOwner(ZmJob* job) {
    // An empty owner equals no proven user, so the steps of a job without a known owner are left
    // to administrators to bind.
    if (!job) return "";
    if (auto* c = dynamic_cast<Credential*>(job->credential())) return c->userName.c_str();
    return job->owner.c_str();
}

// Binds every step of a recurring job to the reservation; each step is
// rewritten in the job queue.  Nothing for a job whose first step is not
// recurring.
void bindRecurringJob(ScheddReservationHost& d, ZmJob* job, const std::string& rid) {
    static const char* fn = TQ_FUNC;
    UiList<Step>::cursor_t cur = nullptr;
    // The first step decides for the whole job. A null job takes the same way out as a job that is
    // not recurring, with an empty id in the log line.
    Step* first = job ? job->getFirstJobStep(cur) : nullptr;
    if (!first || first->recurring != 1) {
        dprintfx(D_RESERVATION, "RES: ZmDaemon::makeReservationCommand: job %s is not recurring; no step is bound.\n",
                 job ? job->id().c_str() : "");
        return;
    }
    // The ids are copied first and each step is then looked up by its id, so no cursor into the
    // job's list is kept while steps are locked and written to the queue.
    std::vector<string> ids;
    // getFirstJobStep has moved the cursor; without the reset the walk would not start at the
    // first step.
    cur = nullptr;
    while (Step* st = job->steps().next(cur)) ids.push_back(st->id());
    for (const string& id : ids) {
        ScheddStep* ss = d.trees().findStep(id, fn);
        // A step that the tree does not find is passed over, and the others are still bound.
        if (!ss) continue;
        // The lock spans both the change and the queue write, so what is written matches what the
        // step holds. When the write fails the step stays bound in memory and the failure is
        // logged.
        ss->Lock(fn);
        ss->step->reservationId = string(rid.c_str());
        ss->step->reservationBinding = 1;
        dprintfx(D_RESERVATION, "RES: ZmDaemon::makeReservationCommand: step %s: reservation_id set to %s.\n",
                 id.c_str(), rid.c_str());
        if (!d.jobQueue() || d.jobQueue()->update(*ss->step) < 0)
            dprintfx(D_ALWAYS, "RES: ZmDaemon::makeReservationCommand: JobQueue update failed for Step %s.\n",
                     id.c_str());
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
}

} // namespace

// `rc` steers the whole method: each stage runs while it is RESERVATION_OK, and a refusal skips
// the stages after it but still reaches the answer at the end. A request whose parameters cannot
// be read is the exception and gets no answer.
void MakeReservationInboundTransaction::do_command() {
    static const char* fn = "ZmDaemon::makeReservationCommand";
    dprintfx(D_TRANSNAME, "@@@ MakeReservationCmd\n");
    auto [s, d] = scheddOpenRequest<ScheddReservationHost>(*this, ScheddStreamTurn::Decode);
    if (!s) return;
    Element* e = nullptr;
    TqMakeReservationParms* parms = nullptr;
    if (!Element::route_decode(*s, e) || !(parms = dynamic_cast<TqMakeReservationParms*>(e))) {
        tq_release_element(e);
        dprintfx(D_ALWAYS, "RES: ZmDaemon::makeReservationCommand: Cannot receive reservation request.\n");
        return;
    }
    // This reference keeps the parameters alive through the forwarding and the wait, up to the
    // answer, which still reads the number from them.
    parms->get_ref(fn);
    const std::string host = d->localMachineName();
    std::string why;
    const std::string user = provenRequester(*s, parms, &why);
    const std::vector<std::string> admins = d->administrators();
    // The test for an empty user comes first, so that an empty entry in the administrators' list
    // cannot match a request that proves nobody.
    const bool admin = !user.empty() && std::find(admins.begin(), admins.end(), user) != admins.end();
    // The number is taken only for a request the schedd forwards.
    int rc = RESERVATION_OK;
    if (user.empty()) {
        dprintfx(D_ALWAYS, "RES: %s: The reservation request from %s proves no user: %s.\n", fn,
                 peer() ? peer()->name().c_str() : "an unknown address", why.c_str());
        rc = RESERVATION_NOT_PERMITTED;
    }
    // These assignments replace whatever the request carried in the same fields, so what is
    // forwarded is the user proven here and not the one the sender claims to be.
    parms->scheddHost = string(host.c_str());
    parms->requester = string(user.c_str());
    parms->administrator = admin ? 1 : 0;
    parms->userName = string(user.c_str());
    // -1 marks a request refused for want of a proven user. With a proven user, a number below 1
    // means that createRid had none to give, which becomes RESERVATION_NO_NUMBER further down.
    parms->number = rc == RESERVATION_OK ? d->createRid() : -1;
    parms->printData(fn);

    if (rc == RESERVATION_OK && parms->kind == TqMakeReservationParms::KIND_JOBSTEP) {
        // Whoever queues the step to the central manager holds its lock:
        // taking it waits until the central manager knows the step.
        if (ScheddStep* ss = d->trees().findStep(parms->stepId, fn)) {
            ss->Lock(fn);
            dprintfx(D_RESERVATION, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", fn,
                     parms->stepId.c_str());
            // The owner is read while the step is locked and compared after both the lock and the
            // reference are given back.
            const std::string owner = jobOwner(ss->job ? ss->job->job : nullptr);
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
            // Only the job's owner or an administrator may bind its steps.
            if (parms->bind && !admin && owner != user) {
                dprintfx(D_ALWAYS, "RES: %s: %s may not bind job step %s of %s to a reservation.\n", fn, user.c_str(),
                         parms->stepId.c_str(), owner.c_str());
                rc = RESERVATION_NOT_PERMITTED;
            }
        }
    }
    if (rc == RESERVATION_OK && parms->number < 1) {
        rc = RESERVATION_NO_NUMBER;
        dprintfx(D_RESERVATION, "RES: ZmDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", rc,
                 reservation_rc(rc), parms->number);
    } else if (rc == RESERVATION_OK) {
        // The event lives on this stack and the transaction holds its address, so the method must
        // not return before wait() does. Deleting a transaction that could not be queued posts the
        // event as well, so the wait ends in that case too.
        Event done;
        auto* tx = new MakeReservationOutboundTransaction(parms, host, parms->number, &done);
        if (!d->queueNegotiator(tx)) delete tx; // posts the event with no answer
        // The request to the central manager may take three attempts: the
        // other requests of the schedd go on meanwhile.
        const bool held = tqtrans::holdsControl();
        // `held` remembers whether this thread had the control lock, so it is given up and taken
        // back as a pair or not touched at all. It must be back before the trees are used again
        // below.
        if (held) tqtrans::loseControl();
        rc = done.wait();
        if (held) tqtrans::gainControl();
        dprintfx(D_RESERVATION, "RES: ZmDaemon::makeReservationCommand: ack = %d(%s)\n", rc, reservation_rc(rc));
    }

    if (rc == RESERVATION_OK && parms->kind == TqMakeReservationParms::KIND_JOBSTEP && parms->bind) {
        // The step is looked up afresh, because it may have gone while the control lock was given
        // up for the wait.
        if (ScheddStep* ss = d->trees().findStep(parms->stepId, fn)) {
            ZmJob* job = ss->job ? ss->job->job : nullptr;
            // The job gets its own reference before the step's is dropped; otherwise nothing here
            // would keep it alive while its steps are bound.
            if (job) job->get_ref(fn);
            ss->rel_stepRef(fn);
            // The reservation's own id ("host.number.r", as the central
            // manager names it): the job's end finds the reservation, and
            // its next occurrence, by it.
            bindRecurringJob(*d, job, parms->reservationName());
            if (job) job->rel_ref(fn);
        }
    }

    // The answer is two records: the code, then the number and the schedd's name. Both are sent
    // after a refusal too: for a request from "node1" that proves no user, the schedd on "cmhost"
    // sends RESERVATION_NOT_PERMITTED, then -1 and "cmhost".
    s->encode();
    int answer = rc;
    if (!s->route(answer) || !s->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "RES: ZmDaemon::makeReservationCommand: Error sending ack\n");
    int number = parms->number;
    string name(host.c_str());
    if (s->route(number) && s->route(name)) s->endofrecord(TRUE);
    parms->rel_ref(fn);
}

void ChangeReservationInboundTransaction::do_command() {
    dprintfx(D_TRANSNAME, "@@@ ChangeReservationCmd\n");
    auto [s, d] = scheddOpenRequest<ScheddReservationHost>(*this, ScheddStreamTurn::Decode);
    if (!s) return;
    Reservation* r = receiveReservation(*s);
    // A reservation that cannot be read gets no acknowledgement, just status 0.
    if (!r) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
        setStatus(0);
        return;
    }
    // The acknowledgement goes out before anything is changed, so 0 tells the central manager that
    // the object arrived, not that it was applied. The status records whether the acknowledgement
    // could be sent.
    setStatus(sendAck(*s, 0) ? 1 : 0);
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n", r->id().c_str());
    ScheddTrees& trees = d->trees();
    // An occurrence of -1 marks a whole reservation; any other value marks a single occurrence,
    // which is attached to the reservation already held.
    if (r->occurrence != -1) {
        // An occurrence may name itself with its occurrence number.
        int n = -1;
        Reservation* held = trees.findReservation(r->id());
        // The id is tried as it came, then with its occurrence number cut off. `n` merely receives
        // that number and is not used here.
        if (!held) held = trees.findReservation(cut_occurrence_id(r->id(), n));
        if (held) {
            dprintfx(D_RESERVATION,
                     "RES: ChangeReservationCmd: Update only an occurrence of existing reservation %s in "
                     "globalScheddReservationTreePath.\n",
                     r->id().c_str());
            held->setFirstOccurrence(r);
            held->rel_ref("ChangeReservationCmd");
        } else {
            dprintfx(D_ALWAYS,
                     "RES: ChangeReservationCmd: failed to find reservation  %s in globalScheddReservationTreePath.\n",
                     r->id().c_str());
        }
    } else {
        storeReservation(*d, r, "RES: ChangeReservationCmd: ");
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
                 r->id().c_str(), trees.reservationCount());
    }
    // Ends the reference from receiveReservation; the tree holds its own for a reservation stored
    // whole.
    r->rel_ref("ChangeReservationCmd");
}

void RemoveReservationInboundTransaction::do_command() {
    dprintfx(D_TRANSNAME, "@@@ RemoveReservationCmd\n");
    auto [s, d] = scheddOpenRequest<ScheddReservationHost>(*this, ScheddStreamTurn::Decode);
    if (!s) return;
    string id;
    int endTime = 0, type = 0;
    Vector<int> named(0, 5);
    // Used while the body is being read: it logs the text, answers -1 and leaves before anything
    // has been changed.
    auto fail = [&](const char* text) {
        dprintfx(D_ALWAYS, "%s", text);
        sendAck(*s, -1);
    };
    // The fields come in a fixed order: id, end time, type, then the list of occurrences as one
    // element. The list is read even for type 0, which makes no use of it.
    if (!s->route(id)) return fail("RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n");
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received reservation_id=%s\n", id.c_str());
    if (!s->route(endTime))
        return fail("RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n");
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received actual reservaiton end time %d\n", endTime);
    if (!s->route(type)) return fail("RES: RemoveReservationCmd: Cannot receive _res_type from CM.\n");
    {
        Element* e = nullptr;
        const bool ok = Element::route_decode(*s, e) && e && e->to_vector(named);
        tq_release_element(e);
        if (!ok) return fail("RES: RemoveReservationCmd: Cannot receive _canceled_occurrences from CM.\n");
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received the type of reservation to be removed %d\n", type);
    // Only a whole reservation (0) and occurrences of one (1) are removals.
    if (type != 0 && type != 1) {
        dprintfx(D_ALWAYS,
                 "RES: RemoveReservationCmd: Unknown type %d of removal for reservation %s; nothing is removed.\n",
                 type, id.c_str());
        sendAck(*s, -1);
        return;
    }
    ScheddTrees& trees = d->trees();
    // The reservation id names the reservation; an occurrence suffix names
    // the occurrence the central manager ended.
    int occurrence = -1;
    // `occurrence` stays negative when the id has no occurrence suffix. The full id is looked up
    // before the shortened one.
    const string base = cut_occurrence_id(id, occurrence);
    Reservation* r = trees.findReservation(id);
    if (!r) r = trees.findReservation(base);
    if (!r) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot locate reservation with id: %s.\n", id.c_str());
        sendAck(*s, -1);
        return;
    }
    const RecurringSchedule rec = r->recurrence();
    std::vector<int> now_canceled;
    bool whole = true;
    auto canceled = [&](int index) {
        for (int i = 0; i < r->canceledOccurrences.size(); ++i)
            if (r->canceledOccurrences[i] == index) return true;
        return false;
    };
    // A list that is empty or starts with -1 names no occurrence and falls to the next branch.
    // With named indices the reservation itself stays and just those occurrences are cancelled.
    if (type == 1 && named.size() > 0 && named[0] != -1) {
        whole = false;
        for (int i = 0; i < named.size(); ++i) {
            const int index = named[i];
            // Occurrence indices start at 0: -1 names none, and any other
            // negative index is no occurrence at all.
            bool seen = index < 0 || canceled(index);
            // Drops an index repeated within the list. With nothing cancelled before, {2, -3, 2}
            // gives {2}: -3 is no occurrence and the second 2 is already there.
            for (int k : now_canceled) seen = seen || k == index;
            if (!seen) now_canceled.push_back(index);
        }
    } else if (type == 1) {
        const time_t now = time(nullptr);
        // Picks the occurrence under way, else the next one. With starts at 1000, 87400 and 173800
        // and a duration of 3600, now = 90000 finds next index 2, but 87400 + 3600 = 91000 is
        // still ahead, so index 1 is taken. At 92000 it stays 2. `whole` remains true here, so the
        // reservation is removed and the index serves the history record.
        int index = rec.indexAtTime(rec.nextOccurrence(now));
        if (index > 0 && rec.timeAtIndex(index - 1) + r->duration > now)
            index -= 1;
        else if (index < 0)
            index = 0;
        if (!canceled(index)) now_canceled.push_back(index);
    } else {
        // -1 stands for the reservation as a whole in the history record.
        now_canceled.push_back(-1);
    }
    if (d->acctFlags() & HistoryEnv::ACCT_RESERVATIONS) {
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n",
                 r->id().c_str());
        if (type == 1) {
            if (occurrence >= 0 && rec.timeAtIndex(occurrence) >= 0) r->startTime = rec.timeAtIndex(occurrence);
            if (Reservation* first = r->firstOccurrence())
                first->setActualReservationEndTime(endTime);
            else
                r->setActualReservationEndTime(endTime);
        } else {
            r->setActualReservationEndTime(endTime);
        }
        // Set just before the append, so that the history entry covers the occurrences ended by
        // this request.
        r->occurrencesToRecord = now_canceled;
        if (ReservationHistoryFile* h = d->reservationHistoryFile()) h->append(r);
    }
    ReservationQueue* q = d->reservationQueue();
    if (whole) {
        // The entry leaves the queue file first and the tree second. The reference from the find
        // keeps `r` usable for the log lines and both calls until the rel_ref below.
        const int rc = q ? q->eliminate(*r) : -1;
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
                 r->id().c_str(), rc);
        dprintfx(D_RESERVATION,
                 "RES: RemoveReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
                 r->id().c_str());
        trees.removeReservation(r->id());
    } else {
        // The cancelled indices are added to those already kept, and the reservation is rewritten
        // in the queue file. A later request that names one of them again finds it cancelled and
        // skips it.
        for (int index : now_canceled) r->canceledOccurrences.insert(index);
        if (q && q->update(*r) < 0)
            dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: ReservationQueue update failed for %s.\n", r->id().c_str());
    }
    r->rel_ref("RemoveReservationCmd");
    // Unlike the change and bind requests, this one answers after the work, so 0 also says that
    // the reservation was found.
    sendAck(*s, 0);
}

void JobBindInboundTransaction::do_command() {
    dprintfx(D_RESERVATION, "RES: Enter JobBindInboundTransaction::do_command\n");
    auto [s, d] = scheddOpenRequest<ScheddReservationHost>(*this, ScheddStreamTurn::Decode);
    if (!s) return;
    string stepId, resId;
    int method = 0;
    // The three fields must arrive in this order: step id, reservation id, binding method. If one
    // is missing the handler returns without an acknowledgement and no step is touched.
    if (!s->route(stepId)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ JobBindCmd: stepid %s\n", stepId.c_str());
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received stepid=%s\n", stepId.c_str());
    if (!s->route(resId)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_id=%s\n", resId.c_str());
    if (!s->route(method)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive step reservation_binding_method from CM.\n");
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_binding_method=%d\n", method);
    // Sent before the step is looked up, so the central manager gets 0 even for a step this schedd
    // does not know; that case shows in the log alone.
    const int sent = sendAck(*s, 0);
    dprintfx(D_RESERVATION, "RES: JobBindCmd: send_ack to CM, rc = %d\n", sent);
    static const char* fn = TQ_FUNC;
    ScheddStep* ss = d->trees().findStep(stepId, fn);
    if (!ss) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot find step %s.\n", stepId.c_str());
        return;
    }
    ss->Lock(fn);
    ZmStep* step = ss->step;
    // Copied before the field is overwritten, for the log line that names both ids.
    const std::string old = step->reservationId.c_str();
    step->reservationId = resId;
    step->reservationBinding = 1;
    // Two methods are stored: 8 stays 8 and any other value becomes 4, so a received 0 is kept as
    // 4.
    step->reservationBindingMethod = method == 8 ? 8 : 4;
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n", stepId.c_str(),
             old.c_str(), resId.c_str());
    if (!d->jobQueue() || d->jobQueue()->update(*step) < 0)
        dprintfx(D_ALWAYS, "RES: JobBindCmd: JobQueue update failed for Step %s.\n", stepId.c_str());
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}

void SendAllReservationsInboundTransaction::do_command() {
    dprintfx(D_TRANSNAME, "@@@ SEND_ALL_RESERVATIONS from CM\n");
    dprintfx(D_RES_SYNC, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
    auto [s, d] = scheddOpenRequest<ScheddReservationHost>(*this);
    if (!s) return;
    // The rest of the request's record must be passed over before the stream is turned to sending.
    if (!s->skiprecord()) {
        dprintfx(D_ALWAYS, "RES:  Error receiving first endofrecord.\n");
        setStatus(0);
        return;
    }
    s->encode();
    setStatus(scheddSyncReservations(*d, *s) ? 1 : 0);
}

// Both directions use one form: reservations one after another, then an integer element as the end
// mark. This side sends its whole list and ends the record before it reads, so the peer has to
// read first.
int scheddSyncReservations(ScheddReservationHost& d, TqStream& s) {
    static const char* fn = TQ_FUNC;
    ScheddTrees& trees = d.trees();
    dprintfx(D_RES_SYNC, "RES_SYNC: Sending all reservations to CM.\n");
    // Each collected reservation carries a reference. That is why the loop below runs to its end
    // after a failed send: it stops sending but goes on releasing.
    std::vector<Reservation*> held = trees.collectReservations(fn);
    int sentCount = 0;
    bool ok = true;
    s.encode();
    for (Reservation* r : held) {
        if (ok) {
            dprintfx(D_RES_SYNC, "RES_SYNC: Sending reservation %s.\n", r->id().c_str());
            Element* e = r;
            ok = tq_route_item(s, e) != 0;
            if (ok) ++sentCount;
        }
        r->rel_ref(fn);
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
        return 0;
    }
    dprintfx(D_RES_SYNC, "RES_SYNC: Sending end of reservations marker.\n");
    // An integer cannot be taken for a reservation, so it can close the list. The receiving loop
    // below goes by the element's type and does not look at its value.
    Element* marker = Element::allocate_int(-1);
    ok = tq_route_item(s, marker) != 0;
    marker->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
        return 0;
    }
    dprintfx(D_RES_SYNC, "RES_SYNC: Sending endofrecord.\n");
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
        return 0;
    }
    s.decode();
    dprintfx(D_RES_SYNC, "RES_SYNC: Receiving reservations from CM.\n");
    std::vector<Reservation*> received;
    int result = 1;
    // At most as many as a reservation queue can number: a peer that
    // never ends the list does not fill the memory.
    constexpr size_t kMaxReceived = 100000;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            tq_release_element(e);
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
            result = 0;
            break;
        }
        if (auto* r = dynamic_cast<Reservation*>(e)) {
            // The reference keeps the object in `received` until the storing loop has handed it to
            // the tree and releases it.
            r->get_ref(fn);
            dprintfx(D_RES_SYNC, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n", r->id().c_str(),
                     r->updateCount);
            received.push_back(r);
            if (received.size() >= kMaxReceived) {
                dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
                // Reaching the limit makes the result 0, yet what has been received so far is
                // still stored below, as it is after a read error.
                result = 0;
                break;
            }
            continue;
        }
        const int type = e->type();
        if (type == TQ_ELEM_INT) {
            dprintfx(D_RES_SYNC, "RES_SYNC: End of reservations from CM.\n");
            tq_release_element(e);
            break;
        }
        dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n", type, type_to_string(type));
        tq_release_element(e);
        break;
    }
    // Storing starts once the reading is over. If an id came twice, the later copy replaces the
    // earlier one. A reservation held here that the central manager did not send stays in the
    // tree, since nothing in this loop removes it.
    for (Reservation* r : received) {
        // This find serves the log line alone, so its reference is dropped at once;
        // storeReservation looks the id up again and does the replacing.
        if (Reservation* old = trees.findReservation(r->id())) {
            dprintfx(D_RES_SYNC, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
            old->rel_ref(fn);
        }
        storeReservation(d, r, "RES_SYNC: ");
        r->rel_ref(fn);
    }
    dprintfx(D_RES_SYNC, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n", sentCount,
             static_cast<int>(received.size()));
    return result;
}
