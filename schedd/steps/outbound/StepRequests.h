// The schedd's outbound requests bound to one job step.
//
// OutboundStepTransAction keeps the step record alive while the request
// exists (one step reference, taken at construction and given back by the
// destructor) and tells the step when the request enters and leaves a
// queue, so that a step that is removed or goes back to Idle can purge what
// is still queued for it.  A request built from a step id alone has no step
// record: it touches no step and holds no reference.
//
// A request that its queue drops without sending goes through cancel(),
// which runs cancel_requeue(): the exec start decides the machine's fate
// there (status 12 for that machine), so that a
// step never waits for a startd that will not be asked.  cancel_requeue()
// takes no step lock; the force operations it calls take it on their own
// thread.
//
// Retry rules (reInit): the status reports to the central manager and the
// exec start are retried until delivered or dropped (the base rule).
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TransAction.h"

class ScheddStep;
class MachineQueue;

// What a dropped or failed step request asks of the step's other parts; an unset
// hook is skipped.  ScheddSteps::wire sets them once, for the whole process.
struct StepRequestHooks {
    // Feeds status 12 (reject) for the machine at `index` into the step's
    // state machine.
    std::function<void(ScheddStep*, int index)> purgeReject;
    // The startd refused the exec start: the step is vacated (the caller
    // holds the step's write lock).
    std::function<void(ScheddStep*)> vacateStep;
    // Feeds status 15 (idle) for the machine at `index` into the step's
    // state machine (a dropped vacate request).
    std::function<void(ScheddStep*, int index)> purgeIdle;
    // The startd refused a vacate request: the step is rejected on the
    // machine at `index` (the caller holds the step's write lock).
    std::function<void(ScheddStep*, int index)> rejectStep;
    // An unreachable startd: the step on that machine is sent back to idle,
    // or removed there (both on a thread of the force code).
    std::function<void(ScheddStep*, int index)> forceIdle;
    std::function<void(ScheddStep*, int index)> forceRemove;
    // The startd of the named machine does not know the step.
    std::function<void(ScheddStep*, const std::string& machine)> forceRemoveByMachine;
    static StepRequestHooks& get();
};

class OutboundStepTransAction : public OutboundTransAction {
public:
    enum Requeue { REQUEUE_DEFAULT = 0, REQUEUE_COUNTED = 1 };
    OutboundStepTransAction(int command, SocketType type, ScheddStep* step, Requeue mode = REQUEUE_DEFAULT);
    ~OutboundStepTransAction() override;

    void enqueued(MachineQueue* queue) override;
    void dequeued() override;
    void cancel() override;
    // The queue dropped the request unsent; nothing by default.
    virtual void cancel_requeue() {}

    ScheddStep* stepRecord() const { return step_; }
    int attempts = 0;
    int retryLimit = 0;
    int requeueMode = REQUEUE_DEFAULT;

protected:
    // The step id for log lines ("" without a step record).
    const char* stepIdText() const;

private:
    ScheddStep* step_;
};

// A step's state to the central manager: the step id, the dispatch time and
// one integer acknowledgement.  Built from a step id alone (no step record)
// it is the removed-step notice (code 8, dispatch time 0).
class JobStatusOutboundTransaction : public OutboundStepTransAction {
public:
    // The removed-step notice of a step the schedd does not hold.
    explicit JobStatusOutboundTransaction(const string& stepId, int command = 8, time_t dispatchTime = 0);
    JobStatusOutboundTransaction(int command, ScheddStep* step, time_t dispatchTime);
    // Runs without the global control lock: it sends only what it took from
    // the step when it was made, and the reports of every step go to the
    // central manager one after the other on one queue, which must not wait
    // for whoever holds the lock.
    void set_thread_control() override;
    void do_command() override;
    // The code of the status request for a step's new state (local central
    // manager), 0 when the state has none.
    static int codeForState(int state);

    const string& stepId() const { return stepId_; }
    time_t dispatchTime() const { return dispatchTime_; }
    // 1 when the step's vacate was one with hold (sent with a Vacated report
    // to a central manager above version 201).
    int vacateHoldMark() const { return vacateHold_; }

protected:
    // What follows the dispatch time (nothing here).
    virtual int sendMore(TqStream&) { return 1; }

private:
    string stepId_;
    time_t dispatchTime_;
    int vacateHold_ = 0;
};

// The exec start (64) of a parallel or PVM step to its first machine: the
// step id, one integer answer; a negative answer vacates the step.
class InitiateExecOutboundTransaction : public OutboundStepTransAction {
public:
    explicit InitiateExecOutboundTransaction(ScheddStep* step, int machineIndex = 0);
    void do_command() override;
    // Rejects the step on the machine (status 12).
    void cancel_requeue() override;
    int machineIndex() const { return machineIndex_; }
    // The startd's answer, or a value below -1000 when none was read.
    int answer() const { return answer_; }

private:
    int machineIndex_;
    int answer_ = -1001;
};
