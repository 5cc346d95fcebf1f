// The region manager's request table: the machines' enrolment and
// monitoring requests (SendAllAdapters 120, AdapterStatus 191,
// RemoveStartdMonitoring 201) and the local master's RESDnotify (193), in
// the order they fill the command table.
//
// A request whose handler is not built yet is known by code and name: it
// is logged ("Transaction NAME (CODE) from HOST is not served yet; the
// request is skipped."), its record skipped and the connection closed.
#pragma once

#include <vector>

#include "tqrapi/netproc/CommandTable.h"
#include "tqrapi/trans/TransAction.h"

struct RegMgrCommandRow {
    int code;
    const char* name;
    CommandDriverFn driver;
};

const std::vector<RegMgrCommandRow>& regMgrCommands();
// The row of a code, or null.
const RegMgrCommandRow* regMgrCommand(int code);
// Fills the table; answers the number of entries filled.
int fillRegMgrCommandTable(CommandTable& table);

// A request of the table whose handler is not built yet.
class RegMgrNotServedInbound : public InboundTransAction {
public:
    RegMgrNotServedInbound(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    void set_thread_control() override;
    void do_command() override;
};
