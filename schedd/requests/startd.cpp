/*
 * Serves the requests that startds and starters send the schedd about a step: status and usage
 * reports, fetches of the job, executable and credential, MPICH events, checkpoint updates and
 * failure reports. A typical handler decodes the step id, finds the step in the daemon's trees,
 * which gives it a tagged reference, and checks that the peer is one of the step's machines. It
 * then answers, works under the step's lock and gives the reference back under the same tag.
 * Status reports are acknowledged before they are applied, so the checks made for the answer are
 * partly repeated under the lock.
 */
#include "schedd/requests/startd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "schedd/ScheddHierSend.h"
#include "schedd/ScheddJobCmd.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/steps/state/StatusMachine.h"
#include "schedd/control/ScheddControl.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "schedd/steps/state/StatusMachine.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/job/Usage.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqformats.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransProof.h"

// Ties each command number to the handler that runs for it; the sections below are headed by the
// same numbers. Command 102 has a checked row, and what its handler decides here is whether to
// admit a payload.
void registerStartdRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    // Appended at the end, so rows already in the table stay where they are.
    rows.insert(rows.end(), {
                                scheddRow<SendExecutableInboundTransaction>(59, "SendExecutable"),
                                scheddRow<AcctUpdateInboundTransaction>(60, "AcctUpdate"),
                                scheddRow<StatusUpdateInboundTransaction>(63, "JobStatus"),
                                scheddRow<SendCredentialsInboundTransaction>(81, "SendCredentials"),
                                scheddRow<SendJobStepInboundTransaction>(88, "SendJobStep"),
                                scheddRow<ScheddCkptUpdateInboundTransaction>(93, "CkptUpdate"),
                                scheddCheckedRow<ScheddHierFailureIn, S::StepMachine>(102, "HierarchicalFailureCmd"),
                                scheddRow<HierarchicalStatusUpdateInboundTransaction>(158, "HierarchicalStatusCmd"),
                                scheddRow<HierarchicalAcctUpdateInboundTransaction>(160, "HierarchicalAcctCmd"),
                                scheddRow<MpichReadyInboundTransaction>(164, "MpichReadyCmd"),
                                scheddRow<MpichTerminateStepInboundTransaction>(166, "MpichTerminateStepCmd"),
                            });
}

// The report changes its step under the step's own lock, taken in apply(), so it need not hold up
// other transactions while it talks to the startd.
void StatusUpdateInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

// The same holds for a report on many machines: the step's lock is taken around the whole merge,
// after the exchange with the startd is over.
void HierarchicalStatusUpdateInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

// The usage of all the machines listed is merged under one hold of the step's lock, taken after
// the answer is sent.
void HierarchicalAcctUpdateInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

// The starter's fetches and its usage report: they read or change their own
// step only, under its locks, so that a starting step never waits for the
// transaction that holds the control lock (an intake's, a JobStart's).
void SendJobStepInboundTransaction::set_thread_control() { tqtrans::loseControl(); }
void SendExecutableInboundTransaction::set_thread_control() { tqtrans::loseControl(); }
void SendCredentialsInboundTransaction::set_thread_control() { tqtrans::loseControl(); }
void AcctUpdateInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

// ---- JobStatus (63) ---------------------------------------------------------------

namespace {

const char* const kStatusFn = "virtual void StatusUpdateInboundTransaction::do_command()";

// Text of a dispatch time for the logs. Zero stands for a time that is not known and would
// otherwise print as the start of 1970.
std::string statusTime(time_t t) {
    if (t == 0) return "UNKNOWN";
    char buf[64];
    // The text is copied into the returned string, so the buffer may end with this call.
    return NLS_Time_r(buf, sizeof buf, t);
}

// The step's own status for the machine (names compared as machine names),
// or null; `name` then holds the name the step knows the machine by.
Status* stepMachineStatus(ZmStep* step, const char* machine, string* name) {
    // The walk starts from a null cursor, which next() moves on; the same pattern is used for the
    // machine lists below.
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = step->machineList().list.next(cur)) {
        // Entries without a machine are passed over. The comparison is not a plain string one, so
        // the peer's spelling may differ from the step's; callers that need the step's own
        // spelling ask for it through the name argument.
        if (!a->object || Machine::nameCompare(a->object->name.c_str(), machine) != 0) continue;
        if (name) *name = a->object->name;
        // A matching entry may itself hold no status: the result is then null as well, although
        // the name has been set.
        return a->attribute;
    }
    return nullptr;
}

// A received status merged into the machine's.
void updateStatus(Status& to, const Status& from) {
    // Overwrites the state, exit status and SMT value. Callers run the state check first, since
    // nothing here refuses a state that does not follow from the present one.
    to.update(from.state());
    to.exitStatus = from.exitStatus;
    to.smt = from.smt;
    // A report without a start date must not wipe out the one already known: with 5000 recorded, a
    // received 0 leaves 5000 and a received 6000 replaces it.
    if (from.startDate > 0) to.startDate = from.startDate;
    // Messages are added to those already held, so the texts of successive reports add up instead
    // of replacing each other.
    for (int i = 0; i < from.messages.size(); ++i) to.messages.insert(from.messages[i]);
}

// The checks of a status report's step: false (the answer is -1) for an
// unknown step or one without its step object.
bool knownStep(const char* prefix, ScheddStep* ss, const string& stepId, const std::string& when) {
    if (!ss) {
        dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s (dispatched at %s).\n", prefix,
                 stepId.c_str(), when.c_str());
        return false;
    }
    // An entry can be in the tree without its step object. Callers read through ss->step right
    // after a true result, so both tests have to come before that.
    if (!ss->step) {
        dprintfx(D_ALWAYS, "%s: Could not find corresponding Step for %s (dispatched at %s).\n", prefix, stepId.c_str(),
                 when.c_str());
        return false;
    }
    return true;
}

