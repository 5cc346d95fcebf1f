/*
 * Keeps one record per step id and turns each order, command or starter report into a change of
 * that record plus a StepAction for the caller to carry out. A step normally goes from addOrder
 * through running to ended; command may change its final code or state on the way. The public
 * methods share one mutex, which is not recursive, while kill and finish expect it to be held
 * already. Ended records stay until forgetEnded or a new dispatch replaces them, so repeated
 * orders and late commands are still recognised.
 */
#include "peers/startd/StepTable.h"

#include <csignal>

namespace {

constexpr int kRemove = 53, kVerify = 55, kVacate = 56, kComplete = 89, kPreempt = 95, kResume = 96, kRemoveStep = 161,
              kSignal = 219;

} // namespace

// The dispatch time is compared before the ended flag, so an order sent again after its run has
// ended is a REPEAT and does not run twice.
StepTable::OrderResult StepTable::addOrder(const AutoStep& s) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(s.id);
    if (it != steps_.end()) {
        if (it->second.dispatch == s.dispatch) return OrderResult::REPEAT;
        if (!it->second.ended) return OrderResult::BUSY;
    }
    // The whole record is replaced, so no flag, pid or final code of an earlier dispatch carries
    // over.
    steps_[s.id] = s;
    return OrderResult::NEW;
}

// Called with lock_ held. The final code is stored first, so an end that comes later reports it: a
// Remove (13) followed by a Vacate (14) while the program still runs ends as 14.
StepAction StepTable::kill(AutoStep& s, int finalCode, bool hard) {
    StepAction a;
    a.result = StepAction::DONE;
    s.finalCode = finalCode;
    s.endAsked = true;
    if (s.exited) {
        // An interactive step whose program ended already: its end now.
        s.exited = false;
        s.ended = true;
        // A final code of 0 ends the step without a report and leaves the last state readable.
        if (finalCode != 0) s.state = finalCode;
        a.report = finalCode;
        a.answer = "ended";
        return a;
    }
    // Tested before running: a held step does not run either, and would otherwise stay active with
    // a pending kill.
    if (s.held) {
        // Nothing runs yet and nothing will: the step ends here now.
        s.held = false;
        s.ended = true;
        if (finalCode != 0) s.state = finalCode;
        a.report = finalCode;
        a.answer = "ended before its start";
        return a;
    }
    if (!s.running) {
        // The starter has not executed the program yet: the kill waits for
        // it (or for the refusal).
        s.pendingKill = true;
        s.pendingHardKill = hard;
        a.answer = "kill when it runs";
        return a;
    }
    if (hard) {
        a.signals = {SIGKILL};
    } else {
        // A stopped program sees SIGTERM only once continued.
        a.signals = {SIGTERM, SIGCONT};
        // Only a request: the deadline itself is set by armKill.
        a.killAfterGrace = true;
    }
    a.answer = hard ? "killed" : "terminating";
    return a;
}

StepAction StepTable::command(const std::string& id, int code, long long dispatch, int argument, bool hasArgument) {
    std::lock_guard<std::mutex> g(lock_);
    StepAction a;
    auto it = steps_.find(id);
    if (it == steps_.end()) {
        a.answer = "unknown step";
        return a;
    }
    AutoStep& s = it->second;
    // A zero on either side matches, so only two known and different dispatch times make the
    // command ignored.
    if (dispatch != 0 && s.dispatch != 0 && dispatch != s.dispatch) {
        a.result = StepAction::IGNORED;
        a.answer = "ignored: dispatch time";
        a.step = s;
        return a;
    }
    a.result = StepAction::DONE;
    // Answered before the ended check, so that Verify can still tell the last status of a finished
    // step.
    if (code == kVerify) {
        a.report = s.state;
        a.answer = "status:" + std::to_string(s.state);
        a.step = s;
        return a;
    }
    // No signal may go out after the end: the system may have given the old pid to another
    // process.
    if (s.ended) {
        a.answer = "ended";
        a.step = s;
        return a;
    }
    switch (code) {
        case kRemove: a = kill(s, 13, false); break;
        case kVacate: a = kill(s, 14, false); break;
        case kComplete: a = kill(s, 11, false); break;
        case kRemoveStep: a = kill(s, 0, true); break;
        case kPreempt:
            if (s.running && s.state != 18) {
                a.signals = {SIGSTOP};
                s.state = 18;
                a.report = 18;
                a.answer = "stopped";
            } else {
                a.answer = s.running ? "already stopped" : "not running";
            }
            break;
        case kResume:
            if (s.running && s.state == 18) {
                a.signals = {SIGCONT};
                // State 4, not 3, marks a continued program; the test above then lets a second
                // Resume do nothing.
                s.state = 4;
                a.report = 4;
                a.answer = "continued";
            } else {
                a.answer = "not stopped";
            }
            break;
        case kSignal:
            // Accepts 1 to 64; signal 0 would deliver nothing, and 99 gets the answer "no signal".
            if (hasArgument && argument > 0 && argument < 65 && s.running) {
                a.signals = {argument};
                a.answer = "signal " + std::to_string(argument);
            } else {
                a.answer = !s.running ? "not running" : "no signal";
            }
            break;
        default: a.answer = "not served"; break;
    }
    a.result = StepAction::DONE;
    // Copied last, so the caller sees the step as the command left it.
    a.step = s;
    return a;
}

