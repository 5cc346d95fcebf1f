/*
 * Keeps a process-wide list of job ids so that two deliveries of one job are not taken in at the
 * same time. The constructor enters its id through addJob, which blocks until tryAddJob succeeds,
 * and the destructor takes it out and wakes the waiters. One mutex guards the list, and a
 * condition variable shared by all ids signals removals.
 */
#include "schedd/multicluster/InboundRemoteJobs.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/trans/TransThread.h"

namespace {

struct Shared {
    std::mutex lock;
    std::condition_variable left; // an id left the list
    std::list<std::string> ids;
};

// Guards only the creation of g_shared; the list itself has its own lock.
std::mutex g_initLock;
Shared* g_shared = nullptr;

// Running init on each use means that a caller which comes before the daemon's own init call still
// finds the list.
Shared& shared() {
    InboundRemoteJobList::init();
    return *g_shared;
}

} // namespace

bool InboundRemoteJobList::init() {
    std::lock_guard<std::mutex> g(g_initLock);
    // Made once and kept for the life of the process: a delivery may still
    // be on its way out when the daemon ends.
    if (!g_shared) g_shared = new Shared;
    return g_shared != nullptr;
}

bool InboundRemoteJobList::tryAddJob(const std::string& id) {
    static const char* fn = "static bool InboundRemoteJobList::tryAddJob(string&)";
    Shared& sh = shared();
    dprintfx(D_LOCK, "LOCK: (%s) Attempting to lock %s for write.\n", fn, fn);
    std::lock_guard<std::mutex> g(sh.lock);
    dprintfx(D_LOCK, "%s: Got %s write lock.\n", fn, fn);
    bool added = true;
    for (const std::string& held : sh.ids)
        if (held == id) {
            added = false;
            break;
        }
    if (added) sh.ids.push_back(id);
    dprintfx(D_LOCK, "LOCK: (%s) Releasing lock on %s.\n", fn, fn);
    return added;
}

bool InboundRemoteJobList::addJob(const std::string& id) {
    if (tryAddJob(id)) return true;
    dprintfx(D_MULTICLUSTER, "(QELMOR) RemoteJobCmd: job %s is being received on another connection; waiting.\n",
             id.c_str());
    // The wait runs without the global control hold: the delivery that owns
    // the id may need it to finish.
    int held = 0;
    // The hold can be nested, so it is released until none is left and the releases are counted.
    while (tqtrans::holdsControl()) {
        tqtrans::loseControl();
        ++held;
    }
    Shared& sh = shared();
    while (!tryAddJob(id)) {
        std::unique_lock<std::mutex> lk(sh.lock);
        // The id may have left between tryAddJob and this lock, and its wake-up would then be
        // missed. Looking again under the lock skips the wait in that case and tries at once.
        bool present = false;
        for (const std::string& h : sh.ids)
            if (h == id) present = true;
        if (present) sh.left.wait_for(lk, std::chrono::seconds(1));
    }
    // Every release is matched by one gain, so the caller gets back the nesting depth it came
    // with.
    for (int i = 0; i < held; ++i) tqtrans::gainControl();
    return true;
}

bool InboundRemoteJobList::removeJob(const std::string& id) {
    static const char* fn = "static bool InboundRemoteJobList::removeJob(string&)";
    Shared& sh = shared();
    dprintfx(D_LOCK, "LOCK: (%s) Attempting to lock %s for write.\n", fn, fn);
    {
        std::lock_guard<std::mutex> g(sh.lock);
        dprintfx(D_LOCK, "%s: Got %s write lock.\n", fn, fn);
        for (auto it = sh.ids.begin(); it != sh.ids.end(); ++it)
            if (*it == id) {
                sh.ids.erase(it);
                break;
            }
        dprintfx(D_LOCK, "LOCK: (%s) Releasing lock on %s.\n", fn, fn);
    }
    // All waiters are woken because they share one condition variable: waking a single one could
    // pick a delivery that waits for another id.
    sh.left.notify_all();
    return true;
}

bool InboundRemoteJobList::holds(const std::string& id) {
    Shared& sh = shared();
    std::lock_guard<std::mutex> g(sh.lock);
    for (const std::string& h : sh.ids)
        if (h == id) return true;
    return false;
}

InboundRemoteJobList::InboundRemoteJobList(const std::string& id) : id_(id) { addJob(id_); }

InboundRemoteJobList::~InboundRemoteJobList() { removeJob(id_); }
