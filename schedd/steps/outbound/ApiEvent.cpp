/*
 * Tells the process that listens on a job's API port about the state of one step. scheddTellAPI
 * and scheddTellISS build a request and pass it to queueNotice, which picks the machine and either
 * gives the request to its queue or destroys it. When the request runs, do_command writes both ids
 * and the step as one record, reads an integer back and sets the status; reInit decides whether a
 * failed attempt is repeated. The derived request does its further work in its destructor, so it
 * depends on the queue host saved by enqueued and on the job reference that the base destructor
 * releases later.
 */
#include "schedd/steps/outbound/ApiEvent.h"

#include "schedd/model/ScheddRecords.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"
#include "thread/IntervalTimer.h"

namespace {

const char* const kCtorTag = "PqeEventOutboundTransaction::PqeEventOutboundTransaction(ScheddStep*)";
const char* const kDtorTag = "virtual PqeEventOutboundTransaction::~PqeEventOutboundTransaction()";

// Goes through the step's own Job, not through the ScheddJob in ss->job. A null at any link gives
// null, so callers test the result alone.
Job* jobOf(ScheddStep* ss) { return ss && ss->step ? ss->step->job() : nullptr; }

} // namespace

PqeEventOutboundTransaction::PqeEventOutboundTransaction(ScheddStep* step) : PqeEventOutboundTransaction(step, true) {}

// The public constructor delegates here with true. With false, setKinds is not called and the
// kinds set by the base class stay. The reference taken on the job record is given back in the
// destructor.
PqeEventOutboundTransaction::PqeEventOutboundTransaction(ScheddStep* step, bool apiKinds)
    : OutboundStepTransAction(29, TQ_SOCK_STREAM, step) {
    retryLimit = kRetryLimit;
    if (apiKinds) setKinds(TQ_KIND_SCHEDD, TQ_KIND_API);
    if (step && step->job) {
        job_ = step->job;
        const int n = job_->get_ref(kCtorTag);
        dprintfx(D_LOCK, "%s: Job %s, jobRef count incremented to %d.\n", kCtorTag, job_->jobId().c_str(), n);
    }
}

PqeEventOutboundTransaction::~PqeEventOutboundTransaction() {
    if (!job_) return;
    // The id is copied first: the release may delete the job record, and the log lines below still
    // print the id.
    const std::string id = job_->jobId().c_str();
    const int n = job_->rel_ref(kDtorTag);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", kDtorTag, id.c_str(), n);
    else
        dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", kDtorTag, id.c_str(), n);
    job_ = nullptr;
}

void PqeEventOutboundTransaction::enqueued(MachineQueue* queue) {
    OutboundStepTransAction::enqueued(queue);
    // Kept as a string of its own, so that the derived destructor can compare it without going
    // back to the queue.
    if (queue) queueHost_ = queue->host();
}

std::string PqeEventOutboundTransaction::host() const {
    Job* j = jobOf(stepRecord());
    return j ? j->submitHost.c_str() : "unknown";
}

int PqeEventOutboundTransaction::port() const {
    Job* j = jobOf(stepRecord());
    return j ? j->apiPort : -1;
}

void PqeEventOutboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    ScheddStep* ss = stepRecord();
    Job* j = jobOf(ss);
    TqStream* s = stream();
    if (!j || !s) {
        setStatus(j ? 0 : 1); // nothing to tell: nothing to retry either
        return;
    }
    const std::string h = host();
    tqwire::encode(*s);
    string jobId = j->id();
    if (!s->route(jobId)) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", jobId.c_str(), h.c_str());
        setStatus(0);
        return;
    }
    string stepId = ss->id;
    if (!s->route(stepId)) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", stepId.c_str(), h.c_str());
        setStatus(0);
        return;
    }
    tqwire::setRouteWord(*s, routeFlag());
    // The shared hold covers just the encoding of the step, so that no holder of the exclusive
    // lock changes it halfway. It is released before the result is tested, which keeps the error
    // return from leaving the lock held, and before the wait for the answer.
    ss->ShareLock(fn);
    Element* e = ss->step;
    const int sent = tq_route_item(*s, e);
    ss->UnLock(fn);
    if (!sent) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", stepId.c_str(), h.c_str());
        setStatus(0);
        return;
    }
    if (!tqwire::endRecord(*s)) {
        setStatus(0);
        return;
    }
    dprintfx(D_PROGRESS, "API_EVENT: Sent step %s to API on %s successfully.\n", stepId.c_str(), h.c_str());
    tqwire::decode(*s);
    int answer = 0;
    // Success means that an integer and the rest of its record arrived. An answer of 0 and one of
    // 7 both give status 1.
    setStatus(tqwire::routeInt(*s, answer) && tqwire::skipRecord(*s) ? 1 : 0);
}

