/*
 * Copies the job model into plain C records and releases them again. Building runs top down: the
 * job builder calls the step builder, which calls those for machines, limits and nodes, and nodes
 * lead on to tasks and instances. Release follows the same tree, each function emptying a record
 * while the holder of the pointer frees the block, except for the job record, which frees itself.
 * References taken on the Job and Step while building are given back during release. Blocks and
 * texts are released with std::free, so new must not be used for them.
 */
#include "commands/tqrq/JobRecords.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/frame/CmdFrame.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/text/texthelpers.h"

std::vector<TQQ_STATUS_LINE*> query_status_lines;

namespace {

// Labels handed to get_ref and rel_ref; each spells the function that takes or gives back the
// reference.
constexpr const char* kJobTag = "TQQ_JOB* Create_TQQ_JOB(Job*)";
constexpr const char* kJobFreeTag = "void Free_TQQ_JOB(TQQ_JOB*)";
constexpr const char* kStepTag = "TQQ_STEP* Create_TQQ_STEP(Step*, TQQ_JOB*)";
constexpr const char* kStepFreeTag = "void Free_TQQ_STEP(TQQ_STEP*)";

template <class T>
T* zeroed() {
    // Cleared memory makes fields that a builder does not set null or 0, and the release functions
    // rely on that. No constructor runs, so T has to stay a plain struct.
    void* p = std::calloc(1, sizeof(T));
    if (p == nullptr) OutOfMemory();
    return static_cast<T*>(p);
}

// count + 1 cleared pointers; null for a count below 1.
template <class T>
T** pointerArray(int count) {
    if (count < 1) return nullptr;
    // The extra slot stays null and ends the array. The release loops other than the one for steps
    // walk to that null instead of using the count, so a builder must fill slots from the front
    // without gaps.
    void* p = std::calloc(static_cast<size_t>(count) + 1, sizeof(T*));
    if (p == nullptr) OutOfMemory();
    return static_cast<T**>(p);
}

// An owned copy; null for an empty source.
char* copyOf(const char* text) {
    if (text == nullptr || *text == '\0') return nullptr;
    // Callers treat null as "not given": it lets the owner and host fields fall back to another
    // source.
    char* c = strdupx(text);
    if (c == nullptr) OutOfMemory();
    return c;
}
char* copyOf(const CompactString& s) { return s.empty() ? nullptr : copyOf(s.c_str()); }
char* copyOf(const string& s) { return s.empty() ? nullptr : copyOf(s.c_str()); }
// An owned copy that is never null (the empty text for an empty source).
char* copyAlways(const char* text) {
    // For fields whose readers expect a text, and for literals, which must be copied because
    // release frees the field.
    char* c = strdupx(text ? text : "");
    if (c == nullptr) OutOfMemory();
    return c;
}

void freeText(char*& p) {
    // Takes the pointer by reference and clears it, so releasing the same record twice does no
    // harm; std::free accepts null.
    std::free(p);
    p = nullptr;
}

// The identifier with its last "." and what follows removed.
char* identifierHost(const CompactString& id) {
    if (id.empty()) return nullptr;
    const char* s = id.c_str();
    const char* dot = std::strrchr(s, '.');
    // "hostA.example.12" gives "hostA.example", because only the last dot counts; an identifier
    // without a dot is copied whole.
    if (dot == nullptr) return copyOf(s);
    const size_t n = static_cast<size_t>(dot - s);
    char* c = static_cast<char*>(std::malloc(n + 1));
    if (c == nullptr) OutOfMemory();
    std::memcpy(c, s, n);
    c[n] = '\0';
    return c;
}

// The checkpoint directory with one trailing "/" removed (not from "/").
char* ckptDirectory(const CompactString& dir) {
    char* c = copyOf(dir);
    if (c != nullptr) {
        const size_t n = std::strlen(c);
        // The length test keeps the root directory as "/". Only one slash goes, so "/ckpt//"
        // becomes "/ckpt/".
        if (n > 1 && c[n - 1] == '/') c[n - 1] = '\0';
    }
    return c;
}

// The step's type by its nodes: one node of one instance is serial, more
// make a parallel step.
int stepType(Step* step) {
    if (step->nodes.size() > 1) return 1;
    // A null cursor starts the walk at the first node, which is the only one here since longer
    // lists have already returned. A step without nodes falls through to serial.
    UiList<Node>::cursor_t cur = nullptr;
    if (Node* n = step->nodes.next(cur)) {
        if (n->maxInstances > 1 || n->minInstances > 1) return 1;
    }
    return 0;
}

int stepFlags(Step* step, int type, int jobType, int restart) {
    // One bit is chosen from each group: job type, step type, sharing and restart. The hold bits
    // are added independently.
    int f = jobType == 1 ? TQQ_INTERACTIVE : TQQ_BATCH;
    if (step->flags & Step::FLAG_USER_HOLD) f |= TQQ_USER_HOLD;
    // Three model flags become one system hold, and a moving step gets the move bit too. A moving
    // serial batch step that may restart yields 0x8428408: move hold, restart, shared, batch,
    // serial and system hold. In state 0 or 15 the listing then counts it as held.
    if (step->flags & (Step::FLAG_SYSTEM_HOLD | Step::FLAG_HELD_OTHER | Step::FLAG_MOVING)) f |= TQQ_SYSTEM_HOLD;
    if (step->flags & Step::FLAG_MOVING) f |= TQQ_MOVE_HOLD;
    f |= type == 1 ? TQQ_PARALLEL : type == 2 ? TQQ_PVM : TQQ_SERIAL;
    f |= TQQ_SHARED_0; // the model keeps no node usage: shared
    f |= restart == 0 ? TQQ_NO_RESTART : TQQ_RESTART;
    return f;
}

void freeMachArray(TQQ_MACH**& a) {
    if (a == nullptr) return;
    // Stops at the null end slot, so the count field is not needed. The contents go first, then
    // the block, and the array last.
    for (TQQ_MACH** p = a; *p; ++p) {
        Free_TQQ_MACH(*p);
        std::free(*p);
    }
    std::free(a);
    a = nullptr;
}

void freeCpuArray(TQQ_TASK_CPU**& a) {
    if (a == nullptr) return;
    for (TQQ_TASK_CPU** p = a; *p; ++p) {
        Free_TQQ_TASK_CPU(*p);
        std::free(*p);
    }
    std::free(a);
    a = nullptr;
}

// The CPU usage as text: user and system seconds.
std::string cpuText(const CpuUsage& u) {
    char buf[64];
    // The microseconds are padded to six digits so they read as a fraction: 12 s 5000 us user and
    // 3 s 40 us system give "12.005000+3.000040".
    std::snprintf(buf, sizeof(buf), "%d.%06d+%d.%06d", u.userSec, u.userUsec, u.sysSec, u.sysUsec);
    return buf;
}

} // namespace

