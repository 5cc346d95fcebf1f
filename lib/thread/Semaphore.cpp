/*
 * Implements a read/write lock, a counting semaphore and a configuration lock that tracks holds
 * per thread. A Semaphore forwards its calls to an implementation object picked by the
 * constructor's value and made on first use. Both kinds of object guard plain counters with a
 * mutex and sleep on a condition variable until the counters let them in. SemaphoreConfig works
 * alike but also keeps each thread's own counts in thread-local records, which let it nest holds
 * and refuse a stray release. A thread that must wait for a token hands its shared configuration
 * holds back through SemaphoreConfig::Yield.
 */
#include "thread/Semaphore.h"

#include <atomic>
#include <thread>
#include <vector>

#include "tqrapi/log/dprintf.h"

namespace {

const char* const kUnlocked = "Unlocked";
const char* const kExclusive = "Locked Exclusive";
const char* const kShared = "Shared Lock";

// Read/write lock.  Waiting writers keep new readers out; one shared hold at
// a time may be promotable.
class SemMulti : public SemInternal {
public:
    explicit SemMulti(int shared) : readers_(shared < 0 ? 0 : shared) {}

    int p() override {
        std::unique_lock<std::mutex> lk(m_);
        // The count goes up before the wait so that pr() turns new readers away; otherwise a
        // steady stream of readers could keep readers_ above 0 for ever.
        ++writersWaiting_;
        cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
        --writersWaiting_;
        writer_ = true;
        return 0;
    }
    int pr() override {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return !writer_ && writersWaiting_ == 0; });
        ++readers_;
        return 0;
    }
    int v() override {
        std::lock_guard<std::mutex> g(m_);
        // The releasing thread is not checked: a call from any thread ends the exclusive hold if
        // there is one, else one shared hold.
        if (writer_) {
            writer_ = false;
        } else if (readers_ > 0) {
            --readers_;
            // The promotable hold ends with its holder's release.
            if (promotable_ && (readers_ == 0 || promoter_ == std::this_thread::get_id())) promotable_ = false;
        } else {
            return -1;
        }
        cv_.notify_all();
        return 0;
    }
    int pr_promote() override {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return !writer_ && !promotable_ && writersWaiting_ == 0; });
        promotable_ = true;
        promoter_ = std::this_thread::get_id();
        ++readers_;
        return 0;
    }
    // The promotable hold (or, when there is none, the caller's shared hold,
    // which becomes it) waits for the other readers to leave.  A shared
    // holder that calls it while another thread's hold is the promotable one
    // is refused: both would wait for each other for ever.
    int promote() override {
        std::unique_lock<std::mutex> lk(m_);
        if (writer_ || readers_ == 0) return -1; // nothing shared to promote
        if (promotable_ && promoter_ != std::this_thread::get_id()) return -1;
        promotable_ = true;
        promoter_ = std::this_thread::get_id();
        // Counting as a waiting writer stops new readers. With three readers, the wait ends when
        // the other two have released and readers_ is 1, the caller's own hold, which then turns
        // into the exclusive one.
        ++writersWaiting_;
        cv_.wait(lk, [&] { return readers_ == 1; });
        --writersWaiting_;
        readers_ = 0;
        promotable_ = false;
        writer_ = true;
        return 0;
    }
    int demote() override {
        std::lock_guard<std::mutex> g(m_);
        if (!writer_) return -1;
        writer_ = false;
        readers_ += 1;
        // Waiting readers can now join the demoted hold, unless a writer is waiting too, which
        // keeps them out until it has had its turn.
        cv_.notify_all();
        return 0;
    }
    int try_p() override {
        std::lock_guard<std::mutex> g(m_);
        // Waiting writers are not considered, so this call can take a free lock ahead of them.
        if (writer_ || readers_ > 0) return -1;
        writer_ = true;
        return 0;
    }
    const char* state() const override {
        std::lock_guard<std::mutex> g(m_);
        return writer_ ? kExclusive : (readers_ > 0 ? kShared : kUnlocked);
    }
    int reader_count() const override {
        std::lock_guard<std::mutex> g(m_);
        return readers_;
    }
    int writers_waiting() const override {
        std::lock_guard<std::mutex> g(m_);
        return writersWaiting_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int readers_;
    int writersWaiting_ = 0;
    bool writer_ = false;
    bool promotable_ = false;
    std::thread::id promoter_; // the thread of the promotable hold
};

// Counting semaphore.
class SemCounting : public SemInternal {
public:
    explicit SemCounting(int tokens) : tokens_(tokens < 0 ? 0 : tokens) {}

