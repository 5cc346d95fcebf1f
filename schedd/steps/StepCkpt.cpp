/*
 * Takes checkpoint orders for job steps, passes them to the step's first machine and settles the
 * step when that machine reports back. An order runs through order() and startCkpt(); later
 * reports enter through update(), which hands them to processStart(), processEnd() or
 * processStartFail(), while orderFailure() deals with an order that could not be sent. They share
 * the checkpoint fields of the ZmStep, which allow one order per step at a time: a port other than
 * -1 or a set active flag means one is pending. order(), update() and orderFailure() take the
 * step's reference and lock themselves; the helpers they call on a step rely on that lock.
 * Sending, storing, vacating and completing go through hooks, which are tested before use.
 */
#include "schedd/steps/StepCkpt.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/steps/ScheddSteps.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/security/DaemonSeal.h"
#include "tqrapi/stream/TqStream.h"

namespace {

constexpr const char* kOrderTag = "ScheddCkptOrder";
constexpr const char* kUpdateTag = "ScheddCkptUpDate";

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // vsnprintf cuts longer text at 1023 characters plus the terminator, so a very long id or name
    // shortens the message but cannot overrun the buffer.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A step without step variables counts as not enabled; asking through stepVarsIfAny() lets the
// test cope with their absence.
bool enabled(ZmStep* st) {
    StepVars* v = st ? st->stepVarsIfAny() : nullptr;
    return v && (v->flags & StepCkpt::kCkptEnabled);
}

bool coschedule(ZmStep* st) {
    StepVars* v = st ? st->stepVarsIfAny() : nullptr;
    return v && (v->flags & StepCkpt::kCoschedule);
}

// Empty machine slots are skipped, so a position in the result need not match an index into
// ss->machines.
Vector<string> machineNames(ScheddStep* ss) {
    Vector<string> names(0, 5);
    for (int i = 0; i < ss->machineCount(); ++i)
        if (ss->machines[i]) names.insert(ss->machines[i]->name);
    return names;
}

// Decides whether an update's sender may speak for the step. Host names are compared with
// Machine::nameCompare, not by plain equality, because the sender's name comes from the connection
// and not from the step's own records.
bool isMachineOfStep(ScheddStep* ss, const std::string& host) {
    for (int i = 0; i < ss->machineCount(); ++i)
        if (ss->machines[i] && Machine::nameCompare(ss->machines[i]->name.c_str(), host.c_str()) == 0) return true;
    return false;
}

// The index of the step's first machine among its machines, or -1.
int firstMachineIndex(ScheddStep* ss) {
    StepMachine* first = ss->step ? ss->step->getFirstMachine() : nullptr;
    for (int i = 0; first && i < ss->machineCount(); ++i)
        if (ss->machines[i] && ss->machines[i]->name == first->name) return i;
    // With no match by name, slot 0 serves as the first machine. If that slot is empty the result
    // is -1, even when later slots are filled, and callers must test for it before indexing.
    return ss->machineCount() > 0 && ss->machines[0] ? 0 : -1;
}

// The record of type T that a request carries, the stream past it, with a
// reference for the caller (rel_ref): a decoded record has none of its own,
// and the requests that pass it on each take one and may be sent and done
// with it while the caller still reads it.  Null, with nothing kept, when
// the request carries none.
template <class T>
T* readRecord(TqStream& s) {
    s.decode();
    Element* e = nullptr;
    const int rc = Element::route_decode(s, e);
    // The cast gives null for a record of another type, so a wrong record is released below just
    // like a failed decode, and the caller sees one kind of failure.
    T* t = rc && e ? dynamic_cast<T*>(static_cast<Context*>(e)) : nullptr;
    if (!t) {
        tq_release_element(e);
        return nullptr;
    }
    t->get_ref(TQ_FUNC);
    s.skiprecord();
    return t;
}

} // namespace

// Gives the name used in log lines. Types 0 and 1 share a name here, but processEnd() treats 1
// differently, so the number and not the name must be used for decisions.
const char* StepCkpt::typeName(int type) {
    switch (type) {
        case 0:
        case 1: return "CHECKPOINT";
        case kEndStep: return "CHECKPOINT_AND_END";
        case kHold: return "CHECKPOINT_AND_HOLD";
        case kVacate: return "CHECKPOINT_AND_VACATE";
        case kAbort: return "ABORT_CHECKPOINT";
        default: return "UNKNOWN";
    }
}

