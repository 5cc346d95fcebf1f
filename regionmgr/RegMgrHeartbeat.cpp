// The heartbeat path: the listener of the adapter heartbeat datagrams, the
// adapter status update thread that records them, the supervision timer
// that takes silent interfaces down, and the send adapter status thread
// that reports the changed machines (HeartbeatStatus, 206).
//
// Lock order, outer first: "Status Change Queue Lock"; a machine's lock;
// "Adapter Status Path"; one "RegMgrAdapter"; the subnet lock.  A machine's
// lock is never taken while the path lock is held: the supervision timer
// decides under the path lock and changes the machines after it let the
// path go, as the enrolment takes the machine's lock before the path's.
// "Heartbeat Status Queue" and the events' own locks are innermost and held
// with no other.
#include "regionmgr/RegMgrHeartbeat.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "regionmgr/RegMgrDaemon.h"
#include "thread/TqThread.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqAdapterHeartbeat.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Turns heartbeats and their absence into interface and machine states and reports the changes.
// The listener queues sender and time; the update thread takes them in batches and marks
// interfaces up, while the timer marks silent ones down. Both put {machine, address} on the status
// change queue and post its event, on which the send thread takes the queue and builds a
// SendHeartbeatStatus for each of the two managers. Entries are queued before the event is posted,
// and a queue is emptied together with the event's reset, so that no entry is left without a
// wake-up.
constexpr const char* kHeartbeatString = "TQ_HB\n";
constexpr size_t kHeartbeatStringLength = 6;
// A longer datagram is cut to this size, which does not matter to the test of its first six bytes.
constexpr size_t kReceiveBuffer = 64;
constexpr const char* kPathLock = "Adapter Status Path";
constexpr const char* kAdapterLock = "RegMgrAdapter";
constexpr const char* kHbQueueLock = "Heartbeat Status Queue";
constexpr const char* kChangeLock = "Status Change Queue Lock";
// How long the listener waits before it opens a socket that failed again,
// so that a port it cannot take does not spin a processor.
constexpr int kReopenPauseMs = 1000;

bool detail() { return dprintf_flag_is_set(D_DAEMON); }

// Posts the event unless it is posted already.
void postOnce(Event& e) {
    // One post is enough, as the waiter takes the whole queue at a wake-up. Callers must add their
    // entry before they call this: an event still seen as posted then has its swap ahead of it,
    // which will include the entry.
    if (!e.posted()) e.do_post(0);
}

// The empty answer stands for no subnet, either not computable or 0.0.0.0. Callers then leave the
// subnet counts alone.
std::string subnetOf(const RegMgrAdapter& a) {
    std::string s;
    if (!regMgrSubnetOf(a.interfaceAddress(), a.interfaceNetmask(), &s) || s == "0.0.0.0") return std::string();
    return s;
}

// The path's record of the address with a reference, under the path lock
// held shared by the caller.
RegMgrAdapter* findShared(RegMgrDaemon::AdapterStatusPath& path, const std::string& address) {
    // The walk holds the position of this one search. It is local, so that threads sharing the
    // path lock do not disturb each other.
    SimpleVector<BT_Path::PList> walk(0, 5);
    return path.do_find(walk, const_cast<char*>(address.c_str()));
}

// Every interface of the machine with the address takes the status.
void setMachineAdapters(const std::string& machine, const std::string& address, HeartbeatStatus_t status,
                        bool machineUp, const char* fn) {
    // The lookup gives a reference, which every way out drops, also when the machine found is of
    // another type.
    Machine* found = Machine::find_machine(machine.c_str(), 1);
    auto* m = dynamic_cast<TqMachine*>(found);
    if (!m) {
        if (found) found->rel_ref(fn);
        dprintfx(D_ALWAYS, "HB: Machine was not found for hostname %s\n", machine.c_str());
        return;
    }
    dprintfx(D_LOCK, "%s: Requesting lock for machine %s.\n", fn, machine.c_str());
    m->machineLock.p(fn, machine.c_str());
    dprintfx(D_LOCK, "%s: Acquired lock for machine %s.\n", fn, machine.c_str());
    m->setAdapterHeartbeat(address, status);
    // One interface up is enough for the machine to be up, so a heartbeat sets it at once. The
    // timer passes false: an interface that went down decides nothing until the machine's others
    // have been looked at.
    if (machineUp) m->setMachineHeartbeatStatusValue(HB_STATUS_UP);
    m->machineLock.v(fn, machine.c_str());
    dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, machine.c_str());
    m->rel_ref(fn);
}

