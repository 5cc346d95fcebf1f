// Checkpoint orders and their results:
//
//   CkptOrder (94)   a requester asks for a running step to be checkpointed
//                    (or for the checkpoint under way to be aborted),
//   CkptUpdate (93)  the step's first machine reports the checkpoint's
//                    progress: accepted (1), ended (3), failed (4).
//
// An accepted order marks the step (the requester's host and port, the
// order's type, the machine it came from, "checkpointing"), goes to the
// startd of the step's first machine as a 94, and a checkpoint start notice
// (215) goes to all its machines down the startd tree.  The updates go on
// to the requester (as a 93 to its host and port) and to the central
// manager; the end of the checkpoint tells every machine (216), clears the
// order's marks, and completes a step whose end waited for the checkpoint.
//
// The order's wire form is the library's CkptParms: the step id, the order
// type (CkptParms::action: 1 checkpoint, 2 checkpoint and end the step,
// 3 checkpoint and hold, 5 checkpoint and vacate, 6 abort), the command
// source (CmdParms::cmdType, 0 a user's command), the requester's port
// (CmdParms::values[0]; absent or -1: nobody waits) and the user's MUNGE
// credential (CmdParms::authenticity).  The requester's host is the machine
// the order came from, never a name in the order: results go only there.
//
// Who may order: the step's owner or an administrator, as the credential
// proves them.  A command source other than 0 names a daemon's order and is
// taken only from a daemon that proved itself with the cluster key.  An
// update is taken only from a machine of the step, proven as a daemon.
//
// The order that goes on to the startd carries the schedd's authenticity
// data (DaemonSeal.h) in place of the requester's credential.  An order
// of another cluster's command, passed on by an inbound schedd of this
// cluster, carries the command's remote parameters (taken only from a daemon's order): a copy stays on
// the step while the order is under way, and the order's results go to
// this cluster's inbound schedd that passed the order on, which returns
// them to the command of the other cluster.
//
// The callers hold the global control lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqstring.h"

class CkptParms;
class CkptUpdateData;
class OutboundTransAction;
class RemoteCmdParms;
class ScheddStep;
class ScheddSteps;
class TqStream;
class ZmStep;

// Who sent an order or an update: the connection's machine, whether the
// request proved a daemon (the cluster key), and on this machine's Unix
// socket the user the kernel names (-1 elsewhere).
struct CkptSender {
    std::string host;
    bool daemon = false;
    long uid = -1;
};

class StepCkpt {
public:
    static constexpr int kAbort = 6;
    static constexpr int kEndStep = 2;
    static constexpr int kHold = 3;
    static constexpr int kVacate = 5;
    // The step variables' flags: checkpointing enabled (the checkpoint
    // program of the machines' masters), restart from the checkpoint, and
    // a coschedule step.
    static constexpr int kCkptEnabled = 0x100;
    static constexpr int kRestartFromCkpt = 0x2;
    static constexpr int kCoschedule = 0x20;
    // The step flag that a successful checkpoint-and-hold sets.
    static constexpr int kVacateAndHold = 0x10;
    // The hierarchical job commands of the start and the end.
    static constexpr int kStartNotice = 215;
    static constexpr int kEndNotice = 216;

    explicit StepCkpt(ScheddSteps& steps) : steps_(steps) {}

    // The requests as read from the connection.
    void ckptOrderCommand(TqStream& s, const CkptSender& from);
    void ckptUpdateCommand(TqStream& s, const CkptSender& from);

    // What an order came to: the error text sent to the requester (empty
    // when none was), and whether the order went to the step's machines.
    struct OrderResult {
        std::string error;
        bool sent = false;
    };
    // One order (the caller keeps its reference on `p`).
    OrderResult order(CkptParms* p, const CkptSender& from);
    // One update (the caller keeps its reference on `u`); false when it was
    // dropped (unknown step, a sender that is no machine of the step).
    bool update(CkptUpdateData* u, const CkptSender& from);
    // The order could not be delivered to the first machine's startd.
    void orderFailure(CkptParms* p);

    // The requester's port an order names (-1: none, or not a valid port).
    static int requesterPort(const CkptParms* p);
    // The name of an order type for the logs.
    static const char* typeName(int type);

    // Set by ScheddSteps::wire; tests replace them.
    struct Hooks {
        // The user an order proves: its name, or nothing (with the reason).
        std::function<std::optional<std::string>(CkptParms*, const CkptSender&, std::string* why)> provenUser;
        // This machine's name (for the messages).
        std::function<std::string()> localMachine;
        // Whether `user` is an administrator of the schedd.
        std::function<bool(const std::string& user)> isAdministrator;
        // The order to the startd of the step's first machine (the queue
        // owns it); false when no queue took it.
        std::function<bool(ScheddStep*, int index, CkptParms*)> sendOrder;
        // A job command (215, 216) to all the step's machines; false when
        // the hierarchical message could not be made.
        std::function<bool(const std::string& stepId, int command, const Vector<string>& destinations)> sendHierCmd;
        // An update to the requester's host and port; false when it could
        // not be queued (no machine of that name).
        std::function<bool(const std::string& host, int port, CkptUpdateData*)> toRequester;
        // An update of an order from another cluster to the inbound schedd
        // `host` of this cluster that passed the order on (the one its
        // remote parameters name), with a copy of those parameters: as
        // RemoteCkptUpdate (146), or without a wire when that schedd is
        // this one; false when it could not be sent (no schedd of this
        // cluster, no queue, a command that schedd did not relay).
        std::function<bool(const std::string& host, RemoteCmdParms*, CkptUpdateData*)> toInboundSchedd;
        // An update to the central manager.
        std::function<void(CkptUpdateData*)> toCentralManager;
        // Writes the step to the job queue.
        std::function<int(ZmStep*)> store;
        // What becomes of the step once the checkpoint is over.
        std::function<void(ScheddStep*)> vacate;
        std::function<void(ScheddStep*)> remove;
        std::function<void(ScheddStep*, int state)> complete;
    };
    Hooks hooks;

private:
    // Sends the order and the start notice (the caller holds the lock).
    bool startCkpt(ScheddStep* ss, CkptParms* p);
    // A job command to all the step's machines; false when it could not
    // be made.
    bool toAllMachines(ScheddStep* ss, int command);
    // The refusal's text to the requester, as a failed update: to the
    // schedd of the order's cluster when `remote`, else to host and port.
    void sendStartError(const RemoteCmdParms* remote, const std::string& stepId, const std::string& host, int port,
                        const std::string& text);
    int processStart(ScheddStep* ss, CkptUpdateData* u);
    int processStartFail(ScheddStep* ss, CkptUpdateData* u);
    int processEnd(ScheddStep* ss, CkptUpdateData* u);
    // An update to whoever waits for the order's results; `last` for the
    // order's final one.
    void tellRequester(ScheddStep* ss, CkptUpdateData* u, bool last);
    // An update of an order from another cluster, to the inbound schedd
    // that passed it on.
    void toRemote(const std::string& stepId, const RemoteCmdParms* r, CkptUpdateData* u, const char* fn);
    // The order under way is over: its marks go.
    void clearOrder(ZmStep* st);
    // What waited for the checkpoint: the step's removal or vacate (when
    // `removeOrVacate`), then its completion.
    void afterCkpt(ScheddStep* ss, bool removeOrVacate);
    // Keeps a copy of the remote parameters on the step (null: none).
    static void setRemote(ZmStep* st, const RemoteCmdParms* r);
    void store(ScheddStep* ss);

    ScheddSteps& steps_;
};
