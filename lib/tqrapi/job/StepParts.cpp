/*
 * Encodes, decodes, fetches and inserts the parts of a job step. Static tables tie a field's id to
 * its member and to the routes it is marked for, and the tq_ helpers work from those tables, so
 * plain fields need no code of their own. Records with optional fields or nested records write
 * their main table first and the extras after it; decode picks out the ids of nested records and
 * passes other ids to Context::decode. A node holds its tasks, and a task its instances and
 * variables, by counted references that the destructors give back.
 */
#include "tqrapi/job/StepParts.h"

#include <strings.h>
#include "tqrapi/log/dprintf.h"

// Written only when they differ from their defaults, so that a step
// without them keeps the form it had before they existed.
std::span<const TqField<StepVars>> StepVars::checkpointTable() {
    // StepVars::encode pairs these rows by position with its list of tests, so a new or moved row
    // needs the same change there.
    static const TqField<StepVars> t[] = {
        {TQS_StepVarsCheckpoint, RC_ALL, &StepVars::checkpoint},
        {TQS_StepVarsCkptExecuteDir, RC_ALL, &StepVars::ckptExecuteDir},
        {TQS_StepVarsCkptExecuteDirSource, RC_ALL, &StepVars::ckptExecuteDirSource},
        {TQS_StepVarsSavedFlags, RC_ALL, &StepVars::savedFlags},
    };
    return t;
}

int StepVars::encode(TqStream& s) {
    if (!tq_encode_fields<StepVars>(*this, fieldTable(), s)) return 0;
    // One test per row of checkpointTable, in row order. The values compared with are the member
    // initialisers in the class: a default changed there must change here too, or a field left out
    // would be read back as a different value.
    const bool given[] = {checkpoint != 2, !ckptExecuteDir.empty(), ckptExecuteDirSource != 0, savedFlags != 0};
    auto t = checkpointTable();
    // A subspan of one row lets each field be written alone. With only savedFlags set, the first
    // three rows are skipped and the fourth goes out by itself.
    for (size_t i = 0; i < t.size(); ++i)
        if (given[i] && !tq_encode_fields<StepVars>(*this, t.subspan(i, 1), s)) return 0;
    return 1;
}

Element* StepVars::fetch(TQ_Specification id) {
    // A null from the main table sends the lookup on to the checkpoint table, whose answer is
    // final. Defaults are not tested here, unlike in encode.
    if (Element* e = tq_fetch_field<StepVars>(*this, fieldTable(), id)) return e;
    return tq_fetch_field<StepVars>(*this, checkpointTable(), id);
}

int StepVars::insert(TQ_Specification id, Element* e) {
    // The checkpoint ids are absent from fieldTable, so they are tried here first; the base insert
    // decides the result for the rest.
    if (tq_insert_field<StepVars>(*this, checkpointTable(), id, e)) return 1;
    return TqTableRecord::insert(id, e);
}

std::span<const TqField<StepVars>> StepVars::fieldTable() {
    // The table is static because the returned span only points at it and must stay valid after
    // the call. The middle column limits the routes a field is marked for, so a new row needs a
    // deliberate choice there and not just a copied RC_ALL.
    static const TqField<StepVars> t[] = {
        {TQS_StepVarsFlags, RC_ALL, &StepVars::flags},
        {TQS_StepVarsNotification, RC_ALL, &StepVars::notification},
        {TQS_StepVarsNotifyUser, RC_ALL, &StepVars::notifyUser},
        {TQS_StepVarsClass, RC_ALL, &StepVars::className},
        {TQS_StepVarsAccount, RC_ALL, &StepVars::account},
        {TQS_StepVarsComment, RC_STORED | RC_QUERY, &StepVars::comment},
        {TQS_StepVarsIwd, RC_STORED | RC_QUERY, &StepVars::iwd},
        {TQS_StepVarsCkptDir, RC_STORED, &StepVars::ckptDir},
        {TQS_StepVarsCkptSubdir, RC_STORED, &StepVars::ckptSubdir},
        // The environment may carry secrets: it never goes into query answers.
        {TQS_StepVarsEnvironment, RC_QUEUE | RC_OTHER, &StepVars::environment},
        {TQS_StepVarsInput, RC_STORED | RC_QUERY, &StepVars::input},
        {TQS_StepVarsOutput, RC_STORED | RC_QUERY, &StepVars::output},
        {TQS_StepVarsError, RC_STORED | RC_QUERY, &StepVars::error},
        {TQS_StepVarsRestart, RC_ALL, &StepVars::restart},
        {TQS_StepVarsTracker, RC_STORED | RC_QUERY, &StepVars::tracker},
        {TQS_StepVarsTrackerArg, RC_STORED | RC_QUERY, &StepVars::trackerArg},
        {TQS_StepVarsRequirements, RC_QUEUE | RC_CM | RC_OTHER, &StepVars::requirements},
        {TQS_StepVarsWallClockHard, RC_ALL, &StepVars::wallClockHard},
        {TQS_StepVarsWallClockSoft, RC_ALL, &StepVars::wallClockSoft},
        {TQS_StepVarsWallClockOrigHard, RC_ALL, &StepVars::wallClockOrigHard},
        {TQS_StepVarsWallClockOrigSoft, RC_ALL, &StepVars::wallClockOrigSoft},
        {TQS_StepVarsClusterOption, RC_ALL, &StepVars::clusterOption},
        {TQS_StepVarsSizeRequest, RC_ALL, &StepVars::sizeRequest},
        {TQS_StepVarsShapeRequest, RC_ALL, &StepVars::shapeRequest},
        {TQS_StepVarsOption, RC_ALL, &StepVars::option},
        {TQS_StepVarsNameRequest, RC_ALL, &StepVars::nameRequest},
    };
    return t;
}

