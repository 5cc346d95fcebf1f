/*
 * Sends the central manager hold parameters, reservation parameters, or a job that returns for its
 * next reservation occurrence. Each request takes references on the records it carries in its
 * constructor and returns them in its destructor; in between, do_command makes one attempt and
 * sets the status, and reInit counts the failures. The hold uses the shared exchange in
 * sendAndAck, while the other two run their own because they use the value that comes back. The
 * reservation hands its result to the waiting event when it is destroyed, and the recurring job
 * rewrites its steps between the two integers of the answer.
 */
#include "schedd/steps/outbound/NegotiatorRequests.h"

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "thread/Event.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// One routed record, the end of record, one integer back.  Each failure
// logs its own line; true when all went.
bool sendAndAck(OutboundTransAction& tx, Context* record, int& answer, const char* sendFailed, const char* endFailed,
                const char* ackFailed, const char* what) {
    TqStream* s = tx.stream();
    // A missing stream or record fails without a log line and leaves answer as the caller set it.
    if (!s || !record) return false;
    tqwire::encode(*s);
    Element* e = record;
    if (!tq_route_item(*s, e)) {
        // The three message texts serve as format strings with what as their single argument, so
        // each must contain exactly one %s.
        dprintfx(D_ALWAYS, sendFailed, what);
        return false;
    }
    if (!tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, endFailed, what);
        return false;
    }
    tqwire::decode(*s);
    // The integer alone is not enough: the rest of the answer's record must be skipped as well
    // before the exchange counts as done.
    if (!tqwire::routeInt(*s, answer) || !tqwire::skipRecord(*s)) {
        dprintfx(D_ALWAYS, ackFailed, what);
        return false;
    }
    return true;
}

} // namespace

// ---- ScheddHold (40) -----------------------------------------------------------------

ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(Context* parms, const std::string& stepId)
    : ScheddManagerRequest(40, TQ_SOCK_STREAM), parms_(parms), stepId_(stepId) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
    if (parms_) parms_->get_ref("ScheddHoldOutboundTransaction");
}

ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction() {
    if (parms_) parms_->rel_ref("ScheddHoldOutboundTransaction");
}

void ScheddHoldOutboundTransaction::do_command() {
    // The value is not examined: whatever integer the central manager sends back completes the
    // hold.
    int ack = 0;
    const bool ok = sendAndAck(*this, parms_, ack, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n",
                               "SCHEDD_HOLD: Error sending endofrecord for step %s.\n",
                               "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will "
                               "retry.\n",
                               stepId_.c_str());
    setStatus(ok ? 1 : 0);
}

int ScheddHoldOutboundTransaction::reInit(int) {
    // With a limit of 5, failures one to five are retried and the sixth gives up, so the log line
    // reports 6 tries.
    if (++attempts_ <= kRetryLimit) return RETRY;
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n", stepId_.c_str(),
             attempts_);
    return GIVE_UP;
}

// ---- MakeReservation (123) ------------------------------------------------------------

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(Context* parms, const std::string& host,
                                                                       int number, Event* event)
    : ScheddManagerRequest(123, TQ_SOCK_STREAM), parms_(parms), host_(host), number_(number), event_(event) {
    // The event is kept as a plain pointer, with no reference taken. It must outlive this request,
    // because the destructor posts to it.
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
    if (parms_) parms_->get_ref("MakeReservationOutboundTransaction");
}

// This is where the requester learns the outcome. If no attempt read a complete answer, result_ is
// still kNoAnswer and -8 is posted; a refusal by the central manager posts the code it sent.
MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() {
    // An event keeps the first code it was posted with.
    if (event_) event_->do_post(result_);
    if (parms_) parms_->rel_ref("MakeReservationOutboundTransaction");
}

// Host "n1" and number 12 give "n1.12.r".
std::string MakeReservationOutboundTransaction::name() const { return host_ + "." + std::to_string(number_) + ".r"; }

void MakeReservationOutboundTransaction::do_command() {
    static const char* fn = "RES: MakeReservationOutboundTransaction::do_command";
    const std::string res = name();
    dprintfx(D_RESERVATION, "%s: send request to make reservation %s to CM\n", fn, res.c_str());
    TqStream* s = stream();
    if (!s || !parms_) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    Element* e = parms_;
    if (!tq_route_item(*s, e)) {
        dprintfx(D_ALWAYS, "%s: Cannot send reservation_request for %s. Will retry.\n", fn, res.c_str());
        setStatus(0);
        return;
    }
    dprintfx(D_RESERVATION, "%s: endofrecord\n", fn);
    if (!tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord. Will retry.\n", fn);
        setStatus(0);
        return;
    }
    dprintfx(D_RESERVATION, "%s: receive acknowledgement from CM\n", fn);
    tqwire::decode(*s);
    // Read into a local first, so that an answer whose record cannot be finished leaves result_ at
    // kNoAnswer.
    int rc = kNoAnswer;
    if (!tqwire::routeInt(*s, rc) || !tqwire::skipRecord(*s)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement. Will retry.\n", fn);
        setStatus(0);
        return;
    }
    // A nonzero code is still a completed exchange: it is kept for the event and the status
    // becomes 1, so a refused reservation is not asked for again.
    result_ = rc;
    dprintfx(
        D_RESERVATION,
        rc == 0 ? "%s: CM made reservation %s, rc=%d(%s).\n" : "%s: CM failed to make reservation %s, rc=%d(%s).\n", fn,
        res.c_str(), rc, reservation_rc(rc));
    setStatus(1);
}