// The answer for a known step: -1 for a report of another dispatch (0
// matches any), else 99 while the number of networks is unknown, else 1.
int dispatchAck(ScheddStartdHost* d, const char* prefix, ScheddStep* ss, const string& stepId, int dispatch,
                const std::string& when) {
    // With a step dispatched at 1000, a report stamped 1000 or 0 goes on, while one stamped 900
    // belongs to another dispatch and gets -1, so that it cannot move the present one.
    const time_t stepTime = ss->step->dispatchTime;
    if (dispatch != 0 && dispatch != stepTime) {
        dprintfx(D_ALWAYS,
                 "%s: The transaction dispatch time (%s) does not match the step dispatch time (%s), for step %s.\n",
                 prefix, when.c_str(), statusTime(stepTime).c_str(), stepId.c_str());
        return -1;
    }
    dprintfx(D_DAEMON, "%s: Found corresponding ScheddStep for %s (dispatched at %s).\n", prefix, stepId.c_str(),
             when.c_str());
    // A negative count means not yet known: -1 gives 99, while 0 or 2 gives 1. Without a daemon
    // object there is nowhere to keep the number, so it is not asked for.
    return d && d->numberOfNetworks() < 0 ? 99 : 1;
}

// After an answer of 99 the startd's next record holds its number of
// networks; a positive one becomes the daemon's.  False when it could not
// be read (the report is then not applied).
bool readNetworks(ScheddStartdHost* d, TqStream& s, const char* prefix, const char* fn, const string& stepId,
                  const char* peer) {
    // Preset to a value that cannot pass for a count. The stream was left encoding by sendAck(),
    // hence the switch back to decoding before the read.
    int n = -1;
    s.decode();
    // The request record was skipped before the answer: the next read
    // starts the startd's new record.
    if (!s.route(n)) {
        dprintfx(D_ALWAYS, "PQE: %s: Error receiving num_network for step %s.\n", prefix, stepId.c_str());
        return false;
    }
    s.skiprecord();
    dprintfx(D_PARALLEL, "PQE: %s: Step %s: received number_of_networks=%d from Startd %s\n", fn, stepId.c_str(), n,
             peer);
    // Zero or a negative number still counts as a successful read, and the report is applied. The
    // daemon's value is left as it was, so if it is still negative at the next accepted report,
    // that one is answered 99 again.
    if (n > 0 && d) d->setNumberOfNetworks(n);
    return true;
}

// The acknowledgement of a status report, and the networks question in it.
void sendAck(TqStream& s, int ack, const char* prefix, const char* fn, const string& stepId, const char* peer) {
    // A refusal is not traced here, because the check that chose -1 has already logged its reason.
    if (ack != -1)
        dprintfx(D_PARALLEL, "PQE: %s: Step %s: send ack=%d to Startd %s%s\n", fn, stepId.c_str(), ack, peer,
                 ack == 99 ? " asking for number_of_networks." : "");
    s.encode();
    // A failed send is logged and not returned to the caller: a report answered with 1 is applied
    // all the same, while after a 99 the read of the networks number decides.
    if (!s.route(ack) || !s.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", prefix, stepId.c_str());
}

bool isMpichStep(ZmStep* step) {
    // Bit 0x40 of the step's variables marks such a step. A null step, or one that has no
    // variables, counts as not MPICH.
    StepVars* v = step ? step->stepVarsIfAny() : nullptr;
    return v && (v->flags & 0x40);
}

// The master port of an MPICH step, once its machines are ready.
void tryToSendMasterPort(ScheddStartdHost* d, ScheddStep* ss) {
    // An installed hook takes the place of the daemon's own call. With neither a hook nor a daemon
    // nothing is sent.
    if (auto& send = scheddStarterHooks().tryToSendMasterPort)
        send(ss);
    else if (d)
        d->tryToSendMasterPort(ss);
}

// A machine's reported dispatch usage into its status on the step, and the
// step's totals recomputed once every machine's share has come in.
void applyUsage(ScheddStep* ss, Status* mine, Status& received) {
    // Both callers hold the step's lock exclusively, which the counter and the usage records
    // changed here rely on.
    ZmStep* step = ss->step;
    string name;
    StepMachine* m = nullptr;
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    // The caller has the status but not its machine, so the machine is found by the address of its
    // status; its name is needed for the usage record below.
    while (auto* a = step->machineList().list.next(cur))
        if (a->attribute == mine) m = a->object;
    if (m) name = m->name;
    DispatchUsage* target = mine->dispatchUsage();
    if (!target) {
        // The first report of a dispatch may find no usage record on the status. One is set up and
        // then read back; if there is still none, the merge is skipped but the report is counted
        // below all the same.
        ss->initDispatchUsage(m, mine);
        target = mine->dispatchUsage();
    }
    if (target) {
        // The machine's usage record sums this dispatch's usage.
        MachineUsage* mu = step->findMachineUsage(name);
        // Several reports can update the same usage record. It is added to the machine's list just
        // once, since a second entry would be summed twice.
        bool listed = false;
        for (int i = 0; mu && i < mu->dispatchUsage.size(); ++i) listed = listed || mu->dispatchUsage[i] == target;
        if (mu && !listed) mu->addDispatchUsage(target);
        if (received.dispatchUsage()) received.dispatchUsage()->assign(*target);
    }
    // Counts the reports up to the number of machines. For a step on 3 machines the first two
    // calls leave the totals alone; the third brings the count to 3, recomputes them and sets the
    // count back to 0 for the next round.
    if (++ss->acctCount >= step->machineCount()) {
        step->recalcUsageTotal();
        dprintfx(D_PROGRESS, "ACCT_UPDATE: Step %s usage totals recomputed after %d reports: %d user seconds.\n",
                 ss->id.c_str(), ss->acctCount, step->usage.userSec);
        ss->acctCount = 0;
    }
}

} // namespace

// Picks the answer before anything is changed: -1 refuses the report, while 99 and 1 accept it.
// The machine is the peer itself, so a sender that is not on the step's machine list finds no
// status there and is refused.
int StatusUpdateInboundTransaction::decideAck(ScheddStep* ss, const std::string& when, const char* machine) {
    if (!knownStep("STATUS_UPDATE", ss, stepId, when)) return -1;
    Status* st = stepMachineStatus(ss->step, machine, nullptr);
    if (!st) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", ss->id.c_str(), machine);
        return -1;
    }
    // A terminated status is final for its machine: a late report must not bring it back to life.
    if (st->isTerminated()) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", ss->id.c_str(), machine);
        return -1;
    }
    return dispatchAck(scheddHost<ScheddStartdHost>(*this), "STATUS_UPDATE", ss, stepId, dispatch_time, when);
}