// ---- TaskVars ---------------------------------------------------------------

TaskVars::TaskVars(TaskVars& other)
    : TqTableRecord<TaskVars, TQ_TYPE_TASK_VARS>(),
      execArgs(other.execArgs),
      taskExecArgs(other.taskExecArgs),
      execSize(other.execSize),
      taskExecSize(other.taskExecSize),
      flags(other.flags) {
    // The paths go through the setters and not the initialiser list, because the setters also
    // derive the base names and directories. Copying exec_ and taskExec_ alone would leave those
    // four members empty.
    executable(other.exec_);
    taskExecutable(other.taskExec_);
}

std::span<const TqField<TaskVars>> TaskVars::fieldTable() {
    static const TqField<TaskVars> t[] = {
        {TQS_TaskVarsExecutable, RC_ALL, &TaskVars::exec_},
        {TQS_TaskVarsExecArgs, RC_STORED | RC_CM, &TaskVars::execArgs},
        {TQS_TaskVarsTaskExecutable, RC_ALL, &TaskVars::taskExec_},
        {TQS_TaskVarsTaskExecArgs, RC_STORED | RC_CM, &TaskVars::taskExecArgs},
        {TQS_TaskVarsExecSize, RC_ALL, &TaskVars::execSize},
        {TQS_TaskVarsTaskExecSize, RC_ALL, &TaskVars::taskExecSize},
        {TQS_TaskVarsFlags, RC_ALL, &TaskVars::flags},
    };
    return t;
}

namespace {
// Splits at the last slash: "/usr/bin/prog" gives base "prog" and directory "/usr/bin". Without a
// slash the whole path is the base and the directory is empty; a path ending in a slash gives an
// empty base.
void splitPath(const string& path, CompactString& base, CompactString& dir) {
    int slash = path.rfind('/');
    if (slash < 0) {
        base = path;
        dir = "";
    } else {
        base = path.substr(slash + 1);
        // For "/prog" the slash is at 0 and the part before it is empty, which would look like a
        // path with no directory, so the root is named explicitly.
        dir = slash == 0 ? string("/") : path.substr(0, slash);
    }
}
} // namespace

// Keeps exec_, execName and execDir in step. Code that assigns exec_ directly leaves the other two
// describing the old path.
void TaskVars::executable(const string& path) {
    exec_ = path;
    splitPath(path, execName, execDir);
}

void TaskVars::taskExecutable(const string& path) {
    taskExec_ = path;
    splitPath(path, taskExecName, taskExecDir);
}

int TaskVars::insert(TQ_Specification id, Element* e) {
    // The base insert knows only the table's members, so the names derived from a path are worked
    // out again afterwards. This happens whatever rc is; after a failed insert it derives them
    // from the path then held.
    int rc = TqTableRecord::insert(id, e);
    // The temporary string keeps the argument separate from exec_, which the setter assigns before
    // it splits the path.
    if (id == TQS_TaskVarsExecutable) executable(string(exec_));
    if (id == TQS_TaskVarsTaskExecutable) taskExecutable(string(taskExec_));
    return rc;
}

// ---- TaskInstance, Task -----------------------------------------------------

std::span<const TqField<TaskInstance>> TaskInstance::fieldTable() {
    static const TqField<TaskInstance> t[] = {
        {TQS_TaskInstanceIndex, RC_ALL, &TaskInstance::index},
        {TQS_TaskInstanceTaskId, RC_ALL, &TaskInstance::taskId},
        {TQS_TaskInstanceMachine, RC_ALL, &TaskInstance::machineName},
        {TQS_TaskInstanceCpu, RC_ALL, &TaskInstance::cpu},
    };
    return t;
}

