/*
 * Carries out orders that a scheduler or API process sends over a stream: start a step on chosen
 * machines, preempt, resume, idle or signal steps, and delete a job. A handler reads its fields in
 * wire order, finds the step or job with a counted reference, acts through the parts of
 * ScheddSteps and answers with integers whose meaning differs from order to order. Preempt,
 * resume, idle and signal accept a step id or a job id, which stepIds turns into a list of step
 * ids. A start first has assignmentFault check the machines, then assignResources rebuilds the
 * step's nodes, and then StepStart takes over. References from the trees must be given back or
 * handed on along every path.
 */
#include "schedd/steps/SchedulerOrders.h"

#include <cerrno>
#include <ctime>
#include <set>

#include "schedd/ScheddHierSend.h"
#include "schedd/ScheddParams.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/steps/ScheddSteps.h"
#include "schedd/steps/StepPreempt.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/RmStartParms.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqhost.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr uint64_t D_RECEIVED_ALWAYS = D_ALWAYS | D_TRANSNAME;
constexpr int kInteractiveJob = 1;

// These texts go to the lock and reference calls as the holder's name and into log lines as the
// function name. They differ from the method names below, so a log has to be searched for these.
const char* const kStartTag = "virtual void RmStartJobStepInboundTransaction::do_command()";
const char* const kPreemptTag = "void ZmDaemon::jobControlPreemptCommand(TqStream&)";
const char* const kResumeTag = "void ZmDaemon::jobControlResumeCommand(TqStream&)";
const char* const kDeleteTag = "void ZmDaemon::jobDeleteCommand(TqStream&)";
const char* const kIdleTag = "void ZmDaemon::jobIdleCommand(TqStream&)";
const char* const kSignalTag = "virtual void JobControlSignalInboundTransaction::do_command()";

// One integer and the end of the record, sent at once.
bool answer(TqStream& s, int value) {
    // The request left the stream in decode mode, so it is turned round before the value is
    // written. The result tells only whether the answer went out; what the order already did stays
    // done.
    tqwire::encode(s);
    if (!tqwire::routeInt(s, value)) return false;
    if (!tqwire::endRecord(s)) return false;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", tqwire::fd(s));
    return true;
}

// The jobs of the central manager's own scheduling.
bool cmScheduled(const Job* j) {
    // No job, or a job without a scheduler id, counts as the central manager's, so the preemption
    // checks for such jobs apply unless another scheduler is named.
    return !j || j->schedulerId.empty() || strcmpx(j->schedulerId.c_str(), kScheddCmSchedulerId) == 0;
}

bool interactive(ZmStep* s) {
    Job* j = s ? s->job() : nullptr;
    return j && j->kind == kInteractiveJob;
}

// Whether `user` may act on the step's job: an empty name checks nothing.
bool ownerMatches(const string& user, ZmStep* step) {
    // Once a name is given, a missing step or job counts as no match, so the order is refused
    // rather than let through.
    if (user.length() == 0) return true;
    Job* j = step ? step->job() : nullptr;
    return j && strcmpx(user.c_str(), j->owner.c_str()) == 0;
}

void releaseJob(ScheddJob* sj, const char* fn) {
    // The id is copied first because rel_ref may delete the job, and the log lines after it still
    // need the id.
    const std::string id = sj->jobId().c_str();
    const int n = sj->rel_ref(fn);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(), n);
    else
        dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.c_str(), n);
}

// The states JobIdle takes back to Idle.
bool idleSet(int s) {
    // A step in another state, whether running or already Idle, is left as it is and jobIdle
    // answers -3.
    return s == Step::REJECT_PENDING || s == Step::VACATE_PENDING || s == Step::REJECTED || s == Step::VACATED ||
           s == Step::HOLD;
}

// A copy of a template task: its variables and resource requirements, no
// instances.
Task* taskFrom(Task* tmpl, int isMaster, int instances) {
    // The caller gets the task with one reference of its own and gives it back after adding the
    // task to a node. Without a template the task has no name, variables or requirements, only the
    // two values passed in.
    Task* t = Task::createNew();
    t->get_ref(TQ_FUNC);
    if (tmpl) {
        t->name = tmpl->name;
        if (tmpl->taskVars_) {
            // The new task gets its own copy of the variables, so it does not depend on the
            // template, which is released with the old nodes.
            t->taskVars_ = new TaskVars(*tmpl->taskVars_);
            t->taskVars_->get_ref(TQ_FUNC);
        }
        UiList<TqResourceReq>::cursor_t rc = nullptr;
        while (TqResourceReq* r = tmpl->resourceReqs.next(rc))
            t->addResourceReq(r->name.c_str(), static_cast<unsigned long long>(r->amount));
    }
    t->isMaster = isMaster;
    t->numInstances = instances;
    return t;
}