TQQ_JOB* Create_TQQ_JOB(Job* job) {
    if (job == nullptr) return nullptr;
    TQQ_JOB* r = zeroed<TQQ_JOB>();
    r->job = job;
    // The record keeps a pointer to the job, so it takes a reference that Free_TQQ_JOB returns.
    job->get_ref(kJobTag);
    r->version = 10;
    r->job_number = job->number;
    r->job_name = copyOf(job->name);
    // The job's identifier names the schedd that queued it.
    r->schedd_host = identifierHost(job->id());
    // Reached when the identifier is empty; the submitting host then stands in for the schedd.
    if (r->schedd_host == nullptr) r->schedd_host = copyOf(job->submitHost);
    r->submit_host = copyOf(job->submitHost);
    r->queue_date = static_cast<int>(job->submitTime);
    // The credential when the answer carries one, else the job's owner.
    if (auto* c = dynamic_cast<Credential*>(job->credential())) {
        // A missing credential, or one of another type, makes the cast null. User and group fall
        // back separately below, so a credential with an empty group still supplies the owner.
        r->owner = copyOf(c->userName);
        r->unix_group = copyOf(c->groupName);
    }
    if (r->owner == nullptr) r->owner = copyOf(job->owner);
    if (r->unix_group == nullptr) r->unix_group = copyOf(job->group);
    r->step_count = job->steps().size();
    if (r->step_count >= 1) {
        // The loop below stops at step_count even if the list yields more, which protects the null
        // end slot; if it yields fewer, the remaining slots stay null.
        r->steps = pointerArray<TQQ_STEP>(r->step_count);
        UiList<Step>::cursor_t cur = nullptr;
        int i = 0;
        for (Step* s = job->getFirstJobStep(cur); s != nullptr && i < r->step_count; s = job->getNextJobStep(cur))
            r->steps[i++] = Create_TQQ_STEP(s, r);
    }
    r->scheduler_id = copyOf(job->schedulerId);
    return r;
}

