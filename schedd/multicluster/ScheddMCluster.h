// The schedd's multi-cluster objects and their queues.
//
// Each cluster of a multi-cluster setup is one ScheddMCluster: the local
// cluster (named by the mcluster stanza with LOCAL = true) and every
// configured remote cluster (a cluster stanza other than the local one with
// a central_manager_list).  A remote cluster's object owns the queue to its
// first central manager at the negotiator port (queueCM); the local one has
// none (the local central manager has the daemon's own queues).
//
// Requests to another cluster's schedd go on that schedd's multi-cluster
// queue: one queue per schedd host, to its SSL port, over TLS with this
// cluster's certificate (the receiver takes requests between clusters only
// there).  The set owns those queues too.
//
// Every queueing call takes the request over in every case: it answers 1
// when the request was queued and 0 when it was dropped (no such cluster or
// host, the queue stopped), the request then released.
//
// Locks: the set's own lock guards its tables only and is never held while
// a request is handed to a queue's enqueued() or a queue is stopped.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigStanzas.h"
#include "schedd/ScheddParams.h"

class Machine;
class MachineQueue;
class OutboundTransAction;
class SslSecurity;

class ScheddMCluster : public TqMCluster {
public:
    ScheddMCluster(const std::string& name, bool local);
    ~ScheddMCluster() override;
    const char* type_name() const override { return "ScheddMCluster"; }

    const std::string& clusterName() const { return clusterName_; }
    bool isLocalCluster() const { return local_; }
    // The central managers and schedds the configuration names for it.
    const std::vector<std::string>& centralManagers() const { return cms_; }
    const std::vector<std::string>& schedds() const { return schedds_; }

    // To the cluster's central manager; the request is the queue's (see the
    // file's comment).  A request without kinds gets schedd to central
    // manager.
    int queueCM(OutboundTransAction* tx) override;
    // On the local cluster's object: contact with `remote`'s central
    // manager; the cluster is marked contacted (kContacted) and its queue,
    // if held, goes on.  Nothing for the local cluster itself.
    void requestRemoteCMContact(TqMCluster* remote) override;
    // Null for the local cluster and before configure.
    MachineQueue* cmQueue() const;
    void drainCM();
    void unblockCM();
    bool cmDrained() const;

private:
    friend class ScheddMClusterSet;
    // Follows the configuration: a queue to `cm` at `port` (a changed host
    // or port gets a new queue; an empty host none).
    void configureCM(const std::string& cm, int port, int readTimeoutMs);
    void stopCM();

    std::string clusterName_;
    bool local_;
    std::vector<std::string> cms_, schedds_;
    mutable std::mutex cmLock_;
    MachineQueue* cm_ = nullptr; // one reference held
};

class ScheddMClusterSet {
public:
    ScheddMClusterSet() = default;
    ~ScheddMClusterSet();
    ScheddMClusterSet(const ScheddMClusterSet&) = delete;
    ScheddMClusterSet& operator=(const ScheddMClusterSet&) = delete;

    // The objects the parameters ask for: a remote cluster that is gone
    // loses its object (its queue stopped, its waiting requests handed
    // back), a new one gets one, a kept one follows its central manager.
    // `localName` is the local multi-cluster name (empty: none); `ssl` the
    // schedd's security environment for the schedd queues (null: they
    // cannot connect).  Fills the library's cluster directory
    // (ClusterSchedds.h) with what the lookups need.
    void configure(const ScheddParams& params, const std::string& localName, SslSecurity* ssl);

    // With one reference for the caller; null when none.
    ScheddMCluster* local();
    ScheddMCluster* find(const std::string& name);
    // The remote cluster whose central manager `host` is.
    ScheddMCluster* ofManager(const char* host);
    // The local multi-cluster name; empty when there is none.
    std::string localName() const;
    std::vector<std::string> remoteNames() const;

    // To the central manager of cluster `name` (the request is the queue's).
    int queueCM(const std::string& name, OutboundTransAction* tx);

    // Where a step's report for cluster `name` goes: the local cluster is
    // always up for itself, and its central manager hears of the step
    // through the schedd's local report (it takes the cluster codes only
    // from other clusters' schedds); a remote cluster's while it is up.
    enum class ReportRoute { Local, Remote, Down, Unknown };
    ReportRoute reportRoute(const std::string& name);

    // The multi-cluster queue of a schedd host: its SSL port (the SSL port
    // configured for this cluster, the schedds of a setup sharing it), made
    // on first use; the set keeps it.  Null for a null machine, without a
    // port or after the shut-down.
    MachineQueue* scheddQueue(Machine* m);
    // Hands the request to that queue (the request is the queue's).  A
    // request without kinds gets schedd to schedd.
    int queueToSchedd(Machine* m, OutboundTransAction* tx);

    // Contact with the central manager of every remote cluster.
    void requestRemoteCMContacts();

    // Stops every queue (the shut-down); waiting requests go back.
    void shutdown();
    // Gives every object and queue back (`caller` for the traces).
    void release(const char* caller);

private:
    // The schedd's queue with a reference for the caller.
    MachineQueue* heldScheddQueue(Machine* m);

    mutable std::mutex lock_;
    std::map<std::string, ScheddMCluster*> clusters_; // one reference each
    ScheddMCluster* local_ = nullptr;                 // one reference
    std::map<std::string, MachineQueue*> schedds_;    // by canonical host name, one reference each
    SslSecurity* ssl_ = nullptr;
    int sslPort_ = 0;
    int readTimeoutMs_ = 30000;
    bool stopped_ = false;
};