// A new node from the template node: one machine.
Node* nodeFrom(Node* tmpl, int index) {
    // As with taskFrom, the caller owns one reference until the node is in the step. The machine
    // count starts at 1 and assignResources raises it when further machines join the node.
    Node* n = Node::createNew();
    n->get_ref(TQ_FUNC);
    if (tmpl) {
        n->name = tmpl->name;
        n->initiators = tmpl->initiators;
    }
    n->index = index;
    n->minInstances = 1;
    n->maxInstances = 1;
    return n;
}

// One instance of a task on a machine, with the task record's id and CPUs.
void addInstance(Task* t, const string& machine, const RmAssignedTask* rec) {
    auto* inst = TaskInstance::createNew();
    // The index is the number of instances before this one is added, so a task's instances count
    // from 0 across all its machines.
    inst->index = t->instances.size();
    inst->machineName = machine.c_str();
    // A null record makes an instance that runs on the machine without an assigned task id or CPU
    // list.
    if (rec) {
        inst->taskId = rec->taskId;
        for (int i = 0; i < rec->cpus.size(); ++i) inst->cpus.insert(rec->cpus[i]);
        if (rec->cpus.size() > 0) inst->cpu = rec->cpus[0];
    }
    t->addInstance(inst);
}

// Finds the first ordinary task with `perNode` instances per machine; a negative `perNode` accepts
// any count. Master tasks are passed over because they have numInstances 1 and would otherwise
// match an entry with one task.
Task* nonMasterTaskOf(Node* n, int perNode) {
    UiList<Task>::cursor_t tc = nullptr;
    while (Task* t = n->tasks.next(tc))
        if (!t->isMaster && (perNode < 0 || t->numInstances == perNode)) return t;
    return nullptr;
}

} // namespace

// ---- the id list --------------------------------------------------------------------

SchedulerOrders::IdList SchedulerOrders::stepIds(const string& text, std::vector<string>& ids, const char* prefix,
                                                 const char* jobPrefix) {
    static const char* fn = TQ_FUNC;
    // ConvertToProcId gets a writable buffer, so it works on a copy and `text` stays whole for the
    // lookup and the logs.
    std::string copy = text.c_str();
    PROC_ID pid;
    if (!ConvertToProcId(copy.data(), &pid)) {
        dprintfx(D_ALWAYS, "%s: Can not get proc id %s.\n", prefix, text.c_str());
        return ID_UNPARSABLE;
    }
    // A proc of -1 means the id names a whole job. A step id is returned without checking that the
    // step exists; the caller finds that out when it looks the step up.
    if (pid.proc != -1) {
        ids.push_back(text);
        return ID_STEP;
    }
    // findJob returns a counted reference, which is given back even when the record holds no job.
    ScheddJob* sj = steps_.trees().findJob(text);
    if (!sj || !sj->job) {
        if (sj) releaseJob(sj, fn);
        dprintfx(D_PROGRESS, "%s: No ScheddJob found for job %s.\n", jobPrefix, text.c_str());
        dprintfx(D_PROGRESS, "%s: Assuming job %s already removed.\n", jobPrefix, text.c_str());
        return ID_NO_JOB;
    }
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = sj->job->getFirstJobStep(cur); st; st = sj->job->getNextJobStep(cur)) ids.push_back(st->id());
    // Each step is looked up again by its id: nothing of the job is used
    // after its reference is given back.
    releaseJob(sj, fn);
    return ID_JOB;
}

// ---- RmJobStepStartCmd (217) ----------------------------------------------------------

