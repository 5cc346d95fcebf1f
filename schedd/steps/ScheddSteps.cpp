#include "schedd/steps/ScheddSteps.h"

#include "schedd/ScheddHierSend.h"
#include "schedd/ScheddParams.h"
#include "schedd/history/ScheddHistory.h"
#include "schedd/model/ScheddOrders.h"
#include "schedd/requests/multicluster.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/requests/remote_cmds.h"
#include "schedd/ScheddEvents.h"
#include "schedd/steps/ApiJobs.h"
#include "schedd/steps/outbound/ApiEvent.h"
#include "schedd/steps/outbound/CkptUpdateRequest.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/JobKeys.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/text/tquser.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"

namespace {

StepMachine* machineAtIndex(ScheddStep* ss, int index) {
    return ss && index >= 0 && index < ss->machineCount() ? ss->machines[index] : nullptr;
}

} // namespace

void ScheddSteps::wire(const Peers& p) {
    host_ = &p.host;
    hierSender_ = &p.hierSender;
    history_ = &p.history;
    StepHost& host = p.host;
    ScheddHierSender& sender = p.hierSender;
    ScheddHistory& history = p.history;

    // ---- the trees file every step into the state counters ----
    trees_.enqueueStepHook = [this](ScheddStep* ss) { states_.enqueueStep(ss); };
    trees_.syncNewStepHook = [this](ScheddStep* ss) { states_.syncNewStep(ss); };

    // ---- the step states' entry actions ----
    auto& h = states_.hooks;
    h.drainState = [&host] { return host.drainState(); };
    h.activeStepsChanged = [&host] { host.activeStepChanged(); };
    h.updateJobQueue = [&host](ZmStep* s) { host.updateJobQueue(s); };
    // A step of an external scheduler that goes back to Idle frees its job key.
    h.returnJobKey = [&host](Step*, int key) { host.jobKeys().returnJobKey(key); };
    h.writeJobQueue = [&host](ZmStep* s) { return host.writeJobQueue(s); };
    // A start order waits for the step's Pending state on disk.
    sender.waitDurable = [&host](uint64_t ticket) { return host.syncJobQueue(ticket); };
    h.sendCommands = sender.sendCommandsHook();
    // A startd that cannot be reached: the schedd settles the step itself.
    h.forceIdle = [this](ScheddStep* ss, int index) { force_.forceIdle(ss, index); };
    h.forceRemove = [this](ScheddStep* ss, int index) { force_.forceRemove(ss, index); };
    h.forceReject = [this](ScheddStep* ss, StepMachine* m, const std::string& text) {
        force_.forceReject(ss, m, text);
    };
    h.initiateExec = [this](ScheddStep* ss, StepMachine* first) { start_.initiateExec(ss, first); };
    h.tellCM = [this](ScheddStep* ss, int state) { reporter_.tellCM(ss, state); };
    h.tellCMCompletion = [this](ScheddStep* ss, int state, int code) { reporter_.tellCMCompletion(ss, state, code); };
    h.tellClusterCMs = [this](ScheddStep* ss, int state) { reporter_.tellClusterCMs(ss, state); };
    // A parallel step whose machines but the first are preempted: the first
    // machine's startd is told to preempt too.
    h.startdPreempt = [this](ScheddStep* ss, int index) {
        queueToStartd(ss, index, host_->params().startdPort, new StartdPreemptOutboundTransaction(ss, index));
    };
    // The end of a step: its record to the job history file, its final
    // status to the job queue, and the job's termination once every step
    // has ended.
    h.historyEnabled = [&history] { return history.jobRecordsKept(); };
    h.appendHistory = [&history](ZmStep* s) {
        if (history.jobFile()) history.jobFile()->append(s);
    };
    h.storeCompleteStepStatus = [this](ScheddStep* ss, int state) {
        if (ss) jobEnd_.storeCompleteStepStatus(ss->step, state);
    };
    h.startStepsTerminatedThread = [this](ScheddJob* j) { jobEnd_.startStepsTerminatedThread(j); };
    h.markRecordedSteps = [&history](const std::vector<ScheddStep*>& steps) { history.markRecordedSteps(steps); };
    // A step whose environment asks for it gets a grid log line per state.
    h.writeGlobusLogFile = [](ScheddStep* ss, int state) { scheddWriteGridLog(ss, state); };
    // An API job's process is probed; when it is gone the job is completed.
    ScheddJob::heartbeatMaker = &scheddMakeHeartbeat;
    // Its outbound queue goes with the job.
    ScheddJob::apiQueueRemover = &scheddRemoveApiQueue;
    HeartbeatTimer::completer = [this](const std::string& id, time_t t) {
        return scheddCompleteJob(*this, id, t, nullptr);
    };

    // ---- the status machine's operations ----
    auto& m = statusMachine_.hooks;
    m.markStepRunning = [this](ScheddStep* ss) { start_.markStepRunning(ss); };
    m.vacateStep = [this](ScheddStep* ss) { end_.vacateStep(ss, nullptr); };
    m.rejectStep = [this](ScheddStep* ss, int index) { end_.rejectStep(ss, index); };
    m.resumeStep = [this](ScheddStep* ss) { end_.resumeStep(ss); };
    m.removeStep = [this](ScheddStep* ss) { jobEnd_.removeStep(ss, nullptr); };
    m.completeStep = [this](ScheddStep* ss, int state) { jobEnd_.completeStep(ss, state); };
    m.drainCheck = [&host] { host.activeStepChanged(); };
    m.stateChanged = [](ScheddStep* ss, int, int) { scheddStepStateEvent(ss ? ss->step : nullptr); };
    // The schedd's own decisions for a machine it cannot hear from go
    // through the status machine as that machine's report.
    force_.statusReport = [this](ScheddStep* ss, int report, int index) {
        statusMachine_.updateJobStatus(ss, report, index);
    };
    // A co-scheduled step that ends takes its partners with it, each on a
    // thread of its own that looks the partner up (no tree lock is taken
    // under the ended step's lock).
    force_.findStep = [this](const std::string& id, const char* tag) {
        return trees_.findStep(string(id.c_str()), tag);
    };
    force_.removeStep = [this](ScheddStep* ss) { jobEnd_.removeStep(ss, nullptr); };
    force_.vacateStep = [this](ScheddStep* ss) { end_.vacateStep(ss, nullptr); };
    m.terminateCoscheduleSteps = [this](ScheddStep* ss, int code) {
        Job* j = ss && ss->step ? ss->step->job() : nullptr;
        if (!j) return;
        std::vector<std::string> partners;
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur))
            if (st != ss->step) partners.emplace_back(st->id().c_str());
        force_.terminateCoscheduleSteps(ss->id.c_str(), partners, code);
    };

    // ---- the reports to the central managers and the API processes ----
    reporter_.queueLocal = [&host](OutboundTransAction* tx) { return host.queueToNegotiator(tx); };
    reporter_.tellAPI = [](ScheddStep* ss, int) { scheddTellAPI(ss); };
    // A step that allocates no machines: its job's process is told, and the
    // step goes to removal instead of the startds.
    sender.tellISS = [](ScheddStep* ss) { scheddTellISS(ss); };
    sender.removeNoAllocate = [this](ScheddStep* ss) { jobEnd_.removeStep(ss, nullptr); };

    // ---- the central manager's orders and the hold commands ----
    auto& o = orders_.hooks;
    o.store = [&host](ZmStep* s) { return host.storeStep(s); };
    o.queueToNegotiator = [&host](OutboundTransAction* tx) { return host.queueToNegotiator(tx); };
    o.hasCentralManager = [&host] { return !host.params().centralManagers.empty(); };
    o.queueToMachine = [this](ScheddStep* ss, int index, OutboundTransAction* tx) {
        return queueToStartd(ss, index, host_->params().startdPort, static_cast<OutboundStepTransAction*>(tx));
    };
    // A hold or release is a state change for the registered schedulers.
    o.stateEvent = [this](ScheddStep* ss, int state) {
        if (statusMachine_.hooks.stateChanged) statusMachine_.hooks.stateChanged(ss, state, 0);
    };

    // ---- the central manager's preemption, resumption and modify command ----
    auto& pr = preempt_.hooks;
    pr.store = o.store;
    pr.queueToNegotiator = o.queueToNegotiator;
    pr.queueToMachine = o.queueToMachine;
    pr.tellAPI = [](ScheddStep* ss) { scheddTellAPI(ss); };
    pr.sendHierCmd = [&sender](const std::string& id, int command, const Vector<string>& to,
                               int adapterPreemptable) -> bool {
        auto* hc = new HierarchicalCommunique(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 0);
        std::vector<std::string> names;
        for (int i = 0; i < to.size(); ++i) names.emplace_back(to[i].c_str());
        hc->destination(names);
        sender.sendHierJobCmd(hc, string(id.c_str()), command, nullptr, 0, adapterPreemptable, nullptr);
        return true;
    };
    modify_.hooks.store = o.store;

    // ---- the checkpoint orders and their results ----
    auto& ck = ckpt_.hooks;
    ck.store = o.store;
    ck.localMachine = [] { return tqsock::localHostName(); };
    ck.isAdministrator = [&host](const std::string& user) {
        for (const auto& a : host.params().admins)
            if (a == user) return true;
        return false;
    };
    // The user: on this machine's Unix socket the one the kernel names,
    // elsewhere the one the order's MUNGE credential proves.
    ck.provenUser = [](CkptParms* parms, const CkptSender& from, std::string* why) -> std::optional<std::string> {
        uid_t uid = 0;
        if (from.uid >= 0) {
            uid = static_cast<uid_t>(from.uid);
        } else if (tq_cmdparms_user(parms, &uid, why) != 0) {
            return std::nullopt;
        }
        struct passwd pw;
        char* buf = static_cast<char*>(std::malloc(128));
        if (!buf) return std::nullopt;
        const int found = getpwuid_tq(uid, &pw, &buf, 128);
        std::string name = found == 0 && pw.pw_name ? pw.pw_name : "";
        std::free(buf);
        if (name.empty()) {
            if (why) *why = "the proven user id " + std::to_string(uid) + " has no name on this machine";
            return std::nullopt;
        }
        return name;
    };
    ck.sendOrder = [this](ScheddStep* ss, int index, CkptParms* parms) {
        return queueToStartd(ss, index, host_->params().startdPort,
                             new StartdCkptOrderOutboundTransaction(ss, index, parms));
    };
    ck.sendHierCmd = [&sender](const std::string& id, int command, const Vector<string>& to) -> bool {
        auto* hc = new HierarchicalCommunique(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 0);
        std::vector<std::string> names;
        for (int i = 0; i < to.size(); ++i) names.emplace_back(to[i].c_str());
        hc->destination(names);
        sender.sendHierJobCmd(hc, string(id.c_str()), command, nullptr, 0, 1, nullptr);
        return true;
    };
    // Results go only to a machine of the cluster.
    ck.toRequester = [](const std::string& h, int port, CkptUpdateData* u) {
        Machine* m = Machine::get_machine(h.c_str());
        if (m && !m->isClusterMember()) m = nullptr;
        auto* tx = new CkptUpdateOutboundTransaction(u, TQ_KIND_API);
        if (m && m->queueTransaction("API", port, tx, TQ_SOCK_STREAM, 0)) return true;
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return false;
    };
    // Results of an order from another cluster go to the inbound schedd of
    // this cluster that passed it on, and only to a schedd of this cluster;
    // when that is this schedd, they need no wire.
    ck.toInboundSchedd = [&host](const std::string& h, RemoteCmdParms* r, CkptUpdateData* u) {
        const std::string self = mclusterLocalHostName().c_str();
        if (!self.empty() && Machine::nameCompare(h.c_str(), self.c_str()) == 0) {
            std::string why;
            if (remote_cmds::passCkptUpdate(u, r, &why)) return true;
            dprintfx(D_ALWAYS, "%s The checkpoint update is not passed on: %s.\n", u->stepId.c_str(), why.c_str());
            return false;
        }
        if (!remote_cmds::scheddOfThisCluster(h)) return false;
        return host.queueToClusterSchedd(h.c_str(), new RemoteCkptUpdateOutboundTransaction(u, r)) != 0;
    };
    ck.toCentralManager = [&host](CkptUpdateData* u) {
        host.queueToNegotiator(new CkptUpdateOutboundTransaction(u, TQ_KIND_CM));
    };
    ck.vacate = [this](ScheddStep* ss) { end_.vacateStep(ss, nullptr); };
    ck.remove = [this](ScheddStep* ss) { jobEnd_.removeStep(ss, nullptr); };
    ck.complete = [this](ScheddStep* ss, int state) { jobEnd_.completeStep(ss, state); };
    StartdCkptOrderOutboundTransaction::onGiveUp = [this](CkptParms* parms) { ckpt_.orderFailure(parms); };
    modify_.hooks.queueToMachine = o.queueToMachine;

    // ---- what a failed or dropped request to a startd does to its step ----
    // A start order that failed, or never left: the step is rejected on
    // that machine by the force code.
    ScheddOrderContext::forceReject = [this](ScheddStep* ss, const std::string& machine, const std::string& reason) {
        if (!states_.hooks.forceReject) {
            dprintfx(D_ALWAYS, "%s: Step %s cannot be rejected on %s: %s\n", host_->programName(),
                     ss ? ss->id.c_str() : "", machine.c_str(), reason.c_str());
            return;
        }
        StepMachine* sm = nullptr;
        for (int i = 0; ss && i < ss->machineCount(); ++i)
            if (ss->machines[i] && machine == ss->machines[i]->name.c_str()) sm = ss->machines[i];
        if (!sm && ss && ss->machineCount() > 0) sm = ss->machines[0];
        states_.hooks.forceReject(ss, sm, reason);
    };
    StepRequestHooks& rq = StepRequestHooks::get();
    rq.purgeReject = [this](ScheddStep* ss, int index) {
        std::string reason = "The exec start of step ";
        reason += ss ? ss->id.c_str() : "";
        reason += " was dropped before it reached its startd.";
        if (states_.hooks.forceReject) states_.hooks.forceReject(ss, machineAtIndex(ss, index), reason);
    };
    // A dropped vacate makes the machine idle through the status machine
    // (the purge of a step's requests holds its lock with the purging mark,
    // which purgeStatus honours); a refused vacate rejects the step there;
    // an unreachable startd is settled by the force code.
    rq.purgeIdle = [this](ScheddStep* ss, int index) { statusMachine_.purgeStatus(ss, Status::IDLE, index); };
    rq.rejectStep = [this](ScheddStep* ss, int index) {
        StepMachine* sm = machineAtIndex(ss, index);
        std::string reason = "The startd on ";
        reason += sm ? sm->name.c_str() : "";
        reason += " refused to vacate step ";
        reason += ss ? ss->id.c_str() : "";
        reason += ".";
        if (states_.hooks.forceReject) states_.hooks.forceReject(ss, sm, reason);
    };
    rq.vacateStep = [this](ScheddStep* ss) { end_.vacateStep(ss, nullptr); };
    rq.forceIdle = [this](ScheddStep* ss, int index) { force_.forceIdle(ss, index); };
    rq.forceRemove = [this](ScheddStep* ss, int index) { force_.forceRemove(ss, index); };
    rq.forceRemoveByMachine = [this](ScheddStep* ss, const std::string& machine) {
        for (int i = 0; ss && i < ss->machineCount(); ++i)
            if (ss->machines[i] && machine == ss->machines[i]->name.c_str())
                return force_.forceRemoveByMachine(ss, ss->machines[i]);
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n", host_->programName(),
                 machine.c_str(), ss ? ss->id.c_str() : "");
    };
}

void ScheddSteps::unwireProcessHooks() {
    if (ScheddJob::heartbeatMaker == &scheddMakeHeartbeat) ScheddJob::heartbeatMaker = nullptr;
    if (ScheddJob::apiQueueRemover == &scheddRemoveApiQueue) ScheddJob::apiQueueRemover = nullptr;
    HeartbeatTimer::completer = nullptr;
    ScheddOrderContext::forceReject = nullptr;
    StepRequestHooks::get() = StepRequestHooks{};
    StartdCkptOrderOutboundTransaction::onGiveUp = nullptr;
}

std::function<void(StepMachine*, ScheddStep*)> ScheddSteps::statusCommand() {
    return [this](StepMachine* sm, ScheddStep* ss) {
        if (sm) statusMachine_.jobStatusCommand(sm->name, ss);
    };
}
