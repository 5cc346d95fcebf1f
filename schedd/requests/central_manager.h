// The central manager's requests: the job decisions of its negotiator, the
// resynchronisation of its job list and the lifting of the queue drain.
//
// Lock needs: every class here but JobStart runs under the global control
// lock (the default set_thread_control) and a shared hold of the
// configuration lock.  JobStart runs without the control lock: it changes
// its own step only, under the step's lock (schedd/steps/StepStart.h).
// SendAllJobs takes globalScheddTreeLock exclusively while it lists the jobs,
// then each job's lock shared while it routes it.
//
// Classes marked "not served yet" derive from ScheddPending: the request is
// logged, its record skipped and the connection closed.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "schedd/requests/table.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqstring.h"

class ScheddFairShare;
class ScheddJob;
class ScheddTrees;
class Status;

// MachineFailure (2): machines of a step have failed (the exchange is
// StepMachineFailure, schedd/steps/MachineFailure.h).  Admitted from the
// central manager; when this cluster is the main cluster of a scale-across
// setup also from the central manager of a configured member cluster,
// proven as such (never from any other peer).
class MachineFailureInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    int commandFilter() override;
    void do_command() override;
};

// SendAllJobs (25) and RemoteSendAllJobs (181): the whole job list for the
// central manager, or the jobs that concern a remote cluster for that
// cluster's central manager.  The answer is the jobs, the integer element
// of the count (type word 29, then the count) and the end of the record.
// Before it runs, the queues that carry job updates to the asking central
// manager are drained; they stay drained until EnableNegotiatorQueue.
class SendAllJobsInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    ~SendAllJobsInboundTransaction() override;
    // 181 only from the central manager of a configured remote cluster;
    // 25 from the central manager.
    int commandFilter() override;
    // Drains the asking central manager's queues, then logs the start.
    void log_trans_start() override;
    // Under 181 a routed job carries only the machines of the asking
    // cluster (sub-type 6 elements whose name is not listed are left out).
    int enableRoute(Element* element) override;
    void do_command() override;

    // The machine names of the asking cluster (181).
    SimpleVector<string> machineNames{0, 5};
};

// EnableNegotiatorQueue (118) and RemoteEnableNegotiatorQueue (182):
// answers 1, then unblocks the drained queues: for 118 the negotiator queue,
// then the job-update queue; for 182 the remote cluster's queue.  The
// queues are unblocked even when the answer could not be sent.
class EnableNegotiatorQueueInboundTransaction : public ScheddInbound<ScheddSender::CentralManager> {
public:
    using ScheddInbound::ScheddInbound;
    // 182 only from the central manager of a configured remote cluster.
    int commandFilter() override;
    void do_command() override;
};

// JobStart (3) and ScaleAcrossDispatch (110): the central manager hands
// the schedd a step it has scheduled, with its machines.  The route word
// the step is decoded under is the central manager's to the schedd.
class JobStartInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void set_thread_control() override;
    void do_command() override;
};

// The central manager's orders on one step (StepOrders, schedd/steps/):
// JobFlags (4), JobPrio (5), JobRemove (6), JobNotRun (65) and JobTerminate
// (133), JobPreempt (95) and JobResume (96).  Each reads its request and
// answers it.
template <void (ScheddStepOrderHost::*Exchange)(TqStream&)>
class ScheddStepOrderInbound : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override {
        auto [s, d] = scheddOpenRequest<ScheddStepOrderHost>(*this);
        if (s) (d->*Exchange)(*s);
    }
};

// JobFlags reads as many hold times as the central manager's protocol
// version sends.
class JobFlagsInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

class JobPrioInboundTransaction : public ScheddStepOrderInbound<&ScheddStepOrderHost::jobPrioCommand> {
public:
    using ScheddStepOrderInbound::ScheddStepOrderInbound;
};

class JobRemoveInboundTransaction : public ScheddStepOrderInbound<&ScheddStepOrderHost::jobRemoveCommand> {
public:
    using ScheddStepOrderInbound::ScheddStepOrderInbound;
};

// JobModify (35): one routed modify request, no answer; a request that
// cannot be read fails (the connection closes).
class JobModifyInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

// Admitted from the central manager only: it ends the step, and no other
// peer may end a step by naming it.
class JobNotrunInboundTransaction : public ScheddStepOrderInbound<&ScheddStepOrderHost::jobNotrunCommand> {
public:
    using ScheddStepOrderInbound::ScheddStepOrderInbound;
};

// JobPreempt (95) and JobResume (96): acknowledged at once with 1; the
// step is preempted or resumed after the acknowledgement (StepPreempt).
class JobPreemptInboundTransaction : public ScheddStepOrderInbound<&ScheddStepOrderHost::jobPreemptCommand> {
public:
    using ScheddStepOrderInbound::ScheddStepOrderInbound;
};

class JobResumeInboundTransaction : public ScheddStepOrderInbound<&ScheddStepOrderHost::jobResumeCommand> {
public:
    using ScheddStepOrderInbound::ScheddStepOrderInbound;
};

class JobTerminateInboundTransaction : public ScheddStepOrderInbound<&ScheddStepOrderHost::jobTerminateCommand> {
public:
    using ScheddStepOrderInbound::ScheddStepOrderInbound;
};

// FairShareOrderCmd (155): the central manager's order on the fair-share
// table: 0 empties it, 1 replaces it with the table that follows; answered
// 0, or -1 when the order (or the table of a restore) does not arrive
// whole.  Only the central manager may send it (fairshare.cpp).
class FairShareOrderInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
    int order = 0;
};

// Adds this family's rows to the command table's list.
void registerCentralManagerRequests(ScheddCommandRows& rows);

// The job lists of the central managers' resynchronisations (SendAllJobs,
// RemoteSendAllJobs), walked from the trees; the daemon owns one.
class ScheddJobLists {
public:
    ScheddJobLists(ScheddTrees& trees, const ScheddSenderRuleHost& rules);
    // Routes every job of the schedd's own scheduler onto the stream under
    // the central manager's job-list route word; answers the number routed,
    // or -1 when a job could not be routed (the walk stops there).
    int sendAllJobs(TqStream& s);
    // The same for the central manager of a remote cluster: the jobs that
    // concern that cluster (the cluster whose central manager `peer` is,
    // whatever `cluster` the request names): every job whose first step runs
    // across clusters and holds an attribute for it.  Each job is followed by
    // its step's job map and credential map in that cluster (tag 41503 or 0
    // and the bytes, tag 41504 or 0 and the bytes); `machines` holds the
    // cluster's machines of the job being routed.  Answers the number routed,
    // or -1 when a write failed (the walk stops there) or `peer` is no remote
    // cluster's central manager.
    int remoteSendAllJobs(TqStream& s, Machine* peer, const string& cluster, SimpleVector<string>& machines);
    // Whether the fair-share table still has to go to the central manager.
    bool fairShareWaitToBeSent() const;
    // The fair-share data the end of the job list sends or marks (unset:
    // only the mark below is set).
    void setFairShare(ScheddFairShare* f) { fairShare_ = f; }

private:
    static int routeMap(TqStream& s, int tag, const std::vector<char>* map);
    // Gives back the reference the walk took on a listed job.
    static void releaseListed(ScheddJob* sj, const char* fn);
    ScheddFairShare* fairShare_ = nullptr;
    ScheddTrees& trees_;
    const ScheddSenderRuleHost& rules_;
    std::atomic<bool> fairShareWaitToBeSent_{false};
};
