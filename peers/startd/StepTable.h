// The steps the autonomous startd runs: their state and what each job
// command does to them.  Pure bookkeeping: the startd applies the signals
// and sends the reports the table hands back.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct AutoStep {
    std::string id;
    long long dispatch = 0; // the start order's dispatch time
    std::string schedd;     // the schedd that ordered it: reports go there
    std::string owner;      // the job's owner, as the order names it
    std::string jobId;      // the step's job
    int state = 2;          // the status code reported for it now
    int finalCode = 11;     // what its end reports: 11, 13, 14; 0 none
    bool running = false;   // the program was executed
    bool ended = false;
    bool pendingKill = false;     // a kill asked before the program ran
    bool pendingHardKill = false; // ... and it is SIGKILL at once
    bool held = false;            // a parallel or PVM step waiting for its start
    // An interactive step (job kind 1) reports its end only once a command
    // asks for it (the schedd's CompleteJob, or a remove or vacate): a
    // program that ended before waits, exited, with its wait status.
    bool interactive = false;
    bool endAsked = false;
    bool exited = false;
    bool mpich = false; // a parallel step of MPICH: its master tells its port
    pid_t jobPid = 0;   // the program's process (and group)
    long long startDate = 0;
    int exitStatus = 0;
    std::string message;
    long long killAt = 0; // ms clock: SIGKILL when still running then (0 none)
};

// What one command (or report) asks of the startd.
struct StepAction {
    enum Result { UNKNOWN, IGNORED, DONE } result = UNKNOWN;
    int report = 0;              // a status code to send now (0 none)
    std::vector<int> signals;    // to the program's process group, now
    bool killAfterGrace = false; // SIGKILL after the grace unless it ends first
    std::string answer;          // for the record line
    AutoStep step;               // the step after the command
};

class StepTable {
public:
    enum class OrderResult { NEW, REPEAT, BUSY };
    // NEW: the step is taken.  REPEAT: the same dispatch of it is known
    // (ignored).  BUSY: another dispatch of it has not ended here.
    OrderResult addOrder(const AutoStep& s);

    // A hierarchical job command: 53 Remove, 55 Verify, 56 Vacate, 89
    // Complete, 95 Preempt, 96 Resume, 161 remove-step, 219 signal.  A
    // dispatch time that is not 0 and differs from the step's is ignored.
    StepAction command(const std::string& id, int code, long long dispatch, int argument, bool hasArgument);

    // The starter's reports.  running: the signals a kill asked before
    // the start now needs; ended: the final code to report (0 none).
    StepAction running(const std::string& id, pid_t pid, long long start);
    StepAction ended(const std::string& id, int waitStatus);
    StepAction refused(const std::string& id, const std::string& reason);
    // The starter ended without its last report: the program's group (when
    // it ran) is to be killed; the step is reported vacated, or refused when
    // it never ran.
    StepAction lost(const std::string& id);

    // A held step is released for its start: true once (false when it is
    // unknown, not held or already ended).
    bool release(const std::string& id);

    // Arms the SIGKILL deadline of a step being killed.
    void armKill(const std::string& id, long long at);
    // The steps whose deadline passed at `now` (deadline cleared).
    std::vector<AutoStep> dueKills(long long now);

    // RmStartdFiles: an ended step is forgotten (true); a step that has not
    // ended stays (false: its files stay too).
    bool forgetEnded(const std::string& id, bool* known);

    // A step that has not ended reports to `schedd` from now on (the
    // move-spool notice); false when it is unknown or ended.
    bool rehome(const std::string& id, const std::string& schedd);

    std::optional<AutoStep> find(const std::string& id) const;
    std::vector<AutoStep> active() const; // not ended
    int activeCount() const;

private:
    StepAction kill(AutoStep& s, int finalCode, bool hard);
    // Marks a step that has not ended as ended in `state` (0: the state
    // stays) with *a told to report it; null when there is no such step.
    AutoStep* finish(const std::string& id, int state, StepAction* a);
    mutable std::mutex lock_;
    std::map<std::string, AutoStep> steps_;
};
