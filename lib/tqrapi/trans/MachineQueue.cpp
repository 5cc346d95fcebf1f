/*
 * Sends queued requests to one peer, in order, over a connection that a batch of requests shares.
 * enQueue takes a reference and hands the request to a thread started on first use, or in inline
 * mode runs the batch in the caller. runBatch opens the connection, runs the front request and
 * then drops it, retries it after a growing delay or gives it up. lock_ guards the queue and its
 * flags and is released around network work and calls into a request. shutdown stops the batch and
 * cancels what is left.
 */
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/ProtocolVersion.h"

#include <algorithm>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "thread/TqClock.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {
std::atomic<bool> g_inline{false};
std::mutex g_hookLock;
std::function<void(int)> g_delayHook;
} // namespace

void MachineQueue::setInlineMode(bool on) { g_inline.store(on); }
bool MachineQueue::inlineMode() { return g_inline.load(); }

// Replaces the retry delay of every queue in the process; an empty function brings the timed wait
// back.
void MachineQueue::setDelayHook(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> g(g_hookLock);
    g_delayHook = std::move(hook);
}

// path_ stays empty here, and that is how openConnection tells an internet peer from a Unix
// socket.
MachineQueue::MachineQueue(const char* host, int port, SocketType type)
    : host_(host ? host : ""), port_(port), type_(type), eot_(new EOTCmd) {
    identity_ = host_ + " port " + std::to_string(port_);
    eot_->get_ref(TQ_METHOD);
    dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n",
             "MachineQueue::MachineQueue(const char*, int, SocketType)", identity_.c_str(), refs_);
}

MachineQueue::MachineQueue(const char* path, SocketType type) : path_(path ? path : ""), type_(type), eot_(new EOTCmd) {
    identity_ = path_;
    eot_->get_ref(TQ_METHOD);
    dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n",
             "MachineQueue::MachineQueue(const char*, SocketType)", identity_.c_str(), refs_);
}

// The thread must have ended before the end-of-batch command is released, since closing a batch
// still sends it.
MachineQueue::~MachineQueue() {
    shutdown();
    eot_->rel_ref(TQ_METHOD);
}

int MachineQueue::get_ref(const char* tag) {
    int n;
    {
        std::lock_guard<std::mutex> g(lock_);
        n = ++refs_;
    }
    dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n", tag ? tag : "MachineQueue",
             identity_.c_str(), n);
    return n;
}

int MachineQueue::rel_ref(const char* tag) {
    int n;
    {
        std::lock_guard<std::mutex> g(lock_);
        n = --refs_;
    }
    dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count decremented to %d\n", tag ? tag : "MachineQueue",
             identity_.c_str(), n);
    // A negative count means one release too many, and the process stops there.
    if (n < 0) std::abort();
    // From here on only the local n may be used, because the members are gone.
    if (n == 0) delete this;
    return n;
}

int MachineQueue::display_ref() const {
    std::lock_guard<std::mutex> g(lock_);
    return refs_;
}

void MachineQueue::setConnector(Connector connector) {
    std::lock_guard<std::mutex> g(lock_);
    connector_ = std::move(connector);
}

void MachineQueue::setVersionSource(std::function<int()> source) {
    std::lock_guard<std::mutex> g(lock_);
    versionSource_ = std::move(source);
}

// Values out of range leave the old setting alone. The maximum is compared with the first delay
// just stored: a first delay of 500 with a maximum of 200 takes the 500 and ignores the 200.
// Setting the first delay also restarts the current back-off.
void MachineQueue::setQueueParameters(int connectTimeoutMs, int firstDelayMs, int maxDelayMs, int readTimeoutMs) {
    std::lock_guard<std::mutex> g(lock_);
    if (connectTimeoutMs > 0) connectTimeoutMs_ = connectTimeoutMs;
    if (firstDelayMs >= 0) firstDelayMs_ = delayMs_ = firstDelayMs;
    if (maxDelayMs >= firstDelayMs_) maxDelayMs_ = maxDelayMs;
    if (readTimeoutMs >= 0) readTimeoutMs_ = readTimeoutMs;
}

int MachineQueue::connectFailures() const {
    std::lock_guard<std::mutex> g(lock_);
    return connectFailures_;
}
int MachineQueue::exchangeFailures() const {
    std::lock_guard<std::mutex> g(lock_);
    return exchangeFailures_;
}
int MachineQueue::connections() const {
    std::lock_guard<std::mutex> g(lock_);
    return connections_;
}

// Includes the request being run, which leaves the queue only when its outcome is settled.
int MachineQueue::pending() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(q_.size());
}

