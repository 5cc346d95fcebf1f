// The adapter records, their state names and the adapter status path.
#include "regionmgr/RegMgrAdapter.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "regionmgr/RegMgrDaemon.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/log/dprintf.h"

namespace {

// Keeps the per-interface adapter records in one shared path, ordered by IPv4 address, and turns
// their numeric states into text for logs. A record enters through addAdapterToStatusPath and
// leaves through removeAdapterFromStatusPath, and both also adjust the daemon's interface counts
// for the subnet computed from address and netmask. Heartbeat status lives in the record but is
// mirrored in those counts, so code that changes one has to carry the other along. Where both
// locks are held, the path's lock is taken before the record's. Records are reference counted, and
// each holds a reference on its machine.
constexpr const char* kPathLock = "Adapter Status Path";
constexpr const char* kAdapterLock = "RegMgrAdapter";

// Only a return of 1 from inet_pton means a valid dotted address. On null or malformed text the
// result is false and *out keeps its old value. The value is handed back in host byte order, so
// that callers can compare addresses with a plain <.
bool parseIpv4(const char* text, uint32_t* out) {
    struct in_addr a {};
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

// The debug flags of the default printer (0 without one).
bool traced(uint64_t category) { return dprintf_flag_is_set(category); }

// Null while no daemon object is set; the path methods below test for that and do nothing.
RegMgrDaemon* daemon() { return RegMgrDaemon::theRegMgr; }

// The subnet text of a record, "" when it has none.
std::string subnetText(const RegMgrAdapter& a) {
    std::string s;
    if (!regMgrSubnetOf(a.interfaceAddress(), a.interfaceNetmask(), &s)) return std::string();
    return s;
}

} // namespace

RegMgrMachine::~RegMgrMachine() = default;

// Several codes share one name, so a name can't be mapped back to a single code. Codes without a
// case, such as 16, 22 or a negative number, read as "NOT READY". The results are string literals,
// which callers must not free.
const char* regMgrAdapterStateName(int state) {
    switch (state) {
        case 0: return "READY";
        case 1: return "ErrNotConnected";
        case 2: return "ErrNotInitialized";
        case 3:
        case 4: return "ErrQDTB";
        case 5:
        case 12: return "ErrAdapter";
        case 6:
        case 9:
        case 10:
        case 13: return "ErrInternal";
        case 7: return "ErrPerm";
        case 8: return "ErrKMQD";
        case 11:
        case 20: return "ErrDown";
        case 14: return "ErrType";
        case 15: return "ErrQDTBVersion";
        case 17:
        case 18: return "ErrQDR";
        case 19: return "ErrQDRVersion";
        case 21: return "ErrNotConfigured";
        default: return "NOT READY";
    }
}

// HB_STATUS_NOT_MONITORED is shown as "HB_REGION_DOWN", so a log search has to use that text and
// not the enumerator's name.
const char* regMgrHeartbeatName(int status) {
    switch (status) {
        case HB_STATUS_UNKNOWN: return "HB_UNKNOWN";
        case HB_STATUS_UP: return "HB_UP";
        case HB_STATUS_DOWN: return "HB_DOWN";
        case HB_STATUS_NOT_MONITORED: return "HB_REGION_DOWN";
        default: return "UNKNOWN";
    }
}

const char* regMgrMachineStatusName(int status) {
    // Anything but up or down, HB_STATUS_NOT_MONITORED included, reads as "UNKNOWN".
    return status == HB_STATUS_UP ? "UP" : status == HB_STATUS_DOWN ? "DOWN" : "UNKNOWN";
}

// Returns false and leaves *subnet untouched when either text is no IPv4 address. subnetText turns
// that into an empty string, which the add and remove paths take to mean that there is no subnet
// to count.
bool regMgrSubnetOf(const std::string& address, const std::string& netmask, std::string* subnet) {
    uint32_t a = 0, m = 0;
    if (!parseIpv4(address.c_str(), &a) || !parseIpv4(netmask.c_str(), &m)) return false;
    struct in_addr s {};
    // The mask clears the host bits: a last octet of 77 under a mask octet of 240 gives 64, so
    // interfaces 65 and 77 are counted on the same subnet.
    s.s_addr = htonl(a & m);
    char buf[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &s, buf, sizeof buf)) return false;
    *subnet = buf;
    return true;
}

// Orders by numeric value, so an address ending in 9 comes before one ending in 10, where a plain
// text comparison would put 10 first. Null counts as the empty string.
int regMgrAddressCompare(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    uint32_t x = 0, y = 0;
    const bool ax = parseIpv4(a, &x), by = parseIpv4(b, &y);
    if (ax && by && x != y) return x < y ? -1 : 1;
    // Exactly one of the two parsed: valid addresses sort before all other text. This keeps the
    // order consistent when both kinds are mixed, which a sorted structure relies on.
    if (ax != by) return ax ? -1 : 1;
    // Two texts of one value are one text (the parser takes no leading
    // zeros); texts that are no address go by their characters.
    return std::strcmp(a, b);
}

