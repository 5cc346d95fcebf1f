/*
 * Holds the process-wide directory of clusters and answers which schedds belong to which one.
 * configure() replaces the content under the directory's mutex. The list look-ups copy the wanted
 * entry under that mutex, release it, and only then turn host names into machine records, because
 * Machine::get_machine may wait for a name lookup. amI() does its comparison while holding the
 * mutex.
 */
#include "tqrapi/machine/ClusterSchedds.h"

#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/TqMachine.h"

namespace {

// `lock` guards both members. Pointers from entryOf() and references from hostsOf() point into
// them, so they are good only while the lock is held or when taken from a copy.
struct Directory {
    std::mutex lock;
    TqClusterSchedds local;
    std::vector<TqClusterSchedds> remote;
};

Directory& directory() {
    // Built on first use, which C++ makes safe between threads and independent of the order of
    // static initialisation.
    static Directory d;
    return d;
}

bool named(const std::vector<std::string>& hosts, const char* host) {
    // Without this check a missing host name would be compared as an empty one.
    if (!host || !*host) return false;
    for (const std::string& h : hosts)
        if (Machine::nameCompare(h.c_str(), host) == 0) return true;
    return false;
}

enum class Kind { All, Inbound, Outbound };

const std::vector<std::string>& hostsOf(const TqClusterSchedds& c, Kind k) {
    switch (k) {
        case Kind::Inbound: return c.inbound;
        case Kind::Outbound: return c.outbound;
        default: return c.schedds;
    }
}

// The machine records of `hosts`, appended to `out`.
int machinesOf(const std::vector<std::string>& hosts, const std::string& cluster, const char* kind,
               SimpleVector<TqMachine*>& out, string& error) {
    if (hosts.empty()) {
        error = string(("No " + std::string(kind) + " is configured for cluster " + cluster + ".").c_str());
        return TQ_CL_NONE_LISTED;
    }
    int found = 0;
    for (const std::string& h : hosts) {
        // The cast gives null both when there is no record and when the registry's allocator made
        // a plain Machine; such hosts are skipped.
        auto* m = dynamic_cast<TqMachine*>(Machine::get_machine(h.c_str()));
        if (!m) continue;
        // Writing at the index equal to the size makes the vector grow, so earlier entries of the
        // caller stay in place.
        out[out.size()] = m;
        ++found;
    }
    // One usable record is enough for success; the hosts that were skipped are not reported.
    if (found) return TQ_CL_FOUND;
    error = string(
        ("No machine record could be made for the " + std::string(kind) + "s of cluster " + cluster + ".").c_str());
    return TQ_CL_NO_MACHINE;
}

// The entry of `name` in the directory (the caller holds its lock).
const TqClusterSchedds* entryOf(const Directory& d, const std::string& name) {
    // An unconfigured local cluster has an empty name, so an empty request would otherwise match
    // it.
    if (name.empty()) return nullptr;
    if (d.local.name == name) return &d.local;
    for (const TqClusterSchedds& c : d.remote)
        if (c.name == name) return &c;
    return nullptr;
}

int lookupList(const string& clusterText, bool localSide, Kind k, const char* kind, SimpleVector<TqMachine*>& out,
               string& error) {
    const std::string cluster = clusterText.c_str();
    TqClusterSchedds c;
    {
        Directory& d = directory();
        std::lock_guard<std::mutex> g(d.lock);
        // Asked first, so that a process without a setup gets its own answer instead of "not
        // configured" for the name.
        if (d.local.name.empty()) {
            error = "This cluster takes part in no multi-cluster setup.";
            return TQ_CL_NO_SETUP;
        }
        // The named cluster must be known even when the local list is wanted. Asking cluster A for
        // the way to B gives A's outbound schedds, but only if B is configured.
        const TqClusterSchedds* e = entryOf(d, cluster);
        if (!e) {
            error = string(("Cluster " + cluster + " is not configured.").c_str());
            return TQ_CL_NO_CLUSTER;
        }
        // A copy, because configure() may replace the directory as soon as the lock is released.
        c = localSide ? d.local : *e;
    }
    return machinesOf(hostsOf(c, k), cluster, kind, out, error);
}

// This machine in the local cluster's list of the kind, for a configured
// cluster.
int amI(const char* self, const char* cluster, Kind k) {
    Directory& d = directory();
    std::lock_guard<std::mutex> g(d.lock);
    // The null check has to come before entryOf(), which makes a std::string of the name.
    if (d.local.name.empty() || !cluster || !entryOf(d, cluster)) return 0;
    // The local cluster's list is searched, not that of the cluster named; the name only has to be
    // configured.
    return named(hostsOf(d.local, k), self) ? 1 : 0;
}

} // namespace

namespace {
// An unset inbound or outbound list is every schedd of the cluster.
TqClusterSchedds withDefaults(TqClusterSchedds c) {
    // With schedds a and b, no inbound list and outbound b, the result is inbound a and b,
    // outbound b. If the schedds are empty as well, the lists stay empty and a look-up answers
    // TQ_CL_NONE_LISTED.
    if (c.inbound.empty()) c.inbound = c.schedds;
    if (c.outbound.empty()) c.outbound = c.schedds;
    return c;
}
} // namespace

void TqClusterSchedds::configure(const TqClusterSchedds& local, const std::vector<TqClusterSchedds>& remote) {
    Directory& d = directory();
    // Held over the whole replacement, so a reader sees either the old directory or the new one,
    // not a mixture.
    std::lock_guard<std::mutex> g(d.lock);
    d.local = withDefaults(local);
    d.remote.clear();
    for (const TqClusterSchedds& c : remote) d.remote.push_back(withDefaults(c));
}

// Leaves the local name empty, which the list look-ups answer with TQ_CL_NO_SETUP.
void TqClusterSchedds::clear() { configure(TqClusterSchedds(), {}); }

bool TqClusterSchedds::lookup(const std::string& name, TqClusterSchedds* out) {
    Directory& d = directory();
    std::lock_guard<std::mutex> g(d.lock);
    const TqClusterSchedds* e = entryOf(d, name);
    // `out` may be null when only the existence matters, and it is left untouched when nothing is
    // found.
    if (e && out) *out = *e;
    return e != nullptr;
}

std::string TqClusterSchedds::localName() {
    Directory& d = directory();
    std::lock_guard<std::mutex> g(d.lock);
    return d.local.name;
}

int getRemoteInboundScheddList(const string& cluster, SimpleVector<TqMachine*>& out, string& error) {
    return lookupList(cluster, false, Kind::Inbound, "inbound schedd", out, error);
}

int getLocalOutboundScheddList(const string& cluster, SimpleVector<TqMachine*>& out, string& error) {
    return lookupList(cluster, true, Kind::Outbound, "outbound schedd", out, error);
}

int getRemoteScheddList(const string& cluster, SimpleVector<TqMachine*>& out, string& error) {
    return lookupList(cluster, false, Kind::All, "schedd", out, error);
}

int TqMachine::amIInboundMachine(const char* cluster) const { return amI(name().c_str(), cluster, Kind::Inbound); }

int TqMachine::amIOutboundMachine(const char* cluster) const { return amI(name().c_str(), cluster, Kind::Outbound); }
