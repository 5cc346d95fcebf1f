// The subnet tracker (the interfaces of each subnet of the region counted
// by heartbeat status, the down subnets and their mails) and the list of
// the region's machines.
#include <algorithm>

#include "regionmgr/RegMgrDaemon.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/trans/TqSocket.h"

namespace {

// Two locks guard separate data: one the subnet map and the list of down subnets, the other the
// machine list. No method below holds both at once. The counts in the map move by one step when an
// interface is added, removed or changes status, so they stay right only while callers pass the
// status under which the interface was last counted. updateDownSubnetList() turns the flags of the
// subnets into the list that dumpSubnets() and downSubnets() read.
constexpr const char* kSubnetLock = "Subnet Lock";
constexpr const char* kRegionMachineLock = "Region Machines";

// The null test comes first because a std::string may not be built from a null pointer.
bool noSubnet(const char* s) { return !s || !*s || std::string(s) == "0.0.0.0"; }

// One interface of the status off (-1) or on (+1) the tracker's counts;
// HB_REGION_DOWN and unknown values are counted in the total only.
void count(RegMgrDaemon::SubnetTracker& t, int status, int by) {
    // The caller holds the subnet lock and moves totalCount itself. The three counters need not
    // add up to the total: one interface up and one not monitored give total 2, up 1. Nothing
    // stops a counter at 0, so a wrong old status shows as a negative number.
    switch (status) {
        case HB_STATUS_UP: t.upCount += by; break;
        case HB_STATUS_DOWN: t.downCount += by; break;
        case HB_STATUS_UNKNOWN: t.unknownCount += by; break;
        default: break;
    }
}

} // namespace

// Returns 1 when the interface was counted and -1 when there is no subnet. The first interface of
// a subnet creates its tracker, and later ones share it.
int RegMgrDaemon::addInterfaceToSubnet(const char* subnet, int status) {
    static const char* fn = TQ_FUNC;
    if (noSubnet(subnet)) return -1;
    subnetLock_.p(fn, kSubnetLock);
    auto it = subnets_.find(subnet);
    if (it == subnets_.end()) {
        SubnetTracker t;
        t.subnet = subnet;
        it = subnets_.emplace(subnet, t).first;
    }
    SubnetTracker& t = it->second;
    count(t, status, 1);
    // One interface that is up is enough for the whole subnet, however many others are down.
    if (status == HB_STATUS_UP) t.subnetUp = 1;
    ++t.totalCount;
    subnetLock_.v(fn, kSubnetLock);
    return 1;
}

// The status must be the one the interface is counted under now, or the wrong counter falls. A
// subnet that is not in the map is logged and still returns 1; -1 means only that no subnet was
// given.
int RegMgrDaemon::removeInterfaceFromSubnet(const char* subnet, int status) {
    static const char* fn = TQ_FUNC;
    if (noSubnet(subnet)) return -1;
    subnetLock_.p(fn, kSubnetLock);
    auto it = subnets_.find(subnet);
    if (it == subnets_.end()) {
        dprintfx(D_ALWAYS, "HB: Subnet %s was not found in subnet map\n", subnet);
    } else {
        SubnetTracker& t = it->second;
        count(t, status, -1);
        --t.totalCount;
        // A subnet without interfaces has none that is down: it is no
        // longer reported (its tracker stays for the interfaces to come).
        if (t.totalCount <= 0) t.subnetUp = 1;
    }
    subnetLock_.v(fn, kSubnetLock);
    return 1;
}