bool MachineQueue::drained() const {
    std::lock_guard<std::mutex> g(lock_);
    return drained_;
}

// Does not wait: the request being run goes on, and runBatch stops before taking the next one.
void MachineQueue::drain() {
    std::lock_guard<std::mutex> g(lock_);
    drained_ = true;
}

void MachineQueue::unBlockQueue() {
    bool runNow = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        drained_ = false;
        // In inline mode no thread waits on cv_, so the caller itself has to run what piled up
        // while drained.
        runNow = inlineMode() && !running_ && !q_.empty();
    }
    cv_.notify_all();
    if (runNow) {
        std::unique_lock<std::mutex> lk(lock_);
        runBatch(lk);
    }
}

// An open connection that only lingers counts as idle. Answers false when the time runs out first,
// and true at once after a stop.
bool MachineQueue::waitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lk(lock_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                        [this] { return (q_.empty() && (!running_ || lingering_)) || stop_; });
}

void MachineQueue::setLinger(int ms) {
    std::lock_guard<std::mutex> g(lock_);
    lingerMs_ = ms > 0 ? ms : 0;
}

int MachineQueue::enQueue(OutboundTransAction* tx) {
    if (!tx) return 0;
    std::unique_lock<std::mutex> lk(lock_);
    if (stop_) return 0;
    // This reference belongs to the queue and is given back in finish.
    tx->get_ref(TQ_FUNC);
    q_.push_back(tx);
    // The request's own record of its queue (a step's list of its requests)
    // is made without the queue's lock, and before the queue's thread may
    // run the request, finish it and let it go: until then the thread
    // leaves it waiting.
    enqueuing_.insert(tx);
    lk.unlock();
    tx->enqueued(this);
    lk.lock();
    enqueuing_.erase(tx);
    // Wakes a batch that found this request still being handed over, and a shutdown waiting for
    // the hand-over to end.
    cv_.notify_all();
    if (inlineMode()) {
        // A request may enqueue another while it runs; the batch already active further up the
        // stack then picks it up in its loop.
        if (!running_) runBatch(lk);
        return 1;
    }
    if (!thread_.joinable()) startThread();
    cv_.notify_all();
    return 1;
}

void MachineQueue::startThread() {
    thread_ = std::thread([this] { threadBody(); });
    threadId_ = thread_.get_id();
}

void MachineQueue::threadBody() {
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
        // A drained queue keeps its thread asleep even with requests waiting, until unBlockQueue.
        cv_.wait(lk, [this] { return stop_ || (!drained_ && !q_.empty()); });
        if (stop_) break;
        runBatch(lk);
    }
}

void MachineQueue::retryWait(std::unique_lock<std::mutex>& lk, int ms) {
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        // Copied so that the hook runs without g_hookLock and may itself install another.
        hook = g_delayHook;
    }
    if (hook) {
        // The queue's lock is dropped for the hook, so the hook can call the queue's own methods.
        lk.unlock();
        hook(ms);
        lk.lock();
        return;
    }
    TqClock::waitFor(lk, cv_, ms, [this] { return stop_.load(); });
}

// Must be called without lock_, which it takes itself to copy the connector. An answer of 0 means
// that stream_ is set, even if the challenge failed.
int MachineQueue::openConnection(std::string* why) {
    int fd = path_.empty() ? tqsock::connectInet(host_.c_str(), port_, type_, connectTimeoutMs_, why)
                           : tqsock::connectUnix(path_.c_str(), type_, connectTimeoutMs_, why);
    if (fd < 0) return -1;
    Connector connector;
    {
        std::lock_guard<std::mutex> g(lock_);
        connector = connector_;
    }
    if (connector) {
        curFd_.store(fd); // a shutdown ends a handshake that waits on the peer
        stream_ = connector(fd, why);
        if (!stream_) {
            curFd_.store(-1);
            return -1;
        }
        tqwire::setTimeoutMs(*stream_, readTimeoutMs_);
        return 0;
    }
    stream_ = tqwire::openStream(fd);
    if (!stream_) return -1;
    tqwire::setTimeoutMs(*stream_, readTimeoutMs_);
    curFd_.store(fd);
    // Over TCP a daemon's requests are sealed for the receiver's challenge;
    // on a Unix socket the kernel tells the receiver who is sending.
    // A receiver that accepts but does not answer the challenge fails the
    // exchange, as one that does not answer the request would: the attempt
    // runs on a connection that is gone, and the request sees the failure.
    const int waitMs = readTimeoutMs_ > 0 ? readTimeoutMs_ : connectTimeoutMs_;
    std::string challengeWhy;
    if (path_.empty() && type_ == TQ_SOCK_STREAM && !tqwire::askChallenge(*stream_, waitMs, &challengeWhy)) {
        dprintfx(D_ALWAYS, "MachineQueue: The exchange with %s cannot begin: %s.\n", identity_.c_str(),
                 challengeWhy.c_str());
        curFd_.store(-1);
        tqwire::dropConnection(*stream_);
    }
    return 0;
}