TQQ_STEP* Create_TQQ_STEP(Step* step, TQQ_JOB* job) {
    if (step == nullptr) return nullptr;
    TQQ_STEP* r = zeroed<TQQ_STEP>();
    r->step = step;
    // Returned by Free_TQQ_STEP, which the listing may call early for a single step it drops.
    step->get_ref(kStepTag);
    r->job_rec = job;
    r->job_number = job ? job->job_number : 0;
    r->step_number = step->number;
    // The step's own job comes first; the job record's is used only when the step has none.
    Job* owner = step->job() ? step->job() : (job ? job->job : nullptr);
    if (owner != nullptr) r->id_host = identifierHost(owner->id());
    r->step_name = copyOf(step->name);
    r->step_type = stepType(step);
    r->job_type = step->jobType == 1 ? 1 : 0;
    r->dispatch_time = static_cast<int>(step->dispatchTime);
    r->extra_time = static_cast<int>(step->startDate);
    r->completion_date = static_cast<int>(step->completionDate);
    r->completion_code = step->exitCode;
    r->state = step->state();

    // Machines, name only.
    const Step::MachineList& ml = step->machineListOrEmpty();
    // A provisional count that sizes the array. Entries without an object are skipped without
    // advancing i, and the count is then lowered to i: three entries with one empty give a count
    // of 2 and no gap.
    r->machine_count = ml.list.size();
    if (r->machine_count >= 1) {
        r->machines = pointerArray<TQQ_MACH>(r->machine_count);
        Step::MachineList::cursor_t cur = nullptr;
        int i = 0;
        while (auto* a = ml.list.next(cur)) {
            if (i >= r->machine_count) break;
            if (a->object == nullptr) continue;
            // With neither step nor node passed, status_name stays null; only the node records
            // carry a status.
            r->machines[i++] = Create_TQQ_MACH(a->object->name.c_str(), nullptr, nullptr);
        }
        r->machine_count = i;
    }

    int restart = 1;
    // A step without variables keeps null texts and null limits, so readers of these fields must
    // allow for null.
    if (StepVars* v = step->stepVarsIfAny()) {
        r->account = copyOf(v->account);
        r->blocking = copyAlways("UNSPECIFIED");
        r->limits = Create_TQQ_LIMITS(v);
        r->class_name = copyOf(v->className);
        r->comment = copyOf(v->comment);
        r->error = copyOf(v->error);
        r->iwd = copyOf(v->iwd);
        r->input = copyOf(v->input);
        r->output = copyOf(v->output);
        r->notification = v->notification;
        r->notify_user = copyOf(v->notifyUser);
        r->restart = v->restart == 1 ? 1 : 0;
        restart = r->restart;
        r->ckpt_dir = ckptDirectory(v->ckptDir);
        r->ckpt_exec_dir = copyOf(v->ckptSubdir);
        // The listing compares this text to decide what Running On shows, so the spelling must
        // match there.
        r->cluster_option = copyAlways(v->isScaleAcross() ? "scale_across" : "none");
        r->ombrigrid_job = (v->flags & TQ_STEPVARS_OMBRIGRID) ? 1 : 0;
        r->ombrigrid_job_id = -1;
        if (v->flags & TQ_STEPVARS_DSTG) r->flags |= TQQ_DSTG_1;
    } else {
        // Without step variables the step is marked as not restartable.
        restart = 0;
    }

    r->node_count = step->nodes.size();
    if (r->node_count >= 1) {
        r->nodes = pointerArray<TQQ_NODE>(r->node_count);
        UiList<Node>::cursor_t cur = nullptr;
        int i = 0;
        while (Node* n = step->nodes.next(cur)) {
            // The guard keeps the end slot null. No entry is skipped here, so the count needs no
            // correction.
            if (i >= r->node_count) break;
            r->nodes[i++] = Create_TQQ_NODE(n, r, step);
        }
    }
    // Added with |= because the data staging bit may already be set above.
    r->flags |= stepFlags(step, r->step_type, r->job_type, restart);
    // An empty text rather than null, since the listing passes it straight to GetStepStatus.
    r->preemption_text = copyAlways("");
    return r;
}