// The down interfaces of this machine: IPv4, not the loopback, not up or
// not running.
int listDownInterfaces(std::vector<RegMgrLocalInterface>* out) {
    // Answers -1 when the list cannot be read, 0 when no interface is down and 1 when some are.
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs lists an interface once for each address and gives a null address for one
        // that has none, so the null test must come before the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
        if (i->ifa_flags & IFF_LOOPBACK) continue;
        // Both flags are needed: an interface that is configured up but has lost its link is not
        // running and counts as down.
        if ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING)) continue;
        char a[INET_ADDRSTRLEN] = {0}, m[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr, a, sizeof a);
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_netmask)->sin_addr, m, sizeof m);
        out->push_back({i->ifa_name ? i->ifa_name : "", a, m});
    }
    freeifaddrs(list);
    return out->empty() ? 0 : 1;
}

} // namespace

// ---- recording one heartbeat ---------------------------------------------------------------

char* RegMgrAdapter::setAdapterHeartbeatReceived(char* address, time_t received, string& machine) {
    static const char* fn = "static char* RegMgrAdapter::setAdapterHeartbeatReceived(char*, time_t, String&)";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // Answers the machine's name only when the interface changed to up. Null stands for an unknown
    // address, a record without a machine or an interface that was up already, and the caller then
    // queues nothing.
    if (!d || !address) return nullptr;
    RegMgrDaemon::AdapterStatusPath& path = d->adapterStatusPath();
    path.lock().pr(fn, kPathLock);
    RegMgrAdapter* a = findShared(path, address);
    if (!a) {
        path.lock().v(fn, kPathLock);
        dprintfx(D_ALWAYS, "HB: %s: unknown interface %s at %d\n", fn, address, static_cast<int>(received));
        return nullptr;
    }
    bool changed = false;
    // The shared path lock keeps the tree from changing, while the record's own lock guards its
    // fields against others that share the path, such as the supervision timer.
    a->adapterLock().p(fn, kAdapterLock);
    a->lastHeartbeat = received;
    // Supervision counts from this heartbeat again: received at 1000 with an interval of 30, the
    // next one is missed after 1030.
    a->missedHeartbeats = 0;
    // Copied while the record is locked, because an enrolment may remove the record as soon as the
    // path is let go.
    machine = a->machine() ? string(a->machine()->name().c_str()) : string("");
    const HeartbeatStatus_t old = a->heartbeat_;
    // For an interface that is already up, only the time and the counter change; the subnet
    // counts, the machine and the queue are touched by a change of state alone.
    if (old != HB_STATUS_UP) {
        const std::string subnet = subnetOf(*a);
        if (!subnet.empty()) d->interfaceStatusChangeOnSubnet(subnet, old, HB_STATUS_UP);
        a->setAdapterHeartbeatStatusValue(HB_STATUS_UP);
        changed = true;
    }
    const int missed = a->missedHeartbeats;
    a->adapterLock().v(fn, kAdapterLock);
    if (detail())
        dprintfx(D_PROGRESS, "HB: Updated %s: hb time is %d, missed count is %d\n", address, static_cast<int>(received),
                 missed);
    a->rel_ref(fn);
    path.lock().v(fn, kPathLock);
    if (machine.length() == 0) {
        dprintfx(D_ALWAYS, "HB: %s: Machine not found for the interface %s\n", fn, address);
        return nullptr;
    }
    if (!changed) return nullptr;
    // The record and the path are unlocked by now, so waiting for the machine's lock cannot block
    // an enrolment that holds it and wants the path.
    setMachineAdapters(machine.c_str(), address, HB_STATUS_UP, true, fn);
    // Points into the caller's string and is valid only while that string stays unchanged.
    return const_cast<char*>(machine.c_str());
}

// ---- the listener ------------------------------------------------------------------------------

bool RegMgrDaemon::takeHeartbeatDatagram(const char* payload, size_t length, const std::string& sender, time_t when) {
    static const char* fn = "static void RegMgrDaemon::adapterHeartbeatListen()";
    // The first six bytes decide, and whatever follows them is ignored. TQ_HB without the newline
    // has five bytes and is refused by the length test, before memcmp could read too far.
    if (length < kHeartbeatStringLength || std::memcmp(payload, kHeartbeatString, kHeartbeatStringLength) != 0) {
        // The bytes as text, to the first zero byte; what is not printable
        // is shown as '.', so that a stranger's bytes cannot forge log lines.
        std::string shown;
        // The length must bound the loop, as a datagram that fills the buffer leaves no zero byte
        // at its end.
        for (size_t i = 0; i < length && payload[i] != '\0'; ++i)
            shown += (payload[i] >= 0x20 && payload[i] < 0x7f) ? payload[i] : '.';
        dprintfx(D_ALWAYS, "HB: %s:: Unknown string \"%s\" from %s\n", fn, shown.c_str(), sender.c_str());
        return false;
    }
    heartbeatStatusQueueLock_.p(fn, kHbQueueLock);
    // Whether the address is known is found out later by the update thread, so the listener never
    // waits for the path lock.
    heartbeatStatusQueue_.emplace_back(sender, when);
    // Posted under the queue's lock, under which applyHeartbeats also resets the event; a
    // heartbeat cannot slip in between its swap and its reset and lose the wake-up.
    postOnce(heartbeatStatusEvent_);
    heartbeatStatusQueueLock_.v(fn, kHbQueueLock);
    return true;
}

