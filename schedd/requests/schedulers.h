// The requests of registered external schedulers and of the resource
// manager that registers them: registration, step starts, deletions,
// idling and job control.
//
// Lock needs: the registration list is guarded by the "scheduler_registrations"
// lock, a leaf.  The external schedulers' requests on their jobs run under
// the global control lock; each takes its steps' write locks one at a time
// (SchedulerOrders, schedd/steps/).
//
// Those requests (204, 205, 217, 220, 221, 222) are taken only from the
// resource manager's host or the host of a registered scheduler, and only
// when the request proves a daemon of the cluster sent it (sealed with the
// cluster key, or root on the Unix socket): they end, start and signal
// other users' steps.
//
#pragma once

#include "schedd/requests/table.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/job/JobParms.h"

// The shape of the external schedulers' requests: the exchange is the
// host's.
template <void (ScheddSchedulerHost::*Exchange)(TqStream&)>
class ScheddSchedulerInbound : public ScheddInbound<ScheddSender::Scheduler> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override {
        auto [s, d] = scheddOpenRequest<ScheddSchedulerHost>(*this);
        if (s) (d->*Exchange)(*s);
    }
};

// DeleteJob (204): the job id and a user name (empty: any owner); answers
// 0 deleted, 1 no such job, 2 not the owner, 3 a step runs.
class JobDeleteInboundTransaction : public ScheddSchedulerInbound<&ScheddSchedulerHost::jobDeleteCommand> {
public:
    using ScheddSchedulerInbound::ScheddSchedulerInbound;
};

// JobIdle (205): a step or job id and a user name; answers 1, -2 not the
// owner, -3 a step not vacated, rejected or held, -4 an id not held.
class JobIdleInboundTransaction : public ScheddSchedulerInbound<&ScheddSchedulerHost::jobIdleCommand> {
public:
    using ScheddSchedulerInbound::ScheddSchedulerInbound;
};

// SchedulerRegistrationCmd (210): the resource manager's list of scheduler
// registrations (the list, the action, no answer).  Taken only from the
// schedd's current resource manager, proven as a resource manager daemon;
// a list or action that cannot be read changes nothing.
class SchedulerRegistrationInboundTransaction : public ScheddInbound<ScheddSender::ResourceManager> {
public:
    SchedulerRegistrationInboundTransaction(TqStream& stream, Machine* peer);
    ~SchedulerRegistrationInboundTransaction() override;
    void do_command() override;
    int action = 0; // set only when decoded
    ContextList<SchedulerRegistration> registrations;
};

// RmJobStepStartCmd (217): the routed parameters (the assignment, the
// step id, the start flag); answers -5 fenced, -2 no step, -3 not Idle,
// -1 an assignment that cannot be started, else the start's result.
class RmStartJobStepInboundTransaction : public ScheddSchedulerInbound<&ScheddSchedulerHost::rmStartJobStepCommand> {
public:
    using ScheddSchedulerInbound::ScheddSchedulerInbound;
};

// JobControlSigCmd (220): remove, vacate, vacate and hold, or signal the
// steps of an id; one answer per step.
class JobControlSignalInboundTransaction
    : public ScheddSchedulerInbound<&ScheddSchedulerHost::jobControlSignalCommand> {
public:
    using ScheddSchedulerInbound::ScheddSchedulerInbound;
};

// JobControlResumeCmd (221) and JobControlPreempt (222): one answer after
// the work (1, or the negative code of where it stopped).
class JobControlResumeInboundTransaction
    : public ScheddSchedulerInbound<&ScheddSchedulerHost::jobControlResumeCommand> {
public:
    using ScheddSchedulerInbound::ScheddSchedulerInbound;
};

class JobControlPreemptInboundTransaction
    : public ScheddSchedulerInbound<&ScheddSchedulerHost::jobControlPreemptCommand> {
public:
    using ScheddSchedulerInbound::ScheddSchedulerInbound;
};

// Adds this family's rows to the command table's list.
void registerSchedulerRequests(ScheddCommandRows& rows);
