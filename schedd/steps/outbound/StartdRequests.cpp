/*
 * Sends startds their orders about a step: vacate, checkpoint, preempt, resume, complete, and new
 * wall-clock limits. Most requests share a base that names the target by its index in the step's
 * machine list. queueToStartd and queueStartdVacate place a request on a machine's queue;
 * do_command then makes one attempt and sets the status, and for several requests a reInit below
 * decides between retrying and giving up. Results that change the step leave through optional
 * hooks, and a request that no queue takes is cancelled and destroyed by drop, which must not run
 * under the step's lock.
 */
#include "schedd/steps/outbound/StartdRequests.h"

#include <cerrno>
#include <vector>

#include "schedd/model/ScheddRecords.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kStatusIdle = 15;

} // namespace

// ---- the base -------------------------------------------------------------------------

StartdStepRequest::StartdStepRequest(int command, ScheddStep* step, int machineIndex, Requeue mode)
    : OutboundStepTransAction(command, TQ_SOCK_STREAM, step, mode), machineIndex_(machineIndex) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_STARTD);
}

// The index is checked at each use, not in the constructor. For a step with 3 machines, -1, 3 and
// an empty slot all give "", so the log lines can print the result without a test.
std::string StartdStepRequest::indexMachine() const {
    ScheddStep* ss = stepRecord();
    if (!ss || machineIndex_ < 0 || machineIndex_ >= ss->machineCount() || !ss->machines[machineIndex_]) return "";
    return ss->machines[machineIndex_]->name.c_str();
}

// Prefers the host of the queue that carries the request, which does not depend on the index still
// fitting the step's list.
std::string StartdStepRequest::queueMachine() const {
    MachineQueue* q = queue();
    return q ? q->host().c_str() : indexMachine();
}

// Reports through its return value and leaves the status to the caller. It does not check that the
// step still exists, so the caller has to.
bool StartdStepRequest::sendIdAndEnd(const char* prefix, const std::string& machine) {
    TqStream* s = stream();
    if (!s) return false;
    tqwire::encode(*s);
    string id(stepIdText());
    if (!s->route(id)) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot send id to %s.  errno = %d.\n", prefix, stepIdText(), machine.c_str(),
                 errno);
        return false;
    }
    if (!tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord to %s. errno = %d.\n", prefix, machine.c_str(), errno);
        return false;
    }
    return true;
}

void StartdStepRequest::sendNotice(const char* prefix) {
    const std::string machine = indexMachine();
    dprintfx(D_PROGRESS, "%s: Step %s enqueued to Startd on %s.\n", prefix, stepIdText(), machine.c_str());
    // The step is tested first, so nothing is written once it is gone. Status 1 means that the id
    // was written and the record ended; no answer is read.
    setStatus(stepRecord() && sendIdAndEnd(prefix, machine) ? 1 : 0);
}

// ---- vacate (56) ------------------------------------------------------------------------

StartdVacateOutboundTransaction::StartdVacateOutboundTransaction(ScheddStep* step, int machineIndex, Requeue mode)
    : StartdStepRequest(56, step, machineIndex, mode) {
    retryLimit = kRetryLimit;
}

void StartdVacateOutboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    const std::string machine = indexMachine();
    dprintfx(D_PROGRESS, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", stepIdText(), machine.c_str());
    TqStream* s = stream();
    ScheddStep* ss = stepRecord();
    if (!s || !ss) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    string id = ss->id;
    if (!s->route(id)) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n", stepIdText(),
                 machine.c_str(), errno);
        setStatus(0);
        return;
    }
    // -2 means that no answer has been read. It is set again on each attempt, so that an answer
    // from an earlier attempt is not taken for this one.
    answer_ = -2;
    int ok = tqwire::endRecord(*s);
    if (ok) {
        tqwire::decode(*s);
        int a = -2;
        ok = tqwire::routeInt(*s, a);
        if (ok) {
            answer_ = a;
            ok = tqwire::skipRecord(*s);
        }
    }
    setStatus(ok ? 1 : 0);
    if (!ok || answer_ == -2)
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n", stepIdText(),
                 machine.c_str());
    // An answer of -1 in a complete record gives status 1, because the exchange itself worked, and
    // then goes on to the rejection below. Other values, including the -2 of a failed read, end
    // here.
    if (answer_ != -1) return;
    // The startd refused: the step counts as rejected on that machine.
    ss->Lock(fn);
    // Both changes are made under one exclusive hold, so another thread that takes the lock sees
    // either neither or both. The hook is therefore called with the step's lock held.
    ss->requeueOnMachine(machineIndex(), kStatusIdle);
    if (auto& reject = StepRequestHooks::get().rejectStep) reject(ss, machineIndex());
    ss->UnLock(fn);
}

