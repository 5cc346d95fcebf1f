// The central manager's requests: the job decisions of its negotiator, the
// resynchronisation of its job list and the lifting of the queue drain.
//
// Each row of the command table below binds a code to its class; a class whose
// handler is not built yet is logged, its record skipped and its connection closed.
#pragma once

#include "schedd/requests/table.h"

// Not served yet.
class MachineFailureInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobStartInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobFlagsInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobPrioInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobRemoveInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class SendAllJobsInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobModifyInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobNotrunInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobPreemptInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobResumeInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class EnableNegotiatorQueueInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class JobTerminateInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

class FairShareOrderInboundTransaction : public ScheddPendingInboundTransaction {
public:
    using ScheddPendingInboundTransaction::ScheddPendingInboundTransaction;
};

// Adds this family's rows to the command table's list.
void registerCentralManagerRequests(ScheddCommandRows& rows);