// The port on which the requester waits is the first of the order's values. A missing value, 0 or
// 70000 gives -1, which means nobody waits: sendStartError() and tellRequester() then send
// nothing.
int StepCkpt::requesterPort(const CkptParms* p) {
    if (!p || p->values.size() < 1) return -1;
    const int port = p->values[0];
    return port >= 1 && port <= 65535 ? port : -1;
}

// ---- the order (94) -------------------------------------------------------------------------

void StepCkpt::ckptOrderCommand(TqStream& s, const CkptSender& from) {
    CkptParms* p = readRecord<CkptParms>(s);
    dprintfx(D_TRANSNAME, "@@@ CkptOrder\n");
    if (!p) return;
    // Worked out before order() runs, because order() and startCkpt() may change the parameters.
    const bool relayed = p->remote() && from.daemon;
    order(p, from);
    // The inbound schedd that passed on another cluster's order waits for
    // one int (the order was read); the results come as updates.
    if (relayed) {
        // The answer is 1 whether the order was accepted or refused; it says only that the order
        // was read.
        int one = 1;
        s.encode();
        if (!s.route(one) || !s.endofrecord(TRUE))
            dprintfx(D_ALWAYS, "%s Cannot acknowledge the checkpoint order from %s.\n", p->stepId.c_str(),
                     from.host.c_str());
    }
    p->rel_ref(TQ_FUNC);
}

