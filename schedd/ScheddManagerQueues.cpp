/*
 * Keeps one counted reference to the queue that carries job updates to the central manager's
 * negotiator port. configure makes, keeps or replaces that queue, queueJobUpdate hands requests to
 * it, and the other methods do nothing when the pointer is null. No lock is taken here around the
 * pointer.
 */
#include "schedd/ScheddManagerQueues.h"

#include "tqrapi/log/dprintf.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

void ScheddManagerQueues::configure(const ScheddParams& params, const std::string& cm) {
    // A queue with unchanged host and port is kept, along with its waiting requests. A change of
    // port from 9614 to 9700 replaces it, and an empty `cm` drops it without a successor.
    if (jobUpdates_ && (jobUpdates_->host() != cm || jobUpdates_->port() != params.negotiatorPort)) {
        jobUpdates_->rel_ref(TQ_FUNC);
        jobUpdates_ = nullptr;
    }
    if (!jobUpdates_ && !cm.empty()) {
        jobUpdates_ = new MachineQueue(cm.c_str(), params.negotiatorPort, TQ_SOCK_STREAM);
        jobUpdates_->setQueueParameters(10000, 1000, 30000, params.managerReadTimeoutMs);
        // A job's notices (7, 9, 10 ...) come a few milliseconds apart: the
        // connection waits a while for the next one instead of a new
        // connection and challenge for each.
        jobUpdates_->setLinger(kJobUpdateLingerMs);
    }
}

int ScheddManagerQueues::queueJobUpdate(OutboundTransAction* tx) {
    if (!tx) return 0;
    if (!jobUpdates_) {
        dprintfx(D_ALWAYS | D_CATALOG, 28, 66,
                 "%1$s: 7288-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to central manager.\n",
                 scheddProgramName(), tx->command());
        dprintfx(D_ALWAYS | D_CATALOG, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
                 scheddProgramName());
        // Taking a reference and giving it back destroys a request that nobody else holds, so the
        // caller must not touch `tx` after a 0.
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 0;
    }
    // Kinds the request set itself are kept; only when both are 0 are they filled in.
    if (tx->senderKind() == 0 && tx->receiverKind() == 0) tx->setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
    if (!jobUpdates_->enQueue(tx)) {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 0;
    }
    return 1;
}

void ScheddManagerQueues::drainJobUpdates() {
    if (jobUpdates_) jobUpdates_->drain();
}

bool ScheddManagerQueues::unblockJobUpdates() {
    if (!jobUpdates_) return false;
    jobUpdates_->unBlockQueue();
    return true;
}

void ScheddManagerQueues::shutdown() {
    if (jobUpdates_) jobUpdates_->shutdown();
}

void ScheddManagerQueues::release(const char* caller) {
    if (jobUpdates_) {
        // Logged before the release, since the queue may be gone after it; hence the count minus
        // one.
        dprintfx(D_LOCK, "%s: Machine Queue %s reference count decremented to %d\n", caller,
                 jobUpdates_->identity().c_str(), jobUpdates_->display_ref() - 1);
        jobUpdates_->rel_ref(caller);
        jobUpdates_ = nullptr;
    }
}
