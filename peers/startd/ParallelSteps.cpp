// The startd stand-in's part in parallel steps and in what a schedd of an
// older protocol sends: --announce-version (the protocol version its
// requests announce, and whose forms it speaks), the master task's
// MpichReady (164) to the schedd once the first machine of an MPICH step
// starts it, and the schedd's ExtendWallClockLimits (35), whose limits are
// recorded and not enforced.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peers/lib/PeerOptions.h"
#include "peers/lib/PeerRecord.h"
#include "peers/startd/StartdStandIn.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/ProtocolVersion.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

StartdStandIn* theStartd() { return dynamic_cast<StartdStandIn*>(PeerDaemon::current()); }

// A port the master task may listen on: one the kernel hands out now.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// MpichReadyCmd (164), as the starter of an MPICH master task sends it:
// the step id and the master port; no answer.
class StartdMpichReadyTx : public OutboundTransAction {
public:
    StartdMpichReadyTx(std::string target, std::string stepId, int port)
        : OutboundTransAction(STARTD_MPICH_READY, TQ_SOCK_STREAM),
          target_(std::move(target)),
          stepId_(std::move(stepId)),
          port_(port) {
        setKinds(TQ_KIND_STARTER, TQ_KIND_SCHEDD);
    }
    void set_thread_control() override { tqtrans::loseControl(); }
    void do_command() override {
        TqStream* s = stream();
        tqwire::encode(*s);
        string id(stepId_.c_str());
        int port = port_;
        const bool ok = s->route(id) && s->route(port) && tqwire::endRecord(*s);
        if (!ok) setStatus(0);
        if (StartdStandIn* d = theStartd())
            d->recorder().line("out", STARTD_MPICH_READY, "MpichReadyCmd", target_,
                               "step=" + PeerRecorder::quote(stepId_) + ",master_port=" + std::to_string(port_),
                               ok ? "-" : "closed");
    }

private:
    std::string target_;
    std::string stepId_;
    int port_;
};

// ExtendWallClockLimits (35) from the step's schedd: the step id, the
// seconds to add (64-bit), the hard and soft flags; no answer.
class StartdExtendLimitsIn : public InboundTransAction {
public:
    StartdExtendLimitsIn(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override {
        StartdStandIn* d = theStartd();
        TqStream& s = *stream();
        const std::string who = PeerDaemon::peerName(peer());
        s.decode();
        string id;
        long long seconds = 0;
        int hard = 0, soft = 0;
        if (!d || !s.route(id) || !s.route(seconds) || !s.route(hard) || !s.route(soft)) {
            if (d) d->recorder().line("bad", STARTD_EXTEND_LIMITS, "ExtendWallClockLimits", who, "", "closed");
            setStatus(0);
            return;
        }
        s.skiprecord();
        const std::string items = "step=" + PeerRecorder::quote(id.c_str()) + ",seconds=" + std::to_string(seconds) +
                                  ",hard=" + std::to_string(hard) + ",soft=" + std::to_string(soft);
        auto known = d->steps().find(id.c_str());
        const bool mine = known && Machine::nameCompare(known->schedd.c_str(), who.c_str()) == 0;
        if (!d->autonomous() || !d->admitted(peer(), stream()) || !mine) {
            d->recorder().line("in", STARTD_EXTEND_LIMITS, "ExtendWallClockLimits", who, items,
                               mine ? "refused" : "unknown step");
            return;
        }
        dprintfx(D_ALWAYS, "%s: step %s: wall-clock limits extended by %lld s (hard %d, soft %d); not enforced here.\n",
                 d->program().c_str(), id.c_str(), seconds, hard, soft);
        d->recorder().line("in", STARTD_EXTEND_LIMITS, "ExtendWallClockLimits", who, items, "recorded");
    }
};

} // namespace

bool takeStartdVersionOption(const std::string& arg, const std::function<bool(std::string*)>& value, StartdOptions* out,
                             std::string* why) {
    if (arg != "--announce-version") return false;
    std::string v;
    int n = 0;
    if (!value(&v) || !parsePeerInt(v, &n) || n < 1 || n > TQ_PROTOCOL_CURRENT) {
        *why = "--announce-version needs a protocol version from 1 to " + std::to_string(TQ_PROTOCOL_CURRENT);
        return true;
    }
    out->announceVersion = n;
    // Every request of this process announces it and speaks its forms.
    tqAnnounceVersion(n);
    return true;
}

void registerLimitRequests(CommandTable& t) {
    t.set(STARTD_EXTEND_LIMITS, "ExtendWallClockLimits", &CommandDriver<StartdExtendLimitsIn>::run);
}

void StartdStandIn::sendMpichReady(const AutoStep& s) {
    const int port = freePort();
    dprintfx(D_ALWAYS, "%s: step %s: the master task listens on port %d.\n", program().c_str(), s.id.c_str(), port);
    enqueue(s.schedd, autonomousSettings().scheddPort, new StartdMpichReadyTx(s.schedd, s.id, port), s.id);
}