StepAction StepTable::running(const std::string& id, pid_t pid, long long start) {
    std::lock_guard<std::mutex> g(lock_);
    StepAction a;
    auto it = steps_.find(id);
    // A repeated report leaves the result UNKNOWN and the first pid in place.
    if (it == steps_.end() || it->second.ended || it->second.running) return a;
    AutoStep& s = it->second;
    a.result = StepAction::DONE;
    s.running = true;
    s.jobPid = pid;
    s.startDate = start;
    if (s.pendingKill) {
        // Asked to end before it ran: no running report, straight to the kill.
        const bool hard = s.pendingHardKill;
        s.pendingKill = false;
        // running is already true here, so kill passes its waiting branch and returns real
        // signals.
        StepAction k = kill(s, s.finalCode, hard);
        k.step = s;
        return k;
    }
    s.state = 3;
    a.report = 3;
    a.step = s;
    return a;
}

// Called with lock_ held; the pointer leads into the map, so it must not be used after the lock is
// released.
AutoStep* StepTable::finish(const std::string& id, int state, StepAction* a) {
    auto it = steps_.find(id);
    if (it == steps_.end() || it->second.ended) return nullptr;
    AutoStep& s = it->second;
    a->result = StepAction::DONE;
    s.ended = true;
    s.running = false;
    // Without this, dueKills could hand out a SIGKILL for a program that is gone.
    s.killAt = 0;
    if (state != 0) s.state = state;
    a->report = state;
    return &s;
}

StepAction StepTable::ended(const std::string& id, int waitStatus) {
    std::lock_guard<std::mutex> g(lock_);
    StepAction a;
    auto it = steps_.find(id);
    if (it == steps_.end()) return a;
    AutoStep& w = it->second;
    if (w.interactive && !w.endAsked && !w.ended) {
        // The job's own process decides when an interactive step ends: the
        // end waits for the schedd's CompleteJob (the usage goes now).
        w.exited = true;
        w.running = false;
        w.exitStatus = waitStatus;
        a.result = StepAction::DONE;
        a.answer = "exited; the end waits for CompleteJob";
        a.step = w;
        return a;
    }
    // The final code is 11 unless a kill changed it; the wait status does not affect the report.
    if (AutoStep* s = finish(id, it->second.finalCode, &a)) {
        s->exitStatus = waitStatus;
        a.step = *s;
    }
    return a;
}

StepAction StepTable::refused(const std::string& id, const std::string& reason) {
    std::lock_guard<std::mutex> g(lock_);
    StepAction a;
    // The refusal wins over a pending kill: a Remove asked earlier still ends as 12, not 13.
    if (AutoStep* s = finish(id, 12, &a)) {
        s->message = reason;
        a.step = *s;
    }
    return a;
}

StepAction StepTable::lost(const std::string& id) {
    std::lock_guard<std::mutex> g(lock_);
    StepAction a;
    auto it = steps_.find(id);
    if (it == steps_.end()) return a;
    // Read before finish, which clears running.
    const bool ran = it->second.running;
    if (AutoStep* s = finish(id, ran ? 14 : 12, &a)) {
        if (ran) a.signals = {SIGKILL};
        s->message = ran ? "the starter ended while the step ran" : "the starter ended before the step ran";
        a.step = *s;
    }
    return a;
}

bool StepTable::release(const std::string& id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(id);
    if (it == steps_.end() || !it->second.held || it->second.ended) return false;
    it->second.held = false;
    return true;
}

bool StepTable::rehome(const std::string& id, const std::string& schedd) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(id);
    if (it == steps_.end() || it->second.ended) return false;
    it->second.schedd = schedd;
    return true;
}

void StepTable::armKill(const std::string& id, long long at) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(id);
    // A deadline already set is kept, so repeated kill commands cannot postpone the SIGKILL.
    if (it != steps_.end() && !it->second.ended && it->second.killAt == 0) it->second.killAt = at;
}

std::vector<AutoStep> StepTable::dueKills(long long now) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<AutoStep> out;
    for (auto& [id, s] : steps_) {
        // A deadline equal to now is due.
        if (s.ended || s.killAt == 0 || s.killAt > now) continue;
        s.killAt = 0;
        out.push_back(s);
    }
    return out;
}

bool StepTable::forgetEnded(const std::string& id, bool* known) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(id);
    *known = it != steps_.end();
    // An unknown step also gives true, since nothing here keeps its files in use; *known tells the
    // two cases apart.
    if (!*known) return true;
    if (!it->second.ended) return false;
    steps_.erase(it);
    return true;
}

std::optional<AutoStep> StepTable::find(const std::string& id) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(id);
    if (it == steps_.end()) return std::nullopt;
    return it->second;
}

std::vector<AutoStep> StepTable::active() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<AutoStep> out;
    for (const auto& [id, s] : steps_)
        if (!s.ended) out.push_back(s);
    return out;
}

// active() takes the lock, so this must not be called with lock_ held.
int StepTable::activeCount() const { return static_cast<int>(active().size()); }
