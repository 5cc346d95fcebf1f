// The schedd's inbound requests: the 74 entries of its command table, and
// the frame of the requests whose handlers are not built yet.
#pragma once

#include "tqrapi/netproc/CommandTable.h"
#include "tqrapi/trans/TransAction.h"

// Who may send a request.
enum class ScheddSender {
    Anyone,          // commands and other programs: the handler decides
    ClusterMachine,  // a machine of the cluster
    CentralManager   // the cluster's central manager
};

struct ScheddCommandInfo {
    int code;
    const char* name;
    ScheddSender sender;
    // The code whose driver this entry shares (the code itself otherwise).
    int driverCode;
};

// The 74 entries, by code.
const ScheddCommandInfo* scheddCommands(int* count);

// Fills the table with the 74 entries; answers the number filled.
int fillScheddCommandTable(CommandTable& table);

// Whether the peer may send a request that names this sender.  Exposed so
// the rule can be tried without a connection.
class Machine;
bool scheddSenderAdmitted(ScheddSender sender, Machine* peer);

// An inbound request of the schedd whose handler is not built yet: it is
// logged, its record is skipped and the connection is closed.  Requests
// that name their sender refuse other peers through the filter.
class ScheddPendingInboundTransaction : public InboundTransAction {
public:
    ScheddPendingInboundTransaction(TqStream& stream, Machine* peer, int code);
    int commandFilter() override;
    void do_command() override;
    int code() const { return code_; }

private:
    int code_;
};

// GetJobid (30): the submit command's request for a job number.  The answer
// is the schedd's host name and the next job number, or "Drained" and -1
// while the schedd is drained or draining (no number is taken then).
class GetJobidInboundTransaction : public InboundTransAction {
public:
    GetJobidInboundTransaction(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    void do_command() override;
};
