// The resource manager's transaction classes: the eighteen inbound ones of
// its command table, their bases, and the six outbound ones it sends.
//
// Every inbound class checks its sender through its table row
// (ResMgrCommands.h) before anything of the request is read.  The handlers
// of the requests are served by their own code; until a handler is built
// the request is logged, its record skipped and the connection closed.
#pragma once

#include <vector>

#include "tqrapi/containers/ContextList.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/stream/TqDatum.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransThread.h"

class Step;
class ResMgrMachine;

// ---- inbound bases ------------------------------------------------------------

// The reports of machines (startd, schedd, region manager, registered
// hosts): starting one marks the peer machine as seen (ResMgrMachine::SEEN).
class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    void log_trans_start() override;
};

// A request of a user's process that carries the user's name.
class TqUserCommand : public InboundTransAction {
public:
    TqUserCommand(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    string userName;
};

// The frame every inbound class of the resource manager shares: the sender
// check of its table row, and the handler of a request not served yet.
template <class Base>
class ResMgrInbound : public Base {
public:
    ResMgrInbound(TqStream& stream, Machine* peer) : Base(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

// A class that gives up the global control hold and runs beside the
// others.
template <class Base>
class ResMgrParallelInbound : public ResMgrInbound<Base> {
public:
    ResMgrParallelInbound(TqStream& stream, Machine* peer) : ResMgrInbound<Base>(stream, peer) {}
    void set_thread_control() override { tqtrans::loseControl(); }
};

// The sender check and the pending handler, for any inbound request.
int resMgrFilter(InboundTransAction& tx);
void resMgrNotServed(InboundTransAction& tx);

template <class Base>
int ResMgrInbound<Base>::commandFilter() {
    return resMgrFilter(*this);
}

template <class Base>
void ResMgrInbound<Base>::do_command() {
    resMgrNotServed(*this);
}

// ---- the eighteen inbound classes ----------------------------------------------
// (The query family, 14, 31, 32, 207 and 223, is in ResMgrQuery.h.)

// ---- the intake of the startds and schedds (ResMgrIntake.cpp) ---------------------

// Their first stage: the update's bytes are read whole and queued on the
// peer machine's own queue, where its second stage applies them.
#define TQ_RESMGR_INTAKE(Name, Frame, Base)                                  \
    class Name : public Frame<Base> {                                        \
    public:                                                                  \
        Name(TqStream& stream, Machine* peer) : Frame<Base>(stream, peer) {} \
        void do_command() override;                                          \
    }

TQ_RESMGR_INTAKE(ScheddInfoInboundTransaction, ResMgrParallelInbound, InboundColTransAction);
TQ_RESMGR_INTAKE(StartdInfoInboundTransaction, ResMgrParallelInbound, InboundColTransAction);
TQ_RESMGR_INTAKE(SendAllAdaptersInboundTransaction, ResMgrParallelInbound, InboundColTransAction);
TQ_RESMGR_INTAKE(HeartbeatStatusInboundTransaction, ResMgrParallelInbound, InboundColTransAction);
// Single-stage notices.
TQ_RESMGR_INTAKE(ScheddResetCommand, ResMgrInbound, InboundTransAction);
TQ_RESMGR_INTAKE(ScheddShutdownCommand, ResMgrInbound, InboundColTransAction);
TQ_RESMGR_INTAKE(StartdShutdownCommand, ResMgrInbound, InboundColTransAction);
#undef TQ_RESMGR_INTAKE

// The region notices (189, 208), 14 and 156: ResMgrRegion.h.

// RegisterScheduler (202), from an administrator's process
// (ResMgrRegistrations.cpp).  The acknowledgement: 0 done, 1 the user is
// not valid on this host, 2 not an administrator, 3 unregister of an id
// that is not registered, 4 the request could not be read or the change
// could not be written to the spool.
class RmRegistrationInboundTransaction : public ResMgrInbound<TqUserCommand> {
public:
    enum Ack { DONE = 0, USER_NOT_VALID = 1, NOT_ADMINISTRATOR = 2, NOT_REGISTERED = 3, FAILED = 4 };
    RmRegistrationInboundTransaction(TqStream& stream, Machine* peer) : ResMgrInbound(stream, peer) {}
    void do_command() override;
    int ack() const { return ack_; }

private:
    int ack_ = FAILED;
};

// EventQueueDisabled (225): the registration whose event queue was found
// disabled is decoded into the embedded record (ResMgrRegistrations.cpp).
class EventQueueDisabledInboundTransaction : public ResMgrInbound<InboundTransAction> {
public:
    EventQueueDisabledInboundTransaction(TqStream& stream, Machine* peer) : ResMgrInbound(stream, peer) {}
    void do_command() override;
    SchedulerRegistration registration;
};

// RmApiEvent (203): one job event of a schedd, acknowledged with 0 and
// applied to the job and step store (ResMgrRegistrations.cpp).
class RmdEventInboundTransaction : public ResMgrInbound<InboundTransAction> {
public:
    RmdEventInboundTransaction(TqStream& stream, Machine* peer) : ResMgrInbound(stream, peer) {}
    void do_command() override;
    // The event types a request may make: the events (187 to 206) but the
    // job key set (205).
    static bool eventType(int type);
};

// ---- outbound -------------------------------------------------------------------

// How often the resource manager tries one of its own notices before it
// gives the notice up.
inline constexpr int RESMGR_NOTICE_ATTEMPTS = 3;

// The machine updates received by 19, 20, 120 and 206, carried to the
// machine's own queue so that the updates of one machine run one at a time.
// The request owns the received data and frees it.
class ResMgrLocalTransaction : public OutboundTransAction {
public:
    ResMgrLocalTransaction(int code, ResMgrMachine* machine, datum* data);
    ~ResMgrLocalTransaction() override;
    void do_command() override;
    ResMgrMachine* machine() const { return machine_; }
    const datum* data() const { return data_; }

private:
    ResMgrMachine* machine_; // one reference held
    datum* data_;
};

class ScheddInfoLocalTransaction : public ResMgrLocalTransaction {
public:
    ScheddInfoLocalTransaction(ResMgrMachine* m, datum* d) : ResMgrLocalTransaction(19, m, d) {}
    void do_command() override;
};
class StartdInfoLocalTransaction : public ResMgrLocalTransaction {
public:
    StartdInfoLocalTransaction(ResMgrMachine* m, datum* d) : ResMgrLocalTransaction(20, m, d) {}
    void set_thread_control() override { tqtrans::loseControl(); }
    void do_command() override;
};
class SendAllAdaptersLocalTransaction : public ResMgrLocalTransaction {
public:
    SendAllAdaptersLocalTransaction(ResMgrMachine* m, datum* d) : ResMgrLocalTransaction(120, m, d) {}
    void set_thread_control() override { tqtrans::loseControl(); }
    void do_command() override;
};
class HeartbeatStatusLocalTransaction : public ResMgrLocalTransaction {
public:
    HeartbeatStatusLocalTransaction(ResMgrMachine* m, datum* d) : ResMgrLocalTransaction(206, m, d) {}
    void set_thread_control() override { tqtrans::loseControl(); }
    void do_command() override;
};

// Base of the two notices: tried at most RESMGR_NOTICE_ATTEMPTS times.
class ResMgrNoticeTransaction : public OutboundTransAction {
public:
    ResMgrNoticeTransaction(int code) : OutboundTransAction(code, TQ_SOCK_STREAM) {}
    void set_thread_control() override { tqtrans::loseControl(); }
    int reInit(int failure) override;
    int attempts() const { return attempts_; }

private:
    int attempts_ = 0;
};

// RESDnotify (193) to the master of this machine: an empty record, no
// answer.
class RESDnotifyTxOut : public ResMgrNoticeTransaction {
public:
    RESDnotifyTxOut();
    void do_command() override;
};

// The scheduler-registration list (210) to one schedd: the list, then the
// action word, no answer.  Not retried for a schedd that is down.
class SchedulerRegistrationOutboundTransaction : public ResMgrNoticeTransaction {
public:
    enum Action { REPLACE = 0, REGISTERED = 1, UNREGISTERED = 2 };
    SchedulerRegistrationOutboundTransaction();
    void addSchedulerRegistration(SchedulerRegistration* r) { list_.insert_last(r); }
    void action(int a) { action_ = a; }
    int action() const { return action_; }
    void do_command() override;
    int reInit(int failure) override;
    ContextList<SchedulerRegistration>& list() { return list_; }

private:
    int action_ = REGISTERED;
    ContextList<SchedulerRegistration> list_;
};

// HeartbeatStatus (206), ResMgrHeartbeat.cpp: the report's machines as
// scratch records (each with one reference for the caller), or false when
// the report is not whole; and what of a scratch record a machine takes.
class TqMachine;
bool resMgrHeartbeatReport(const datum& d, std::vector<TqMachine*>* out);
void resMgrTakeHeartbeat(TqMachine& machine, const TqMachine& report);