// Checks run in a fixed sequence: the step exists, no other order is pending, the step allows this
// type, the requester is entitled, the step is running. The marks are set on the step early and
// taken back at the end if a later check refuses. The result carries the error text, which is also
// sent to a waiting requester, and whether the order was queued.
StepCkpt::OrderResult StepCkpt::order(CkptParms* p, const CkptSender& from) {
    OrderResult r;
    const char* prog = steps_.host().programName();
    // Kept as a copy because startCkpt() overwrites the id in the parameters with the step's own.
    const std::string id = p->stepId.c_str();
    const int type = p->action;
    const int source = p->cmdType;
    const int port = requesterPort(p);
    const char* tname = typeName(type);
    // Remote command parameters name the cluster an order came from, where
    // its results go: only a daemon's order may bring them.
    const RemoteCmdParms* remote = p->remote();
    if (remote && !from.daemon) {
        dprintfx(D_ALWAYS,
                 "%s The remote command parameters of an order from %s, which proves no daemon, are "
                 "ignored.\n",
                 id.c_str(), from.host.c_str());
        remote = nullptr;
    }

    ScheddStep* ss = steps_.trees().findStep(p->stepId, kOrderTag);
    if (!ss || !ss->step) {
        dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", tname, id.c_str());
        // A refused abort leaves the error text empty, here and further down, and sendStartError()
        // sends nothing for an empty text. Aborts are therefore refused in the log only.
        if (type != kAbort)
            r.error =
                format("%s: Request to checkpoint job step %s is ignored, job step not found.\n", prog, id.c_str());
        // The lookup can return an entry that has no step; its reference still has to be given
        // back.
        if (ss) ss->rel_stepRef(kOrderTag);
        sendStartError(remote, id, from.host, port, r.error);
        return r;
    }
    ss->Lock(kOrderTag);
    ZmStep* st = ss->step;
    // The marks are set only when the port was -1, so whenever this value is put back it returns
    // the step to "nobody waits".
    const int keptPort = st->ckptPort;
    // The marks of the order under way stay as they are: a pending
    // checkpoint, a silent vacate mark, a refused abort.
    bool keepMarks = type == kAbort;
    bool refused = false;
    const bool ombrigrid = enabled(st);

    // Keeps the first reason given. A hold order for a coschedule step that is also not enabled
    // logs both reasons, but the requester is told only that checkpointing is not enabled.
    auto refuse = [&](const std::string& text) {
        refused = true;
        if (r.error.empty()) r.error = text;
    };

    // An abort needs a checkpoint under way and leaves its marks alone, since the checkpoint's own
    // end clears them.
    if (type == kAbort) {
        if (!st->ckptActiveFlag) {
            dprintfx(D_ALWAYS, "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n",
                     id.c_str());
            refused = true;
        }
    } else if (st->ckptPort != -1 || st->ckptActiveFlag) {
        // Both fields are tested above because an order without a waiting requester has port -1
        // and shows only in the active flag. Keeping the marks protects the first order: if it
        // waits on port 5000 and a second arrives from port 6000, the refusal goes to 6000 and the
        // step still holds 5000.
        keepMarks = true;
        // The request joins the running checkpoint instead of starting another. No error text is
        // set, so nothing is sent back; afterCkpt() acts on the flag later. If the flag is already
        // set, the request is refused as pending.
        if (ombrigrid && source == 3 && type == kVacate && !st->vacateFlag) {
            st->vacateFlag = true;
            refused = true; // nothing more to do: the running checkpoint vacates the step
        } else {
            dprintfx(D_ALWAYS,
                     "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = "
                     "%d).\n",
                     id.c_str(), st->ckptPort, st->ckptActiveFlag ? 1 : 0);
            refuse(
                format("%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                       "progress.\n",
                       prog, id.c_str()));
        }
    } else {
        // These fields are what later reports work from: tellRequester() reads the host and port,
        // processEnd() the type, and update() the active flag.
        st->ckptOrigin = from.host.c_str();
        st->ckptHost = from.host.c_str();
        st->ckptPort = port;
        st->ckptType = type;
        st->ckptActiveFlag = true;
        setRemote(st, remote);
        if (!enabled(st)) {
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n",
                     id.c_str());
            refuse(
                format("%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for "
                       "the job step.\n",
                       prog, id.c_str()));
        }
        if (type == kHold && coschedule(st)) {
            dprintfx(D_ALWAYS,
                     "%s Checkpoint request is ignored, checkpoint and hold is not supportted for a coschedule "
                     "step.\n",
                     id.c_str());
            refuse(
                format("%s: Request to checkpoint job step %s is ignored because the checkpoint and hold option "
                       "is not allowed for a coschedule step.\n",
                       prog, id.c_str()));
        }
    }

    // The requester: a user's command proves its user; any other source
    // is a daemon's order, taken only from a proven daemon.
    std::string user;
    if (!refused) {
        std::string why;
        std::optional<std::string> proven;
        // Without the hook the user stays unproven and the order is refused. A remote order takes
        // the next branch even with source 0: remote parameters survive the check above only when
        // a daemon sent them.
        if (source == 0 && !remote) {
            if (hooks.provenUser) proven = hooks.provenUser(p, from, &why);
        } else if (from.daemon) {
            // A daemon's order names its user; an order of another
            // cluster names the local user its inbound schedd mapped.
            proven = std::string(p->userName.c_str());
        } else {
            why = "a command source of a daemon, from a process that proves no daemon";
        }
        if (!proven) {
            dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", id.c_str(), p->userName.c_str());
            if (!why.empty()) dprintfx(D_ALWAYS, "%s The order is refused: %s.\n", id.c_str(), why.c_str());
            refused = true;
            if (type != kAbort)
                r.error = format("%s: User %s is not valid on host %s.\n", prog, p->userName.c_str(),
                                 hooks.localMachine ? hooks.localMachine().c_str() : "");
        } else if (source == 0 || remote) {
            // A user's command, and any order passed on from another
            // cluster (whatever source it claims), acts only for the job's
            // owner or an administrator of this cluster.
            user = *proven;
            Job* job = st->job();
            // A step without a job has no owner to match, so only an administrator gets through.
            const bool owner = job && user == job->owner.c_str();
            const bool admin = hooks.isAdministrator && hooks.isAdministrator(user);
            if (!owner && !admin) {
                dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n",
                         id.c_str(), user.c_str());
                refused = true;
                if (type != kAbort)
                    r.error = format("%s: User %s is not authorized to checkpoint the job.\n", prog, user.c_str());
            } else {
                if (!owner) p->flags |= 1; // the administrator's permission
                dprintfx(D_TRANSNAME, "%s Checkpoint order (%s) invoked by user = %s.\n", id.c_str(), tname,
                         user.c_str());
            }
        } else {
            user = *proven;
        }
    }

    // An abort skips the state check, as it needs only the active flag tested earlier.
    if (!refused && type != kAbort) {
        if (st->state() == Step::RUNNING) {
            if (type == kEndStep) {
                // The step's messages say who ended it.
                char when[64] = "";
                // ctime_r ends its text with a newline, which is why the cancellation message
                // below adds none of its own.
                const time_t now = time(nullptr);
                ctime_r(&now, when);
                Job* job = st->job();
                if (job && job->apiFlag == 1)
                    st->messages(format("The job step was cancelled by %s at: %s\n", user.c_str(), when).c_str());
                else
                    st->messages(format("%s\n", user.c_str()).c_str());
            }
        } else if (ombrigrid && source == 3 && type == kVacate) {
            // A step that is not running has nothing to checkpoint, so it is vacated directly.
            // Marking the order refused without a text makes the code below take the marks back
            // silently.
            if (hooks.vacate) hooks.vacate(ss);
            refused = true;
        } else {
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id.c_str(), st->stateName());
            refuse(
                format("%s: Request to checkpoint job step %s is ignored because the job step is not running, "
                       "current state = %s.\n",
                       prog, id.c_str(), st->stateName()));
        }
    }

    // The flags are set before startCkpt(), which writes the step to the job queue once the order
    // is queued; set afterwards, they would be absent from that stored copy.
    if (!refused) {
        if (ombrigrid && source == 3 && type == kVacate)
            st->vacateFlag = true;
        else if (type == kHold)
            st->ckptHoldMark = true;
        if (type == kHold) st->vacateOnCompletion = true;
        r.sent = startCkpt(ss, p);
    } else {
        // Silent refusals pass through here too; their empty text makes the call do nothing.
        sendStartError(remote, id, from.host, port, r.error);
        if (!keepMarks) {
            st->ckptActiveFlag = false;
            st->ckptPort = keptPort;
            st->ckptType = 0;
            setRemote(st, nullptr);
        }
    }
    ss->UnLock(kOrderTag);
    ss->rel_stepRef(kOrderTag);
    return r;
}