// Merges an accepted report into the step. The state machine and the port sending are called with
// the step's lock held, from the lookup to the last change.
void StatusUpdateInboundTransaction::apply(ScheddStep* ss, Status& received, const char* machine) {
    ScheddStartdHost* d = scheddHost<ScheddStartdHost>(*this);
    ss->Lock(kStatusFn);
    string name;
    // Looked up again rather than handed over from decideAck(): the answer, and perhaps the
    // networks question, went over the wire in between, and the step may have changed or the
    // status may have ended.
    Status* st = stepMachineStatus(ss->step, machine, &name);
    if (!st) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", ss->id.c_str(), machine);
    } else if (st->isTerminated()) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", ss->id.c_str(), machine);
    } else if (!ScheddStatusMachine::fsmCheck(ss->step->state(), st->state(), received.state())) {
        // The check weighs the step's state and the machine's present state against the received
        // one. A report refused here changes nothing, though its startd has already been given a
        // positive answer.
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Cannot update step status. Current step status is %s, the step machine status is %s, "
                 "received step machine status is %s.\n",
                 ss->step->stateName(), st->stateName(), received.stateName());
        dprintfx(D_ALWAYS, "STATUS_UPDATE: The received step status will be ignored.\n");
    } else {
        // The order matters: the state machine reads the step after the merge, so it sees the new
        // state and SMT value. The machine is named as the step knows it, not as the peer spelled
        // it.
        updateStatus(*st, received);
        ss->step->updateSmtStatus(name, st->smt);
        if (d) d->statusMachine().jobStatusCommand(name, ss);
        // READY is the moment when the last machine may have come up, so the port is tried here as
        // well as when it arrives with command 164.
        if (received.state() == Status::READY && isMpichStep(ss->step)) tryToSendMasterPort(d, ss);
    }
    ss->UnLock(kStatusFn);
}

// Reads the step id, the dispatch time and one status, answers, and then applies the report. An
// answer of 99 puts one more exchange between the answer and the change.
void StatusUpdateInboundTransaction::do_command() {
    TqStream& s = *stream();
    const char* machine = peer() ? peer()->name().c_str() : "";
    // Failure is the starting value, so each early return below leaves it in place without an
    // answer; it turns to 1 once the whole record has been read.
    setStatus(0);
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step id from Startd on %s.\n", machine);
        return;
    }
    if (!s.route(dispatch_time)) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n", machine,
                 stepId.c_str());
        return;
    }
    const std::string when = statusTime(dispatch_time);
    dprintfx(D_PROGRESS, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n", stepId.c_str(),
             when.c_str(), machine);
    // Null tells the decoder to make the element itself. From here on it belongs to this method,
    // and each way out has to release it.
    Element* e = nullptr;
    const bool decoded = tq_route_item(s, e) != 0;
    // The wire decides the type of the element, so it may turn out to be something other than a
    // status; such an element is released and the report dropped.
    Status* received = dynamic_cast<Status*>(e);
    if (!decoded || !received) {
        if (e) tq_release_element(e);
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 stepId.c_str(), when.c_str(), machine);
        return;
    }
    // The rest of the record is passed over before the answer, so that a networks number sent
    // later starts at a record of its own.
    if (!s.skiprecord()) {
        tq_release_element(e);
        dprintfx(
            D_ALWAYS,
            "STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on %s.\n",
            stepId.c_str(), when.c_str(), machine);
        return;
    }
    setStatus(1);
    ScheddStartdHost* d = scheddHost<ScheddStartdHost>(*this);
    // The reference taken with this tag keeps the step alive through the exchange with the startd;
    // it is given back under the same tag below. An unknown step stays null and goes on, since it
    // still has to be answered.
    ScheddStep* ss = d ? d->trees().findStep(stepId, "StatusUpdateInboundTx") : nullptr;
    int ack = decideAck(ss, when, machine);
    sendAck(s, ack, "STATUS_UPDATE", kStatusFn, stepId, machine);
    // For 99 the decision moves to readNetworks(): if the number does not arrive, the report is
    // dropped, while the reference and the element are still released below.
    bool applies = ack != -1;
    if (ack == 99)
        applies = readNetworks(scheddHost<ScheddStartdHost>(*this), s, "STATUS_UPDATE", kStatusFn, stepId, machine);
    dprintfx(D_PROGRESS, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n", stepId.c_str(),
             received->stateName(), machine);
    dprintfx(1ULL << 41, "@@@ JobStatus %s stepid %s from %s\n", received->stateName(), stepId.c_str(), machine);
    // The step cannot be null here, because decideAck() answers -1 for a null step and that clears
    // the flag.
    if (applies) apply(ss, *received, machine);
    if (ss) ss->rel_stepRef("StatusUpdateInboundTx");
    tq_release_element(e);
}

// ---- what a starting step fetches, and its accounting ------------------------------

namespace {

constexpr uint64_t D_MPICH = D_DAEMON | D_PROGRESS;
// These flags are set on the stream while one object is encoded, and the earlier value is put back
// afterwards, so that the choice does not leak into later records.
constexpr uint32_t kJobToStarter = 0x25000058;
constexpr uint32_t kCredentialToStarter = 0x25000051;

// Gives a printable text even without a peer. The pointer leads into the peer's own name, so it is
// used at once and not kept.
const char* peerName(TransAction& tx) { return tx.peer() ? tx.peer()->name().c_str() : "an unknown address"; }

bool isStepMachineName(ZmStep* step, const char* name) {
    // A null step or name matches nothing, so a request that lacks either is refused.
    if (!step || !name) return false;
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = step->machineList().list.next(cur))
        if (a->object && Machine::nameCompare(a->object->name.c_str(), name) == 0) return true;
    return false;
}

// The test of who may ask about a step: a request without a known peer fails it. The machine list
// is read here, so callers hold the step's lock, at least shared.
bool isStepMachine(ZmStep* step, Machine* peer) { return peer && isStepMachineName(step, peer->name().c_str()); }

} // namespace

