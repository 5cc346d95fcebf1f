// Job steps.
//
// JobStep is the node of a job's step graph (its variables and successors);
// Step is the runnable step with its state, machines, nodes and usage.
// Daemons that keep their own step class install its maker in
// Step::_allocFcn; every step the library builds (decoding, queue scans)
// comes from there.
#pragma once

#include <atomic>

#include "tqrapi/containers/AttributedList.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/job/Usage.h"
#include "tqrapi/record/WordLock.h"

class Job;
class JobQueue;
class Step;

class JobStep : public Context {
public:
    JobStep() = default;
    ~JobStep() override;
    int sub_type() const override { return TQ_TYPE_STEP; }

    StepVars& stepVars(); // made on first need
    StepVars* stepVarsIfAny() const { return stepVars_; }
    void stepVars(StepVars* v); // takes a reference, drops the old one

    void addSucc(Step* s) { successors.insert_last(s); }
    void removeSucc(Step* s) { successors.delete_elem(s); }

    Element* fetch(TQ_Specification id) override;
    using Context::fetch;

    int number = 0; // first: it fills the record's 4 bytes of padding
    CompactString name;
    UiList<Step> successors;

protected:
    StepVars* stepVars_ = nullptr;
};

class Step : public JobStep {
public:
    // Step states.
    enum state_code : int {
        IDLE = 0,
        PENDING = 1,
        STARTING = 2,
        RUNNING = 3,
        COMPLETE_PENDING = 4,
        REJECT_PENDING = 5,
        REMOVE_PENDING = 6,
        VACATE_PENDING = 7,
        COMPLETED = 8,
        REJECTED = 9,
        REMOVED = 10,
        VACATED = 11,
        CANCELED = 12,
        NOT_RUN = 13,
        TERMINATED = 14,
        IDLE2 = 15,
        SUBMISSION_ERR = 16,
        HOLD = 17,
        DEFERRED = 18,
        NOT_QUEUED = 19,
        PREEMPTED = 20,
        PREEMPT_PENDING = 21,
        RESUME_PENDING = 22,
        UNKNOWN = 23,
    };

    // Flag bits of the step's own flag word.
    // The step's credential goes to its starters only once a credential
    // proxy runs for it (set at the start by the cluster's settings).
    static constexpr int FLAG_CREDENTIAL_PROXY = 0x1;
    static constexpr int FLAG_MOVING = 0x2;
    static constexpr int FLAG_SYSTEM_HOLD = 0x8;
    static constexpr int FLAG_USER_HOLD = 0x10;
    static constexpr int FLAG_READ_BACK = 0x20;
    static constexpr int FLAG_HELD_OTHER = 0x8000;
    static constexpr int FLAG_SA_WAIT = 0x40000;
    static constexpr int FLAG_SETTING_CHANGED = 0x200000;

    using AllocFcn = Step* (*)();
    static AllocFcn _allocFcn;
    static Step* defaultAlloc() { return new Step; }
    static Step* allocate() { return _allocFcn ? _allocFcn() : defaultAlloc(); }

    Step();
    ~Step() override;

    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    Element* fetch(const char* name) override { return JobStep::fetch(name); }
    int insert(TQ_Specification id, Element* e) override;
    // A step in a list's fast path travels in its plain form (the list has
    // sent its sub-type), so the route word picks its fields as it does there.
    int routeFastPath(TqStream& s) override { return route_items(s); }

    int get_ref(const char* tag) override;
    int rel_ref(const char* tag) override;

    // The step lock; no lock is taken on a history-file stream.
    void contextLock(TqStream* s) override;
    void contextReadLock(TqStream* s) override;
    void contextUnLock(TqStream* s) override;
    // The same for a step that may be missing: no step only leaves a trace.
    static void contextLock(Step* step, TqStream* s);
    static void contextReadLock(Step* step, TqStream* s);
    static void contextUnLock(Step* step, TqStream* s);

    // The step as the only job step of itself.
    Step* getFirstJobStep(UiLink<JobStep>*&) { return this; }
    Step* getNextJobStep(UiLink<JobStep>*&) { return nullptr; }
    int size() const { return 1; }

    int addToQueue(JobQueue& q);
    int getFromQueue(JobQueue& q);

    const string& getMessages(string& out);
    void clearMessages();
    void messages(const string& text);

    // "<job id>.<step number>"; the number alone while no job is set.
    string id() const;
    Job* job() const { return job_; }
    void setJob(Job* j) { job_ = j; } // the job holds the step, not the reverse