void RegMgrDaemon::adapterHeartbeatListen() {
    static const char* fn = "static void RegMgrDaemon::adapterHeartbeatListen()";
    RegMgrDaemon* d = theRegMgr;
    if (!d) return;
    const int port = d->adapterHeartbeatPort();
    dprintfx(D_PROGRESS, "HB: Heartbeat listen thread is listening on %d\n", port);
    bool first = true;
    // Each turn opens a new socket. The inner loop reads from it until a receive error or the
    // shutdown; after a failure the outer loop pauses and tries again.
    while (!d->shuttingDown()) {
        if (!first) {
            SemaphoreConfig& cfg = SemaphoreConfig::global();
            // The holds can be nested, so they are counted, given back one by one and taken again
            // to the same number. A reread can then run during the pause.
            const int held = cfg.my_shared();
            for (int i = 0; i < held; ++i) cfg.v(fn);
            std::this_thread::sleep_for(std::chrono::milliseconds(kReopenPauseMs));
            for (int i = 0; i < held; ++i) cfg.pr(fn);
        }
        first = false;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            dprintfx(D_ALWAYS, "HB: %s:: cannot open a datagram socket. errno=%d\n", fn, errno);
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in at {};
        at.sin_family = AF_INET;
        // Bound to all addresses, because the heartbeat maps name this machine's own address on
        // each shared subnet.
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        at.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at) != 0) {
            // Logged before the close, which could change errno.
            dprintfx(D_ALWAYS, "HB: %s:: cannot listen on heartbeat port %d. errno=%d\n", fn, port, errno);
            ::close(fd);
            continue;
        }
        while (!d->shuttingDown()) {
            // The wait is bounded, so that the end of the daemon is seen.
            struct pollfd p {
                fd, POLLIN, 0
            };
            // The thread gives up its shared holds of the configuration
            // lock while it waits: a reread (SIGHUP, RESDnotify) must not
            // wait for a datagram.
            SemaphoreConfig& cfg = SemaphoreConfig::global();
            const int held = cfg.my_shared();
            for (int i = 0; i < held; ++i) cfg.v(fn);
            // With no traffic, a shutdown is noticed after half a second at the latest.
            const int r = ::poll(&p, 1, 500);
            for (int i = 0; i < held; ++i) cfg.pr(fn);
            // A timeout or an interrupted wait is no socket error: it only leads back to the
            // shutdown test, without reopening.
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
            char buf[kReceiveBuffer];
            std::memset(buf, 0, sizeof buf);
            struct sockaddr_in from {};
            socklen_t len = sizeof from;
            // A datagram that poll announced can still be dropped, for instance for a bad
            // checksum. Without MSG_DONTWAIT the receive would then block while the configuration
            // lock is held again.
            const ssize_t n =
                r < 0 ? -1
                      : ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from), &len);
            if (n < 0) {
                // These leave the socket usable. Any other error breaks out to the close and a new
                // socket.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                dprintfx(D_ALWAYS, "HB: %s:: recvfrom() on %d returned error. errno=%d\n", fn, port, errno);
                break;
            }
            char sender[INET_ADDRSTRLEN] = {0};
            // The address text is the key by which setAdapterHeartbeatReceived finds the
            // interface; the sender's port plays no part.
            inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
            d->takeHeartbeatDatagram(buf, static_cast<size_t>(n), sender, time(nullptr));
        }
        ::close(fd);
    }
    dprintfx(D_ALWAYS, "HB: %s:: Returning because Regional manager is shutting down\n", fn);
}

void RegMgrDaemon::startHeartbeatListenThread() {
    const std::string name = "Heartbeat Listening Thread on " + std::to_string(adapterHeartbeatPort());
    Thread::start(
        Thread::default_attrs, [](void*) { adapterHeartbeatListen(); }, nullptr, 0, name.c_str());
}

// ---- the adapter status update thread ---------------------------------------------------