// Decides whether the step's credential may be sent. It can start a proxy, which takes the step's
// lock, so it must be called without that lock.
bool credentialMayGo(ScheddStep* ss, Context* cred) {
    // Under the QVSEC mechanism only a requester of the security services
    // group may have it; this schedd proves no QVSEC identities, so none is.
    ScheddControl* c = ScheddControl::current();
    // Stands before the proxy test, so that no proxy is started for a credential that is going to
    // be refused anyway.
    if (c && stricmp(c->host().securityMechanism().c_str(), "QVSEC") == 0) return false;
    // A credential that asks for a proxy goes only once the step has one.
    // The cluster's settings ask the same for every step (step flag 0x1).
    auto* credential = dynamic_cast<Credential*>(cred);
    // Either the credential or the step's flag is enough. A context of another class asks for
    // nothing here and may go.
    const bool wants =
        credential && (credential->wantsProxy() || (ss->step && (ss->step->flags & Step::FLAG_CREDENTIAL_PROXY) != 0));
    // The proxy is started just when it is wanted, as the right side is not evaluated otherwise. A
    // negative result refuses the credential; zero or more lets it go.
    return !(wants && ss->startProxy() < 0);
}

// One set of hooks for the whole process, made on the first call. The caller gets a reference to
// it, so a hook stored through it is seen by later requests.
ScheddStarterHooks& scheddStarterHooks() {
    static ScheddStarterHooks hooks;
    return hooks;
}

// Finds a step for a peer that must be one of its machines. A step that is returned carries a
// reference which the caller gives back under the same tag; after a null result there is nothing
// to give back.
ScheddStep* scheddStepForMachine(ScheddStartdHost* d, const string& id, Machine* peer, const char* tag) {
    ScheddStep* ss = d ? d->trees().findStep(id, tag) : nullptr;
    if (!ss) return nullptr;
    bool mine = false;
    // An entry without its step object has no machine list to check against, so it is refused like
    // a foreign peer.
    if (ss->step) {
        // Held shared and just for the check: the caller takes the lock it needs afterwards, and
        // the reference keeps the step alive in between.
        ss->ShareLock(tag);
        mine = isStepMachine(ss->step, peer);
        ss->UnLock(tag);
    }
    if (!mine) {
        // A step's data, files and credential go to its own machines only.
        dprintfx(D_ALWAYS, "%s: Step %s is not served to %s, which is not one of its machines.\n", tag, id.c_str(),
                 peer ? peer->name().c_str() : "an unknown address");
        // The caller sees null and so cannot release the reference, which is why it is given back
        // here.
        ss->rel_stepRef(tag);
        return nullptr;
    }
    return ss;
}

// ---- 102 ------------------------------------------------------------------------------

namespace {

// The step a failure report is about: the step id of the messages the
// schedd sends down a step's tree; false for any other payload.
bool reportedStep(HierarchicalData& payload, string& id) {
    // The three message classes share no field for the step id, so each is tried in turn. The id
    // is left untouched when none of them fits.
    if (auto* c = dynamic_cast<HierJobCmd*>(&payload))
        id = c->stepId;
    else if (auto* o = dynamic_cast<JobStartOrder*>(&payload))
        id = o->stepId;
    else if (auto* m = dynamic_cast<HierMasterPort*>(&payload))
        id = m->stepId;
    else
        return false;
    return true;
}

} // namespace

// Decides whether a failure report goes on to be handled, and trims it on the way: failed machines
// that are not the step's are taken out of the payload itself.
bool ScheddHierFailureIn::admit(HierarchicalData& payload) {
    static const char* tag = "HierarchicalFailureCmd";
    const char* from = peerName(*this);
    string id;
    if (!reportedStep(payload, id)) {
        dprintfx(D_ALWAYS,
                 "H_FAILURE: A failure report about a %s from %s, a message the schedd never sends, is ignored.\n",
                 payload.type_name(), from);
        return false;
    }
    // Without a host the step cannot be looked up, and the report is treated like one about an
    // unknown step.
    ScheddHierHost* h = ScheddJobCmd::host();
    ScheddStep* ss = h ? h->findStep(id, tag) : nullptr;
    if (!ss) {
        dprintfx(D_ALWAYS,
                 "H_FAILURE: A failure report for step %s from %s, a step the schedd does not know, is ignored.\n",
                 id.c_str(), from);
        return false;
    }
    // The tree of the step's messages is made of its machines: only one of
    // them relays to the others, and only they can have failed in it.
    ss->ShareLock(tag);
    // A peer that is not one of the step's machines also keeps the loop below from starting, so
    // none of the names it sent are looked at.
    const bool mine = isStepMachine(ss->step, peer());
    std::vector<std::pair<string, int>> kept, dropped;
    string name;
    int code = 0;
    for (int i = 0; mine && payload.getErrorMachine(i, name, code); ++i)
        (isStepMachineName(ss->step, name.c_str()) ? kept : dropped).emplace_back(name, code);
    // The names were copied into the two lists, so the lock and the reference can go before the
    // logging and the rebuilding of the payload.
    ss->UnLock(tag);
    ss->rel_stepRef(tag);
    if (!mine) {
        dprintfx(D_ALWAYS,
                 "H_FAILURE: A failure report for step %s from %s, which is not one of its machines, is ignored.\n",
                 id.c_str(), from);
        return false;
    }
    for (const auto& [n, c] : dropped)
        dprintfx(D_ALWAYS,
                 "H_FAILURE: The failure report for step %s from %s names %s (code %d), which is not one of the step's "
                 "machines; that node is ignored.\n",
                 id.c_str(), from, n.c_str(), c);
    // With nothing to take out, the payload goes on as it came, even when it names no machine at
    // all.
    if (dropped.empty()) return true;
    // The list is rebuilt from what is kept. A report naming A, B and X, with A and B in the step,
    // goes on with A and B and their codes; one naming just X ends up empty and is refused.
    payload.clearErrorMachines();
    for (const auto& [n, c] : kept) payload.addErrorMachine(n, c);
    return !kept.empty();
}

// Builds the spool path of the executable a step runs, or an empty string when the step or its job
// is absent; the caller has to test for that.
std::string scheddStepExecutablePath(const std::string& spool, ScheddStep* ss) {
    ZmStep* step = ss ? ss->step : nullptr;
    Job* job = step ? step->job() : nullptr;
    if (!job) return std::string();
    // The executable index: the position of the master task's executable
    // among the job's executables; the step's number when it names none.
    int index = step->number;
    // Variables held by the schedd's own step entry come first. The master task is asked just when
    // there are none.
    const TaskVars* vars = ss->masterTaskVars;
    if (!vars) {
        Task* t = step->masterTask();
        vars = t ? t->taskVars() : nullptr;
    }
    if (vars && vars->executable().length() > 0)
        for (int i = 0; i < job->executables.size(); ++i)
            if (job->executables[i] == vars->executable()) {
                // The first match wins. With executables "a" and "b" and a master task that runs
                // "b", the index is 1. A name that is not in the list leaves the step's number in
                // place.
                index = i;
                break;
            }
    return ScheddRecovery::executablePath(spool, job->jobQueueKey, index);
}

