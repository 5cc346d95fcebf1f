// Administrative control of the schedd: the drain state, the spool-error
// state, drain, flush, resume and purge, the self-drain when a queue file
// cannot be accessed and the self-resume when it can again, and the
// administrators' mails about both.
//
// Drain state:
//   0 normal: steps start, jobs are accepted
//   1 drained: no step is Running, Pending, Starting or Remove Pending
//   2 draining: drained, but such steps still exist
//   3 flushed, with no such step
//   4 flushed while such steps exist
// Steps start only at 0; job numbers, jobs from other clusters and
// move-spool requests are refused at 1 and 2.
//
// The daemon owns one ScheddControl, makes it current (setCurrent) for the
// control transactions, and hands the three queue callbacks below, with the
// control as their argument, to the queue constructors.  The self-drain and
// the self-resume run as local requests on the control's own request
// thread, never on the thread that detected the condition.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TransAction.h"

class JobQueue;
class ScheddStep;

// What the control needs of the daemon.
class ScheddControlHost {
public:
    virtual ~ScheddControlHost();
    // The Running, Pending, Starting and Remove Pending steps together, read
    // under a shared hold of count_lock.
    virtual int activeStepCount() = 0;
    // Wakes the housekeeping timer (a change of the drain state).
    virtual void wakeHousekeeping() = 0;
    virtual std::string localMachineName() = 0;
    // The configured administrators (TALVO_ADMIN).
    virtual std::vector<std::string> administrators() = 0;
    // The queue files asked by the spool check, in the order job queue,
    // reservation queue, fair-share queue; null entries are skipped.
    virtual std::vector<JobQueue*> spoolQueues() = 0;
    // The scale-across main cluster: scale-across steps that are in none of
    // the states 1 to 8, 10, 12 and 19 leave all local clusters at a drain.
    virtual bool isScaleAcrossMain() { return false; }
    virtual void removeScaleAcrossSteps() {}
    // Drops every request queued to the machine; false when the machine is
    // not known.
    virtual bool cancelMachineTransactions(const std::string& machine) = 0;
    // Queues a vacate order to the step's machines.  Called with no tree or
    // step lock held by the control.
    virtual void queueVacateOrder(ScheddStep* step) = 0;
    // The cluster's security mechanism setting ("QVSEC" or another).
    virtual std::string securityMechanism() { return ""; }
    // Under "QVSEC": whether the credential that came with the request's
    // connection belongs to the security administrators group.
    virtual bool userInSecAdminGroup(TransAction&) { return false; }
};

// The steps queued at a machine, as the trees hand them out for a purge:
// each step with one reference for the caller, copied under the trees' own
// locks, which are released before the call returns.  The caller acts on the
// steps without those locks and gives each reference back.
class QueuedStepSource {
public:
    virtual ~QueuedStepSource();
    // Appends the steps queued at the machine, each with one step reference.
    virtual void copyQueuedSteps(const std::string& machine, std::vector<ScheddStep*>& out) = 0;
    // Gives back the reference that copyQueuedSteps took.
    virtual void releaseStep(ScheddStep* step) = 0;
};

class ScheddControl {
public:
    enum DrainState { NORMAL = 0, DRAINED = 1, DRAINING = 2, FLUSHED = 3, FLUSHED_ACTIVE = 4 };

    explicit ScheddControl(ScheddControlHost& host, QueuedStepSource* steps = nullptr);
    // Ends the request thread; requests that have not run yet are dropped.
    ~ScheddControl();
    ScheddControl(const ScheddControl&) = delete;
    ScheddControl& operator=(const ScheddControl&) = delete;

    // The control that the control transactions act on.
    static ScheddControl* current();
    static void setCurrent(ScheddControl* c);
    ScheddControlHost& host() { return host_; }

    // ---- state ---------------------------------------------------------------
    int drainState() const;
    // Job numbers, jobs from other clusters and move-spool requests.
    bool refusesNewWork() const;
    bool mayStartSteps() const;
    bool drainedBeforeSpoolError() const;
    bool spoolError() const;
    std::string failingFile() const;

    // ---- the four operations ---------------------------------------------------
    void drainCommand(bool fromSpoolError);
    void flushCommand();
    void resumeCommand();
    void purgeCommand(const char* machineName);
    // A step counter of the active states changed: a draining schedd is
    // drained, a flushed one with active steps plain flushed, once none is
    // left.
    void activeStepChanged();