std::span<const TqField<TaskInstance>> TaskInstance::cpuTable() {
    // Kept apart from fieldTable so that encode can leave the CPU list out as a whole.
    static const TqField<TaskInstance> t[] = {
        {TQS_TaskInstanceCpus, RC_ALL, &TaskInstance::cpus},
    };
    return t;
}

int TaskInstance::encode(TqStream& s) {
    if (!tq_encode_fields<TaskInstance>(*this, fieldTable(), s)) return 0;
    // An instance without CPUs is complete after its main fields and counts as a success.
    return cpus.size() == 0 || tq_encode_fields<TaskInstance>(*this, cpuTable(), s);
}

int TaskInstance::insert(TQ_Specification id, Element* e) {
    // The CPU list has its own table, so its id must be tried here before the base insert gets the
    // others.
    if (tq_insert_field<TaskInstance>(*this, cpuTable(), id, e)) return 1;
    return TqTableRecord::insert(id, e);
}

std::span<const TqField<TqNetworkUsage>> TqNetworkUsage::fieldTable() {
    static const TqField<TqNetworkUsage> t[] = {
        {TQS_NetUsageId, RC_ALL, &TqNetworkUsage::networkId},
        {TQS_NetUsageWindow, RC_ALL, &TqNetworkUsage::window},
        {TQS_NetUsageExclusive, RC_ALL, &TqNetworkUsage::exclusive},
        {TQS_NetUsageInstances, RC_ALL, &TqNetworkUsage::instances},
        {TQS_NetUsageProtocol, RC_ALL, &TqNetworkUsage::protocol},
        {TQS_NetUsageIndex, RC_ALL, &TqNetworkUsage::index},
        {TQS_NetUsageShared, RC_ALL, &TqNetworkUsage::shared},
        {TQS_NetUsageMode, RC_ALL, &TqNetworkUsage::mode},
    };
    return t;
}

// ---- TqResourceReq --------------------------------------------------------

std::span<const TqField<TqResourceReq>> TqResourceReq::fieldTable() {
    static const TqField<TqResourceReq> t[] = {
        {TQS_ResReqName, RC_ALL, &TqResourceReq::name},
        {TQS_ResReqAmount, RC_ALL, &TqResourceReq::amount},
        {TQS_ResReqLevel, RC_ALL, &TqResourceReq::level},
    };
    return t;
}

TqResourceReq* findResourceReq(UiList<TqResourceReq>& list, const char* name) {
    // A null cursor starts at the head of the list, so with duplicate names the first entry wins.
    // The caller gets no reference of its own on the result.
    UiList<TqResourceReq>::cursor_t cur = nullptr;
    while (TqResourceReq* r = list.next(cur))
        if (strcasecmp(r->name.c_str(), name) == 0) return r;
    return nullptr;
}

void addResourceReq(UiList<TqResourceReq>& list, const char* name, unsigned long long amount) {
    // No search is made for an entry of the same name: adding a name twice leaves two entries, and
    // findResourceReq returns the earlier one.
    auto* r = TqResourceReq::createNew();
    // This is the list's reference, given back by tq_release_list in the destructor or decode of
    // the owning task or node.
    r->get_ref(TQ_FUNC);
    r->name = name;
    // Amounts above the signed maximum are held at it. 0x8000000000000000 becomes
    // 0x7fffffffffffffff, where a plain cast would give a negative amount.
    r->amount = static_cast<long long>(amount > 0x7fffffffffffffffULL ? 0x7fffffffffffffffULL : amount);
    list.insert_last(r);
}

Task::~Task() {
    // Gives back the references taken by addInstance, addResourceReq and taskVars(). An object
    // that someone else still references outlives the task.
    tq_release_list(instances, TQ_FUNC);
    tq_release_list(resourceReqs, TQ_FUNC);
    if (taskVars_) taskVars_->rel_ref(TQ_FUNC);
}

std::span<const TqField<Task>> Task::fieldTable() {
    // Holds only the plain fields; the variables, requirements and instances are nested records
    // that encode and decode handle by their own ids.
    static const TqField<Task> t[] = {
        {TQS_TaskId, RC_ALL, &Task::taskId},
        {TQS_TaskName, RC_ALL, &Task::name},
        {TQS_TaskNumInstances, RC_ALL, &Task::numInstances},
        {TQS_TaskIsMaster, RC_ALL, &Task::isMaster},
    };
    return t;
}

TaskVars* Task::taskVars() {
    // The task keeps one reference on the record and the caller gets a borrowed pointer. Calling
    // this just to look has an effect: from then on encode sends a variables record.
    if (!taskVars_) {
        taskVars_ = new TaskVars;
        taskVars_->get_ref(TQ_FUNC);
    }
    return taskVars_;
}

