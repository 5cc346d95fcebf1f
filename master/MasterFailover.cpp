// The master's side of the manager fail-over: the machine as the roles'
// state machines see it (candidates, daemons, queues, records, mail), and
// the fail-over clock.
#include "master/Master.h"

#include <cmath>
#include <cstdlib>

#include "master/FailoverCommands.h"
#include "master/MasterInternal.h"
#include "thread/TqClock.h"

namespace {

// Returns a reference into p, so the result must not outlive the parameters passed in. Any role
// that is neither the central manager nor the resource manager gets the region manager's timing.
const MasterRoleTiming& timingOf(const MasterParams& p, int role) {
    return role == FAILOVER_CM ? p.cm : role == FAILOVER_RESD ? p.resd : p.regmgr;
}

// The speed of the fail-over clock: TQ_TEST_FAILOVER_CLOCK=N makes one real
// second count as N seconds of heartbeat intervals and time-outs, so that
// the cluster tests need not wait out the configured intervals.  Honoured
// only when the master was started by root itself (never in a set-user-id
// start by another user), and only the fail-over's own clock changes.
double failoverClockScale() {
    // secure_getenv answers null in a set-user-id start, which leaves the clock at real time.
    const char* v = secure_getenv("TQ_TEST_FAILOVER_CLOCK");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double s = std::strtod(v, &end);
    // The whole text must be a number from 1 to 100000: "60" is taken, while "60x", "0.5" and
    // "200000" fall back to 1.0. Writing the lower bound as a negated comparison also rejects NaN.
    if (end == v || *end != '\0' || !(s >= 1.0) || s > 100000.0) return 1.0;
    return s;
}

} // namespace

// The first call fixes the clock and creates the role objects; a later call keeps both and only
// runs setup and the timers again. Every role is set up, and the combined bits are stored, before
// the first timer is armed.
void Master::setupRoles() {
    if (!roles_[0]) {
        // Scale and starting points are set before any role exists, because the roles ask this
        // object for the time. They are not changed by later calls, so the scaled clock does not
        // jump at a reconfiguration.
        failoverScale_ = failoverClockScale();
        failoverEpoch_ = static_cast<long>(::time(nullptr));
        failoverBaseMs_ = TqClock::current().nowMs();
        if (failoverScale_ != 1.0)
            dprintfx(D_ALWAYS, "%s: The fail-over clock runs %g times as fast as real time (TQ_TEST_FAILOVER_CLOCK).\n",
                     masterName(), failoverScale_);
        for (int r = 0; r < FAILOVER_ROLES; ++r) roles_[r] = std::make_unique<FailoverRole>(r, this);
    }
    unsigned bits = 0;
    // Each role's setup() returns its bits, which are gathered in a local and published in one
    // store, so a reader never sees a half-built set.
    for (auto& r : roles_) bits |= r->setup();
    roleBits_.store(bits);
    for (auto& r : roles_) r->armTimer();
}

void Master::handBackRoles() {
    // The null check lets this run before setupRoles() has created the roles.
    for (auto& r : roles_)
        if (r) r->handBack();
}

void Master::stopRoleTimers() {
    for (auto& r : roles_)
        if (r) r->stopTimer();
}

// Looks through the machines and all three manager lists, with nameCompare() rather than plain
// string equality deciding whether two names match.
bool Master::isClusterMachineName(const std::string& name) {
    if (name.empty()) return false;
    MasterParams p = params();
    for (const auto* l : {&p.machines, &p.centralManagers, &p.resourceManagers, &p.regionManagers})
        for (const std::string& m : *l)
            if (Machine::nameCompare(m.c_str(), name.c_str()) == 0) return true;
    return false;
}

// With a scale of 60, 2500 ms after the start gives 2.5 * 60 = 150 seconds added to the epoch. At
// scale 1.0 the wall clock is used directly, so the result follows changes of the system time.
long Master::failoverNow() {
    if (failoverScale_ == 1.0) return static_cast<long>(::time(nullptr));
    double elapsed = static_cast<double>(TqClock::current().nowMs() - failoverBaseMs_) / 1000.0;
    return failoverEpoch_ + static_cast<long>(std::floor(elapsed * failoverScale_));
}

