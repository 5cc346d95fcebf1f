#include "tqrapi/trans/TqSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "tqrapi/log/dprintf.h"

namespace tqsock {

namespace {

int sockKind(SocketType t) { return t == TQ_SOCK_DGRAM ? SOCK_DGRAM : SOCK_STREAM; }

void setWhy(std::string* why, const char* what, int err) {
    if (why) {
        *why = what;
        *why += ": ";
        *why += std::strerror(err);
    }
}

// Non-blocking connect bounded by timeoutMs, then back to blocking mode.
int timedConnect(int fd, const struct sockaddr* sa, socklen_t len, int timeoutMs, std::string* why) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, sa, len);
    if (rc < 0 && errno != EINPROGRESS && errno != EAGAIN) {
        setWhy(why, "connect", errno);
        return -1;
    }
    if (rc < 0) {
        struct pollfd p = {fd, POLLOUT, 0};
        int n;
        do {
            n = poll(&p, 1, timeoutMs);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            setWhy(why, "connect", ETIMEDOUT);
            return -1;
        }
        int err = 0;
        socklen_t el = sizeof err;
        if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0 || err != 0) {
            setWhy(why, "connect", err ? err : errno);
            return -1;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return 0;
}

// The address of a Unix socket path and a new socket of the type; -1 (with
// the reason) for a path too long or a socket that cannot be made.
int unixSocket(const char* path, SocketType type, struct sockaddr_un* sun, std::string* why) {
    std::memset(sun, 0, sizeof *sun);
    sun->sun_family = AF_UNIX;
    if (!path || std::strlen(path) >= sizeof sun->sun_path) {
        setWhy(why, "path", ENAMETOOLONG);
        return -1;
    }
    std::strcpy(sun->sun_path, path);
    int fd = socket(AF_UNIX, sockKind(type) | SOCK_CLOEXEC, 0);
    if (fd < 0) setWhy(why, "socket", errno);
    return fd;
}

} // namespace

int connectInet(const char* host, int port, SocketType type, int timeoutMs, std::string* why) {
    if (!host || !*host || port <= 0 || port > 65535) {
        setWhy(why, "address", EINVAL);
        return -1;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = sockKind(type);
    struct addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int gai = getaddrinfo(host, service.c_str(), &hints, &res);
    if (gai != 0 || !res) {
        if (why) *why = std::string("cannot resolve ") + host + ": " + gai_strerror(gai);
        return -1;
    }
    int fd = -1;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            setWhy(why, "socket", errno);
            continue;
        }
        if (timedConnect(fd, ai->ai_addr, ai->ai_addrlen, timeoutMs, why) == 0) break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd >= 0 && type == TQ_SOCK_STREAM) sendAtOnce(fd);
    return fd;
}

void sendAtOnce(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectUnix(const char* path, SocketType type, int timeoutMs, std::string* why) {
    struct sockaddr_un sun;
    int fd = unixSocket(path, type, &sun, why);
    if (fd < 0) return -1;
    if (timedConnect(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun, timeoutMs, why) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listenInet(int port, SocketType type, int* bound, std::string* why) {
    int fd = socket(AF_INET6, sockKind(type) | SOCK_CLOEXEC, 0);
    bool v6 = fd >= 0;
    if (!v6) fd = socket(AF_INET, sockKind(type) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setWhy(why, "socket", errno);
        return -1;
    }
    int one = 1, zero = 0;
    // A stream port is taken again at once after a restart (connections
    // of the previous process may still wait in TIME-WAIT).  Never for a
    // datagram port: there the option lets a second process bind the same
    // port beside the first and take its datagrams.
    if (type == TQ_SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        struct sockaddr_in6 a;
        std::memset(&a, 0, sizeof a);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    } else {
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    }
    if (rc < 0 && v6) {
        // No IPv6 on this host: IPv4 alone.
        close(fd);
        fd = socket(AF_INET, sockKind(type) | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            setWhy(why, "socket", errno);
            return -1;
        }
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    }
    if (rc < 0) {
        setWhy(why, "bind", errno);
        close(fd);
        return -1;
    }
    if (type == TQ_SOCK_STREAM && listen(fd, 128) < 0) {
        setWhy(why, "listen", errno);
        close(fd);
        return -1;
    }
    if (bound) {
        struct sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &sl);
        *bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port)
                                          : ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
    }
    return fd;
}

int listenUnix(const char* path, SocketType type, std::string* why) {
    struct sockaddr_un sun;
    int fd = unixSocket(path, type, &sun, why);
    if (fd < 0) return -1;
    unlink(path);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) < 0) {
        setWhy(why, "bind", errno);
        close(fd);
        return -1;
    }
    if (type == TQ_SOCK_STREAM && listen(fd, 128) < 0) {
        setWhy(why, "listen", errno);
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// A resolver answer that may be different on the next try: it is not
// remembered.
bool transient(int gaiError) { return gaiError == EAI_AGAIN || gaiError == EAI_MEMORY || gaiError == EAI_SYSTEM; }

// 1 confirmed, 0 not, -1 the resolver could not tell now.
int confirmForward(const char* name, const std::string& numeric) {
    if (!name || !*name || numeric.empty()) return 0;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0) return transient(rc) ? -1 : 0;
    bool found = false;
    char text[NI_MAXHOST];
    for (struct addrinfo* ai = list; ai && !found; ai = ai->ai_next)
        found = getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
                numeric == text;
    freeaddrinfo(list);
    return found ? 1 : 0;
}

} // namespace

