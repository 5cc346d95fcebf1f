/*
 * Runs a one-shot wait for a step and vacates it when the wait expires with a cluster that offered
 * nothing. The armed_ flag, guarded by m_, decides who gives back the record reference: whichever
 * of cancel, expiry or destructor turns it off does so, and the others then find nothing to
 * release.
 */
#include "schedd/control/ScaleAcrossTimer.h"

#include <thread>

#include "tqrapi/log/dprintf.h"

ScaleAcrossWaiter::~ScaleAcrossWaiter() = default;

ScaleAcrossTimer::~ScaleAcrossTimer() {
    stop();
    bool held;
    {
        std::lock_guard<std::mutex> g(m_);
        held = armed_;
        armed_ = false;
    }
    // An armed timer's owner is going away: the reference is of no use now.
    if (held) step_.releaseRecord();
}

int ScaleAcrossTimer::start(int seconds) {
    if (seconds <= 0) return 0;
    bool hadRef;
    {
        std::lock_guard<std::mutex> g(m_);
        // Re-arming keeps the reference already held, so two starts and one cancel still balance.
        hadRef = armed_;
        armed_ = true;
        update_interval(seconds * 1000);
    }
    if (!hadRef) step_.holdRecord();
    return 1;
}

void ScaleAcrossTimer::cancel() {
    bool held;
    {
        std::lock_guard<std::mutex> g(m_);
        held = armed_;
        armed_ = false;
        update_interval(0);
    }
    // Released after m_ is unlocked, since the release may destroy this timer and its mutex.
    if (held) step_.releaseRecord();
}

bool ScaleAcrossTimer::armed() const {
    std::lock_guard<std::mutex> g(m_);
    return armed_;
}

int ScaleAcrossTimer::vacates() const {
    std::lock_guard<std::mutex> g(m_);
    return vacates_;
}

void ScaleAcrossTimer::IntervalAction() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (!armed_) return; // cancelled while the period ran out
        armed_ = false;
        update_interval(0); // one expiry per arming
    }
    static const char* fn = "void ZmStep::scaleAcrossTimer(ScheddStep*)";
    bool vacated = false;
    step_.lockStep();
    if (step_.waitsForResources()) {
        // One cluster without an offer is enough. An empty list vacates nothing.
        for (bool offered : step_.clustersOffered()) {
            if (!offered) {
                dprintfx(D_ALWAYS, "%s: Step %s timed out waiting for resources.\n", fn, step_.stepId().c_str());
                step_.vacate();
                vacated = true;
                break;
            }
        }
    }
    step_.unlockStep();
    // Counted before the release below, after which this timer may no longer exist.
    if (vacated) {
        std::lock_guard<std::mutex> g(m_);
        ++vacates_;
    }
    // The last reference may take the step and this timer with it.
    ScaleAcrossWaiter* s = &step_;
    std::thread([s] { s->releaseRecord(); }).detach();
}
