/*
 * Runs each machine's updates in order on a shared pool of worker threads. A machine with waiting
 * updates sits once in ready_, guarded by its scheduled flag; a worker takes it, runs one update
 * and puts it back at the end if more wait. The ready_ entry carries one machine reference and
 * each waiting update carries one of its own. Where both locks are needed, lock_ is taken before
 * the machine's queue lock, and that order must be kept.
 */
#include "resmgr/ResMgrUpdateQueues.h"

#include <chrono>

#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrTransactions.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/trans/TransThread.h"

namespace {
constexpr const char* kRef = "ResMgrUpdateQueues";
}

ResMgrUpdateQueues::ResMgrUpdateQueues(int workers) {
    // A count of zero or less still starts one worker.
    for (int i = 0; i < (workers > 0 ? workers : 1); ++i) workers_.emplace_back(&ResMgrUpdateQueues::work, this);
}

ResMgrUpdateQueues::~ResMgrUpdateQueues() { stop(); }

void ResMgrUpdateQueues::stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    cv_.notify_all();
    // Joining comes before draining, because a worker finishing its update may still put its
    // machine back in ready_. A second call finds nothing left to join or drop.
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    // What still waits is dropped.
    std::deque<ResMgrMachine*> left;
    {
        std::lock_guard<std::mutex> g(lock_);
        left.swap(ready_);
    }
    for (ResMgrMachine* m : left) {
        std::deque<ResMgrLocalTransaction*> txs;
        {
            std::lock_guard<std::mutex> g(m->localQueue().lock);
            txs.swap(m->localQueue().waiting);
            m->localQueue().scheduled = false;
        }
        for (ResMgrLocalTransaction* tx : txs) tx->rel_ref(kRef);
        m->rel_ref(kRef);
    }
    idle_.notify_all();
}

bool ResMgrUpdateQueues::enqueue(ResMgrMachine* m, ResMgrLocalTransaction* tx) {
    if (!m || !tx) return false;
    tx->get_ref(kRef);
    std::unique_lock<std::mutex> g(lock_);
    if (stop_) {
        g.unlock();
        tx->rel_ref(kRef);
        return false;
    }
    // Counted before the update becomes visible in the queue, so waitIdle cannot see zero while it
    // waits.
    ++pending_;
    bool schedule = false;
    {
        std::lock_guard<std::mutex> q(m->localQueue().lock);
        m->localQueue().waiting.push_back(tx);
        // An already scheduled machine is in ready_ or with a worker, so adding it again would let
        // two workers run its updates at once.
        if (!m->localQueue().scheduled) {
            m->localQueue().scheduled = true;
            schedule = true;
        }
    }
    if (schedule) {
        m->get_ref(kRef);
        ready_.push_back(m);
        g.unlock();
        cv_.notify_one();
    }
    return true;
}

bool ResMgrUpdateQueues::runOne(ResMgrMachine* m) {
    ResMgrLocalTransaction* tx = nullptr;
    {
        std::lock_guard<std::mutex> q(m->localQueue().lock);
        if (m->localQueue().waiting.empty()) {
            m->localQueue().scheduled = false;
            return false;
        }
        tx = m->localQueue().waiting.front();
        m->localQueue().waiting.pop_front();
    }
    // As every transaction thread: the configuration held shared, and the
    // global control hold when the update keeps it.
    tqtrans::configShared();
    tx->set_thread_control();
    tx->do_command();
    while (tqtrans::holdsControl()) tqtrans::loseControl();
    // By now the loop above has dropped any control hold left, however deep, so the worker carries
    // none into its next update.
    tqtrans::configRelease();
    tx->rel_ref(kRef);
    return true;
}

void ResMgrUpdateQueues::work() {
    for (;;) {
        ResMgrMachine* m = nullptr;
        {
            std::unique_lock<std::mutex> g(lock_);
            cv_.wait(g, [&] { return stop_ || !ready_.empty(); });
            if (stop_) return;
            m = ready_.front();
            ready_.pop_front();
            ++busy_;
        }
        const bool ran = runOne(m);
        bool more = false;
        if (ran) {
            std::lock_guard<std::mutex> q(m->localQueue().lock);
            // Checked and cleared under the lock enqueue uses: a new update is either seen here or
            // finds scheduled false and queues the machine anew.
            more = !m->localQueue().waiting.empty();
            if (!more) m->localQueue().scheduled = false;
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            --busy_;
            if (ran) {
                --pending_;
                ++ran_;
            }
            // One update per turn: a machine that sends a lot waits behind
            // the others.
            if (more) {
                // With one worker, A holding three updates and B one, the order is A, B, A, A. The
                // reference moves with the entry, so m is cleared to skip the release below.
                ready_.push_back(m);
                m = nullptr;
            }
        }
        if (more) cv_.notify_one();
        if (m) m->rel_ref(kRef);
        idle_.notify_all();
    }
}

bool ResMgrUpdateQueues::waitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> g(lock_);
    // A stop also ends the wait and returns true, even if updates were dropped.
    return idle_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                          [&] { return stop_ || (pending_ == 0 && busy_ == 0); });
}

long long ResMgrUpdateQueues::ran() const {
    std::lock_guard<std::mutex> g(lock_);
    return ran_;
}
