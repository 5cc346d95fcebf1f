// HeartbeatStatus (206) at the autonomous central manager: the region
// manager's report of the machines whose interfaces changed.  A machine
// whose heartbeat status is down, or whose usable interfaces are all down,
// takes no step until a report brings it up again.
//
// The report (a counted buffer: the number of machines, then per machine
// its name and record) is decoded whole into scratch records before the
// scheduler hears of any of it; a report that is not whole changes
// nothing.  It is taken only from a region manager of the cluster (proven,
// with the region manager's sender kind); it is answered 1 in any case, so
// that the region manager does not send it again.
#include <cstdlib>

#include "peers/lib/AutonomousCm.h"
#include "peers/lib/PeerDaemon.h"
#include "peers/lib/StandIns.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransProof.h"

namespace {

bool decodeRecord(TqStream& s, TqMachine* m) {
    TqMachineRecord rec(m);
    Element* e = &rec;
    if (!Element::route_decode(s, e) || e != &rec) {
        if (e && e != &rec) tq_release_element(e);
        return false;
    }
    return true;
}

class CmHeartbeatStatusIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        datum d{nullptr, 0};
        if (!s.route(d)) {
            std::free(d.dptr);
            return false;
        }
        whole_ = cmHeartbeatReport(d, &states_);
        std::free(d.dptr);
        items = whole_ ? "machines=" + std::to_string(states_.size()) : std::string("bytes=partial");
        for (const auto& [name, down] : states_) items += "," + name + "=" + (down ? "down" : "up");
        fromRegMgr_ = tqwire::senderProven(s) && tqRouteSender(routeFlag()) == TQ_KIND_REGMGR;
        return true;
    }
    std::optional<int> answerFor(PeerDaemon& d, int) override {
        AutonomousCm* cm = NegotiatorStandIn::autonomousOf(&d);
        if (cm && whole_ && fromRegMgr_ && cm->fromClusterMachine(peer())) {
            cm->withCore([&](CmScheduler& c) {
                for (const auto& [name, down] : states_) c.setDown(name, down);
            });
            cm->wake();
        } else if (cm && !(fromRegMgr_ && cm->fromClusterMachine(peer()))) {
            dprintfx(D_ALWAYS,
                     "%s: HeartbeatStatus (206) from %s, which proves no region manager of the cluster; "
                     "ignored.\n",
                     d.program().c_str(), PeerDaemon::peerName(peer()).c_str());
        } else if (cm && !whole_) {
            dprintfx(D_ALWAYS, "%s: HeartbeatStatus (206) from %s is not whole; nothing changes.\n",
                     d.program().c_str(), PeerDaemon::peerName(peer()).c_str());
        }
        return 1;
    }

private:
    std::vector<std::pair<std::string, bool>> states_;
    bool whole_ = false;
    bool fromRegMgr_ = false;
};

} // namespace

bool cmHeartbeatReport(const datum& d, std::vector<std::pair<std::string, bool>>* out) {
    std::vector<std::pair<std::string, bool>> got;
    TqStream s(const_cast<datum*>(&d), XDR_DECODE);
    int count = 0;
    if (!s.route_count(count)) return false;
    for (int i = 0; i < count; ++i) {
        string name;
        if (!s.route(name) || name.length() == 0) return false;
        auto* m = new TqMachine(name.c_str());
        m->get_ref(TQ_FUNC);
        bool ok = decodeRecord(s, m);
        bool down = m->machineHeartbeatStatusValue() == HB_STATUS_DOWN;
        bool anyUsable = false, anyUp = false;
        for (const TqAdapterInfo& a : m->adapterList()) {
            if (!a.usable()) continue;
            anyUsable = true;
            anyUp = anyUp || a.heartbeat != HB_STATUS_DOWN;
        }
        if (anyUsable && !anyUp) down = true;
        m->rel_ref(TQ_FUNC);
        if (!ok) return false;
        got.emplace_back(name.c_str(), down);
    }
    *out = std::move(got);
    return true;
}

CommandDriverFn cmHeartbeatStatusDriver() { return &CommandDriver<CmHeartbeatStatusIn>::run; }
