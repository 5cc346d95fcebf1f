// The submission family's outbound request: the new-job notice to the
// central manager's negotiator (JobArrived, 7), sent once a submitted job
// is taken.  Its inbound side is submit.h.
#pragma once

#include "schedd/ScheddOutbound.h"

class ScheddJob;
class TqStream;
class ZmJob;

// The new-job notice to the central manager's negotiator: the job under the
// request's route word, the ending integer, then one int acknowledgement.
// Tried five more times after a failure; then a ScheddReset (resetCM of
// the base) makes the central manager fetch every job again.
class JobArrivedOutboundTransaction : public ScheddManagerRequest {
public:
    static constexpr int ATTEMPT_LIMIT = 5;
    JobArrivedOutboundTransaction(ZmJob* job, ScheddJob* record);
    ~JobArrivedOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;
    int attempts() const { return attempts_; }

private:
    ZmJob* job_;
    ScheddJob* record_;
    int attempts_ = 0;
};
