// The start of a step on the machines the central manager chose: the
// JobStart request (3, 110), the checks before the start, the step's move
// to Pending with its machines, the start order down the tree of startds,
// and the step's move to Running once its startds report.
#include <algorithm>
#include <ctime>
#include <set>

#include "schedd/steps/StepStart.h"

#include "schedd/ScheddHierSend.h"
#include "schedd/ScheddParams.h"
#include "schedd/ckpt/CkptProduct.h"
#include "schedd/steps/ScheddSteps.h"
#include "schedd/ScheddEvents.h"
#include "schedd/steps/outbound/ApiEvent.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "schedd/model/ScheddRecords.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobKeys.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqformats.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"
#include "tqrapi/trans/ProtocolVersion.h"

namespace {

constexpr uint64_t D_RECEIVED = D_ALWAYS | D_TRANSNAME; // always, and the received-transaction category
constexpr int kScaleAcrossDispatch = 110;
constexpr int kNoAllocateFlag = 0x20000;
constexpr int kInteractiveJob = 1;

// Step variable flag of an MPICH step, and the lowest protocol version
// of the machines that can run one.
constexpr int kMpichStep = 0x40;

const char* const kJobStartTag = "void ZmDaemon::jobStartCommand(TqStream&)";

// A machine name as the central manager may send one: a host name, not
// empty, without white space, path separators or control characters.
bool plausibleMachineName(const string& n) {
    const char* p = n.c_str();
    if (!p || !*p || n.length() > 255) return false;
    for (; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == '/' || c == 0x7f) return false;
    }
    return true;
}

// Whether the machine list the central manager sent can be started: every
// machine named once with a plausible name, at least one machine for a step
// that allocates machines, and, for a job that is not interactive, the
// master task's machine first.
bool machineListSound(ZmStep& decoded, bool interactive) {
    std::set<std::string> seen;
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = decoded.machineList().list.next(cur)) {
        if (!a->object || !plausibleMachineName(a->object->name)) return false;
        if (!seen.insert(a->object->name.c_str()).second) return false;
    }
    if (decoded.flags & kNoAllocateFlag) return true;
    if (seen.empty()) return false;
    return interactive || decoded.verifyMasterMachine() == 1;
}

// A task the central manager sent without its variables (the program and
// its arguments are the job's, not the placement's) keeps the stored
// task's at the same place.
void keepTaskVars(ZmStep& from, ZmStep& to) {
    UiList<Node>::cursor_t fc = nullptr, tc = nullptr;
    while (Node* fn = from.nodes.next(fc)) {
        Node* tn = to.nodes.next(tc);
        if (!tn) break;
        UiList<Task>::cursor_t fa = nullptr, ta = nullptr;
        while (Task* ft = fn->tasks.next(fa)) {
            Task* tt = tn->tasks.next(ta);
            if (!tt) break;
            if (!ft->taskVars_ && tt->taskVars_) {
                ft->taskVars_ = tt->taskVars_;
                tt->taskVars_ = nullptr;
            }
        }
    }
}

// The central manager's decisions from the decoded copy into the stored
// step: the machines, the node assignments and the dispatch time.
void takeDispatchData(ZmStep& from, ZmStep& to) {
    keepTaskVars(from, to);
    // The clusters' reports of a scale-across step that came before the
    // order stay: only the step's own dispatch data go.
    to.Step::removeDispatchData();
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = from.machineList().list.next(cur))
        if (a->object) to.addMachine(a->object->name);
    // The node records move whole: their tasks name the machines.
    while (Node* n = to.nodes.delete_first()) n->rel_ref("takeDispatchData");
    while (Node* n = from.nodes.delete_first()) to.nodes.insert_last(n);
    to.dispatchTime = from.dispatchTime;
    if (from.flags & kNoAllocateFlag) to.flags |= kNoAllocateFlag;
}

} // namespace

// The machine version of a step: the lowest protocol version its assigned
// machines last announced (a machine that announced none counts as this
// release's).
int scheddStepMachineVersion(ZmStep& step) {
    int version = TQ_PROTOCOL_CURRENT;
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = step.machineList().list.next(cur)) {
        Machine* m = a->object ? a->object->machineRecord(false) : nullptr;
        if (m && m->hasAnnouncedVersion()) version = std::min(version, m->getLastKnownVersion());
    }
    return version;
}

// The first machine of the step's list that is not a machine of the
// cluster, or null when every one is.
static const char* machineOutsideCluster(ZmStep& step) {
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = step.machineList().list.next(cur)) {
        if (!a->object) continue;
        Machine* m = Machine::get_machine(a->object->name.c_str());
        if (!m || !m->isClusterMember()) return a->object->name.c_str();
    }
    return nullptr;
}