// ---- 60 ------------------------------------------------------------------------------

void AcctUpdateInboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    TqStream& s = *stream();
    // The status and its usage are made beforehand, so that the decoder fills this object. It
    // lives by the reference taken here, which each way out gives back.
    auto* status = new Status;
    status->get_ref(fn);
    auto* usage = new DispatchUsage;
    status->dispatchUsage(usage);
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
        status_ = 0;
        status->rel_ref(fn);
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ AcctUpdate stepid %s\n", stepId.c_str());
    // The decoder may put another element in place of the one passed in. That is not the status
    // prepared above, so it is released and the report counts as not received.
    Element* e = status;
    status_ = tq_route_item(s, e) ? 1 : 0;
    if (e != status) {
        tq_release_element(e);
        status_ = 0;
    }
    // Kept apart because status_ is used again for the sending of the answer. A report that could
    // not be decoded gets no answer.
    const bool decoded = status_ != 0;
    ScheddStep* ss = scheddStepForMachine(scheddHost<ScheddStartdHost>(*this), stepId, peer(), fn);
    if (decoded) {
        s.encode();
        // Tells the startd whether the step was found for it: 0 covers both an unknown step and
        // one that the peer is no machine of.
        int found = ss ? 1 : 0;
        status_ = s.route(found) ? 1 : 0;
        if (status_) status_ = s.endofrecord(TRUE) ? 1 : 0;
    }
    if (!ss) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot find step %s in the tree.\n", stepId.c_str());
        status->rel_ref(fn);
        return;
    }
    ss->Lock(fn);
    // The usage is booked on the sender's own machine, looked up by the peer's name and not by a
    // name in the report.
    Status* mine = ss->step ? ss->step->machineStatus(string(peerName(*this))) : nullptr;
    if (!mine) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", stepId.c_str(), peerName(*this));
    } else if (!status_) {
        // Reached when the report could not be decoded and also when the answer could not be sent:
        // the usage is booked only after both went well.
        dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", stepId.c_str(),
                 peerName(*this));
    } else {
        applyUsage(ss, mine, *status);
        dprintfx(D_PROGRESS, "ACCT_UPDATE: Step %s received usage from Startd for %s.\n", stepId.c_str(),
                 peerName(*this));
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    status->rel_ref(fn);
}

// ---- 88 ------------------------------------------------------------------------------

int SendJobStepInboundTransaction::enableRoute(Element* element) {
    // Keeps the job's other steps off the wire. For a job with steps 0, 1 and 2 and a request for
    // step 1 the results are 0, 1, 0. Null and objects that are not steps pass with 1.
    if (!element || element->sub_type() != TQ_TYPE_STEP) return 1;
    auto* step = dynamic_cast<Step*>(element);
    if (!step || !(step->id() == stepId)) return 0;
    dprintfx(D_PROGRESS, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", stepId.c_str(), peerName(*this));
    return 1;
}

// Answers with a record saying whether the step was found, then sends the job as a second record
// and waits for the starter's own answer. stepId has to be read first, because enableRoute()
// compares against it.
void SendJobStepInboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    TqStream& s = *stream();
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n", errno);
        status_ = 0;
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ SEND_JOB_STEP to startd stepid %s\n", stepId.c_str());
    ScheddStep* ss = scheddStepForMachine(scheddHost<ScheddStartdHost>(*this), stepId, peer(), fn);
    s.encode();
    int found = ss ? 1 : 0;
    if (!ss) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", stepId.c_str());
    if (!s.route(found) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", stepId.c_str());
        if (!ss) {
            status_ = 0;
            return;
        }
    }
    if (!ss) return;
    // The job is encoded under its lock held shared (the encoder takes each
    // step's own); the starter's answer is waited for without it.
    ScheddJob* sj = ss->job;
    // Taken before the step's job pointer is followed, and kept until the last byte of the job is
    // encoded, so that the job cannot change halfway through the record.
    if (sj) sj->ShareLock(fn);
    Job* job = ss->step ? ss->step->job() : nullptr;
    // Saved so that it can be put back whether or not the sending works; the stream is still used
    // afterwards for the starter's answer.
    const unsigned int oldRoute = s.routeFlag();
    s.setRouteFlag(kJobToStarter);
    s.encode();
    Element* e = job;
    // The tests run from left to right: a step without a job is caught before the encoder is
    // called, and the record is closed just when the job went out whole.
    const bool sent = job && tq_route_item(s, e) && s.endofrecord(TRUE);
    s.setRouteFlag(oldRoute);
    if (sj) sj->UnLock(fn);
    if (!sent) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", stepId.c_str());
        status_ = 0;
    } else {
        s.decode();
        int ack = 0;
        // What is left of the record read before is skipped first, so that the number comes from
        // the starter's new record.
        if (!s.skiprecord() || !s.route(ack)) {
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n", stepId.c_str());
            status_ = 0;
        }
    }
    ss->rel_stepRef(fn);
}

// ---- 59 ------------------------------------------------------------------------------

void SendExecutableInboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    TqStream& s = *stream();
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
        status_ = 0;
        return;
    }
    ScheddStep* ss = scheddStepForMachine(scheddHost<ScheddStartdHost>(*this), stepId, peer(), fn);
    if (!ss) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", stepId.c_str());
        // Leaves without an answer record; the reference was already given back inside the lookup.
        return;
    }
    dprintfx(D_TRANSNAME, "@@@  SEND_EXECUTABLE to starter stepid %s\n", stepId.c_str());
    ScheddStartdHost* d = scheddHost<ScheddStartdHost>(*this);
    const std::string path = scheddStepExecutablePath(d ? d->spoolDirectory() : std::string(), ss);
    // Held shared from the check of the file to the end of the sending. Several starters can fetch
    // at once, while a holder that wants the lock for itself waits until the last of them is done.
    std::shared_lock<WordLock> hold(ss->executableLock);
    FileDesc* file = nullptr;
    struct stat st {};
    // An empty path comes from a step without a job. A directory or a device at the path is
    // refused too, and the starter is then told 0.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", stepId.c_str());
    } else {
        // The spool is the schedd's own: a link planted there is not followed.
        file = FileDesc::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    // The answer depends on the file being open, not merely present, so a 1 is never sent for a
    // file that failed to open.
    int answer = file ? 1 : 0;
    // Ends the request record before the stream is turned round to send.
    s.skiprecord();
    s.encode();
    if (!s.route(answer)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", stepId.c_str());
        status_ = 0;
    } else {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", stepId.c_str());
        if (!s.endofrecord(TRUE)) status_ = 0;
    }
    if (!file) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n", stepId.c_str(),
                 path.c_str(), "");
    } else {
        // Sends over the same stream, right behind the answer record. It works on the open file,
        // so it is deleted before the file is closed and freed.
        auto* nf = new NetFile(string(path.c_str()), file, s);
        if (nf->sendFile() < 0) {
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n", stepId.c_str(),
                     path.c_str(), errno);
            status_ = 0;
        } else {
            dprintfx(D_PROGRESS, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n", stepId.c_str(),
                     static_cast<unsigned long long>(nf->bytes()));
        }
        delete nf;
        file->close();
        delete file;
    }
    // The lock is a member of the step, so it must be let go before the reference: the step might
    // be gone once that is given back.
    hold.unlock();
    ss->rel_stepRef(fn);
}

// ---- 81 ------------------------------------------------------------------------------

void SendCredentialsInboundTransaction::do_command() {
    // Works in two passes: the credential is picked up under the job's lock, then judged with no
    // lock held, and encoded under both locks. The judging may start a proxy, which needs the
    // step's lock for itself.
    static const char* fn = TQ_FUNC;
    TqStream& s = *stream();
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n", peerName(*this), errno);
        status_ = 0;
        return;
    }
    dprintfx(D_TRANSNAME, "@@@ SendCredentials stepid %s\n", stepId.c_str());
    ScheddStep* ss = scheddStepForMachine(scheddHost<ScheddStartdHost>(*this), stepId, peer(), fn);
    if (!ss) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", stepId.c_str(),
                 peerName(*this));
        // The requester gets no record back for a step that is not served to it.
        return;
    }
    ScheddJob* sj = ss->job;
    if (sj) sj->ShareLock(fn);
    Job* job = ss->step ? ss->step->job() : nullptr;
    Context* cred = job ? job->credential() : nullptr;
    // Keeps the credential alive after the job's lock is dropped, while the proxy is started and
    // the locks are taken again.
    if (cred) cred->get_ref(fn);
    if (sj) sj->UnLock(fn);
    // The proxy's start takes the step's lock itself.
    if (cred && !credentialMayGo(ss, cred)) {
        // Refused: nothing is sent (the proxy start logs its own failure).
    } else if (cred) {
        // Encoded under the job's and the step's locks (a start's new tokens
        // change it under the step's).
        if (sj) sj->ShareLock(fn);
        // The job's lock comes first and the step's second, and they are let go the other way
        // round. Code that needs both must keep this order, or two threads could wait for each
        // other.
        ss->ShareLock(fn);
        const unsigned int oldRoute = s.routeFlag();
        s.encode();
        s.setRouteFlag(kCredentialToStarter);
        Element* e = cred;
        if (!tq_route_item(s, e) || !s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", peerName(*this),
                     stepId.c_str());
            status_ = 0;
        }
        // Put back whether or not the encoding worked, and before the locks go.
        s.setRouteFlag(oldRoute);
        ss->UnLock(fn);
        if (sj) sj->UnLock(fn);
    } else {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", peerName(*this),
                 stepId.c_str());
    }
    // Balances the reference taken in the first pass; a refused credential comes through here too.
    if (cred) cred->rel_ref(fn);
    ss->rel_stepRef(fn);
}

// ---- 164 -----------------------------------------------------------------------------

void MpichReadyInboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    TqStream& s = *stream();
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive step id.\n");
        status_ = 0;
        return;
    }
    // Both fields are read before the step is looked up, so a request that breaks off here has
    // taken no reference yet.
    if (!s.route(masterPort)) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive master port.\n");
        status_ = 0;
        return;
    }
    dprintfx(D_MPICH, "MPICH_READY: Received port %d for step %s.\n", masterPort, stepId.c_str());
    ScheddStep* ss = scheddStepForMachine(scheddHost<ScheddStartdHost>(*this), stepId, peer(), fn);
    if (!ss) {
        dprintfx(D_ALWAYS, "MPICH_READY: Invalid step %s.\n", stepId.c_str());
        return;
    }
    ss->Lock(fn);
    // Stored before the attempt to send, under the same hold of the lock. If the machines are not
    // ready yet, the port stays on the step, and a later READY status tries again.
    ss->masterPort = masterPort;
    tryToSendMasterPort(scheddHost<ScheddStartdHost>(*this), ss);
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}

// ---- 166 -----------------------------------------------------------------------------

void MpichTerminateStepInboundTransaction::do_command() {
    // Adds the reported error text to the step and then has the step removed, both under one hold
    // of its lock.
    static const char* fn = TQ_FUNC;
    TqStream& s = *stream();
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive step id.\n");
        status_ = 0;
        return;
    }
    if (!s.route(errorText)) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive Error Msg.\n");
        status_ = 0;
        return;
    }
    dprintfx(D_MPICH, "%s: Received MPICH terminate message %s\n", stepId.c_str(), errorText.c_str());
    ScheddStep* ss = scheddStepForMachine(scheddHost<ScheddStartdHost>(*this), stepId, peer(), fn);
    if (!ss) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Invalid step %s.\n", stepId.c_str());
        return;
    }
    ss->Lock(fn);
    if (ss->step) ss->step->messages(errorText); // appended, no separator
    // Runs after the text was added, so the removal finds it on the step. An installed hook takes
    // the place of the daemon's own removal.
    if (auto& remove = scheddStarterHooks().removeStep)
        remove(ss);
    else if (ScheddStartdHost* d = scheddHost<ScheddStartdHost>(*this))
        d->removeStep(ss);
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}

// ---- HierarchicalStatusCmd (158) -----------------------------------------------------