// Converts fail-over seconds to real milliseconds for timers: 1000 at normal speed, about 16.7 at
// a scale of 60. It has to use the same scale as failoverNow(), or timers and time-outs would
// drift apart.
double Master::failoverMsPerSecond() { return 1000.0 / failoverScale_; }

// False means that the role is not configured, which is possible only for the region manager, and
// then *out is left untouched. The other two roles answer true even with an empty list. Only the
// region manager fills *region.
bool Master::failoverCandidates(int role, std::vector<std::string>* out, std::string* region) {
    MasterParams p = params();
    if (role == FAILOVER_CM) {
        *out = p.centralManagers;
    } else if (role == FAILOVER_RESD) {
        *out = p.resourceManagers;
    } else {
        if (p.regionName.empty() || p.regionManagers.empty()) return false;
        *out = p.regionManagers;
        if (region) *region = p.regionName;
    }
    return true;
}

std::vector<std::string> Master::failoverMachines(int role) {
    MasterParams p = params();
    return role == FAILOVER_REGMGR ? p.regionMachines : p.machines;
}

int Master::failoverNameCompare(const std::string& a, const std::string& b) {
    return Machine::nameCompare(a.c_str(), b.c_str());
}

// The temporary parameters live until the end of the full expression, long enough to copy the
// integer out of the reference that timingOf() returns.
int Master::failoverHeartbeatInterval(int role) { return timingOf(params(), role).interval; }

int Master::failoverTimeout(int role) { return timingOf(params(), role).timeout; }

// Checks a daemon object made just for this question. It is never put into the daemon list, so the
// reference taken here is the only one this method has to drop.
int Master::failoverValidateDaemon(int role) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(failoverRoleSpec(role).daemonKind, this);
    d->get_ref(TQ_FUNC);
    int r = d->validate();
    d->rel_ref(TQ_FUNC);
    return r;
}

// Either starts the role's daemon or, if its slot is already filled, reconfigures it; calling it
// twice does not start a second daemon.
void Master::failoverStartDaemon(int role) {
    static const char* fn = TQ_FUNC;
    const int kind = failoverRoleSpec(role).daemonKind;
    {
        // This lock is released before the daemon list's lock is taken, so the two are never held
        // together here.
        std::lock_guard<std::mutex> g(shuttingLock_);
        if (stopping_) return;
    }
    std::lock_guard<std::mutex> g(daemonListLock_);
    // A reference to the slot itself, so assigning to it below changes the list. It may be used
    // only while the list's lock is held.
    DaemonProcess*& slot = daemons_[kind];
    if (!slot) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(kind, this);
        d->get_ref(fn);
        // A result below 1 means the daemon must not run here: the object is dropped and the slot
        // stays empty.
        if (d->validate() < 1) {
            d->rel_ref(fn);
            return;
        }
        // The reference taken above now belongs to the slot, and failoverStopDaemon() is where it
        // is given up. The slot is filled before the thread starts.
        slot = d;
        d->startDaemonThread();
    } else if (slot->validate() > 0) {
        slot->reconfigDaemon();
    }
}

// Takes the daemon out of its slot under the lock but waits for its end without it, so others can
// use the daemon list meanwhile. Once the slot is empty, a new daemon may be started there.
void Master::failoverStopDaemon(int role) {
    static const char* fn = TQ_FUNC;
    const int kind = failoverRoleSpec(role).daemonKind;
    DaemonProcess* d = nullptr;
    {
        std::lock_guard<std::mutex> g(daemonListLock_);
        d = daemons_[kind];
        if (!d) return;
        d->terminateDaemon();
        daemons_[kind] = nullptr;
    }
    // A daemon that does not end within the grace after SIGTERM is killed:
    // the role must not wait for it forever.
    if (!d->waitEnd(shutdownGraceMs_.load())) {
        d->killDaemon();
        // This second wait is bounded too, at 10 seconds, so the role goes on even if the end is
        // not seen.
        d->waitEnd(10000);
    }
    // Drops the reference that the slot held; it passed to this method when the slot was cleared.
    d->rel_ref(fn);
}

