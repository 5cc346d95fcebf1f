// The resource manager's command table: eighteen rows, each binding its
// code and name to the driver of its transaction class and naming who may
// send it.
#pragma once

#include <string>
#include <vector>

#include "tqrapi/netproc/CommandTable.h"

class Machine;

// Who may send a request.
enum class ResMgrSender {
    Schedd,         // a schedd of the cluster (a machine of schedd_list when it is set)
    Startd,         // a startd: a machine of the cluster
    RegionManager,  // a region manager (a machine of region_mgr_list when it is set)
    Master,         // a master of the cluster
    ClusterMachine, // another daemon of the cluster
    Command         // a command or a user's process: its handler proves the user
};

struct ResMgrCommandRow {
    int code;
    const char* name;
    ResMgrSender sender;
    bool keepsControl; // runs under the global control hold
    bool collector;    // marks its peer as seen
    CommandDriverFn driver;
};

// The rows in the order they fill the table.
const std::vector<ResMgrCommandRow>& resMgrCommands();
// The row of a code, or null.
const ResMgrCommandRow* resMgrCommand(int code);

// Fills the table; answers the number of entries filled.
int fillResMgrCommandTable(CommandTable& table);

// The machines named by the configuration for the sender rule.
struct ResMgrSenderLists {
    std::vector<std::string> scheddHosts;
    std::vector<std::string> regionManagers;
};

// Whether the peer may send a request of the sender kind.  `provenKind` is
// the daemon kind the request proves (the sender kind of its route word
// when it is sealed with the cluster key, or comes from root or the
// daemons' user on the Unix socket: tqwire::senderProven), 0 when it
// proves none.  Every sender but Command needs a proof, and the requests
// of a schedd, a startd, a region manager or a master only that kind.
bool resMgrSenderAdmitted(ResMgrSender sender, Machine* peer, int provenKind, const ResMgrSenderLists& lists);

const char* resMgrSenderName(ResMgrSender sender);
