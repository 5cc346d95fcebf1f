// The step's state to the application interface process of an API job:
// PqeEvent (29) to the port on which that process listens on the job's
// submitting host.  The request carries the job id, the step id and the
// step itself, and reads one integer back (not looked at).  It holds a
// reference on the step's job record besides its step reference; it is
// sent at most three times (2 retries), then given up.
#pragma once

#include "schedd/steps/outbound/StepRequests.h"

class ScheddJob;

class PqeEventOutboundTransaction : public OutboundStepTransAction {
public:
    static constexpr int kRetryLimit = 2;
    explicit PqeEventOutboundTransaction(ScheddStep* step);
    ~PqeEventOutboundTransaction() override;
    void enqueued(MachineQueue* queue) override;
    void do_command() override;
    int reInit(int) override;

protected:
    // The notice of a step that allocates no machines carries the library's
    // default kinds.
    PqeEventOutboundTransaction(ScheddStep* step, bool apiKinds);
    ScheddJob* jobRecord() const { return job_; }
    // The host of the queue that took the request ("" before).
    const std::string& queueHost() const { return queueHost_; }

private:
    std::string queueHost_;
    // The submitting host and the API port for the log lines ("unknown" and
    // -1 when the step or its job is gone).
    std::string host() const;
    int port() const;
    ScheddJob* job_ = nullptr;
};

// The same notice for a step that allocates no machines (tellISS).  When
// it goes, however it ends, and its queue's machine is one of the step's,
// the job's last application notice is marked, the job's heartbeat
// stopped and the step removed on that machine.
class APINotifyOutboundTransaction : public PqeEventOutboundTransaction {
public:
    explicit APINotifyOutboundTransaction(ScheddStep* step) : PqeEventOutboundTransaction(step, false) {}
    ~APINotifyOutboundTransaction() override;
};

// Queues the step's state to its job's API process (tellAPI).  The callers
// use it for the steps of API jobs only.  True when a queue took it.
bool scheddTellAPI(ScheddStep* ss);
// Queues the notice of a step that allocates no machines.
bool scheddTellISS(ScheddStep* ss);
