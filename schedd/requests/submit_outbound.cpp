/*
 * Carries one submitted job to the central manager and decides after a failure whether to try
 * again. The constructor takes a reference on the job and on its record, where given, and the
 * destructor gives them back, so both stay alive for as long as the request does. The exchange
 * sets status 1 only at its very end; each earlier return sets status 0. The retry count is kept
 * in the request itself, so it spans the attempts.
 */
#include "schedd/requests/submit_outbound.h"

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/host.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

// ---- the notice to the central manager ------------------------------------------------

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(ZmJob* job, ScheddJob* record)
    : ScheddManagerRequest(7, TQ_SOCK_STREAM), job_(job), record_(record) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
    if (job_) job_->get_ref("JobArrivedOutboundTransaction");
    if (record_) {
        int n = record_->get_ref("JobArrivedOutboundTransaction");
        dprintfx(D_LOCK, "%s: Job %s, jobRef count incremented to %d.\n", "JobArrivedOutboundTransaction",
                 job_ ? job_->id().c_str() : "", n);
    }
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
    if (record_) record_->rel_ref("JobArrivedOutboundTransaction");
    if (job_) job_->rel_ref("JobArrivedOutboundTransaction");
}

void JobArrivedOutboundTransaction::do_command() {
    TqStream* s = stream();
    const char* id = job_ ? job_->id().c_str() : "";
    dprintfx(D_PROGRESS | D_TRANSNAME, "JOB_NEW: Job %s queued to CM.\n", id);
    if (!s || !job_) {
        setStatus(0);
        return;
    }
    s->encode();
    s->setRouteFlag(routeFlag());
    Element* e = job_;
    if (!tq_route_item(*s, e)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", id);
        setStatus(0);
        return;
    }
    if (!scheddSendEndingInteger(*s)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", id);
        setStatus(0);
        return;
    }
    // The stream was encoding until here; it must be turned to decoding before the acknowledgement
    // can be read.
    tqwire::decode(*s);
    int ack = 0;
    // The value of the acknowledgement is not looked at: reading it and the end of its record is
    // what counts as success.
    if (!tqwire::routeInt(*s, ack) || !tqwire::skipRecord(*s)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n",
                 id);
        setStatus(0);
        return;
    }
    // Only the first step's flags are tested. A job without steps, or whose first step has no
    // StepVars, skips the cleanup and still succeeds.
    UiList<Step>::cursor_t cur = nullptr;
    Step* st = job_->getFirstJobStep(cur);
    StepVars* v = st ? st->stepVarsIfAny() : nullptr;
    // The distributing copy of a scale-across job keeps no spool data.
    if (v && (v->flags & 0x2000)) {
        dprintfx(D_DAEMON, "SA: Clean spool data for distributing SA job %s .\n", id);
        // This comes after the acknowledgement, so a failed exchange that is tried again has not
        // touched the spool.
        if (ScheddCommandHost* host = scheddHost<ScheddCommandHost>(*this)) host->clearSpoolDirectory(job_, 1);
    }
    setStatus(1);
}

// Counts before comparing: calls 1 to 5 answer RETRY, and the sixth finds attempts_ at 6 and gives
// up. The kind of failure passed in plays no part.
int JobArrivedOutboundTransaction::reInit(int) {
    ++attempts_;
    if (attempts_ <= ATTEMPT_LIMIT) return RETRY;
    const char* id = job_ ? job_->id().c_str() : "";
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Job %s tried to send to central manager %d times. Giving up.\n",
             "virtual int JobArrivedOutboundTransaction::reInit(int)", id, attempts_);
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Queuing ResetCMOutboundTransaction to central manager.\n",
             "virtual int JobArrivedOutboundTransaction::reInit(int)");
    if (resetCM) resetCM();
    return GIVE_UP;
}