// Seals the order and queues it for the step's first machine, then notifies all the step's
// machines of the start. True means queued, not delivered. Except for an abort, a failure clears
// the order's marks so that the next order is not taken as a second one.
bool StepCkpt::startCkpt(ScheddStep* ss, CkptParms* p) {
    ZmStep* st = ss->step;
    const int index = firstMachineIndex(ss);
    if (index < 0) {
        dprintfx(D_ALWAYS, "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
                 ss->id.c_str());
        st->ckptPort = -1;
        st->ckptActiveFlag = false;
        setRemote(st, nullptr);
        return false;
    }
    p->stepId = ss->id;
    const std::string machine = ss->machines[index]->name.c_str();
    // The order goes on without the requester's credential: its
    // authenticity data becomes the schedd's, which the startd checks.
    std::string why;
    // Sealing returns 0 on success and comes after the last changes to the parameters, the step id
    // and the administrator flag. An order that cannot be sealed is not queued.
    const bool sealed = tq_daemon_seal(p, &why) == 0;
    if (!sealed)
        dprintfx(D_ALWAYS, "%s The checkpoint order cannot carry the schedd's authenticity data: %s.\n", ss->id.c_str(),
                 why.c_str());
    const bool queued = sealed && hooks.sendOrder && hooks.sendOrder(ss, index, p);
    if (!queued) {
        dprintfx(D_ALWAYS, "%s Unable to send checkpoint order transaction to Startd on machine %s.\n", ss->id.c_str(),
                 machine.c_str());
        // The error goes out before clearOrder(), which resets the port and drops the remote
        // parameters the message needs. A failed abort changes nothing, because the checkpoint it
        // was meant to stop is still running.
        if (p->action != kAbort) {
            sendStartError(st->ckptRemote, ss->id.c_str(), st->ckptHost.c_str(), st->ckptPort,
                           format("%s: Request to checkpoint job step %s failed because the checkpoint order cannot "
                                  "be sent to the %s on node %s.\n",
                                  steps_.host().programName(), ss->id.c_str(), "Startd", machine.c_str()));
            clearOrder(st);
            st->vacateOnCompletion = false;
        }
        return false;
    }
    dprintfx(D_PROGRESS, "%s Queuing checkpoint order to Startd on machine %s.\n", ss->id.c_str(), machine.c_str());
    // An abort goes to the machine that runs the checkpoint only: there is
    // no checkpoint start to tell the others of.
    if (p->action != kAbort && !toAllMachines(ss, kStartNotice)) return true;
    if (st->ckptActiveFlag || st->ckptPort >= 0) store(ss);
    return true;
}