    // ---- spool failure ----------------------------------------------------------
    void setQueuePaths(const std::string& jobQueue, const std::string& reservationQueue,
                       const std::string& fairShareQueue);
    // A failed access of a queue file: the self-drain (once per episode).
    void setSpoolError(const char* function, const char* file);
    // Queue callbacks (JobQueue::ErrorCallback) with the control as argument.
    static void setJobQueueSpoolError(void* control, const char* function);
    static void setReservationQueueSpoolError(void* control, const char* function);
    static void setFairshareQueueSpoolError(void* control, const char* function);
    // Every housekeeping run: the recovery of the spool.  The spool counts as
    // recovered once the queue files work again and the spool directory has
    // room for a submission (submissionRoom).
    void checkSpool();
    // The room a submission needs in the spool directory: twice the largest
    // set of spool files of one job seen there, at least 64 KiB.
    uint64_t submissionRoom();
    static constexpr uint64_t kMinimumSubmissionRoom = 64 * 1024;

    // ---- mails to the administrators ----------------------------------------
    void sendSpoolFailureMail(const char* file, const char* function);
    void sendSpoolRecoveryMail(const char* file);
    // Another cluster cannot be reached.
    void sendLocalMailAdmin(const std::string& cluster, const std::string& text, const std::string& earlierMessage);

    // ---- local requests --------------------------------------------------------
    // Hands a request to the request thread, which runs it once and releases
    // it; the control owns it from then on.
    void queueLocalRequest(OutboundTransAction* tx);
    // Waits until every request queued so far has run (tests, shut-down).
    // Not to be called while holding the configuration lock.
    void waitLocalRequests();
    // Requests run so far.
    long localRequestsRun() const;

private:
    std::string adminRecipients();
    void sendAdminMail(const ::string& subject, const std::vector<::string>& lines);
    void queueSelfDrain();
    void runner();
    // Whether submissionRoom() bytes can be taken in the spool directory.
    bool submissionFits();
    std::string spoolDirectory() const;

    ScheddControlHost& host_;
    QueuedStepSource* steps_;

    mutable std::mutex stateLock_; // the drain state and the admin mark
    int drainState_ = NORMAL;
    bool drainedBeforeSpoolError_ = false;

    mutable std::mutex spoolErrorLock_; // the spool-error state alone
    bool spoolError_ = false;
    bool selfDrainQueued_ = false; // a self-drain waits on the request thread
    std::string failingFile_;
    uint64_t largestSubmission_ = 0; // the largest spool files of one job seen
    std::string jobQueuePath_, reservationQueuePath_, fairShareQueuePath_;

    mutable std::mutex reqLock_;
    std::condition_variable reqCv_;
    std::deque<OutboundTransAction*> requests_;
    bool running_ = false;
    bool quit_ = false;
    long run_ = 0;
    std::thread thread_;
};

// The self-drain and self-resume: requests run in this process on the
// control's request thread; they write nothing to any peer.
// Both hold the configuration exclusively while they run.
class LocalScheddCommand : public OutboundTransAction {
public:
    void log_trans_start() override;
    void log_trans_end() override;

protected:
    // `name` is the request's class, for the configuration lock's trace.
    LocalScheddCommand(ScheddControl& c, int command, const char* name)
        : OutboundTransAction(command, TQ_SOCK_STREAM), c_(c), name_(name) {}
    ScheddControl& c_;

private:
    const char* name_;
    int sharedHolds_ = 0;
};

class DrainLocalScheddCommand : public LocalScheddCommand {
public:
    explicit DrainLocalScheddCommand(ScheddControl& c) : LocalScheddCommand(c, 45, "DrainLocalScheddCommand") {}
    void do_command() override;
};

class ResumeLocalScheddCommand : public LocalScheddCommand {
public:
    explicit ResumeLocalScheddCommand(ScheddControl& c) : LocalScheddCommand(c, 46, "ResumeLocalScheddCommand") {}
    void do_command() override;
};

// The spool-failure mail, sent on the request thread so that the thread
// that met the failure (which may hold the trees' lock) never waits on the
// mailer.  It takes no configuration hold of its own.
class SpoolMailLocalScheddCommand : public OutboundTransAction {
public:
    SpoolMailLocalScheddCommand(ScheddControl& c, std::string file, std::string function)
        : OutboundTransAction(0, TQ_SOCK_STREAM), c_(c), file_(std::move(file)), function_(std::move(function)) {}
    // Nor the global control hold: transactions go on while the mailer runs.
    void set_thread_control() override;
    void do_command() override;

private:
    ScheddControl& c_;
    std::string file_, function_;
};

// The trade of the calling thread's shared configuration holds for the
// exclusive one, and back, with the configuration-lock traces.  The first
// answers how many shared holds it gave up; the second gives the exclusive
// hold up and takes that many shared holds again.
int tq_config_to_exclusive(const char* caller);
void tq_config_to_shared(const char* caller, int shared);
