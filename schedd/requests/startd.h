// The requests of the startds and their starters: status and accounting
// reports, what a starting step fetches, checkpoint updates, parallel-job
// notices, and the failure reports of the hierarchical messages (102).
//
// Lock needs: the status and accounting reports (63, 60, 158, 160) and the
// starter's fetches (88, 59, 81) run without the global control lock, in
// parallel with each other and with the transaction that holds it: each
// works on its step under the step's lock (the job's lock first, where it
// takes both) and holds no lock while it waits for its peer.  The others
// run under it.
//
// Classes marked "not served yet" derive from ScheddPending: the request is
// logged, its record skipped and the connection closed.
#pragma once

#include <functional>
#include <string>

#include "schedd/model/ScheddRecords.h"
#include "schedd/requests/table.h"
#include "tqrapi/containers/AttributedList.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/text/tqstring.h"

// ---- what a starting step fetches, and its accounting ------------------------
//
// 59, 60, 81, 88, 164 and 166 are served only to the machines of the step
// they name: any other peer gets the answer of an unknown step and nothing
// of the step, its files or its credential.

class ScheddStep;

// A step reference for `id` when `peer` is one of the step's machines; null
// (with the reason logged for a known step) otherwise.
ScheddStep* scheddStepForMachine(ScheddStartdHost* host, const string& id, Machine* peer, const char* tag);

// Whether the job's credential may go to the step's starter: never under
// the QVSEC security mechanism (no requester can be proven a member of the
// security services group here); a Credential that asks for a proxy only
// once the step's proxy runs (started here when it does not yet).
bool credentialMayGo(ScheddStep* ss, Context* cred);

// The spool file of the step's executable ("job%06d.ickpt.%d").
std::string scheddStepExecutablePath(const std::string& spool, ScheddStep* ss);

// What the starter's requests hand to the step's dispatch.  Unset: the
// master port is only stored, and a terminated MPICH step is removed by a
// Remove (53) to its machines.  Called under the step's write lock.
struct ScheddStarterHooks {
    std::function<void(ScheddStep*)> tryToSendMasterPort;
    std::function<void(ScheddStep*)> removeStep;
};
ScheddStarterHooks& scheddStarterHooks();

class SendExecutableInboundTransaction : public ScheddInbound<ScheddSender::StepMachine> {
public:
    using ScheddInbound::ScheddInbound;
    // Runs without the global control lock.
    void set_thread_control() override;
    void do_command() override;
    string stepId;
};

class AcctUpdateInboundTransaction : public ScheddInbound<ScheddSender::StepMachine> {
public:
    using ScheddInbound::ScheddInbound;
    // Runs without the global control lock.
    void set_thread_control() override;
    void do_command() override;
    string stepId;
};

// JobStatus (63): a startd's status of one step on its machine.  Served
// only for a step the schedd knows, from one of the step's own machines, for
// the step's current dispatch; the transitions fsmCheck refuses are dropped
// after the acknowledgement.  While the number of networks is unknown the
// answer is 99 and the startd's next record carries it.
class StatusUpdateInboundTransaction : public ScheddInbound<ScheddSender::StepMachine> {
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

class SendCredentialsInboundTransaction : public ScheddInbound<ScheddSender::StepMachine> {
public:
    using ScheddInbound::ScheddInbound;
    // Runs without the global control lock.
    void set_thread_control() override;
    void do_command() override;
    string stepId;
};

class SendJobStepInboundTransaction : public ScheddInbound<ScheddSender::StepMachine> {
public:
    using ScheddInbound::ScheddInbound;
    // Runs without the global control lock.
    void set_thread_control() override;
    void do_command() override;
    // Of the job's steps only the requested one goes out.
    int enableRoute(Element* element) override;
    string stepId;
};

// CkptUpdate (93): the progress of a step's checkpoint from its first
// machine's startd; taken only from a machine of the step
// (schedd/steps/StepCkpt.h).  Nothing is answered.
class ScheddCkptUpdateInboundTransaction : public ScheddInbound<ScheddSender::StepMachine> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

// HierarchicalFailureCmd (102): a relaying node's report of the nodes below
// it that a job command, a start order or a master port did not reach.  It
// acts only when the sender is one of the named step's machines (the tree
// is made of them), and only on the failed nodes that are; a report from
// any other machine, for an unknown step or about a message the schedd
// never sends is logged with the sender and ignored.  Acknowledged 1
// either way.  The library's handler reads it; the payload's reportFailure
// acts on it.
class ScheddHierFailureIn : public HierarchicalFailureIn {
public:
    using HierarchicalFailureIn::HierarchicalFailureIn;

protected:
    bool admit(HierarchicalData& payload) override;
};

// HierarchicalStatusCmd (158): the statuses of one step on many machines,
// gathered by the startd tree.  Served like 63: only from one of the step's
// own machines (a known step reported by another peer is refused and
// nothing is ordered); an unknown step or another dispatch is answered -1
// and removed (161) on the machines the report names; reported machines
// the step does not know get the same removal once the step's lock is
// released.
class HierarchicalStatusUpdateInboundTransaction : public ScheddInbound<ScheddSender::StepMachine> {
public:
    using ScheddInbound::ScheddInbound;
    // Runs without the global control lock.
    void set_thread_control() override;
    void do_command() override;
    // The removal (161) of the reported step on every machine of the report.
    void stepNotFound();

    string stepId;
    int dispatch_time = 0;
    // The machines of the report with their statuses (each association
    // holds a reference on both).
    AttributedSet<StepMachine, Status> machines;

private:
    int decideAck(ScheddStep* ss, const std::string& when);
    // Applies the statuses under the step's lock; fills `unknown` with the
    // reported machines the step does not have.
    void apply(ScheddStep* ss, const char* peerName, Vector<string>& unknown);
};

// HierarchicalAcctCmd (160): the dispatch usage of one step on many
// machines; served only from one of the step's own machines.  Every
// machine-count reports the step's usage totals are recomputed.
class HierarchicalAcctUpdateInboundTransaction : public ScheddInbound<ScheddSender::StepMachine> {
public:
    using ScheddInbound::ScheddInbound;
    // Runs without the global control lock.
    void set_thread_control() override;
    void do_command() override;
    string stepId;
    AttributedSet<StepMachine, Status> machines;
};

class MpichReadyInboundTransaction : public ScheddInbound<ScheddSender::StepMachine> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
    string stepId;
    int masterPort = 0;
};

class MpichTerminateStepInboundTransaction : public ScheddInbound<ScheddSender::StepMachine> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
    string stepId;
    string errorText;
};

// Adds this family's rows to the command table's list.
void registerStartdRequests(ScheddCommandRows& rows);
