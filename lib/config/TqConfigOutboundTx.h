// Base of the requests that a configurator sends to the master daemon of a
// configuration server (its configuration port, MasterConfigService).
//
// The request knows the configured server names; getFirstServer and
// getNextServer hand out the machine record of the next one to try (null
// when none is left).  A failed attempt is not retried on the same server:
// the sender decides whether to try the next one.
#pragma once

#include <string>
#include <vector>

#include "tqrapi/trans/TransAction.h"

class Machine;

// The configuration port's service name and its default.
inline constexpr const char* TQ_MASTER_CONFIG_SERVICE = "MasterConfigService";
inline constexpr int TQ_MASTER_CONFIG_PORT = 9601;

class TqConfigOutboundTx : public OutboundTransAction {
public:
    TqConfigOutboundTx(int command, SocketType type, const std::vector<std::string>& servers);
    ~TqConfigOutboundTx() override;

    Machine* getFirstServer();
    Machine* getNextServer();
    // The server the request was handed to last ("" before).
    const std::string& serverName() const { return current_; }

    // What the sender asks of the server beyond the exchange itself (7 when
    // the configurator runs with "-s"); not sent on the wire.
    int setting() const { return setting_; }
    void setSetting(int v) { setting_ = v; }

    int reInit(int failure) override;

    // The port of the configuration service: the services database, else 9601.
    static int configPort();

private:
    std::vector<std::string> servers_;
    size_t next_ = 0;
    std::string current_;
    int setting_ = 0;
};
