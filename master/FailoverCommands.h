// The fail-over requests of the master: for each manager role a time-out
// report, a notification, a heartbeat, a request and a retiring notice,
// received (the inbound classes, bound in the command table) and sent (the
// outbound classes, queued by the role's state machine).
//
// Who may send what: a time-out report only a daemon of this machine; the
// empty notification only the role's own daemon on this machine; every
// other request only the master of a machine of the cluster.  Each needs
// the proof that a daemon sent it (sealed with the cluster key, or root on
// the Unix socket), and the sender kind is the proven one.  A notification
// from another master names a machine of the cluster (and, for the region
// manager, a manager of this machine's region), or it changes nothing.
#pragma once

#include <string>

#include "master/Failover.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TransAction.h"

// ---- inbound --------------------------------------------------------------------------

template <int ROLE>
class FailoverTimeoutIn : public InboundTransAction {
public:
    FailoverTimeoutIn(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
    string name;
};

template <int ROLE>
class FailoverNotifyIn : public InboundTransAction {
public:
    FailoverNotifyIn(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
    string name;

private:
    bool announcement_ = false; // the role's own daemon on this machine
};

template <int ROLE>
class FailoverHeartbeatIn : public InboundTransAction {
public:
    FailoverHeartbeatIn(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

template <int ROLE>
class FailoverRequestIn : public InboundTransAction {
public:
    FailoverRequestIn(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

template <int ROLE>
class FailoverRetiringIn : public InboundTransAction {
public:
    FailoverRetiringIn(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

using CMtimeoutCommand = FailoverTimeoutIn<FAILOVER_CM>;
using RESDtimeoutCommand = FailoverTimeoutIn<FAILOVER_RESD>;
using RegMgrtimeoutCommand = FailoverTimeoutIn<FAILOVER_REGMGR>;
using CMnotifyCommandIn = FailoverNotifyIn<FAILOVER_CM>;
using RESDnotifyCommandIn = FailoverNotifyIn<FAILOVER_RESD>;
using RegMgrnotifyCommandIn = FailoverNotifyIn<FAILOVER_REGMGR>;
using CMheartbeatCommandIn = FailoverHeartbeatIn<FAILOVER_CM>;
using RESDheartbeatCommandIn = FailoverHeartbeatIn<FAILOVER_RESD>;
using RegMgrheartbeatCommandIn = FailoverHeartbeatIn<FAILOVER_REGMGR>;
using CMrequestCommandIn = FailoverRequestIn<FAILOVER_CM>;
using RESDrequestCommandIn = FailoverRequestIn<FAILOVER_RESD>;
using RegMgrrequestCommandIn = FailoverRequestIn<FAILOVER_REGMGR>;
using CMretiringCommandIn = FailoverRetiringIn<FAILOVER_CM>;
using RESDretiringCommandIn = FailoverRetiringIn<FAILOVER_RESD>;
using RegMgrretiringCommandIn = FailoverRetiringIn<FAILOVER_REGMGR>;

// ---- outbound -------------------------------------------------------------------------

// A notification naming the manager: one retry, none during a shut-down;
// it runs without the global control hold.
class FailoverNotifyOut : public OutboundTransAction {
public:
    FailoverNotifyOut(int role, const std::string& name);
    void set_thread_control() override;
    void do_command() override;
    int reInit(int failure) override;
    const std::string& managerName() const { return name_; }

private:
    int role_;
    int retries_ = 1;
    std::string name_;
};

// A heartbeat: a datagram that failed is sent once more as a stream
// request; a stream heartbeat is not retried.
class FailoverHeartbeatOut : public OutboundTransAction {
public:
    FailoverHeartbeatOut(int role, const std::string& target, bool datagram);
    void do_command() override;
    int reInit(int failure) override;

private:
    int role_;
    std::string target_;
};

// A request for the active manager: never retried.
class FailoverRequestOut : public OutboundTransAction {
public:
    explicit FailoverRequestOut(int role);
    void do_command() override;
    int reInit(int) override { return GIVE_UP; }
};

// A retiring notice: the queue's own retry.
class FailoverRetiringOut : public OutboundTransAction {
public:
    explicit FailoverRetiringOut(int role);
    void do_command() override;
};