int StartdVacateOutboundTransaction::reInit(int) {
    const std::string machine = indexMachine();
    // Failures are counted in the REQUEUE_COUNTED mode only, since the test of the mode comes
    // first; in other modes the request is retried without a limit here. With a limit of 2, say,
    // the third counted failure would purge it.
    if (requeueMode == REQUEUE_COUNTED && ++attempts > retryLimit) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n",
                 stepIdText(), machine.c_str());
        // After giving up, no answer from the startd can settle this machine any more, so the step
        // and the index go to the forceIdle hook, if there is one.
        if (auto& idle = StepRequestHooks::get().forceIdle; idle && stepRecord()) idle(stepRecord(), machineIndex());
        return GIVE_UP;
    }
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", stepIdText(), machine.c_str());
    return RETRY;
}

// Hands the machine to the purgeIdle hook when the request is dropped rather than retried.
// Settling a machine takes the step's lock, so the caller must not hold it.
void StartdVacateOutboundTransaction::cancel_requeue() {
    dprintfx(D_PROGRESS, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", stepIdText());
    if (!stepRecord()) return;
    if (auto& idle = StepRequestHooks::get().purgeIdle) idle(stepRecord(), machineIndex());
}

// ---- checkpoint order (94) ---------------------------------------------------------------

StartdCkptOrderOutboundTransaction::StartdCkptOrderOutboundTransaction(ScheddStep* step, int machineIndex,
                                                                       CkptParms* parms)
    : StartdStepRequest(94, step, machineIndex), parms_(parms) {
    // Held until the destructor, so that the order stays valid across retries and during the
    // onGiveUp call.
    if (parms_) parms_->get_ref("StartdCkptOrderOutboundTransaction");
}

StartdCkptOrderOutboundTransaction::~StartdCkptOrderOutboundTransaction() {
    if (parms_) parms_->rel_ref("StartdCkptOrderOutboundTransaction");
}

void StartdCkptOrderOutboundTransaction::do_command() {
    const std::string machine = indexMachine();
    TqStream* s = stream();
    // The test is on the parameters, not on the step, because the order itself is what gets sent;
    // the step supplies the names in the log lines.
    if (!s || !parms_) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    Element* e = parms_;
    if (!tq_route_item(*s, e) || !tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "CKPT_ORDER: Step %s cannot send the checkpoint order to %s. errno = %d.\n", stepIdText(),
                 machine.c_str(), errno);
        setStatus(0);
        return;
    }
    setStatus(1);
}

int StartdCkptOrderOutboundTransaction::reInit(int) {
    // The limit counts attempts: a limit of N allows N sends and N - 1 retries.
    if (++attempts_ < kAttemptLimit) return RETRY;
    dprintfx(D_ALWAYS, "CKPT_ORDER: Step %s tried to send the checkpoint order to %s %d times. Giving up.\n",
             stepIdText(), indexMachine().c_str(), attempts_);
    // The request still holds its reference during this call, so a callback that keeps the pointer
    // longer needs one of its own. The pointer can be null, since a request without parameters
    // fails each attempt and ends here too.
    if (onGiveUp) onGiveUp(parms_);
    return GIVE_UP;
}

