/*
 * Carries out the orders to preempt and resume a step, from reading the request to ordering the
 * startds and saving the step. A command handler reads the fields, acknowledges, looks the step up
 * and passes its reference to the sequence, which locks the step, tests its state, requeues it as
 * pending and only then sends the orders. The preempting step id is changed and the step written
 * last, so a failed hierarchical message leaves that id as it was. The queues and an interactive
 * job's process are reached through hooks, and an unset hook skips its effect.
 */
#include "schedd/steps/StepPreempt.h"

#include <cerrno>
#include <ctime>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/steps/ScheddSteps.h"
#include "schedd/steps/StepStart.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kPreempt = 95;
constexpr int kResume = 96;
constexpr int kInteractiveJob = 1;

const char* const kPreemptTag = "void ZmDaemon::jobPreemptCommand(TqStream&)";
const char* const kResumeTag = "void ZmDaemon::jobResumeCommand(TqStream&)";

// The acknowledgement: 1 and the end of the record, sent at once.
bool acknowledge(TqStream& s) {
    // The request was read in decode mode, so the stream has to be turned round before the answer
    // is routed.
    tqwire::encode(s);
    int one = 1;
    if (!tqwire::routeInt(s, one) || !tqwire::endRecord(s)) return false;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", tqwire::fd(s));
    return true;
}

// Ends a sequence on each path after the lock is taken. The unlock comes first because the
// reference keeps the record usable; after this call the sequence must not touch ss.
void release(ScheddStep* ss, const char* tag) {
    ss->UnLock(tag);
    ss->rel_stepRef(tag);
}

} // namespace

// The list names what is refused, so a state missing from it is accepted, including one added to
// Step later.
bool StepPreempt::refused(int state) {
    switch (state) {
        case Step::IDLE:
        case Step::COMPLETE_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED: return true;
        default: return false;
    }
}

void StepPreempt::removedStepNotice(const std::string& stepId, const char* prefix) {
    if (prefix)
        dprintfx(D_ALWAYS, "%s: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", prefix, stepId.c_str());
    auto* tx = new JobStatusOutboundTransaction(string(stepId.c_str()));
    if (hooks.queueToNegotiator) {
        hooks.queueToNegotiator(tx);
        return;
    }
    // With no queue to own the transaction, taking and giving back one reference disposes of it.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
}

void StepPreempt::store(ScheddStep* ss, const char* fn) {
    if (!hooks.store || hooks.store(ss->step) >= 0) return;
    // Copied before logging, since the log call may itself change errno. The failure is only
    // logged, and the caller still returns DONE.
    const int err = errno;
    dprintfx(D_ALWAYS, "%s: Step %s could not be written to the job queue. errno = %d.\n", fn, ss->id.c_str(), err);
}

bool StepPreempt::orderStartds(ScheddStep* ss, int command, int adapterPreemptable, const char* prefix,
                               const char* fn) {
    // The lowest version among the step's machines decides for all of them: 140 and 150 give 140,
    // which is above 139, so one message goes; 139 and 150 give 139, and each machine gets its own
    // request.
    const bool hierarchical = scheddStepMachineVersion(*ss->step) > kHierarchicalAbove;
    if (hierarchical) {
        dprintfx(D_HIERARCHICAL, "%s: %s: Instantiated Hierachical Communique for step %s.\n", prefix, fn,
                 ss->id.c_str());
        Vector<string> to(0, 5);
        for (int i = 0; i < ss->machineCount(); ++i) {
            StepMachine* m = ss->machines[i];
            if (!m) continue;
            to.insert(m->name);
            dprintfx(D_HIERARCHICAL, "%s: %s: Added destination machine %s for step %s.\n", prefix, fn, m->name.c_str(),
                     ss->id.c_str());
        }
        // Also with no destination: the message says the order was given.
        if (hooks.sendHierCmd && !hooks.sendHierCmd(ss->id.c_str(), command, to, adapterPreemptable)) {
            dprintfx(D_ALWAYS, "%s: Step %s unable to create HierarchicalCommunique Object.\n", prefix, ss->id.c_str());
            return false;
        }
        return true;
    }
    for (int i = 0; i < ss->machineCount(); ++i) {
        if (!ss->machines[i]) continue;
        // The adapter flag is not passed on this path; the request is built from the step record
        // and the machine's index alone.
        OutboundTransAction* tx = command == kPreempt
                                      ? static_cast<OutboundTransAction*>(new StartdPreemptOutboundTransaction(ss, i))
                                      : new StartdResumeOutboundTransaction(ss, i);
        if (!hooks.queueToMachine) {
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        } else if (!hooks.queueToMachine(ss, i, tx))
            dprintfx(D_ALWAYS, "%s: Step %s: the order to %s could not be queued.\n",
                     command == kPreempt ? "PREEMPT_JOB" : "RESUME_JOB", ss->id.c_str(), ss->machines[i]->name.c_str());
    }
    return true;
}

