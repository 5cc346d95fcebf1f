// The master's supervision of its daemons: the listeners, which daemons run
// here, starting, stopping and moving them.
#include "master/Master.h"

#include "master/MasterInternal.h"

// ---- listeners and daemons ---------------------------------------------------------------

void Master::startThreads() {
    markClusterMembers();
    // The roles have to exist before moveDaemons below, because runnableDaemons asks each of them
    // whether it is active. A filled first slot means they are set up already, and they are kept
    // with their state.
    if (!roles_[0]) setupRoles();
    startListeners();
    if (usesDatabase()) {
        int port = TqNetProcess::resolvePort(params().configPort, "MasterConfigService", 9601, TQ_SOCK_STREAM);
        startStreamConnectionThread(port);
    }
    moveDaemons();
    // The file systems are watched once the daemons that a shortage drains run.
    start_fs_monitor();
    if (isActiveResourceManager()) armScheddHostTimer(true, true);
    {
        // A machine without a startd and a schedd is no place for jobs: the
        // central manager is told so.
        MasterParams p = params();
        if (!p.startdRunsHere && !p.scheddRunsHere && !hostNoStart())
            queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(0, 0));
    }
    releaseStarter();
}

// Fills v with one flag per daemon kind, indexed by the kind. The flags come from the parameters
// first and from the active fail-over roles last, so a role can set a flag but not clear one.
void Master::runnableDaemons(std::vector<int>& v) {
    static const char* fn = TQ_FUNC;
    v.assign(TQ_DAEMON_SLOTS, 0);
    MasterParams p = params();
    const std::string me = localName();
    // Only the first name of a list counts, and an empty list or an empty first name matches no
    // machine. With the list m1, m2 the machine m2 gets false here and runs that manager only
    // while its role is active.
    auto names = [&](const std::vector<std::string>& l) {
        return !l.empty() && !l.front().empty() && Machine::nameCompare(me.c_str(), l.front().c_str()) == 0;
    };
    auto tf = [](int x) { return x ? "true" : "false"; };
    if (names(p.centralManagers)) {
        v[TQ_DAEMON_CM] = 1;
        dprintfx(D_DAEMON, "%s - CM_runs_here = true\n", fn);
    }
    if (names(p.resourceManagers)) {
        v[TQ_DAEMON_RESMGR] = 1;
        dprintfx(D_DAEMON, "%s - RESD_runs_here = true\n", fn);
    }
    v[TQ_DAEMON_STARTD] = p.startdRunsHere ? 1 : 0;
    dprintfx(D_DAEMON, "%s - Startd_runs_here = %s\n", fn, tf(v[TQ_DAEMON_STARTD]));
    v[TQ_DAEMON_SCHEDD] = p.scheddRunsHere ? 1 : 0;
    dprintfx(D_DAEMON, "%s - Schedd_runs_here = %s\n", fn, tf(v[TQ_DAEMON_SCHEDD]));
    v[TQ_DAEMON_KBDD] = p.kbddRunsHere ? 1 : 0;
    dprintfx(D_DAEMON, "%s - Kbdd_runs_here = %s\n", fn, tf(v[TQ_DAEMON_KBDD]));
    v[TQ_DAEMON_REGMGR] = names(p.regionManagers) ? 1 : 0;
    // An alternate that is the active manager of a role runs its daemon too
    // (a restart of every daemon keeps it; a reread hands the role back first).
    for (int r = 0; r < FAILOVER_ROLES && roles_[r]; ++r)
        if (roles_[r]->state() == FailoverRole::ACTIVE) v[failoverRoleSpec(r).daemonKind] = 1;
    dprintfx(D_DAEMON, "%s - RegMgr_runs_here = %s\n", fn, tf(v[TQ_DAEMON_REGMGR]));
}

// Tries the configuration without touching daemons_: each wanted kind gets a DaemonProcess of its
// own that is validated and released again. The caller gets the flags back in v.
int Master::validateRunnableDaemons(std::vector<int>& v) {
    runnableDaemons(v);
    int rc = 1;
    for (int k = 0; k < TQ_DAEMON_SLOTS; ++k) {
        if (!v[k]) continue;
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(k, this);
        d->get_ref(TQ_FUNC);
        int r = d->validate();
        d->rel_ref(TQ_FUNC);
        // The first failure is the one reported, though the remaining kinds are still validated:
        // results 1, 0, -1 give 0.
        if (r < 1 && rc == 1) rc = r;
    }
    return rc;
}

