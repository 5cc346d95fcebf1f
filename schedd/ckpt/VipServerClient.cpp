/*
 * Checks IPv4 addresses and netmasks, picks the virtual-address server for a network and talks to
 * it over TCP. The request methods build one text line and hand it to call, which opens a fresh
 * connection, sends the line, reads one answer line and returns the words after "OK". What the
 * server sends back as an address or netmask is checked before a caller sees it. The only state
 * shared between clients is the replaceable maker, guarded by a mutex.
 */
#include "schedd/ckpt/VipServerClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "config/TqConfig.h"

namespace {

std::mutex g_makerLock;
// When set, it replaces the configuration lookup in tq_find_vipserver entirely.
VipClientMaker g_maker;

// A step id or an address as one word of a request: printable, no blank.
bool plainWord(const std::string& w) {
    // A blank inside a tag would split it into two words of the request, and a line break would
    // end the request early.
    if (w.empty() || w.size() > 1024) return false;
    for (unsigned char c : w)
        if (c <= ' ' || c >= 0x7f) return false;
    return true;
}

// Splits at any run of white space, so double blanks and a carriage return before the line's end
// leave no empty or dirty words.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Zero or negative once the deadline is reached. Fractions are cut off, so less than one
// millisecond left already counts as none.
long long msLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

} // namespace

