// Compression of the schedd's queue files (job, reservation and fair-share
// queue) as they fill with dead space, on a period that adapts to how much
// compressing each examination found to do.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "thread/IntervalTimer.h"

class JobQueue;

// What the timer reads of one queue file and the one thing it does to it.
class CompressibleQueue {
public:
    virtual ~CompressibleQueue() = default;
    // The percentage (0 to 100) of the file that holds live records.
    virtual int efficiency() const = 0;
    virtual long long fileSize() const = 0;
    virtual long long dataSize() const = 0;
    virtual int compress() = 0;
    virtual std::string path() const = 0;
};

class JobQueueTimer : public IntervalTimer {
public:
    // The threshold is clamped to 10..90.
    explicit JobQueueTimer(int threshold);
    ~JobQueueTimer() override;

    void IntervalAction() override;

    // Set directly, without clamping (the daemon sets 50 at every set-up).
    void setThreshold(int t) { threshold_.store(t); }
    int threshold() const { return threshold_.load(); }

    // Watches a queue file; the timer does not own it.
    void add(JobQueue* q);
    // Watches any queue (tests); not owned either.
    void add(CompressibleQueue* q);
    // Forgets every queue (before the daemon deletes them); waits for a
    // running examination.
    void clearQueues();
    size_t queueCount() const;

    // The period after one examination that found `calm` calm queues out
    // of `count` and compressed `shrink` files at less than half the live
    // share the threshold asks for.
    static int nextPeriod(int period, int count, int calm, bool shrink);

    // Files this size or smaller are never compressed.
    static constexpr long long MIN_FILE = 20000;
    static constexpr int MIN_SHRUNK_PERIOD = 3600000;

private:
    mutable std::mutex lock_;
    std::vector<CompressibleQueue*> queues_;
    std::vector<std::unique_ptr<CompressibleQueue>> adapters_;
    std::atomic<int> threshold_;
};