// The end-of-batch command goes out only on a stream socket that is still connected; callers pass
// false after a failure. It may talk to the peer, so lock_ must not be held.
void MachineQueue::closeConnection(bool sendEot) {
    if (!stream_) return;
    if (sendEot && type_ == TQ_SOCK_STREAM && tqwire::connected(*stream_)) {
        tqwire::setRouteWord(*stream_, eot_->routeFlag());
        if (tqwire::writeHeader(*stream_, eot_->routeFlag(), tqAnnouncedVersion())) eot_->executeCommand(stream_);
        tqtrans::loseControl();
    }
    // Cleared before the close, so a later shutdown() does not act on a descriptor number already
    // in use elsewhere.
    curFd_.store(-1);
    tqwire::closeStream(stream_);
    stream_ = nullptr;
}

// Called without lock_, because it runs the request's own methods. The release comes last, since
// it may destroy the request.
void MachineQueue::finish(OutboundTransAction* tx, bool cancelled) {
    if (cancelled) tx->cancel();
    tx->dequeued();
    tx->rel_ref(TQ_FUNC);
}

// Keeps an idle connection open for up to lingerMs_ so that the next request can reuse it. Answers
// true when the batch should go on; false ends it and runBatch closes the connection.
bool MachineQueue::lingerForNext(std::unique_lock<std::mutex>& lk) {
    if (lingerMs_ <= 0 || !stream_ || inlineMode()) return false;
    lingering_ = true;
    cv_.notify_all(); // waitIdle: nothing is waiting any more
    const bool more =
        cv_.wait_for(lk, std::chrono::milliseconds(lingerMs_), [this] { return stop_ || drained_ || !q_.empty(); });
    lingering_ = false;
    if (!more || stop_ || drained_) return false;
    // The peer may have ended the connection meanwhile (a restart, its idle
    // time-out): the next request then goes on a new one.
    struct pollfd p = {tqwire::fd(*stream_), POLLIN | POLLRDHUP, 0};
    // The time-out of 0 makes this a mere look. Between requests nothing is expected from the
    // peer, so any event, even plain data, retires the connection.
    if (::poll(&p, 1, 0) != 0) {
        lk.unlock();
        closeConnection(false);
        lk.lock();
    }
    return !q_.empty();
}

