// The tracker program of a step: a program of the owner's choice that the
// schedd runs as the owner each time the step starts running or reaches a
// state that owner mail reports.  Each run has a thread of its own, so
// the transition that caused it never waits; the thread logs what the
// program writes to its standard error and waits for its end, at most the
// time limit, after which the program is killed.
//
// A tracker is never run as root, nor for an owner without a user entry on
// this machine (no child is forked then); the child checks after taking
// the owner's credentials that neither its real nor effective uid is 0.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tqrapi/process/TqProcess.h"
#include "tqrapi/text/tqstring.h"

class ScheddStep;

class TrackerProcess : public Process {
public:
    explicit TrackerProcess(const ::string& user) : userName(user) {}
    ~TrackerProcess() override = default;

    // In the child, before the exec: take the owner's credentials.
    int initialize() override;
    void init_failure() override { failure = 1; }
    void exec_failure() override { failure = 2; }

    ::string userName;
    int32_t uid = -1;
    int32_t gid = -1;
    // The owner's supplementary groups, looked up before the fork.
    std::vector<gid_t> groups;
    // Set in the parent when the start failed: 1 in initialize, 2 at exec.
    int failure = 0;
};

class Tracker {
public:
    static constexpr int DEFAULT_LIMIT_MS = 600000;

    Tracker();
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    // Starts a run for the step's new state; returns at once.
    void invokeTracker(ScheddStep* step, int state);

    // What one run needs, copied from the step when it is invoked.
    struct Run {
        ::string owner;
        ::string program;
        ::string argument;
        ::string stepId;
        int state = 0;
        int code = 0;
        int limitMs = DEFAULT_LIMIT_MS;
    };
    // One complete run on the calling thread: 0 when the program ran to its
    // end, -1 when it was not started, 1 when it was killed at the limit.
    static int trackerProcess(const Run& run);

    // The longest a tracker may run, in milliseconds.
    void setTimeLimit(int ms) { limitMs_.store(ms); }
    int timeLimit() const { return limitMs_.load(); }
    // Waits until no run is going on, at most `ms`; true when none is.
    bool waitIdle(int64_t ms);
    int running() const;

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        int running = 0;
    };
    struct Block;
    static void trackerThread(void* block);
    std::shared_ptr<State> state_;
    std::atomic<int> limitMs_{DEFAULT_LIMIT_MS};
};