void Task::addInstance(TaskInstance* ti) {
    if (!ti) return;
    // The list takes its own reference, so a caller that holds one must still release it.
    ti->get_ref(TQ_FUNC);
    instances.insert_last(ti);
}

int Task::encode(TqStream& s) {
    if (!tq_encode_fields<Task>(*this, fieldTable(), s)) return 0;
    // Tests the member and not taskVars(), which would create an empty record just to send it.
    if (taskVars_ && !tq_encode_record(s, TQS_TaskVarsRecord, taskVars_)) return 0;
    // Only a task that has requirements sends the list.
    if (resourceReqs.size() > 0 && !tq_encode_record_list(s, TQS_TaskResourceReqs, resourceReqs)) return 0;
    // Unlike the requirements, the instance list is sent even when it is empty.
    return tq_encode_record_list(s, TQS_TaskInstances, instances);
}

int Task::decode(TQ_Specification id, TqStream& s) {
    switch (static_cast<int>(id)) {
        case TQS_TaskVarsRecord: return tq_decode_record(s, taskVars_, TaskVars::createNew);
        case TQS_TaskInstances:
            // The old entries are released first, so decoding into a task that already has
            // instances replaces them and does not append to them.
            tq_release_list(instances, TQ_METHOD);
            return tq_decode_record_list(s, instances, TaskInstance::createNew);
        case TQS_TaskResourceReqs:
            tq_release_list(resourceReqs, TQ_METHOD);
            return tq_decode_record_list(s, resourceReqs, TqResourceReq::createNew);
        default: return Context::decode(id, s);
    }
}

// ---- Node -------------------------------------------------------------------

std::span<const TqField<NodeMachineUsage>> NodeMachineUsage::fieldTable() {
    static const TqField<NodeMachineUsage> t[] = {
        {TQS_NodeMachineUsageCount, RC_ALL, &NodeMachineUsage::count},
    };
    return t;
}

Node::~Node() {
    // Drops the references that addTask and the decoded lists left with this node.
    tq_release_list(tasks, "Node::~Node()");
    tq_release_list(resourceReqs, "Node::~Node()");
}

std::span<const TqField<Node>> Node::fieldTable() {
    static const TqField<Node> t[] = {
        {TQS_NodeIndex, RC_ALL, &Node::index},
        {TQS_NodeName, RC_ALL, &Node::name},
        {TQS_NodeMinInstances, RC_ALL, &Node::minInstances},
        {TQS_NodeMaxInstances, RC_ALL, &Node::maxInstances},
        {TQS_NodeInitiatorCount, RC_ALL, &Node::initiators},
    };
    return t;
}

void Node::addTask(Task* t) {
    if (!t) return;
    t->get_ref(TQ_FUNC);
    tasks.insert_last(t);
}

// Keeps one entry per machine name. Adding "a" with 2 and then "a" with 3 leaves a single entry
// with count 5.
void Node::addMachine(const string& machine, int count) {
    decltype(machines)::cursor_t cur = nullptr;
    while (auto* a = machines.list.next(cur)) {
        if (a->object && a->object->name == machine) {
            // An entry without a usage attribute still counts as found: its count is not recorded,
            // but no second entry is made for the machine.
            if (a->attribute) a->attribute->count += count;
            return;
        }
    }
    auto* m = new StepMachine(machine);
    auto* a = new decltype(machines)::AttributedAssociation(*m);
    // The association supplies the usage attribute, which is filled in before the entry joins the
    // list.
    a->attribute->count = count;
    machines.list.insert_last(a);
}

int Node::encode(TqStream& s) {
    if (!tq_encode_fields<Node>(*this, fieldTable(), s)) return 0;
    if (!tq_encode_record_list(s, TQS_NodeTasks, tasks)) return 0;
    if (resourceReqs.size() > 0 && !tq_encode_record_list(s, TQS_NodeResourceReqs, resourceReqs)) return 0;
    // Which machines the node uses is sent only on stored and central manager routes. Elsewhere
    // the record ends here, and that is a success, not an error.
    if (!(tq_route_class(s) & (RC_STORED | RC_CM))) return 1;
    return tq_encode_record(s, TQS_NodeMachines, &machines);
}

int Node::decode(TQ_Specification id, TqStream& s) {
    switch (static_cast<int>(id)) {
        case TQS_NodeTasks: tq_release_list(tasks, TQ_METHOD); return tq_decode_record_list(s, tasks, Task::createNew);
        case TQS_NodeResourceReqs:
            tq_release_list(resourceReqs, TQ_METHOD);
            return tq_decode_record_list(s, resourceReqs, TqResourceReq::createNew);
        case TQS_NodeMachines: {
            // The machine list is a member and not a pointer, so it is read in place, with no
            // record to create or release.
            return tq_decode_into(s, machines);
        }
        default: return Context::decode(id, s);
    }
}