TQQ_NODE* Create_TQQ_NODE(Node* node, TQQ_STEP* step_rec, Step* step) {
    (void)step_rec;
    if (node == nullptr) return nullptr;
    TQQ_NODE* r = zeroed<TQQ_NODE>();
    r->name = copyOf(node->name);
    r->min = node->minInstances;
    r->max = node->maxInstances;
    r->machine_count = node->machines.list.size();
    if (r->machine_count >= 1) {
        r->machines = pointerArray<TQQ_MACH>(r->machine_count);
        decltype(node->machines)::cursor_t cur = nullptr;
        int i = 0;
        while (auto* a = node->machines.list.next(cur)) {
            if (i >= r->machine_count) break;
            if (a->object == nullptr) continue;
            // Passing the step and the node makes the builder look up the machine's status in this
            // step.
            r->machines[i++] = Create_TQQ_MACH(a->object->name.c_str(), step, node);
        }
        // Lowered to the machines really stored, as for the step's own list.
        r->machine_count = i;
    }
    r->task_count = node->tasks.size();
    if (r->task_count >= 1) {
        r->tasks = pointerArray<TQQ_TASK>(r->task_count);
        UiList<Task>::cursor_t cur = nullptr;
        int i = 0;
        while (Task* t = node->tasks.next(cur)) {
            if (i >= r->task_count) break;
            r->tasks[i++] = Create_TQQ_TASK(t, r);
        }
    }
    return r;
}

TQQ_TASK* Create_TQQ_TASK(Task* task, TQQ_NODE* node) {
    (void)node;
    if (task == nullptr) return nullptr;
    TQQ_TASK* r = zeroed<TQQ_TASK>();
    r->master = task->isMaster ? 1 : 0;
    // A task without variables keeps null executable and arguments.
    if (TaskVars* v = task->taskVars_) {
        r->executable = copyOf(v->executable());
        r->arguments = copyOf(v->execArgs);
    }
    r->instance_count = task->instances.size();
    if (r->instance_count >= 1) {
        r->instances = pointerArray<TQQ_TASK_INST>(r->instance_count);
        UiList<TaskInstance>::cursor_t cur = nullptr;
        int i = 0;
        while (TaskInstance* ti = task->instances.next(cur)) {
            if (i >= r->instance_count) break;
            r->instances[i++] = Create_TQQ_TASK_INST(ti, r);
        }
    }
    return r;
}

TQQ_TASK_INST* Create_TQQ_TASK_INST(TaskInstance* inst, TQQ_TASK* task) {
    (void)task;
    if (inst == nullptr) return nullptr;
    TQQ_TASK_INST* r = zeroed<TQQ_TASK_INST>();
    r->task_id = inst->taskId;
    // An instance not yet given a machine name has a null machine, which release checks for.
    if (!inst->machineName.empty()) r->machine = Create_TQQ_MACH(inst->machineName.c_str(), nullptr, nullptr);
    // CPU number 0 is valid, so the test is >= 0; a negative value leaves the count at 0 and the
    // array null. The number is stored as text, for example "3".
    if (inst->cpu >= 0) {
        r->cpu_usage_count = 1;
        r->cpu_usage = pointerArray<TQQ_TASK_CPU>(1);
        r->cpu_usage[0] = zeroed<TQQ_TASK_CPU>();
        r->cpu_usage[0]->cpu_usage = copyAlways(std::to_string(inst->cpu).c_str());
    }
    return r;
}

