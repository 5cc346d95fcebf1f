// The region managers' notices (RegMgrNotifyCmd 189, RegionMgrInfo 208),
// the list of active public schedds for the master (GetActiveScheddsCmd 14)
// and the move-spool check of one job for a schedd (MoveSpoolJobs 156).
//
// Each handler reads its request and calls one of the operations below,
// which hold the logic and are tried by the tests without a connection.
#pragma once

#include <string>
#include <vector>

#include "resmgr/ResMgrQuery.h"
#include "resmgr/ResMgrTransactions.h"

class ResMgrMachine;
class TqRegion;

// RegMgrNotifyCmd (189): the sender has become the active region manager
// of a region.  The record is the sender's; `region` the received one.
void resMgrRegionManagerNotice(ResMgrMachine* sender, TqRegion* region);
// RegionMgrInfo (208): the active region manager's periodic notice.
void resMgrRegionManagerInfo(ResMgrMachine* sender);
// GetActiveScheddsCmd (14): the machines of the current configuration whose
// schedd is public (the machine stanza's schedd_host) and available (schedd
// state 0), in name order.
std::vector<std::string> resMgrActiveScheddNames();
// Whether the machine's schedd is public: its stanza's schedd_host.
bool resMgrPublicSchedd(ResMgrMachine* m);
// MoveSpoolJobs (156): the answer 1 to 5 for moving the job from the spool
// of `source` to the schedd of `target`.  Answers 1 only once the job's
// manager is the target schedd.
int resMgrMoveSpoolResult(const std::string& jobId, const std::string& source, const std::string& target);

// RegMgrNotifyCmd (189): the new region manager's region.
class RegMgrNotifyCommand : public ResMgrParallelInbound<InboundColTransAction> {
public:
    RegMgrNotifyCommand(TqStream& stream, Machine* peer) : ResMgrParallelInbound(stream, peer) {}
    void do_command() override;
    string regionManager;
};

// RegionMgrInfo (208): nothing is read, nothing answered.
class RegMgrInfoInboundTransaction : public ResMgrParallelInbound<InboundColTransAction> {
public:
    RegMgrInfoInboundTransaction(TqStream& stream, Machine* peer) : ResMgrParallelInbound(stream, peer) {}
    void do_command() override;
};

// GetActiveScheddsCmd (14), from a master: the names as string elements,
// then the ending integer element.
class GetActiveScheddsInboundTransaction : public ResMgrInbound<UserCommand> {
public:
    GetActiveScheddsInboundTransaction(TqStream& stream, Machine* peer) : ResMgrInbound(stream, peer) {}
    void do_command() override;
};

// MoveSpoolJobs (156), from a schedd: job id, source and target schedd
// hosts; answers one integer.
class MoveSpoolJobsInboundTransaction : public ResMgrInbound<InboundTransAction> {
public:
    MoveSpoolJobsInboundTransaction(TqStream& stream, Machine* peer) : ResMgrInbound(stream, peer) {}
    void do_command() override;
};
