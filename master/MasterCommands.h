// The master's inbound requests: the 25 rows of its command table, each
// binding its code and name to the driver of its handler class.
#pragma once

#include "tqrapi/netproc/CommandTable.h"
#include "tqrapi/trans/TransAction.h"

struct MasterCommandRow {
    int code;
    const char* name;
    CommandDriverFn driver;
};

// The 25 rows in the order the master registers them.
const MasterCommandRow* masterCommands(int* count);

// Fills the table with the 25 rows; answers the number filled.
int fillMasterCommandTable(CommandTable& table);

// A request whose handler is not built yet: logged, its record skipped,
// the connection closed.
class MasterPendingCommand : public InboundTransAction {
public:
    MasterPendingCommand(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    void do_command() override;
};

// RawCfgCmd (79): the raw configuration buffers for the configurator of
// another machine of the cluster.  Answers -1 unless this master's own
// configuration comes from the database.
class InboundRawConfiguratorTransAction : public InboundTransAction {
public:
    InboundRawConfiguratorTransAction(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

// DeregisterHostCmd (224): a machine of the cluster leaves the database's
// list of hosts.
class DeregisterHostCommandIn : public InboundTransAction {
public:
    DeregisterHostCommandIn(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

// ConfigStats (13): the configuration statistics for the configurator of
// another machine.  Answers -1 without a configuration database and -2
// when there are no statistics (this build reads no database).
class TqConfigStatsInboundTx : public InboundTransAction {
public:
    TqConfigStatsInboundTx(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};
