// A checkpoint update (CkptUpdate, 93) that the schedd passes on: to the
// requester that waits on its host and port (receiver kind API), or to the
// central manager.  The update travels as one routed record; nothing is
// read back.  The request holds a reference on the update; 3 attempts.
#pragma once

#include "tqrapi/trans/TransAction.h"

class CkptUpdateData;

class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kAttemptLimit = 3;
    CkptUpdateOutboundTransaction(CkptUpdateData* u, int receiverKind);
    ~CkptUpdateOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;

private:
    CkptUpdateData* u_;
    int attempts_ = 0;
};