    int p() override {
        {
            std::lock_guard<std::mutex> g(m_);
            if (tokens_ > 0) {
                --tokens_;
                return 0;
            }
        }
        // Waiting for a post is waiting on outside events: the thread's
        // shared configuration holds are given up meanwhile.
        SemaphoreConfig::Yield yield;
        // lk is declared after yield and so unlocks first: taking the configuration holds back can
        // block, and v() must be able to get m_ meanwhile.
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return tokens_ > 0; });
        --tokens_;
        return 0;
    }
    int pr() override { return p(); }
    int v() override {
        std::lock_guard<std::mutex> g(m_);
        ++tokens_;
        // One token can satisfy one waiter, so waking a single thread is enough.
        cv_.notify_one();
        return 0;
    }
    int pr_promote() override { return p(); }
    int promote() override { return 0; }
    int demote() override { return 0; }
    int try_p() override {
        std::lock_guard<std::mutex> g(m_);
        if (tokens_ <= 0) return -1;
        --tokens_;
        return 0;
    }
    const char* state() const override {
        std::lock_guard<std::mutex> g(m_);
        return tokens_ > 0 ? kUnlocked : kExclusive;
    }
    int reader_count() const override {
        std::lock_guard<std::mutex> g(m_);
        return tokens_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int tokens_;
};

} // namespace

// shared_ is the starting number of readers or of tokens, by kind. Semaphore(1, 2) makes p() wait
// for two v() calls, while Semaphore(0, 2) lets p() pass twice before it waits.
Semaphore::Semaphore(int value, int shared, sem_type) : shared_(shared), counting_(value < 1) {}

Semaphore::~Semaphore() { delete impl_.exchange(nullptr, std::memory_order_acq_rel); }

