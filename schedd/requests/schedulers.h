// The requests of registered external schedulers and of the resource
// manager that registers them: registration, step starts, deletions,
// idling and job control.
//
// Lock needs: the registration list is guarded by the "scheduler_registrations"
// lock, a leaf.
//
// Classes marked "not served yet" derive from ScheddPending: the request is
// logged, its record skipped and the connection closed.
#pragma once

#include "schedd/requests/table.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/job/JobParms.h"

// Not served yet.
class JobDeleteInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
};

class JobIdleInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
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

class RmStartJobStepInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
};

class JobControlSignalInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
};

class JobControlResumeInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
};

class JobControlPreemptInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::Anyone>> {
public:
    using ScheddPending::ScheddPending;
};

// Adds this family's rows to the command table's list.
void registerSchedulerRequests(ScheddCommandRows& rows);
