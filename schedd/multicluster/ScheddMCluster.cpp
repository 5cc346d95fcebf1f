/*
 * Keeps a counted record for the local cluster and each configured remote one, with a queue to a
 * remote cluster's central manager, and one TLS queue per schedd host contacted in other clusters.
 * Configuration compares new parameters with the held records under the set's lock and releases
 * what is no longer wanted after leaving it. Lookups hand out a record with a reference that the
 * caller gives back. A request passed to a queueing method is given up by the caller whatever the
 * result: the queue takes it or it is dropped here. Shutdown stops the queues and bars new ones
 * but leaves the records in place; release then empties the set.
 */
#include "schedd/multicluster/ScheddMCluster.h"

#include <unistd.h>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/security/SslFileDesc.h"
#include "tqrapi/security/SslSecurity.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransAction.h"

namespace {

// A request that cannot be queued goes back to nothing: the caller handed it
// over, so it is released here (a count of 0 deletes it).
void dropRequest(OutboundTransAction* tx) {
    if (!tx) return;
    // The pair is needed for a request nobody references yet: its count goes from 0 to 1 and back
    // to 0, which deletes it. One that a holder still references goes from 1 to 2 and back to 1
    // and survives.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
}

void defaultKinds(OutboundTransAction* tx, int receiver) {
    // Applies only while both kinds are unset, so a request whose maker set either of them keeps
    // its own.
    if (tx->senderKind() == 0 && tx->receiverKind() == 0) tx->setKinds(TQ_KIND_SCHEDD, receiver);
}

// The stream of a connection to another cluster's schedd: the TLS handshake
// with this cluster's certificate, the peer's checked against the authorized
// ones.
MachineQueue::Connector sslConnector(SslSecurity* ssl, const std::string& host) {
    // The host name is copied but the SSL environment is held as a plain pointer, which is why
    // configure discards the schedd queues when that pointer changes.
    return [ssl, host](int fd, std::string* why) -> TqStream* {
        if (!ssl || !ssl->ready()) {
            if (why) *why = "the SSL environment is not ready";
            ::close(fd);
            return nullptr;
        }
        auto* d = new SslFileDesc(fd, ssl, true);
        if (d->sslConnect() != 0) {
            if (why) *why = "the SSL handshake with " + host + " failed";
            delete d;
            return nullptr;
        }
        return SslFileDesc::makeStream(d, true);
    };
}

} // namespace

// ---- ScheddMCluster ----------------------------------------------------------------

ScheddMCluster::ScheddMCluster(const std::string& name, bool local) : clusterName_(name), local_(local) {
    ConfigStanza st;
    st.label = name;
    setFrom(st);
    // A remote cluster counts as up until its failure is reported.
    if (!local) set_cluster_up(1);
}

void ScheddMCluster::requestRemoteCMContact(TqMCluster* remote) {
    auto* r = dynamic_cast<ScheddMCluster*>(remote);
    // The cast gives null for a null argument or a record of another type. A cluster asks neither
    // itself nor the local cluster for contact.
    if (!r || r == this || r->isLocalCluster()) return;
    dprintfx(D_MULTICLUSTER, "(QELMOR) %s: Contact with the central manager of cluster %s requested.\n", TQ_FUNC,
             r->clusterName().c_str());
    r->setRuntimeFlags(kContacted, true);
    // Lets the queue try again now if it was blocked; without a queue this does nothing.
    r->unblockCM();
}

ScheddMCluster::~ScheddMCluster() { stopCM(); }

void ScheddMCluster::configureCM(const std::string& cm, int port, int readTimeoutMs) {
    MachineQueue* old = nullptr;
    {
        std::lock_guard<std::mutex> g(cmLock_);
        // An unchanged host and port keep the present queue, so a repeated configuration does not
        // disturb it. A change of port alone, say 9000 to 9001, replaces it.
        if (cm_ && cm_->host() == cm && cm_->port() == port) return;
        old = cm_;
        cm_ = nullptr;
        // An empty host or a port of 0 or less leaves the cluster without a queue, and queueCM
        // then drops what it is given.
        if (!cm.empty() && port > 0) {
            cm_ = new MachineQueue(cm.c_str(), port, TQ_SOCK_STREAM);
            cm_->setQueueParameters(10000, 1000, 30000, readTimeoutMs);
        }
    }
    // Released outside cmLock_, since this may be the last reference and the queue's destruction
    // should not run under the lock.
    if (old) old->rel_ref(TQ_FUNC);
}

