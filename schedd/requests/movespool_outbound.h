// The move-spool notices (156) of a job that this schedd took over from
// another schedd's spool, and the count-down that ends the job's move:
//
//   manager notice  to the central manager (the system's own jobs) or the
//                   resource manager (an external scheduler's): job id,
//                   original schedd, target schedd -> int ack
//   startd notice   to each machine of each active step: step id, target
//                   schedd, dispatch time (peers at 160 and later) -> int
//   API notice      to the application interface process of an
//                   interactive job: job id, target schedd -> int
//
// A job's move ends once every startd notice is counted off (answered, or
// given up and recovered): then the deferred resets go out (last job
// only), the API notice is queued and the command gets its success record.
//
// Locks, in order: the job's write lock (ScheddJob::Lock), the tree lock
// inside the lookups, a step's write lock.  movespool_step_count changes
// only under the job's lock, movespool_machine_count only under the step's,
// and the count-down of a startd and the completion check run in one hold
// of the job's lock, so a job completes exactly once.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tqrapi/trans/TransAction.h"

class ZmJob;
class ScheddJob;
class TqMachine;

// What the takeover waits on: the manager notice posts it exactly once.
struct MoveSpoolWait {
    void post(int result);
    // The notice's result once it was posted.
    int wait();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool posted_ = false;
    int result_ = 0;
};

// The notice to a manager.  `toCentralManager` picks the central manager's
// negotiator (else the resource manager).
class MoveSpoolJobsManagerOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kAttemptLimit = 3;
    MoveSpoolJobsManagerOutboundTransaction(bool toCentralManager, ZmJob* job, const std::string& original, int lastJob,
                                            std::shared_ptr<MoveSpoolWait> wait);
    ~MoveSpoolJobsManagerOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    bool toCentralManager() const { return cm_; }
    // The manager is not reached (the attempts are used up, or no queue
    // took the notice): the reset flags, the startds told, the requester
    // released.
    void giveUp();

private:
    // The manager did not take the move (acknowledged 2, or unreachable):
    // the reset flags, then the startds are told.
    void notTaken(const char* fn, bool unreachable);
    void finish(int result);

    bool cm_;
    ZmJob* job_;
    std::string jobId_;
    std::string original_;
    int lastJob_;
    int attempts_ = 0;
    int result_ = 0;
    bool posted_ = false;
    std::shared_ptr<MoveSpoolWait> wait_;
};

// The notice to the startd of one machine of a step.
class MoveSpoolJobsStartdOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kAttemptLimit = 3;
    MoveSpoolJobsStartdOutboundTransaction(ZmJob* job, const std::string& stepId, const std::string& machine,
                                           int dispatchTime, int lastJob);
    ~MoveSpoolJobsStartdOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    // A notice that no queue took: it was never counted on.
    void settle() { done_ = true; }

private:
    ZmJob* job_;
    std::string jobId_;
    std::string stepId_;
    std::string machine_;
    int dispatchTime_;
    int lastJob_;
    int attempts_ = 0;
    bool done_ = false;
};

// The notice to the application interface process of an interactive job.
class MoveSpoolJobsAPIOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kAttemptLimit = 3;
    explicit MoveSpoolJobsAPIOutboundTransaction(ZmJob* job);
    ~MoveSpoolJobsAPIOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;

private:
    ZmJob* job_;
    std::string jobId_;
    int attempts_ = 0;
};

// The operations of the count-down (the caller holds the job's write lock
// for the first two).
void scheddSendMoveSpoolStartdUpdates(ScheddJob* record, int lastJob);
void scheddCheckMoveSpoolStartdCompletion(ScheddJob* record, int lastJob);
// A startd of the step is counted off (answered, or recovered first when
// `recover`: the step on that machine is rejected, set idle or removed by
// its state); the completion check follows when the job's count reached 0.
// Takes the job's lock, then the step's.
void scheddMoveSpoolCountOff(ZmJob* job, const std::string& stepId, const std::string& machine, int lastJob,
                             bool recover);

// The resets that earlier jobs of the request left due (a manager that did
// not take a move): sent when the request's last job has ended, taken or
// not.
void scheddMoveSpoolSendDueResets(const char* fn);

// A job that cannot stay: its error record to the command (final), its
// spool files and its job-queue record go.
void scheddMoveSpoolRefuse(ZmJob* job, int result, const std::string& text);

// The result record of a job to the command that moved it (the job's
// return port and host).
void scheddMoveSpoolResult(ZmJob* job, int result, const std::string& text);