    int state() const { return state_; }
    // Sets the state, keeping the previous one and the time of the change.
    void state(int s, time_t when);
    const char* stateName() const { return stateName(state_); }
    static const char* stateName(int s);
    // Pending, Starting, Running, the pending end states and the preempt states.
    bool isRunningLike() const;
    bool isTerminated() const;
    bool isHeld() const { return (flags & (FLAG_MOVING | FLAG_SYSTEM_HOLD | FLAG_USER_HOLD | FLAG_HELD_OTHER)) != 0; }

    // Machines of the step, each with its Status.
    // (The list is made on first need: most queued steps have no machines.)
    using MachineList = AttributedList<StepMachine, Status>;
    MachineList& machineList();
    // The list for reading: an empty one while none was made (nothing is made).
    const MachineList& machineListOrEmpty() const;
    // Adds a machine with a new Status (or answers the one it has).
    Status* addMachine(const string& machine);
    Status* machineStatus(const string& machine);
    StepMachine* getFirstMachine();
    int machineCount() const {
        const MachineList* m = machines_.load(std::memory_order_acquire);
        return m ? m->list.size() : 0;
    }
    // Fills the machine list from the nodes' machine assignments.
    virtual void generateMachineList();
    // Drops what a dispatch brought: machines and their states.
    virtual void removeDispatchData();
    // The master task's first instance machine is the first machine.
    int verifyMasterMachine();
    Task* masterTask();

    MachineUsage* findMachineUsage(const string& machine); // made on first need
    // The SMT record: per machine name the last SMT value reported for it
    // (Status::SMT_UNKNOWN for a machine without one).
    void updateSmtStatus(const string& machine, int value);
    int smtStatus(const string& machine) const;
    // Sums the machines' usage into the step's usage.
    void recalcUsageTotal();
    // Back to Idle: dispatch data dropped, times cleared.
    void restoreStepToIdle(time_t when);
    // Accounting key from the job's number, the step number and the time.
    long long createAcctKey(time_t when);
    void addNode(Node* n); // takes a reference

    int state_ = IDLE;
    int previousState = IDLE;
    time_t stateTime = 0;
    int flags = 0;
    int holdType = 0;
    time_t userHoldTime = 0;
    time_t systemHoldTime = 0;
    time_t dispatchTime = 0;
    time_t startDate = 0;
    time_t completionDate = 0;
    int exitCode = 0;
    int jobType = 0;
    int recurring = 0;
    int priority = 0;
    CompactString reservationId;
    // 1: the step runs in the reservation named by reservationId.
    int reservationBinding = 0;
    int reservationBindingMethod = 0; // how the central manager bound it (4 or 8)
    int jobKey = 0;
    long long acctKey = 0;
    time_t ckptTime = 0;
    time_t ckptStartTime = 0;
    CompactString ckptFile;
    // Left by the central manager's preemption: whether the step's adapters
    // may be preempted too (0 or 1), the step it made room for (empty once
    // resumed) and when the preemption was taken.
    int adapterPreemptable = 0;
    CompactString preemptingStepId;
    time_t preemptTime = 0;
    // 1: the central manager may preempt the step (a modify command sets it).
    int preemptable = 1;
    // An integer setting a modify command keeps for the central manager,
    // and its value before the last change (flag FLAG_SETTING_CHANGED).
    int keptSetting = 0;
    int keptSettingPrevious = 0;
    CpuUsage usage;
    UiList<Node> nodes;
    UiList<MachineUsage> machineUsages;
    // The SMT record, by position: smtMachines[i] last reported smtValues[i].
    Vector<string> smtMachines;
    Vector<int> smtValues;

    // A start by an external scheduler: its start flag, the resource it
    // assigned, the network usages it gave the step.
    int externalStart = 0;
    CompactString assignedResource;
    UiList<TqNetworkUsage> networkUsages;

    static std::span<const TqField<Step>> fieldTable();
    // The SMT record's fields; stored only once the record has an entry.
    static std::span<const TqField<Step>> smtFieldTable();
    // The external start's fields; they travel only when one differs from
    // its default.
    static std::span<const TqField<Step>> schedulingFieldTable();
    bool hasSchedulingFields() const;

protected:
    void lockTrace(const char* fn, int line, const char* what);

    Job* job_ = nullptr;
    // The machine list once made (see machineList()); null reads as empty.
    MachineList* machinesIfAny() const { return machines_.load(std::memory_order_acquire); }
    std::atomic<MachineList*> machines_{nullptr};
    CompactString messages_;
    // The step lock and the messages' lock, one word each (the traces print
    // their value: 1 free, 0 held for writing, 1 - n with n readers).
    WordLock stepLock_;
    WordLock messagesLock_;
};
