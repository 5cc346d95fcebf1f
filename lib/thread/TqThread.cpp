/*
 * Starts detached threads, keeps count of them and implements the re-entrant global control lock.
 * The start forms pack their arguments into one pointer for startThread(), which counts the thread
 * and hands it to the trampoline; that fills the thread's record, takes a configuration hold, runs
 * the body and cleans up. The counters share runMutex, and runCv is notified when a thread enters,
 * ends or fails to start. The control depth lives in the thread-local record and needs no lock.
 */
#include "thread/TqThread.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "thread/Semaphore.h"
#include "thread/TqClock.h"
#include "tqrapi/log/dprintf.h"

namespace {

Thread originObject;

thread_local ThreadRecord tlsRecord;

// Start and end bookkeeping.
std::mutex runMutex;
std::condition_variable runCv;
int running = 0;       // started and not yet ended
long startedCount = 0; // started successfully (or being started)
long enteredCount = 0; // entered their body
// Begins at 1 because index 0 in a record marks a thread not started here.
std::atomic<int> nextIndex{1};

// The global control lock.
std::mutex controlMutex;

struct StartArgs {
    void (*body)(void*);
    void* arg;
    std::string name;
    int index;
};

void* trampoline(void* p) {
    StartArgs* a = static_cast<StartArgs*>(p);
    ThreadRecord& r = tlsRecord;
    r.name = a->name;
    r.index = a->index;
    {
        std::lock_guard<std::mutex> g(runMutex);
        // Counted before the configuration lock is requested, so synchronize() does not depend on
        // this thread getting that lock.
        ++enteredCount;
        runCv.notify_all();
    }
    SemaphoreConfig& config = SemaphoreConfig::global();
    config.pr();
    try {
        a->body(a->arg);
    } catch (...) {
        // The exception stops here, so the holds are still given back below; leaving the thread
        // function with it would end the process.
        dprintfx(D_ALWAYS, "%s: thread %s ended by an exception.\n", "Thread::start", a->name.c_str());
    }
    while (r.control_count > 0) Thread::loseControl();
    config.release_mine();
    delete a;
    {
        std::lock_guard<std::mutex> g(runMutex);
        // Comes last, so that once wait_till_idle() sees zero, the ended threads have given their
        // locks back and freed their arguments.
        --running;
        runCv.notify_all();
    }
    return nullptr;
}

struct TwoArgs {
    void (*fn)(void*, void*);
    void* a1;
    void* a2;
};
void runTwo(void* p) {
    // Copied to the stack and freed before the call, so nothing leaks if the function throws.
    TwoArgs t = *static_cast<TwoArgs*>(p);
    delete static_cast<TwoArgs*>(p);
    t.fn(t.a1, t.a2);
}

struct MainArgs {
    void (*fn)(int, char**);
    int argc;
    char** argv;
};
void runMain(void* p) {
    MainArgs t = *static_cast<MainArgs*>(p);
    delete static_cast<MainArgs*>(p);
    t.fn(t.argc, t.argv);
}

int report(int rc, const char* signature) {
    // A start index counts as success, a negative errno such as -EAGAIN as failure. count() locks
    // runMutex, so the caller must not hold it here.
    if (rc >= 0) {
        if (dprintf_flag_is_set(D_THREAD))
            dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", signature,
                     Thread::active_thread_list.count());
    } else {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", signature,
                 Thread::active_thread_list.count(), strerror(-rc));
    }
    return rc;
}

} // namespace

Thread* Thread::origin_thread = &originObject;
ThreadList Thread::active_thread_list;
ThreadAttrs Thread::default_attrs;

int ThreadList::count() const {
    std::lock_guard<std::mutex> g(runMutex);
    return running;
}