// Sends one notice, of a checkpoint's start or end, addressed to the step's machines. A missing
// hook counts as a failure, and the caller decides whether that matters.
bool StepCkpt::toAllMachines(ScheddStep* ss, int command) {
    const Vector<string> names = machineNames(ss);
    for (int i = 0; i < names.size(); ++i)
        dprintfx(D_HIERARCHICAL, "H_ACCOUNTING: %s: Added destination machine %s for step %s.\n", TQ_FUNC,
                 names[i].c_str(), ss->id.c_str());
    if (hooks.sendHierCmd && hooks.sendHierCmd(ss->id.c_str(), command, names)) return true;
    dprintfx(D_ALWAYS, "H_ACCOUNTING: Step %s unable to create HierarchicalCommunique Object.\n", ss->id.c_str());
    return false;
}

void StepCkpt::sendStartError(const RemoteCmdParms* remote, const std::string& stepId, const std::string& host,
                              int port, const std::string& text) {
    // Callers need not test first: an empty text or a negative port means there is nobody, or
    // nothing, to tell. This holds for remote requesters too.
    if (text.empty() || port < 0) return;
    auto* u = new CkptUpdateData;
    // This reference keeps the record alive until both possible sends have returned; a receiver
    // that needs it longer must hold its own.
    u->get_ref(TQ_FUNC);
    u->stepId = stepId.c_str();
    u->event = CkptUpdateData::FAILED;
    u->text = text.c_str();
    if (remote)
        toRemote(stepId, remote, u, TQ_FUNC);
    else if (!hooks.toRequester || !hooks.toRequester(host, port, u))
        dprintfx(D_ALWAYS,
                 "%s Unable to send checkpoint startup failure transaction to host %s, machine object not "
                 "found.\n",
                 stepId.c_str(), host.c_str());
    u->rel_ref(TQ_FUNC);
}

void StepCkpt::orderFailure(CkptParms* p) {
    if (!p) return;
    ScheddStep* ss = steps_.trees().findStep(p->stepId, kOrderTag);
    if (!ss) return;
    if (!ss->step) {
        ss->rel_stepRef(kOrderTag);
        return;
    }
    ss->Lock(kOrderTag);
    ZmStep* st = ss->step;
    if (p->cmdType == 3 && p->action == kVacate) {
        if (hooks.vacate) hooks.vacate(ss);
    } else if (p->action == kAbort) {
        // The abort did not reach the machine: the checkpoint runs on and
        // its own end clears the marks.
        dprintfx(D_ALWAYS, "%s The checkpoint abort order cannot be sent to the Startd.\n", ss->id.c_str());
    } else {
        const int index = firstMachineIndex(ss);
        const std::string node = index >= 0 ? ss->machines[index]->name.c_str() : "";
        // Must come before clearOrder(), which wipes the port and remote parameters read here.
        if (st->ckptPort >= 0)
            sendStartError(st->ckptRemote, ss->id.c_str(), st->ckptHost.c_str(), st->ckptPort,
                           format("%s: Request to checkpoint job step %s failed because the checkpoint order cannot "
                                  "be sent to the %s on node %s.\n",
                                  steps_.host().programName(), ss->id.c_str(), "Startd", node.c_str()));
        // Nobody runs the checkpoint: the marks go whether or not a
        // requester waits, so that a later order is not refused as pending.
        clearOrder(st);
        st->vacateOnCompletion = false;
        // Stored before afterCkpt(), so the cleared marks are written before a waiting completion
        // runs. The false argument means that only such a completion is run; removal and vacating
        // are not triggered.
        store(ss);
        afterCkpt(ss, false);
    }
    ss->UnLock(kOrderTag);
    ss->rel_stepRef(kOrderTag);
}

// ---- the updates (93) -----------------------------------------------------------------------

void StepCkpt::ckptUpdateCommand(TqStream& s, const CkptSender& from) {
    dprintfx(D_TRANSNAME, "@@@ CkptUpdate\n");
    CkptUpdateData* u = readRecord<CkptUpdateData>(s);
    if (!u) return;
    update(u, from);
    u->rel_ref(TQ_FUNC);
}