int RegMgrDaemon::applyHeartbeats() {
    static const char* fn = "static void RegMgrDaemon::adapterStatusUpdate()";
    std::vector<std::pair<std::string, time_t>> batch;
    heartbeatStatusQueueLock_.p(fn, kHbQueueLock);
    // The swap keeps the lock short, so the listener can go on queuing while the batch is
    // recorded. The reset has to stay in the same section: done later, it could wipe out the post
    // of a heartbeat that is not in this batch.
    batch.swap(heartbeatStatusQueue_);
    heartbeatStatusEvent_.reset();
    heartbeatStatusQueueLock_.v(fn, kHbQueueLock);
    if (detail()) dprintfx(D_PROGRESS, "HB: %s:: Heartbeat queue size is %d\n", fn, static_cast<int>(batch.size()));
    bool queued = false;
    for (auto& [address, when] : batch) {
        if (detail())
            dprintfx(D_PROGRESS, "HB: %s:: Updating %s, hb time %ld, queue size %d\n", fn, address.c_str(),
                     static_cast<long>(when), static_cast<int>(batch.size()));
        string machine;
        // Of two heartbeats from one interface in a batch, at most the first is a change; the
        // second finds it up and is passed over here.
        if (!RegMgrAdapter::setAdapterHeartbeatReceived(const_cast<char*>(address.c_str()), when, machine)) continue;
        dprintfx(D_PROGRESS, "HB: %s:: Queuing machine %s, ip addr %s, hb time %ld to status change queue\n", fn,
                 machine.c_str(), address.c_str(), static_cast<long>(when));
        // Taken for the append alone, after the recording has released the path and the machine:
        // this lock is the outermost and must not be requested under them.
        statusChangeQueueLock_.p(fn, kChangeLock);
        statusChangeQueue_.emplace_back(machine.c_str(), address);
        statusChangeQueueLock_.v(fn, kChangeLock);
        queued = true;
    }
    // Counts every heartbeat of the batch, those from unknown addresses included.
    heartbeatsHandled.fetch_add(static_cast<long>(batch.size()));
    if (queued) {
        dprintfx(D_PROGRESS, "HB: %s: Posting status change event\n", fn);
        // One post covers the whole batch. If the send thread took the entries before it, the
        // thread wakes to an empty queue and reportStatusChanges returns 0.
        postOnce(statusChangeEvent_);
    }
    return static_cast<int>(batch.size());
}

void RegMgrDaemon::adapterStatusUpdate() {
    RegMgrDaemon* d = theRegMgr;
    if (!d) return;
    for (;;) {
        if (d->heartbeatStatusEvent_.wait() < 0) return; // the event went with the daemon
        // Heartbeats that come during the pause join this batch; the
        // configuration lock is not held meanwhile.
        SemaphoreConfig& cfg = SemaphoreConfig::global();
        const int held = cfg.my_shared();
        for (int i = 0; i < held; ++i) cfg.v(TQ_FUNC);
        // With this pause a burst from many machines is recorded in one run and posts the status
        // change event at most once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < held; ++i) cfg.pr(TQ_FUNC);
        d->applyHeartbeats();
    }
}

void RegMgrDaemon::startAdapterStatusUpdateThread() {
    Thread::start(
        Thread::default_attrs, [](void*) { adapterStatusUpdate(); }, nullptr, 0, "Adapter Status Update Thread");
}

// ---- the supervision timer --------------------------------------------------------------

void RegMgrDaemon::StatusManagementTimer::IntervalAction() { d_->superviseAdapters(time(nullptr)); }

