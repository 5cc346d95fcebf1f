/*
 * Fans events out to registered schedulers. queueEvent walks the registration list and wraps the
 * event in one request per receiver; deliver puts the request on the queue of the receiver's
 * machine, and do_command later writes the event and waits for the acknowledgement. Because these
 * requests share one event and may outlive the call, each holds a reference on it. The list holds
 * references too, and a pointer looked up in it is good only while the caller keeps the lock.
 */
#include "tqrapi/job/SchedulerRegistrations.h"

#include <cstdlib>

#include "tqrapi/job/Step.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"

// ---- state change data ---------------------------------------------------------

int state_to_tqr_step_state(int stepState) {
    // The upper bound is also the fallback: 5 stays 5, while -1 and 24 both become 23.
    return stepState >= Step::IDLE && stepState <= Step::UNKNOWN ? stepState : Step::UNKNOWN;
}

int state_to_rm_step_state(int tqrState) {
    return tqrState >= Step::IDLE && tqrState <= Step::UNKNOWN ? tqrState : Step::UNKNOWN;
}

tqr_state_change_event_data* stateChangeData(const RmEvent& event) {
    if (event.code != RmEvent::JOB_STEP_STATE_CHANGE) return nullptr;
    auto* d = new tqr_state_change_event_data;
    d->state = event.state;
    d->old_state = event.oldState;
    d->step_id = strdupx(event.stepId.c_str());
    d->time = event.time;
    d->completion_date = event.completionDate;
    d->completion_code = event.completionCode;
    return d;
}

void freeEventData(tqr_state_change_event_data* data) {
    if (!data) return;
    // The id came from strdupx and goes back with free, while the struct was made with new and
    // needs delete. stateChangeData leaves block null, which free accepts.
    std::free(data->step_id);
    std::free(data->block);
    delete data;
}

RmEvent* makeStepStateChangeEvent(const string& stepId, int state, int oldState, time_t when, time_t completionDate,
                                  int completionCode) {
    // schedulerId stays empty, so the event is for every registration with nonzero flags. No
    // reference is taken here; queueEvent takes the event over.
    auto* ev = new JobStateChangeRmEvent;
    ev->stepId = stepId;
    ev->state = state_to_tqr_step_state(state);
    ev->oldState = state_to_tqr_step_state(oldState);
    ev->time = when;
    ev->completionDate = completionDate;
    ev->completionCode = completionCode;
    return ev;
}

// ---- RmApiEvent ------------------------------------------------------------------

RmApiEventOutboundTransaction::RmApiEventOutboundTransaction(RmEvent* event, const string& schedulerId, int senderKind,
                                                             int receiverKind)
    : OutboundTransAction(203, TQ_SOCK_STREAM), event_(event), schedulerId_(schedulerId) {
    setKinds(senderKind, receiverKind);
    if (event_) event_->get_ref(TQ_FUNC);
}

RmApiEventOutboundTransaction::~RmApiEventOutboundTransaction() {
    if (event_) event_->rel_ref(TQ_FUNC);
}

void RmApiEventOutboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    TqStream* s = stream();
    ack_ = -1;
    if (!s || !event_) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    int type = event_->sub_type();
    if (!tqwire::routeInt(*s, type) || !event_->routeFastPath(*s) || !tqwire::endRecord(*s)) {
        dprintfx(D_DAEMON, "%s: unable to send %s to scheduler \"%s\".\n", fn, event_->eventName(),
                 schedulerId_.c_str());
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    // Read into a local, so ack_ keeps -1 when the read fails. The value is stored but not judged:
    // whatever int arrives, the event counts as sent.
    int ack = -1;
    if (!tqwire::routeInt(*s, ack)) {
        dprintfx(D_DAEMON, "%s: no acknowledgement of %s from scheduler \"%s\".\n", fn, event_->eventName(),
                 schedulerId_.c_str());
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    ack_ = ack;
    dprintfx(D_DAEMON, "%s: %s sent to scheduler \"%s\".\n", fn, event_->eventName(), schedulerId_.c_str());
    setStatus(1);
}

int RmApiEventOutboundTransaction::reInit(int) {
    // With ATTEMPTS 3, the first and second calls answer RETRY and the third gives up, with 3 in
    // the log.
    if (++attempts_ < ATTEMPTS) return RETRY;
    MachineQueue* q = queue();
    dprintfx(D_ALWAYS, "%s could not be sent to scheduler \"%s\" on %s after %d attempts; it is given up.\n",
             event_ ? event_->eventName() : "An event", schedulerId_.c_str(), q ? q->host().c_str() : "", attempts_);
    return GIVE_UP;
}

// ---- the manager -----------------------------------------------------------------

int deliverToRegistration(SchedulerRegistration& r, OutboundTransAction* tx) {
    // On these early returns nobody has taken the request, so the caller still owns it.
    if (r.host.empty() || r.port <= 0) return 0;
    Machine* m = Machine::get_machine(r.host.c_str());
    if (!m) return 0;
    return m->queueTransaction(nullptr, r.port, tx, TQ_SOCK_STREAM, 0);
}

SchedulerRegistrationManager::SchedulerRegistrationManager(int senderKind)
    : deliver(deliverToRegistration), senderKind_(senderKind) {
    registrations_.referenceElements = true;
    registrations_.deleteElements = 0;
}

SchedulerRegistrationManager::~SchedulerRegistrationManager() { registrations_.clearList(); }

void SchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* r) {
    if (!r) return;
    // Keep it alive while one of the same id (it may be r itself) leaves.
    r->get_ref(TQ_FUNC);
    while (SchedulerRegistration* old = getSchedulerRegistration(r->schedulerId)) registrations_.delete_elem(old);
    // It goes to the end even when it replaces one, so a scheduler that registers again moves
    // behind the others.
    registrations_.insert_last(r);
    r->rel_ref(TQ_FUNC);
}