// Entered and left with lk held, though released many times within. The front request stays in q_
// during its attempt, and since others are only added at the back, pop_front later removes the
// same one.
void MachineQueue::runBatch(std::unique_lock<std::mutex>& lk) {
    running_ = true;
    while (!stop_ && !drained_ && (!q_.empty() || lingerForNext(lk))) {
        OutboundTransAction* tx = q_.front();
        if (enqueuing_.count(tx)) {
            // Any notify wakes this, so the loop checks everything again, including a stop or a
            // drain.
            cv_.wait(lk);
            continue;
        }
        std::function<int()> versionSource = versionSource_;
        lk.unlock();

        // Negative means no failure so far; the same variable later tells which kind it was.
        int failure = -1;
        bool opened = false;
        std::string why;
        // The connection and the receiver's challenge need no lock: a peer
        // that is slow to accept or to answer keeps only this queue waiting.
        if (!stream_ && !(opened = openConnection(&why) == 0)) {
            failure = OutboundTransAction::FAIL_CONNECT;
            dprintfx(D_ALWAYS, "MachineQueue: Cannot connect to %s for transaction %d: %s.\n", identity_.c_str(),
                     tx->command(), why.c_str());
        }
        // The work of one request holds the configuration lock shared while
        // it builds the request and takes in the answer, never while it
        // waits for the peer: a peer that is silent keeps only this queue
        // waiting, not a reconfiguration or a drain.
        tqtrans::configShared();
        if (failure < 0) {
            // The lower of the two versions is used: if the source says 5 and this side announces
            // 7, the request is built for 5.
            int version = std::min(versionSource ? versionSource() : TQ_PROTOCOL_CURRENT, tqAnnouncedVersion());
            tx->setTargetVersion(version);
            // Both marks are reset for each attempt, since a retry would otherwise carry over the
            // previous outcome.
            tx->setCommandRan(false);
            tx->setStatus(1);
            tqwire::setRemoteVersion(*stream_, version);
            tqwire::setRouteWord(*stream_, tx->routeFlag());
            tqtrans::PeerWaitsUnlocked unlocked;
            if (!tqwire::writeHeader(*stream_, tx->routeFlag(), tqAnnouncedVersion())) {
                tx->setStatus(0);
            } else {
                tx->executeCommand(stream_);
                tqtrans::loseControl();
            }
            if (tx->getStatus() == 0) {
                failure = OutboundTransAction::FAIL_EXCHANGE;
                dprintfx(D_ALWAYS, "MachineQueue: Transaction %d to %s failed.\n", tx->command(), identity_.c_str());
            } else if (!tqwire::connected(*stream_)) {
                // The request succeeded but the peer has closed, so the next one starts on a new
                // connection.
                closeConnection(false);
            }
        }

        // Released before lock_ is taken again: runBatch itself never holds the two locks
        // together, which rules out a lock-order deadlock between them here.
        tqtrans::configRelease();
        lk.lock();
        if (opened) ++connections_;
        if (failure < 0) {
            q_.pop_front();
            // A success ends the back-off, so the next failure starts again at the first delay.
            delayMs_ = firstDelayMs_;
            lk.unlock();
            tqtrans::configShared();
            finish(tx, false);
            tqtrans::configRelease();
            lk.lock();
            continue;
        }
        if (failure == OutboundTransAction::FAIL_CONNECT)
            ++connectFailures_;
        else
            ++exchangeFailures_;
        lk.unlock();
        // After a failure the state of the connection is unknown, so it is dropped without an
        // end-of-batch command and the retry opens a fresh one.
        closeConnection(false);
        if (stop_) {
            lk.lock();
            break; // the request stays queued; shutdown hands it back
        }
        int answer;
        tqtrans::configShared();
        // A run-once request that began to run may already have reached the peer, so it is not
        // repeated. If the connection or the header failed, it never ran, and its reInit decides.
        if (failure == OutboundTransAction::FAIL_EXCHANGE && tx->runOnce() && tx->commandRan())
            answer = OutboundTransAction::GIVE_UP;
        else
            answer = tx->reInit(failure);
        tqtrans::configRelease();
        lk.lock();
        if (answer == OutboundTransAction::RETRY) {
            int wait = delayMs_;
            // The delay doubles up to the maximum: with 1000 and 8000 the waits are 1000, 2000,
            // 4000, 8000, 8000.
            delayMs_ = delayMs_ * 2 > maxDelayMs_ ? maxDelayMs_ : delayMs_ * 2;
            // Doubling zero would never grow, so a first delay of 0 goes on with 1, 2, 4, unless
            // the maximum is 0 too.
            if (delayMs_ <= 0) delayMs_ = maxDelayMs_ > 0 ? 1 : 0;
            retryWait(lk, wait);
            // The request is still at the front, so later ones wait behind it and the order is
            // kept.
            continue;
        }
        q_.pop_front();
        lk.unlock();
        if (answer == OutboundTransAction::GIVE_UP)
            dprintfx(D_ALWAYS, "MachineQueue: Giving up transaction %d to %s.\n", tx->command(), identity_.c_str());
        tqtrans::configShared();
        finish(tx, false);
        tqtrans::configRelease();
        lk.lock();
    }
    lk.unlock();
    closeConnection(true);
    lk.lock();
    // Cleared only after the connection is closed, so waitIdle does not report a finished batch
    // while it is still saying goodbye.
    running_ = false;
    cv_.notify_all();
}

// The order matters: the stop flag and the wake-up come first, then the socket is shut down to end
// a blocked exchange, then the thread is joined, and only then is the queue emptied. A second
// call, such as the destructor's after an explicit one, finds nothing left to do.
void MachineQueue::shutdown() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    cv_.notify_all();
    int fd = curFd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR); // ends an exchange that waits on the peer
    if (thread_.joinable()) {
        // A thread cannot join itself, which would happen when a request run by the queue leads to
        // this call.
        if (std::this_thread::get_id() == threadId_)
            thread_.detach();
        else
            thread_.join();
    }
    std::deque<OutboundTransAction*> left;
    {
        // A request still being handed over is finished only once its
        // enqueued() is over.
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait(g, [this] { return enqueuing_.empty(); });
        // Taken out under the lock and finished without it, as finish calls into the requests.
        left.swap(q_);
    }
    if (!running_ || std::this_thread::get_id() != threadId_) closeConnection(false);
    // These never completed, so cancel() is called on each before the queue's reference is given
    // back.
    for (OutboundTransAction* tx : left) finish(tx, true);
}