bool Master::failoverDaemonExists(int role) {
    DaemonProcess* d = daemonIn(failoverRoleSpec(role).daemonKind);
    if (!d) return false;
    d->rel_ref(TQ_FUNC);
    return true;
}

std::string Master::failoverDaemonPath(int role) { return hostDaemonConfig(failoverRoleSpec(role).daemonKind).path; }

// The role's table of codes decides which request is built. A code the role does not know, or a
// notice without a name, builds nothing and sends nothing.
void Master::failoverSendToMaster(int role, int code, const std::string& machine, const std::string* name,
                                  bool datagram) {
    const FailoverRoleSpec& s = failoverRoleSpec(role);
    Machine* m = Machine::get_machine(machine.c_str());
    if (!m) return;
    OutboundTransAction* tx = nullptr;
    if (code == s.notifyCode && name)
        tx = new FailoverNotifyOut(role, *name);
    else if (code == s.heartbeatCode)
        tx = new FailoverHeartbeatOut(role, machine, datagram);
    else if (code == s.requestCode)
        tx = new FailoverRequestOut(role);
    else if (code == s.retiringCode)
        tx = new FailoverRetiringOut(role);
    if (!tx) return;
    int rc;
    // The sending and receiving kinds are set here only for datagrams; a stream request goes
    // through queueStreamMaster() instead.
    if (datagram) {
        tx->setKinds(TQ_KIND_MASTER, TQ_KIND_MASTER);
        MasterParams p = params();
        int port = TqNetProcess::resolvePort(p.dgramPort, "MasterDgramService", 9617, TQ_SOCK_DGRAM);
        rc = m->queueTransaction("MasterDgramService", port, tx, TQ_SOCK_DGRAM, 0);
    } else {
        rc = queueStreamMaster(m, tx);
    }
    // Zero means the queue did not take the request, so it still belongs here and must be deleted.
    if (!rc) {
        dprintfx(D_ALWAYS, "%s: Unable to queue transaction %d to the master of %s.\n", masterName(), code,
                 machine.c_str());
        delete tx;
    }
}

void Master::queueStreamHeartbeat(int role, const std::string& machine) {
    failoverSendToMaster(role, failoverRoleSpec(role).heartbeatCode, machine, nullptr, false);
}

bool Master::failoverLocalDaemonRuns(int daemon) {
    // Any value other than the schedd or the startd is taken as the region manager, just as in
    // failoverSendLocal().
    const int kind = daemon == FAILOVER_TO_SCHEDD   ? TQ_DAEMON_SCHEDD
                     : daemon == FAILOVER_TO_STARTD ? TQ_DAEMON_STARTD
                                                    : TQ_DAEMON_REGMGR;
    DaemonProcess* d = daemonIn(kind);
    if (!d) return false;
    d->rel_ref(TQ_FUNC);
    return true;
}

// Tells one daemon of this machine who now holds the role. It does not check that the daemon runs;
// failoverLocalDaemonRuns() answers that.
void Master::failoverSendLocal(int role, int daemon, const std::string& name) {
    Machine* me = localMachine();
    if (!me) return;
    MasterParams p = params();
    auto* tx = new FailoverNotifyOut(role, name);
    int rc;
    if (daemon == FAILOVER_TO_SCHEDD) {
        tx->setKinds(TQ_KIND_MASTER, TQ_KIND_SCHEDD);
        int port = TqNetProcess::resolvePort(p.scheddPort, "ScheddService", 9605, TQ_SOCK_STREAM);
        rc = me->queueTransaction("ScheddService", port, tx, TQ_SOCK_STREAM, 0);
    } else if (daemon == FAILOVER_TO_STARTD) {
        tx->setKinds(TQ_KIND_MASTER, TQ_KIND_STARTD);
        int port = TqNetProcess::resolvePort(p.startdPort, "StartdService", 9611, TQ_SOCK_STREAM);
        rc = me->queueTransaction("StartdService", port, tx, TQ_SOCK_STREAM, 0);
    } else {
        // The region manager of this machine.
        tx->setKinds(TQ_KIND_MASTER, TQ_KIND_REGMGR);
        int port = TqNetProcess::resolvePort(p.regmgrPort, "RegionalManagerService", 9680, TQ_SOCK_STREAM);
        rc = me->queueTransaction("RegionalManagerService", port, tx, TQ_SOCK_STREAM, 0);
    }
    if (!rc) delete tx;
}