bool forwardConfirmed(const char* name, const std::string& numeric) { return confirmForward(name, numeric) == 1; }

std::string peerHostName(const struct sockaddr* addr, socklen_t len) {
    if (!addr || addr->sa_family == AF_UNIX) return std::string();
    // An IPv4 peer of a dual-stack socket: look up its IPv4 address, which
    // is what the hosts database knows.
    struct sockaddr_in v4;
    if (addr->sa_family == AF_INET6 &&
        IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr)) {
        const auto* a6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        std::memset(&v4, 0, sizeof v4);
        v4.sin_family = AF_INET;
        v4.sin_port = a6->sin6_port;
        std::memcpy(&v4.sin_addr, &a6->sin6_addr.s6_addr[12], 4);
        addr = reinterpret_cast<const struct sockaddr*>(&v4);
        len = sizeof v4;
    }
    char host[NI_MAXHOST];
    if (getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return std::string();
    std::string numeric = host;
    // Answers are kept for a while: a peer that connects often is looked up
    // once, and a changed name is seen within the time.
    constexpr auto kKeep = std::chrono::minutes(5);
    struct Known {
        std::string name;
        std::chrono::steady_clock::time_point until;
    };
    static std::mutex cacheLock;
    static std::map<std::string, Known> cache;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> g(cacheLock);
        auto it = cache.find(numeric);
        if (it != cache.end() && it->second.until > now) return it->second.name;
    }
    std::string name = numeric;
    bool keep = true;
    int rc = getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc == 0) {
        // Whoever controls the reverse zone of an address can give it any
        // name: the name counts only when it resolves back to the address.
        int confirmed = confirmForward(host, numeric);
        if (confirmed == 1) {
            name = host;
        } else if (confirmed == 0) {
            dprintfx(D_ALWAYS, "The name %s of peer address %s does not resolve back to it; the address is used.\n",
                     host, numeric.c_str());
        } else {
            keep = false;
        }
    } else if (transient(rc)) {
        keep = false;
    }
    // An answer the resolver could not give now (out of descriptors, a
    // resolver that does not answer) is not remembered.
    if (!keep) return name;
    std::lock_guard<std::mutex> g(cacheLock);
    if (cache.size() >= 4096) cache.clear();
    cache[numeric] = Known{name, now + kKeep};
    return name;
}

bool isLoopback(const struct sockaddr* addr) {
    if (!addr) return false;
    if (addr->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr) >> 24) == 127;
    if (addr->sa_family == AF_INET6) {
        const struct in6_addr& a = reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
    }
    return false;
}

int waitReadable(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    return n == 0 ? 0 : 1;
}

std::string localHostName() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return "localhost";
    buf[sizeof buf - 1] = '\0';
    return buf;
}

} // namespace tqsock
