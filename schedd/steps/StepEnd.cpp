#include <ctime>
#include <vector>

#include "schedd/steps/StepEnd.h"

#include "schedd/ScheddHierSend.h"
#include "schedd/ScheddParams.h"
#include "schedd/ckpt/CkptProduct.h"
#include "schedd/steps/ScheddSteps.h"
#include "schedd/steps/outbound/ApiEvent.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/dprintf.h"

namespace {

constexpr int kInteractiveJob = 1;
constexpr int kNoAllocateFlag = 0x20000;
// The step flag of a vacate that leaves the step held.
constexpr int kVacateAndHold = 0x10;

bool ownScheduler(const Job* j) {
    return !j || j->schedulerId.empty() || strcmpx(j->schedulerId.c_str(), kScheddCmSchedulerId) == 0;
}

bool restartable(ZmStep* s) {
    StepVars* v = s->stepVarsIfAny();
    return !v || v->restart != 0;
}

// The step's startd machines by group, and the dispatch they ran: taken
// before the step goes back to Idle, which drops its dispatch data.
struct StartdGroups {
    std::vector<std::vector<std::string>> names;
    time_t dispatchTime = 0;
};

StartdGroups startdGroups(ZmStep* s) {
    StartdGroups g;
    g.dispatchTime = s->dispatchTime;
    std::vector<std::vector<string>> nodes;
    s->getStartdNodes(nodes);
    for (auto& group : nodes) {
        std::vector<std::string> names;
        for (auto& n : group) names.emplace_back(n.c_str());
        if (!names.empty()) g.names.push_back(std::move(names));
    }
    return g;
}

} // namespace

// The startds delete what the step left on their machines.
static void removeStartdFiles(ScheddHierSender& sender, const string& id, const StartdGroups& g) {
    for (const auto& names : g.names) sender.sendHierJobCmd(id.c_str(), 17, names, g.dispatchTime);
}

void StepEnd::vacateStep(ScheddStep* ss, int* value) {
    ZmStep* s = ss ? ss->step : nullptr;
    if (!s) return;
    steps_.states().requeueStep(ss, Step::VACATE_PENDING);
    // A machine that still runs the step has been sent the vacate; its
    // report (or the force code) completes the vacate.
    if (steps_.hierSender().sendCommands(ss, s, 56, value) == 0) return;
    if (!restartable(s)) {
        completeNonRestartableJob(ss, OwnerMail::MAIL_NONRESTARTABLE);
        return;
    }
    const StartdGroups groups = startdGroups(s);
    s->vacateFlag = false;
    s->vacateOnCompletion = false;
    s->completionDate = 0;
    s->exitCode = 0;
    if (ckptproduct::releasesAtEnd(*s)) ckptproduct::releaseVirtualAddresses(*s);
    steps_.host().notifyUser(ss, OwnerMail::MAIL_COMPLETION, Step::VACATED);
    steps_.states().requeueStep(ss, Step::IDLE);
    if (s->flags & kVacateAndHold) {
        s->heldAfterVacate = true;
        dprintfx(D_ALWAYS, "Setting step %s to vacate and hold\n", ss->id.c_str());
    }
    steps_.reporter().tellCM(ss, Step::VACATED);
    steps_.host().updateJobQueue(s);
    removeStartdFiles(steps_.hierSender(), ss->id, groups);
}

bool StepEnd::endAtRejectLimit(ScheddStep* ss) {
    StepHost& d = steps_.host();
    const ScheddParams& p = d.params();
    if (p.rejectLimit < 0 || ss->reject_count < p.rejectLimit) return false;
    if (p.rejectAction == 0) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n", ss->id.c_str(),
                 ss->reject_count);
        completeNonRestartableJob(ss, OwnerMail::MAIL_MAX_REJECTS);
        return true;
    }
    holdStep(ss, p.rejectHoldType);
    dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n", ss->id.c_str(),
             ss->reject_count);
    d.ownerMail().rejectHoldType = p.rejectHoldType;
    d.notifyUser(ss, OwnerMail::MAIL_MAX_REJECTS, Step::REJECTED);
    ss->reject_count = 0;
    return false;
}

void StepEnd::rejectStep(ScheddStep* ss, int index) {
    ZmStep* s = ss ? ss->step : nullptr;
    if (!s) return;
    StepMachine* m = index >= 0 && index < ss->machineCount() ? ss->machines[index] : nullptr;
    Status* st = m ? s->machineStatus(m->name) : nullptr;
    if (st && st->messages.size() > 0) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s reject_count=%d rejected for this reason: ", ss->id.c_str(),
                 ss->reject_count);
        for (int k = 0; k < st->messages.size(); ++k) dprintfx(D_ALWAYS | D_PLAIN, "\t%s", st->messages[k].c_str());
        dprintfx(D_ALWAYS | D_PLAIN, "\n");
    }
    if (ss->rejectMachineIndex == -1) ss->rejectMachineIndex = index;
    // The step waits in Reject Pending until every machine has let it go.
    if (steps_.hierSender().sendCommands(ss, s, 56, nullptr) == 0) return;

    // The limit is the schedd's own scheduling's: an outside scheduler
    // decides for its steps.
    if (ownScheduler(s->job()) && endAtRejectLimit(ss)) return;
    const StartdGroups groups = startdGroups(s);
    const int first = ss->rejectMachineIndex;
    StepMachine* rejecter = first >= 0 && first < ss->machineCount() ? ss->machines[first] : nullptr;
    const string machine = rejecter ? rejecter->name : string();
    s->startDate = 0;
    if (ckptproduct::releasesAtEnd(*s)) ckptproduct::releaseVirtualAddresses(*s);
    steps_.states().requeueStep(ss, Step::IDLE);
    steps_.reporter().tellCMReject(ss, Step::REJECTED, machine);
    steps_.host().updateJobQueue(s);
    removeStartdFiles(steps_.hierSender(), ss->id, groups);
}