std::string SchedulerOrders::assignmentFault(ZmStep* step, RmStartJobStepParms& p) {
    // Types 0 and 4 take one machine, types 1 and 5 several; assignResources splits them the same
    // way, so a type added here needs a branch there. An empty text means the assignment can be
    // used.
    const int type = step->jobType;
    if (type != 0 && type != 1 && type != 4 && type != 5)
        return "a step of type " + std::to_string(type) + " takes no assignment";
    if (p.machines.size() == 0) return "the assignment names no machine";
    // Catches a machine named twice. The list m1, m1 is refused for type 1, but passes for type 0,
    // where the loop ends after the first entry.
    std::set<std::string> seen;
    UiList<RmAssignedMachine>::cursor_t mc = nullptr;
    while (RmAssignedMachine* m = p.machines.next(mc)) {
        Machine* rec = Machine::find_machine(m->name.c_str(), 0);
        if (!rec || !rec->isClusterMember())
            return "the assignment names " + std::string(m->name.c_str()) + ", which is not a machine of the cluster";
        if (!seen.insert(m->name.c_str()).second)
            return "the assignment names " + std::string(m->name.c_str()) + " twice";
        // A step that takes one machine uses the first entry only.
        if (type == 0 || type == 4) break;
    }
    return "";
}

// Replaces the step's nodes, tasks and instances by ones made from the assignment. It reports no
// failure and the old layout is gone afterwards, so assignmentFault must have passed first and the
// caller must hold the step's lock.
void SchedulerOrders::assignResources(ZmStep* step, RmStartJobStepParms& p) {
    static const char* fn = TQ_FUNC;
    // The templates of the new nodes and tasks: the step's first node, its
    // first task and the master task, as the job command file made them.
    UiList<Node>::cursor_t nc = nullptr;
    Node* tmplNode = step->nodes.next(nc);
    Task* tmplTask = nullptr;
    if (tmplNode) {
        UiList<Task>::cursor_t tc = nullptr;
        tmplTask = tmplNode->tasks.next(tc);
    }
    Task* tmplMaster = step->masterTask();
    // A step without a master task uses its first ordinary task as the pattern for one.
    if (!tmplMaster) tmplMaster = tmplTask;
    // The old nodes are kept until the new ones are made from them.
    std::vector<Node*> old;
    step->removeDispatchData();
    while (Node* n = step->nodes.delete_first()) old.push_back(n);

    const int type = step->jobType;
    if (type == 0 || type == 4) {
        // One machine: one node with one master task on the first entry.
        UiList<RmAssignedMachine>::cursor_t mc = nullptr;
        // The entry is used without a null test: assignmentFault has already refused an empty
        // machine list.
        RmAssignedMachine* m = p.machines.next(mc);
        Node* n = nodeFrom(tmplNode, 0);
        Task* t = taskFrom(tmplTask, 1, 1);
        UiList<RmAssignedTask>::cursor_t rc = nullptr;
        RmAssignedTask* rec = m->taskCount > 0 ? m->tasks.next(rc) : nullptr;
        // A record without CPUs is passed as null, so its task id is dropped as well. The branch
        // for several machines differs: it takes the id of every record.
        addInstance(t, m->name, rec && rec->cpus.size() > 0 ? rec : nullptr);
        n->addTask(t);
        // The reference from taskFrom ends here, after addTask, when the node holds the task. The
        // order matters: released earlier, the task could be deleted before the node has it. Nodes
        // are handled the same way with addNode.
        t->rel_ref(fn);
        n->addMachine(m->name, 1);
        step->addNode(n);
        n->rel_ref(fn);
        if (type == 4) step->assignedResource = p.resourceName.c_str();
    } else {
        // Several machines: an entry joins the first node whose task runs as
        // many tasks per machine, or makes a node of its own.
        const bool batch = !interactive(step);
        // Entries are grouped by their task count. With counts 4, 4, 2, 4 the first makes node 0,
        // the second joins it, the third makes node 1 and the fourth joins node 0, which ends with
        // 3 instances while node 1 has 1.
        UiList<RmAssignedMachine>::cursor_t mc = nullptr;
        while (RmAssignedMachine* m = p.machines.next(mc)) {
            Node* node = nullptr;
            Task* task = nullptr;
            UiList<Node>::cursor_t sc = nullptr;
            while (Node* n = step->nodes.next(sc)) {
                if ((task = nonMasterTaskOf(n, m->taskCount))) {
                    node = n;
                    break;
                }
            }
            if (node) {
                // Minimum and maximum rise together, so the node asks for exactly the number of
                // machines assigned to it.
                ++node->minInstances;
                ++node->maxInstances;
            } else {
                // The size is read before the node is added, so nodes are numbered 0, 1, 2 in the
                // order they are made.
                node = nodeFrom(tmplNode, step->nodes.size());
                task = taskFrom(tmplTask, 0, m->taskCount);
                node->addTask(task);
                task->rel_ref(fn);
                step->addNode(node);
                node->rel_ref(fn);
                // The size is 1 only right after the first node was added, and an entry that joins
                // a node does not come here, so a batch step gets exactly one master task.
                if (batch && step->nodes.size() == 1) {
                    // The first node of a batch step runs the master task, on
                    // its first machine.
                    Task* master = taskFrom(tmplMaster, 1, 1);
                    // The master instance carries no task id or CPUs; the entry's records all go
                    // to the ordinary task.
                    addInstance(master, m->name, nullptr);
                    node->addTask(master);
                    master->rel_ref(fn);
                }
            }
            UiList<RmAssignedTask>::cursor_t rc = nullptr;
            // Counts the named records so that the rest can be filled up. With a taskCount of 4
            // and 3 records, one more instance is added without id or CPUs; with more records than
            // taskCount all are placed and nothing is filled up.
            int placed = 0;
            while (RmAssignedTask* rec = m->tasks.next(rc)) {
                addInstance(task, m->name, rec);
                ++placed;
            }
            // Tasks the scheduler did not name still run there.
            for (; placed < m->taskCount; ++placed) addInstance(task, m->name, nullptr);
            // An entry without tasks still counts as one on its machine, so the machine is never
            // added with a count of 0.
            node->addMachine(m->name, m->taskCount > 0 ? m->taskCount : 1);
        }
        // The old usages go even when the assignment names no networks. The new ones each get a
        // reference for the list, which this same call gives back at the next assignment.
        tq_release_list(step->networkUsages, fn);
        int k = 0;
        UiList<RmAssignedNetwork>::cursor_t wc = nullptr;
        while (RmAssignedNetwork* w = p.networks.next(wc)) {
            auto* u = TqNetworkUsage::createNew();
            u->get_ref(fn);
            u->networkId = w->networkId;
            // Only the low 16 bits of the window are kept: 65537 becomes 1.
            u->window = w->window & 0xffff;
            u->protocol = w->text;
            // Exactly one of the two flags is set: the value 1 means exclusive, and any other
            // value counts as shared.
            u->exclusive = w->exclusive == 1 ? 1 : 0;
            u->shared = w->exclusive == 1 ? 0 : 1;
            u->instances = 0;
            u->index = k++;
            // Modes 0 and 2 are kept and every other value becomes 1, so a 7 is stored as 1.
            u->mode = w->mode == 0 ? 0 : w->mode == 2 ? 2 : 1;
            step->networkUsages.insert_last(u);
        }
    }
    step->generateMachineList();
    // The templates point into these old nodes, so their references can be given back only now
    // that the last new node and task are made.
    for (Node* n : old) n->rel_ref(fn);
    // The rest only logs the new layout, so the walk over all instances is skipped when nobody
    // would see it.
    if (!dprintf_flag_is_set(D_PROGRESS)) return;
    int index = 0;
    UiList<Node>::cursor_t lc = nullptr;
    while (Node* n = step->nodes.next(lc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.next(tc)) {
            UiList<TaskInstance>::cursor_t ic = nullptr;
            while (TaskInstance* i = t->instances.next(ic)) {
                std::string cpus;
                for (int c = 0; c < i->cpus.size(); ++c) {
                    if (c) cpus += ',';
                    cpus += std::to_string(i->cpus[c]);
                }
                dprintfx(D_PROGRESS, "JOB_START: Step %s node %d: %s %d on %s, CPUs [%s].\n", step->id().c_str(), index,
                         t->isMaster ? "master task" : "task", i->taskId, i->machineName.c_str(), cpus.c_str());
            }
        }
        ++index;
    }
}

