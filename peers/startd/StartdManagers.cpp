// The managers of the autonomous startd as its master names them: the
// notices CMnotify (67), RESDnotify (193) and RegMgrNotify (189) from the
// master of this machine move its StartdInfo to the new central manager or
// resource manager and its region manager check to the new region manager;
// a resource manager that takes no StartdInfo, and a region manager whose
// port takes no connection, at two update intervals in a row, are reported
// to the master as RESDtimeout (192) and RegMgrTimeout (197), one string
// each: the manager's name.
#include <unistd.h>

#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "peers/lib/PeerRecord.h"
#include "peers/lib/PeerRequest.h"
#include "peers/startd/StartdStandIn.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransProof.h"

namespace {

StartdStandIn* startd() { return dynamic_cast<StartdStandIn*>(PeerDaemon::current()); }

// A notice of a new manager: one string, no answer.  Only the master of
// this machine, proven, may send it; from anyone else it is read and
// changes nothing.
class StartdManagerNoticeIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        string name;
        if (!s.route(name)) return false;
        items = "name=" + PeerRecorder::quote(name.c_str());
        StartdStandIn* d = startd();
        const int code = tqRouteCode(routeFlag());
        const bool fromMaster = peer() && tqRouteSender(routeFlag()) == TQ_KIND_MASTER && tqwire::senderProven(s) &&
                                Machine::nameCompare(peer()->name().c_str(), tqsock::localHostName().c_str()) == 0;
        if (!d) return true;
        if (!fromMaster) {
            dprintfx(D_ALWAYS, "%s: A manager notice (%d) from %s, which is not the master of this machine; ignored.\n",
                     d->program().c_str(), code, PeerDaemon::peerName(peer()).c_str());
            return true;
        }
        d->managerNamed(code, name.c_str());
        return true;
    }
    std::optional<int> answerFor(PeerDaemon&, int) override { return std::nullopt; }
};

int masterPort() {
    return tq_lookup_port([](const std::string& k) { return TqConfig::clusterValue(k); }, "MASTER_STREAM_PORT", 9616);
}

} // namespace

void StartdStandIn::registerManagerNotices(CommandTable& t) {
    t.set(STARTD_CM_NOTIFY, "CMnotify", &CommandDriver<StartdManagerNoticeIn>::run);
    t.set(STARTD_RESD_NOTIFY, "RESDnotify", &CommandDriver<StartdManagerNoticeIn>::run);
    t.set(STARTD_REGMGR_NOTIFY, "RegMgrNotify", &CommandDriver<StartdManagerNoticeIn>::run);
}

void StartdStandIn::managerNamed(int code, const std::string& host) {
    if (host.empty()) return;
    std::lock_guard<std::mutex> g(lock_);
    if (code == STARTD_CM_NOTIFY)
        auto_.centralManager = host;
    else if (code == STARTD_RESD_NOTIFY)
        auto_.resourceManager = host;
    else if (code == STARTD_REGMGR_NOTIFY)
        regionManager_ = host;
    dprintfx(D_ALWAYS, "%s: The master names %s as the %s.\n", program().c_str(), host.c_str(),
             code == STARTD_CM_NOTIFY     ? "central manager"
             : code == STARTD_RESD_NOTIFY ? "resource manager"
                                          : "region manager");
}

void StartdStandIn::managerReached(int code, const std::string& host) {
    std::lock_guard<std::mutex> g(lock_);
    missed_.erase({code, host});
}

void StartdStandIn::managerUnreachable(int code, const std::string& host) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (++missed_[{code, host}] != 2) return;
    }
    const std::string me = tqsock::localHostName();
    const char* name = code == STARTD_RESD_TIMEOUT ? "RESDtimeout" : "RegMgrTimeout";
    dprintfx(D_ALWAYS, "%s: The %s on %s cannot be reached; telling the master (%s).\n", program().c_str(),
             code == STARTD_RESD_TIMEOUT ? "resource manager" : "region manager", host.c_str(), name);
    auto r =
        sendPeerRequest(me, masterPort(), code, TQ_KIND_STARTD, TQ_KIND_MASTER, {PeerItem::str(host)}, false, 2000);
    std::lock_guard<std::mutex> g(r->lock);
    recorder().line("out", code, name, me, "name=" + PeerRecorder::quote(host), r->ok ? "-" : "closed");
}

void StartdStandIn::checkRegionManager() {
    std::string host;
    {
        std::lock_guard<std::mutex> g(lock_);
        host = regionManager_;
    }
    if (host.empty()) return;
    const int port =
        tq_lookup_port([](const std::string& k) { return TqConfig::clusterValue(k); }, "REGION_MGR_PORT", 9680);
    std::string why;
    int fd = tqsock::connectInet(host.c_str(), port, TQ_SOCK_STREAM, 3000, &why);
    if (fd >= 0) {
        ::close(fd);
        managerReached(STARTD_REGMGR_TIMEOUT, host);
        return;
    }
    managerUnreachable(STARTD_REGMGR_TIMEOUT, host);
}
