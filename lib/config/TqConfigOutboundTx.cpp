/*
 * Walks a list of server names with one cursor: getFirstServer rewinds it and getNextServer moves
 * it on, remembering the name it handed out.
 */
#include "config/TqConfigOutboundTx.h"

#include "tqrapi/machine/Machine.h"

TqConfigOutboundTx::TqConfigOutboundTx(int command, SocketType type, const std::vector<std::string>& servers)
    : OutboundTransAction(command, type), servers_(servers) {
    setKinds(TQ_KIND_CONFIGURATOR, TQ_KIND_MASTER);
}

TqConfigOutboundTx::~TqConfigOutboundTx() = default;

Machine* TqConfigOutboundTx::getFirstServer() {
    next_ = 0;
    return getNextServer();
}

// Empty names and names without a machine record are skipped; on null, current_ still holds the
// last name handed out.
Machine* TqConfigOutboundTx::getNextServer() {
    while (next_ < servers_.size()) {
        const std::string& name = servers_[next_++];
        if (name.empty()) continue;
        if (Machine* m = Machine::get_machine(name.c_str())) {
            current_ = name;
            return m;
        }
    }
    return nullptr;
}

int TqConfigOutboundTx::reInit(int) { return GIVE_UP; }

int TqConfigOutboundTx::configPort() {
    int port = Machine::getServicePort(TQ_MASTER_CONFIG_SERVICE, TQ_SOCK_STREAM);
    return port > 0 ? port : TQ_MASTER_CONFIG_PORT;
}
