// tq_nettool: a tiny echo server and client for the cluster test sandbox.
//
//   tq_nettool serve tcp|udp PORT COUNT [IDLE_SECONDS]
//       Answers COUNT messages with "echo:<msg>@<hostname>" and exits 0.
//       Prints "listening <proto> <port>" once the socket is ready. Gives up
//       (exit 1) when no message arrives for IDLE_SECONDS (default 60).
//   tq_nettool send tcp|udp HOST PORT MSG
//       Resolves HOST with getaddrinfo (so the host's /etc/hosts is used),
//       sends MSG, prints the answer and exits 0; exit 1 on any error or
//       time-out. Nothing waits longer than a few seconds.
//
//   tq_nettool hold HOST PORT COUNT SECONDS
//       Opens COUNT TCP connections to HOST:PORT and sends nothing; prints
//       "held N" (the connections made), then after SECONDS "closed K": how
//       many of them the peer had closed by then.  Exit 0, 1 on errors.
//       With HOST "unix", PORT is the path of a Unix stream socket.
//
// Over TCP a message is one line: the client sends MSG and a newline, the
// server answers with one line and closes the connection.

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kStepMillis = 5000; // connect, send or receive
constexpr int kUdpTries = 3;      // datagrams sent before giving up
constexpr size_t kMaxMessage = 4096;

[[noreturn]] void die(const std::string& what, int err = 0) {
    if (err != 0)
        std::fprintf(stderr, "tq_nettool: %s: %s\n", what.c_str(), std::strerror(err));
    else
        std::fprintf(stderr, "tq_nettool: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: tq_nettool serve tcp|udp PORT COUNT [IDLE_SECONDS]\n"
                 "       tq_nettool send tcp|udp HOST PORT MSG\n"
                 "       tq_nettool hold HOST PORT COUNT SECONDS\n");
    std::exit(2);
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

long parseNumber(const char* text, long lo, long hi, const char* what) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        die(std::string("bad ") + what + " '" + text + "'");
    return v;
}

int parseProto(const char* text) {
    std::string_view p(text);
    if (p == "tcp") return SOCK_STREAM;
    if (p == "udp") return SOCK_DGRAM;
    usage();
}

// Waits until fd is ready for the given events; false on time-out.
bool waitFor(int fd, short events, int millis) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, millis);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) die("poll", errno);
    }
}

void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        if (!waitFor(fd, POLLOUT, kStepMillis)) die("time-out while sending");
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            die("send", errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads one line (without its newline) or up to end of stream. Returns false
// when the peer went silent for longer than kStepMillis.
bool readLine(int fd, std::string& out) {
    out.clear();
    char buf[512];
    for (;;) {
        if (!waitFor(fd, POLLIN, kStepMillis)) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            die("recv", errno);
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        auto nl = out.find('\n');
        if (nl != std::string::npos) {
            out.resize(nl);
            return true;
        }
        if (out.size() > kMaxMessage) die("message too long");
    }
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) die("gethostname", errno);
    return name;
}

// A socket bound to PORT on every address: IPv6 with IPv4 mapped when the
// host has IPv6, IPv4 only otherwise.
Fd bindAny(int type, int port) {
    Fd fd(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
    int on = 1, off = 0;
    if (fd.get() >= 0) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (errno == EADDRINUSE) die("bind port " + std::to_string(port), errno);
        fd.reset();
    }
    fd = Fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) die("socket", errno);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die("bind port " + std::to_string(port), errno);
    return fd;
}

int serve(int type, int port, long count, int idleSeconds) {
    Fd fd = bindAny(type, port);
    if (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0) die("listen", errno);
    std::printf("listening %s %d\n", type == SOCK_STREAM ? "tcp" : "udp", port);
    std::fflush(stdout);
    const std::string suffix = "@" + hostName();
    const int idleMillis = idleSeconds * 1000;

    for (long answered = 0; answered < count;) {
        if (!waitFor(fd.get(), POLLIN, idleMillis)) die("no message for " + std::to_string(idleSeconds) + " seconds");
        if (type == SOCK_DGRAM) {
            char buf[kMaxMessage];
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                if (errno == EINTR) continue;
                die("recvfrom", errno);
            }
            std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n)) + suffix;
            if (::sendto(fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen) < 0)
                std::fprintf(stderr, "tq_nettool: sendto: %s\n", std::strerror(errno));
            ++answered;
            continue;
        }
        Fd conn(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            die("accept", errno);
        }
        std::string msg;
        // A client that never finishes its line does not stall the server.
        if (!readLine(conn.get(), msg)) {
            std::fprintf(stderr, "tq_nettool: client went silent, dropped\n");
            continue;
        }
        sendAll(conn.get(), "echo:" + msg + suffix + "\n");
        ++answered;
    }
    return 0;
}

