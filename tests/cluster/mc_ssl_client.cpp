// tq_mc_ssl_client: sends one request to another cluster's schedd on its SSL
// port, the way a schedd of this cluster would, for the multi-cluster tests
// (a test tool only).
//
//   tq_mc_ssl_client SECDIR HOST PORT CODE [i:N | s:TEXT ...]
//
// SECDIR is the security directory whose certificate the client shows (the
// sending cluster's). The request is one record: the route word (schedd to
// schedd, CODE), version 204, then the items as XDR integers and strings.
// Prints "handshake failed" (exit 1), then after sending "closed" when the
// schedd ended the connection, "answered" when it sent bytes back, or
// "open" when it did neither within 5 seconds; exit 0 once the request was
// sent, 2 for bad usage.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tqrapi/security/SslFileDesc.h"
#include "tqrapi/security/SslSecurity.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"

namespace {

void putWord(std::vector<unsigned char>& b, uint32_t w) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<unsigned char>(w >> (8 * i)));
}

int usage() {
    std::fprintf(stderr, "usage: tq_mc_ssl_client SECDIR HOST PORT CODE [i:N | s:TEXT ...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) return usage();
    const int port = std::atoi(argv[3]);
    const int code = std::atoi(argv[4]);
    if (port <= 0 || port > 65535 || code <= 0) return usage();
    std::vector<unsigned char> body;
    putWord(body, tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD, code));
    putWord(body, 204);
    for (int i = 5; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("i:", 0) == 0) {
            putWord(body, static_cast<uint32_t>(std::atoi(a.c_str() + 2)));
        } else if (a.rfind("s:", 0) == 0) {
            const std::string t = a.substr(2);
            putWord(body, static_cast<uint32_t>(t.size()));
            body.insert(body.end(), t.begin(), t.end());
            while (body.size() % 4) body.push_back(0);
        } else {
            return usage();
        }
    }
    std::vector<unsigned char> rec;
    putWord(rec, 0x80000000u | static_cast<uint32_t>(body.size()));
    rec.insert(rec.end(), body.begin(), body.end());

    SslSecurity sec;
    if (sec.initializeSsl(argv[1], "") != 0) {
        std::printf("handshake failed\n");
        return 1;
    }
    std::string why;
    const int fd = tqsock::connectInet(argv[2], port, TQ_SOCK_STREAM, 5000, &why);
    if (fd < 0) {
        std::printf("handshake failed\n");
        return 1;
    }
    SslFileDesc d(fd, &sec, true);
    if (d.sslConnect(10) != 0) {
        std::printf("handshake failed\n");
        return 1;
    }
    if (d.write(rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
        std::printf("closed\n");
        return 0;
    }
    pollfd p{fd, POLLIN, 0};
    const char* seen = "open";
    if (d.buffered() > 0 || ::poll(&p, 1, 5000) > 0) {
        unsigned char b[64];
        seen = d.read(b, sizeof b) > 0 ? "answered" : "closed";
    }
    std::printf("%s\n", seen);
    return 0;
}
