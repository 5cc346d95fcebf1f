// The schedd's command table: one row per request code, binding the code to
// its name, the rule for who may send it and the class that serves it.  The
// rows live in the file of their request family (central_manager.cpp,
// startd.cpp, master.cpp, commands.cpp, reservations.cpp, schedulers.cpp,
// multicluster.cpp); each family adds its rows through its register
// function, and nothing else maps a code to a class.
#pragma once

#include <type_traits>
#include <vector>

#include "tqrapi/netproc/CommandTable.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransAction.h"

// Who may send a request.
enum class ScheddSender {
    Anyone,          // commands and other programs: the handler decides
    ClusterMachine,  // a machine of the cluster
    CentralManager   // the cluster's central manager
};

class ScheddPendingInboundTransaction;

struct ScheddCommandInfo {
    int code;
    const char* name;
    ScheddSender sender;
    // &CommandDriver<Class>::run of the row's class; codes that share a
    // class share the driver.
    CommandDriverFn driver;
    // False while the class's handler is not built (the request is logged,
    // its record skipped and the connection closed).
    bool served;
};

using ScheddCommandRows = std::vector<ScheddCommandInfo>;

// 1 (and the request refused, logged, its connection to be closed) when the
// peer may not send the code that came in, by the code's row; else 0.
int scheddRowFilter(TransAction& tx);

// A served class with its row's sender rule in front of its own filter.
template <class TX>
class ScheddRowChecked : public TX {
public:
    using TX::TX;
    int commandFilter() override {
        if (scheddRowFilter(*this)) return 1;
        return TX::commandFilter();
    }
};

// The row of a code served by class TX; every request is checked against
// the row's sender rule before its class sees it.
template <class TX>
ScheddCommandInfo scheddRow(int code, const char* name, ScheddSender sender) {
    constexpr bool pending = std::is_base_of_v<ScheddPendingInboundTransaction, TX>;
    if constexpr (pending)
        return {code, name, sender, &CommandDriver<TX>::run, false};
    else
        return {code, name, sender, &CommandDriver<ScheddRowChecked<TX>>::run, true};
}

// Every row of every family, by code.
const ScheddCommandInfo* scheddCommands(int* count);
// The row of the code, or null.
const ScheddCommandInfo* scheddCommandInfo(int code);

// Fills the table with every row; answers the number filled.
int fillScheddCommandTable(CommandTable& table);

// Whether the peer may send a request that names this sender.  Exposed so
// the rule can be tried without a connection.
class Machine;
bool scheddSenderAdmitted(ScheddSender sender, Machine* peer);

// Base of the classes whose handler is not built yet: the request is
// logged, its record is skipped and the connection is closed.  Requests
// whose row names their sender refuse other peers through the filter.
class ScheddPendingInboundTransaction : public InboundTransAction {
public:
    ScheddPendingInboundTransaction(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};
