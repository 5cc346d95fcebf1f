// The requests of registered external schedulers: registration, step
// starts, deletions, idling and job control.
//
// Each row of the command table below binds a code to its class; a class whose
// handler is not built yet is logged, its record skipped and its connection closed.
#pragma once

#include "schedd/requests/table.h"

// Not served yet.
class JobDeleteInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobIdleInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class SchedulerRegistrationInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class RmStartJobStepInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobControlSignalInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobControlResumeInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobControlPreemptInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

// Adds this family's rows to the command table's list.
void registerSchedulerRequests(ScheddCommandRows& rows);
