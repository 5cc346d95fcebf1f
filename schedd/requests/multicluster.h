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
#include "schedd/requests/table.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqstring.h"

// The base of the requests from another cluster's schedd.
using MultiClusterInbound = ScheddInbound<ScheddSender::RemoteSchedd>;

// CopyOutputFilesInboundTx (58) and RemoteJobInboundTransaction (137):
// remote_jobs.h.

// Not served yet.

class SendJobMapInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
    int flags[2] = {0, 0};
    string cluster;
    string jobId;
    int tail[2] = {0, 0};
};

class LocalResourcesInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
    int fields[3] = {0, 0, 0};
};

class RefetchJobsInboundTx : public ScheddPending<InboundCmTransAction> {
public:
    using ScheddPending::ScheddPending;
};

class RemoteCmdInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
};

class RemoteReturnInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
};

class ForwardRemoteJobInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
};

class RemoteMailInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
};

class QueryMClusterCmdInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
};

class ScheddRemoteCmdInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
};

class MoveJobInboundTransaction : public ScheddPending<InboundCmTransAction> {
public:
    using ScheddPending::ScheddPending;
};

class RemoveMovedJobInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
};

class ScheddRemoteCkptUpdateInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
};

class RemoveDuplicateRemoteJobInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
};

class ForwardMailInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
};

class ClearJobQueueKeyInboundTransaction : public ScheddPending<MultiClusterInbound> {
public:
    using ScheddPending::ScheddPending;
};

class DistributeJobInboundTransaction : public ScheddPending<InboundCmTransAction> {
public:
    using ScheddPending::ScheddPending;
    string jobId;
    int fields[2] = {0, 0};
    Vector<string> clusters{0, 5};
};

class ClusterFailureInboundTransaction : public ScheddPending<InboundCmTransAction> {
public:
    using ScheddPending::ScheddPending;
};

// Adds this family's rows to the command table's list.
void registerMultiClusterRequests(ScheddCommandRows& rows);
