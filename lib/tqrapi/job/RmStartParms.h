// The parameters of an external scheduler's step start (RmJobStepStartCmd):
// the step, the start flag and the resources the scheduler chose for it:
// the machines with their tasks (task id and CPU numbers), the network
// usages and, for a step that takes one machine by name, the assigned
// resource.
#pragma once

#include "tqrapi/job/JobParms.h"

// One task of a machine: its task id and the CPUs it runs on.
class RmAssignedTask : public TqTableRecord<RmAssignedTask, TQ_TYPE_RM_ASSIGNED_TASK> {
public:
    static RmAssignedTask* createNew() { return new RmAssignedTask; }
    static std::span<const TqField<RmAssignedTask>> fieldTable();

    int taskId = 0;
    Vector<int> cpus{0, 5};
};

// One machine: its name, the number of tasks it runs and, when the
// scheduler names them, the task records.
class RmAssignedMachine : public TqTableRecord<RmAssignedMachine, TQ_TYPE_RM_ASSIGNED_MACHINE> {
public:
    ~RmAssignedMachine() override;
    static RmAssignedMachine* createNew() { return new RmAssignedMachine; }
    static std::span<const TqField<RmAssignedMachine>> fieldTable();
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;

    string name;
    int taskCount = 0;
    UiList<RmAssignedTask> tasks; // one reference each
};

// One network usage: the network, its window, the protocol text, whether
// it is exclusive (1) and its mode.
class RmAssignedNetwork : public TqTableRecord<RmAssignedNetwork, TQ_TYPE_RM_ASSIGNED_NETWORK> {
public:
    static RmAssignedNetwork* createNew() { return new RmAssignedNetwork; }
    static std::span<const TqField<RmAssignedNetwork>> fieldTable();

    long long networkId = 0;
    int window = 0;
    string text;
    int exclusive = 0;
    int mode = 0;
};

class RmStartJobStepParms : public CmdParms {
public:
    RmStartJobStepParms() : CmdParms(0) { subType_ = TQ_TYPE_RM_START_JOB_STEP_PARMS; }
    ~RmStartJobStepParms() override;
    static RmStartJobStepParms* createNew() { return new RmStartJobStepParms; }
    static std::span<const TqField<RmStartJobStepParms>> startTable();
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using CmdParms::fetch;
    int insert(TQ_Specification id, Element* e) override;
    // 0 refuses: no step id, no assignment, or counts that do not fit
    // (a task list longer than the machine's task count, a negative count,
    // a machine without a name, more than kMaxEntries of anything).
    int verify_content() override;
    // Drops the assignment (the machines and networks).
    void freeResource();

    static constexpr int kMaxEntries = 4096;

    string stepId;
    int startFlag = 0;
    // Set once an assignment was given (or decoded).
    int hasAssignment = 0;
    UiList<RmAssignedMachine> machines; // one reference each
    UiList<RmAssignedNetwork> networks; // one reference each
    string resourceName;
};

void tq_rm_start_records_init(ContextFactory& f);
