/*
 * Keeps one static table that ties each request code to its name and driver; lookups scan it, and
 * start-up copies it row by row into the process's command table.
 */
#include "regionmgr/RegMgrCommands.h"

#include "regionmgr/RegMgrAnnounce.h"
#include "regionmgr/RegMgrDaemon.h"
#include "regionmgr/RegMgrHeartbeat.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

template <class CMD>
constexpr CommandDriverFn drive() {
    return &CommandDriver<CMD>::run;
}

} // namespace

const std::vector<RegMgrCommandRow>& regMgrCommands() {
    static const std::vector<RegMgrCommandRow> rows = {
        {120, "SendAllAdapters", drive<SendAllAdaptersInboundTransaction>()},
        {191, "AdapterStatus", drive<AdapterStatusInboundTransaction>()},
        {201, "RemoveStartdMonitoring", drive<RemoveStartdMonitoringInboundTransaction>()},
        {193, "RESDnotify", drive<RESDnotifyInboundTransaction>()},
    };
    return rows;
}

// The pointer leads into the static table, so the caller has nothing to free.
const RegMgrCommandRow* regMgrCommand(int code) {
    for (const RegMgrCommandRow& r : regMgrCommands())
        if (r.code == code) return &r;
    return nullptr;
}

int fillRegMgrCommandTable(CommandTable& table) {
    int filled = 0;
    // Only entries the table accepts are counted, so an answer below 4 means a row was not taken.
    for (const RegMgrCommandRow& r : regMgrCommands()) filled += table.set(r.code, r.name, r.driver) ? 1 : 0;
    return filled;
}
