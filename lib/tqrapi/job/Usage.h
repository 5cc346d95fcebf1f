// Resource usage of a step: step -> MachineUsage (one per machine) ->
// DispatchUsage (one per dispatch) -> EventUsage (checkpoints, vacates and
// other events within a dispatch).  Each level carries user and system
// times as a CpuUsage.
#pragma once

#include "tqrapi/job/JobFields.h"

class CpuUsage : public TqTableRecord<CpuUsage, TQ_TYPE_CPU_USAGE> {
public:
    static CpuUsage* createNew() { return new CpuUsage; }
    static std::span<const TqField<CpuUsage>> fieldTable();

    // User plus system time in seconds.
    double total() const;
    void add(const CpuUsage& o);
    void clearUsage();

    int userSec = 0;
    int userUsec = 0;
    int sysSec = 0;
    int sysUsec = 0;
    long long maxRss = 0;
};

class EventUsage : public TqTableRecord<EventUsage, TQ_TYPE_EVENT_USAGE> {
public:
    static EventUsage* createNew() { return new EventUsage; }
    static std::span<const TqField<EventUsage>> fieldTable();
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;

    string name;
    int number = 0;
    time_t time = 0;
    CpuUsage stepUsage;
    CpuUsage starterUsage;
};

class DispatchUsage : public TqTableRecord<DispatchUsage, TQ_TYPE_DISPATCH_USAGE> {
public:
    DispatchUsage() = default;
    ~DispatchUsage() override;
    static DispatchUsage* createNew() { return new DispatchUsage; }
    static std::span<const TqField<DispatchUsage>> fieldTable();
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;

    // Appends an event; the usage keeps one reference on it.
    void addEvent(EventUsage* e);
    // Makes `to` hold this usage: times, usages and the same events.
    void assign(DispatchUsage& to) const;

    int number = 0;
    time_t startTime = 0;
    time_t endTime = 0;
    CpuUsage stepUsage;
    CpuUsage starterUsage;
    UiList<EventUsage> events;
};

class MachineUsage : public TqTableRecord<MachineUsage, TQ_TYPE_MACHINE_USAGE> {
public:
    MachineUsage() = default;
    ~MachineUsage() override;
    static MachineUsage* createNew() { return new MachineUsage; }
    static std::span<const TqField<MachineUsage>> fieldTable();
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;

    // Appends `u` and takes a reference on it (traced).
    void addDispatchUsage(DispatchUsage* u);
    // Sum of the step times of every dispatch.
    void totalUsage(CpuUsage& out) const;

    string machineName;
    double machineSpeed = 1.0;
    Vector<DispatchUsage*> dispatchUsage;
};