namespace {

const char* const kHierStatusFn = "virtual void HierarchicalStatusUpdateInboundTransaction::do_command()";
const char* const kHierStatusTag = "StatusUpdateInboundTx";
constexpr int kHierRemoveStep = 161;

// The removal of `id` on the named machines, down the tree.
void orderRemoval(ScheddStartdHost* d, const string& id, const Vector<string>& to, time_t dispatch) {
    // Nothing goes out when no machine was found fit, so callers need not check their list first.
    if (!d || to.size() == 0) return;
    // The order carries the dispatch time of the report, not that of the step as the schedd now
    // has it: it is the reported dispatch that is to go away.
    d->hierSender().sendHierJobCmd(id, kHierRemoveStep, to, nullptr, dispatch, nullptr);
}

// A destination of a removal.  Only machines of the cluster get one: a
// report must not make the schedd connect to any host it names.
void addDestination(Vector<string>& to, const string& name, const string& id) {
    // The name comes from the report and is looked up among the known machines. A name that is
    // unknown, or known but outside the cluster, is logged and left out.
    Machine* m = Machine::find_machine(name.c_str(), 0);
    if (!m || !m->isClusterMember()) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s is not a machine of the cluster; no removal of step %s goes to it.\n",
                 name.c_str(), id.c_str());
        return;
    }
    to.insert(name);
    dprintfx(D_HIERARCHICAL, " %s: Added destination machine %s for step %s. Total destinations %d\n", kHierStatusFn,
             name.c_str(), id.c_str(), to.size());
}

} // namespace

// Orders the reported step off the machines listed in the report. It runs for an unknown step and
// also for a known one with another dispatch time: a report stamped 900 for a step dispatched at
// 1000 has the 900 one removed.
void HierarchicalStatusUpdateInboundTransaction::stepNotFound() {
    dprintfx(D_HIERARCHICAL, "%s: Instantiated Hierachical Communique for step %s.\n", kHierStatusFn, stepId.c_str());
    Vector<string> to(0, 5);
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = machines.list.next(cur))
        if (a->object) addDestination(to, a->object->name, stepId);
    orderRemoval(scheddHost<ScheddStartdHost>(*this), stepId, to, dispatch_time);
}

// Looks at the step and the dispatch alone. The states of the single machines are left to apply(),
// because one bad entry must not refuse the whole report.
int HierarchicalStatusUpdateInboundTransaction::decideAck(ScheddStep* ss, const std::string& when) {
    if (!knownStep("H_STATUS_UPDATE", ss, stepId, when)) return -1;
    return dispatchAck(scheddHost<ScheddStartdHost>(*this), "H_STATUS_UPDATE", ss, stepId, dispatch_time, when);
}

// Merges the machines of a report one by one; an entry that cannot be used is logged and the walk
// goes on. With three machines of which one is already terminated, the other two are still
// applied. The caller holds the step's lock and has made sure that ss->step is there.
void HierarchicalStatusUpdateInboundTransaction::apply(ScheddStep* ss, const char* peerName, Vector<string>& unknown) {
    ScheddStartdHost* d = scheddHost<ScheddStartdHost>(*this);
    ZmStep* step = ss->step;
    bool sendPort = false;
    StepMachine* first = ss->machineCount() > 0 ? ss->machines[0] : nullptr;
    // The first machine of the step is taken as its master. The result is used for tracing and has
    // no effect on what is applied.
    const bool fromMaster = first && Machine::nameCompare(first->name.c_str(), peerName) == 0;
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = machines.list.next(cur)) {
        if (!a->object) continue;
        const string& reported = a->object->name;
        string name;
        Status* st = stepMachineStatus(step, reported.c_str(), &name);
        if (!st) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s Cannot find status object for machine %s.\n", ss->id.c_str(),
                     reported.c_str());
            // Just noted here, because the step's lock is held: the caller sends the removal after
            // letting it go.
            addDestination(unknown, reported, ss->id);
            continue;
        }
        if (st->isTerminated()) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s Status for machine %s is already terminated.\n", ss->id.c_str(),
                     name.c_str());
            continue;
        }
        Status* received = a->attribute;
        if (!received) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE:%s Null Status is received for machine %s .\n", ss->id.c_str(),
                     name.c_str());
            continue;
        }
        const int r = received->state();
        if ((r == Status::READY || r == Status::COMPLETE) && fromMaster)
            dprintfx(1ULL << 41, "(%s)%s from machine %s.\n", ss->id.c_str(), received->stateName(), peerName);
        dprintfx(D_PROGRESS, "H_STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
                 ss->id.c_str(), received->stateName(), name.c_str());
        // The step's state is read anew for each entry, since the state machine call for an
        // earlier one may have moved the step.
        if (!ScheddStatusMachine::fsmCheck(step->state(), st->state(), r)) {
            dprintfx(D_ALWAYS,
                     "H_STATUS_UPDATE: Cannot update step status. Current step status is %s, the step machine status "
                     "is %s, received step machine status is %s.\n",
                     step->stateName(), st->stateName(), received->stateName());
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: The received step status will be ignored.\n");
            continue;
        }
        updateStatus(*st, *received);
        // Before the state machine, so that a write of the step it makes
        // holds the machine's SMT value.
        if (r == Status::READY) step->updateSmtStatus(name, received->smt);
        if (d) d->statusMachine().jobStatusCommand(name, ss);
        // Noted rather than sent at once, so that a report with several READY machines leads to
        // one attempt.
        if (r == Status::READY && isMpichStep(step)) sendPort = true;
    }
    // Once, after every machine of the report is applied.
    if (sendPort) tryToSendMasterPort(d, ss);
}

