// tq_localattack: job number requests the way a flooding local user sends
// them, for the cluster tests (a test tool only).
//
//   tq_localattack jobids SOCKET|HOST:PORT N
//       one connection to the schedd's Unix stream socket SOCKET (or to
//       HOST:PORT over TCP), N job number requests (GetJobid, 30) on it in
//       the form that proves no user, each answer read before the next is
//       sent.  Prints "numbers K first F last L" (K answers with a number);
//       exits 0 when all N were answered with a number, 1 when the
//       connection broke or an answer had none, 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "jobids") != 0 || std::atoi(argv[3]) < 1) {
        std::fprintf(stderr, "usage: tq_localattack jobids SOCKET|HOST:PORT N\n");
        return 2;
    }
    const long n = std::atol(argv[3]);
    std::string why;
    const std::string to = argv[2];
    const size_t colon = to.rfind(':');
    int fd = to.find('/') == std::string::npos && colon != std::string::npos
                 ? tqsock::connectInet(to.substr(0, colon).c_str(), std::atoi(to.c_str() + colon + 1), TQ_SOCK_STREAM,
                                       5000, &why)
                 : tqsock::connectUnix(to.c_str(), TQ_SOCK_STREAM, 5000, &why);
    if (fd < 0) {
        std::printf("numbers 0 first -1 last -1 (%s)\n", why.c_str());
        return 1;
    }
    auto* desc = new FileDesc(fd);
    desc->set_timeout(30);
    TqStream s(desc);
    long got = 0;
    int first = -1, last = -1;
    for (long i = 0; i < n; ++i) {
        if (!tqwire::writeHeader(s, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, 30), TQ_PROTOCOL_CURRENT) ||
            !s.endofrecord(TRUE))
            break;
        s.decode();
        string host;
        int number = -1;
        if (!s.route(host) || !s.route(number) || !s.skiprecord() || number < 0) break;
        if (first < 0) first = number;
        last = number;
        ++got;
    }
    std::printf("numbers %ld first %d last %d\n", got, first, last);
    return got == n ? 0 : 1;
}