// ---- JobStart (3) and ScaleAcrossDispatch (110) ---------------------------------------

// The request runs without the global control lock: what it reads and
// changes is its own step's (under the step's write lock), the machines'
// queues, the job key range, the job queue and the outbound queues (each
// under its own lock).  No lock is held while the central manager's step is
// read or while the answer goes back.

// Whether a step may be started, as the central manager's order finds it;
// false after the refusal's log lines and ScheddReset.
bool StepStart::startable(ScheddStep* ss, const string& stepId) {
    if (ss->step->state() != Step::IDLE) {
        dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", stepId.c_str(),
                 Step::stateName(ss->step->state()));
        dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
        steps_.host().resetCM();
        return false;
    }
    if (ss->step->isHeld()) {
        // A step held here (at its reject limit) is not started; the central
        // manager learns the hold from the job list.
        dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s, which is held.\n", stepId.c_str());
        steps_.host().resetCM();
        return false;
    }
    return true;
}

int StepStart::jobStartCommand(TqStream& s) {
    static const char* tag = kJobStartTag;
    const int code = tqRouteCode(tqwire::routeWord(s));
    tqwire::decode(s);
    string stepId;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
        return 0;
    }
    Vector<string> clusters(0, 5);
    if (code == kScaleAcrossDispatch) {
        GenericVector& gv = clusters;
        if (!route_element(s, gv)) {
            dprintfx(D_ALWAYS, "JOB_START: Cannot receive cluster list for step %s from CM.\n", stepId.c_str());
            return 0;
        }
    }
    dprintfx(D_RECEIVED, "@@@ JOB_START: Step id %s received from CM.\n", stepId.c_str());

    int answer = -1;
    ScheddStep* ss = steps_.trees().findStep(stepId, "jobStartCommand->findStep");
    ZmStep* decoded = nullptr;
    if (ss) {
        // The checks, and what the copy of the central manager's step needs
        // from the stored one, under the step's lock held shared.
        ss->ShareLock(tag);
        if (ss->step && startable(ss, stepId)) decoded = startCopy(*ss->step);
        const bool known = ss->step != nullptr;
        ss->UnLock(tag);
        if (!known) {
            ss->rel_stepRef(tag);
            ss = nullptr;
        }
    }
    if (!ss) {
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", stepId.c_str());
        steps_.host().queueToNegotiator(new JobStatusOutboundTransaction(stepId));
    } else if (decoded) {
        // The step is read with no lock held: a slow central manager holds
        // up nothing but its own request.
        if (readStep(s, decoded, ss->id)) {
            ss->Lock(tag);
            // Another order may have started the step meanwhile.
            if (ss->step && startable(ss, stepId)) answer = startDecoded(s, ss, *decoded, clusters);
            ss->UnLock(tag);
        }
        releaseCopy(decoded);
    }

    // The answer goes with every lock given back.
    tqwire::encode(s);
    int sent = tqwire::routeInt(s, answer);
    if (sent) {
        sent = tqwire::endRecord(s);
        if (sent) dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", tqwire::fd(s));
    }
    if (ss) ss->rel_stepRef(tag);
    return sent ? 1 : 0;
}

// The copy the central manager's step is read into: a body that cannot be
// read, or a machine list that cannot be started, leaves the stored step as
// it was.  It names the stored step's job, whose reference it holds.
ZmStep* StepStart::startCopy(ZmStep& stored) {
    static const char* tag = TQ_FUNC;
    auto* decoded = static_cast<ZmStep*>(ZmStep::createZmStep());
    decoded->get_ref(tag);
    decoded->name = stored.name;
    decoded->number = stored.number;
    if (Job* job = stored.job()) job->get_ref(tag);
    decoded->setJob(stored.job());
    return decoded;
}

void StepStart::releaseCopy(ZmStep* decoded) {
    static const char* tag = "ZmStep* StepStart::startCopy(ZmStep&)";
    Job* job = decoded->job();
    decoded->setJob(nullptr);
    decoded->rel_ref(tag);
    if (job) job->rel_ref(tag);
}

