// The resource manager's query service: the query command base
// (UserCommand) and its four classes, the job, machine, region and
// registered-host queries, and the machine router and collector they use.
//
// A query reads its parameters (a QueryParms), proves who asks, selects the
// objects from the daemon's stores (jobs and steps from steppath and
// jobpath, machines from the machine index through the configuration's
// machine groups, regions from the local cluster) and writes them on the
// same connection, ended by the ending integer: 1 when the requester is an
// administrator, else 0.  The wire form is lib/tqrapi/cmdapi/QueryWire.h.
//
// The three command queries give up the global control hold and take the
// locks of what they read themselves: the step store shared while its steps
// are collected (each with a reference), never while the answer is written.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "resmgr/ResMgrTransactions.h"
#include "tqrapi/cmdapi/QueryWire.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/containers/UiList.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/stream/TqStream.h"

class Job;
class Step;
class TqMachine;
class TqMachineGroup;
class ResMgrMachine;

// Who counts as an administrator for the ending integer.
struct ResMgrQuerySettings {
    std::string securityMechanism;   // SEC_ENABLEMENT; "QVSEC" (any case) tests the group
    std::string secAdminGroup;       // SEC_ADMIN_GROUP
    std::vector<std::string> admins; // TALVO_ADMIN
};

// The settings from the configuration, or those a test set.
ResMgrQuerySettings resMgrQuerySettings();
// Tests: fixed settings (none: from the configuration again).
void setResMgrQuerySettings(std::optional<ResMgrQuerySettings> s);

// The schedd host of a stored job: the schedd that manages it, compared by
// the host filter.
std::string resMgrJobScheddHost(Job* job);

// The base of the query transactions: the requester and the selection
// lists the query service fills from the parameters.
class UserCommand : public TqUserCommand {
public:
    UserCommand(TqStream& stream, Machine* peer);
    ~UserCommand() override;

    // The base accepts every step.
    virtual int check_step(Step*) { return 1; }

    // Proves the requester from the parameters: the peer's credentials on
    // the Unix socket, else the MUNGE credential of the parameters; the
    // name and uid the parameters claim must agree with the proof.  0
    // refuses the query (a claim the proof contradicts); an unproven
    // requester is served and counts as no administrator.
    int initialize_for_usercommand(CmdParms* parms);
    bool requesterProven() const { return proven_; }

    // Appends the steps of the listed jobs, respectively the listed steps,
    // each with a reference of its own.
    void scan_cmdjoblist(Vector<Step*>* selection);
    void scan_cmdsteplist(Vector<Step*>* selection);
    // Every step of every job of jobpath, without references (no query of
    // this daemon calls it).
    void scan_joblist(Vector<Step*>* selection);
    // Sends each selected job once, with only its selected steps.  1 when
    // every job was sent, 0 after the first that could not be.
    int route_joblist(Vector<Step*>* selection);
    // Sends each step's job, each step read under its lock (no query of this
    // daemon calls it).
    int route_steplist(Vector<Step*>* selection);
    // The ending integer and the end of the record.
    void send_ending_integer();
    // Whether the requester is an administrator.
    int requesterIsAdmin();
    void release_refs(Vector<Step*>* selection);

    // The selection lists, in declaration order.
    Vector<string> userList{0, 5}, hostList{0, 5}, stepList{0, 5}, jobList{0, 5}, groupList{0, 5}, classList{0, 5};
    Vector<string> list7{0, 5}, list8{0, 5}, list9{0, 5};
    Vector<string> selectedSteps{0, 5}; // the steps admitted to the answer being built
    Vector<string> list11{0, 5};
    Vector<int> intList{0, 5};
    int queryFlags = 0;
    int found = 0;     // set by a check_step that accepts a step
    int hostCheck = 0; // 0: check_step accepts every step
    Vector<Element*> elements{0, 5};

protected:
    // Encodes one job under the stream's route word.
    int routeJob(Job* job);
    // The identifiers of selectedSteps, for the look-up of each step sent.
    std::unordered_set<std::string> selectedIndex_;

private:
    // The memory stream each job is encoded into before it is sent.
    datum bufferDatum_{nullptr, 0};
    std::unique_ptr<TqStream> buffer_;
    bool proven_ = false;
};

// Job queries (31).
class QueryJobs : public ResMgrParallelInbound<UserCommand> {
public:
    QueryJobs(TqStream& stream, Machine* peer) : ResMgrParallelInbound(stream, peer) {}
    ~QueryJobs() override = default;
    int enableRoute(Element* element) override;
    void* specificationVector() override;
    void do_command() override;
    int validateFailure() override;
    int check_step(Step* step) override;
    // 1 when check_step accepts every step of the job (a job without steps
    // passes).
    int check_job(Job* job);

private:
    // check_job for a caller that holds the store's content lock.
    int everyStepPasses(Job* job);
    void freeParms();
    QueryParms* parms_ = nullptr; // one reference held while it runs
};

// The machines of a machine answer: those named, or every machine of the
// machine groups given; each travels as a machine record under the
// answer's route word.
class MachineRouter {
public:
    MachineRouter() = default;
    ~MachineRouter() = default;
    void routeAll(bool all) { all_ = all; }
    bool routesAll() const { return all_; }
    void addHost(const std::string& name);
    void addMachineGroup(TqMachineGroup* group);
    // Sends the machines (each once, in the order given); `admit` decides
    // for each (the transaction's enableRoute).  Nonzero on success.
    int route_machines(TqStream& s, const std::function<int(ResMgrMachine*)>& admit);
    // Whether the machine is one of those given.
    int enableRoute(ResMgrMachine* m) const;
    const std::vector<std::string>& names() const { return names_; }

private:
    bool all_ = false;
    std::vector<std::string> names_;
};

// Machine queries (32).
class QueryMachines : public ResMgrParallelInbound<UserCommand> {
public:
    QueryMachines(TqStream& stream, Machine* peer) : ResMgrParallelInbound(stream, peer) {}
    ~QueryMachines() override = default;
    int enableRoute(Element* element) override;
    void do_command() override;
    // Whether the machine may be sent in the answer being built.
    int admitMachine(ResMgrMachine* m);
    MachineRouter& router() { return router_; }

private:
    // Built last, so destroyed before the lists of the base.
    MachineRouter router_;
};

// Region queries (207).
class QueryRegions : public ResMgrParallelInbound<UserCommand> {
public:
    QueryRegions(TqStream& stream, Machine* peer) : ResMgrParallelInbound(stream, peer) {}
    void do_command() override;
};

// The active schedds (14), the master's request, keeps the global control
// hold: its class is with the region notices (ResMgrRegion.h).

// The registered hosts (223), from a configuration host.
class QueryRegisteredHostsInboundTransaction : public ResMgrParallelInbound<InboundColTransAction> {
public:
    QueryRegisteredHostsInboundTransaction(TqStream& stream, Machine* peer) : ResMgrParallelInbound(stream, peer) {}
    void do_command() override;
};

// Collects machines at the front of its list, each with a reference.
class MachineListFunctor {
public:
    explicit MachineListFunctor(UiList<TqMachine>* list) : list_(list) {}
    void operator()(TqMachine* m);

private:
    UiList<TqMachine>* list_;
};
