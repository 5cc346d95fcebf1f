/*
 * Ties requests to a step record and runs the send-and-answer exchanges for status reports and
 * exec starts. A request takes its step reference on construction, announces itself to the step
 * while queued, and runs do_command when its queue has a stream for it. Each exchange encodes one
 * record, switches the stream to decoding and reads one integer; setStatus(1) marks a completed
 * exchange and setStatus(0) a failed one. A request dropped unsent goes through cancel instead,
 * where the exec start asks for a reject through StepRequestHooks.
 */
#include "schedd/steps/outbound/StepRequests.h"

#include "schedd/model/ScheddRecords.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqformats.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"
#include "tqrapi/trans/ProtocolVersion.h"

namespace {

// The exec start's trace: the dispatch category and bit 41.
constexpr uint64_t D_EXEC_START = D_PROGRESS | D_TRANSNAME;

const char* const kStepRefTag =
    "OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)";
const char* const kStepRelTag = "virtual OutboundStepTransAction::~OutboundStepTransAction()";

} // namespace

// The one hook set is built on first use and returned by reference, so hooks assigned by one
// caller are seen by all later ones.
StepRequestHooks& StepRequestHooks::get() {
    static StepRequestHooks hooks;
    return hooks;
}

// ---- OutboundStepTransAction ----------------------------------------------------------

OutboundStepTransAction::OutboundStepTransAction(int command, SocketType type, ScheddStep* step, Requeue mode)
    : OutboundTransAction(command, type), requeueMode(mode), step_(step) {
    // This reference keeps step_ valid until the destructor gives it back, however long the
    // request waits in a queue. With a null step neither side counts anything.
    if (step_) step_->get_stepRef(kStepRefTag);
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (step_) step_->rel_stepRef(kStepRelTag);
    step_ = nullptr;
}

const char* OutboundStepTransAction::stepIdText() const { return step_ ? step_->id.c_str() : ""; }

void OutboundStepTransAction::enqueued(MachineQueue* queue) {
    OutboundTransAction::enqueued(queue);
    // The step is told after the base class on entry and before it on exit, so the step's record
    // of the request lies within its time in the queue.
    if (step_) step_->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
    if (step_) step_->dequeued(this);
    OutboundTransAction::dequeued();
}

// The virtual call picks the derived class's reaction, such as the exec start's reject; a status
// report inherits the empty default and is dropped quietly.
void OutboundStepTransAction::cancel() { cancel_requeue(); }

// ---- JobStatusOutboundTransaction -------------------------------------------------------

JobStatusOutboundTransaction::JobStatusOutboundTransaction(const string& stepId, int command, time_t dispatchTime)
    : OutboundStepTransAction(command, TQ_SOCK_STREAM, nullptr), stepId_(stepId), dispatchTime_(dispatchTime) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
    dprintfx(D_PROGRESS, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", stepId_.c_str());
}

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int command, ScheddStep* step, time_t dispatchTime)
    : OutboundStepTransAction(command, TQ_SOCK_STREAM, step),
      stepId_(step ? step->id : string("")),
      dispatchTime_(dispatchTime),
      vacateHold_(step && step->step && step->step->heldAfterVacate ? 1 : 0) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
}

// REJECTED falls to the default 0 because its report needs an extra machine field;
// scheddLocalReportCode supplies 11 for it.
int JobStatusOutboundTransaction::codeForState(int state) {
    switch (state) {
        case Step::PENDING: return 114;
        case Step::RUNNING: return 9;
        case Step::COMPLETED: return 10;
        case Step::REMOVED: return 8;
        case Step::VACATED: return 12;
        case Step::PREEMPTED: return 98;
        default: return 0;
    }
}

void JobStatusOutboundTransaction::set_thread_control() { tqtrans::loseControl(); }

