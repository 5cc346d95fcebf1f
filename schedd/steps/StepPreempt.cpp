#include "schedd/steps/StepPreempt.h"

#include <algorithm>
#include <ctime>

#include "schedd/ScheddHierSend.h"
#include "schedd/ScheddParams.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/steps/ScheddSteps.h"
#include "schedd/steps/outbound/ApiEvent.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/ProtocolVersion.h"

namespace {

constexpr int kInteractiveJob = 1;
constexpr int kPreempt = 95;
constexpr int kResume = 96;
// The last startd protocol version that takes the orders one machine at a time.
constexpr int kLastDirectVersion = 139;

// The states in which neither order is taken.
bool refusedState(int s) {
    return s == Step::IDLE || s == Step::COMPLETE_PENDING || s == Step::REMOVE_PENDING || s == Step::VACATE_PENDING ||
           s == Step::COMPLETED || s == Step::REMOVED;
}

void release(ScheddStep* ss, const char* tag) {
    ss->UnLock(tag);
    ss->rel_stepRef(tag);
}

} // namespace

std::function<HierarchicalCommunique*()> StepPreemption::makeCommunique = [] {
    return new HierarchicalCommunique(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 0);
};

int StepPreemption::stepMachineVersion(ZmStep& step) {
    int version = TQ_PROTOCOL_CURRENT;
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = step.machineList().list.next(cur)) {
        Machine* m = a->object ? a->object->machineRecord(false) : nullptr;
        if (m && m->hasAnnouncedVersion()) version = std::min(version, m->getLastKnownVersion());
    }
    return version;
}

void StepPreemption::removedStepNotice(const string& stepId, const char* text) {
    if (text) dprintfx(D_ALWAYS, text, stepId.c_str());
    auto* tx = new JobStatusOutboundTransaction(stepId);
    auto& queue = steps_.orders().hooks.queueToNegotiator;
    if (queue) {
        queue(tx);
        return;
    }
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
}

bool StepPreemption::orderStartds(ScheddStep* ss, int command, int adapterPreemptable, const char* fn) {
    ZmStep* step = ss->step;
    const char* prefix = command == kPreempt ? "H_JOB_PREEMPT" : "H_JOB_RESUME";
    if (stepMachineVersion(*step) > kLastDirectVersion) {
        HierarchicalCommunique* hc = makeCommunique ? makeCommunique() : nullptr;
        if (!hc) {
            dprintfx(D_ALWAYS, "%s: Step %s unable to create HierarchicalCommunique Object.\n", prefix, ss->id.c_str());
            return false;
        }
        dprintfx(D_HIERARCHICAL, "%s: %s: Instantiated Hierachical Communique for step %s.\n", prefix, fn,
                 ss->id.c_str());
        std::vector<std::string> names;
        for (int i = 0; i < ss->machineCount(); ++i) {
            StepMachine* m = ss->machines[i];
            if (!m) continue;
            names.emplace_back(m->name.c_str());
            dprintfx(D_HIERARCHICAL, "%s: %s: Added destination machine %s for step %s.\n", prefix, fn, m->name.c_str(),
                     ss->id.c_str());
        }
        hc->destination(names);
        steps_.hierSender().sendHierJobCmd(hc, ss->id, command, nullptr, 0,
                                           command == kPreempt ? adapterPreemptable != 0 : true, nullptr);
        return true;
    }
    const int port = steps_.host().params().startdPort;
    for (int i = 0; i < ss->machineCount(); ++i) {
        OutboundStepTransAction* tx =
            command == kPreempt ? static_cast<OutboundStepTransAction*>(new StartdPreemptOutboundTransaction(ss, i))
                                : new StartdResumeOutboundTransaction(ss, i);
        queueToStartd(ss, i, port, tx);
    }
    return true;
}

StepPreemption::Result StepPreemption::preempt(ScheddStep* ss, const string& preemptingStepId, int adapterPreemptable,
                                               const char* tag, const Check& check) {
    ss->Lock(tag);
    ZmStep* step = ss->step;
    if (!step) {
        release(ss, tag);
        return REFUSED;
    }
    // The flag is the request's even when the step is refused.
    step->adapterPreemptable = adapterPreemptable != 0 ? 1 : 0;
    if (refusedState(step->state())) {
        dprintfx(D_PROGRESS, "PREEMPT: Step %s not running.  Unable to preempt.\n", ss->id.c_str());
        release(ss, tag);
        return REFUSED;
    }
    if (check && check(ss)) {
        release(ss, tag);
        return REFUSED;
    }
    steps_.states().requeueStep(ss, Step::PREEMPT_PENDING);
    Job* job = step->job();
    if (job && job->kind == kInteractiveJob) scheddTellAPI(ss);
    if (!orderStartds(ss, kPreempt, adapterPreemptable, tag)) {
        release(ss, tag);
        return NO_MESSAGE;
    }
    step->preemptingStepId = preemptingStepId.c_str();
    step->preemptTime = time(nullptr);
    steps_.host().updateJobQueue(step);
    release(ss, tag);
    return DONE;
}

StepPreemption::Result StepPreemption::resume(ScheddStep* ss, const char* tag) {
    ss->Lock(tag);
    ZmStep* step = ss->step;
    if (!step || refusedState(step->state())) {
        if (step)
            dprintfx(D_PROGRESS, "RESUME: Step %s not running or preempted.  Unable to resume.\n", ss->id.c_str());
        release(ss, tag);
        return REFUSED;
    }
    steps_.states().requeueStep(ss, Step::RESUME_PENDING);
    if (!orderStartds(ss, kResume, 1, tag)) {
        release(ss, tag);
        return NO_MESSAGE;
    }
    step->preemptingStepId = "";
    steps_.host().updateJobQueue(step);
    release(ss, tag);
    return DONE;
}