TQQ_TASK_CPU* Create_TQQ_TASK_CPU(const CpuUsage* usage) {
    if (usage == nullptr) return nullptr;
    TQQ_TASK_CPU* r = zeroed<TQQ_TASK_CPU>();
    r->cpu_usage = copyAlways(cpuText(*usage).c_str());
    return r;
}

TQQ_MACH* Create_TQQ_MACH(const char* name, Step* step, Node* node) {
    if (name == nullptr) return nullptr;
    TQQ_MACH* r = zeroed<TQQ_MACH>();
    r->name = copyAlways(name);
    // The node decides whether status_name is filled; the step is only where the status is looked
    // up. A node without a step therefore gives "IDLE".
    if (node != nullptr) {
        // The machine's status in the step's list, "IDLE" without one.
        const char* status = "IDLE";
        if (step != nullptr) {
            if (Status* st = step->machineStatus(string(name))) status = st->stateName();
        }
        r->status_name = copyAlways(status);
    }
    return r;
}

TQQ_LIMITS* Create_TQQ_LIMITS(StepVars* vars) {
    if (vars == nullptr) return nullptr;
    // The step variables carry no limits: every pair is unlimited (-1).
    TQQ_LIMITS* r = zeroed<TQQ_LIMITS>();
    // Thirteen of the fourteen pairs. The checkpoint pair is int, not int64_t, so it cannot join
    // this array and is set separately.
    int64_t* pairs64[] = {
        &r->cpu_hard,      &r->cpu_soft,      &r->data_hard,       &r->data_soft,       &r->core_hard,  &r->core_soft,
        &r->file_hard,     &r->file_soft,     &r->rss_hard,        &r->rss_soft,        &r->stack_hard, &r->stack_soft,
        &r->step_cpu_hard, &r->step_cpu_soft, &r->wall_clock_hard, &r->wall_clock_soft, &r->as_hard,    &r->as_soft,
        &r->nproc_hard,    &r->nproc_soft,    &r->memlock_hard,    &r->memlock_soft,    &r->locks_hard, &r->locks_soft,
        &r->nofile_hard,   &r->nofile_soft};
    for (int64_t* p : pairs64) *p = -1;
    r->ckpt_hard = r->ckpt_soft = -1;
    return r;
}

TQQ_ADAPTER_REQ* Create_TQQ_ADAPTER_REQ(const void* req) {
    if (req == nullptr) return nullptr;
    TQQ_ADAPTER_REQ* r = zeroed<TQQ_ADAPTER_REQ>();
    // Borrowed, not copied: the caller's object must outlive the record.
    r->adapter_req = req;
    return r;
}

// No switch record is ever built, so its release has nothing to do.
TQQ_SWITCH* Create_TQQ_SWITCH() { return nullptr; }
void Free_TQQ_SWITCH(TQQ_SWITCH*) {}

void Free_TQQ_USAGE(TQQ_USAGE* usage) {
    if (usage) freeText(usage->text);
}

void Free_TQQ_TASK_CPU(TQQ_TASK_CPU* cpu) {
    if (cpu) freeText(cpu->cpu_usage);
}

void Free_TQQ_ADAPTER_REQ(TQQ_ADAPTER_REQ* req) {
    // Only the pointer is cleared, as the record does not own what it points to.
    if (req) req->adapter_req = nullptr;
}

void Free_TQQ_MACH(TQQ_MACH* m) {
    if (m == nullptr) return;
    freeText(m->name);
    freeText(m->status_name);
    freeCpuArray(m->cpu_usage);
    m->cpu_usage_count = 0;
}

void Free_TQQ_TASK_INST(TQQ_TASK_INST* t) {
    if (t == nullptr) return;
    // The machine is a single record, not part of an array, so its block is freed here.
    if (t->machine) {
        Free_TQQ_MACH(t->machine);
        std::free(t->machine);
        t->machine = nullptr;
    }
    freeCpuArray(t->cpu_usage);
    t->cpu_usage_count = 0;
}