// Works in three steps: mark silent interfaces down under the path lock, carry that to their
// machines once the path is free, then work out the state of each machine on the change queue. The
// queue's lock is held from start to end, so that takeStatusChanges cannot report a machine in the
// middle of this.
void RegMgrDaemon::superviseAdapters(time_t now) {
    static const char* fn = "virtual void RegMgrDaemon::StatusManagementTimer::IntervalAction()";
    dprintfx(D_TRANSNAME, "%s entered\n", fn);
    const int interval = adapterHeartbeatInterval();
    const int retries = adapterHeartbeatRetries();
    statusChangeQueueLock_.p(fn, kChangeLock);
    // The interfaces declared down in this run; their machines change once
    // the path is let go.
    std::vector<StatusChange> down;
    adapterStatusPath_.lock().pr(fn, kPathLock);
    SimpleVector<BT_Path::PList> walk(0, 5);
    // The walk keeps the position between locate_first and locate_next, so the path lock must last
    // for the whole loop.
    for (RegMgrAdapter* a = adapterStatusPath_.locate_first(walk); a; a = adapterStatusPath_.locate_next(walk)) {
        a->adapterLock().p(fn, kAdapterLock);
        const HeartbeatStatus_t old = a->adapterHeartbeatStatusValue();
        // An interface that is down is not counted further, so an outage is queued once; a
        // heartbeat brings it back. One in the unknown state is counted like one that is up.
        if (old == HB_STATUS_DOWN) {
            a->adapterLock().v(fn, kAdapterLock);
            continue;
        }
        // Take a last heartbeat at 1000, an interval of 30 and 2 retries. The first is missed
        // after 1030 and, with one counted, the second after 1060. Runs at 1031 and 1061 make the
        // count 1 and 2, and the second run takes the interface down. At exactly 1030 nothing is
        // missed yet.
        const time_t next = a->lastHeartbeat + static_cast<time_t>(a->missedHeartbeats + 1) * interval;
        if (detail())
            dprintfx(D_PROGRESS, "HB: Checking status of %s. last %ld; next  %ld; current %ld\n",
                     a->interfaceAddress().c_str(), static_cast<long>(a->lastHeartbeat), static_cast<long>(next),
                     static_cast<long>(now));
        if (now > next) {
            // A run adds one miss at most, however late it comes: after 200 silent seconds, an
            // interface with no miss counted still needs two runs to reach 2 retries.
            if (a->missedHeartbeats <= retries) ++a->missedHeartbeats;
            if (detail())
                dprintfx(D_PROGRESS, "HB: %s missed heartbeat; missed %d; max %d\n", a->interfaceAddress().c_str(),
                         a->missedHeartbeats, retries);
            if (a->missedHeartbeats >= retries) {
                const std::string subnet = subnetOf(*a);
                // The old state tells the subnet which count to lower; it can be unknown as well
                // as up.
                if (!subnet.empty()) interfaceStatusChangeOnSubnet(subnet, old, HB_STATUS_DOWN);
                a->setAdapterHeartbeatStatusValue(HB_STATUS_DOWN);
                // Kept as text, because the record may be gone once the path is released; the
                // machine is looked up again by name.
                const std::string machine = a->machine() ? a->machine()->name().c_str() : "";
                statusChangeQueue_.emplace_back(machine, a->interfaceAddress());
                down.emplace_back(machine, a->interfaceAddress());
            }
        }
        a->adapterLock().v(fn, kAdapterLock);
    }
    adapterStatusPath_.lock().v(fn, kPathLock);
    // The path is free here, but the queue's lock is still held. A machine that cannot be found is
    // logged and passed over.
    for (const auto& [machine, address] : down) setMachineAdapters(machine, address, HB_STATUS_DOWN, false, fn);
    // Comes after the loop, so that a subnet whose last interface fell silent in this run is found
    // now. It also runs when no interface changed.
    updateDownSubnetList();
    // The queue can also hold changes from applyHeartbeats that the send thread has not taken yet,
    // so an empty down list alone would not allow the return.
    if (statusChangeQueue_.empty()) {
        statusChangeQueueLock_.v(fn, kChangeLock);
        dprintfx(D_TRANSNAME, "%s exiting(%d)\n", fn, 735);
        return;
    }
    if (detail())
        for (size_t i = 0; i < statusChangeQueue_.size(); ++i)
            dprintfx(D_PROGRESS, "HB:%s:: Status change queue entry[%d]: machine=%s ipaddr=%s\n", fn,
                     static_cast<int>(i), statusChangeQueue_[i].first.c_str(), statusChangeQueue_[i].second.c_str());
    // The entries are only read and stay queued for the send thread. A machine with two entries is
    // evaluated twice, with the same outcome unless its interfaces change in between.
    for (const auto& [name, address] : statusChangeQueue_) {
        if (detail())
            dprintfx(D_PROGRESS, "HB:%s:: Filtering status change queue; machine = %s ipaddr = %s\n", fn, name.c_str(),
                     address.c_str());
        Machine* found = Machine::find_machine(name.c_str(), 1);
        auto* m = dynamic_cast<TqMachine*>(found);
        if (!m) {
            if (found) found->rel_ref(fn);
            continue;
        }
        dprintfx(D_LOCK, "%s: Requesting lock for machine %s.\n", fn, name.c_str());
        m->machineLock.p(fn, name.c_str());
        dprintfx(D_LOCK, "%s: Acquired lock for machine %s.\n", fn, name.c_str());
        bool up = false;
        for (const TqAdapterInfo& i : m->adapterList()) {
            if (!i.usable()) continue;
            dprintfx(D_PROGRESS, "HB: checking status of %s\n", i.address.c_str());
            if (i.heartbeat == HB_STATUS_UP) {
                dprintfx(D_PROGRESS, "HB: Machine (%s) is HB_UP since Interface(%s) is HB_UP\n", name.c_str(),
                         i.interfaceName.c_str());
                up = true;
                break;
            }
        }
        const HeartbeatStatus_t status = m->machineHeartbeatStatusValue();
        // Only a change is written. A machine in the unknown state with no interface up stays
        // unknown, since down is set only for one that was up.
        if (status == HB_STATUS_UP && !up) {
            dprintfx(D_PROGRESS, "HB: Setting machine %s to HB_DOWN state\n", name.c_str());
            m->setMachineHeartbeatStatusValue(HB_STATUS_DOWN);
        } else if (status != HB_STATUS_UP && up) {
            if (detail()) dprintfx(D_PROGRESS, "HB: Setting machine %s to HB_UP state\n", name.c_str());
            m->setMachineHeartbeatStatusValue(HB_STATUS_UP);
        }
        m->machineLock.v(fn, name.c_str());
        dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, name.c_str());
        m->rel_ref(fn);
    }
    // The send thread may wake at once, but it then waits in takeStatusChanges until the dumps are
    // done and the lock is released.
    postOnce(statusChangeEvent_);
    RegMgrAdapter::dumpAdapterStatusPath();
    dumpSubnets();
    dumpRegionMachineNames();
    statusChangeQueueLock_.v(fn, kChangeLock);
    dprintfx(D_TRANSNAME, "%s exiting(%d)\n", fn, 827);
}

