// The administrators' control of a machine through its master: the control
// request (71) and the save-log failure notice (121) it serves, and the
// requests it forwards to the daemons of its machine and to the central
// manager.
//
// Who may send: the control request comes from a command run by a user; the
// user is the one the MUNGE credential in its parameters proves (never the
// uid or name in the request), and must be named in TALVO_ADMIN.  The
// save-log notice comes only from a daemon of this machine, proven by the
// cluster key.
//
// The forwarded requests go to the queues of their receivers, which own them:
// the local schedd on its Unix socket in COMM (the schedd takes its master's
// drain and resume only there), the local startd on its stream port, the
// negotiator, the region manager and the resource manager through the
// process's manager queues.  A local daemon that the master does not run
// gets nothing.
#pragma once

#include <string>

#include "tqrapi/job/JobParms.h"
#include "tqrapi/trans/TransAction.h"

namespace master {

// Control (71): the parameters (CtlParms, routed), answered with one
// integer, 0 accepted or -1 refused; the action follows the answer.
class ControlCommand : public InboundTransAction {
public:
    ControlCommand(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    void do_command() override;
};

} // namespace master

// The control request's sub-codes.
enum MasterControlCode : int {
    TQ_CTL_SHUTDOWN = 1,
    TQ_CTL_RECYCLE = 2,
    TQ_CTL_RECONFIG = 3,
    TQ_CTL_DRAIN = 4,
    TQ_CTL_DRAINSTARTD = 5,
    TQ_CTL_DRAINSCHEDD = 6,
    TQ_CTL_DRAINCLASS = 7,
    TQ_CTL_FLUSH = 8,
    TQ_CTL_SUSPEND = 10,
    TQ_CTL_RESUME = 11,
    TQ_CTL_RESUMESTARTD = 12,
    TQ_CTL_RESUMESCHEDD = 13,
    TQ_CTL_RESUMECLASS = 14,
    TQ_CTL_CAPTURE = 15,
    TQ_CTL_DUMPLOGS = 19,
};

// The word the log line of a sub-code names ("DRAIN"), or null for a
// sub-code that is not one.
const char* masterControlName(int code);

// Targets of the drain and resume operations: the central manager (for the
// startd of this machine), the local schedd, or both.
enum MasterDrainTarget : int { TQ_TARGET_SCHEDD = 1, TQ_TARGET_STARTD = 4, TQ_TARGET_BOTH = 5 };

// The user the request's credential proves, checked against what the
// request claims and against the administrators.  Answers 0 when the
// request may run, with the user's name and uid; otherwise -1 with the
// reason in *why.
int masterControlRequester(CtlParms* parms, const std::vector<std::string>& admins, std::string* user, int* uid,
                           std::string* why);

// DisableSavelog (121): writing to the save-log directory failed; the
// administrators are mailed once per configuration.  No body, no answer.
class DisableSavelogCommandIn : public InboundTransAction {
public:
    DisableSavelogCommandIn(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

// A request that is its header and the end of the record: drain (45),
// resume (46), flush (47), suspend (48) and the log dump (170).  The log
// dump is never tried again; the others are, as long as it takes.
class MasterEmptyCommand : public OutboundTransAction {
public:
    explicit MasterEmptyCommand(int code) : OutboundTransAction(code, TQ_SOCK_STREAM) {}
    void do_command() override;
    int reInit(int failure) override;
};

// A request that carries the control parameters, routed: the capture (61)
// and the class drain and resume (85, 86).  Holds a reference on them.
class MasterParmsCommand : public OutboundTransAction {
public:
    MasterParmsCommand(int code, CtlParms* parms);
    ~MasterParmsCommand() override;
    void do_command() override;
    CtlParms* parms() const { return parms_; }

private:
    CtlParms* parms_;
};

// The on/off switches: logs (111), save-logs (112), accounting (113) and
// reservation accounting (145).  One integer element, 1 on or 0 off, then
// one integer read back; tried at most three more times.
class BinaryControlCommand : public OutboundTransAction {
public:
    BinaryControlCommand(int code, int value) : OutboundTransAction(code, TQ_SOCK_STREAM), value_(value) {}
    void do_command() override;
    int reInit(int failure) override;
    int value() const { return value_; }
    int retriesLeft() const { return retries_; }
    // The switch's name in the log ("ControlAccounting").
    static const char* switchName(int code);

private:
    int value_;
    int retries_ = 3;
};