int Thread::startThread(ThreadAttrs& attrs, void (*body)(void*), void* arg, int, const char* name) {
    pthread_attr_t pa;
    int rc = pthread_attr_init(&pa);
    if (rc != 0) return -rc;
    rc = pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && attrs.stack_size > 0) rc = pthread_attr_setstacksize(&pa, attrs.stack_size);
    if (rc != 0) {
        pthread_attr_destroy(&pa);
        return -rc;
    }
    auto* a = new StartArgs{body, arg, name != nullptr ? name : "", nextIndex.fetch_add(1)};
    // Copied now because the new thread owns the arguments once it is created and may already have
    // deleted them when pthread_create returns.
    int index = a->index;
    {
        std::lock_guard<std::mutex> g(runMutex);
        // Counted before creation: a short-lived thread could otherwise subtract itself first, and
        // wait_till_idle() could see zero while a start is under way.
        ++running;
        ++startedCount;
    }
    pthread_t tid;
    rc = pthread_create(&tid, &pa, trampoline, a);
    pthread_attr_destroy(&pa);
    if (rc != 0) {
        delete a;
        std::lock_guard<std::mutex> g(runMutex);
        --running;
        --startedCount;
        runCv.notify_all();
        return -rc;
    }
    return index;
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flags, const char* name) {
    int rc = origin_thread->startThread(attrs, fn, arg, flags, name);
    return report(rc, "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)");
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flags, const char* name) {
    auto* t = new TwoArgs{fn, arg1, arg2};
    int rc = origin_thread->startThread(attrs, runTwo, t, flags, name);
    // After a failed start runTwo never runs, so the arguments are still owned here; after a
    // successful one they must not be touched.
    if (rc < 0) delete t;
    return report(rc, "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)");
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(int, char**), int argc, char** argv, int flags, const char* name) {
    auto* t = new MainArgs{fn, argc, argv};
    int rc = origin_thread->startThread(attrs, runMain, t, flags, name);
    if (rc < 0) delete t;
    return report(rc, "static int Thread::start(ThreadAttrs&, void (*)(int, char**), int, char**, int, char*)");
}

void Thread::gainControl() {
    ThreadRecord& r = tlsRecord;
    // Only the first gain locks the mutex. Three gains make the depth 3, and the third
    // loseControl() unlocks it.
    if (r.control_count > 0) {
        ++r.control_count;
        return;
    }
    if (!controlMutex.try_lock()) {
        // Do not keep an exclusive request for the configuration waiting
        // while this thread only waits for its turn.
        SemaphoreConfig& config = SemaphoreConfig::global();
        int given = config.yield_shared();
        controlMutex.lock();
        // Restores the same number of shared holds. If any were given up, the configuration may
        // have changed meanwhile, so values read under them earlier must be read again.
        config.retake_shared(given);
    }
    r.control_count = 1;
}

void Thread::loseControl() {
    ThreadRecord& r = tlsRecord;
    if (r.control_count <= 0) return; // not held by this thread
    if (--r.control_count == 0) controlMutex.unlock();
}

int Thread::holdsControl() { return tlsRecord.control_count > 0 ? 1 : 0; }

void Thread::synchronize() {
    std::unique_lock<std::mutex> lk(runMutex);
    // The target is copied once, so later starts do not extend the wait. Both counters are running
    // totals, so a thread that has entered and already ended still counts.
    long target = startedCount;
    runCv.wait(lk, [&] { return enteredCount >= target; });
}

bool Thread::wait_till_idle(int64_t ms) {
    std::unique_lock<std::mutex> lk(runMutex);
    // A caller that was itself started here is part of the count and can only time out. With ms at
    // 0 the count is checked without blocking.
    return TqClock::waitFor(lk, runCv, ms, [] { return running == 0; });
}

ThreadRecord& Thread::self() { return tlsRecord; }
Machine* Thread::peer_machine() { return tlsRecord.peer_machine; }
void Thread::set_peer_machine(Machine* m) { tlsRecord.peer_machine = m; }
TransAction* Thread::current_transaction() { return tlsRecord.transaction; }
void Thread::set_current_transaction(TransAction* t) { tlsRecord.transaction = t; }
const char* Thread::name() { return tlsRecord.name.c_str(); }
