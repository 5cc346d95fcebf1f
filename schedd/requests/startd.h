// The requests of the startds and their starters: status and accounting
// reports, what a starting step fetches, checkpoint updates, parallel-job
// notices.  The failure reports of hierarchical job commands (102) are the
// class library's HierarchicalFailureIn, which hands them to ScheddJobCmd.
//
// Lock needs: the status and accounting reports (63, 158, 160) run without the global
// control lock, in parallel with each other and with the transaction that
// holds it; the others under it.
//
// Classes marked "not served yet" derive from ScheddPending: the request is
// logged, its record skipped and the connection closed.
#pragma once

#include "schedd/requests/table.h"
#include "tqrapi/containers/AttributedList.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/text/tqstring.h"

// Not served yet.
class SendExecutableInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::ClusterMachine>> {
public:
    using ScheddPending::ScheddPending;
    string text;  // the step id or the machine the request names
};

class AcctUpdateInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::ClusterMachine>> {
public:
    using ScheddPending::ScheddPending;
    string text;  // the step id or the machine the request names
};

class StatusUpdateInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::ClusterMachine>> {
public:
    using ScheddPending::ScheddPending;
    // Runs without the global control lock.
    void set_thread_control() override;
    string stepId;
    int fields[5] = {0, 0, 0, 0, 0};
};

class SendCredentialsInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::ClusterMachine>> {
public:
    using ScheddPending::ScheddPending;
    string text;  // the step id or the machine the request names
};

class SendJobStepInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::ClusterMachine>> {
public:
    using ScheddPending::ScheddPending;
    string text;  // the step id or the machine the request names
};

class ScheddCkptUpdateInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::ClusterMachine>> {
public:
    using ScheddPending::ScheddPending;
};

class HierarchicalStatusUpdateInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::ClusterMachine>> {
public:
    using ScheddPending::ScheddPending;
    // Runs without the global control lock.
    void set_thread_control() override;
    string stepId;
    int fields[2] = {0, 0};
    // The machines of the report with their statuses (each association
    // holds a reference on both).
    AttributedSet<StepMachine, Status> machines;
    int tail[2] = {0, 0};
};

class HierarchicalAcctUpdateInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::ClusterMachine>> {
public:
    using ScheddPending::ScheddPending;
    // Runs without the global control lock.
    void set_thread_control() override;
    string stepId;
    int fields[2] = {0, 0};
    AttributedSet<StepMachine, Status> machines;
    int tail = 0;
};

class MpichReadyInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::ClusterMachine>> {
public:
    using ScheddPending::ScheddPending;
    string text;  // the step id or the machine the request names
};

class MpichTerminateStepInboundTransaction : public ScheddPending<ScheddInbound<ScheddSender::ClusterMachine>> {
public:
    using ScheddPending::ScheddPending;
    string stepId;
    string machine;
};

// Adds this family's rows to the command table's list.
void registerStartdRequests(ScheddCommandRows& rows);