// Answers -5 when the schedd is fenced, -2 for an unknown step, -3 for a step that is not Idle, -1
// for an unusable assignment, and otherwise what initiateStepStart returns. A request that could
// not be read gets no answer. A fenced schedd still reads the whole request before it refuses.
void SchedulerOrders::rmStartJobStep(TqStream& s, bool fenced) {
    static const char* fn = kStartTag;
    dprintfx(D_DAEMON, "Got start Job Step command\n");
    auto* parms = RmStartJobStepParms::createNew();
    parms->get_ref(fn);
    tqwire::decode(s);
    Element* e = parms;
    const int rc = Element::route_decode(s, e);
    // The decoder must have filled the object it was given. If it put another element in its
    // place, that one is released and the request counts as unreadable.
    bool ok = rc == 1 && e == parms;
    if (e && e != parms) tq_release_element(e);
    if (ok) ok = parms->verify_content() != 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "Could not receive start job step parms, errno=%d.\n", errno);
    } else if (fenced) {
        dprintfx(D_ALWAYS, "JOB_START: Could not start the job, the schedd is currently fenced.\n");
        answer(s, -5);
    } else {
        const string& id = parms->stepId;
        dprintfx(D_RECEIVED_ALWAYS, "@@@ RmStartJobStep: Step id %s received from Resource Manager Api Process.\n",
                 id.c_str());
        ScheddStep* ss = steps_.trees().findStep(id, "RmStartJobStepCommand->findStep");
        int result;
        // The lock is held from the state test through the start, so that two start orders cannot
        // both find the step Idle.
        if (ss) ss->Lock(fn);
        if (!ss || !ss->step) {
            dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.c_str());
            result = -2;
        } else if (ss->step->state() != Step::IDLE) {
            dprintfx(D_ALWAYS, "Resource Manager JOB_START:  Step  %s whose state is %s  cannot be started.\n",
                     id.c_str(), ss->step->stateName());
            result = -3;
        } else if (std::string why = assignmentFault(ss->step, *parms); !why.empty()) {
            // Nothing of the step is touched: it stays Idle for another start.
            dprintfx(D_ALWAYS, "JOB_START: Step %s is not started: %s.\n", id.c_str(), why.c_str());
            result = -1;
        } else {
            ZmStep* step = ss->step;
            // Machines, dispatch time and start flag must be in the step before initiateStepStart
            // runs, since the start works from the step and is not given the parameters.
            assignResources(step, *parms);
            step->dispatchTime = time(nullptr);
            step->externalStart = parms->startFlag != 0 ? 1 : 0;
            result = steps_.start().initiateStepStart(ss, step);
        }
        // An answer that cannot be sent is only logged; a start already under way is not taken
        // back.
        if (!answer(s, result))
            dprintfx(D_ALWAYS, "Could not send ack after receiving start job step parms, errno=%d.\n", errno);
        if (ss) {
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
    }
    parms->freeResource();
    parms->rel_ref(fn);
}

