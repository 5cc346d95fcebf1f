// The network interfaces a machine reports and the heartbeat map that its
// region manager sends back.
//
// TqAdapterInfo is one interface of a machine's adapter list (TqMachine::
// adapterList): its names, its IPv4 address and netmask as dotted text, its
// configuration state and its heartbeat status.  The list travels in the
// machine encoding as one string array, six words per interface.
//
// TqAdapterHeartbeat is one machine's heartbeat map: the heartbeat interval
// and port the machine's startd uses, and the pairs (address of an interface
// of the machine, address of the region manager's interface that receives its
// heartbeats).  It is reference counted; the last release deletes it.
#pragma once

#include <netinet/in.h>

#include <string>
#include <utility>
#include <vector>

#include "thread/Semaphore.h"

class TqStream;

struct TqAdapterInfo {
    std::string adapterName;   // "eth0"
    std::string interfaceName; // the interface's host name
    std::string address;       // IPv4, dotted
    std::string netmask;       // IPv4, dotted
    int configState = 0;       // 0 READY
    int heartbeat = 0;         // HeartbeatStatus_t

    // Both the address and the netmask are neither empty nor "0.0.0.0".
    bool usable() const;
    bool operator==(const TqAdapterInfo& o) const = default;
};

// The adapter list as the words of the machine encoding, and back.  A word
// list that is not whole (its length no multiple of six, a state that is
// no number) gives false and leaves *out alone.
std::vector<std::string> tq_adapter_words(const std::vector<TqAdapterInfo>& list);
bool tq_adapters_from_words(const std::vector<std::string>& words, std::vector<TqAdapterInfo>* out);

class TqAdapterHeartbeat {
public:
    using Pair = std::pair<std::string, std::string>;

    TqAdapterHeartbeat() = default;
    TqAdapterHeartbeat(const TqAdapterHeartbeat&) = delete;
    TqAdapterHeartbeat& operator=(const TqAdapterHeartbeat&) = delete;

    // The subnet of an address and a netmask: 1 when computed, -1 when
    // either is no IPv4 address.
    static int getSubnet(const char* address, const char* netmask, in_addr* subnet);
    // 1 when the two subnets are the same, else 0.
    static int matchSubnet(const in_addr& a, const in_addr& b);
    // The dotted text of a subnet ("" when it cannot be written).
    static std::string subnetText(const in_addr& subnet);

    void insertHeartbeatPair(const std::string& machineAddress, const std::string& regMgrAddress);
    const std::vector<Pair>& pairs() const { return pairs_; }
    int interval() const { return interval_; }
    int port() const { return port_; }
    // Written under the data lock.
    void setInterval(int v);
    void setPort(int v);

    // The record on the wire: the interval, the port, the pair count and
    // the pairs (two strings each).  Decoding appends the pairs in their
    // sending order before those the record holds.  Nonzero on success.
    int routeFastPath(TqStream& s);
    // The map to the log under the category.
    void dump(uint64_t category) const;

    int get_ref(const char* tag);
    // At 0 the record deletes itself; below 0 the process stops.
    int rel_ref(const char* tag);
    int display_ref() const;

private:
    ~TqAdapterHeartbeat() = default;

    int interval_ = 0;
    int port_ = 0;
    std::vector<Pair> pairs_;
    Semaphore dataLock_{1, 0};
    mutable Semaphore refLock_{1, 0};
    int refs_ = 0;
};