void RegMgrDaemon::interfaceStatusChangeOnSubnet(const std::string& subnet, HeartbeatStatus_t oldStatus,
                                                 HeartbeatStatus_t newStatus) {
    static const char* fn =
        "void RegMgrDaemon::interfaceStatusChangeOnSubnet(String, HeartbeatStatus_t, "
        "HeartbeatStatus_t)";
    // An interface without a subnet was refused by addInterfaceToSubnet(), so there is no count to
    // move.
    if (noSubnet(subnet.c_str())) return;
    if (dprintf_flag_is_set(D_DAEMON))
        dprintfx(D_PROGRESS, "%s Adapter Status Change subnet(%s); old=%s; new=%s\n", fn, subnet.c_str(),
                 regMgrHeartbeatName(oldStatus), regMgrHeartbeatName(newStatus));
    subnetLock_.p(fn, kSubnetLock);
    auto it = subnets_.find(subnet);
    if (it == subnets_.end()) {
        dprintfx(D_ALWAYS, "HB: interfaceStatusChangeOnSubnet(): Subnet %s was not found in subnet map\n",
                 subnet.c_str());
    } else {
        SubnetTracker& t = it->second;
        // The interface moves from one counter to the other and the total stays. With two
        // interfaces, one down and one unknown, a change from unknown to down takes unknown from 1
        // to 0 and down from 1 to 2.
        count(t, oldStatus, -1);
        count(t, newStatus, 1);
        if (newStatus == HB_STATUS_UP) t.subnetUp = 1;
        // This needs the counts already moved. Every interface must be down: with total 2 and down
        // 1 the flag stays, and the second one makes 2 == 2 and clears it. An unknown interface
        // therefore keeps its subnet off the list.
        if (newStatus == HB_STATUS_DOWN && t.downCount == t.totalCount) t.subnetUp = 0;
    }
    subnetLock_.v(fn, kSubnetLock);
}

// The list is rebuilt from nothing at each call and every subnet on it is mailed, so one that
// stays down is mailed again at the next call and one that came back drops out without a mail.
void RegMgrDaemon::updateDownSubnetList() {
    static const char* fn = TQ_FUNC;
    subnetLock_.p(fn, kSubnetLock);
    downSubnets_.clear();
    for (const auto& [name, t] : subnets_)
        if (t.subnetUp == 0) downSubnets_.push_back(name);
    // The copy is taken under the lock because another thread may rebuild downSubnets_ while the
    // mails go out.
    const std::vector<std::string> down = downSubnets_;
    subnetLock_.v(fn, kSubnetLock);
    // The mails go out with no lock held: the mail program may be slow, and
    // the heartbeat bookkeeping must not wait for it.
    for (const std::string& s : down) mailToAdminSubnetDown(s);
}

// A mail that fails is only logged. The subnet keeps its flag, so the next pass tries again if it
// is still down.
void RegMgrDaemon::mailToAdminSubnetDown(const std::string& subnet) {
    dprintfx(D_PROGRESS, "Sending region manager subnet failure mail notification to administrators.\n");
    string down;
    dprintfToBuf(down, D_ALWAYS | D_CATALOG, 20, 68, "%1$s: The subnet %2$s is down.\n", programName(), subnet.c_str());
    if (sendRegionMail(down) != 0)
        dprintfx(D_ALWAYS, "%s: The mail about the subnet %s could not be sent.\n", programName(), subnet.c_str());
}

int RegMgrDaemon::sendRegionMail(const string& detail) {
    std::string to;
    // administrators() hands out a copy, so adminLock_ is not held while the mail is built and
    // sent. The names ann and bob become "ann bob " with a trailing blank.
    for (const std::string& a : administrators()) to += a + " ";
    LocalMailer mail;
    mail.initialize(string(to.c_str()), string(""), string("Talvo Region Notification"));
    Machine* me = localMachine();
    // Without a machine record of this host the system's own host name is used.
    const std::string host = me ? me->name().c_str() : tqsock::localHostName();
    string line;
    dprintfToBuf(line, D_ALWAYS | D_CATALOG, 20, 66,
                 "%1$s: Failure report from region manager daemon on machine: %2$s\n", programName(), host.c_str());
    mail.append_line(line);
    // The detail is the log's too.
    dprintfx(D_ALWAYS, "%s", detail.c_str());
    mail.append_line(detail);
    return mail.send();
}

std::vector<std::string> RegMgrDaemon::administrators() {
    std::lock_guard<std::mutex> g(adminLock_);
    return administrators_;
}

