// The schedd's own queue to this cluster's central manager: the job-update
// queue to the negotiator (job updates travel on it, apart from the
// library's negotiator queue).  The daemon owns one and follows the
// configuration with it.  The queues to other clusters' central managers
// and schedds are the multi-cluster objects' (multicluster/ScheddMCluster.h).
#pragma once

#include <string>

#include "schedd/ScheddParams.h"

class MachineQueue;
class OutboundTransAction;

class ScheddManagerQueues {
public:
    // How long the job-update queue keeps its connection for the next notice.
    static constexpr int kJobUpdateLingerMs = 500;

    ScheddManagerQueues() = default;
    ScheddManagerQueues(const ScheddManagerQueues&) = delete;
    ScheddManagerQueues& operator=(const ScheddManagerQueues&) = delete;

    // The job-update queue follows the central manager `cm`.
    void configure(const ScheddParams& params, const std::string& cm);
    // Queues `tx` on the job-update queue, which owns it in every case:
    // 1 when queued, 0 without a central manager (the request is dropped).
    int queueJobUpdate(OutboundTransAction* tx);
    // Null without a central manager.
    MachineQueue* jobUpdateQueue() const { return jobUpdates_; }
    // The job-update queue held and lifted (nothing without one); the lift
    // answers whether there was one.
    void drainJobUpdates();
    bool unblockJobUpdates();
    // Stops every queue (the shut-down).
    void shutdown();
    // Gives back every queue's reference (`caller` for the traces).
    void release(const char* caller);

private:
    MachineQueue* jobUpdates_ = nullptr; // one reference held
};
