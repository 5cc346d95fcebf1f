// The parts of a step: its variables, its nodes with their tasks and task
// instances, and the task variables.
#pragma once

#include "tqrapi/containers/AttributedList.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/Status.h"

// Flag bits of the step variables.
constexpr int TQ_STEPVARS_SCALE_ACROSS = 0x200;
constexpr int TQ_STEPVARS_OMBRIGRID = 0x100;
constexpr int TQ_STEPVARS_DSTG = 0x2000;

class StepVars : public TqTableRecord<StepVars, TQ_TYPE_STEP_VARS> {
public:
    static StepVars* createNew() { return new StepVars; }
    static std::span<const TqField<StepVars>> fieldTable();
    // The checkpoint fields, written only when not at their defaults.
    static std::span<const TqField<StepVars>> checkpointTable();
    // The table's fields are read straight into their members.
    int decode(TQ_Specification id, TqStream& s) override {
        int rc = tq_decode_field<StepVars>(*this, fieldTable(), static_cast<int>(id), s, *this);
        if (rc < 0) rc = tq_decode_field<StepVars>(*this, checkpointTable(), static_cast<int>(id), s, *this);
        return rc >= 0 ? rc : Context::decode(id, s);
    }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using Context::fetch;
    int insert(TQ_Specification id, Element* e) override;

    bool isScaleAcross() const { return (flags & TQ_STEPVARS_SCALE_ACROSS) != 0; }

    int flags = 0;
    int notification = 0;
    CompactString notifyUser;
    CompactString className;
    CompactString account;
    CompactString comment;
    CompactString iwd;
    CompactString ckptDir;
    CompactString ckptSubdir;
    CompactString environment;
    CompactString input;
    CompactString output;
    CompactString error;
    int restart = 1;
    // The program the schedd runs as the owner at the step's reported
    // states, and the argument text it passes it.
    CompactString tracker;
    CompactString trackerArg;
    // The job command file's requirements text as written (the central
    // manager reads a blank-separated list of machine names from it).
    CompactString requirements;
    // The wall-clock limits in seconds, now and as first given (-1: none);
    // a modify command extends them.
    long long wallClockHard = -1;
    long long wallClockSoft = -1;
    long long wallClockOrigHard = -1;
    long long wallClockOrigSoft = -1;
    // The cluster option a modify command gave ("scale_across" ...).
    CompactString clusterOption;
    // What a modify command asks of the step's placement, kept for the
    // central manager: a size, a shape of three dimensions, or a name (one
    // of the three at a time), and an option.
    int sizeRequest = 0;
    Vector<int> shapeRequest{0, 3};
    int option = 0;
    CompactString nameRequest;
    // Checkpointing: 2 off, 3 at the owner's order ("yes"), 5 also at
    // intervals ("interval").  The directory the checkpointed program runs
    // from (empty: its executable's own) and where that came from (2: taken
    // from the executable's directory).  The step's flag word as the schedd
    // that moved the job saved it.
    int checkpoint = 2;
    CompactString ckptExecuteDir;
    int ckptExecuteDirSource = 0;
    int savedFlags = 0;
};

// A resource requirement of a task or a node: the resource's name, the
// amount (unsigned) and its level index.
class TqResourceReq : public TqTableRecord<TqResourceReq, TQ_TYPE_RESOURCE_REQ> {
public:
    static TqResourceReq* createNew() { return new TqResourceReq; }
    static std::span<const TqField<TqResourceReq>> fieldTable();
    void set_mpl_id(int level) { this->level = level; }

    CompactString name;
    long long amount = 0; // travels as a hyper; never negative
    int level = 0;
};

// The requirement named `name` (compared without regard to case), or null.
TqResourceReq* findResourceReq(UiList<TqResourceReq>& list, const char* name);
// Adds a requirement of `name` and `amount` (the list takes the reference).
void addResourceReq(UiList<TqResourceReq>& list, const char* name, unsigned long long amount);

class TaskVars : public TqTableRecord<TaskVars, TQ_TYPE_TASK_VARS> {
public:
    TaskVars() = default;
    // A copy with a fresh record part (own locks, count 0).
    TaskVars(TaskVars& other);
    static TaskVars* createNew() { return new TaskVars; }
    static std::span<const TqField<TaskVars>> fieldTable();
    int insert(TQ_Specification id, Element* e) override;

