// The schedd's own decision about a step on one machine when that
// machine's startd cannot be reached or no longer knows the step: remove it
// there, reject it there or send it back to idle, as if the startd had
// reported so.
//
// Each operation checks its input, takes a step reference and starts one
// thread; the thread takes the step's write lock, sets the explanation on
// the machine's status and settles the step.  The callers may hold the
// step's lock (the failure report of a job command does), so nothing here
// takes it on the caller's thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "schedd/steps/state/StepStates.h"

class ScheddForce {
public:
    explicit ScheddForce(ScheddStepStates& states) : states_(states) {}
    ~ScheddForce() { wait(); }
    ScheddForce(const ScheddForce&) = delete;
    ScheddForce& operator=(const ScheddForce&) = delete;

    void forceRemove(ScheddStep* ss, int index);
    void forceRemoveByMachine(ScheddStep* ss, StepMachine* machine);
    void forceReject(ScheddStep* ss, StepMachine* machine, const std::string& message);
    void forceIdle(ScheddStep* ss, int index);

    // A co-scheduled step ended on a machine with `code` (13 removed, 15
    // vacated or rejected): one thread per partner step (named by id) that
    // removes or vacates the partner by its state.
    void terminateCoscheduleSteps(const std::string& endedStep, const std::vector<std::string>& partners, int code);

    // Waits until every force thread started so far has ended.
    void wait();
    // Starts a thread (tests make it fail); false when none could be made.
    std::function<bool(std::function<void()>)> startThread;
    // The decision as that machine's report (13 remove, 12 reject, 15 idle)
    // through the step status machine, under the step's lock; unset: the
    // step is settled here.
    std::function<void(ScheddStep*, int report, int index)> statusReport;
    // For the co-schedule threads: the step of an id with one reference
    // (null when gone), and the removal and the vacate of a step (called
    // under its write lock).
    std::function<ScheddStep*(const std::string& id, const char* tag)> findStep;
    std::function<void(ScheddStep*)> removeStep;
    std::function<void(ScheddStep*)> vacateStep;

private:
    enum Kind { REMOVE, REJECT, IDLE };
    // Runs `body` on a thread of its own, counted for wait(); false when
    // no thread could be made.
    bool spawn(std::function<void()> body);
    void terminateCoscheduleStep(const std::string& id, int code);
    void start(Kind kind, ScheddStep* ss, StepMachine* machine, const std::string& message);
    void run(Kind kind, ScheddStep* ss, const std::string& machine, const std::string& message);
    // What the status of every machine means for the step as a whole.
    void settle(Kind kind, ScheddStep* ss);

    ScheddStepStates& states_;
    std::mutex lock_;
    std::condition_variable cv_;
    int running_ = 0;
};
