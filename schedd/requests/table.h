// The schedd's command table: one row per request code, binding the code to
// its name, the rule for who may send it and the class that serves it.  The
// rows live in the file of their request family (central_manager.cpp,
// startd.cpp, master.cpp, commands.cpp, reservations.cpp, schedulers.cpp,
// multicluster.cpp); each family adds its rows through its register
// function, and nothing else maps a code to a class.
//
// The sender rule belongs to the class: a class derives from the filter
// base of its senders (ScheddInbound<KIND>, InboundCmTransAction, ...) and
// the row takes the rule from there, so the table shows what the filter
// does.  A refused request changes nothing and gets no answer; the class
// library skips the rest of its record, so the connection stays in step and
// may carry the peer's next request.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "schedd/requests/host.h"
#include "tqrapi/netproc/CommandTable.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransAction.h"

class Machine;

// Who may send a request.
enum class ScheddSender {
    Anyone,               // commands and other programs: the handler decides
    ClusterHost,          // any process (a user's command too) on a machine of the cluster
    ClusterMachine,       // a daemon of a machine of the cluster (proven, see below)
    StepMachine,          // a daemon of a machine of the cluster or of a machine another cluster gave a
                          // scale-across step of this schedd (proven; the startds' and starters' requests)
    CentralManager,       // the cluster's central manager
    Master,               // the master of this machine
    ResourceManager,      // the cluster's resource manager
    RemoteCentralManager, // the central manager of a configured remote cluster
    Scheduler,            // the resource manager or a registered external scheduler (proven)
    RemoteSchedd          // a schedd of a configured remote cluster, on the SSL port only
};

const char* scheddSenderName(ScheddSender sender);

// Marks a class whose handler is not built yet.
struct ScheddUnserved {};

struct ScheddCommandInfo {
    int code;
    const char* name;
    ScheddSender sender;
    // &ScheddDriver<Class>::run of the row's class (the transaction gets
    // the daemon's host as its context); codes that share a class share the
    // driver.
    CommandDriverFn driver;
    // False while the class's handler is not built (the request is logged,
    // its record skipped and the connection closed).
    bool served;
};

using ScheddCommandRows = std::vector<ScheddCommandInfo>;

// The row of a code served by class TX, with the sender rule of its filter.
template <class TX>
ScheddCommandInfo scheddRow(int code, const char* name) {
    return {code, name, TX::kSender, &ScheddDriver<TX>::run, !std::is_base_of_v<ScheddUnserved, TX>};
}
// The row of a class whose filter is its own (the library's classes, the
// administrative control's) or that serves a second code with another rule.
template <class TX>
ScheddCommandInfo scheddRow(int code, const char* name, ScheddSender sender) {
    return {code, name, sender, &ScheddDriver<TX>::run, !std::is_base_of_v<ScheddUnserved, TX>};
}

// Every row of every family, by code.
const ScheddCommandInfo* scheddCommands(int* count);
// The row of the code, or null.
const ScheddCommandInfo* scheddCommandInfo(int code);

// Fills the table with every row; answers the number filled.
int fillScheddCommandTable(CommandTable& table);

// Whether the peer may send a request under this rule; `routeWord` is the
// request's route word (the master's rule asks for its sender kind) and
// `proven` whether the request proves that a daemon sent it (sealed with
// the cluster key, or root on the Unix socket: tqwire::senderProven).
// Every rule but Anyone and ClusterHost names daemons and needs the proof.
// The rules are the host's (`host` null: the installed host's).
bool scheddSenderAdmitted(ScheddSender sender, Machine* peer, uint32_t routeWord = 0, bool proven = false);
bool scheddSenderAdmitted(ScheddSenderRuleHost* host, ScheddSender sender, Machine* peer, uint32_t routeWord,
                          bool proven);

// The filter of every schedd class: 0 admits; otherwise the refusal is
// logged (with the request's name and the peer) and 1 refuses.  The status
// stays good, so the connection stays open for the peer's next request.
int scheddFilter(InboundTransAction& tx, ScheddSender sender);

// The row of a class whose own filter admits more than the row's rule: the
// row's rule is checked first (and refuses as scheddFilter does), then the
// class's own filter.
template <class TX, ScheddSender S>
class ScheddRowChecked : public TX {
public:
    using TX::TX;
    int commandFilter() override {
        if (scheddFilter(*this, S)) return 1;
        return TX::commandFilter();
    }
};
template <class TX, ScheddSender S>
ScheddCommandInfo scheddCheckedRow(int code, const char* name) {
    return {code, name, S, &ScheddDriver<ScheddRowChecked<TX, S>>::run, !std::is_base_of_v<ScheddUnserved, TX>};
}

// The handler of a request that is not served yet: logged, record
// skipped, status 0 (the frame closes the connection).
void scheddSkipUnserved(InboundTransAction& tx);

// Base of the classes admitted from the senders of one kind.
template <ScheddSender KIND>
class ScheddInbound : public InboundTransAction {
public:
    static constexpr ScheddSender kSender = KIND;
    ScheddInbound(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override { return scheddFilter(*this, KIND); }
};

// Base of the requests that only the central manager may send: admitted
// when the peer's name is that of a configured central manager.
class InboundCmTransAction : public ScheddInbound<ScheddSender::CentralManager> {
public:
    using ScheddInbound::ScheddInbound;
};

// A class on the filter base BASE whose handler is not built yet.
template <class BASE>
class ScheddPending : public BASE, public ScheddUnserved {
public:
    using BASE::BASE;
    void do_command() override { scheddSkipUnserved(*this); }
};

template <ScheddSender KIND>
using ScheddPendingInbound = ScheddPending<ScheddInbound<KIND>>;
