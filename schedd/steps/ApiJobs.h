// The jobs of an application interface process (API flag 1): the process's
// check of its job (JobCheck, 72) and the completion of the whole job
// (CompleteJob, 89), which the schedd also runs on its own when the
// process stops answering the heartbeat; the heartbeat timer itself; and
// the grid log line a step's environment may ask for at each state change.
//
// Who may ask: the process on the job's submitting host, and on this
// machine's Unix socket only the job's owner or root.  The schedd's own
// callers (the heartbeat, a move of the spool) pass no requester.
//
// A completion runs once per job: it marks the job record, stops the
// heartbeat, moves every active step to Complete Pending with one
// CompleteJob (89) to each of its machines, and counts the steps that have
// ended.  From the mark on, every step of the job that reaches an end
// state counts, so the job leaves the schedd once its last step has ended.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "thread/IntervalTimer.h"

class Machine;
class ScheddJob;
class ScheddStep;
class ScheddSteps;
class ScheddTrees;

// The sender of a 72 or 89: the connection's machine and, on the Unix
// socket, the user the kernel names (-1 elsewhere).
struct ScheddApiRequester {
    std::string host;
    long uid = -1;
};

// JobCheck: 0 when the schedd holds the job of that id and submission time.
int scheddJobCheck(ScheddTrees& trees, const std::string& jobId, time_t submitTime, const ScheddApiRequester* from);
// CompleteJob: 0 when the completion was started, -1 otherwise (unknown
// job, another submission time, a completion under way, a requester that
// may not ask).  A submission time of 0 never matches.
int scheddCompleteJob(ScheddSteps& steps, const std::string& jobId, time_t submitTime, const ScheddApiRequester* from);

// Probes the submitting process of an API job: the first probe one minute
// after the job's record was made, the period lengthening with the job's
// age (2 minutes from the 15th probe, 5 from the 30th, 10 from the 42nd).
// Three failed connection tries in a row, 1 and 2 seconds apart, complete
// the job on a thread of its own.
class HeartbeatTimer : public IntervalTimer {
public:
    explicit HeartbeatTimer(ScheddJob* record);
    ~HeartbeatTimer() override;
    void IntervalAction() override;
    void connectToAPI();
    // The completion the timer forces (set by the step wiring): the job id
    // and its submission time.
    static std::function<int(const std::string&, time_t)> completer;
    // One connection try to the process; nonzero when it was accepted (the
    // library's connect by default; tests replace it).
    static std::function<int(Machine*, int port)> attemptConnection;
    // The wait between tries (Timer::delay by default; tests replace it).
    static std::function<void(int ms)> delay;
    // The body of the completion thread: `jobId` a new std::string the
    // thread deletes, `submitTime` the time as an integer.
    static void forceCompleteThread(void* jobId, void* submitTime);

    const std::string& jobId() const { return jobId_; }
    int beats() const { return beats_; }

private:
    std::string jobId_;
    time_t submitTime_ = 0;
    int apiPort_ = -1;
    Machine* machine_ = nullptr;
    int beats_ = 1;
};

// The maker that ScheddJob calls for a new API job's record.
IntervalTimer* scheddMakeHeartbeat(ScheddJob* record);

// The remover that ScheddJob calls when an API job's record goes: the
// outbound queue to the job's process (its submitting host and API port)
// and the queue's thread leave the machine record.  The record may go on
// that queue's own thread (its last notice held the last reference), so
// the queue is taken out of the machine at once and released on a thread
// of its own, once what it still holds was sent (at most
// kApiQueueDrainMs).
void scheddRemoveApiQueue(ScheddJob* record);
constexpr int kApiQueueDrainMs = 60000;

// Appends the grid log line of `state` to the file the step's environment
// names ("GLOBUS_NOTIFY_USER=YES" first, then NAME=PATH), as the job's
// owner and never through a symbolic link.
void scheddWriteGridLog(ScheddStep* step, int state);
// The grid job state number of a step state (1 pending, 2 active, 4 failed,
// 8 done, 16 suspended).
int scheddGridState(int state);
