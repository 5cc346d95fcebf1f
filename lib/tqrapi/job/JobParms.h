// Parameter records of commands, queries and checkpoints, and the scheduler
// registration.
#pragma once

#include "tqrapi/job/JobFields.h"

class TqLimit : public TqTableRecord<TqLimit, TQ_TYPE_TQ_LIMIT> {
public:
    static std::span<const TqField<TqLimit>> fieldTable();
    long long hard = -1;
    long long soft = -1;
};

class RemoteCmdParms : public TqTableRecord<RemoteCmdParms, TQ_TYPE_REMOTE_CMD_PARMS> {
public:
    static std::span<const TqField<RemoteCmdParms>> fieldTable();
    // A field-by-field copy (a fresh record part).
    RemoteCmdParms* copy_parms() const;

    string origCluster, remoteCluster, origUser, origHost, destHost, localOutboundSchedd, remoteInboundSchedd,
        daemonName;
    int socketPort = -1;
    int origCmd = -1;
    string stepId;
};

using CmdType = int;

class CmdParms : public TqTableRecord<CmdParms, TQ_TYPE_CMD_PARMS> {
public:
    explicit CmdParms(CmdType type = 0) : cmdType(type) {}
    ~CmdParms() override;
    static std::span<const TqField<CmdParms>> fieldTable();
    int sub_type() const override { return subType_; }
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;
    // 0 refuses the content.
    int verify_content() override { return cmdType >= 0 ? 1 : 0; }

    void remote(RemoteCmdParms* r); // takes it over
    RemoteCmdParms* remote() const { return remote_; }

    int cmdType = 0;
    int flags = 0;
    int uid = -1;
    string userName;
    string hostName;
    Vector<int> values{0, 5};
    string text;
    // What enCryptData made over the other fields (UserIdentity.h).
    Vector<int> authenticity{0, 5};

protected:
    int subType_ = TQ_TYPE_CMD_PARMS;
    RemoteCmdParms* remote_ = nullptr; // the owned object
};

class QueryParms : public CmdParms {
public:
    explicit QueryParms(CmdType type = 0);
    static QueryParms* createNew() { return new QueryParms(0); }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using CmdParms::fetch;
    int insert(TQ_Specification id, Element* e) override;
    static std::span<const TqField<QueryParms>> queryTable();

    int queryFlags = 0;
    Vector<string> owners{0, 5}, stepIds{0, 5}, jobIds{0, 5}, hosts{0, 5}, classes{0, 5}, groups{0, 5},
        reservations{0, 5}, clusters{0, 5}, machines{0, 5}, keys{0, 5};
    int dataFilter = -1;
    int objectKind = -1;
    int startTime = -1;
    int endTime = -1;
    int version = 0;
    Vector<int> intValues{0, 5};
};

// The control command's parameters: the control command number, the
// keyword's arguments (class names, an event name) and the hosts it names.
class CtlParms : public CmdParms {
public:
    CtlParms() : CmdParms(0) { subType_ = TQ_TYPE_CTL_PARMS; }
    static CtlParms* createNew() { return new CtlParms; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using CmdParms::fetch;
    int insert(TQ_Specification id, Element* e) override;
    static std::span<const TqField<CtlParms>> ctlTable();

    int command = 0;
    Vector<string> arguments{0, 5};
    Vector<string> hosts{0, 5};
};

// The parameters of a user's command on jobs and steps: the lists of the
// users and hosts it names (kept for the commands that fill them) and of
// the steps and jobs it acts on.  A cancel (sub-type 15) is this alone; a
// hold and a priority change add their value.
class TqJobCmdParms : public CmdParms {
public:
    explicit TqJobCmdParms(int subType = TQ_TYPE_CANCEL_PARMS) : CmdParms(2) { subType_ = subType; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using CmdParms::fetch;
    int insert(TQ_Specification id, Element* e) override;
    static std::span<const TqField<TqJobCmdParms>> listTable();

    // The command number and the time the command was given.
    int command = 0;
    int time = 0;
    Vector<string> users{0, 5};
    Vector<string> hosts{0, 5};
    Vector<string> steps{0, 5};
    Vector<string> jobs{0, 5};
};

using TqCancelParms = TqJobCmdParms;

// A hold command (sub-type 28): hold type 0 user hold, 1 system hold, 3
// release; any value travels as it is.
class TqHoldParms : public TqJobCmdParms {
public:
    TqHoldParms() : TqJobCmdParms(TQ_TYPE_HOLD_PARMS) {}
    static TqHoldParms* createNew() { return new TqHoldParms; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using CmdParms::fetch;
    int insert(TQ_Specification id, Element* e) override;
    int holdType = 0;
};

// A priority change (sub-type 42): the new priority of the named steps.
class TqPrioParms : public TqJobCmdParms {
public:
    TqPrioParms() : TqJobCmdParms(TQ_TYPE_PRIO_PARMS) {}
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using CmdParms::fetch;
    int insert(TQ_Specification id, Element* e) override;
    int priority = 0;
};

// A scheduler's registration request (RegisterScheduler): the requesting
// user (CmdParms: name, uid, authenticity data) and the action, 0 register,
// any other value unregister.
class RmRegistrationParms : public CmdParms {
public:
    RmRegistrationParms() : CmdParms(0) { subType_ = TQ_TYPE_RM_REGISTRATION_PARMS; }
    static RmRegistrationParms* createNew() { return new RmRegistrationParms; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using CmdParms::fetch;
    int insert(TQ_Specification id, Element* e) override;
    static std::span<const TqField<RmRegistrationParms>> registrationTable();

    int action = 0;
};

class CkptParms : public CmdParms {
public:
    CkptParms() { subType_ = TQ_TYPE_CKPT_PARMS; }
    static CkptParms* createNew() { return new CkptParms; }
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(TQ_Specification id, Element* e) override;
    static std::span<const TqField<CkptParms>> ckptTable();

    TqLimit limit;
    string stepId;
    string fileName;
    int action = 0;
};

class SchedulerRegistration : public TqTableRecord<SchedulerRegistration, TQ_TYPE_SCHEDULER_REGISTRATION> {
public:
    static SchedulerRegistration* createNew() { return new SchedulerRegistration; }
    static std::span<const TqField<SchedulerRegistration>> fieldTable();
    // List support: the key is the scheduler id.
    Element* key() { return Element::allocate_string(schedulerId); }
    int matches(Element* k);
    int enableRoute() { return 1; }
    // The five fields in order: id, host name, port, registration time, flags.
    int routeFastPath(TqStream& s) override;

    string schedulerId;
    string host;
    int port = 0;
    int registrationTime = 0;
    int flags = 1; // the event queue is enabled
};

// A job move (MoveJobCmd, 143): the job's id and the cluster to move it
// to; the waiting command's origin is the base's remote parameters.
class MoveJobParms : public CmdParms {
public:
    MoveJobParms() : CmdParms(0) { subType_ = TQ_TYPE_MOVE_JOB_PARMS; }
    static MoveJobParms* createNew() { return new MoveJobParms; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using CmdParms::fetch;
    int insert(TQ_Specification id, Element* e) override;
    static std::span<const TqField<MoveJobParms>> moveTable();

    string jobId;
    string targetCluster;
};

void tq_job_records_init(ContextFactory& f);
