// The machines' own queues: the received updates (ScheddInfo, StartdInfo,
// SendAllAdapters, HeartbeatStatus) of one machine run one at a time and in
// the order they came, the updates of different machines side by side on a
// few worker threads (a thousand startds need no thousand threads).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class ResMgrMachine;
class ResMgrLocalTransaction;

class ResMgrUpdateQueues {
public:
    static constexpr int WORKERS = 4;

    explicit ResMgrUpdateQueues(int workers = WORKERS);
    // Stops the workers; updates still waiting are dropped.
    ~ResMgrUpdateQueues();
    ResMgrUpdateQueues(const ResMgrUpdateQueues&) = delete;
    ResMgrUpdateQueues& operator=(const ResMgrUpdateQueues&) = delete;

    // The queue takes the update over (and a reference on the machine while
    // it waits).  False once the queues are stopped: the update is then
    // released here.
    bool enqueue(ResMgrMachine* m, ResMgrLocalTransaction* tx);
    // Waits until no update waits or runs; false at the time-out.
    bool waitIdle(int timeoutMs);
    // Stops taking updates and ends the workers.
    void stop();
    long long ran() const;

private:
    void work();
    // Runs one waiting update of the machine; false when none was left.
    bool runOne(ResMgrMachine* m);

    mutable std::mutex lock_;
    std::condition_variable cv_, idle_;
    std::deque<ResMgrMachine*> ready_;
    int busy_ = 0;
    long long pending_ = 0;
    long long ran_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};
