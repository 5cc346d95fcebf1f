// The daemon's side of the jobs this schedd sends to other clusters
// (schedd/multicluster/RemoteJobSend.h).
#pragma once

#include <memory>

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

private:
    std::unique_ptr<RemoteJobSendHost> send_;
    std::unique_ptr<RemoteJobQueueHost> queue_;
};
