// Feeds arbitrary bytes, record marks included, to a record stream over a
// socket and reads texts, byte strings, counts and numbers from it, skipping
// records in between, in an order the first bytes choose.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 60000) return 0;
    unsigned plan = data[0] | (data[1] << 8);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int sndbuf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (write(sv[0], data + 2, size - 2) != static_cast<ssize_t>(size - 2)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    close(sv[0]);
    TqStream s(new FileDesc(sv[1]));
    s.set_timeout(2);
    s.decode();
    for (int step = 0; step < 24; ++step) {
        int rc = 0;
        switch ((plan >> (step % 8 * 2)) & 3) {
            case 0: {
                string v;
                rc = s.route(v);
                break;
            }
            case 1: {
                datum v{nullptr, 0};
                rc = s.route(v);
                std::free(v.dptr);
                break;
            }
            case 2: {
                int n = 0;
                rc = s.route_count(n);
                break;
            }
            default: rc = s.skiprecord(); break;
        }
        if (!rc && !s.skiprecord()) break;
    }
    return 0;
}