// One callback shared by all checkpoint orders. It is empty until set, and then giving up just
// logs.
std::function<void(CkptParms*)> StartdCkptOrderOutboundTransaction::onGiveUp;

// ---- preempt (95) and resume (96) ---------------------------------------------------------

StartdPreemptOutboundTransaction::StartdPreemptOutboundTransaction(ScheddStep* step, int machineIndex)
    : StartdStepRequest(95, step, machineIndex) {}

void StartdPreemptOutboundTransaction::do_command() { sendNotice("PREEMPT_JOB"); }

StartdResumeOutboundTransaction::StartdResumeOutboundTransaction(ScheddStep* step, int machineIndex)
    : StartdStepRequest(96, step, machineIndex) {}

void StartdResumeOutboundTransaction::do_command() { sendNotice("RESUME_JOB"); }

// ---- complete the job (89) ------------------------------------------------------------------

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(ScheddStep* step, int machineIndex)
    : StartdStepRequest(89, step, machineIndex) {
    retryLimit = kRetryLimit;
}

void CompleteJobOutboundTransaction::do_command() {
    // Taken once at the start, because the same name that is logged is later used to remove the
    // step.
    const std::string machine = queueMachine();
    dprintfx(D_PROGRESS, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", stepIdText(),
             machine.c_str());
    TqStream* s = stream();
    if (!s || !stepRecord()) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    string id(stepIdText());
    if (!s->route(id)) {
        dprintfx(D_PROGRESS, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", stepIdText(),
                 machine.c_str());
        setStatus(0);
        return;
    }
    if (!tqwire::endRecord(*s)) {
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    int ack = -1;
    if (!tqwire::routeInt(*s, ack) || !tqwire::skipRecord(*s)) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", stepIdText(),
                 machine.c_str());
        setStatus(0);
        return;
    }
    answer_ = ack;
    // An answer of 0 also counts as done. The startd does not know the step, so sending the id
    // again would not help, and the step is removed from that machine below.
    setStatus(1);
    if (ack != 0) return;
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n", stepIdText(),
             machine.c_str());
    // Removal goes by the name of the machine that was asked, whereas giving up in reInit goes by
    // the index.
    if (auto& remove = StepRequestHooks::get().forceRemoveByMachine) remove(stepRecord(), machine);
}

int CompleteJobOutboundTransaction::reInit(int) {
    // Once the retries are used up the step is removed on this machine without the startd's word,
    // so that an unreachable startd does not keep it forever.
    if (++attempts <= retryLimit) return RETRY;
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n", stepIdText(),
             indexMachine().c_str(), attempts);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
    if (auto& remove = StepRequestHooks::get().forceRemove; remove && stepRecord())
        remove(stepRecord(), machineIndex());
    return GIVE_UP;
}

// ---- wall-clock limits (35) ---------------------------------------------------------------

ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(ScheddStep* step, int64_t seconds,
                                                                                   int hard, int soft,
                                                                                   const std::string& machine)
    : OutboundStepTransAction(35, TQ_SOCK_STREAM, step),
      seconds_(seconds),
      hard_(hard),
      soft_(soft),
      machine_(machine) {
    // This request is built on the general step request, not on the startd base: it knows its
    // machine by name and has no index.
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_STARTD);
}