void JobStatusOutboundTransaction::do_command() {
    TqStream* s = stream();
    const char* id = stepId_.c_str();
    dprintfx(D_PROGRESS, "JobStatusOutTx: Sending status update for step %s, dispatched at %s, to central manager.\n",
             id, NLS_Time(dispatchTime_).c_str());
    if (!s) {
        setStatus(0);
        return;
    }
    // The order on the wire is step id, dispatch time, the hold mark for code 12 where the peer
    // knows it, whatever sendMore adds, then the end of record. The receiver reads by position, so
    // a field cannot move without changing both ends.
    tqwire::encode(*s);
    string sid = stepId_;
    if (!s->route(sid)) {
        dprintfx(D_ALWAYS, "JobStatusOutTx: Cannot send step id %s to central manager. Will retry.\n", id);
        setStatus(0);
        return;
    }
    int when = static_cast<int>(dispatchTime_);
    if (!tqwire::routeInt(*s, when)) {
        dprintfx(D_ALWAYS,
                 "JobStatusOutTx: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
                 NLS_Time(dispatchTime_).c_str(), id);
        setStatus(0);
        return;
    }
    // Vacated (12) tells a central manager that knows the field whether the
    // step was held after its vacate.
    if (command() == 12 && remoteVersion() >= kVersionVacateHold && !tqwire::routeInt(*s, vacateHold_)) {
        dprintfx(D_ALWAYS, "JobStatusOutTx: Cannot send step id %s to central manager. Will retry.\n", id);
        setStatus(0);
        return;
    }
    // The short circuit matters: when sendMore fails, no end of record is sent after the
    // incomplete fields.
    if (!sendMore(*s) || !tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "JobStatusOutTx: Cannot send endofrecord for step %s to central manager. Will retry.\n", id);
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    // Only the arrival of the acknowledgement counts; its value is not looked at, so any integer
    // followed by a complete record gives status 1.
    int ack = 0;
    if (!tqwire::routeInt(*s, ack) || !tqwire::skipRecord(*s)) {
        dprintfx(D_ALWAYS,
                 "JobStatusOutTx: Cannot receive acknowledgement for step %s from central manager. Will retry.\n", id);
        setStatus(0);
        return;
    }
    setStatus(1);
}

// ---- InitiateExecOutboundTransaction -----------------------------------------------------

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(ScheddStep* step, int machineIndex)
    : OutboundStepTransAction(64, TQ_SOCK_STREAM, step), machineIndex_(machineIndex) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_STARTD);
}

void InitiateExecOutboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    ScheddStep* ss = stepRecord();
    TqStream* s = stream();
    dprintfx(D_EXEC_START, "EXEC_START: Step %s transmitting to Startd.\n", stepIdText());
    if (!s || !ss) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    string id = ss->id;
    int ok = s->route(id);
    if (ok) ok = tqwire::endRecord(*s);
    if (ok) {
        tqwire::decode(*s);
        int a = 0;
        ok = tqwire::routeInt(*s, a);
        if (ok) {
            // Stored only after a successful read, so answer_ stays at -1001 when the exchange
            // fails earlier.
            answer_ = a;
            ok = tqwire::skipRecord(*s);
        }
    }
    // A refusal still counts as delivered: an answer of -1 sets status 1 and vacates the step
    // below, while an answer of 0 ends here. Testing ok first keeps the initial -1001 from being
    // taken for a refusal.
    setStatus(ok ? 1 : 0);
    if (!ok || answer_ >= 0) return;
    MachineQueue* q = queue();
    dprintfx(D_ALWAYS, "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n",
             ss->id.c_str(), q ? q->host().c_str() : "");
    // The step lock is taken only after the network exchange, so it is not held while waiting for
    // the startd. The vacateStep hook expects it to be held.
    ss->Lock(fn);
    if (auto& vacate = StepRequestHooks::get().vacateStep) vacate(ss);
    ss->UnLock(fn);
}

void InitiateExecOutboundTransaction::cancel_requeue() {
    ScheddStep* ss = stepRecord();
    dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", stepIdText());
    // Without a step record there is nothing to reject. The log line above can still run, as
    // stepIdText gives an empty string then.
    if (!ss) return;
    if (auto& reject = StepRequestHooks::get().purgeReject) reject(ss, machineIndex_);
}