// Accepts a report only from a proven daemon on one of the step's machines, and only while an
// order is under way. A repeated end report is thus ignored, because the first one cleared the
// active flag. Returns true when the event was known and processed.
bool StepCkpt::update(CkptUpdateData* u, const CkptSender& from) {
    ScheddStep* ss = steps_.trees().findStep(u->stepId, kUpdateTag);
    if (!ss) return false;
    if (!ss->step) {
        ss->rel_stepRef(kUpdateTag);
        return false;
    }
    ss->Lock(kUpdateTag);
    bool taken = false;
    if (!from.daemon || !isMachineOfStep(ss, from.host)) {
        dprintfx(D_ALWAYS, "%s CkptUpdate (%s) from %s, which is not a machine of the step; ignored.\n", ss->id.c_str(),
                 u->eventName(), from.host.c_str());
    } else if (!ss->step->ckptActiveFlag) {
        dprintfx(D_ALWAYS, "%s CkptUpdate (%s) from %s, but no checkpoint order is under way; ignored.\n",
                 ss->id.c_str(), u->eventName(), from.host.c_str());
    } else {
        taken = true;
        switch (u->event) {
            // An accepted start leaves the order under way; the end and failure handlers below
            // both clear it.
            case CkptUpdateData::ACCEPTED: processStart(ss, u); break;
            case CkptUpdateData::ENDED: processEnd(ss, u); break;
            case CkptUpdateData::FAILED: processStartFail(ss, u); break;
            default:
                dprintfx(D_ALWAYS, "%s CkptUpdate of event %d is not known; ignored.\n", ss->id.c_str(), u->event);
                taken = false;
        }
    }
    ss->UnLock(kUpdateTag);
    ss->rel_stepRef(kUpdateTag);
    return taken;
}

int StepCkpt::processStart(ScheddStep* ss, CkptUpdateData* u) {
    ZmStep* st = ss->step;
    // A start time of 0 or less is replaced by the current time.
    st->ckptStartTime = u->startTime > 0 ? u->startTime : time(nullptr);
    if (hooks.toCentralManager) {
        hooks.toCentralManager(u);
        // Remembers that the central manager was told of a start, so that processStartFail()
        // reports a failure to it only in that case.
        st->cmWaitsForCkpt = true;
    }
    // Passing false keeps the remote parameters on the step, since the end result still has to
    // travel the same way.
    tellRequester(ss, u, false);
    store(ss);
    return 1;
}

// Passes a report to whoever placed the order, directly or through the inbound schedd of another
// cluster. It reads the port, host and remote parameters from the step, so it has to run before
// clearOrder().
void StepCkpt::tellRequester(ScheddStep* ss, CkptUpdateData* u, bool last) {
    ZmStep* st = ss->step;
    if (st->ckptPort < 0) return;
    if (st->ckptRemote) {
        toRemote(ss->id.c_str(), st->ckptRemote, u, TQ_FUNC);
        // The order's last result: the remote parameters are done with.
        if (last) setRemote(st, nullptr);
        return;
    }
    if (!hooks.toRequester || !hooks.toRequester(st->ckptHost.c_str(), st->ckptPort, u))
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                 ss->id.c_str(), st->ckptHost.c_str());
}

void StepCkpt::toRemote(const std::string& stepId, const RemoteCmdParms* r, CkptUpdateData* u, const char* fn) {
    // The hook gets a separate copy because the original belongs to the step, and tellRequester()
    // may drop it as soon as this call returns.
    RemoteCmdParms* copy = r->copy_parms();
    copy->get_ref(TQ_FUNC);
    const std::string sname = copy->remoteInboundSchedd.c_str();
    dprintfx(D_MULTICLUSTER, "(QELMOR) %s: for remote ckpt command. inbound Schedd = %s.\n", fn, sname.c_str());
    if (sname.empty() || !hooks.toInboundSchedd || !hooks.toInboundSchedd(sname, copy, u))
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                 stepId.c_str(), sname.c_str());
    copy->rel_ref(TQ_FUNC);
}