SemInternal* Semaphore::impl() const {
    SemInternal* p = impl_.load(std::memory_order_acquire);
    if (p) return p;
    SemInternal* made = counting_ ? static_cast<SemInternal*>(new SemCounting(shared_))
                                  : static_cast<SemInternal*>(new SemMulti(shared_));
    // Several threads may build an object at once, but one exchange succeeds. A loser finds the
    // winner's pointer in p, deletes its own object and uses the winner's, so they all lock the
    // same one.
    if (impl_.compare_exchange_strong(p, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
    delete made; // another thread made it first
    return p;
}

int Semaphore::p() { return impl()->p(); }
int Semaphore::pr() { return impl()->pr(); }
int Semaphore::v() { return impl()->v(); }
int Semaphore::p(Thread* t) { return impl()->p(t); }
int Semaphore::pr(Thread* t) { return impl()->pr(t); }
int Semaphore::v(Thread* t) { return impl()->v(t); }
int Semaphore::pr_promote() { return impl()->pr_promote(); }
int Semaphore::promote() { return impl()->promote(); }
int Semaphore::demote() { return impl()->demote(); }
int Semaphore::try_p() { return impl()->try_p(); }

const char* Semaphore::state() const { return impl()->state(); }
int Semaphore::shared_count() const { return impl()->reader_count(); }
int Semaphore::writers_waiting() const { return impl()->writers_waiting(); }

int Semaphore::p(const char* fn, const char* name) {
    // State and count are read in separate lockings, so with other threads active the two in one
    // trace line may not match.
    dprintfx(D_LOCK, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", fn, name,
             state(), shared_count());
    int rc = p();
    dprintfx(D_LOCK, "%s : Got %s write lock.  state = %s, %d shared locks\n", fn, name, state(), shared_count());
    return rc;
}

int Semaphore::pr(const char* fn, const char* name) {
    dprintfx(D_LOCK, "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", fn, name,
             state(), shared_count());
    int rc = pr();
    dprintfx(D_LOCK, "%s : Got %s read lock.  state = %s, %d shared locks\n", fn, name, state(), shared_count());
    return rc;
}

int Semaphore::v(const char* fn, const char* name) {
    // The trace comes before the release, so it still shows the hold being given up.
    dprintfx(D_LOCK, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn, name, state(),
             shared_count());
    return v();
}

// ---------------------------------------------------------------------------
// SemaphoreConfig

namespace {
struct HoldEntry {
    const void* owner;
    // The address alone does not identify a lock, because a new one may be built where an old one
    // stood.
    int generation;
    SemaphoreConfig::Holds holds;
};
thread_local std::vector<HoldEntry> tlsHolds;
std::atomic<int> nextGeneration{1};
} // namespace

SemaphoreConfig::SemaphoreConfig() : generation_(nextGeneration.fetch_add(1)) {}
SemaphoreConfig::~SemaphoreConfig() = default;

SemaphoreConfig& SemaphoreConfig::global() {
    // Never destroyed: threads may still give their holds back at exit.
    static SemaphoreConfig* lock = new SemaphoreConfig();
    return *lock;
}

// Finds or creates the calling thread's record. The reference points into a vector, so it holds
// only until this thread next adds or erases a record, which forget_mine() may do.
SemaphoreConfig::Holds& SemaphoreConfig::mine() const {
    for (auto& e : tlsHolds) {
        if (e.owner == this && e.generation == generation_) return e.holds;
    }
    // Drop records of instances that reused this address.
    for (auto it = tlsHolds.begin(); it != tlsHolds.end();) {
        if (it->owner == this)
            it = tlsHolds.erase(it);
        else
            ++it;
    }
    tlsHolds.push_back(HoldEntry{this, generation_, Holds{}});
    return tlsHolds.back().holds;
}

void SemaphoreConfig::forget_mine() const {
    for (auto it = tlsHolds.begin(); it != tlsHolds.end(); ++it) {
        if (it->owner == this && it->generation == generation_) {
            // Dropping empty records keeps the vector short, since mine() adds one even for a
            // plain query.
            if (it->holds.shared == 0 && it->holds.exclusive == 0) tlsHolds.erase(it);
            return;
        }
    }
}

const char* SemaphoreConfig::state_locked() const {
    return writer_ ? kExclusive : (readers_ > 0 ? kShared : kUnlocked);
}

const char* SemaphoreConfig::state() const {
    std::lock_guard<std::mutex> g(m_);
    return state_locked();
}

int SemaphoreConfig::shared_count() const {
    std::lock_guard<std::mutex> g(m_);
    return readers_;
}

int SemaphoreConfig::writers_waiting() const {
    std::lock_guard<std::mutex> g(m_);
    return writersWaiting_;
}

int SemaphoreConfig::my_shared() const {
    std::lock_guard<std::mutex> g(m_);
    int n = mine().shared;
    forget_mine();
    return n;
}

int SemaphoreConfig::my_exclusive() const {
    std::lock_guard<std::mutex> g(m_);
    int n = mine().exclusive;
    forget_mine();
    return n;
}

int SemaphoreConfig::p(const char* caller) {
    std::unique_lock<std::mutex> lk(m_);
    if (caller != nullptr)
        dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", caller,
                 state_locked());
    Holds& h = mine();
    if (h.exclusive > 0) {
        // Re-entry only counts: after two p() calls, writer_ stays set until the second v().
        ++h.exclusive;
    } else {
        // The caller's own shared holds do not keep it out.
        int own = h.shared;
        ++writersWaiting_;
        // If this thread has 2 of 3 shared holds, it waits until readers_ falls to 2. Those two
        // stay counted under the exclusive hold and are still there after its release.
        cv_.wait(lk, [&] { return !writer_ && readers_ == own; });
        --writersWaiting_;
        writer_ = true;
        h.exclusive = 1;
    }
    if (caller != nullptr)
        dprintfx(D_LOCK, "%s: Got Configuration write lock, (Current state is %s)\n", caller, state_locked());
    return 0;
}

int SemaphoreConfig::pr(const char* caller) {
    std::unique_lock<std::mutex> lk(m_);
    if (caller != nullptr)
        dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", caller,
                 state_locked());
    Holds& h = mine();
    // Only a thread without a hold waits. If a nested request waited for a queued writer, and that
    // writer for this thread's earlier shared hold, neither would go on.
    if (h.shared == 0 && h.exclusive == 0) cv_.wait(lk, [&] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
    ++h.shared;
    if (caller != nullptr)
        dprintfx(D_LOCK, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", caller,
                 state_locked(), readers_);
    return 0;
}

int SemaphoreConfig::v(const char* caller) {
    std::lock_guard<std::mutex> g(m_);
    Holds& h = mine();
    if (h.exclusive > 0) {
        // Exclusive holds go first, whatever the order of taking: after pr() and p(), the first
        // v() clears writer_ and the second drops the shared hold.
        if (--h.exclusive == 0) writer_ = false;
    } else if (h.shared > 0) {
        --h.shared;
        --readers_;
    } else {
        forget_mine();
        dprintfx(D_LOCK,
                 "LOCK: %s: Configuration is not held by this thread, release ignored, (Current state is %s, "
                 "shared locks = %d)\n",
                 caller != nullptr ? caller : "SemaphoreConfig::v", state_locked(), readers_);
        return -1;
    }
    forget_mine();
    cv_.notify_all();
    if (caller != nullptr)
        dprintfx(D_LOCK, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
                 caller, state_locked(), readers_);
    return 0;
}

int SemaphoreConfig::release_mine() {
    std::lock_guard<std::mutex> g(m_);
    Holds& h = mine();
    int n = h.shared;
    // Nested exclusive holds end in one step and are not part of the result, so passing it to
    // retake_shared() restores the shared holds alone.
    if (h.exclusive > 0) writer_ = false;
    readers_ -= h.shared;
    h.shared = 0;
    h.exclusive = 0;
    forget_mine();
    cv_.notify_all();
    return n;
}

int SemaphoreConfig::yield_shared() {
    std::lock_guard<std::mutex> g(m_);
    Holds& h = mine();
    int n = 0;
    // An exclusive holder keeps everything and gets 0, so a Yield around its wait takes nothing
    // back later.
    if (h.exclusive == 0) {
        n = h.shared;
        readers_ -= n;
        h.shared = 0;
        if (n > 0) cv_.notify_all();
    }
    forget_mine();
    return n;
}

void SemaphoreConfig::retake_shared(int n) {
    // The first pr() may wait for writers; the rest pass at once because the thread then has a
    // hold. Writers may have run in between, so data read under the earlier holds may be out of
    // date.
    for (int i = 0; i < n; ++i) pr();
}