// The two arguments are of different kinds: element is a whole record, while key is only the
// address text. Callers that look up or insert must therefore pass a C string as key, as the
// do_find and do_enqueue calls below do.
int RegMgrDaemon::adapterIpAddressCompare(void* element, void* key) {
    auto* a = static_cast<RegMgrAdapter*>(element);
    return regMgrAddressCompare(a->interfaceAddress().c_str(), static_cast<const char*>(key));
}

// ---- the record --------------------------------------------------------------------

RegMgrAdapter::RegMgrAdapter(RegMgrMachine* machine, const RegMgrInterface& interface, time_t now)
    : if_(interface), machine_(machine) {
    // A new record starts with the present time as its last heartbeat, although none has arrived
    // yet.
    lastHeartbeat = now;
    // This reference keeps the machine alive as long as the record points to it; the destructor
    // gives it back. A record without a machine is allowed.
    if (machine_) machine_->get_ref(TQ_FUNC);
}

RegMgrAdapter::~RegMgrAdapter() {
    if (machine_) machine_->rel_ref(TQ_FUNC);
}

int RegMgrAdapter::adapterConfigStateValue() const {
    if (traced(D_HEARTBEAT))
        dprintfx(D_DAEMON, "%s: %s config state is %s\n", TQ_FUNC, if_.adapterName.c_str(),
                 regMgrAdapterStateName(if_.configState));
    return if_.configState;
}

int RegMgrAdapter::adapterConnectionStateValue() const {
    if (traced(D_HEARTBEAT))
        dprintfx(D_DAEMON, "%s: %s connection state is %s\n", TQ_FUNC, if_.adapterName.c_str(),
                 regMgrAdapterStateName(if_.connectionState));
    return if_.connectionState;
}

HeartbeatStatus_t RegMgrAdapter::adapterHeartbeatStatusValue() const {
    if (traced(D_DAEMON))
        dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is %s\n", TQ_FUNC, if_.adapterName.c_str(),
                 regMgrHeartbeatName(heartbeat_));
    return heartbeat_;
}

// Takes no lock itself. resetAllAdaptersHeartbeatStatus holds the record's lock around the call,
// and addAdapterToStatusPath calls it before inserting the record. It doesn't touch the subnet
// counts; that is left to the caller.
void RegMgrAdapter::setAdapterHeartbeatStatusValue(HeartbeatStatus_t status) {
    // An unchanged status returns early, so the log shows real transitions only.
    if (status == heartbeat_) return;
    if (traced(D_DAEMON))
        dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is being changed from %s to %s\n", TQ_FUNC,
                 if_.adapterName.c_str(), regMgrHeartbeatName(heartbeat_), regMgrHeartbeatName(status));
    heartbeat_ = status;
}