    // Set the executable paths and the base name and directory derived from each.
    void executable(const string& path);
    void taskExecutable(const string& path);
    const CompactString& executable() const { return exec_; }
    const CompactString& taskExecutable() const { return taskExec_; }

    CompactString exec_;        // executable
    CompactString execArgs;     // its arguments
    CompactString taskExec_;    // task executable
    CompactString taskExecArgs; // its arguments
    CompactString execName;     // base name of the executable
    CompactString execDir;      // its directory
    CompactString taskExecName; // base name of the task executable
    CompactString taskExecDir;  // its directory
    int execSize = 0;
    int taskExecSize = 0;
    int flags = 0;
};

class TaskInstance : public TqTableRecord<TaskInstance, TQ_TYPE_TASK_INSTANCE> {
public:
    static TaskInstance* createNew() { return new TaskInstance; }
    static std::span<const TqField<TaskInstance>> fieldTable();

    // The CPU numbers travel only where the instance has some.
    int encode(TqStream& s) override;
    int insert(TQ_Specification id, Element* e) override;
    static std::span<const TqField<TaskInstance>> cpuTable();

    int index = 0;
    int taskId = 0;
    CompactString machineName;
    int cpu = -1;
    // The CPUs an external scheduler assigned the instance (cpu: the first).
    Vector<int> cpus{0, 5};
};

class Task : public TqTableRecord<Task, TQ_TYPE_TASK> {
public:
    Task() = default;
    ~Task() override;
    static Task* createNew() { return new Task; }
    static std::span<const TqField<Task>> fieldTable();
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;

    TaskVars* taskVars();               // made on first need
    void addInstance(TaskInstance* ti); // takes a reference
    void addResourceReq(const char* name, unsigned long long amount) { ::addResourceReq(resourceReqs, name, amount); }

    int taskId = 0;
    CompactString name;
    int numInstances = 1;
    int isMaster = 0;
    TaskVars* taskVars_ = nullptr;
    UiList<TaskInstance> instances;
    UiList<TqResourceReq> resourceReqs; // one reference each
};

// The usage of one machine by a node: how many instances run there.
class NodeMachineUsage : public TqTableRecord<NodeMachineUsage, TQ_TYPE_NODE_MACHINE_USAGE> {
public:
    static NodeMachineUsage* createNew() { return new NodeMachineUsage; }
    static std::span<const TqField<NodeMachineUsage>> fieldTable();
    int count = 0;
};

class Node : public TqTableRecord<Node, TQ_TYPE_NODE> {
public:
    Node() = default;
    ~Node() override;
    static Node* createNew() { return new Node; }
    static std::span<const TqField<Node>> fieldTable();
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;

    void addTask(Task* t); // takes a reference
    // Initiators per instance; `which` 0 answers the node's count.
    int initiatorCount(int which) const { return which == 0 ? initiators : initiators; }
    // Assigns `count` instances of the node to a machine (adds to an existing one).
    void addMachine(const string& machine, int count);

    int index = 0;
    CompactString name;
    int minInstances = 1;
    int maxInstances = 1;
    int initiators = 1;
    UiList<Task> tasks;
    AttributedList<StepMachine, NodeMachineUsage> machines;
    UiList<TqResourceReq> resourceReqs; // one reference each
};

// One network usage of a step, as an external scheduler assigned it: the
// network, its window, whether the usage is exclusive (exclusive 1, shared
// 0) or shared (the reverse), the instances, the protocol text, the
// usage's index among the step's usages and the mode (0, 1 or 2).
class TqNetworkUsage : public TqTableRecord<TqNetworkUsage, TQ_TYPE_NETWORK_USAGE> {
public:
    static TqNetworkUsage* createNew() { return new TqNetworkUsage; }
    static std::span<const TqField<TqNetworkUsage>> fieldTable();

    long long networkId = 0;
    int window = 0;
    int exclusive = 0;
    int instances = 0;
    string protocol;
    int index = 0;
    int shared = 0;
    int mode = 0;
};
