// The client of the checkpoint product's virtual-address server (the "vip
// server" of a step's network), which hands out the IPv4 addresses that an
// Ombrigrid step keeps across a checkpoint and a restart.  The server is
// outside this system: here it is reached over TCP with a line protocol of
// one request and one answer per connection:
//
//   STATUS                        OK ...
//   NETMASK                       OK <netmask>
//   GET <count> <step id>         OK <address> ...
//   USE <step id> <address> ...   OK
//   RELEASE <address> ...         OK
//   (any)                         ERR <text>
//
// OMBRIX_VIPSERVER in the local cluster's configuration names the servers:
// "host:port" for every network, "network=host:port" for one network
// (blank-separated words; a named network wins).  Every address an answer
// carries is checked: a dotted IPv4 address that is no loopback, multicast,
// broadcast or unspecified address; an answer with anything else is a
// failure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class OmbrixVipClient {
public:
    virtual ~OmbrixVipClient() = default;
    // Each answers true, or false with the reason in err.
    virtual bool status(std::string& err) = 0;
    virtual bool getVipserverNetmask(std::string& netmask, std::string& err) = 0;
    virtual bool get(int count, std::vector<std::string>& addresses, const std::string& tag, std::string& err) = 0;
    virtual bool use(const std::vector<std::string>& addresses, const std::string& tag, std::string& err) = 0;
    virtual bool release(const std::vector<std::string>& addresses, std::string& err) = 0;
    // The server's IPv4 address, for the route to it.
    virtual std::string serverAddress() const = 0;
};

// The client of `network`'s server, or null when the configuration names
// none.  Tests install a maker of their own (an empty one restores the
// configured servers).
using VipClientMaker = std::function<std::shared_ptr<OmbrixVipClient>(const std::string& network)>;
std::shared_ptr<OmbrixVipClient> tq_find_vipserver(const std::string& network);
void tq_set_vipserver_maker(VipClientMaker maker);

// A usable IPv4 address of the server's kind (see above).
bool tq_valid_vip(const std::string& text);
// A netmask: dotted IPv4 of contiguous ones.
bool tq_valid_netmask(const std::string& text);

// The TCP client of one server.
class TcpVipClient : public OmbrixVipClient {
public:
    TcpVipClient(std::string host, int port, int timeoutMs = 10000);
    bool status(std::string& err) override;
    bool getVipserverNetmask(std::string& netmask, std::string& err) override;
    bool get(int count, std::vector<std::string>& addresses, const std::string& tag, std::string& err) override;
    bool use(const std::vector<std::string>& addresses, const std::string& tag, std::string& err) override;
    bool release(const std::vector<std::string>& addresses, std::string& err) override;
    std::string serverAddress() const override { return address_; }

    // One exchange: the request line out, the answer's words after "OK" in.
    bool call(const std::string& request, std::vector<std::string>& words, std::string& err);

private:
    std::string host_;
    std::string address_;
    int port_;
    int timeoutMs_;
};