void ScheddMCluster::stopCM() {
    MachineQueue* old;
    {
        std::lock_guard<std::mutex> g(cmLock_);
        old = cm_;
        cm_ = nullptr;
    }
    if (old) old->rel_ref(TQ_FUNC);
}

int ScheddMCluster::queueCM(OutboundTransAction* tx) {
    if (!tx) return 0;
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(cmLock_);
        q = cm_;
        // This reference keeps the queue alive after the lock is left, even if configureCM or
        // stopCM detaches it before enQueue runs.
        if (q) q->get_ref(TQ_FUNC);
    }
    if (!q) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: No central manager queue for cluster %s; transaction %d not sent.\n", TQ_FUNC,
                 clusterName_.c_str(), tx->command());
        dropRequest(tx);
        return 0;
    }
    defaultKinds(tx, TQ_KIND_CM);
    int ok = q->enQueue(tx);
    // A refused request was not taken over by the queue, so it must be released here.
    if (!ok) dropRequest(tx);
    q->rel_ref(TQ_FUNC);
    return ok;
}

MachineQueue* ScheddMCluster::cmQueue() const {
    std::lock_guard<std::mutex> g(cmLock_);
    return cm_;
}

void ScheddMCluster::drainCM() {
    std::lock_guard<std::mutex> g(cmLock_);
    if (cm_) cm_->drain();
}

void ScheddMCluster::unblockCM() {
    std::lock_guard<std::mutex> g(cmLock_);
    if (cm_) cm_->unBlockQueue();
}

bool ScheddMCluster::cmDrained() const {
    std::lock_guard<std::mutex> g(cmLock_);
    // A cluster without a queue answers false, not drained.
    return cm_ && cm_->drained();
}

// ---- ScheddMClusterSet -------------------------------------------------------------

ScheddMClusterSet::~ScheddMClusterSet() { release(TQ_FUNC); }

void ScheddMClusterSet::configure(const ScheddParams& params, const std::string& localName, SslSecurity* ssl) {
    std::vector<ScheddMCluster*> gone;
    std::vector<MachineQueue*> oldSchedds;
    TqClusterSchedds local;
    std::vector<TqClusterSchedds> remote;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stopped_) return;
        // Must be computed before the next lines overwrite the old values it compares with.
        const bool sslChanged = ssl != ssl_ || params.sslPort != sslPort_;
        ssl_ = ssl;
        sslPort_ = params.sslPort;
        readTimeoutMs_ = params.managerReadTimeoutMs;

        // The local cluster.
        if (local_ && (localName.empty() || local_->clusterName() != localName)) {
            gone.push_back(local_);
            local_ = nullptr;
        }
        if (!local_ && !localName.empty()) {
            local_ = new ScheddMCluster(localName, true);
            // The set's own reference, given back by configure or release. A MachineQueue is
            // stored without this call because the reference it is made with serves as the set's.
            local_->get_ref(TQ_FUNC);
        }
        if (local_) {
            local_->schedds_ = params.scheddHosts;
            local.name = localName;
            local.schedds = params.scheddHosts;
            local.inbound = params.localInboundSchedds;
            local.outbound = params.localOutboundSchedds;
        }

        // The remote clusters.
        for (auto it = clusters_.begin(); it != clusters_.end();) {
            bool keep = false;
            for (const ScheddRemoteCluster& rc : params.remoteClusters) keep = keep || rc.name == it->first;
            if (keep) {
                ++it;
                continue;
            }
            gone.push_back(it->second);
            it = clusters_.erase(it);
        }
        for (const ScheddRemoteCluster& rc : params.remoteClusters) {
            // A new name yields a null entry here, which is filled at once while the lock is still
            // held.
            ScheddMCluster*& c = clusters_[rc.name];
            if (!c) {
                c = new ScheddMCluster(rc.name, false);
                c->get_ref(TQ_FUNC);
            }
            c->cms_ = rc.centralManagers;
            c->schedds_ = rc.schedds;
            // Only the first central manager gets a queue; the full list stays in the record,
            // where ofManager searches it.
            c->configureCM(rc.centralManagers.empty() ? std::string() : rc.centralManagers.front(),
                           params.negotiatorPort, params.managerReadTimeoutMs);
            TqClusterSchedds e;
            e.name = rc.name;
            e.schedds = rc.schedds;
            e.inbound = rc.inboundSchedds;
            e.outbound = rc.outboundSchedds;
            remote.push_back(std::move(e));
        }

        // Queues to schedds made with another security environment or port
        // go; new ones are made on first use.
        if (sslChanged) {
            for (auto& [host, q] : schedds_) oldSchedds.push_back(q);
            schedds_.clear();
        }
    }
    TqClusterSchedds::configure(local, remote);
    for (ScheddMCluster* c : gone) {
        // The queue is stopped explicitly because someone may still hold a reference to the
        // record, which would otherwise keep the queue with it.
        c->stopCM();
        c->rel_ref(TQ_FUNC);
    }
    for (MachineQueue* q : oldSchedds) q->rel_ref(TQ_FUNC);
}