// ---- JobControlPreempt (222) and JobControlResumeCmd (221) ------------------------------

void SchedulerOrders::jobControlPreempt(TqStream& s) {
    // Answers 1 when all steps were preempted, -2 when the id or a step is unknown, -3 when a step
    // was refused and -4 when preemption failed otherwise. A request that breaks off while being
    // read gets no answer.
    static const char* fn = kPreemptTag;
    dprintfx(D_PROGRESS, "PREEMPT command received.\n");
    tqwire::decode(s);
    string id, preempting;
    int adapterPreemptable = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from API.\n");
        return;
    }
    if (!s.route(preempting)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from API.\n", id.c_str());
        return;
    }
    if (!tqwire::routeInt(s, adapterPreemptable)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from API.\n", id.c_str());
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ JobPreempt stepid %s", id.c_str());
    dprintfx(D_PROGRESS, "Got PREEMPT command for step %s, preempting step %s.\n", id.c_str(), preempting.c_str());
    std::vector<string> ids;
    int result = 1;
    // Names the step for the log line about a failed answer: the requested id, or the step that
    // ended the loop.
    string at = id;
    const IdList how = stepIds(id, ids, "PREEMPT", "PREEMPT_STEP");
    if (how == ID_UNPARSABLE || how == ID_NO_JOB) result = -2;
    const ScheddParams& params = steps_.host().params();
    // Handed to preemptStep, where true means the step must not be preempted. The first reason
    // that fits is logged. The last two concern the central manager's own jobs, so those of
    // another scheduler pass them.
    auto checks = [&params](ScheddStep* ss) {
        ZmStep* st = ss->step;
        StepVars* v = st->stepVarsIfAny();
        const char* why = nullptr;
        if (v && v->isScaleAcross())
            why = "Preemption is not supported for scale-across step %s. \n";
        else if (v && (v->flags & TQ_STEPVARS_DSTG))
            why = "Preemption is not supported for data stage step %s. \n";
        else if (st->preemptable == 0)
            why = "Step %s has been marked non preemptable, the step will not be preempted.\n";
        else if (cmScheduled(st->job()) && !params.preemptionAvailable)
            why = "Step %s: Preemption function is not available.\n";
        else if (cmScheduled(st->job()) && !params.processTracking)
            why = "Step %s: Process tracking must be enabled in order to use the suspend method for preemption.\n";
        // The reason itself is the format string, so every text above must hold exactly one %s,
        // for the step id.
        if (why) dprintfx(D_ALWAYS, why, ss->id.c_str());
        return why != nullptr;
    };
    StepPreempt& preemption = steps_.preempt();
    for (const string& sid : ids) {
        // A missing step does not stop the others, a refused or failed one does. If of three steps
        // the first is gone, the second is preempted and the third refused, the result goes -2,
        // -2, -3. Steps preempted before the stop are not resumed here.
        if (result != 1 && result != -2) break;
        ScheddStep* ss = steps_.trees().findStep(sid, "jobControlPreemptCommand->findStep");
        if (!ss) {
            preemption.removedStepNotice(sid.c_str(), "PREEMPT");
            result = -2;
            continue;
        }
        // The reference from findStep goes with the step into preemptStep; no rel_stepRef follows
        // in this loop.
        const StepPreempt::Result r = preemption.preemptStep(ss, preempting.c_str(), adapterPreemptable, fn, checks);
        if (r != StepPreempt::DONE) {
            result = r == StepPreempt::REFUSED ? -3 : -4;
            at = sid;
        }
    }
    if (!answer(s, result)) dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to API for step %s.\n", at.c_str());
}