// ---- the send adapter status thread -------------------------------------------------------

std::vector<RegMgrDaemon::StatusChange> RegMgrDaemon::takeStatusChanges() {
    static const char* fn = "static void RegMgrDaemon::sendAdapterStatus()";
    std::vector<StatusChange> changes;
    statusChangeQueueLock_.p(fn, "Status Change Queue");
    // The caller owns these changes from here on. One queued after the release finds the event
    // reset and posts it again.
    changes.swap(statusChangeQueue_);
    statusChangeEvent_.reset();
    statusChangeQueueLock_.v(fn, "Status Change Queue");
    if (detail())
        dprintfx(D_PROGRESS, "HB: %s:: Status change queue size is %d\n", fn, static_cast<int>(changes.size()));
    return changes;
}

// The number is a snapshot, as other threads can change the queue once the lock is released.
size_t RegMgrDaemon::statusChangeCount() {
    static const char* fn = TQ_FUNC;
    statusChangeQueueLock_.p(fn, kChangeLock);
    const size_t n = statusChangeQueue_.size();
    statusChangeQueueLock_.v(fn, kChangeLock);
    return n;
}

void RegMgrDaemon::sendHeartbeatRequest(OutboundTransAction* tx, int target, const std::string& host) {
    // A sink takes the request over completely: nothing is queued, and releasing it is the sink's
    // task.
    if (requestSink) {
        requestSink(tx, target, host);
        return;
    }
    // The host is used for a startd only; each of the two managers has a queue function of its
    // own.
    int queued = 0;
    if (target == TQ_KIND_CM)
        queued = queueNegotiator(tx);
    else if (target == TQ_KIND_RESMGR)
        queued = queueResourceManager(tx);
    else
        queued = queueTransaction(host.c_str(), "StartdService", params_.startdPort, tx, TQ_SOCK_STREAM, 0);
    if (queued) return;
    dprintfx(D_ALWAYS, "%s: Unable to queue transaction %d to %s.\n", programName(), tx->command(),
             target == TQ_KIND_CM       ? "the central manager"
             : target == TQ_KIND_RESMGR ? "the resource manager"
                                        : host.c_str());
    // No queue took the request, so a reference is taken and dropped to dispose of it. This comes
    // after the log line, which still reads its number.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
}

int RegMgrDaemon::reportStatusChanges(const std::vector<StatusChange>& changes) {
    // The send thread can wake with nothing to report; a request with a count of zero is not
    // built.
    if (changes.empty()) return 0;
    for (const auto& [machine, address] : changes)
        dprintfx(D_PROGRESS, "HB: Sending status for %s:%s.\n", machine.c_str(), address.c_str());
    int sent = 0;
    for (int target : {TQ_KIND_CM, TQ_KIND_RESMGR}) {
        dprintfx(D_PROGRESS, "HB: SendHeartbeatStatus to %s.\n",
                 target == TQ_KIND_CM ? "central manager" : "resource manager");
        // Each manager gets its own request, because the receiver is encoded in the route flag and
        // every request passes to its queue.
        auto* tx = new SendHeartbeatStatus(changes, target);
        if (!tx->complete()) {
            // Half a report would leave the receiver with a count that its
            // records do not fill: none is sent.
            dprintfx(D_ALWAYS, "HB: The heartbeat status for the %s could not be built; it is not sent.\n",
                     tx->targetName().c_str());
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
            continue;
        }
        sendHeartbeatRequest(tx, target, std::string());
        ++sent;
    }
    return sent;
}

std::vector<std::string> RegMgrDaemon::downRegMgrInterfaces() {
    static const char* fn = TQ_FUNC;
    checkDownRegMgrLock_.p(fn, "Check Down Region Manager");
    std::vector<std::string> out = downRegMgrInterfaces_;
    checkDownRegMgrLock_.v(fn, "Check Down Region Manager");
    return out;
}