bool StepStart::readStep(TqStream& s, ZmStep* decoded, const string& id) {
    Element* e = decoded;
    const int read = tq_route_item(s, e);
    if (read && e == decoded) return true;
    dprintfx(D_ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", id.c_str());
    if (e && e != decoded) tq_release_element(e);
    return false;
}

int StepStart::startDecoded(TqStream& s, ScheddStep* ss, ZmStep& decoded, Vector<string>& clusters) {
    ZmStep* step = ss->step;
    const string id = ss->id;
    if (!machineListSound(decoded, step->job() && step->job()->kind == kInteractiveJob)) {
        dprintfx(D_ALWAYS, "STEP(%s) MACHINELIST IS CORRUPTED! ABORTING.\n", id.c_str());
        AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
        int i = 0;
        while (auto* a = decoded.machineList().list.next(cur))
            dprintfx(D_ALWAYS, "STEP(%s) machine[%d] = %s\n", id.c_str(), i++,
                     a->object ? a->object->name.c_str() : "");
        return -1;
    }
    if (const char* outsider = machineOutsideCluster(decoded)) {
        // A start order names only machines of this cluster: the step's files
        // and credentials would go to whatever machine is named.
        dprintfx(D_ALWAYS,
                 "JOB_START: Step %s names %s, which is not a machine of the cluster; the order is refused.\n",
                 id.c_str(), outsider);
        return -1;
    }
    takeDispatchData(decoded, *step);
    if (step->isScaleAcross()) return dispatchScaleAcross(s, ss, step, clusters);
    return initiateStepStart(ss, step);
}

std::function<int(TqStream&, ScheddStep*, ZmStep*, Vector<string>&)> StepStart::scaleAcrossDispatch;

int StepStart::dispatchScaleAcross(TqStream& s, ScheddStep* ss, ZmStep* step, Vector<string>& clusters) {
    if (scaleAcrossDispatch) return scaleAcrossDispatch(s, ss, step, clusters);
    // No cluster of a scale-across setup is known to this schedd: the step
    // starts on the machines of this cluster.
    dprintfx(D_ALWAYS, "JOB_START: Scale-across step %s (%d clusters named) starts on this cluster's machines.\n",
             ss->id.c_str(), clusters.size());
    return initiateStepStart(ss, step);
}

// ---- the start --------------------------------------------------------------------

int StepStart::initiateStepStart(ScheddStep* ss, ZmStep* step) {
    if (!ss || !step) return -1;
    const string id = ss->id;
    Job* job = step->job();

    // A parallel step of an external scheduler needs a key of the schedd's
    // job key range.
    if (step->jobType == 1 && job && strcmpx(job->schedulerId.c_str(), kScheddCmSchedulerId) != 0) {
        if (steps_.host().jobKeys().jobKeyBase() < 0) return -4;
        if (steps_.host().jobKeys().createJobKey(step) < 0) {
            dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. The job key range is used up.\n", id.c_str());
            return -1;
        }
        if (step->acctKey == 0) step->createAcctKey(time(nullptr));
    }

    dprintfx(D_ALWAYS, "JOB_START: Step %s on (%d) servers:\n", id.c_str(), step->machineCount());
    dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", id.c_str(), NLS_Time(step->dispatchTime).c_str());

    if (steps_.host().drainState() != 0) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", id.c_str());
        dprintfx(D_DAEMON, "JOB_START: Removing dispatch data for Step %s.\n", id.c_str());
        step->removeDispatchData();
        ss->createMachineList();
        // The schedd's own state, not the step's: no reject is counted.
        steps_.end().scheddRejectStep(ss, false);
        return -1;
    }

    // An MPICH step needs machines that speak release 3.4 or later.
    StepVars* vars = step->stepVarsIfAny();
    if (vars && (vars->flags & kMpichStep) && scheddStepMachineVersion(*step) < kVersionMpich) {
        dprintfx(
            D_ALWAYS,
            "JOB_START: Step %s rejected. All nodes assigned are not running Talvo 3.4 or higher to run MPICH jobs.\n",
            id.c_str());
        dprintfx(D_DAEMON, "JOB_START: Removing dispatch data for Step %s.\n", id.c_str());
        step->removeDispatchData();
        step->messages(
            string("This MPICH Job is not run, Because all the nodes allocated to Job are not running "
                   "Talvoren version 3.4 or higher.\n"));
        ss->createMachineList();
        steps_.end().scheddRejectStep(ss);
        return -1;
    }

    ss->createMachineList();
    // The credential's new tokens, and the credential proxy the cluster's
    // settings ask for every step.
    const ScheddParams& params = steps_.host().params();
    if (!params.credentialTokens.empty()) {
        auto* cred = job ? dynamic_cast<Credential*>(job->credential()) : nullptr;
        if (cred && cred->getNewToks(string(params.credentialTokens.c_str()), id) != 0)
            dprintfx(D_ALWAYS,
                     "JOB_START: Step %s: the credential token mechanism \"%s\" (CREDENTIAL_TOKENS) is not one this "
                     "schedd has; the step starts without new tokens.\n",
                     id.c_str(), params.credentialTokens.c_str());
    }
    if (params.credentialProxy || params.credentialProxyAll) step->flags |= Step::FLAG_CREDENTIAL_PROXY;

    // The checkpoint product's address and job-id files of an Ombrigrid
    // step (schedd/ckpt/): a failure has put its texts into the step's
    // messages and given the addresses back.
    if (ckptproduct::startFiles(*step, job ? job->owner.c_str() : "") != 0) {
        step->removeDispatchData();
        ss->createMachineList();
        steps_.end().scheddRejectStep(ss);
        return -1;
    }

    uint64_t durable = 0;
    const int rc = markStepPending(ss, &durable);
    if (rc >= 0) steps_.hierSender().sendStartOrders(ss, step, durable);
    if (rc == 1) scheddUpdateStepEvent(step);
    return rc;
}