bool tq_valid_vip(const std::string& text) {
    in_addr a{};
    // 15 characters is the longest dotted form, four groups of three digits and three dots.
    if (text.empty() || text.size() > 15 || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    const uint32_t v = ntohl(a.s_addr);
    if (v == 0 || v == 0xffffffffu) return false;
    if ((v >> 24) == 127 || (v >> 24) == 0) return false;
    // The top four bits decide: a first octet of 224 is 0xe0 and gives 0xe, which is refused,
    // while 223 is 0xdf and gives 0xd, which passes.
    if ((v >> 28) >= 0xe) return false; // multicast and reserved
    return true;
}

bool tq_valid_netmask(const std::string& text) {
    in_addr a{};
    if (text.empty() || text.size() > 15 || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    const uint32_t v = ntohl(a.s_addr);
    // Needed apart from the test below: the inverse of zero is all ones, adding one wraps to 0,
    // and the mask would pass.
    if (v == 0) return false;
    const uint32_t inv = ~v;
    return (inv & (inv + 1)) == 0; // ones, then zeros
}

void tq_set_vipserver_maker(VipClientMaker maker) {
    std::lock_guard<std::mutex> g(g_makerLock);
    g_maker = std::move(maker);
}

std::shared_ptr<OmbrixVipClient> tq_find_vipserver(const std::string& network) {
    {
        std::lock_guard<std::mutex> g(g_makerLock);
        // The maker runs with the lock held, so it must not call tq_set_vipserver_maker or this
        // function, which would lock the same mutex again.
        if (g_maker) return g_maker(network);
    }
    std::string chosen;
    // Entries are "host:port" or "network=host:port". With "a:5000 n1=b:5001", network n1 gets
    // b:5001 and all others get a:5000. The first bare entry is the default; the loop goes on
    // after it because a matching entry further back still wins.
    for (const std::string& w : words(TqConfig::clusterValue("OMBRIX_VIPSERVER"))) {
        const size_t eq = w.find('=');
        if (eq == std::string::npos) {
            if (chosen.empty()) chosen = w;
        } else if (w.substr(0, eq) == network) {
            chosen = w.substr(eq + 1);
            break;
        }
    }
    const size_t colon = chosen.rfind(':');
    // A null pointer tells the caller that no usable server is configured: no entry, no port or an
    // empty host.
    if (chosen.empty() || colon == std::string::npos || colon == 0) return nullptr;
    const int port = std::atoi(chosen.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return nullptr;
    return std::make_shared<TcpVipClient>(chosen.substr(0, colon), port);
}

// Resolves the host once and keeps its first IPv4 address. A failed lookup is not reported here;
// address_ stays empty and each later call fails with a message. The lookup is not covered by
// timeoutMs.
TcpVipClient::TcpVipClient(std::string host, int port, int timeoutMs)
    : host_(std::move(host)), port_(port), timeoutMs_(timeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host_.c_str(), nullptr, &hints, &res) == 0 && res) {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
        address_ = buf;
    }
    if (res) freeaddrinfo(res);
}

// On success answer holds the words after "OK", possibly none; on failure it is empty and err
// holds the reason.
bool TcpVipClient::call(const std::string& request, std::vector<std::string>& answer, std::string& err) {
    answer.clear();
    if (address_.empty()) {
        err = "the virtual-address server " + host_ + " has no IPv4 address";
        return false;
    }
    // One deadline covers connecting, sending and receiving, so a server that trickles out bytes
    // cannot stretch the call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = std::string("socket: ") + strerror(errno);
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    // The callers build the text from errno before this runs, so close cannot change the reported
    // error.
    auto fail = [&](const std::string& why) {
        err = "virtual-address server " + host_ + ":" + std::to_string(port_) + ": " + why;
        ::close(fd);
        return false;
    };
    // EINPROGRESS is the normal answer of a non-blocking connect; the real outcome is read through
    // SO_ERROR once poll reports the socket.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
        return fail(std::string("cannot connect: ") + strerror(errno));
    const std::string line = request + "\n";
    size_t sent = 0;
    std::string in;
    bool haveLine = false;
    while (!haveLine) {
        const long long left = msLeft(deadline);
        if (left <= 0) return fail("no answer in time");
        // Waits for room to write until the whole line is out, and only then for input.
        pollfd p{fd, static_cast<short>(sent < line.size() ? POLLOUT : POLLIN), 0};
        int pr = ::poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return fail("no answer in time");
        if (sent < line.size()) {
            int soerr = 0;
            socklen_t sl = sizeof soerr;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
            if (soerr != 0) return fail(std::string("cannot connect: ") + strerror(soerr));
            // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
            // SIGPIPE, which would by default end the process.
            ssize_t w = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (w <= 0) return fail(std::string("cannot send: ") + strerror(errno));
            // send may take only part of the line; the next round continues from here.
            sent += static_cast<size_t>(w);
            continue;
        }
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return fail("the connection ended before the answer");
        in.append(buf, static_cast<size_t>(n));
        // Bounds the memory that an answer without a line break can use.
        if (in.size() > 65536) return fail("the answer is too long");
        haveLine = in.find('\n') != std::string::npos;
    }
    ::close(fd);
    in.resize(in.find('\n'));
    std::vector<std::string> w = words(in);
    // Any other first word is a refusal, and the server's whole line goes into err.
    if (w.empty() || w[0] != "OK") {
        err = "virtual-address server " + host_ + ": " + (in.empty() ? std::string("empty answer") : in);
        return false;
    }
    answer.assign(w.begin() + 1, w.end());
    return true;
}

bool TcpVipClient::status(std::string& err) {
    std::vector<std::string> w;
    return call("STATUS", w, err);
}

bool TcpVipClient::getVipserverNetmask(std::string& netmask, std::string& err) {
    std::vector<std::string> w;
    if (!call("NETMASK", w, err)) return false;
    if (w.size() != 1 || !tq_valid_netmask(w[0])) {
        err = "virtual-address server " + host_ + ": not a netmask in its answer";
        return false;
    }
    netmask = w[0];
    return true;
}

// The addresses are appended to the list, and only after all of them passed the check, so a
// failure leaves the caller's list untouched.
bool TcpVipClient::get(int count, std::vector<std::string>& addresses, const std::string& tag, std::string& err) {
    if (count <= 0 || !plainWord(tag)) {
        err = "bad request for virtual addresses";
        return false;
    }
    std::vector<std::string> w;
    if (!call("GET " + std::to_string(count) + " " + tag, w, err)) return false;
    for (const std::string& a : w)
        if (!tq_valid_vip(a)) {
            err = "virtual-address server " + host_ + ": \"" + a + "\" is no usable IPv4 address";
            return false;
        }
    addresses.insert(addresses.end(), w.begin(), w.end());
    return true;
}

// Each address is checked before the connection is opened, so one bad entry fails the request
// without the server seeing any of it.
bool TcpVipClient::use(const std::vector<std::string>& addresses, const std::string& tag, std::string& err) {
    if (!plainWord(tag)) {
        err = "bad step id for the virtual-address server";
        return false;
    }
    std::string req = "USE " + tag;
    for (const std::string& a : addresses) {
        if (!tq_valid_vip(a)) {
            err = "\"" + a + "\" is no usable IPv4 address";
            return false;
        }
        req += " " + a;
    }
    std::vector<std::string> w;
    return call(req, w, err);
}

// Unlike use, a bad entry is skipped instead of failing the request, so the other addresses still
// go back.
bool TcpVipClient::release(const std::vector<std::string>& addresses, std::string& err) {
    std::string req = "RELEASE";
    for (const std::string& a : addresses) {
        if (!tq_valid_vip(a)) continue; // never sent
        req += " " + a;
    }
    std::vector<std::string> w;
    return call(req, w, err);
}