void RegMgrDaemon::checkDownRegMgrInterfaces(time_t now) {
    static const char* fn = TQ_FUNC;
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    const bool held = cfg.my_shared() > 0 || cfg.my_exclusive() > 0;
    // The interval is read under the configuration lock, taken here only when this thread does not
    // hold it already, and given back before the lock of the check is requested.
    if (!held) cfg.pr(fn);
    const int interval = adapterHeartbeatInterval();
    if (!held) cfg.v(fn);
    checkDownRegMgrLock_.p(fn, "Check Down Region Manager");
    // With an interval of 30 and the last check at 1000, a call at 1029 returns and one at 1030
    // goes on. The last check starts as 0, so the first call with the clock's time passes.
    if (now - lastDownInterfaceCheck_ < interval) {
        checkDownRegMgrLock_.v(fn, "Check Down Region Manager");
        return;
    }
    // Set before the interfaces are read, so a failed reading also waits a full interval for its
    // next try.
    lastDownInterfaceCheck_ = now;
    std::vector<RegMgrLocalInterface> down;
    const int rc = downInterfaceSource ? downInterfaceSource(&down) : listDownInterfaces(&down);
    std::vector<RegMgrLocalInterface> mail;
    // A failed reading says nothing about the interfaces, so the known names stay: no recovery is
    // logged, and a later reading does not mail about them again.
    if (rc < 0) {
        dprintfx(D_ALWAYS, "HB: getListOfDownInterfaces() failed.\n");
    } else if (rc == 0 || down.empty()) {
        for (const std::string& n : downRegMgrInterfaces_)
            dprintfx(D_PROGRESS, "Region manager adapter %s has been Up now.\n", n.c_str());
        // Once its name is forgotten, an interface that fails again is mailed about again.
        downRegMgrInterfaces_.clear();
    } else {
        // Names that are still down are kept and the others dropped before new ones are looked
        // for, so an interface that came up leaves the list even while another is down.
        std::vector<std::string> keep;
        for (const std::string& n : downRegMgrInterfaces_) {
            bool listed = false;
            for (const RegMgrLocalInterface& i : down) listed = listed || i.name == n;
            if (listed)
                keep.push_back(n);
            else
                dprintfx(D_PROGRESS, "Region manager adapter %s has been UP now.\n", n.c_str());
        }
        downRegMgrInterfaces_ = keep;
        for (const RegMgrLocalInterface& i : down) {
            bool known = false;
            for (const std::string& n : downRegMgrInterfaces_) known = known || n == i.name;
            if (known) continue;
            // The name joins the list at once. An interface with two addresses appears twice in
            // down, and its second entry is then known, so one mail goes out, with the first
            // address.
            downRegMgrInterfaces_.push_back(i.name);
            mail.push_back(i);
        }
    }
    checkDownRegMgrLock_.v(fn, "Check Down Region Manager");
    // The mails go with no lock held.
    for (const RegMgrLocalInterface& i : mail) {
        std::string subnet;
        // A mail is still sent when the subnet cannot be computed.
        if (!regMgrSubnetOf(i.address, i.netmask, &subnet)) subnet = "unknown";
        mailToAdminAdapterDown(i.name, i.address, subnet);
        dbUpdateAdapterDown(i.name, i.address, subnet);
    }
}

void RegMgrDaemon::mailToAdminAdapterDown(const std::string& interface, const std::string& address,
                                          const std::string& subnet) {
    dprintfx(D_PROGRESS, "Sending region manager adapter failure mail notification to administrators.\n");
    string line;
    // The arguments are numbered, so that a catalogue text can name them in another order. The
    // subnet is cut to 64 characters.
    dprintfToBuf(line, D_ALWAYS | D_CATALOG, 20, 67,
                 "%1$s: The region manager interface %2$s with IP address %3$s connected to subnet %4$s is down.\n",
                 programName(), interface.c_str(), address.c_str(), subnet.substr(0, 64).c_str());
    if (sendRegionMail(line) != 0)
        dprintfx(D_ALWAYS, "%s: The mail about the interface %s could not be sent.\n", programName(),
                 interface.c_str());
}

void RegMgrDaemon::sendAdapterStatus() {
    static const char* fn = "static void RegMgrDaemon::sendAdapterStatus()";
    RegMgrDaemon* d = theRegMgr;
    if (!d) return;
    for (;;) {
        // A negative answer means that the event can no longer be waited for, and it ends the
        // thread.
        if (d->statusChangeEvent_.wait() < 0) return;
        dprintfx(D_PROGRESS, "HB: %s: status change event was received\n", fn);
        // Taken first, which also resets the event: a change that arrives during the check or the
        // report posts it again and gets the next turn.
        std::vector<StatusChange> changes = d->takeStatusChanges();
        d->checkDownRegMgrInterfaces(time(nullptr));
        d->reportStatusChanges(changes);
    }
}

void RegMgrDaemon::startSendAdapterStatusThread() {
    Thread::start(
        Thread::default_attrs, [](void*) { sendAdapterStatus(); }, nullptr, 0, "Send Adapter Status Thread");
}

// ---- HeartbeatStatus (206) ------------------------------------------------------------------

