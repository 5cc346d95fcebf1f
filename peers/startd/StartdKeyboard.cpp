/*
 * Stamps each keyboard event with the current time in one process-wide atomic, which the getter at
 * the end reads without a lock. Events arrive through the handler put in the command table; the
 * socket opened here is set up separately.
 */
#include "peers/startd/StartdKeyboard.h"

#include <atomic>
#include <ctime>
#include <string>

#include "peers/lib/PeerDaemon.h"
#include "peers/startd/StartdStandIn.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/UnixSocketNames.h"
#include "tqrapi/trans/CommandDriver.h"

namespace {

std::atomic<long long> lastEvent{0};

// The event answers nothing: it is recorded (PeerInbound) with its time.
class StartdKeyboardEventIn : public PeerEmptyIn {
public:
    using PeerEmptyIn::PeerEmptyIn;

protected:
    std::optional<int> answerFor(PeerDaemon&, int) override { return std::nullopt; }
    void answered(PeerDaemon& d) override {
        // One clock reading serves both the store and the log, so the two cannot differ.
        const long long now = static_cast<long long>(::time(nullptr));
        lastEvent.store(now);
        dprintfx(D_ALWAYS, "%s: Keyboard event at %lld.\n", d.program().c_str(), now);
    }
};

} // namespace

void registerKeyboardEvents(CommandTable& t) {
    t.set(kStartdKeyboardEvent, "KeyboardEvent", &CommandDriver<StartdKeyboardEventIn>::run);
}

void openKeyboardSocket(StartdStandIn& d) {
    const std::string dir = d.commDirectory().c_str();
    // An empty directory would otherwise put the socket path at the file system's root.
    if (dir.empty()) return;
    const std::string path = dir + "/" + StartdUnixDgramFileName;
    // A negative result is only logged; the caller is not told.
    if (d.startUnixConnectionThread(path.c_str(), TQ_SOCK_DGRAM) < 0)
        dprintfx(D_ALWAYS, "%s: Cannot open the keyboard event socket %s.\n", d.program().c_str(), path.c_str());
    else
        dprintfx(D_ALWAYS, "%s: Taking keyboard events on %s.\n", d.program().c_str(), path.c_str());
}

long long startdLastKeyboardEvent() { return lastEvent.load(); }
