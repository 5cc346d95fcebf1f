// Orders that travel down the tree of startds as the payloads of
// hierarchical messages.  The library's deliver() delivers nothing; a daemon
// that acts on an order installs its own subclass through the order's
// _allocFcn, which the record factory calls for every order it decodes.
#pragma once

#include "thread/Semaphore.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/record/HierarchicalData.h"

class JobStartOrder : public HierarchicalData {
public:
    using AllocFcn = JobStartOrder* (*)(int);
    static AllocFcn _allocFcn;
    static JobStartOrder* defaultAlloc(int command) { return new JobStartOrder(command); }
    static JobStartOrder* allocate(int command = 0) { return _allocFcn ? _allocFcn(command) : defaultAlloc(command); }

    JobStartOrder() = default;
    explicit JobStartOrder(int cmd) : command(cmd) {}
    ~JobStartOrder() override;
    int sub_type() const override { return TQ_TYPE_JOB_START_ORDER; }
    const char* type_name() const override { return "JobStartOrder"; }
    using Context::type_name;
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(TQ_Specification id, Element* e) override;

    void setJob(Job* job);
    Job* job() const { return job_; }

    string stepId;
    int command = 0;

private:
    Job* job_ = nullptr;
};

class HierJobCmd : public TqTableRecord<HierJobCmd, TQ_TYPE_HIER_JOB_CMD, HierarchicalData> {
public:
    using AllocFcn = HierJobCmd* (*)();
    static AllocFcn _allocFcn;
    static HierJobCmd* defaultAlloc() { return new HierJobCmd; }
    static HierJobCmd* allocate() { return _allocFcn ? _allocFcn() : defaultAlloc(); }

    static std::span<const TqField<HierJobCmd>> fieldTable();
    const char* type_name() const override { return "HierJobCmd"; }
    using Context::type_name;

    string stepId;
    int command = 0;
    time_t dispatchTime = 0;
    // The machines named with the command (the bystanders of a Verify, the
    // machines of a remove); empty when the sender gave none.
    Vector<string> nodeList{0, 5};
    // Set (non-zero) for a preemption whose adapters may be preempted too;
    // only a command 95 carries a value of the sender's.
    int adapter_preemptable = 0;
    // The command's integer argument (a signal number) and whether the
    // sender gave one.
    int argument = 0;
    int hasArgument = 0;
};

class HierMasterPort : public TqTableRecord<HierMasterPort, TQ_TYPE_HIER_MASTER_PORT, HierarchicalData> {
public:
    using AllocFcn = HierMasterPort* (*)();
    static AllocFcn _allocFcn;
    static HierMasterPort* defaultAlloc() { return new HierMasterPort; }
    static HierMasterPort* allocate() { return _allocFcn ? _allocFcn() : defaultAlloc(); }

    static std::span<const TqField<HierMasterPort>> fieldTable();
    const char* type_name() const override { return "HierMasterPort"; }
    using Context::type_name;
    int port = 0;
    string host;
    string stepId;
};
