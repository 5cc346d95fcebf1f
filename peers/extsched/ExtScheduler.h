// The external scheduler stand-in (tq_ext_scheduler): its registration and
// event side.
//
// At start it registers with the resource manager (RegisterScheduler, 202)
// as the user who runs it, under its own id, with the host and port where
// it listens; it serves RmApiEvent (203), acknowledging every event with 0
// and recording it ("in 203 RmApiEvent PEER type=N event=NAME ..."); an
// event addressed to another scheduler is acknowledged and recorded as
// ignored.  At SIGTERM it unregisters before it ends.
//
// Options besides the common ones (PeerOptions.h): --id ID (the scheduler
// id, "ext"), --resmgr HOST[:PORT] or a path of the resource manager's Unix
// socket (default: COMM/resource_mgr_stream with -c COMM), --host NAME (the
// host it registers, this machine's name), --port N (its listener, 9690).
// With --allow, events are taken only from the machines named.
//
// Its scheduling (ExtSchedule.cpp): it keeps the machines of the
// all-machines and machine events (--slots N slots each, 1 by default);
// each step of a job announced to it by an add-job event under its own id
// (Idle and not held) goes, in the order announced, to the first machines
// in name order with a free slot (a parallel step takes its node minimum
// of machines, the others one), and RmJobStepStartCmd (217) asks the job's
// schedd (the host of the job id, at --schedd-port, 9605) to start it
// there, with one task record per task (task ids from 0, the slot's number
// as its CPU).  A step that does not fit waits for a freed slot; one the
// schedd does not start is dropped.  Its end (or its return to Idle, or the
// job's delete event) frees its slots.  Events are acted on only from the
// resource manager's host or a schedd machine (--schedd HOST, repeatable;
// this machine when none is named); others are acknowledged and recorded
// as ignored.
//
// With --send CODE (ExtSend.cpp) it sends one request of a test script to
// a schedd instead (DeleteJob 204, JobIdle 205, RmJobStepStartCmd 217,
// JobControlSigCmd 220, JobControlResumeCmd 221, JobControlPreempt 222)
// and prints the answers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/extsched/ExtRequests.h"
#include "peers/lib/PeerDaemon.h"

class RmEvent;

class ExtSchedulerStandIn : public PeerDaemon {
public:
    ExtSchedulerStandIn();
    ~ExtSchedulerStandIn() override;

    // Takes its own options out of argv (argc is updated); "" on success,
    // else the message for the user.
    std::string takeOwnOptions(int& argc, char** argv);

    void initCommandTable() override;
    std::optional<int> answerFor(int code) override;
    void startThreads() override;
    void handleSigterm() override;
    void handleSigint() override;

    // One RegisterScheduler exchange: the acknowledgement, or -1 when the
    // resource manager could not be reached or did not answer.
    int sendRegistration(int action);

    const std::string& schedulerId() const { return id_; }

    // An event, once it was acknowledged; `from` is its sender's name.
    void takeEvent(RmEvent& ev, const std::string& from);
    // Whether events from this machine are acted on.
    bool eventSender(const std::string& from) const;

private:
    void registerLoop();
    // The starts: one pass over the waiting steps whenever one may fit.
    void startLoop();
    void wakeStarter();
    void freeStep(const std::string& stepId);

    struct Waiting {
        std::string stepId;
        std::string schedd;
        int machines = 1;
        int tasksPerMachine = 1;
    };
    std::vector<std::string> schedds_;
    int scheddPort_ = 9605;
    int slots_ = 1;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool pass_ = false;
    std::map<std::string, std::vector<bool>> machines_; // name -> slots in use
    std::deque<Waiting> waiting_;
    std::set<std::string> announced_;
    // step -> (machine, slot) it holds
    std::map<std::string, std::vector<std::pair<std::string, int>>> placed_;
    std::thread starter_;

    std::string id_ = "ext";
    std::string resmgr_;
    int resmgrPort_ = 9618;
    std::string host_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> registered_{false};
    std::thread registrar_;
};
