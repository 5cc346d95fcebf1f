// The region manager's announcements: RegMgrNotify (189) to the master of
// its machine, RegMgrNotifyCmd (189, the region) and RegionMgrInfo (208) to
// the resource manager, RESDnotify (193) from the local master, and the
// region update timer that sends RegionMgrInfo every machine update
// interval.
//
// The three requests carry no answer and run without the global control
// hold.  The notices are retried by their queue until they are sent; a
// RegionMgrInfo, which the next interval sends again, is tried at most
// REGMGR_INFO_ATTEMPTS times, so that an unreachable resource manager does
// not pile them up.
#pragma once

#include <string>

#include "thread/IntervalTimer.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TransAction.h"

class RegMgrDaemon;

inline constexpr int REGMGR_INFO_ATTEMPTS = 3;

// RegMgrNotify (189) to the master of this machine: header, no body.
class RegMgrNotifyOutboundTransAction : public OutboundTransAction {
public:
    RegMgrNotifyOutboundTransAction() : OutboundTransAction(189, TQ_SOCK_STREAM) {}
    void set_thread_control() override;
    void do_command() override;
};

// RegMgrNotifyCmd (189) to the resource manager: the region of this
// machine, looked up when the request runs.  A machine in no region of the
// configuration has nothing to announce: the request ends without sending
// and is not tried again.
class RegMgrnotifyRESDOutboundTransaction : public OutboundTransAction {
public:
    RegMgrnotifyRESDOutboundTransaction() : OutboundTransAction(189, TQ_SOCK_STREAM) {}
    void set_thread_control() override;
    void do_command() override;
    int reInit(int failure) override;
    bool noRegion() const { return noRegion_; }

private:
    bool noRegion_ = false;
};

// RegionMgrInfo (208) to the resource manager: header, no body; at most
// REGMGR_INFO_ATTEMPTS tries.
class RegMgrInfoOutboundTransAction : public OutboundTransAction {
public:
    RegMgrInfoOutboundTransAction() : OutboundTransAction(208, TQ_SOCK_STREAM) {}
    void set_thread_control() override;
    void do_command() override;
    int reInit(int failure) override;
    int attempts() const { return attempts_; }

private:
    int attempts_ = 0;
};

// RESDnotify (193): the local master names the active resource manager.
// Only the master of this machine may send it (proven: sealed with the
// cluster key, or root on the Unix socket, with the master's sender kind).
class RESDnotifyInboundTransaction : public InboundTransAction {
public:
    RESDnotifyInboundTransaction(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
    string resdName;
};

// Sends RegionMgrInfo every machine update interval.
class RegionUpdateTimer : public IntervalTimer {
public:
    explicit RegionUpdateTimer(RegMgrDaemon* d) : d_(d) {}
    ~RegionUpdateTimer() override { stop(); }
    void IntervalAction() override;

private:
    RegMgrDaemon* d_;
};