// Handles one report that covers many machines. A refusal here can also have the step removed from
// the reported machines, which the report for a single machine does not do.
void HierarchicalStatusUpdateInboundTransaction::do_command() {
    TqStream& s = *stream();
    const char* peerName = peer() ? peer()->name().c_str() : "";
    setStatus(0);
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error receiving step id from Startd on %s.\n", peerName);
        return;
    }
    dprintfx(1ULL << 41, "@@@ HierarchicalStatusCmd stepid %s\n", stepId.c_str());
    if (!s.route(dispatch_time)) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n", peerName,
                 stepId.c_str());
        return;
    }
    const std::string when = statusTime(dispatch_time);
    dprintfx(D_PROGRESS, "H_STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n", stepId.c_str(),
             when.c_str(), peerName);
    // The list is a member of this transaction and is filled in place. An element the decoder made
    // instead is released; the member itself never must be.
    Element* e = &machines;
    if (!tq_route_item(s, e) || e != &machines) {
        if (e && e != &machines) tq_release_element(e);
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 stepId.c_str(), when.c_str(), peerName);
        return;
    }
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on "
                 "%s.\n",
                 stepId.c_str(), when.c_str(), peerName);
        return;
    }
    setStatus(1);
    ScheddStartdHost* d = scheddHost<ScheddStartdHost>(*this);
    ScheddStep* ss = d ? d->trees().findStep(stepId, kHierStatusTag) : nullptr;
    // Stays true for an unknown step, which has no machines to compare with. Such a report goes on
    // to decideAck() and from there to the removal.
    bool mine = true;
    if (ss && ss->step) {
        ss->ShareLock(kHierStatusFn);
        mine = isStepMachine(ss->step, peer());
        ss->UnLock(kHierStatusFn);
    }
    int ack;
    if (!mine) {
        // A known step's statuses come from its own machines only: another
        // peer neither moves the step nor has it removed anywhere.
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Step %s is not reported by %s, which is not one of its machines.\n",
                 stepId.c_str(), peerName);
        ack = -1;
    } else {
        ack = decideAck(ss, when);
        // The removal is ordered before the refusal is sent to the startd.
        if (ack == -1) stepNotFound();
    }
    sendAck(s, ack, "H_STATUS_UPDATE", kHierStatusFn, stepId, peerName);
    // The 99 has already been sent; the change to -1 is for this method alone and sends the report
    // down the same way out as a refused one.
    if (ack == 99 &&
        !readNetworks(scheddHost<ScheddStartdHost>(*this), s, "H_STATUS_UPDATE", kHierStatusFn, stepId, peerName))
        ack = -1;
    if (ack == -1) {
        // An unknown step was never referenced, so there may be nothing to give back.
        if (ss) ss->rel_stepRef(kHierStatusTag);
        return;
    }
    Vector<string> unknown(0, 5);
    // Reached with an answer other than -1, which means that decideAck() found both the entry and
    // its step object; neither is tested again.
    ss->Lock(kHierStatusFn);
    apply(ss, peerName, unknown);
    ss->UnLock(kHierStatusFn);
    // Machines the step does not have are told to drop it, after the lock.
    orderRemoval(scheddHost<ScheddStartdHost>(*this), stepId, unknown, dispatch_time);
    // Comes last, after the removals for machines the step does not have.
    ss->rel_stepRef(kHierStatusTag);
}

// ---- HierarchicalAcctCmd (160) -------------------------------------------------------

void HierarchicalAcctUpdateInboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    static const char* tag = "HierarchicalAcctUpdateInboundTx";
    TqStream& s = *stream();
    const char* peerName = peer() ? peer()->name().c_str() : "";
    setStatus(0);
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step id from Startd on %s.\n", peerName);
        return;
    }
    dprintfx(1ULL << 41, "@@@ HierarchicalAcctCmd stepid %s from %s\n", stepId.c_str(), peerName);
    Element* e = &machines;
    if (!tq_route_item(s, e) || e != &machines) {
        if (e && e != &machines) tq_release_element(e);
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step %s accounting from Startd on %s.\n", stepId.c_str(),
                 peerName);
        return;
    }
    setStatus(1);
    ScheddStartdHost* d = scheddHost<ScheddStartdHost>(*this);
    ScheddStep* ss = d ? d->trees().findStep(stepId, tag) : nullptr;
    // Starts as accepted and turns to -1 for an unknown step, an entry without its step object, or
    // a peer that is not one of its machines.
    int ack = 1;
    if (!ss) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding ScheddStep for %s .\n", stepId.c_str());
        ack = -1;
    } else if (!ss->step) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding Step for %s .\n", stepId.c_str());
        ack = -1;
    } else {
        // The sender is checked before the answer under a shared hold. The exclusive lock is taken
        // after it, so no one waits for the step while the answer is being sent.
        ss->ShareLock(fn);
        const bool mine = isStepMachine(ss->step, peer());
        ss->UnLock(fn);
        if (!mine) {
            dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Step %s is not reported by %s, which is not one of its machines.\n",
                     stepId.c_str(), peerName);
            ack = -1;
        } else {
            dprintfx(D_DAEMON, "H_ACCT_UPDATE: Found corresponding ScheddStep for %s .\n", stepId.c_str());
        }
    }
    s.encode();
    if (!s.route(ack) || !s.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error sending acknowledgement for step %s.\n", stepId.c_str());
    if (ack == -1) {
        if (ss) ss->rel_stepRef(tag);
        return;
    }
    ss->Lock(fn);
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = machines.list.next(cur)) {
        if (!a->object) continue;
        const string& reported = a->object->name;
        // The machine comes from the report here, not from the peer, since the sender reports for
        // others too. A name that the step does not have is logged and books nothing.
        Status* mine = stepMachineStatus(ss->step, reported.c_str(), nullptr);
        if (!mine) {
            dprintfx(D_ALWAYS, "H_ACCT_UPDATE: %s Cannot find status object for machine %s.\n", stepId.c_str(),
                     reported.c_str());
            continue;
        }
        if (!a->attribute) {
            dprintfx(D_ALWAYS, "H_ACCT_UPDATE:%s Null Status is received for machine %s .\n", stepId.c_str(),
                     reported.c_str());
            continue;
        }
        // Counts one report per usable entry. For a step on 4 machines and a count of 0, a report
        // with 4 usable entries recomputes the totals at the fourth; a skipped entry leaves the
        // count short, and the totals wait for a later report.
        applyUsage(ss, mine, *a->attribute);
        dprintfx(D_PROGRESS, "H_ACCT_UPDATE: Step %s received usage from Startd for %s.\n", stepId.c_str(),
                 reported.c_str());
    }
    ss->UnLock(fn);
    ss->rel_stepRef(tag);
}

// Opens the request through the shared helper and leaves the reading of it to the daemon, which
// gets the sender's host and whether its identity was proven along with the stream.
void ScheddCkptUpdateInboundTransaction::do_command() {
    auto [s, d] = scheddOpenRequest<ScheddStartdHost>(*this);
    // A null stream means that the request could not be opened; the daemon pointer is not used in
    // that case.
    if (!s) return;
    CkptSender from;
    from.host = peer() ? peer()->name().c_str() : "";
    from.daemon = tqwire::senderProven(*s);
    d->ckptUpdateCommand(*s, from);
    setStatus(1);
}
