// The schedd's requests about itself: the resets of the two managers, its
// machine record, its shut-down notice and the central manager time-out
// report to the local master.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tqrapi/trans/TransAction.h"

class JobKeys;
class TqStream;

// A one-shot wake-up shared by the shut-down and its notice: the notice may
// outlive a shut-down that stopped waiting.
class ScheddWaiter {
public:
    void post();
    // True once posted; false when `ms` passed first.
    bool wait(int ms);
    int posts() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int posts_ = 0;
};

// The numbers the machine record carries to the collector and the
// resource manager.
struct ScheddMachineRecord {
    std::string name;
    int counts[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int drainState = 0;
    int totalSteps = 0;
};

// Base of the requests below.  They touch nothing that the global control
// lock guards, so they run without it: a manager that does not answer must
// not hold up the daemon's other transactions while the request waits.
class ScheddManagerRequest : public OutboundTransAction {
public:
    ScheddManagerRequest(int command, SocketType type) : OutboundTransAction(command, type) {}
    void set_thread_control() override;
    // Queues the ScheddReset with which a request about a job to the central
    // manager gives up, so that it fetches every job again (the daemon sets
    // it to its resetCM; tests count it).  Unset: nothing is queued.
    static int (*resetCM)();
};

// The ending integer (an integer element of value 9) and the end of the
// record, after a job sent to the central manager.  Nonzero on success.
int scheddSendEndingInteger(TqStream& s);

// ScheddReset (22) to the central manager's negotiator: no body, no answer;
// retried until delivered.
class ResetCMOutboundTransaction : public ScheddManagerRequest {
public:
    ResetCMOutboundTransaction();
    // With another code: 180, the reset request to another cluster's
    // central manager (the same empty record).
    explicit ResetCMOutboundTransaction(int code);
    void do_command() override;
};

// ScheddReset (22) to the resource manager: the answer is the base of the
// schedd's job key range.  Retried until the answer is read.
class ResetResMgrOutboundTransaction : public ScheddManagerRequest {
public:
    explicit ResetResMgrOutboundTransaction(JobKeys* keys);
    void do_command() override;

private:
    JobKeys* keys_;
};

// ScheddInfo (19): the machine record, encoded when the request is built.
// The collector answers its fair-share interval; the resource manager
// answers nothing.  Never retried.
class SendTqMachineOutboundTransaction : public ScheddManagerRequest {
public:
    SendTqMachineOutboundTransaction(const ScheddMachineRecord& rec, bool toResourceManager);
    void do_command() override;
    int reInit(int) override { return GIVE_UP; }
    // The collector's answer, -1 until one was read.
    int answer() const { return answer_; }

private:
    ScheddMachineRecord rec_;
    bool toResMgr_;
    int answer_ = -1;
};

// ScheddShutdown (24): no body, no answer; posts its waiter once written or
// given up.
class ScheddShutdownOutboundTransaction : public ScheddManagerRequest {
public:
    explicit ScheddShutdownOutboundTransaction(std::shared_ptr<ScheddWaiter> waiter);
    ~ScheddShutdownOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    void cancel() override;

private:
    void release();
    std::shared_ptr<ScheddWaiter> waiter_;
    bool released_ = false;
};

// CMtimeout (66) to the local master: the central manager's name; no answer.
class CMtimeoutOutboundTransaction : public ScheddManagerRequest {
public:
    explicit CMtimeoutOutboundTransaction(const std::string& cm);
    void do_command() override;

private:
    std::string cm_;
};