// Handles a checkpoint that the machine could not start: the text joins the step's messages, the
// requester is told, the marks are cleared and stored, and any removal, vacate or completion that
// was waiting goes ahead.
int StepCkpt::processStartFail(ScheddStep* ss, CkptUpdateData* u) {
    ZmStep* st = ss->step;
    if (u->text.length() > 0) st->messages(u->text);
    tellRequester(ss, u, true);
    clearOrder(st);
    if (st->cmWaitsForCkpt && hooks.toCentralManager) {
        hooks.toCentralManager(u);
        st->cmWaitsForCkpt = false;
    }
    store(ss);
    if (enabled(st)) st->vacateOnCompletion = false;
    afterCkpt(ss, enabled(st));
    return 0;
}

int StepCkpt::processEnd(ScheddStep* ss, CkptUpdateData* u) {
    ZmStep* st = ss->step;
    // Saved now because clearOrder() sets the type to 0 before the last decision below.
    const int kind = st->ckptType;
    const bool ok = u->returnCode == 0;
    // Only a successful checkpoint, with return code 0, marks the step for restart from it and
    // updates the checkpoint time; after a failure the earlier values stay.
    if (ok) {
        st->stepVars().flags |= kRestartFromCkpt;
        st->ckptTime = u->endTime > 0 ? u->endTime : time(nullptr);
    }
    if (u->text.length() > 0) st->messages(u->text);
    // The step is marked for hold only if the checkpoint succeeded.
    if (kind == kHold && ok) {
        st->flags |= kVacateAndHold;
        st->lastHoldTime = time(nullptr);
    }
    if (st->ckptPort >= 0) {
        tellRequester(ss, u, true);
        // A notice that cannot be made skips only itself: the step's marks
        // and its waiting completion are settled all the same.
        toAllMachines(ss, kEndNotice);
    }
    clearOrder(st);
    if (hooks.toCentralManager) hooks.toCentralManager(u);
    st->cmWaitsForCkpt = false;
    store(ss);
    Job* job = st->job();
    // For an enabled step whose job has apiFlag 1, return code 0 with type 1 lets a waiting
    // removal or vacate go ahead, while return code 0 with kVacate does not. A nonzero return code
    // lets it go ahead for any type.
    afterCkpt(ss, job && job->apiFlag == 1 && enabled(st) && (!ok || kind == 1));
    return 1;
}

// Port -1 and a cleared active flag together let order() accept the next request. The vacate and
// removal flags, vacateOnCompletion and cmWaitsForCkpt are not touched; each caller settles those
// as its case requires.
void StepCkpt::clearOrder(ZmStep* st) {
    st->ckptPort = -1;
    st->ckptType = 0;
    st->ckptActiveFlag = false;
    st->ckptAbortFlag = false;
    st->ckptHoldMark = false;
    setRemote(st, nullptr);
}

void StepCkpt::afterCkpt(ScheddStep* ss, bool removeOrVacate) {
    ZmStep* st = ss->step;
    if (removeOrVacate) {
        // Removal takes precedence: with both flags set, only the remove hook runs and the vacate
        // flag stays set. Each flag is cleared before its hook is called, so the hook finds the
        // request already taken.
        if (st->removeAfterCkpt) {
            st->removeAfterCkpt = false;
            if (hooks.remove) hooks.remove(ss);
        } else if (st->vacateFlag) {
            st->vacateFlag = false;
            if (hooks.vacate) hooks.vacate(ss);
        }
    }
    // A completion that waited for the checkpoint runs now.
    if (st->completionPending && hooks.complete) {
        // Cleared before the call so that the completion is not run a second time. Without the
        // hook the mark stays set.
        st->completionPending = false;
        hooks.complete(ss, st->pendingCompletionState);
    }
}

void StepCkpt::setRemote(ZmStep* st, const RemoteCmdParms* r) {
    // The new copy is made before the old one is released, so the call stays valid even if r is
    // the step's current record. A null r just drops the record.
    RemoteCmdParms* copy = r ? r->copy_parms() : nullptr;
    if (copy) copy->get_ref(TQ_FUNC);
    if (st->ckptRemote) st->ckptRemote->rel_ref(TQ_FUNC);
    st->ckptRemote = copy;
}

// A failed write is logged and the work goes on with the fields in memory; callers get no sign of
// it.
void StepCkpt::store(ScheddStep* ss) {
    if (hooks.store && hooks.store(ss->step) < 0)
        dprintfx(D_ALWAYS, "%s The checkpoint fields of the step cannot be written to the job queue.\n",
                 ss->id.c_str());
}