void ExtendWallClockLimitsOutboundTransaction::do_command() {
    const char* m = machine_.c_str();
    const char* id = stepIdText();
    dprintfx(D_PROGRESS, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", id, m);
    TqStream* s = stream();
    if (!s || !stepRecord()) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    // Must be called straight after the failed write: errno is read when the log line's arguments
    // are evaluated, and a call in between could change it.
    auto fail = [&](const char* what) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send %s to %s.  errno = %d.\n", id, what, m, errno);
        setStatus(0);
    };
    string sid(id);
    // Id, seconds, hard and soft go in this order within one record. The startd has to read them
    // in the same order, so a change here needs the same change there.
    if (!s->route(sid)) return fail("id");
    dprintfx(D_PROGRESS, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld enqueued to Startd on %s.\n",
             static_cast<long long>(seconds_), m);
    // Gives route an object of exactly type long long, which int64_t need not be on every
    // platform.
    long long secs = seconds_;
    if (!s->route(secs)) return fail("inc_sec");
    dprintfx(D_PROGRESS, "EXTEND_WALLCLOCK_LIMIT: inc_hard %d enqueued to Startd on %s.\n", hard_, m);
    if (!s->route(hard_)) return fail("inc_hard");
    dprintfx(D_PROGRESS, "EXTEND_WALLCLOCK_LIMIT: inc_soft %d enqueued to Startd on %s.\n", soft_, m);
    if (!s->route(soft_)) return fail("inc_soft");
    if (!tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n", m, errno);
        setStatus(0);
        return;
    }
    // No answer is read, so this says that the record was sent, not that the startd applied the
    // new limits.
    setStatus(1);
}

// ---- queueing -------------------------------------------------------------------------------

namespace {

// How long a startd's answer may take: a startd that takes a request and
// never answers fails the attempt, and the request's retry rule decides
// what follows, instead of holding the machine's queue for good.
constexpr int kStartdReadTimeoutMs = 60000;

// Hands the request to the startd queue of the machine at `index`; false
// (the request still the caller's) when there is none or it refused.
bool enqueueToStartd(ScheddStep* ss, int index, int startdPort, OutboundStepTransAction* tx) {
    // Each lookup depends on the one before, so a missing step, a bad index, an empty slot or an
    // absent queue all come out as a null q and a result of false.
    StepMachine* m = ss && index >= 0 && index < ss->machineCount() ? ss->machines[index] : nullptr;
    Machine* rec = m ? m->machineRecord(true) : nullptr;
    MachineQueue* q = rec ? rec->getQueue(startdPort, TQ_SOCK_STREAM) : nullptr;
    // Set before the request is handed over, so that the limit of 60000 ms, one minute, already
    // holds for its first attempt. It is a setting of the queue, not of this one request.
    if (q) q->setQueueParameters(0, -1, -1, kStartdReadTimeoutMs);
    return q && q->enQueue(tx);
}

// Nothing will carry the request: it is dropped as a queue drops it.
void drop(OutboundStepTransAction* tx) {
    // Cancelling comes first because the request is still alive then; the reference pair after it
    // brings the count to zero and destroys it.
    tx->cancel();
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
}

} // namespace

// Takes the request over whatever the result, so the caller must not use tx afterwards. A refusal
// settles the request at once through drop; call this without holding the step's lock.
bool queueToStartd(ScheddStep* ss, int index, int startdPort, OutboundStepTransAction* tx) {
    if (!tx) return false;
    if (enqueueToStartd(ss, index, startdPort, tx)) return true;
    drop(tx);
    return false;
}

void queueStartdVacate(ScheddStep* ss, int startdPort) {
    static const char* fn = TQ_FUNC;
    if (!ss) return;
    // A refused request settles its machine through the status machine,
    // which takes the step's lock: it is dropped after the shared hold.
    std::vector<OutboundStepTransAction*> refused;
    // Keeps the machine list unchanged while the loop turns positions into the indexes that the
    // requests carry.
    ss->ShareLock(fn);
    for (int i = 0; i < ss->machineCount(); ++i) {
        StepMachine* m = ss->machines[i];
        if (!m) continue;
        auto* tx = new StartdVacateOutboundTransaction(ss, i);
        // The queue owns the request from here on and may already be running it, so the loop does
        // not touch it again.
        if (enqueueToStartd(ss, i, startdPort, tx)) continue;
        dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", ss->id.c_str(), m->name.c_str());
        // Kept with its index until the lock is free. Of three machines where the second refuses,
        // two requests are queued and one waits here.
        refused.push_back(tx);
    }
    ss->UnLock(fn);
    for (auto* tx : refused) drop(tx);
}