StepPreempt::Result StepPreempt::preemptStep(ScheddStep* ss, const std::string& preemptingStep, int adapterPreemptable,
                                             const char* tag, const Check& check) {
    // No lock or reference exists yet, so this is the one return that skips release().
    if (!ss) return REFUSED;
    ss->Lock(tag);
    ZmStep* st = ss->step;
    if (!st) {
        release(ss, tag);
        return REFUSED;
    }
    // Before every test: a refused request still leaves the flag in memory.
    st->adapterPreemptable = adapterPreemptable != 0 ? 1 : 0;
    if (refused(st->state())) {
        dprintfx(D_PROGRESS, "PREEMPT: Step %s not running.  Unable to preempt.\n", ss->id.c_str());
        release(ss, tag);
        return REFUSED;
    }
    // Runs under the write lock, so the state just tested cannot change before the requeue below.
    // The check must not release the step itself, as that is done here.
    if (check && check(ss)) {
        release(ss, tag);
        return REFUSED;
    }
    steps_.states().requeueStep(ss, Step::PREEMPT_PENDING);
    Job* j = st->job();
    if (j && j->kind == kInteractiveJob && hooks.tellAPI) hooks.tellAPI(ss);
    // The step is already Preempt Pending here and is not moved back on failure; the return comes
    // before the preempting step id and the time are set.
    if (!orderStartds(ss, kPreempt, adapterPreemptable, "H_JOB_PREEMPT", tag)) {
        release(ss, tag);
        return NO_MESSAGE;
    }
    st->preemptingStepId = preemptingStep.c_str();
    st->preemptTime = time(nullptr);
    store(ss, tag);
    release(ss, tag);
    return DONE;
}

StepPreempt::Result StepPreempt::resumeStep(ScheddStep* ss, const char* tag) {
    if (!ss) return REFUSED;
    ss->Lock(tag);
    ZmStep* st = ss->step;
    if (!st) {
        release(ss, tag);
        return REFUSED;
    }
    if (refused(st->state())) {
        dprintfx(D_PROGRESS, "RESUME: Step %s not running or preempted.  Unable to resume.\n", ss->id.c_str());
        release(ss, tag);
        return REFUSED;
    }
    steps_.states().requeueStep(ss, Step::RESUME_PENDING);
    // The 1 only fills the adapter parameter, which has no meaning for a resume.
    if (!orderStartds(ss, kResume, 1, "H_JOB_RESUME", tag)) {
        release(ss, tag);
        return NO_MESSAGE;
    }
    // Cleared only after the orders went out, so a resume that ends in NO_MESSAGE still shows
    // which step preempted this one.
    st->preemptingStepId = "";
    store(ss, tag);
    release(ss, tag);
    return DONE;
}

// ---- JobPreempt (95) and JobResume (96) ---------------------------------------------------

void StepPreempt::jobPreemptCommand(TqStream& s) {
    dprintfx(D_PROGRESS, "PREEMPT command received.\n");
    tqwire::decode(s);
    string id, preempting;
    int adapter = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from CM.\n");
        return;
    }
    if (!s.route(preempting)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from CM.\n", id.c_str());
        return;
    }
    if (!tqwire::routeInt(s, adapter)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from CM.\n", id.c_str());
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ JobPreempt stepid %s", id.c_str());
    // A failed acknowledgement does not stop the order: the request was read whole, and the
    // preemption goes on.
    if (!acknowledge(s)) dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to CM for step %s.\n", id.c_str());
    dprintfx(D_PROGRESS, "Got PREEMPT command for step %s, preempting step %s.\n", id.c_str(), preempting.c_str());
    ScheddStep* ss = steps_.trees().findStep(id, "jobPreemptCommand->findStep");
    if (!ss) {
        removedStepNotice(id.c_str(), "PREEMPT");
        return;
    }
    // The reference from findStep passes to the sequence, which gives it back, so ss must not be
    // used or released after this call.
    preemptStep(ss, preempting.c_str(), adapter, kPreemptTag);
}

void StepPreempt::jobResumeCommand(TqStream& s) {
    dprintfx(D_PROGRESS, "RESUME command received.\n");
    tqwire::decode(s);
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ JobResume stepid %s\n", id.c_str());
    if (!acknowledge(s)) dprintfx(D_ALWAYS, "RESUME: Error sending ack to CM for step %s.\n", id.c_str());
    dprintfx(D_PROGRESS, "Got RESUME command for step %s.\n", id.c_str());
    ScheddStep* ss = steps_.trees().findStep(id, "jobResumeCommand->findStep");
    if (!ss) {
        removedStepNotice(id.c_str(), "RESUME");
        return;
    }
    resumeStep(ss, kResumeTag);
}
