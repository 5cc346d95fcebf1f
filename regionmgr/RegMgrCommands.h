// The region manager's request table: the machines' enrolment and
// monitoring requests (SendAllAdapters 120, AdapterStatus 191,
// RemoveStartdMonitoring 201) and the local master's RESDnotify (193), in
// the order they fill the command table.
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
