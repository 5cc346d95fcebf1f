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
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "peers/lib/PeerDaemon.h"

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

private:
    void registerLoop();

    std::string id_ = "ext";
    std::string resmgr_;
    int resmgrPort_ = 9618;
    std::string host_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> registered_{false};
    std::thread registrar_;
};