int SchedulerRegistrationManager::removeSchedulerRegistration(const string& id) {
    int removed = 0;
    // Loops because replaceSchedulerRegistrations does not look for duplicate ids; the answer is 1
    // however many go.
    while (SchedulerRegistration* old = getSchedulerRegistration(id)) {
        registrations_.delete_elem(old);
        removed = 1;
    }
    return removed;
}

void SchedulerRegistrationManager::replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& from) {
    // The list passed in must not be this manager's own: it would be emptied here, before anything
    // is moved.
    destroySchedulerRegistrations();
    while (SchedulerRegistration* r = from.list.delete_first()) {
        registrations_.insert_last(r);
        // The other list's hold goes with the element.
        if (from.referenceElements) r->rel_ref(TQ_FUNC);
    }
}

void SchedulerRegistrationManager::destroySchedulerRegistrations() { registrations_.clearList(); }

SchedulerRegistration* SchedulerRegistrationManager::getSchedulerRegistration(const string& id) {
    UiList<SchedulerRegistration>::cursor_t cur = nullptr;
    while (SchedulerRegistration* r = registrations_.list.next(cur))
        if (strcmpx(r->schedulerId.c_str(), id.c_str()) == 0) return r;
    return nullptr;
}

int SchedulerRegistrationManager::queueEvent(RmEvent* event, SchedulerRegistration& r) {
    if (!event || !deliver) return 0;
    auto* tx = new RmApiEventOutboundTransaction(event, r.schedulerId, senderKind_,
                                                 r.schedulerId.empty() ? TQ_KIND_RESMGR : TQ_KIND_API);
    if (deliver(r, tx)) return 1;
    dprintfx(D_ALWAYS, "%s cannot be queued to scheduler \"%s\" (%s, port %d).\n", event->eventName(),
             r.schedulerId.c_str(), r.host.c_str(), r.port);
    // deliver answered 0 and so did not take the request. Deleting it drops its hold on the event,
    // which is why the caller needs a reference of its own.
    delete tx;
    return 0;
}

int SchedulerRegistrationManager::queueEvent(RmEvent* event) {
    if (!event) return 0;
    // Keeps the event alive through the loop and the log line, even if a request is finished at
    // once; dropping it at the end frees an event that nobody took.
    event->get_ref(TQ_FUNC);
    int sent = 0;
    const bool addressed = event->addressed();
    UiList<SchedulerRegistration>::cursor_t cur = nullptr;
    while (SchedulerRegistration* r = registrations_.list.next(cur)) {
        // An addressed event goes by id alone. With flags 1, 0 and 1, a broadcast reaches the
        // first and third registrations, while an event addressed to the second reaches it despite
        // its 0.
        if (addressed ? strcmpx(r->schedulerId.c_str(), event->schedulerId.c_str()) != 0 : r->flags == 0) continue;
        sent += queueEvent(event, *r);
    }
    dprintfx(D_DAEMON, "%s queued to %d registered schedulers.\n", event->eventName(), sent);
    event->rel_ref(TQ_FUNC);
    return sent;
}
