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

#include "schedd/model/ScheddRecords.h"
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

// JobStatus (63): a startd's status of one step on its machine.  Served
// only for a step the schedd knows, from one of the step's own machines, for
// the step's current dispatch; the transitions fsmCheck refuses are dropped
// after the acknowledgement.  While the number of networks is unknown the
// answer is 99 and the startd's next record carries it.
class StatusUpdateInboundTransaction : public ScheddInbound<ScheddSender::ClusterMachine> {
public:
    using ScheddInbound::ScheddInbound;
    // Runs without the global control lock.
    void set_thread_control() override;
    void do_command() override;

    string stepId;
    int dispatch_time = 0;

private:
    // The acknowledgement the checks without the step's lock decide.
    int decideAck(ScheddStep* ss, const std::string& when, const char* machine);
    void apply(ScheddStep* ss, Status& received, const char* machine);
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
