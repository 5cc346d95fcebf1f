/*
 * Forces a step's status on one machine to remove, reject or idle from a background thread, and
 * ends the steps co-scheduled with one that has ended. A request is checked, takes a reference on
 * the step and is handed to a counted thread, which locks the step and finds the machine again by
 * name. The new status then goes either to the statusReport hook or straight into the machine's
 * record, after which the step itself is moved. The threads use this object, so wait() must have
 * returned before it is destroyed.
 */
#include "schedd/steps/state/ScheddForce.h"

#include <system_error>
#include <thread>

#include "tqrapi/log/dprintf.h"

namespace {

// The kind is the index, so the order here must follow Kind; a new kind needs an entry here, in
// statusOf and in the word table in start. The tag also names the step reference that start takes
// and run releases.
const char* tagOf(int kind) {
    static const char* const tags[] = {"forceRemove", "forceReject", "forceIdle"};
    return tags[kind];
}

int statusOf(int kind) {
    static const int codes[] = {Status::REMOVE, Status::REJECT, Status::IDLE};
    return codes[kind];
}

} // namespace

void ScheddForce::forceRemove(ScheddStep* ss, int index) {
    if (!ss || index < 0 || index >= ss->machineCount()) return;
    forceRemoveByMachine(ss, ss->machines[index]);
}

void ScheddForce::forceRemoveByMachine(ScheddStep* ss, StepMachine* machine) {
    if (!ss || !ss->step || !machine) return;
    Status* st = ss->step->machineStatus(machine->name);
    if (!st) {
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n",
                 "void ZmDaemon::forceRemoveByMachine(ScheddStep*, TqMachine*)", machine->name.c_str(), ss->id.c_str());
        return;
    }
    // A machine already removed or complete has nothing left to force, so no thread is started for
    // it.
    if (st->state() == Status::REMOVE || st->state() == Status::COMPLETE) return;
    start(REMOVE, ss, machine, "");
}

// Whether the machine belongs to the step is not checked here; run looks it up by name and changes
// nothing when it is not found.
void ScheddForce::forceReject(ScheddStep* ss, StepMachine* machine, const std::string& message) {
    if (!ss || !ss->step || !machine) return;
    start(REJECT, ss, machine, message);
}

void ScheddForce::forceIdle(ScheddStep* ss, int index) {
    if (!ss || !ss->step || index < 0 || index >= ss->machineCount() || !ss->machines[index]) return;
    start(IDLE, ss, ss->machines[index], "");
}

void ScheddForce::start(Kind kind, ScheddStep* ss, StepMachine* machine, const std::string& message) {
    static const char* const what[] = {"remove", "reject", "vacate"};
    const char* tag = tagOf(kind);
    // The reference is taken before the thread exists, because the thread may finish and release
    // it before spawn returns. For the same reason the success path below does not touch ss again.
    ss->get_stepRef(tag);
    // The name is copied because the machine list may have changed by the time the thread gets the
    // step's lock.
    std::string name = machine->name.c_str();
    const bool started = spawn([this, kind, ss, name, message] { run(kind, ss, name, message); });
    if (started) {
        dprintfx(D_PROGRESS, "%s: Thread TI-%d successfully started to %s step.\n", tag, 0, what[kind]);
        return;
    }
    dprintfx(D_ALWAYS, "%s: Cannot start thread to %s step %s.  rc = %d\n", tag, what[kind], ss->id.c_str(), -1);
    // No thread will run, so the reference is given back here.
    ss->rel_stepRef(tag);
}

bool ScheddForce::spawn(std::function<void()> body) {
    {
        // The count goes up before the start, so wait cannot see zero while a body is still to
        // come. The lock is dropped again first, since a startThread that ran the body at once
        // would need it.
        std::lock_guard<std::mutex> g(lock_);
        ++running_;
    }
    auto counted = [this, body = std::move(body)] {
        body();
        // Notifying under the lock keeps a waiter from returning, and the object from going away,
        // before the notify is done.
        std::lock_guard<std::mutex> g(lock_);
        --running_;
        cv_.notify_all();
    };
    bool started = false;
    if (startThread) {
        // The hook may return false only if the body will never run, because a false result takes
        // the count back below.
        started = startThread(counted);
    } else {
        try {
            std::thread(counted).detach();
            started = true;
        } catch (const std::system_error&) {}
    }
    if (!started) {
        std::lock_guard<std::mutex> g(lock_);
        --running_;
        cv_.notify_all();
    }
    return started;
}

// ---- co-scheduled steps ------------------------------------------------------------------

namespace {
const char* const kCoscheduleThread = "void ZmDaemon::terminateCoscheduleStepThread(ScheddStep*, int)";
}

// Each partner gets a thread of its own and is passed by id, not by record, so one that has gone
// by then is simply not found. A thread that cannot start is logged and the next partner is still
// tried.
void ScheddForce::terminateCoscheduleSteps(const std::string& endedStep, const std::vector<std::string>& partners,
                                           int code) {
    for (const std::string& id : partners) {
        if (id == endedStep) continue;
        if (!spawn([this, id, code] { terminateCoscheduleStep(id, code); }))
            dprintfx(D_ALWAYS, "%s: Cannot start thread to terminate step %s.  rc = %d\n",
                     "void ZmDaemon::terminateCoscheduleSteps(ScheddStep*, int)", id.c_str(), -1);
    }
}

