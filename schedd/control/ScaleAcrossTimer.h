// The wait of a scale-across step for the resources of its clusters.
//
// The scale-across dispatch arms the timer for the configured wait; when
// the wait runs out while the step still waits for resources (step flag
// 0x40000) and one of its clusters has offered no machine, the step is
// vacated.  Queueing the step again, or the arrival of every cluster's
// resources, cancels the timer.
//
// While armed the timer holds one reference on the step's run-time record,
// so that the record outlives the wait.  That reference is given back by
// cancel(), or after the expiry check on a short-lived thread of its own:
// giving it back may destroy the step and with it this timer, which must
// not happen on the timer's own thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "thread/IntervalTimer.h"

// What the timer needs of the step (the schedd's step record implements it).
class ScaleAcrossWaiter {
public:
    virtual ~ScaleAcrossWaiter();
    virtual std::string stepId() = 0;
    virtual void holdRecord() = 0;    // one reference on the run-time record
    virtual void releaseRecord() = 0; // gives it back (may destroy the step)
    virtual void lockStep() = 0;      // the step's write lock
    virtual void unlockStep() = 0;
    // The step still carries the flag 0x40000.
    virtual bool waitsForResources() = 0;
    // For each of the step's clusters from the start, as long as each has an
    // attribute: whether its machine set holds at least one machine.
    virtual std::vector<bool> clustersOffered() = 0;
    // Vacates the step (the step lock is held).
    virtual void vacate() = 0;
};

class ScaleAcrossTimer : public IntervalTimer {
public:
    explicit ScaleAcrossTimer(ScaleAcrossWaiter& step) : step_(step) {}
    ~ScaleAcrossTimer() override;

    // Arms the timer for `seconds` (replacing an earlier arming).  1 armed,
    // 0 not (a wait of 0 or less).
    int start(int seconds);
    // Disarms the timer; nothing when it is not armed.
    void cancel();
    bool armed() const;
    // How many expiries vacated the step.
    int vacates() const;

    void IntervalAction() override;

private:
    ScaleAcrossWaiter& step_;
    mutable std::mutex m_;
    bool armed_ = false;
    int vacates_ = 0;
};
