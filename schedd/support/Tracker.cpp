/*
 * Runs a step's tracker program as the job's owner on a separate thread and logs what it writes to
 * standard error. The invoking call copies what the run needs from the step, takes a reference on
 * the step, raises the running count and starts the thread. The thread does the whole run, then
 * releases the reference, frees its block and lowers the count, in that order. The count and its
 * condition variable live in shared state, so a run can finish after the tracker object is gone.
 */
#include "schedd/support/Tracker.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "thread/Event.h"
#include "thread/TqThread.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/tquser.h"

namespace {

// The first two also name the holder of a step reference: it is taken under the invoking name and
// released by the thread under its own.
const char* const kInvoke = "void ZmDaemon::invokeTracker(ScheddStep*, Step::state_code)";
const char* const kThread = "static void ZmDaemon::trackerThread(void*)";
const char* const kProcess = "void ZmDaemon::trackerProcess(ScheddStep*, Step::state_code)";

// The tracker runs inside the child; only async-signal-safe calls.
void childMessage(const char* text) {
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(2, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

} // namespace

// What is handed to the thread. Once the thread has started it owns the block and deletes it; when
// the start fails, invokeTracker does.
struct Tracker::Block {
    ScheddStep* step;
    std::shared_ptr<State> state;
    Run run;
};

int TrackerProcess::initialize() {
    // Only system calls between fork and exec; the groups were looked up by
    // the parent.  A thread of the parent may have run as another user: the
    // child takes root back first (the saved set-user-id is root's).
    if (geteuid() != 0 && syscall(SYS_setresuid, -1, 0, -1) != 0) {
        errno = EPERM;
        return -1;
    }
    int err = 0;
    // The uid is -1 until trackerProcess fills it in, so a process object opened without a lookup
    // is refused here, as is uid 0. No call has set err then, and EPERM is reported.
    if (uid <= 0 || tq_linux_setpcred(uid, gid, groups.data(), groups.size(), &err) != 0) {
        errno = err != 0 ? err : EPERM;
        return -1;
    }
    // Never run the user's program with root's rights.
    if (getuid() == 0 || geteuid() == 0) {
        childMessage("Error: the monitor program may not run as root.\n");
        errno = EPERM;
        return -1;
    }
    return 0;
}

Tracker::Tracker() : state_(std::make_shared<State>()) {}

Tracker::~Tracker() = default;

int Tracker::running() const {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->running;
}

bool Tracker::waitIdle(int64_t ms) {
    std::unique_lock<std::mutex> g(state_->m);
    // The predicate is tested under the lock before and after each wake-up, so a run that ended
    // before the call, or a spurious wake-up, is handled correctly.
    return state_->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return state_->running == 0; });
}

void Tracker::invokeTracker(ScheddStep* ss, int state) {
    if (!ss || !ss->step) return;
    Step* s = ss->step;
    StepVars* v = s->stepVarsIfAny();
    // Steps without a tracker end here, before anything is allocated or counted.
    if (!v || v->tracker.length() == 0) return;
    // The block takes its own share of the state, which keeps the mutex and the counter alive for
    // the thread.
    auto* b = new Block{ss, state_, {}};
    Job* j = s->job();
    b->run.owner = j ? j->owner : ::string();
    b->run.program = v->tracker;
    b->run.argument = v->trackerArg;
    b->run.stepId = s->id();
    b->run.state = state;
    // The state and the exit code are fixed at this moment; the step may move on before the thread
    // gets to run, and the program must still hear about this transition.
    b->run.code = s->exitCode;
    b->run.limitMs = timeLimit();
    // Taken before the thread exists, since the thread may finish and release its reference before
    // start even returns.
    ss->get_stepRef(kInvoke);
    {
        std::lock_guard<std::mutex> g(state_->m);
        // Counted before the start for the same reason: a quick thread would otherwise take the
        // count below zero, and waitIdle could report idle with a run about to begin.
        ++state_->running;
    }
    int rc = Thread::start(Thread::default_attrs, &Tracker::trackerThread, b, 0, "ZmDaemon::trackerThread");
    // After this return the block belongs to the thread and must not be touched here; -99 is
    // treated like a successful start.
    if (rc >= 0 || rc == -99) return;
    // From here on the start has failed, so each step above is undone. The message comes first
    // because it reads the step id from the block.
    dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", b->run.stepId.c_str(), rc);
    ss->rel_stepRef(kInvoke);
    {
        std::lock_guard<std::mutex> g(state_->m);
        --state_->running;
    }
    state_->cv.notify_all();
    delete b;
}

