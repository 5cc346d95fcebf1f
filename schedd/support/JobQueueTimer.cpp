/*
 * Examines the registered queue files on each timer run, compresses those with too much empty
 * space, and then picks the time until the next run from what it found. A JobQueue is wrapped in
 * an adapter that adapters_ owns, while queues_ holds plain pointers to adapters and to directly
 * added queues, so one loop serves both. A single lock covers registration, clearing and the whole
 * loop, compression included, so add() and clearQueues() wait while files are being examined.
 */
#include "schedd/support/JobQueueTimer.h"

#include <climits>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/JobQueue.h"

namespace {

const char* const kAction = "virtual void JobQueueTimer::IntervalAction()";

class JobQueueFile : public CompressibleQueue {
public:
    explicit JobQueueFile(JobQueue* q) : q_(q) {}
    int efficiency() const override { return q_->efficiency(); }
    long long fileSize() const override { return q_->fileSize(); }
    long long dataSize() const override { return q_->dataSize(); }
    int compress() override { return q_->compress(); }
    std::string path() const override { return q_->store_().path(); }

private:
    JobQueue* q_;
};

int clampThreshold(int t) {
    if (t <= 9) return 10;
    if (t > 90) return 90;
    return t;
}

} // namespace

JobQueueTimer::JobQueueTimer(int threshold) : threshold_(clampThreshold(threshold)) {}

JobQueueTimer::~JobQueueTimer() {
    // Called before lock_ is taken, because a running IntervalAction needs that lock to finish.
    stop();
    std::lock_guard<std::mutex> g(lock_);
    queues_.clear();
    adapters_.clear();
}

void JobQueueTimer::add(JobQueue* q) {
    if (!q) return;
    std::lock_guard<std::mutex> g(lock_);
    adapters_.push_back(std::make_unique<JobQueueFile>(q));
    queues_.push_back(adapters_.back().get());
}

void JobQueueTimer::add(CompressibleQueue* q) {
    if (!q) return;
    std::lock_guard<std::mutex> g(lock_);
    queues_.push_back(q);
}

void JobQueueTimer::clearQueues() {
    std::lock_guard<std::mutex> g(lock_);
    queues_.clear();
    adapters_.clear();
}

size_t JobQueueTimer::queueCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return queues_.size();
}

int JobQueueTimer::nextPeriod(int period, int count, int calm, bool shrink) {
    if (calm == count) {
        // When every queue is calm the period grows by half, 3600000 to 5400000; an empty list (0
        // of 0) counts as calm too. The cap is tested first so that the product never leaves the
        // int range.
        if (period > 1431655763) return INT_MAX;
        return static_cast<int>(0.5 * period * 3.0);
    }
    if (!shrink) return period;
    // 9000000 becomes 6000000, while 4500000 would give 3000000 and is held at 3600000.
    int next = static_cast<int>(period / 3.0 * 2.0);
    return next < MIN_SHRUNK_PERIOD ? MIN_SHRUNK_PERIOD : next;
}

void JobQueueTimer::IntervalAction() {
    const int t = threshold();
    const int period = interval();
    int calm = 0;
    bool shrink = false;
    int count = 0;
    {
        // The daemon clears the list before it deletes the queue objects,
        // which waits for this examination.
        std::lock_guard<std::mutex> g(lock_);
        count = static_cast<int>(queues_.size());
        for (CompressibleQueue* q : queues_) {
            const int eff = q->efficiency();
            const int empty = 100 - eff;
            const long long fsize = q->fileSize();
            const long long dsize = q->dataSize();
            dprintfx(D_JOBQUEUE,
                     "%s: Considering %s for compression. Data size %lld, File size %lld, Efficiency %d, Empty %d, "
                     "Threshhold %d.\n",
                     kAction, q->path().c_str(), dsize, fsize, eff, empty, t);
            // With t at 50, a file of efficiency 20 has 80 empty and is compressed if it is larger
            // than MIN_FILE. A smaller file that empty is not calm either, so it keeps the period
            // from growing.
            if (empty > t && fsize > MIN_FILE) {
                dprintfx(D_JOBQUEUE, "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n",
                         kAction, eff, 100 - t);
                q->compress();
                dprintfx(D_JOBQUEUE, "%s: JobQueue changed from %lld bytes to %lld\n", kAction, fsize, q->fileSize());
                // Uses the efficiency read before compress(). With t at 50 the limit is 25, so 20
                // shortens the period and 30 does not.
                if (eff < (100 - t) / 2) shrink = true;
            } else if (empty < t / 2) {
                ++calm;
            }
        }
    }
    const int next = nextPeriod(period, count, calm, shrink);
    if (next != period) {
        dprintfx(D_JOBQUEUE, "%s: JobQueue compression interval being changed from %d to %d\n", kAction, period, next);
        update_interval(next);
    }
    dprintfx(D_JOBQUEUE, "%s: Queues will be re-examined in %d seconds.\n", kAction, interval() / 1000);
}
