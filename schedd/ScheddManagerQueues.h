// The schedd's own queues to the central managers: the job-update queue to
// this cluster's negotiator (job updates travel on it, apart from the
// library's negotiator queue) and one queue per configured remote cluster,
// to that cluster's first central manager.  The daemon owns one and
// follows the configuration with it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "schedd/ScheddParams.h"

class MachineQueue;
class OutboundTransAction;

class ScheddManagerQueues {
public:
    ScheddManagerQueues() = default;
    ScheddManagerQueues(const ScheddManagerQueues&) = delete;
    ScheddManagerQueues& operator=(const ScheddManagerQueues&) = delete;

    // The queues the parameters ask for: the job-update queue follows the
    // central manager `cm`; a remote cluster that is gone or whose central
    // manager changed loses its queue, a new one gets one.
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
    // Runs `act` on the queue of the remote cluster `cluster`, under the
    // remote queues' lock; nothing for a cluster without one.
    void withRemote(const std::string& cluster, const std::function<void(MachineQueue&)>& act);
    bool remoteDrained(const std::string& cluster) const;
    // Stops every queue (the shut-down).
    void shutdown();
    // Gives back every queue's reference (`caller` for the traces).
    void release(const char* caller);

private:
    MachineQueue* jobUpdates_ = nullptr; // one reference held
    // By cluster name, one reference each, under remoteLock_.
    std::map<std::string, MachineQueue*> remote_;
    mutable std::mutex remoteLock_;
};