SendHeartbeatStatus::SendHeartbeatStatus(const std::vector<std::pair<std::string, std::string>>& changes, int daemon)
    : OutboundTransAction(206, TQ_SOCK_STREAM) {
    static const char* fn = "SendHeartbeatStatus::SendHeartbeatStatus(queueStrStrPairs_t, int)";
    dprintfx(D_PROGRESS, "SendHeartbeatStatus: Constructor.\n");
    // Any daemon other than the two managers becomes receiver 0, with a name that shows the
    // mistake in the logs.
    const int receiver = daemon == TQ_KIND_CM ? TQ_KIND_CM : daemon == TQ_KIND_RESMGR ? TQ_KIND_RESMGR : 0;
    target_ = receiver == TQ_KIND_CM       ? "central manager"
              : receiver == TQ_KIND_RESMGR ? "resource manager"
                                           : "invalid daemon name";
    setKinds(TQ_KIND_REGMGR, receiver);
    // Each machine once, in the order of its first change; one that has no
    // record is left out.
    std::vector<TqMachine*> records;
    // Changes of m1, m2 and m1 again give the records m1 and m2 and a count of 2. The address is
    // not used here, as the record carries the machine's interfaces.
    for (const auto& [name, address] : changes) {
        Machine* found = Machine::find_machine(name.c_str(), 1);
        auto* m = dynamic_cast<TqMachine*>(found);
        if (!m) {
            if (found) found->rel_ref(fn);
            continue;
        }
        bool listed = false;
        for (TqMachine* r : records) listed = listed || r == m;
        if (listed) {
            // The lookup gave a second reference to a machine already listed; the end of the
            // constructor drops only one for each.
            m->rel_ref(fn);
            continue;
        }
        records.push_back(m); // the reference is kept while encoding
        machines_.push_back(name);
    }
    // The whole report is encoded now, into a buffer the request owns, so do_command sends bytes
    // without needing a machine's lock. The states are those of this moment, not of the sending.
    TqStream s(&data_, XDR_ENCODE);
    // The top four bits name the sender, the next four the receiver, and the low part the
    // transaction: receiver 12 puts 0xC in bits 24 to 27, and 206 is 0xCE.
    s.setRouteFlag(static_cast<unsigned>(TQ_KIND_REGMGR) << 28 | (static_cast<unsigned>(receiver) & 0xF) << 24 | 206u);
    int count = static_cast<int>(records.size());
    // The count goes ahead of the names and records, so it must match them exactly; that is why
    // one failed machine gives up the whole report.
    bool ok = s.route(count) != 0;
    if (!ok) dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer number of machines %d.\n", count);
    for (TqMachine* m : records) {
        if (!ok) break;
        const std::string name = m->name().c_str();
        dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", fn, name.c_str());
        // A shared lock is enough for reading and keeps the interfaces from changing halfway
        // through a record. Only one machine is locked at a time, so two reports cannot block each
        // other.
        m->machineLock.pr(fn, name.c_str());
        dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", fn, name.c_str());
        string n(name.c_str());
        if (!s.route(n)) {
            dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine name %s.\n", name.c_str());
            ok = false;
        } else {
            dprintfx(D_PROGRESS, "SendHeartbeatStatus: Routed machine name %s into data buffer.\n", name.c_str());
            TqMachineRecord rec(m);
            Element* e = &rec;
            if (!tq_route_item(s, e)) {
                dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine %s.\n", name.c_str());
                ok = false;
            } else {
                dprintfx(D_PROGRESS, "SendHeartbeatStatus: Routed machine 0x%p into data buffer.\n",
                         static_cast<void*>(m));
            }
        }
        m->machineLock.v(fn, name.c_str());
        dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, name.c_str());
    }
    // Runs before the failure return, so the references kept for the encoding are dropped in both
    // cases.
    for (TqMachine* m : records) m->rel_ref(fn);
    if (!ok) return;
    dprintfx(D_PROGRESS, "SendHeartbeatStatus: Routed %d machine(s) into data buffer.\n", count);
    // Bytes may still wait in the stream until this flush, so data_ counts as complete only when
    // it succeeds. reportStatusChanges discards a request that is not complete.
    complete_ = s.xdrbuf_flush() != 0;
    s.setRouteFlag(0);
}

// The request owns the encoded buffer; free accepts the null pointer of one that was never filled.
SendHeartbeatStatus::~SendHeartbeatStatus() { std::free(data_.dptr); }

void SendHeartbeatStatus::do_command() {
    dprintfx(D_TRANSNAME, "SendHeartbeatStatus OutboundTransaction\n");
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    // route takes a datum it could change, so it gets a copy and data_ keeps the pointer that the
    // destructor frees.
    datum d = data_;
    if (!s->route(d)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send adapter heartbeat status to %s.\n", target_.c_str());
        setStatus(0);
        return;
    }
    if (!tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send endofrecord to %s.\n", target_.c_str());
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    int ack = -1;
    // Status 1 needs the integer and the rest of its record to arrive; the integer's value is not
    // examined.
    int ok = tqwire::routeInt(*s, ack);
    if (ok) ok = tqwire::skipRecord(*s);
    if (!ok) dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to receive acknowledgement from %s.\n", target_.c_str());
    setStatus(ok ? 1 : 0);
}
