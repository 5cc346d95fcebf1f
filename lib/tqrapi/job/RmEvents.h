// Events that the resource manager sends to registered schedulers.
#pragma once

#include "tqrapi/job/Job.h"

// Holds what an event can carry in one flat set of fields, whichever kind it is. A subclass fixes
// the type and the code in its constructor and, where job or step records go along, adds its own
// encode and decode. The type identifies the class to the receiver, while the code drives
// eventName, addressed and the choice of state change data. Fields that a kind has no use for keep
// their defaults.
class RmEvent : public Context {
public:
    // The event codes that schedulers see.
    enum Code : int {
        // The numbers are written out because schedulers see them: a new code put in the middle
        // would turn later ones into other events. The next free one is 15.
        ADD_JOB = 0,
        DELETE_JOB = 1,
        JOB_STEP_STATE_CHANGE = 2,
        MACHINE_CONFIG = 3,
        MACHINE_UPDATE = 4,
        MACHINE_DOWN = 5,
        RESOURCE_MGR_UP = 6,
        RESOURCE_MGR_DOWN = 7,
        JOB_MGR_UP = 8,
        JOB_MGR_DOWN = 9,
        ALL_JOBS = 10,
        ALL_MACHINES = 11,
        UPDATE_STEP = 12,
        JOB_ID_CHANGE = 13,
        MACHINE_UPDATE_ADAPTER = 14,
    };
    // Both arguments are plain ints, type first and code second, so the compiler does not notice
    // them swapped.
    RmEvent(int type, int eventCode) : code(eventCode), type_(type) {}
    // "TQR_..." name of the event's code.
    const char* eventName() const { return eventName(code); }
    static const char* eventName(int code);
    int sub_type() const override { return type_; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using Context::fetch;
    int insert(TQ_Specification id, Element* e) override;
    // An event travels on its fast path in its plain form, without the
    // sub-type (RmApiEvent sends the type before it).
    int routeFastPath(TqStream& s) override { return route_items(s); }
    // Whether the event is addressed to the one registration whose id is
    // schedulerId (the all-jobs and all-machines events, and any event
    // that names a scheduler) rather than to every registration.
    bool addressed() const { return code == ALL_JOBS || code == ALL_MACHINES || !schedulerId.empty(); }
    static std::span<const TqField<RmEvent>> fieldTable();

    time_t time = 0;
    string jobId;
    string stepId;
    // makeStepStateChangeEvent brings both states into 0 to 23 before storing them. The default 0
    // is a real state too, so it does not show that a state was left unset.
    int state = 0;
    int oldState = 0;
    string machineName;
    string scheddHost;
    string rmHost;
    string newJobId;
    // Empty means every registration with nonzero flags, except for the all-jobs and all-machines
    // events: those are matched by id even then, so they reach just the registrations whose id is
    // empty as well.
    string schedulerId;
    int code;
    Vector<string> machines{0, 5};
    Vector<string> oldStepIds{0, 5};
    Vector<string> newStepIds{0, 5};
    // A step's end: its completion date and completion code.
    time_t completionDate = 0;
    int completionCode = 0;

private:
    int type_;
};

class AddJobRmEvent : public RmEvent {
public:
    AddJobRmEvent() : RmEvent(TQ_TYPE_ADD_JOB_EVENT, ADD_JOB) {}
    ~AddJobRmEvent() override;
    void job(Job* j);
    Job* job() const { return job_; }
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;

private:
    // Null until a job is set, so a caller of job() must be ready for null.
    Job* job_ = nullptr;
};

class UpdateStepRmEvent : public RmEvent {
public:
    UpdateStepRmEvent() : RmEvent(TQ_TYPE_UPDATE_STEP_EVENT, UPDATE_STEP) {}
    ~UpdateStepRmEvent() override;
    void step(Step* s);
    Step* step() const { return step_; }
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;

private:
    Step* step_ = nullptr;
};

class AllJobsRmEvent : public RmEvent {
public:
    AllJobsRmEvent() : RmEvent(TQ_TYPE_ALL_JOBS_EVENT, ALL_JOBS) {}
    ~AllJobsRmEvent() override;
    void addJob(Job* j);
    // This is the event's own list, not a copy: what a caller adds or removes here changes the
    // event.
    UiList<Job>& jobs() { return jobs_; }
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;

private:
    UiList<Job> jobs_;
};

// For kinds that need nothing beyond the base fields: the class just binds a type to a code. The
// macro leaves off the final semicolon, which each use supplies.
#define TQ_SIMPLE_RM_EVENT(Name, Type, Code) \
    class Name : public RmEvent {            \
    public:                                  \
        Name() : RmEvent(Type, Code) {}      \
    }
TQ_SIMPLE_RM_EVENT(DeleteJobRmEvent, TQ_TYPE_DELETE_JOB_EVENT, RmEvent::DELETE_JOB);
TQ_SIMPLE_RM_EVENT(JobStateChangeRmEvent, TQ_TYPE_JOB_STATE_CHANGE_EVENT, RmEvent::JOB_STEP_STATE_CHANGE);
TQ_SIMPLE_RM_EVENT(MachineConfigRmEvent, TQ_TYPE_MACHINE_CONFIG_EVENT, RmEvent::MACHINE_CONFIG);
TQ_SIMPLE_RM_EVENT(MachineUpdateRmEvent, TQ_TYPE_MACHINE_UPDATE_EVENT, RmEvent::MACHINE_UPDATE);
TQ_SIMPLE_RM_EVENT(MachineDownRmEvent, TQ_TYPE_MACHINE_DOWN_EVENT, RmEvent::MACHINE_DOWN);
TQ_SIMPLE_RM_EVENT(ResourceManagerUpRmEvent, TQ_TYPE_RM_UP_EVENT, RmEvent::RESOURCE_MGR_UP);
TQ_SIMPLE_RM_EVENT(ResourceManagerDownRmEvent, TQ_TYPE_RM_DOWN_EVENT, RmEvent::RESOURCE_MGR_DOWN);
TQ_SIMPLE_RM_EVENT(JobMgrUpRmEvent, TQ_TYPE_JOB_MGR_UP_EVENT, RmEvent::JOB_MGR_UP);
TQ_SIMPLE_RM_EVENT(JobMgrDownRmEvent, TQ_TYPE_JOB_MGR_DOWN_EVENT, RmEvent::JOB_MGR_DOWN);
TQ_SIMPLE_RM_EVENT(AllMachinesRmEvent, TQ_TYPE_ALL_MACHINES_EVENT, RmEvent::ALL_MACHINES);
TQ_SIMPLE_RM_EVENT(JobIdChangedRmEvent, TQ_TYPE_JOB_ID_CHANGED_EVENT, RmEvent::JOB_ID_CHANGE);
TQ_SIMPLE_RM_EVENT(MachineUpdateAdapterRmEvent, TQ_TYPE_MACHINE_UPDATE_ADAPTER_EVENT, RmEvent::MACHINE_UPDATE_ADAPTER);
#undef TQ_SIMPLE_RM_EVENT
