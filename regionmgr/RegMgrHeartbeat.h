// The requests of the machines' monitoring: the enrolment SendAllAdapters
// (120) with the heartbeat map AdapterHeartbeatMap (190) it sends back,
// AdapterStatus (191) and RemoveStartdMonitoring (201) from the startds, and
// HeartbeatStatus (206), the region manager's report of changed machines to
// the central manager and the resource manager.
//
// 120, 191 and 201 are taken only from a startd of a machine of the cluster
// (proven: sealed with the cluster key, or root on the Unix socket, with the
// startd's sender kind); they run without the global control hold.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tqrapi/stream/TqDatum.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TransAction.h"

class TqAdapterHeartbeat;
class TqMachine;

// The common filter of the startds' requests: 0 admits.
int regMgrStartdFilter(InboundTransAction& tx, const char* name);

class SendAllAdaptersInboundTransaction : public InboundTransAction {
public:
    SendAllAdaptersInboundTransaction(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override { return regMgrStartdFilter(*this, "SendAllAdapters"); }
    void set_thread_control() override;
    void do_command() override;
};

class AdapterStatusInboundTransaction : public InboundTransAction {
public:
    AdapterStatusInboundTransaction(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override { return regMgrStartdFilter(*this, "AdapterStatus"); }
    void set_thread_control() override;
    void do_command() override;
};

class RemoveStartdMonitoringInboundTransaction : public InboundTransAction {
public:
    RemoveStartdMonitoringInboundTransaction(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override { return regMgrStartdFilter(*this, "RemoveStartdMonitoring"); }
    void set_thread_control() override;
    void do_command() override;
};

// Decodes a machine record (the class library's machine encoding) from the
// stream into a scratch record of the name: the record, or null when the
// bytes are no whole record of that machine.  The caller releases it.
TqMachine* regMgrDecodeScratch(TqStream& s, const char* name);

// AdapterHeartbeatMap (190) to the startd of an enrolled machine: the map
// on its fast path; answered with one integer.  Holds one reference on the
// map.
class AdapterHeartbeatMap : public OutboundTransAction {
public:
    explicit AdapterHeartbeatMap(TqAdapterHeartbeat* map);
    ~AdapterHeartbeatMap() override;
    void do_command() override;
    TqAdapterHeartbeat* map() const { return map_; }

private:
    TqAdapterHeartbeat* map_;
};

// HeartbeatStatus (206): a count, then per machine its name and record, as
// one counted byte buffer built when the request is made; answered with one
// integer.  A request whose buffer could not be built whole is complete()
// false and is never sent.
class SendHeartbeatStatus : public OutboundTransAction {
public:
    // `daemon`: 3 the central manager, 12 the resource manager.
    SendHeartbeatStatus(const std::vector<std::pair<std::string, std::string>>& changes, int daemon);
    ~SendHeartbeatStatus() override;
    void do_command() override;
    bool complete() const { return complete_; }
    int machineCount() const { return static_cast<int>(machines_.size()); }
    const std::vector<std::string>& machineNames() const { return machines_; }
    const datum& data() const { return data_; }
    const std::string& targetName() const { return target_; }

private:
    std::vector<std::string> machines_;
    datum data_{nullptr, 0};
    std::string target_;
    bool complete_ = false;
};