void Master::failoverManagerChanged(int role, const std::string& name) {
    if (role == FAILOVER_CM)
        cmChange(name);
    else if (role == FAILOVER_RESD)
        resdChange(name);
    else
        regmgrChange(name);
}

// The record holds the bare name, without a line end. A failure is logged and the caller is not
// told.
void Master::failoverWriteRecord(int role, const std::string& name) {
    const std::string dir = params().logDir;
    const char* file = failoverRoleSpec(role).recordFile;
    if (dir.empty()) {
        dprintfx(D_ALWAYS, "%s: LOG is not set; the manager record %s is not written.\n", masterName(), file);
        return;
    }
    // Written whole under a new name and renamed into place: a reader sees
    // the old record or the new one, and a link planted under the record's
    // name is replaced, never written through.
    std::string tmp = dir + "/." + file + ".XXXXXX";
    // mkostemp replaces the X's in place, so it needs a writable, null-terminated buffer, and path
    // then holds the real name. The file lies in the target's own directory because rename cannot
    // cross file systems.
    std::vector<char> path(tmp.begin(), tmp.end());
    path.push_back('\0');
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot write the manager record %s/%s: %s\n", masterName(), dir.c_str(), file,
                 strerror(errno));
        return;
    }
    // mkostemp creates the file readable by its owner only; 0644 lets others read the record.
    bool ok = fchmod(fd, 0644) == 0;
    const char* p = name.c_str();
    size_t left = name.size();
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else {
            // write may take only part of the data: of 10 bytes with 4 written, 6 remain and the
            // loop continues from the fifth.
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    // Synced before the rename, so the record's name does not come to stand for contents that have
    // not reached the disk.
    if (ok) ok = fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    const std::string target = dir + "/" + file;
    if (ok) ok = ::rename(path.data(), target.c_str()) == 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Cannot write the manager record %s: %s\n", masterName(), target.c_str(),
                 strerror(errno));
        ::unlink(path.data());
    }
}

void Master::failoverRemoveRecord(int role) {
    const std::string dir = params().logDir;
    if (dir.empty()) return;
    const std::string path = dir + "/" + failoverRoleSpec(role).recordFile;
    // A record that is already gone is the wanted result, so ENOENT is not reported.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "%s: Cannot remove the manager record %s: %s\n", masterName(), path.c_str(),
                 strerror(errno));
}

void Master::failoverMail(const char* subject, const std::string& body, int logLines) {
    mail_to_admin(subject, body.c_str(), logLines);
}

void Master::failoverErrorLog(unsigned id, const std::string& text) { errorLog(id, __LINE__, text.c_str()); }

void Master::failoverScheddQueryTimer(int ms) {
    // The machine that took the central manager over asks the resource
    // manager for the active schedds; one that gives it back stops asking,
    // unless it heads the resource manager list and asks for that reason.
    dprintfx(D_DAEMON, "%s: The active-schedd query timer is set to %d ms.\n", masterName(), ms);
    // Only the sign of ms matters: a positive value arms the timer but is not handed on as its
    // interval.
    if (ms > 0)
        armScheddHostTimer(true);
    else if (!isActiveResourceManager())
        armScheddHostTimer(false);
}