Fd connectTo(const addrinfo* ai) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.get() < 0) return fd;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        fd.reset();
        return fd;
    }
    if (!waitFor(fd.get(), POLLOUT, kStepMillis)) {
        errno = ETIMEDOUT;
        fd.reset();
        return fd;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        errno = err;
        fd.reset();
    }
    return fd;
}

int send(int type, const char* host, const char* port, std::string_view msg) {
    if (msg.size() > kMaxMessage / 2) die("message too long");
    if (type == SOCK_STREAM && msg.find('\n') != std::string_view::npos) die("a tcp message is one line");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host, port, &hints, &list);
    if (rc != 0) die(std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc));

    Fd fd;
    int lastErr = 0;
    for (addrinfo* ai = list; ai != nullptr && fd.get() < 0; ai = ai->ai_next) {
        fd = connectTo(ai);
        if (fd.get() < 0) lastErr = errno;
    }
    ::freeaddrinfo(list);
    if (fd.get() < 0) die(std::string("connect to ") + host + " port " + port, lastErr);

    std::string answer;
    if (type == SOCK_STREAM) {
        sendAll(fd.get(), std::string(msg) + "\n");
        if (!readLine(fd.get(), answer)) die("time-out waiting for the answer");
    } else {
        char buf[kMaxMessage];
        bool got = false;
        for (int i = 0; i < kUdpTries && !got; ++i) {
            if (::send(fd.get(), msg.data(), msg.size(), 0) < 0) die("send", errno);
            if (!waitFor(fd.get(), POLLIN, kStepMillis / 2)) continue;
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n < 0) die("recv", errno); // e.g. ECONNREFUSED: nobody on the port
            answer.assign(buf, static_cast<size_t>(n));
            got = true;
        }
        if (!got) die("no answer after " + std::to_string(kUdpTries) + " datagrams");
    }
    std::printf("%s\n", answer.c_str());
    return 0;
}

int hold(const char* host, const char* port, long count, int seconds) {
    addrinfo* list = nullptr;
    sockaddr_un un{};
    addrinfo local{};
    const bool unixPath = std::string_view(host) == "unix";
    if (unixPath) {
        if (std::strlen(port) >= sizeof un.sun_path) die("socket path too long");
        un.sun_family = AF_UNIX;
        std::strcpy(un.sun_path, port);
        local.ai_family = AF_UNIX;
        local.ai_socktype = SOCK_STREAM;
        local.ai_addr = reinterpret_cast<sockaddr*>(&un);
        local.ai_addrlen = sizeof un;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        int rc = ::getaddrinfo(host, port, &hints, &list);
        if (rc != 0) die(std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc));
    }
    std::vector<Fd> held;
    for (long i = 0; i < count; ++i) {
        Fd fd = connectTo(unixPath ? &local : list);
        // A full backlog of a Unix socket refuses at once: a few more tries.
        for (int t = 0; fd.get() < 0 && errno == EAGAIN && t < 50; ++t) {
            ::usleep(20000);
            fd = connectTo(unixPath ? &local : list);
        }
        if (fd.get() < 0) break;
        held.push_back(std::move(fd));
    }
    if (list) ::freeaddrinfo(list);
    std::printf("held %zu\n", held.size());
    std::fflush(stdout);
    ::sleep(static_cast<unsigned>(seconds));
    long closed = 0;
    for (Fd& fd : held) {
        pollfd p{fd.get(), POLLIN, 0};
        char c;
        if (::poll(&p, 1, 0) == 1 && ::recv(fd.get(), &c, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    std::printf("closed %ld\n", closed);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    std::string_view cmd(argv[1]);
    if (cmd == "serve" && (argc == 5 || argc == 6)) {
        int type = parseProto(argv[2]);
        int port = static_cast<int>(parseNumber(argv[3], 1, 65535, "port"));
        long count = parseNumber(argv[4], 1, LONG_MAX, "count");
        int idle = argc == 6 ? static_cast<int>(parseNumber(argv[5], 1, 86400, "idle seconds")) : 60;
        return serve(type, port, count, idle);
    }
    if (cmd == "hold" && argc == 6) {
        if (std::string_view(argv[2]) != "unix") parseNumber(argv[3], 1, 65535, "port");
        long count = parseNumber(argv[4], 1, 100000, "count");
        int secs = static_cast<int>(parseNumber(argv[5], 0, 3600, "seconds"));
        return hold(argv[2], argv[3], count, secs);
    }
    if (cmd == "send" && argc == 6) {
        int type = parseProto(argv[2]);
        parseNumber(argv[4], 1, 65535, "port");
        return send(type, argv[3], argv[4], argv[5]);
    }
    usage();
}