// Works like jobControlPreempt but also checks the owner: 1 done, -2 unknown, -3 wrong user, -4
// refused, -5 failed otherwise.
void SchedulerOrders::jobControlResume(TqStream& s) {
    static const char* fn = kResumeTag;
    dprintfx(D_PROGRESS, "RESUME command received.\n");
    tqwire::decode(s);
    string id, user;
    if (!s.route(id) || !s.route(user)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from API.\n");
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ JobResume stepid %s\n", id.c_str());
    dprintfx(D_PROGRESS, "Got RESUME command for step %s.\n", id.c_str());
    std::vector<string> ids;
    int result = 1;
    string at = id;
    const IdList how = stepIds(id, ids, "RESUME", "RESUME_STEP");
    if (how == ID_UNPARSABLE || how == ID_NO_JOB) result = -2;
    StepPreempt& preemption = steps_.preempt();
    for (const string& sid : ids) {
        if (result != 1 && result != -2) break;
        ScheddStep* ss = steps_.trees().findStep(sid, "jobControlResumeCommand->findStep");
        if (!ss) {
            preemption.removedStepNotice(sid.c_str(), "RESUME");
            result = -2;
            continue;
        }
        if (!ownerMatches(user, ss->step)) {
            dprintfx(D_ALWAYS, "RESUME: User %s can not resume step %s\n", user.c_str(), sid.c_str());
            // resumeStep is not reached on this path, so the reference has to be given back here.
            ss->rel_stepRef(fn);
            result = -3;
            at = sid;
            break;
        }
        const StepPreempt::Result r = preemption.resumeStep(ss, fn);
        if (r != StepPreempt::DONE) {
            result = r == StepPreempt::REFUSED ? -4 : -5;
            at = sid;
        }
    }
    if (!answer(s, result)) dprintfx(D_ALWAYS, "RESUME: Error sending ack to API for step %s.\n", at.c_str());
}

// ---- DeleteJob (204) --------------------------------------------------------------------

void SchedulerOrders::jobDelete(TqStream& s) {
    static const char* fn = kDeleteTag;
    dprintfx(D_PROGRESS, "DELETE command received.\n");
    tqwire::decode(s);
    string id, user;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "DELETE: Cannot receive job id from RM API.\n");
        return;
    }
    if (!s.route(user)) {
        dprintfx(D_ALWAYS, "DELETE: Cannot receive user name from API.\n");
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ JobDelete jobid %s\n", id.c_str());
    auto reply = [&](int v) {
        if (!answer(s, v)) dprintfx(D_ALWAYS, "DELETE: Error sending ack to RM API for step %s.\n", id.c_str());
    };
    ScheddJob* sj = steps_.trees().findJob(id);
    if (!sj || !sj->job) {
        if (sj) releaseJob(sj, fn);
        dprintfx(D_ALWAYS, "%s: Job %s not found\n", fn, id.c_str());
        reply(1);
        return;
    }
    // The pointer is good as long as the reference on `sj` is held, so each path below gives that
    // reference back only after its last use of the job.
    Job* job = sj->job;
    if (user.length() > 0 && strcmpx(user.c_str(), job->owner.c_str()) != 0) {
        dprintfx(D_ALWAYS, "DELETE: User %s can not delete job %s\n", user.c_str(), id.c_str());
        reply(2);
        releaseJob(sj, fn);
        return;
    }
    // No step of the job may be running; the references found under the
    // tree's hold are given back after it.
    std::vector<ScheddStep*> found;
    bool running = false;
    {
        ScheddTreeHold h(steps_.trees().globalScheddTreeLock, fn, false);
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st && !running; st = job->getNextJobStep(cur)) {
            ScheddStep* ss = steps_.trees().doFindStep(st->id(), fn);
            // A step without a schedd record cannot block the deletion. The loop ends at the first
            // running step, so `found` may hold only some of the steps.
            if (!ss) continue;
            found.push_back(ss);
            if (ss->step && ss->step->isRunningLike()) {
                dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", fn, id.c_str(),
                         ss->id.c_str(), ss->step->stateName());
                running = true;
            }
        }
    }
    for (ScheddStep* ss : found) ss->rel_stepRef(fn);
    if (running) {
        releaseJob(sj, fn);
        reply(3);
        return;
    }
    steps_.host().clearSpoolDirectory(job, 1);
    if (JobQueue* q = steps_.host().jobQueue()) {
        // The queue sizes serve the trace line alone, so they are read before and after the change
        // only when that trace is on.
        const bool trace = dprintf_flag_is_set(D_JOBQUEUE);
        long long data = 0, file = 0;
        if (trace) {
            dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", id.c_str());
            data = q->dataSize();
            file = q->fileSize();
        }
        // An error is logged and the removal goes on: the job still leaves the trees and the
        // sender is still answered 0.
        if (q->terminate(*job) < 0)
            dprintfx(D_ALWAYS, "%s: Cannot terminate job %s in the job queue, errno = %d.\n", fn, id.c_str(), errno);
        if (trace) {
            const long long data2 = q->dataSize(), file2 = q->fileSize();
            dprintfx(
                D_JOBQUEUE,
                "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by +%lld(%lld)\n",
                fn, id.c_str(), data2 - data, data2, file2 - file, file2);
        }
    }
    // Out of the trees, with the delete event to the registered schedulers.
    steps_.host().deleteJob(job);
    // This may be the last reference, so `job` must not be used below; the reply and the log line
    // use the local `id`.
    releaseJob(sj, fn);
    reply(0);
    dprintfx(D_DAEMON, "%s: Job %s removed\n", fn, id.c_str());
}

