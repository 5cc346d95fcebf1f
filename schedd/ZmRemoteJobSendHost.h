// The daemon's side of the jobs this schedd sends to other clusters
// (schedd/multicluster/RemoteJobSend.h).
#pragma once

#include <memory>

class ClusterMetricHost;
class RemoteJobQueueHost;
class RemoteJobSendHost;
class ZmDaemon;

// Both hosts of one daemon; the sender's is wired at construction and taken
// back at destruction.
class ZmRemoteJobSending {
public:
    explicit ZmRemoteJobSending(ZmDaemon& d);
    ~ZmRemoteJobSending();
    RemoteJobQueueHost& queueHost();
    // The cluster metric's thread and what it asks of the daemon.
    ClusterMetricHost& metricHost();
    // The jobs for other clusters that the read-back found under way.
    void resumeTransfers(ZmDaemon& d);

private:
    std::unique_ptr<RemoteJobSendHost> send_;
    std::unique_ptr<RemoteJobQueueHost> queue_;
    std::unique_ptr<ClusterMetricHost> metric_;
};