int StepStart::markStepPending(ScheddStep* ss, uint64_t* durable) {
    ZmStep* step = ss->step;
    const int st = step->state();
    if (st != Step::IDLE && st != Step::IDLE2 && st != Step::SUBMISSION_ERR) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", ss->id.c_str());
        steps_.states().verifyJobStatus(ss);
        return -1;
    }
    StepVars* vars = step->stepVarsIfAny();
    const bool restartable = !vars || vars->restart != 0;
    if (step->runCount > 0 && !restartable) {
        // A step that ran once and may not run again ends as removed.
        dprintfx(D_ALWAYS, "JOB_START: Step %s has run before and may not be restarted.\n", ss->id.c_str());
        steps_.end().completeNonRestartableJob(ss, OwnerMail::MAIL_NONRESTARTABLE);
        return -1;
    }
    if (step->flags & kNoAllocateFlag) return 1;
    for (int i = 0; i < ss->machineCount(); ++i) {
        StepMachine* m = ss->machines[i];
        Status* status = m ? step->machineStatus(m->name) : nullptr;
        if (!status) continue;
        status->update(Status::PENDING);
        ss->enqueueStep(ss->machineAt(i), status, Status::PENDING);
        ss->initDispatchUsage(m, status);
    }
    steps_.states().requeueStep(ss, Step::PENDING);
    // The Pending state is written here, in the order of the step's changes,
    // and synced by the start order's thread before the order goes: the
    // start handler does not hold its locks across the sync.
    const auto& hooks = steps_.states().hooks;
    if (durable && hooks.writeJobQueue)
        *durable = hooks.writeJobQueue(step);
    else if (hooks.updateJobQueue)
        hooks.updateJobQueue(step);
    return 1;
}

void StepStart::markStepRunning(ScheddStep* ss) {
    static const char* fn = TQ_FUNC;
    if (!ss || !ss->step) return;
    ZmStep* step = ss->step;
    if (step->state() == Step::RUNNING) return;
    Job* job = step->job();
    if (job && job->kind == kInteractiveJob) {
        AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
        bool any = false;
        while (auto* a = step->machineList().list.next(cur)) {
            if (!a->attribute || a->attribute->state() != Status::READY) return;
            any = true;
        }
        if (!any) return;
    } else {
        StepMachine* first = step->getFirstMachine();
        Status* st = first ? step->machineStatus(first->name) : nullptr;
        if (!st || st->state() != Status::RUNNING) return;
    }
    ++step->runCount;
    const int previous = step->state();
    steps_.states().requeueStep(ss, Step::RUNNING);
    const int networks = steps_.host().numberOfNetworks();
    step->numberOfNetworks = networks;
    dprintfx(D_ALWAYS, "PQE: %s: set number_of_networks = %d for step %s\n", fn, networks, ss->id.c_str());
    if (job && job->kind == kInteractiveJob) scheddTellAPI(ss);
    steps_.reporter().tellCMRunning(ss, Step::RUNNING, previous);
    if (steps_.states().hooks.updateJobQueue) steps_.states().hooks.updateJobQueue(step);
    steps_.host().notifyUser(ss, OwnerMail::MAIL_START, Step::RUNNING);
}

void StepStart::initiateExec(ScheddStep* ss, StepMachine* first) {
    if (!ss || !first) return;
    Machine* m = first->machineRecord(true);
    MachineQueue* q = m ? m->getQueue(steps_.host().params().startdPort, TQ_SOCK_STREAM) : nullptr;
    auto* tx = new InitiateExecOutboundTransaction(ss, 0);
    if (!q || !q->enQueue(tx)) {
        // Nothing will carry the exec start: the step is rejected there.
        tx->cancel();
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    }
}
