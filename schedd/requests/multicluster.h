// The requests between clusters: remote commands and jobs, moved and
// distributed jobs, scale-across steps, output files, mail and checkpoint
// updates relayed from another cluster's schedd.
//
// Lock needs: every class here runs under the global control lock and a shared hold
// of the configuration lock.
//
// Classes marked "not served yet" derive from ScheddPending: the request is
// logged, its record skipped and the connection closed.
//
// Every request that another cluster's schedd sends passes one admission
// check before anything of it is read: the sender is a schedd that the local
// configuration names for a remote cluster (schedd_list of its cluster
// stanza) and the request came on the SSL port, whose handshake checked the
// other cluster's certificate. The cluster key does not count (it proves only
// this cluster's daemons), and nothing the request claims (a cluster name in
// its record) decides who sent it.
#pragma once

#include "schedd/requests/movespool.h"
#include "schedd/requests/remote_queries.h"
#include "schedd/requests/table.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/stream/TqDatum.h"
#include "tqrapi/text/tqstring.h"

class Machine;
class ScheddJob;
class ScheddStep;
class TqMachine;
class ZmJob;

// The base of the requests from another cluster's schedd.
using MultiClusterInbound = ScheddInbound<ScheddSender::RemoteSchedd>;

// CopyOutputFilesInboundTx (58) and RemoteJobInboundTransaction (137):
// remote_jobs.h.  RemoteCmdInboundTransaction (135), RemoteReturnInboundTransaction
// (136) and ScheddRemoteCmdInboundTransaction (142): remote_cmds.h.
// QueryMClusterCmdInboundTransaction (141): remote_queries.h.  MoveJobInboundTransaction
// (143), RemoveMovedJobInboundTransaction (144) and
// RemoveDuplicateRemoteJobInboundTransaction (148): moved_jobs.h.

// The name of this schedd's machine, copied when a handler object is made
// (empty without one), and its record.
string mclusterLocalHostName();
Machine* mclusterLocalMachine();

// Not served yet.

// The requests of the scale-across central managers (108, 109, 152): from
// the local central manager or from the central manager of a configured
// remote cluster (on the SSL port); a central manager speaks for its own
// cluster only (ScaleAcross.h).  The cluster it speaks for is found from
// the proven peer, never from the request.
class ScaleAcrossCmInbound : public ScheddInbound<ScheddSender::CentralManager> {
public:
    using ScheddInbound::ScheddInbound;
    int commandFilter() override;
    // The remote cluster the peer is the central manager of; empty for the
    // local central manager.
    std::string peerCluster();
};

// SendJobMap (108): a scale-across step's job map and credential map in one
// cluster.  The buffers are the object's until the handler stores them
// with the step (it then sets the member to null); destruction frees what
// is left, the credential map first.
class SendJobMapInboundTransaction : public ScaleAcrossCmInbound {
public:
    using ScaleAcrossCmInbound::ScaleAcrossCmInbound;
    ~SendJobMapInboundTransaction() override;
    void do_command() override;
    datum* jobMap = nullptr;
    datum* credentialMap = nullptr;
    string cluster;
    string jobId;
    int fields[2] = {0, 0};
};

// Frees a received map buffer (its bytes and the buffer) and sets it to null.
void mclusterFreeMapBuffer(datum*& buffer);

// LocalResources (109): the machines one cluster gives a scale-across step.
class LocalResourcesInboundTransaction : public ScaleAcrossCmInbound {
public:
    using ScaleAcrossCmInbound::ScaleAcrossCmInbound;
    ~LocalResourcesInboundTransaction() override;
    // Machine elements (sub-type 6) met while the step is decoded go to the
    // list; every element is routed.
    int enableRoute(Element* e) override;
    void do_command() override;
    // The machines received (one reference each, given back at destruction).
    SimpleVector<TqMachine*> machines{0, 5};
};

// RefetchJobs (116): the clusters that are up again.
class RefetchJobsInboundTx : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

// ForwardRemoteJobCmd (138), ForwardMailCmd (149) and RemoteMailCmd (139):
// multicluster_relay.h.  RemoteReturnCmd (136): remote_cmds.h.

// ClearJobQueueKey (152): one key of the job queue file; no answer.
class ClearJobQueueKeyInboundTransaction : public ScaleAcrossCmInbound {
public:
    using ScaleAcrossCmInbound::ScaleAcrossCmInbound;
    void do_command() override;
};

// DistributeJob (173): the job goes to an inbound schedd of every listed
// cluster.
class DistributeJobInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
    string jobId;
    ScheddJob* scheddJob = nullptr;
    ScheddJob* otherJob = nullptr;
    Vector<string> clusters{0, 5};
};

// ClusterFailure (187): a cluster failed; its steps here are vacated.
class ClusterFailureInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

// Adds this family's rows to the command table's list.
void registerMultiClusterRequests(ScheddCommandRows& rows);