ScheddMCluster* ScheddMClusterSet::local() {
    std::lock_guard<std::mutex> g(lock_);
    if (local_) local_->get_ref(TQ_FUNC);
    return local_;
}

ScheddMCluster* ScheddMClusterSet::find(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    if (local_ && local_->clusterName() == name) {
        local_->get_ref(TQ_FUNC);
        return local_;
    }
    auto it = clusters_.find(name);
    if (it == clusters_.end()) return nullptr;
    it->second->get_ref(TQ_FUNC);
    return it->second;
}

// Finds the remote cluster that lists this host among its central managers, not just as the first.
// The local cluster is not searched, so its own manager gives null.
ScheddMCluster* ScheddMClusterSet::ofManager(const char* host) {
    if (!host || !*host) return nullptr;
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [name, c] : clusters_)
        for (const std::string& cm : c->centralManagers())
            if (Machine::nameCompare(cm.c_str(), host) == 0) {
                c->get_ref(TQ_FUNC);
                return c;
            }
    return nullptr;
}

std::string ScheddMClusterSet::localName() const {
    std::lock_guard<std::mutex> g(lock_);
    return local_ ? local_->clusterName() : std::string();
}

void ScheddMClusterSet::requestRemoteCMContacts() {
    ScheddMCluster* l = local();
    if (!l) return;
    // Works on a copy of the names, so the set's lock is not held during the requests. A cluster
    // removed in the meantime is no longer found and is skipped.
    for (const std::string& n : remoteNames())
        if (ScheddMCluster* r = find(n)) {
            l->requestRemoteCMContact(r);
            r->rel_ref(TQ_FUNC);
        }
    l->rel_ref(TQ_FUNC);
}

std::vector<std::string> ScheddMClusterSet::remoteNames() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (auto& [name, c] : clusters_) out.push_back(name);
    return out;
}

int ScheddMClusterSet::queueCM(const std::string& name, OutboundTransAction* tx) {
    if (!tx) return 0;
    ScheddMCluster* c = find(name);
    if (!c) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Cluster %s is not configured; transaction %d not sent.\n", TQ_FUNC,
                 name.c_str(), tx->command());
        dropRequest(tx);
        return 0;
    }
    int ok = c->queueCM(tx);
    c->rel_ref(TQ_FUNC);
    return ok;
}

ScheddMClusterSet::ReportRoute ScheddMClusterSet::reportRoute(const std::string& name) {
    ScheddMCluster* c = find(name);
    if (!c) return ReportRoute::Unknown;
    // The up flag is consulted only for remote clusters; the local one is Local whatever its flags
    // say.
    const ReportRoute r = c->isLocalCluster()             ? ReportRoute::Local
                          : c->flagIsSet(TqMCluster::kUp) ? ReportRoute::Remote
                                                          : ReportRoute::Down;
    c->rel_ref(TQ_FUNC);
    return r;
}