int PqeEventOutboundTransaction::reInit(int) {
    // The count rises before the test. With a limit of 2, failures one and two give 1 and 2 and
    // are retried; the third gives 3 and ends the notice.
    if (++attempts <= retryLimit) {
        dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n", stepIdText(),
                 host().c_str(), port());
        return RETRY;
    }
    dprintfx(D_ALWAYS, "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n",
             stepIdText(), host().c_str(), port());
    return GIVE_UP;
}

// Runs before the base destructor, while the job reference and the queue host are still held. If
// enqueued never stored a host, the destructor leaves here and the step is not removed.
APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
    ScheddStep* ss = stepRecord();
    if (!ss || queueHost().empty()) return;
    int index = -1;
    // Stops at the first machine whose name equals the queue's host; empty slots are skipped. A
    // host outside the step's list leaves index at -1, and then neither the timer nor the step is
    // touched.
    for (int i = 0; i < ss->machineCount() && index < 0; ++i)
        if (ss->machines[i] && queueHost() == ss->machines[i]->name.c_str()) index = i;
    if (index < 0) return;
    if (ScheddJob* j = jobRecord()) {
        // The mark is set first, then the timer is stopped and waited for, so that no heartbeat is
        // still running when the step is removed below.
        j->finalNotice.store(1);
        if (j->heartbeatTimer) {
            j->heartbeatTimer->update_interval(0);
            j->heartbeatTimer->wait_till_inactive();
        }
    }
    if (auto& remove = StepRequestHooks::get().forceRemove) remove(ss, index);
}

namespace {

// The notice to the port on which the job's process listens on the job's
// submitting host; the queue owns it once it took it.  The host and port
// come with the submitted job: the schedd connects only to a machine of
// its cluster, and never to a port the job could not have named.
bool queueNotice(ScheddStep* ss, PqeEventOutboundTransaction* tx, Machine*& m) {
    Job* j = jobOf(ss);
    // A port of 0 or 65536 leaves m null without a machine lookup; 1 and 65535 are the outermost
    // ports accepted.
    m = j && j->apiPort > 0 && j->apiPort <= 65535 ? Machine::get_machine(j->submitHost.c_str()) : nullptr;
    if (m && !m->isClusterMember()) m = nullptr;
    if (m && m->queueTransaction("API", j->apiPort, tx, TQ_SOCK_STREAM, 0)) return true;
    // No queue owns the request here. Taking one reference and giving it back brings the count to
    // zero, which destroys the request, so tx must not be used after this pair.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return false;
}

} // namespace

bool scheddTellAPI(ScheddStep* ss) {
    Job* j = jobOf(ss);
    if (!j) return false;
    const char* state = ss->step->stateName();
    const char* host = j->submitHost.c_str();
    Machine* m = nullptr;
    // queueNotice settles ownership on both outcomes, so neither branch may release the request.
    // True means queued; sending and retries come later.
    if (!queueNotice(ss, new PqeEventOutboundTransaction(ss), m)) {
        dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state, host);
        return false;
    }
    dprintfx(D_PROGRESS, "tellAPI: Sent state %s to %s.\n", state, host);
    return true;
}

bool scheddTellISS(ScheddStep* ss) {
    Job* j = jobOf(ss);
    if (!j) return false;
    const char* host = j->submitHost.c_str();
    Machine* m = nullptr;
    if (!queueNotice(ss, new APINotifyOutboundTransaction(ss), m)) {
        dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", host);
        return false;
    }
    dprintfx(D_PROGRESS, "tellISS: Sending APINotifyOutboundTx to %s.\n", host);
    return true;
}