void Tracker::trackerThread(void* arg) {
    auto* b = static_cast<Block*>(arg);
    // A copy of the pointer, because the block that holds the other one is deleted before the
    // count is lowered.
    std::shared_ptr<State> st = b->state;
    trackerProcess(b->run);
    // Released before the count drops, so when waitIdle returns true no finished run still holds
    // its step.
    b->step->rel_stepRef(kThread);
    delete b;
    {
        std::lock_guard<std::mutex> g(st->m);
        --st->running;
    }
    st->cv.notify_all();
}

int Tracker::trackerProcess(const Run& run) {
    TrackerProcess proc(run.owner);
    uid_t uid = 0;
    gid_t gid = 0;
    // The lookup happens in the parent, where it may allocate and read the user database; the
    // child gets only the finished numbers.
    if (run.owner.length() == 0 || tq_getUserID(run.owner.c_str(), &uid, &gid) != 0) {
        dprintfx(D_ALWAYS, "%s: The owner %s of step %s has no user entry on this machine; tracker %s not run.\n",
                 kProcess, run.owner.c_str(), run.stepId.c_str(), run.program.c_str());
        return -1;
    }
    // Refused before the fork; the checks in initialize repeat this in the child on the ids really
    // in force.
    if (uid == 0) {
        dprintfx(D_ALWAYS, "%s: The tracker %s of step %s is not run for the owner %s (uid 0).\n", kProcess,
                 run.program.c_str(), run.stepId.c_str(), run.owner.c_str());
        return -1;
    }
    proc.uid = static_cast<int32_t>(uid);
    proc.gid = static_cast<int32_t>(gid);
    proc.groups = tq_user_groups(uid, gid);

    const char* stateName = Step::stateName(run.state);
    const std::string code = std::to_string(run.code);
    ArgList args;
    int sum = args.add(run.program.c_str()) + args.add(run.stepId.c_str()) + args.add(run.argument.c_str()) +
              args.add(stateName) + args.add(code.c_str());
    if (sum < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to prepare arguments for tracker process(%s).\n", kProcess, run.program.c_str());
        return -1;
    }
    Event ended;
    int fds[3] = {-1, -1, -1};
    int rc = proc.open(&ended, fds, run.program.c_str(), args);
    if (rc != 0) {
        // A failed open returns a negative errno, hence -rc in both messages; failure tells which
        // stage in the child set it.
        if (proc.failure == 1)
            dprintfx(D_ALWAYS, "Error: cannot set user to %s. errno = %d\n", run.owner.c_str(), -rc);
        else if (proc.failure == 2)
            dprintfx(D_ALWAYS, "Error: exec of monitor process failed. errno = %d (%s)\n", -rc, strerror(-rc));
        dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", kProcess, run.program.c_str());
        return -1;
    }
    dprintfx(D_PROGRESS, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
             run.program.c_str(), run.stepId.c_str(), stateName, code.c_str());
    // Only standard error is read, so descriptors for the other two streams are closed right away.
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);

    // Standard error in pieces of at most 132 bytes, until its end or the
    // time limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.limitMs);
    bool first = true;
    bool killed = false;
    while (fds[2] >= 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            killed = true;
            break;
        }
        pollfd p{fds[2], POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) break;
        // Nothing came within the slice of at most one second; the loop goes back to test the
        // deadline.
        if (pr == 0) continue;
        char buf[133];
        // One byte less than the buffer, to leave room for the zero that makes it printable as a
        // string. A message of 300 bytes may thus be logged as 132, 132 and 36.
        ssize_t n = read(fds[2], buf, 132);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf[n] = '\0';
        if (first) dprintfx(D_ALWAYS, "Output from monitor program:\n");
        first = false;
        dprintfx(D_ALWAYS | D_PLAIN, "\t%s", buf);
    }
    if (fds[2] >= 0) close(fds[2]);
    // A program may close its standard error and keep running, so its end is awaited separately
    // within the remaining time, at least 1 ms.
    if (!killed) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left < 1) left = 1;
        int code = 0;
        if (!ended.wait(left, &code)) killed = true;
    }
    if (killed) {
        dprintfx(D_ALWAYS, "%s: The tracker %s of step %s did not end within %d seconds and is killed.\n", kProcess,
                 run.program.c_str(), run.stepId.c_str(), run.limitMs / 1000);
        proc.kill(SIGKILL);
        // The event is a local variable that was handed to the process, so the function must not
        // return before the end has been reported to it.
        ended.wait();
        return 1;
    }
    return 0;
}
