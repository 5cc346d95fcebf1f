// Semaphores and read/write locks.
//
// Semaphore(value, shared, kind):
//   value >= 1  a read/write lock, starting held for read by `shared`
//               anonymous readers (0 for an unlocked lock);
//   value 0     a counting semaphore with no token: p() and pr() wait for a
//               token, v() adds one.  A thread waiting for a token gives
//               its shared configuration holds up meanwhile.
// p() takes a lock exclusively (for write), pr() shared (for read) and v()
// releases one hold (the exclusive hold first).  A release of a lock that
// nobody holds is refused: it changes nothing and answers -1.
//
// The two-argument forms take the caller's function text and the lock's
// name and emit the lock traces under D_LOCK (0x20).
#pragma once

#include <atomic>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "thread/SynchronizationEvent.h"

class Thread;

// The implementation object of a Semaphore.
class SemInternal {
public:
    virtual ~SemInternal() = default;
    virtual int p() = 0;
    virtual int pr() = 0;
    virtual int v() = 0;
    virtual int p(Thread*) { return p(); }
    virtual int pr(Thread*) { return pr(); }
    virtual int v(Thread*) { return v(); }
    virtual int pr_promote() = 0;
    virtual int promote() = 0;
    virtual int demote() = 0;
    // Does not wait: answers 0 when an exclusive hold (or a token) was
    // taken, -1 otherwise.
    virtual int try_p() = 0;

    // "Unlocked", "Locked Exclusive" or "Shared Lock".
    virtual const char* state() const = 0;
    // Number of shared holders (tokens for a counting semaphore).
    virtual int reader_count() const = 0;
    // Number of threads waiting for the exclusive hold.
    virtual int writers_waiting() const { return 0; }
};

class Semaphore : public SynchronizationEvent {
public:
    enum sem_type { SEM_DEFAULT = 0 };

    explicit Semaphore(int value = 1, int shared = 0, sem_type kind = SEM_DEFAULT);
    ~Semaphore() override;

    void post_ready() override { v(); }

    virtual int p();
    virtual int pr();
    virtual int v();
    virtual int p(Thread* t);
    virtual int pr(Thread* t);
    virtual int v(Thread* t);
    // A shared hold that may later be promoted; only one at a time.
    virtual int pr_promote();
    // Turns the caller's promotable shared hold into the exclusive hold,
    // waiting for the other readers to leave.  A plain shared hold becomes
    // the promotable one when there is none; while another thread's hold is
    // promotable the call answers -1 at once (the caller should release its
    // shared hold and take the lock anew).
    virtual int promote();
    // Turns the exclusive hold into a shared one.
    virtual int demote();

    int try_p();

    // Traced forms: `fn` is the calling function's text, `name` the lock's.
    int p(const char* fn, const char* name);
    int pr(const char* fn, const char* name);
    int v(const char* fn, const char* name);

    const char* state() const;
    int shared_count() const;
    int writers_waiting() const;
    bool counting() const { return counting_; }
    SemInternal* internal() const { return impl(); }

private:
    // The implementation is made on first use: most records are never
    // locked, and a lock that is never taken then costs no mutex.
    SemInternal* impl() const;

    mutable std::atomic<SemInternal*> impl_{nullptr};
    int shared_;
    bool counting_;
};

// The process-wide configuration lock.  It knows which holds each thread
// owns, so that a thread releasing a hold it does not have changes nothing
// (the release is traced and refused), and so that a thread's holds can be
// given back when it ends or while it waits on something else.
//
// A thread that already holds the lock may take a further shared hold
// without waiting; exclusive holds are re-entrant per thread.  Waiting
// writers keep new readers out.  A thread asking for the exclusive hold is
// not kept out by its own shared holds (two threads doing that at once
// wait for each other: give the shared hold up first).
class SemaphoreConfig {
public:
    SemaphoreConfig();
    ~SemaphoreConfig();
    SemaphoreConfig(const SemaphoreConfig&) = delete;
    SemaphoreConfig& operator=(const SemaphoreConfig&) = delete;

    // The process's configuration lock.
    static SemaphoreConfig& global();

    // With a caller text the "LOCK: %s: ... Configuration" traces are
    // written under D_LOCK; without one nothing is traced except a refused
    // release.  v() answers 0, or -1 when the thread held nothing.
    int p(const char* caller = nullptr);
    int pr(const char* caller = nullptr);
    int v(const char* caller = nullptr);

    const char* state() const;
    int shared_count() const;
    int writers_waiting() const;

    // The calling thread's holds.
    int my_shared() const;
    int my_exclusive() const;

    // Gives up every hold of the calling thread; answers the number of
    // shared holds given up (used around blocking waits and at thread end).
    int release_mine();
    // Gives up the calling thread's shared holds unless it holds the lock
    // exclusively; answers how many were given up.
    int yield_shared();
    // Takes back `n` shared holds after a wait.
    void retake_shared(int n);

    // Gives up the calling thread's shared holds of the process's
    // configuration lock for the lifetime of the object (a thread blocking
    // on outside events) and takes them back at its end.
    class Yield {
    public:
        Yield() : n_(global().yield_shared()) {}
        ~Yield() { global().retake_shared(n_); }
        Yield(const Yield&) = delete;
        Yield& operator=(const Yield&) = delete;
        int given() const { return n_; }

    private:
        int n_;
    };

    struct Holds {
        int shared = 0;
        int exclusive = 0;
    };

private:
    Holds& mine() const;
    void forget_mine() const;
    const char* state_locked() const;

    mutable std::mutex m_;
    std::condition_variable cv_;
    int readers_ = 0;
    bool writer_ = false;
    int writersWaiting_ = 0;
    int generation_; // tells thread-local records of old instances apart
};
