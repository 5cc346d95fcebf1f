// The registered schedulers of a daemon and the queue of events that go to
// them.
//
// A scheduler registers with the resource manager, which passes the
// registrations on to every schedd; both keep them in a
// SchedulerRegistrationManager.  An event handed to queueEvent goes to the
// registrations as one RmApiEvent (203) each: the event's type, the event on
// its fast path, and the receiver's acknowledgement (int 0).  Each
// registration's events travel on the queue of its host and port, so one
// scheduler receives them in the order they were queued.  An event
// addressed to one scheduler (RmEvent::addressed) goes only to the
// registrations of that id.
//
// Lock: "scheduler_registrations", held for writing by the callers around
// every change of the list and every event queued.  It is a leaf: nothing
// else is taken while it is held (the queues take only their own locks).
#pragma once

#include <ctime>
#include <functional>

#include "thread/Semaphore.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/trans/TransAction.h"

// The state change data of a step-state-change event: what the event
// carries, in the interface's layout.  Made by stateChangeData, given back
// with freeEventData.
struct tqr_state_change_event_data {
    int state = 0;     // the new state, in the interface's numbering
    int old_state = 0; // the state before it, likewise
    char* step_id = nullptr;
    time_t time = 0;       // when the state changed
    void* block = nullptr; // 128 bytes of step data, or none
    time_t completion_date = 0;
    int completion_code = 0;
};

// The interface's step states are the step states themselves (Step.h,
// 0 to 23); a value outside them is Unknown (23).
int state_to_tqr_step_state(int stepState);
int state_to_rm_step_state(int tqrState);

// The event's state change data, or null when the event carries none (it
// is no step-state-change event).
tqr_state_change_event_data* stateChangeData(const RmEvent& event);
void freeEventData(tqr_state_change_event_data* data);

// A step-state-change event for a step's new state (the step's state,
// previous state, state time, completion date and exit code).
RmEvent* makeStepStateChangeEvent(const string& stepId, int state, int oldState, time_t when, time_t completionDate,
                                  int completionCode);

// RmApiEvent (203) to one registered scheduler: the event's type, the
// event on its fast path, then the acknowledgement is read.  Tried
// RmApiEventOutboundTransaction::ATTEMPTS times, then given up (logged).
class RmApiEventOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int ATTEMPTS = 3;
    // Holds a reference on the event.
    RmApiEventOutboundTransaction(RmEvent* event, const string& schedulerId, int senderKind, int receiverKind);
    ~RmApiEventOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;
    RmEvent* event() const { return event_; }
    // The acknowledgement read in the last attempt (-1: none).
    int ack() const { return ack_; }

private:
    RmEvent* event_;
    string schedulerId_;
    int attempts_ = 0;
    int ack_ = -1;
};

class SchedulerRegistrationManager {
public:
    // `senderKind` is the daemon kind written in the route word of the
    // events this process sends (2 the schedd, 12 the resource manager).
    explicit SchedulerRegistrationManager(int senderKind);
    virtual ~SchedulerRegistrationManager();
    SchedulerRegistrationManager(const SchedulerRegistrationManager&) = delete;
    SchedulerRegistrationManager& operator=(const SchedulerRegistrationManager&) = delete;

    // "scheduler_registrations".
    Semaphore& lock() { return lock_; }

    // Virtual operations in slot order.  The caller holds the lock.
    // Adds the registration (the list takes a reference); one of the same
    // id is replaced by it.
    virtual void addSchedulerRegistration(SchedulerRegistration* r);
    // 1 when a registration of that id was removed, else 0.
    virtual int removeSchedulerRegistration(const string& id);
    // Empties the list and moves every element of `from` into it.
    virtual void replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& from);
    virtual void destroySchedulerRegistrations();

    // The registration of that id (no reference taken), or null.
    SchedulerRegistration* getSchedulerRegistration(const string& id);
    // Takes the event over and hands it to the registrations it is for:
    // every registration whose event queue is enabled, or, for an
    // addressed event, those of its id.  Answers how many it went to.
    int queueEvent(RmEvent* event);
    // Hands the event to one registration; the caller keeps its own
    // reference.  1 when queued, else 0.
    int queueEvent(RmEvent* event, SchedulerRegistration& r);

    ContextList<SchedulerRegistration>& registrations() { return registrations_; }
    int count() const { return registrations_.list.count; }

    // Where an event to a registration goes; the default hands it to the
    // queue of the registration's host and port.  Answers 1 when the
    // request was taken (it then owns it).  Tests replace it.
    std::function<int(SchedulerRegistration&, OutboundTransAction*)> deliver;

private:
    Semaphore lock_{1, 0};
    int senderKind_;
    ContextList<SchedulerRegistration> registrations_;
};

// The process's default delivery: the queue of the registration's host at
// its port.  1 when queued.
int deliverToRegistration(SchedulerRegistration& r, OutboundTransAction* tx);
