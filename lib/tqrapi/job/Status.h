// A machine's view of a step (the attribute of the step's machine list),
// and the machine object of that list.
#pragma once

#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/Usage.h"

class Machine;

class Status : public TqTableRecord<Status, TQ_TYPE_STATUS> {
public:
    // Status codes; a numbering of its own, not the step states.
    enum state_code : int {
        NONE = 0,
        PENDING = 1,
        READY = 2,
        RUNNING_FIRST = 3,
        RUNNING = 4,
        COMPLETE = 11,
        REJECT = 12,
        REMOVE = 13,
        VACATED = 14,
        IDLE = 15,
        REMOVED_BY_SYSTEM = 16,
        PREEMPTED = 18,
    };

    Status() = default;
    ~Status() override;
    static Status* createNew() { return new Status; }
    static std::span<const TqField<Status>> fieldTable();
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;

    int state() const { return state_; }
    // Sets the code; answers the old one.
    int update(int code);
    // Complete, reject, remove, vacated or removed by the system.
    bool isTerminated() const;
    const char* stateName() const { return stateName(state_); }
    static const char* stateName(int code);
    // Appends a message text as the machine reported it.
    void setMessage(const string& text);
    // The same with a severity; the status keeps the highest one given
    // (the schedd's own messages use 2).
    void setMessage(const string& text, int level);

    // The usage of the present dispatch on this machine (made on first need).
    DispatchUsage* dispatchUsage();
    void dispatchUsage(DispatchUsage* u); // takes a reference
    // Records a vacate of the present dispatch as an event.
    void addVacateEvent(time_t when, const CpuUsage* usage = nullptr);

    // The machine's simultaneous-multithreading state as its startd reports
    // it: SMT_UNKNOWN (also what a status sent or stored without it reads
    // as), SMT_OFF or SMT_ON.
    static constexpr int SMT_UNKNOWN = -1, SMT_OFF = 0, SMT_ON = 1;

    int state_ = NONE;
    int exitStatus = 0;
    int smt = SMT_UNKNOWN;
    time_t startDate = 0;
    Vector<string> messages;
    int messageLevel = 0;
    // Set when a status is stored, cleared when the schedd has processed it.
    int unprocessed = 0;
    DispatchUsage* dispatchUsage_ = nullptr;
};

// A machine in a step's or node's machine list: the machine's name, with
// the index record of that name when one exists.  Lists locate it by name.
class StepMachine : public TqTableRecord<StepMachine, TQ_TYPE_STEP_MACHINE> {
public:
    StepMachine() = default;
    explicit StepMachine(const string& n) : name(n) {}
    static StepMachine* createNew() { return new StepMachine; }
    static std::span<const TqField<StepMachine>> fieldTable();

    // List support: the key is the name.
    Element* key() { return Element::allocate_string(name); }
    int matches(Element* k);
    int enableRoute() { return 1; }
    // A new machine for the key, with one reference for the caller.
    static StepMachine* locate(Element& key);
    // The machine's index record (made when `create` and missing); no
    // reference is taken for the caller.  Null for an unknown name.
    Machine* machineRecord(bool create = false) const;

    string name;
};