// Brings daemons_ in line with the wanted flags in v. A stopped daemon leaves its slot and goes to
// the caller together with the slot's reference, so the caller must wait for its end and release
// it, after daemonListLock_ is free again.
int Master::startStopReconfig(const std::vector<int>& v, std::vector<DaemonProcess*>& stopped) {
    static const char* fn = TQ_FUNC;
    int rc = 1;
    std::lock_guard<std::mutex> g(daemonListLock_);
    for (int k = 0; k < TQ_DAEMON_SLOTS; ++k) {
        const bool want = k < static_cast<int>(v.size()) && v[k];
        DaemonProcess*& slot = daemons_[k];
        if (!slot && want) {
            DaemonProcess* d = DaemonProcess::allocateDaemonProcess(k, this);
            d->get_ref(fn);
            int r = d->validate();
            if (r < 1) {
                d->rel_ref(fn);
                if (rc == 1) rc = r;
                continue;
            }
            // The reference taken above now belongs to the slot; it is given up by whoever later
            // empties the slot.
            slot = d;
            d->startDaemonThread();
        } else if (slot && want) {
            // A running daemon whose new configuration fails is neither reconfigured nor stopped:
            // it keeps its slot, and the failure shows only in rc.
            int r = slot->validate();
            if (r == 1)
                slot->reconfigDaemon();
            else if (rc == 1)
                rc = r;
        } else if (slot && !want) {
            slot->terminateDaemon();
            stopped.push_back(slot);
            slot = nullptr;
        }
    }
    return rc;
}

int Master::moveDaemons() {
    std::vector<DaemonProcess*> stopped;
    int rc = 1;
    {
        std::lock_guard<std::mutex> g(shuttingLock_);
        if (stopping_) return 1;
    }
    std::vector<int> v;
    runnableDaemons(v);
    rc = startStopReconfig(v, stopped);
    // A single daemon that fails its validation brings the whole master down. The daemons stopped
    // in this pass are still waited for and released below.
    if (rc < 1) {
        dprintfx(D_ALWAYS, "Talvoren will be terminated.\n");
        sigShutdown(1);
    }
    for (DaemonProcess* d : stopped) {
        d->waitEnd();
        d->rel_ref(TQ_FUNC);
    }
    return rc;
}

void Master::terminateDaemons() {
    static const char* fn = TQ_FUNC;
    std::vector<DaemonProcess*> list;
    {
        std::lock_guard<std::mutex> g(daemonListLock_);
        for (DaemonProcess*& d : daemons_) {
            if (!d) continue;
            // All daemons are told to end before the first wait, so they wind down side by side.
            // The waits come after the lock is released, so that daemonIn and others are not held
            // up by a slow daemon.
            d->terminateDaemon();
            list.push_back(d);
            d = nullptr;
        }
    }
    // Each daemon has its grace after SIGTERM; one that does not end in it
    // is killed, so that no daemon outlives its master.
    const int grace = shutdownGraceMs_.load();
    for (DaemonProcess* d : list) {
        if (!d->waitEnd(grace)) {
            d->killDaemon();
            // This wait is bounded as well, at 10 s, so a process that stays around after the kill
            // cannot hold up the shutdown for good.
            d->waitEnd(10000);
        }
        d->rel_ref(fn);
    }
}

void Master::decrementRestartCounts() {
    std::lock_guard<std::mutex> g(daemonListLock_);
    for (DaemonProcess* d : daemons_)
        if (d) d->decrementRestartCount();
}

// Answers null for a kind out of range or an empty slot. Otherwise the caller owns one reference
// and must release it; it is taken under the lock, as moveDaemons could else empty the slot and
// drop the last one in between.
DaemonProcess* Master::daemonIn(int kind) {
    if (kind < 0 || kind >= TQ_DAEMON_SLOTS) return nullptr;
    std::lock_guard<std::mutex> g(daemonListLock_);
    DaemonProcess* d = daemons_[kind];
    if (d) d->get_ref(TQ_FUNC);
    return d;
}

std::string Master::hostCommDirectory() { return commDirectory().c_str(); }

int Master::hostRestartBudget() { return params().restartsPerHour; }

MasterDaemonConfig Master::hostDaemonConfig(int kind) {
    if (kind < 0 || kind > TQ_DAEMON_STARTER) return {};
    std::lock_guard<std::mutex> g(paramsLock_);
    return params_.daemons[kind];
}
