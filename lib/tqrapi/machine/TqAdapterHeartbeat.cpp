/*
 * Flattens a machine's interface list into words and back, computes IPv4 subnets, and carries the
 * heartbeat map over a stream. One routine encodes and decodes the map, so both directions keep
 * the same field order. The map starts with no references: its creator must call get_ref before
 * the first rel_ref, and the release that reaches zero deletes it.
 */
#include "tqrapi/machine/TqAdapterHeartbeat.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqstring.h"

namespace {

constexpr size_t kWordsPerAdapter = 6;

bool noAddress(const std::string& t) { return t.empty() || t == "0.0.0.0"; }

// Takes the whole word or nothing: "12" gives 12, while "12x" and "" fail and leave *out alone.
// Eleven characters is the length of "-2147483647", the longest value the range test lets through.
bool toInt(const std::string& t, int* out) {
    if (t.empty() || t.size() > 11) return false;
    char* end = nullptr;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (!end || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

bool TqAdapterInfo::usable() const { return !noAddress(address) && !noAddress(netmask); }

std::vector<std::string> tq_adapter_words(const std::vector<TqAdapterInfo>& list) {
    std::vector<std::string> w;
    w.reserve(list.size() * kWordsPerAdapter);
    for (const TqAdapterInfo& a : list) {
        w.push_back(a.adapterName);
        w.push_back(a.interfaceName);
        w.push_back(a.address);
        w.push_back(a.netmask);
        w.push_back(std::to_string(a.configState));
        w.push_back(std::to_string(a.heartbeat));
    }
    return w;
}

bool tq_adapters_from_words(const std::vector<std::string>& words, std::vector<TqAdapterInfo>* out) {
    // Twelve words make two interfaces and seven are refused. No words at all pass, and *out
    // becomes an empty list.
    if (words.size() % kWordsPerAdapter != 0) return false;
    std::vector<TqAdapterInfo> list;
    for (size_t i = 0; i < words.size(); i += kWordsPerAdapter) {
        TqAdapterInfo a;
        a.adapterName = words[i];
        a.interfaceName = words[i + 1];
        a.address = words[i + 2];
        a.netmask = words[i + 3];
        if (!toInt(words[i + 4], &a.configState) || !toInt(words[i + 5], &a.heartbeat)) return false;
        list.push_back(std::move(a));
    }
    *out = std::move(list);
    return true;
}

// ---- TqAdapterHeartbeat -----------------------------------------------------------

int TqAdapterHeartbeat::getSubnet(const char* address, const char* netmask, in_addr* subnet) {
    in_addr a{}, m{};
    if (!address || !netmask || inet_pton(AF_INET, address, &a) != 1 || inet_pton(AF_INET, netmask, &m) != 1) return -1;
    if (subnet) subnet->s_addr = a.s_addr & m.s_addr;
    return 1;
}

int TqAdapterHeartbeat::matchSubnet(const in_addr& a, const in_addr& b) { return a.s_addr == b.s_addr ? 1 : 0; }

std::string TqAdapterHeartbeat::subnetText(const in_addr& subnet) {
    char buf[64] = {0};
    if (!inet_ntop(AF_INET, &subnet, buf, sizeof buf)) return std::string();
    return buf;
}

void TqAdapterHeartbeat::insertHeartbeatPair(const std::string& machineAddress, const std::string& regMgrAddress) {
    pairs_.emplace_back(machineAddress, regMgrAddress);
}

void TqAdapterHeartbeat::setInterval(int v) {
    dataLock_.p();
    interval_ = v;
    dataLock_.v();
}

void TqAdapterHeartbeat::setPort(int v) {
    dataLock_.p();
    port_ = v;
    dataLock_.v();
}

int TqAdapterHeartbeat::routeFastPath(TqStream& s) {
    if (!s.route(interval_) || !s.route(port_)) return 0;
    // When encoding this is the count that goes out; when decoding route_count replaces it with
    // the sender's.
    int count = static_cast<int>(pairs_.size());
    if (!s.route_count(count)) return 0;
    // A free pass has no strings to move, so it ends before either loop.
    if (s.xdrs()->x_op == XDR_FREE) return 1;
    if (s.is_encoding()) {
        for (Pair& p : pairs_) {
            string a(p.first.c_str()), b(p.second.c_str());
            if (!s.route(a) || !s.route(b)) return 0;
        }
        return 1;
    }
    // Decoded pairs keep their sending order, before what the list held.
    std::vector<Pair> got;
    // Pairs gather in a local list, so a failure part way leaves pairs_ as it was; interval_ and
    // port_ have already been routed by then.
    for (int i = 0; i < count; ++i) {
        string a, b;
        if (!s.route(a) || !s.route(b)) return 0;
        got.emplace_back(a.c_str(), b.c_str());
    }
    // With C held and A, B received, the list becomes A, B, C.
    pairs_.insert(pairs_.begin(), got.begin(), got.end());
    return 1;
}

void TqAdapterHeartbeat::dump(uint64_t category) const {
    dprintfx(category, "HB: heartbeat map: interval %d, port %d, %d pair(s)\n", interval_, port_,
             static_cast<int>(pairs_.size()));
    for (const Pair& p : pairs_) dprintfx(category, "HB:\t%s -> %s\n", p.first.c_str(), p.second.c_str());
}

int TqAdapterHeartbeat::get_ref(const char*) {
    refLock_.p();
    const int n = ++refs_;
    refLock_.v();
    return n;
}

// The new count is copied under the lock and judged after it is released, because refLock_ is a
// member and must not be held while the object deletes itself. The return value is that copy, so
// no member is read after the delete.
int TqAdapterHeartbeat::rel_ref(const char*) {
    refLock_.p();
    const int n = --refs_;
    refLock_.v();
    if (n < 0) {
        dprintfx(D_ALWAYS, "TqAdapterHeartbeat: a reference was released that was never taken.\n");
        std::abort();
    }
    if (n == 0) delete this;
    return n;
}

int TqAdapterHeartbeat::display_ref() const {
    refLock_.p();
    const int n = refs_;
    refLock_.v();
    return n;
}
