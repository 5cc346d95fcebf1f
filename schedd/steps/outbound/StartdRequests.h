// The schedd's point-to-point requests about one step to the startd of one
// machine: vacate (56), preempt (95), resume (96), complete the job (89)
// and extend the wall-clock limits (35).  Each goes to the queue that the
// machine's record keeps for its startd, from the schedd (kind 2) to the
// startd (kind 4).
//
// Retry rules (reInit):
//   vacate        requeue mode 1 (as queueStartdVacate builds it): 3 retries,
//                 then the machine is forced idle; any other mode retries
//                 without limit.
//   complete job  5 retries, then the step is forced removed on the machine.
//   the others    retried without limit (the base rule).
// A vacate request that its queue drops unsent makes the machine idle
// (status 15 through the status machine); the others are dropped with
// nothing more.
#pragma once

#include <functional>

#include <cstdint>
#include <string>

#include "schedd/steps/outbound/StepRequests.h"

// Base of the five: the machine index and the name the log lines give.
class StartdStepRequest : public OutboundStepTransAction {
public:
    StartdStepRequest(int command, ScheddStep* step, int machineIndex, Requeue mode = REQUEUE_DEFAULT);
    int machineIndex() const { return machineIndex_; }

protected:
    // The name of the machine at the request's index ("" when none).
    std::string indexMachine() const;
    // The name of the machine of the queue that runs the request.
    std::string queueMachine() const;
    // Sends the step id and ends the record; logs `prefix` failures the way
    // the preempt and resume requests do.  True when both went.
    bool sendIdAndEnd(const char* prefix, const std::string& machine);
    // The whole of a request that sends only the step id: the "enqueued"
    // line, the id and the end of record; nothing is read.
    void sendNotice(const char* prefix);

private:
    int machineIndex_;
};

class StartdVacateOutboundTransaction : public StartdStepRequest {
public:
    static constexpr int kRetryLimit = 3;
    // The vacate order of queueStartdVacate: requeue mode 1, limit 3.
    StartdVacateOutboundTransaction(ScheddStep* step, int machineIndex, Requeue mode = REQUEUE_COUNTED);
    void do_command() override;
    int reInit(int) override;
    // The machine goes idle (status 15).
    void cancel_requeue() override;
    // The startd's answer; -2 until one was read.
    int answer() const { return answer_; }

private:
    int answer_ = -2;
};

class StartdPreemptOutboundTransaction : public StartdStepRequest {
public:
    StartdPreemptOutboundTransaction(ScheddStep* step, int machineIndex);
    void do_command() override;
};

class StartdResumeOutboundTransaction : public StartdStepRequest {
public:
    StartdResumeOutboundTransaction(ScheddStep* step, int machineIndex);
    void do_command() override;
};

class CompleteJobOutboundTransaction : public StartdStepRequest {
public:
    static constexpr int kRetryLimit = 5;
    CompleteJobOutboundTransaction(ScheddStep* step, int machineIndex);
    void do_command() override;
    int reInit(int) override;
    // The startd's acknowledgement; -1 until one was read.
    int answer() const { return answer_; }

private:
    int answer_ = -1;
};

class ExtendWallClockLimitsOutboundTransaction : public OutboundStepTransAction {
public:
    ExtendWallClockLimitsOutboundTransaction(ScheddStep* step, int64_t seconds, int hard, int soft,
                                             const std::string& machine);
    void do_command() override;

private:
    int64_t seconds_;
    int hard_;
    int soft_;
    std::string machine_;
};

// A checkpoint order (94) to the step's startd: the checkpoint parameters
// (sealed by the sender) as one routed record; nothing is read back.  The
// request holds a reference on the parameters; 3 attempts.
class CkptParms;
class StartdCkptOrderOutboundTransaction : public StartdStepRequest {
public:
    static constexpr int kAttemptLimit = 3;
    StartdCkptOrderOutboundTransaction(ScheddStep* step, int machineIndex, CkptParms* parms);
    ~StartdCkptOrderOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    // Told when the order is given up (set by the step wiring).
    static std::function<void(CkptParms*)> onGiveUp;

private:
    CkptParms* parms_;
    int attempts_ = 0;
};

// Queues one request to the startd of the machine at `index` of the step;
// the queue owns the request from then on.  A request that no queue takes
// is dropped (through cancel(), so that a vacate still settles the
// machine).  True when a queue took it.
bool queueToStartd(ScheddStep* ss, int index, int startdPort, OutboundStepTransAction* tx);

// One vacate request (mode 1, limit 3) to every machine of the step.  The
// caller holds a step reference; the step's lock is taken shared here.
void queueStartdVacate(ScheddStep* ss, int startdPort);