int MakeReservationOutboundTransaction::reInit(int) {
    // With a limit of 2 the third failure gives up. The event is not posted here but when the
    // request is destroyed.
    if (++attempts_ <= kRetryLimit) return RETRY;
    dprintfx(D_ALWAYS, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
             host_.c_str(), number_, attempts_);
    return GIVE_UP;
}

// ---- RecurringJobArrived (171) -----------------------------------------------------------

RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(ZmJob* job, ScheddJob* record,
                                                                               JobQueue* queue)
    : OutboundTransAction(171, TQ_SOCK_STREAM), job_(job), record_(record), queue_(queue) {
    static const char* fn = TQ_FUNC;
    // The job and its record are counted separately and either may be null. The queue is kept
    // without a reference, so it has to stay valid for as long as the request can run.
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
    if (job_) job_->get_ref(fn);
    if (record_) {
        const int n = record_->get_ref(fn);
        dprintfx(D_LOCK, "%s: Job %s, jobRef count incremented to %d.\n", fn, job_ ? job_->id().c_str() : "", n);
    }
}

RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction() {
    static const char* fn = TQ_FUNC;
    if (record_) {
        // The id comes from job_, so it is read while that reference is held, and job_ is released
        // last.
        const std::string id = job_ ? job_->id().c_str() : "";
        const int n = record_->rel_ref(fn);
        if (n == 0)
            dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(), n);
        else
            dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.c_str(), n);
    }
    if (job_) job_->rel_ref(fn);
}

// For "srv1.12.r.3" and 4, the last "r" is at index 8; the text before it, "srv1.12.", becomes
// "srv1.12.r.4". Searching from the front would stop at the "r" in the host name. A text without
// "r" is kept whole, so an empty one gives "r.4".
std::string RecurringJobArrivedOutboundTransaction::nextReservationId(const std::string& current, int oid) {
    const size_t loc = current.rfind('r');
    std::string next = loc == std::string::npos ? current : current.substr(0, loc);
    return next + "r." + std::to_string(oid);
}

void RecurringJobArrivedOutboundTransaction::do_command() {
    TqStream* s = stream();
    const char* id = job_ ? job_->id().c_str() : "";
    dprintfx(D_PROGRESS, "stepsHaveTerminated: Job %s requeued to CM.\n", id);
    if (!s || !job_) {
        setStatus(0);
        return;
    }
    UiList<Step>::cursor_t cur = nullptr;
    Step* first = job_->getFirstJobStep(cur);
    // The first step's reservation id stands for the whole job: the new id is derived from it and
    // given to every step. A job without steps leaves it empty.
    const std::string current = first ? first->reservationId.c_str() : "";
    tqwire::encode(*s);
    s->setRouteFlag(routeFlag());
    dprintfx(D_RESERVATION, "RecurringJobArrivedOutboundTransaction::do_command(), step->reservation_id = %s.\n",
             current.c_str());
    Element* e = job_;
    if (!tq_route_item(*s, e)) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error requeue job %s to CM.\n", id);
        setStatus(0);
        return;
    }
    if (!scheddSendEndingInteger(*s)) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n", id);
        setStatus(0);
        return;
    }
    // Two integers follow: the occurrence id here, and an acknowledgement once the steps have been
    // stored.
    tqwire::decode(*s);
    int oid = -1;
    const int got = tqwire::routeInt(*s, oid);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", oid, got);
    if (!got) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will retry.\n", id);
        setStatus(0);
        return;
    }
    // This position serves the log line; nextReservationId searches again for itself.
    const size_t loc = current.rfind('r');
    dprintfx(D_RESERVATION, "stepsHaveTerminated: loc = %d.\n", loc == std::string::npos ? -1 : static_cast<int>(loc));
    const std::string next = nextReservationId(current, oid);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: new_reservation_id = %s.\n", next.c_str());
    cur = nullptr;
    for (Step* st = job_->getFirstJobStep(cur); st; st = job_->getNextJobStep(cur)) {
        // The new id is set before the acknowledgement is read. If that read fails, the next
        // attempt starts from the changed id: "n1.12.r.4" with a new answer of 5 becomes
        // "n1.12.r.5". The text does not grow, since the part after the last "r" is replaced.
        st->reservationId = next.c_str();
        // Without a queue the id changes in memory only. A failed update is logged and the loop
        // goes on to the remaining steps; it does not affect the status.
        if (queue_ && queue_->update(*st) < 0)
            dprintfx(D_ALWAYS, "RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step %s.\n",
                     st->id().c_str());
    }
    int ack = 0;
    if (!tqwire::routeInt(*s, ack) || !tqwire::skipRecord(*s)) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Cannot receive acknowledgement for job %s from CM Will retry.\n", id);
        setStatus(0);
        return;
    }
    setStatus(1);
}

int RecurringJobArrivedOutboundTransaction::reInit(int) {
    static const char* fn = TQ_FUNC;
    // Five failures are retried. The sixth calls resetCM, if it is set, before the request is
    // given up.
    if (++attempts_ <= kRetryLimit) return RETRY;
    dprintfx(D_ALWAYS, "stepsHaveTerminated(%s): Job %s tried to send to central manager %d times. Giving up.\n", fn,
             job_ ? job_->id().c_str() : "", attempts_);
    dprintfx(D_ALWAYS, "stepsHaveTerminated(%s): Queuing ResetCMOutboundTransaction to central manager.\n", fn);
    if (ScheddManagerRequest::resetCM) ScheddManagerRequest::resetCM();
    return GIVE_UP;
}
