// Feeds arbitrary bytes to a daemon's connection handling: headers, the
// command table, the frame and the decoding of routed elements.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/test_echo.h"

namespace {

using tqtest::EchoIn;

struct ElementIn : InboundTransAction {
    ElementIn(TqStream& s, Machine* p) : InboundTransAction(s, p) {}
    void do_command() override {
        Element* e = nullptr;
        // The decode can fail with e already set, so e is released whatever the result; it starts
        // null for the case where nothing was made.
        if (!tq_route_item(*stream(), e)) setStatus(0);
        if (e) tq_release_element(e);
    }
};

struct RefusedIn : EchoIn {
    using EchoIn::EchoIn;
    // Nonzero refuses the request, so code 6 takes the path that skips a record's body unread.
    int commandFilter() override { return 1; }
};

class FuzzDaemon : public TqNetProcess {
public:
    FuzzDaemon() : TqNetProcess(2) {
        settings_.readTimeoutMs = 1000;
        settings_.localHostName = "fuzz.local";
        commands_.set(5, "Echo", &CommandDriver<EchoIn>::run);
        commands_.set(6, "Refused", &CommandDriver<RefusedIn>::run);
        commands_.set(7, "Element", &CommandDriver<ElementIn>::run);
    }
};

FuzzDaemon& daemon() {
    // Built on the first input and never deleted; later inputs reuse it, so its state carries over
    // from one to the next.
    static FuzzDaemon* d = [] {
        signal(SIGPIPE, SIG_IGN);
        Machine::setTestResolver({});
        return new FuzzDaemon;
    }();
    return *d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One thread writes the whole input before it starts reading, so a write that filled the
    // buffer would block forever.
    if (size > 60000) return 0; // stays within the socket buffer
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t off = 0;
    while (off < size) {
        ssize_t n = ::write(fds[1], data + off, size - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    // The write side is already shut down, so the daemon meets end of stream after the last byte
    // instead of waiting out its read time-out.
    daemon().serveConnection(fds[0], nullptr, 0); // closes fds[0]
    ::close(fds[1]);
    return 0;
}
