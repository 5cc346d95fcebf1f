/*
 * Passes one checkpoint update on as a single routed record. The attempt counts as successful once
 * the record is ended, since no answer is read. The reference taken in the constructor lasts until
 * the destructor, so the update stays valid through all retries and for the log lines.
 */
#include "schedd/steps/outbound/CkptUpdateRequest.h"

#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/TransWire.h"

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* u, int receiverKind)
    : OutboundTransAction(93, TQ_SOCK_STREAM), u_(u) {
    setKinds(TQ_KIND_SCHEDD, receiverKind);
    if (u_) u_->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
    if (u_) u_->rel_ref("CkptUpdateOutboundTransaction");
}

void CkptUpdateOutboundTransaction::do_command() {
    TqStream* s = stream();
    if (!s || !u_) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    Element* e = u_;
    if (!tq_route_item(*s, e) || !tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "CKPT_UPDATE: Step %s cannot send the checkpoint update (%s).\n", u_->stepId.c_str(),
                 u_->eventName());
        setStatus(0);
        return;
    }
    setStatus(1);
}

int CkptUpdateOutboundTransaction::reInit(int) {
    // The limit counts attempts, not retries: with 3, the first two failures give 1 and 2 and are
    // retried, and the third gives up.
    if (++attempts_ < kAttemptLimit) return RETRY;
    dprintfx(D_ALWAYS, "CKPT_UPDATE: Step %s: the checkpoint update (%s) was tried %d times. Giving up.\n",
             u_ ? u_->stepId.c_str() : "", u_ ? u_->eventName() : "", attempts_);
    return GIVE_UP;
}