void StepEnd::scheddRejectStep(ScheddStep* ss, bool counted) {
    if (!ss || !ss->step) return;
    if (ckptproduct::releasesAtEnd(*ss->step)) ckptproduct::releaseVirtualAddresses(*ss->step);
    Job* job = ss->step->job();
    if (job && job->kind == kInteractiveJob) {
        // The job's process hears that the step will not run; the central
        // manager takes it as removed.
        steps_.states().requeueStep(ss, Step::NOT_RUN);
        scheddTellAPI(ss);
        steps_.reporter().tellCM(ss, Step::REMOVED);
        if (steps_.states().hooks.updateJobQueue) steps_.states().hooks.updateJobQueue(ss->step);
        return;
    }
    if (counted) {
        ++ss->reject_count;
        // The limit holds for every job here, whoever schedules it (the hold
        // itself is only for the central manager's own jobs).
        if (endAtRejectLimit(ss)) return;
    }
    steps_.states().requeueStep(ss, Step::IDLE);
    steps_.reporter().tellCM(ss, Step::REJECTED);
    if (steps_.states().hooks.updateJobQueue) steps_.states().hooks.updateJobQueue(ss->step);
    if (counted) steps_.host().notifyUser(ss, OwnerMail::MAIL_NOT_RUNNABLE, Step::NOT_RUN);
}

void StepEnd::resumeStep(ScheddStep* ss) {
    ZmStep* s = ss ? ss->step : nullptr;
    if (!s) return;
    bool pending = false, running = false;
    for (int i = 0; i < ss->machineCount(); ++i) {
        StepMachine* m = ss->machines[i];
        Status* st = m ? s->machineStatus(m->name) : nullptr;
        const int c = st ? st->state() : -1;
        if (c == Status::PENDING)
            pending = true;
        else if (c == Status::RUNNING)
            running = true;
        else if (c != Status::READY)
            return;
        // Machines that run it again beside machines that wait for it: wait.
        if (pending && running) return;
    }
    if (running) {
        steps_.states().requeueStep(ss, Step::RUNNING);
        steps_.reporter().tellCMRunning(ss, Step::RUNNING, Step::RESUME_PENDING);
    } else {
        steps_.states().requeueStep(ss, Step::PENDING);
        steps_.reporter().tellCM(ss, Step::PENDING);
        Job* j = s->job();
        if (j && j->kind == kInteractiveJob)
            steps_.start().markStepRunning(ss);
        else
            steps_.states().tryToEnqueue(ss);
    }
    steps_.host().updateJobQueue(s);
}

void StepEnd::doJobRemoveCommand(ScheddStep* ss, int* value) {
    ZmStep* s = ss ? ss->step : nullptr;
    if (!s) return;
    dprintfx(D_PROGRESS, "REMOVE_STEP: Step %s starting remove.\n", ss->id.c_str());
    const int st = s->state();
    if (st == Step::COMPLETED || st == Step::REMOVED || st == Step::REMOVE_PENDING || st == Step::NOT_RUN) {
        dprintfx(D_PROGRESS, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n", ss->id.c_str());
        return;
    }
    Job* j = s->job();
    if (j && j->kind == kInteractiveJob && (s->flags & kNoAllocateFlag)) scheddTellISS(ss);
    // A step that is not running ends without the removal's own mail.
    if (st != Step::RUNNING) ss->flags |= ScheddStep::FLAG_REMOVE_NOT_RUNNING;
    steps_.jobEnd().removeStep(ss, value);
}

void StepEnd::completeNonRestartableJob(ScheddStep* ss, OwnerMail::MailId mail) {
    ZmStep* s = ss ? ss->step : nullptr;
    if (!s) return;
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", ss->id.c_str());
    s->completionDate = time(nullptr);
    steps_.host().notifyUser(ss, mail, Step::REMOVED);
    steps_.reporter().tellCM(ss, Step::REMOVED);
    doJobRemoveCommand(ss, nullptr);
}

void StepEnd::holdStep(ScheddStep* ss, int holdType) {
    // The schedd does not hold its own copy: the central manager is asked
    // to, and answers with the step's new flags (JobFlags).
    steps_.orders().holdStep(ss, holdType);
}