void Free_TQQ_TASK(TQQ_TASK* t) {
    if (t == nullptr) return;
    freeText(t->executable);
    freeText(t->arguments);
    freeText(t->resources);
    if (t->instances) {
        // Each task's instances are emptied before their blocks go; the pointer is cleared so that
        // a second call finds nothing.
        for (TQQ_TASK_INST** p = t->instances; *p; ++p) {
            Free_TQQ_TASK_INST(*p);
            std::free(*p);
        }
        std::free(t->instances);
        t->instances = nullptr;
    }
}

void Free_TQQ_NODE(TQQ_NODE* n) {
    if (n == nullptr) return;
    freeText(n->name);
    freeText(n->requirements);
    freeText(n->preferences);
    freeText(n->resources);
    freeMachArray(n->machines);
    if (n->tasks) {
        // Tasks release their own instances, so this walk need only reach one level down.
        for (TQQ_TASK** p = n->tasks; *p; ++p) {
            Free_TQQ_TASK(*p);
            std::free(*p);
        }
        std::free(n->tasks);
        n->tasks = nullptr;
    }
}

void Free_TQQ_STEP(TQQ_STEP* s) {
    if (s == nullptr) return;
    freeMachArray(s->machines);
    if (s->adapter_reqs) {
        for (TQQ_ADAPTER_REQ** p = s->adapter_reqs; *p; ++p) {
            Free_TQQ_ADAPTER_REQ(*p);
            std::free(*p);
        }
        std::free(s->adapter_reqs);
        s->adapter_reqs = nullptr;
    }
    if (s->nodes) {
        for (TQQ_NODE** p = s->nodes; *p; ++p) {
            Free_TQQ_NODE(*p);
            std::free(*p);
        }
        std::free(s->nodes);
        s->nodes = nullptr;
    }
    // The limits hold plain numbers, so freeing the block is enough.
    std::free(s->limits);
    s->limits = nullptr;
    // The list holds addresses of the fields, so freeText clears the fields themselves. Texts the
    // builder leaves unset are null and cost nothing; a new text field must be added here or it
    // leaks.
    for (char** t : {&s->id_host,      &s->step_name,     &s->dependency,      &s->dstg_dependency, &s->task_geometry,
                     &s->account,      &s->blocking,      &s->class_name,      &s->comment,         &s->error,
                     &s->iwd,          &s->shell,         &s->group,           &s->input,           &s->output,
                     &s->notify_user,  &s->ckpt_dir,      &s->ckpt_file,       &s->ckpt_exec_dir,   &s->rset,
                     &s->mcm_affinity, &s->task_affinity, &s->preemption_text, &s->virtual_ip,      &s->cluster_option})
        freeText(*t);
    // Given back last, after everything built from the step. job_rec is left alone because the job
    // record owns this step.
    if (s->step) {
        s->step->rel_ref(kStepFreeTag);
        s->step = nullptr;
    }
}

void Free_TQQ_JOB(TQQ_JOB* j) {
    if (j == nullptr) return;
    // Walked by count, not to the first null: a slot emptied by the listing would otherwise end
    // the loop early and leak the steps behind it.
    if (j->steps) {
        // A slot may be empty: the listing takes out steps it cannot name.
        for (int i = 0; i < j->step_count; ++i) {
            if (j->steps[i] == nullptr) continue;
            Free_TQQ_STEP(j->steps[i]);
            std::free(j->steps[i]);
        }
        std::free(j->steps);
        j->steps = nullptr;
    }
    for (char** t : {&j->job_name, &j->schedd_host, &j->submit_host, &j->owner, &j->unix_group, &j->scheduler_id})
        freeText(*t);
    // The steps have returned their own references by now, so the job is let go after them.
    if (j->job) {
        j->job->rel_ref(kJobFreeTag);
        j->job = nullptr;
    }
    // The caller's pointer is dangling from here on and must not be used or freed again.
    std::free(j);
}

void free_query_status_lines() {
    for (TQQ_STATUS_LINE* l : query_status_lines) {
        if (l == nullptr) continue;
        std::free(l->text);
        std::free(l);
    }
    // Emptied so that no freed row can be printed or freed again by a later run.
    query_status_lines.clear();
}