// ---- JobIdle (205) ------------------------------------------------------------------------

void SchedulerOrders::jobIdle(TqStream& s) {
    static const char* fn = kIdleTag;
    dprintfx(D_PROGRESS, "IDLE command received.\n");
    tqwire::decode(s);
    string id, user;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "IDLE: Cannot receive stepid from API.\n");
        return;
    }
    if (!s.route(user)) {
        dprintfx(D_ALWAYS, "IDLE: Cannot receive user name from API.\n");
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ JobIdle stepid %s\n", id.c_str());
    dprintfx(D_PROGRESS, "Got IDLE command for step %s.\n", id.c_str());
    std::vector<string> ids;
    int result = 1;
    string at = id;
    const IdList how = stepIds(id, ids, "IDLE", "IDLE_STEP");
    if (how == ID_UNPARSABLE || how == ID_NO_JOB) result = -4;
    for (const string& sid : ids) {
        ScheddStep* ss = steps_.trees().findStep(sid, "jobIdleCommand->findStep");
        if (!ss) {
            dprintfx(D_ALWAYS, "IDLE: Cannot find step %s. Sending Step::STATE_REMOVED to API.\n", sid.c_str());
            steps_.preempt().removedStepNotice(sid.c_str(), nullptr);
            result = -4;
            continue;
        }
        if (!ownerMatches(user, ss->step)) {
            dprintfx(D_ALWAYS, "IDLE: User %s can not idle step %s\n", user.c_str(), sid.c_str());
            ss->rel_stepRef(fn);
            result = -2;
            at = sid;
            break;
        }
        // The state test, the requeue and the queue update share one hold of the lock, so the
        // state cannot change between the test and the requeue.
        ss->Lock(fn);
        ZmStep* st = ss->step;
        if (!st || !idleSet(st->state())) {
            dprintfx(D_PROGRESS, "IDLE: Step %s not vacated, rejected or hold.  Unable to idle.\n", sid.c_str());
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
            result = -3;
            at = sid;
            break;
        }
        steps_.states().requeueStep(ss, Step::IDLE);
        // Cleared before the queue update, so that the stored step no longer names the step that
        // preempted it.
        st->preemptingStepId = "";
        steps_.host().updateJobQueue(st);
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    if (!answer(s, result)) dprintfx(D_ALWAYS, "IDLE: Error sending ack to API for step %s.\n", at.c_str());
}

// ---- JobControlSigCmd (220) ----------------------------------------------------------------

void SchedulerOrders::jobControlSignal(TqStream& s) {
    static const char* fn = kSignalTag;
    tqwire::decode(s);
    string id, user, verifyUser;
    int type = 0, signal = 0, sigFromUser = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from API.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ TERMINATE_JOB from API stepid %s\n", id.c_str());
    const char* failed = nullptr;
    // The chain reads the fields in the order they are sent and stops at the first failure; moving
    // a branch would put values into the wrong variables.
    if (!s.route(user))
        failed = "TERMINATE_STEP: Error receiving user name from API.\n";
    else if (!tqwire::routeInt(s, type))
        failed = "TERMINATE_STEP: Error receiving terminate type from API.\n";
    else if (!s.route(verifyUser))
        failed = "TERMINATE_STEP: Error receiving verify user name from API.\n";
    else if (!tqwire::routeInt(s, signal))
        failed = "TERMINATE_STEP: Error receiving signal from API.\n";
    else if (!tqwire::routeInt(s, sigFromUser))
        failed = "TERMINATE_STEP: Error receiving sig_from_user from API.\n";
    if (failed) {
        dprintfx(D_ALWAYS, "%s", failed);
        answer(s, -1);
        return;
    }
    if (id.length() == 0) {
        dprintfx(D_DAEMON, "TERMINATE_STEP: Step id sent by API was NULL. Sending API -1 ack.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_PROGRESS, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.c_str(),
             StepOrders::terminateTypeName(type));
    std::vector<string> ids;
    const IdList how = stepIds(id, ids, "TERMINATE", "TERMINATE_STEP");
    if (how == ID_UNPARSABLE || how == ID_NO_JOB) {
        answer(s, -2);
        return;
    }
    // One answer per step; a job without steps gets none.
    int result = 1;
    // A null pointer says the sender gave no signal, which keeps that case apart from a signal
    // value of 0.
    int* sig = sigFromUser ? &signal : nullptr;
    for (const string& sid : ids) {
        ScheddStep* ss = steps_.trees().findStep(sid, fn);
        if (!ss) {
            dprintfx(D_PROGRESS, "TERMINATE_STEP: No ScheddStep found for step %s.\n", sid.c_str());
            dprintfx(D_PROGRESS, "TERMINATE_STEP: Assuming step %s already removed.\n", sid.c_str());
            answer(s, -2);
            steps_.preempt().removedStepNotice(sid.c_str(), nullptr);
            result = -2;
            continue;
        }
        // The owner is compared with `verifyUser`, while `user` is the name passed on for the
        // cancel note. A mismatch ends the whole command: -3 is the last answer and the later
        // steps are not touched.
        if (!ownerMatches(verifyUser, ss->step)) {
            dprintfx(D_ALWAYS, "TERMINATE: User %s can not terminate step %s\n", verifyUser.c_str(), sid.c_str());
            ss->rel_stepRef(fn);
            answer(s, -3);
            return;
        }
        ss->Lock(fn);
        if (ss->step) {
            steps_.orders().cancelNote(ss, user.c_str(), true);
            // A plain signal goes to the step's machines as command 219, and without a signal
            // value nothing is sent and the result is -4. An interactive step takes the other
            // branch even for this type.
            if (type == StepOrders::TERMINATE_SIGNAL && !interactive(ss->step)) {
                if (sig)
                    steps_.hierSender().sendCommands(ss, ss->step, 219, sig);
                else {
                    dprintfx(D_PROGRESS, "SIGNAL_STEP: Can not get signal value for step %s.\n", sid.c_str());
                    result = -4;
                }
            } else {
                steps_.orders().terminateActions(ss, type, sig);
            }
        }
        // The lock is given up before the answer is sent, so a slow receiver does not hold up
        // other work on the step.
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
        answer(s, result);
    }
}