MachineQueue* ScheddMClusterSet::scheddQueue(Machine* m) {
    MachineQueue* q = heldScheddQueue(m);
    if (q) q->rel_ref(TQ_FUNC); // the set keeps its own reference
    return q;
}

MachineQueue* ScheddMClusterSet::heldScheddQueue(Machine* m) {
    if (!m) return nullptr;
    std::lock_guard<std::mutex> g(lock_);
    if (stopped_ || sslPort_ <= 0) return nullptr;
    const std::string name = m->name().c_str();
    // The canonical name is the key, so different spellings of one host share a queue. The queue
    // itself connects to the name as first given.
    const std::string key = Machine::canonicalName(name.c_str());
    auto it = schedds_.find(key);
    MachineQueue* q;
    if (it != schedds_.end()) {
        q = it->second;
    } else {
        q = new MachineQueue(name.c_str(), sslPort_, TQ_SOCK_STREAM);
        q->setQueueParameters(10000, 1000, 30000, readTimeoutMs_);
        q->setConnector(sslConnector(ssl_, name));
        // The machine is looked up by name each time the version is asked for, so the queue does
        // not depend on the record passed in and sees later version changes. An unknown machine
        // counts as speaking the current protocol.
        q->setVersionSource([name] {
            Machine* r = Machine::find_machine(name.c_str(), 1);
            int v = r ? r->getLastKnownVersion() : TQ_PROTOCOL_CURRENT;
            if (r) r->rel_ref(TQ_FUNC);
            return v;
        });
        schedds_[key] = q;
    }
    // A second reference for the caller, beside the one the map keeps, so a configuration change
    // cannot destroy the queue while it is in use.
    q->get_ref(TQ_FUNC);
    return q;
}

int ScheddMClusterSet::queueToSchedd(Machine* m, OutboundTransAction* tx) {
    if (!tx) return 0;
    MachineQueue* q = heldScheddQueue(m);
    if (!q) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: No multi-cluster queue to the schedd on %s; transaction %d not sent.\n",
                 TQ_FUNC, m ? m->name().c_str() : "(no machine)", tx->command());
        dropRequest(tx);
        return 0;
    }
    defaultKinds(tx, TQ_KIND_SCHEDD);
    int ok = q->enQueue(tx);
    if (!ok) dropRequest(tx);
    q->rel_ref(TQ_FUNC);
    return ok;
}

void ScheddMClusterSet::shutdown() {
    std::vector<ScheddMCluster*> cs;
    std::vector<MachineQueue*> qs;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Set under the same lock as the copying below, so heldScheddQueue cannot add a queue that
        // this shutdown would miss.
        stopped_ = true;
        for (auto& [n, c] : clusters_) {
            c->get_ref(TQ_FUNC);
            cs.push_back(c);
        }
        for (auto& [h, q] : schedds_) {
            q->get_ref(TQ_FUNC);
            qs.push_back(q);
        }
    }
    // The queues are shut down from the copied lists without the set's lock, so lookups are not
    // held up meanwhile.
    for (ScheddMCluster* c : cs) {
        if (MachineQueue* q = c->cmQueue()) q->shutdown();
        c->rel_ref(TQ_FUNC);
    }
    for (MachineQueue* q : qs) {
        q->shutdown();
        q->rel_ref(TQ_FUNC);
    }
}

void ScheddMClusterSet::release(const char* caller) {
    std::map<std::string, ScheddMCluster*> cs;
    std::map<std::string, MachineQueue*> qs;
    ScheddMCluster* local;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Swapping leaves the set empty before anything is released, so concurrent lookups find
        // nothing and a second call, such as the destructor's, has no references left to give
        // back.
        cs.swap(clusters_);
        qs.swap(schedds_);
        local = local_;
        local_ = nullptr;
    }
    for (auto& [n, c] : cs) {
        c->stopCM();
        c->rel_ref(caller);
    }
    for (auto& [h, q] : qs) q->rel_ref(caller);
    if (local) local->rel_ref(caller);
    TqClusterSchedds::clear();
}