void ScheddForce::terminateCoscheduleStep(const std::string& id, int code) {
    ScheddStep* ss = findStep ? findStep(id, kCoscheduleThread) : nullptr;
    if (!ss) return;
    ss->Lock(kCoscheduleThread);
    const int state = ss->step ? ss->step->state() : -1;
    // A remove ends both groups, an idle code only the active one: a RUNNING partner is vacated,
    // one on HOLD stays as it is. Ended states fall in neither group.
    bool active = false, waiting = false;
    switch (state) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING: active = true; break;
        case Step::IDLE:
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
        case Step::HOLD:
        case Step::NOT_QUEUED: waiting = true; break;
        default: break;
    }
    if ((active || waiting) && code == Status::REMOVE) {
        dprintfx(D_ALWAYS,
                 "%s: Step %s is being removed because a coschedule step was removed by a Talvo_startd or "
                 "Talvo_starter process\n",
                 kCoscheduleThread, id.c_str());
        // The hook is called with the step's lock held.
        if (removeStep) removeStep(ss);
    } else if (active && code == Status::IDLE) {
        dprintfx(D_ALWAYS,
                 "%s: Step %s is being vacated because a coschedule step was rejected or vacated by a Talvo_startd "
                 "or Talvo_starter process\n",
                 kCoscheduleThread, id.c_str());
        if (vacateStep) vacateStep(ss);
    }
    ss->UnLock(kCoscheduleThread);
    ss->rel_stepRef(kCoscheduleThread);
}

// Returns at once when nothing runs. It must not be called from one of the counted threads, which
// would wait for itself, nor with a step lock held that such a thread needs.
void ScheddForce::wait() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [this] { return running_ == 0; });
}

void ScheddForce::run(Kind kind, ScheddStep* ss, const std::string& machine, const std::string& message) {
    const char* tag = tagOf(kind);
    std::string thread = std::string(tag) + "Thread";
    ss->Lock(thread.c_str());
    int index = -1;
    for (int k = 0; k < ss->machineCount() && index < 0; ++k)
        if (ss->machines[k] && machine == ss->machines[k]->name.c_str()) index = k;
    Status* st = index >= 0 && ss->step ? ss->step->machineStatus(ss->machines[index]->name) : nullptr;
    if (st) {
        std::string text = kind == REJECT ? "The Schedd daemon forced this step into reject state. " + message
                                          : "The Schedd daemon forced this job into reject state due to an internal "
                                            "communication error, attempting to communicate with startd on " +
                                                machine + ".\n";
        st->setMessage(string(text.c_str()));
        // The record's own status list runs parallel to its machines but may be shorter, hence the
        // bound.
        if (index < static_cast<int>(ss->machineStatus.size())) ss->machineStatus[index] = st;
    }
    if (index >= 0 && statusReport) {
        dprintfx(D_ALWAYS, "%s: Step %s on %s set to status %d.\n", thread.c_str(), ss->id.c_str(), machine.c_str(),
                 statusOf(kind));
        const int old = ss->step->state();
        // With the hook set, moving the step is left to it and settle is not called.
        statusReport(ss, statusOf(kind), index);
        if (ss->step->state() != old)
            dprintfx(D_ALWAYS, "%s: Step %s moved from state %d to %d.\n", tag, ss->id.c_str(), old, ss->step->state());
    } else if (st) {
        // The status changes first because settle reads the machines' statuses to decide whether
        // the step may move.
        st->update(statusOf(kind));
        dprintfx(D_ALWAYS, "%s: Step %s on %s set to status %s.\n", thread.c_str(), ss->id.c_str(), machine.c_str(),
                 st->stateName());
        settle(kind, ss);
    }
    ss->UnLock(thread.c_str());
    // Releasing comes after the unlock, since this may be the last reference to the step.
    ss->rel_stepRef(tag);
}

// The step follows its machines: sent back to idle (a reject or a vacate on
// any machine ends the dispatch), or removed once no machine runs it any
// more.  The new state is stored and reported.
void ScheddForce::settle(Kind kind, ScheddStep* ss) {
    ZmStep* s = ss->step;
    const int old = s->state();
    if (old == Step::COMPLETED || old == Step::REMOVED || old == Step::NOT_RUN) return;
    int to;
    if (kind == REMOVE) {
        AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
        // With two machines, removing the first leaves the step alone while the second still runs;
        // once that one has ended too, the step becomes REMOVED. A machine without a status does
        // not hold it back.
        while (auto* a = s->machineListOrEmpty().list.next(cur))
            if (a->attribute && !a->attribute->isTerminated()) return;
        to = Step::REMOVED;
    } else {
        if (old == Step::IDLE) return;
        to = Step::IDLE;
    }
    states_.requeueStep(ss, to);
    dprintfx(D_ALWAYS, "%s: Step %s moved from state %d to %d.\n", tagOf(kind), ss->id.c_str(), old, to);
    if (states_.hooks.updateJobQueue) states_.hooks.updateJobQueue(s);
    // A step sent back to idle is reported as VACATED, a removed one under its own state.
    if (states_.hooks.tellCM) states_.hooks.tellCM(ss, to == Step::IDLE ? Step::VACATED : to);
}