int RegMgrAdapter::get_ref(const char* label) {
    // fetch_add returns the count before the change, so adding 1 gives the count this very call
    // produced, even when other threads change it at the same time.
    const int n = ref_count.fetch_add(1) + 1;
    if (traced(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(RegMgrAdapter): %s: count incremented to %d, label %s.\n", if_.address.c_str(), n,
                 label ? label : "NULL");
    return n;
}

int RegMgrAdapter::rel_ref(const char* label) {
    // Copied before the decrement: once this reference is gone, another thread may drop the last
    // one and delete the record while the message below still needs the address.
    const std::string address = if_.address;
    const int n = ref_count.fetch_sub(1) - 1;
    if (n < 0) negative_count(label, n);
    if (traced(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(RegMgrAdapter): %s: count decremented to %d, label %s.\n", address.c_str(), n,
                 label ? label : "NULL");
    // Only the call that brings the count to exactly 0 deletes. After this line no member may be
    // touched, which is why the result comes from the local n.
    if (n == 0) delete this;
    return n;
}

// ---- the path ----------------------------------------------------------------------

RegMgrAdapter* RegMgrAdapter::findAdapterByIpAddress(const char* address) {
    static const char* fn = TQ_FUNC;
    RegMgrDaemon* d = daemon();
    if (!d || !address) return nullptr;
    dprintfx(D_PROGRESS, "HB: Locating adapter %s in status tree\n", address);
    RegMgrDaemon::AdapterStatusPath& path = d->adapterStatusPath();
    path.lock().p(fn, kPathLock);
    RegMgrAdapter* a = path.do_find(const_cast<char*>(address));
    path.lock().v(fn, kPathLock);
    return a;
}

// Returns 1 when the record was inserted, and 0 without a daemon or when its address is taken
// already.
int RegMgrAdapter::addAdapterToStatusPath() {
    static const char* fn = TQ_FUNC;
    RegMgrDaemon* d = daemon();
    if (!d) return 0;
    // Set before the insertion, so that the record's status agrees with the HB_STATUS_UNKNOWN
    // under which its subnet counts it below.
    setAdapterHeartbeatStatusValue(HB_STATUS_UNKNOWN);
    RegMgrDaemon::AdapterStatusPath& path = d->adapterStatusPath();
    // The interface is counted on its subnet only once it is in the path: a
    // second record of an address is refused and changes no count.
    path.lock().p(fn, kPathLock);
    const int inserted = path.do_enqueue(this, const_cast<char*>(if_.address.c_str()));
    path.lock().v(fn, kPathLock);
    if (!inserted) {
        dprintfx(D_ALWAYS, "HB: %s: %s is in the adapter status path already; the second record is refused\n", fn,
                 if_.address.c_str());
        return 0;
    }
    const std::string subnet = subnetText(*this);
    if (!subnet.empty()) d->addInterfaceToSubnet(subnet.c_str(), HB_STATUS_UNKNOWN);
    if (traced(D_DAEMON))
        dprintfx(D_PROGRESS,
                 "HB: %s: %s added to subnet; Config state is %s; Heartbeat status is %s; Enqueuing to adapter "
                 "status path\n",
                 fn, if_.address.c_str(), regMgrAdapterStateName(if_.configState), regMgrHeartbeatName(heartbeat_));
    return 1;
}

// Does not take the path's lock; removeAllAdaptersOfMachine holds it around its calls. Returns 1
// only if the entry was dequeued, and 0 for a null or unknown address or a missing daemon.
int RegMgrAdapter::removeAdapterFromStatusPath(const char* address) {
    static const char* fn = TQ_FUNC;
    RegMgrDaemon* d = daemon();
    if (!d || !address) return 0;
    RegMgrDaemon::AdapterStatusPath& path = d->adapterStatusPath();
    RegMgrAdapter* a = path.do_find(const_cast<char*>(address));
    if (!a) return 0;
    // The status is read under the record's lock: a heartbeat may be
    // changing it.
    a->adapterLock().pr(fn, kAdapterLock);
    // Kept in a local because the subnet must be told which status the departing interface was
    // counted under.
    const HeartbeatStatus_t status = a->heartbeat_;
    a->adapterLock().v(fn, kAdapterLock);
    const std::string subnet = subnetText(*a);
    if (!subnet.empty() && subnet != "0.0.0.0") d->removeInterfaceFromSubnet(subnet.c_str(), status);
    if (traced(D_DAEMON))
        dprintfx(D_PROGRESS,
                 "HB: %s: %s removed from subnet; Config state is %s; Heartbeat status is %s; Dequeuing from "
                 "adapter status path\n",
                 fn, address, regMgrAdapterStateName(a->if_.configState), regMgrHeartbeatName(status));
    // The address argument may point into the record's own string, so the text is copied before
    // the reference is released.
    const std::string key = address; // the record may go with the removal
    a->rel_ref(fn);
    if (path.do_dequeue(const_cast<char*>(key.c_str()))) return 1;
    dprintfx(D_ALWAYS, "HB: %s: Adapter %s was not found in status tree\n", fn, key.c_str());
    return 0;
}

void RegMgrAdapter::removeAllAdaptersOfMachine(RegMgrMachine* machine) {
    static const char* fn = TQ_FUNC;
    RegMgrDaemon* d = daemon();
    if (!d) return;
    RegMgrDaemon::AdapterStatusPath& path = d->adapterStatusPath();
    path.lock().p(fn, kPathLock);
    // Addresses are gathered first and removed in a second loop, because removing entries during
    // the walk would change the tree under the positions stored in walk. The path's lock covers
    // both loops, so the list stays true until the last removal.
    SimpleVector<std::string> addresses(0, 5);
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (RegMgrAdapter* a = path.locate_first(walk); a; a = path.locate_next(walk))
        if (a->machine_ == machine) addresses.insert(a->interfaceAddress());
    for (int i = 0; i < addresses.size(); ++i) removeAdapterFromStatusPath(addresses[i].c_str());
    path.lock().v(fn, kPathLock);
}

void RegMgrAdapter::resetAllAdaptersHeartbeatStatus() {
    static const char* fn = TQ_FUNC;
    RegMgrDaemon* d = daemon();
    if (!d) return;
    RegMgrDaemon::AdapterStatusPath& path = d->adapterStatusPath();
    // The walk changes records but not the tree, so the path is locked with pr, as in the dump;
    // each record is then locked with p because its status is written.
    path.lock().pr(fn, kPathLock);
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (RegMgrAdapter* a = path.locate_first(walk); a; a = path.locate_next(walk)) {
        a->adapterLock().p(fn, kAdapterLock);
        // Saved before the setter overwrites it, since the subnet needs both ends of the
        // transition. A record that was up is reported as up to unknown; one already unknown
        // causes no call.
        const HeartbeatStatus_t old = a->heartbeat_;
        a->setAdapterHeartbeatStatusValue(HB_STATUS_UNKNOWN);
        // The subnet counts follow the records, so that a reset subnet is
        // neither counted down nor mailed about for interfaces that are
        // unknown now.
        if (old != HB_STATUS_UNKNOWN) d->interfaceStatusChangeOnSubnet(subnetText(*a), old, HB_STATUS_UNKNOWN);
        a->adapterLock().v(fn, kAdapterLock);
    }
    path.lock().v(fn, kPathLock);
}

void RegMgrAdapter::dumpAdapterStatusPath() {
    static const char* fn = TQ_FUNC;
    RegMgrDaemon* d = daemon();
    if (!d) return;
    const char* line = "HB:dump: =================================\n";
    dprintfx(D_PROGRESS, "HB:dump :=================================\n");
    dprintfx(D_PROGRESS, "HB:dump: ADAPTER STATUS TREE DUMP\n");
    dprintfx(D_PROGRESS, "%s", line);
    RegMgrDaemon::AdapterStatusPath& path = d->adapterStatusPath();
    path.lock().pr(fn, kPathLock);
    if (path.count() == 0) {
        // This early return has to release the lock itself, as it skips the release at the end.
        path.lock().v(fn, kPathLock);
        dprintfx(D_PROGRESS, "HB:dump: No adapters were found in the status path at this time\n");
        dprintfx(D_PROGRESS, "%s", line);
        return;
    }
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (RegMgrAdapter* a = path.locate_first(walk); a; a = path.locate_next(walk)) {
        dprintfx(D_PROGRESS, "HB:dump: >>>>>>>>>>>>>>>>>>>>>>>>>>\n");
        a->adapterLock().pr(fn, kAdapterLock);
        dprintfx(D_PROGRESS, "HB:dump: \tAdapter name      : %s\n", a->adapterName().c_str());
        dprintfx(D_PROGRESS, "HB:dump: \tInterface name    : %s\n", a->interfaceName().c_str());
        dprintfx(D_PROGRESS, "HB:dump: \tIP Address        : %s\n", a->interfaceAddress().c_str());
        dprintfx(D_PROGRESS, "HB:dump: \tNetmask           : %s\n", a->interfaceNetmask().c_str());
        dprintfx(D_PROGRESS, "HB:dump: \tIPv6 Address      : %s\n", a->interfaceAddressIpv6().c_str());
        dprintfx(D_PROGRESS, "HB:dump: \tNetmask v6        : %s\n", a->interfaceNetmaskIpv6().c_str());
        dprintfx(D_PROGRESS, "HB:dump: \tConfig State      : %s\n",
                 regMgrAdapterStateName(a->adapterConfigStateValue()));
        dprintfx(D_PROGRESS, "HB:dump: \tConnection State  : %s\n",
                 regMgrAdapterStateName(a->adapterConnectionStateValue()));
        dprintfx(D_PROGRESS, "HB:dump: \tHeartbeat Status  : %s\n",
                 regMgrHeartbeatName(a->adapterHeartbeatStatusValue()));
        char when[64] = {0};
        const time_t last = a->lastHeartbeat;
        // ctime_r ends its text with a newline, so the fallback carries one too and the format
        // below has none.
        if (!ctime_r(&last, when)) std::strcpy(when, "?\n");
        dprintfx(D_PROGRESS, "HB:dump: \tLast Heartbeat at : %s", when);
        dprintfx(D_PROGRESS, "HB:dump: \tMissed count      : %d\n", a->missedHeartbeats);
        RegMgrMachine* m = a->machine();
        // The machine's lock is never taken under the path's (an enrolment
        // holds its machine while it changes the path): its status is the
        // last one the heartbeat code wrote, read without the machine.
        const int machineStatus = m ? m->machineHeartbeatStatusValue() : HB_STATUS_UNKNOWN;
        dprintfx(D_PROGRESS, "HB:dump: \tMachine           : %s\n", m ? m->name().c_str() : "");
        dprintfx(D_PROGRESS, "HB:dump: \tMachine Status    : %s\n", regMgrMachineStatusName(machineStatus));
        a->adapterLock().v(fn, kAdapterLock);
        dprintfx(D_PROGRESS, "HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    }
    path.lock().v(fn, kPathLock);
    dprintfx(D_PROGRESS, "%s", line);
}