void RegMgrDaemon::dumpSubnets() {
    static const char* fn = TQ_FUNC;
    std::string line58("HB:dump: ");
    line58.append(58, '=').append("\n");
    dprintfx(D_PROGRESS, "%s", line58.c_str());
    dprintfx(D_PROGRESS, "HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL \n");
    dprintfx(D_PROGRESS, "%s", line58.c_str());
    subnetLock_.pr(fn, kSubnetLock);
    for (const auto& [name, t] : subnets_)
        dprintfx(D_PROGRESS, "HB:dump: %15s    %6d    %6d    %6d    %6d\n", t.subnet.c_str(), t.unknownCount, t.upCount,
                 t.downCount, t.totalCount);
    // This rule has 59 signs and the two above have 58. The golden text of the dump test expects
    // exactly these widths.
    dprintfx(D_PROGRESS, "HB:dump: %s\n", std::string(59, '=').c_str());
    // The list dates from the last updateDownSubnetList(), while the counts above are current, so
    // a subnet that went down since then is not named yet.
    if (downSubnets_.empty()) {
        dprintfx(D_PROGRESS, "HB:dump: All subnets of this region are UP\n");
    } else {
        dprintfx(D_PROGRESS, "HB:dump: Following subnets of this region are DOWN:\n");
        for (const std::string& s : downSubnets_) dprintfx(D_PROGRESS, "HB:dump: %s\n", s.c_str());
    }
    subnetLock_.v(fn, kSubnetLock);
}

void RegMgrDaemon::addRegionMachine(const std::string& name) {
    static const char* fn = TQ_FUNC;
    regionMachineLock_.p(fn, kRegionMachineLock);
    // A name already in the list keeps its first place, so enrolling a machine again neither
    // doubles nor moves it.
    if (std::find(regionMachines_.begin(), regionMachines_.end(), name) == regionMachines_.end())
        regionMachines_.push_back(name);
    regionMachineLock_.v(fn, kRegionMachineLock);
}

int RegMgrDaemon::removeRegionMachine(const std::string& name) {
    static const char* fn = TQ_FUNC;
    regionMachineLock_.p(fn, kRegionMachineLock);
    auto it = std::find(regionMachines_.begin(), regionMachines_.end(), name);
    const int found = it != regionMachines_.end() ? 1 : 0;
    if (found) regionMachines_.erase(it);
    regionMachineLock_.v(fn, kRegionMachineLock);
    return found;
}

void RegMgrDaemon::dumpRegionMachineNames() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_PROGRESS, "HB:dump: >>>>> Region machines >>>>>\n");
    regionMachineLock_.pr(fn, kRegionMachineLock);
    for (size_t i = 0; i < regionMachines_.size(); ++i)
        dprintfx(D_PROGRESS, "HB:dump: machine[%d]=%s\n", static_cast<int>(i), regionMachines_[i].c_str());
    regionMachineLock_.v(fn, kRegionMachineLock);
    dprintfx(D_PROGRESS, "HB:dump: <<<<< Region Machines <<<<<\n");
}

// A null out only asks whether the subnet is tracked. When it is not, out stays untouched.
bool RegMgrDaemon::subnetTracker(const std::string& subnet, SubnetTracker* out) {
    static const char* fn = TQ_FUNC;
    subnetLock_.pr(fn, kSubnetLock);
    auto it = subnets_.find(subnet);
    const bool found = it != subnets_.end();
    if (found && out) *out = it->second;
    subnetLock_.v(fn, kSubnetLock);
    return found;
}

std::vector<std::string> RegMgrDaemon::downSubnets() {
    static const char* fn = TQ_FUNC;
    subnetLock_.pr(fn, kSubnetLock);
    std::vector<std::string> out = downSubnets_;
    subnetLock_.v(fn, kSubnetLock);
    return out;
}

std::vector<std::string> RegMgrDaemon::regionMachines() {
    static const char* fn = TQ_FUNC;
    regionMachineLock_.pr(fn, kRegionMachineLock);
    std::vector<std::string> out = regionMachines_;
    regionMachineLock_.v(fn, kRegionMachineLock);
    return out;
}
