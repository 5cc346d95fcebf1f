#include "tqrapi/netproc/ConnectionPool.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Set on a worker thread while it serves: a shut-down started from a
// request does not wait for that request itself.
thread_local bool t_serving = false;

constexpr uint64_t kWakeId = 0;

} // namespace

ConnectionPool::ConnectionPool(Hooks hooks) : hooks_(std::move(hooks)) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epfd_ >= 0 && wakeFd_ >= 0) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeId;
        epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    }
    poller_ = std::thread([this] { pollLoop(); });
}

ConnectionPool::~ConnectionPool() {
    shutdown();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epfd_ >= 0) ::close(epfd_);
}

ConnectionPool::Verdict ConnectionPool::admit(int fd, int group, const std::string& peer, bool privileged, int cap,
                                              int idleTimeoutMs, void* user) {
    std::vector<PooledConnection*> gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stopping_ || epfd_ < 0) return STOPPED;
        int& n = groupCount_[group];
        PeerState& mine = peers_[PeerKey(group, peer)];
        if (n >= cap) {
            PooledConnection* victim = nullptr;
            if (privileged) {
                victim = evictionVictimLocked(group, peer);
            } else {
                int holders = mine.count == 0 ? 1 : 0;
                for (auto& p : peers_)
                    if (p.first.first == group && p.second.count > 0) ++holders;
                int share = std::max(1, cap / holders);
                if (mine.count < share) {
                    PooledConnection* v = evictionVictimLocked(group, peer);
                    if (v && peers_[PeerKey(group, v->peer)].count > share) victim = v;
                }
            }
            if (victim) {
                forgetLocked(victim, gone);
                ++evicted_;
            } else if (!(privileged && n < cap + kPrivilegedReserve)) {
                if (mine.count == 0 && !mine.queued) peers_.erase(PeerKey(group, peer));
                return OVER_CAP;
            }
        }
        auto* c = new PooledConnection;
        c->fd = fd;
        c->group = group;
        c->peer = peer;
        c->privileged = privileged;
        c->idleTimeoutMs = idleTimeoutMs > 0 ? idleTimeoutMs : 300000;
        c->user = user;
        c->id = nextId_++;
        // With a worker idle the connection goes to it at once, and into the
        // poller's set only if it is ever left waiting for a request (so that
        // the poller is not woken for it at all when its peer closes).
        c->fresh = idleWorkers_ > readyCount_;
        struct epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = c->id;
        c->polled = !c->fresh;
        if (c->polled && epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            delete c;
            if (mine.count == 0 && !mine.queued) peers_.erase(PeerKey(group, peer));
            return OVER_CAP;
        }
        conns_[c->id] = c;
        ++n;
        ++mine.count;
        if (c->fresh) {
            makeReadyLocked(c);
        } else {
            c->state = PooledConnection::IDLE;
            c->deadline =
                deadlines_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(c->idleTimeoutMs), c);
            c->idleAt = mine.idle.insert(mine.idle.end(), c);
            wakeForDeadlineLocked(c);
        }
    }
    releaseAll(gone);
    return ADMITTED;
}

// The longest idle connection of the peer that holds the most in the group
// (among those with an idle one),
// other than `except`'s own and never a privileged one.
PooledConnection* ConnectionPool::evictionVictimLocked(int group, const std::string& except) {
    PeerState* best = nullptr;
    for (auto& p : peers_) {
        if (p.first.first != group || p.first.second == except) continue;
        PeerState& s = p.second;
        if (s.idle.empty() || s.idle.front()->privileged) continue;
        // Of two that hold as many, the one idle the longest gives.
        if (!best || s.count > best->count ||
            (s.count == best->count && s.idle.front()->deadline->first < best->idle.front()->deadline->first))
            best = &s;
    }
    return best ? best->idle.front() : nullptr;
}

void ConnectionPool::forgetLocked(PooledConnection* c, std::vector<PooledConnection*>& out) {
    PeerKey key(c->group, c->peer);
    PeerState& ps = peers_[key];
    if (c->polled) epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
    if (c->state == PooledConnection::IDLE) {
        deadlines_.erase(c->deadline);
        ps.idle.erase(c->idleAt);
    } else if (c->state == PooledConnection::READY) {
        auto it = std::find(ps.ready.begin(), ps.ready.end(), c);
        if (it != ps.ready.end()) {
            ps.ready.erase(it);
            --readyCount_;
        }
    }
    conns_.erase(c->id);
    --groupCount_[c->group];
    if (--ps.count == 0 && !ps.queued) peers_.erase(key);
    out.push_back(c);
}

// False when the connection cannot wait in the poller (it is then ended).
bool ConnectionPool::armLocked(PooledConnection* c) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    if (!c->polled) {
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) return false;
        c->polled = true;
    } else {
        epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
    }
    PeerState& ps = peerLocked(c);
    c->state = PooledConnection::IDLE;
    c->deadline = deadlines_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(c->idleTimeoutMs), c);
    c->idleAt = ps.idle.insert(ps.idle.end(), c);
    wakeForDeadlineLocked(c);
    return true;
}

// The poller wakes by itself at pollUntil_ and then looks at the deadlines
// afresh: only a deadline before that needs it woken (a wake-up per
// request would cost the poller a turn for nothing).
void ConnectionPool::wakeForDeadlineLocked(const PooledConnection* c) {
    if (c->deadline != deadlines_.begin() || c->deadline->first >= pollUntil_) return;
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void ConnectionPool::disarmLocked(PooledConnection* c) {
    deadlines_.erase(c->deadline);
    peerLocked(c).idle.erase(c->idleAt);
}

void ConnectionPool::makeReadyLocked(PooledConnection* c) {
    PeerKey key(c->group, c->peer);
    PeerState& ps = peers_[key];
    c->state = PooledConnection::READY;
    ps.ready.push_back(c);
    if (!ps.queued) {
        ps.queued = true;
        readyPeers_.push_back(key);
    }
    ++readyCount_;
    if (idleWorkers_ > 0) work_.notify_one();
}

// Asks for one more worker when ready connections outnumber the workers
// that will take them; never more workers than connections.
bool ConnectionPool::wantWorkerLocked() {
    if (stopping_) return false;
    if (readyCount_ <= idleWorkers_ + starting_) return false;
    if (workers_ + starting_ >= static_cast<int>(conns_.size())) return false;
    ++starting_;
    return true;
}

void ConnectionPool::startWorkers(int n) {
    for (int i = 0; i < n; ++i) {
        std::string why;
        if (hooks_.startThread([this] { workerLoop(); }, &why)) continue;
        std::vector<PooledConnection*> gone;
        {
            std::lock_guard<std::mutex> g(lock_);
            --starting_;
            // With a worker left the ready connections wait for it; with none
            // they cannot be served.
            if (workers_ > 0 || starting_ > 0) continue;
            while (!readyPeers_.empty()) {
                PeerKey key = readyPeers_.front();
                readyPeers_.pop_front();
                auto it = peers_.find(key);
                if (it == peers_.end()) continue;
                // Still queued while it empties: forgetLocked keeps the entry.
                PeerState& ps = it->second;
                while (!ps.ready.empty()) {
                    PooledConnection* c = ps.ready.front();
                    if (hooks_.noThread) hooks_.noThread(*c, why);
                    forgetLocked(c, gone);
                }
                ps.queued = false;
                if (ps.count == 0) peers_.erase(it);
            }
            changed_.notify_all();
        }
        releaseAll(gone);
    }
}

void ConnectionPool::releaseAll(std::vector<PooledConnection*>& gone) {
    for (PooledConnection* c : gone) {
        if (hooks_.release) hooks_.release(*c);
        delete c;
    }
    gone.clear();
}

void ConnectionPool::pollLoop() {
    struct epoll_event evs[64];
    for (;;) {
        int waitMs = 1000;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_) return;
            if (!deadlines_.empty()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadlines_.begin()->first -
                                                                                  std::chrono::steady_clock::now())
                                .count();
                waitMs = static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
            }
            pollUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        }
        int n = epfd_ >= 0 ? epoll_wait(epfd_, evs, 64, waitMs) : -1;
        if (n < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            n = 0;
        }
        std::vector<PooledConnection*> gone;
        int start = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_) return;
            for (int i = 0; i < n; ++i) {
                if (evs[i].data.u64 == kWakeId) {
                    uint64_t v;
                    while (::read(wakeFd_, &v, sizeof v) > 0) {}
                    continue;
                }
                auto it = conns_.find(evs[i].data.u64);
                if (it == conns_.end() || it->second->state != PooledConnection::IDLE) continue;
                disarmLocked(it->second);
                makeReadyLocked(it->second);
            }
            // Idle beyond their time-out: closed.
            auto now = std::chrono::steady_clock::now();
            while (!deadlines_.empty() && deadlines_.begin()->first <= now)
                forgetLocked(deadlines_.begin()->second, gone);
            while (wantWorkerLocked()) ++start;
            if (!gone.empty()) changed_.notify_all();
        }
        releaseAll(gone);
        startWorkers(start);
    }
}

// Serves the connection's request and, while the peer's next request comes
// within kAnswerLingerMs of an answer (a submitter sends its job right after
// it got the job's number; a peer's queue sends its requests one after the
// other), that one too, kFollowOnRequests in a row at most: the worker waits
// for it itself, instead of handing the connection to the poller, which would
// wake another worker for it.  It does so only while no other connection is
// ready, so that connections are still served in turn.  A connection that
// stays quiet or is closed goes to the poller as before; a shut-down ends the
// wait (the busy connections' sockets are shut down).
ConnectionPool::Next ConnectionPool::serveLingering(PooledConnection& c) {
    t_serving = true;
    Next next = hooks_.serve(c);
    for (int n = 0; n < kFollowOnRequests && (next == KEEP || next == AGAIN); ++n) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_ || readyCount_ > 0) break;
        }
        if (next == KEEP) {
            struct pollfd p = {c.fd, POLLIN | POLLRDHUP, 0};
            int r;
            while ((r = ::poll(&p, 1, kAnswerLingerMs)) < 0 && errno == EINTR) {}
            // A peer that closed goes the ordinary way.
            if (r <= 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) break;
        }
        next = hooks_.serve(c);
    }
    t_serving = false;
    return next;
}

// Whether a new connection's first request (or its close) comes within
// kAnswerLingerMs.
bool ConnectionPool::firstRequestSoon(PooledConnection& c) {
    struct pollfd p = {c.fd, POLLIN | POLLRDHUP, 0};
    int r;
    while ((r = ::poll(&p, 1, kAnswerLingerMs)) < 0 && errno == EINTR) {}
    return r != 0;
}

void ConnectionPool::workerLoop() {
    std::unique_lock<std::mutex> g(lock_);
    --starting_;
    ++workers_;
    for (;;) {
        while (readyCount_ == 0 && !stopping_) {
            ++idleWorkers_;
            bool quiet = work_.wait_for(g, linger_) == std::cv_status::timeout;
            --idleWorkers_;
            if (quiet && readyCount_ == 0 && workers_ > kKeepWorkers) {
                --workers_;
                changed_.notify_all();
                return;
            }
        }
        if (readyCount_ == 0) break; // stopping, nothing left
        // The next peer in turn with a ready connection (a peer whose ready
        // one went meanwhile has none left).
        PooledConnection* c = nullptr;
        while (!c && !readyPeers_.empty()) {
            PeerKey key = readyPeers_.front();
            readyPeers_.pop_front();
            PeerState& ps = peers_[key];
            if (!ps.ready.empty()) {
                c = ps.ready.front();
                ps.ready.pop_front();
                --readyCount_;
            }
            if (!ps.ready.empty()) {
                readyPeers_.push_back(key);
            } else {
                ps.queued = false;
                if (ps.count == 0) peers_.erase(key);
            }
        }
        if (!c) {
            readyCount_ = 0;
            continue;
        }
        c->state = PooledConnection::BUSY;
        ++busy_;
        bool stopped = stopping_;
        const bool fresh = c->fresh;
        c->fresh = false;
        g.unlock();
        // A new connection whose first request does not come within the
        // moment goes to the poller unserved (KEEP arms it).
        Next next = stopped ? CLOSE : fresh && !firstRequestSoon(*c) ? KEEP : serveLingering(*c);
        g.lock();
        --busy_;
        std::vector<PooledConnection*> gone;
        int start = 0;
        if (next == CLOSE || stopping_) {
            forgetLocked(c, gone);
        } else if (next == AGAIN) {
            makeReadyLocked(c);
            if (wantWorkerLocked()) start = 1;
        } else if (!armLocked(c)) {
            forgetLocked(c, gone);
        }
        changed_.notify_all();
        if (!gone.empty() || start) {
            g.unlock();
            releaseAll(gone);
            startWorkers(start);
            g.lock();
        }
    }
    --workers_;
    changed_.notify_all();
}

void ConnectionPool::shutdown(std::chrono::milliseconds patience) {
    std::vector<PooledConnection*> gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
        std::vector<PooledConnection*> all;
        for (auto& e : conns_) all.push_back(e.second);
        for (PooledConnection* c : all) {
            if (c->state == PooledConnection::BUSY)
                ::shutdown(c->fd, SHUT_RDWR); // wakes its read; the worker ends it
            else
                forgetLocked(c, gone);
        }
        readyPeers_.clear();
        for (auto it = peers_.begin(); it != peers_.end();) {
            it->second.queued = false;
            if (it->second.count == 0)
                it = peers_.erase(it);
            else
                ++it;
        }
        work_.notify_all();
    }
    releaseAll(gone);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    {
        static std::mutex joinLock;
        std::lock_guard<std::mutex> j(joinLock);
        if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
    }
    std::unique_lock<std::mutex> g(lock_);
    const int self = t_serving ? 1 : 0;
    if (!changed_.wait_for(g, patience, [&] { return busy_ <= self; })) {
        if (hooks_.stillBusy) hooks_.stillBusy(busy_ - self);
        changed_.wait(g, [&] { return busy_ <= self; });
    }
    if (self) return; // this worker ends the others' wait when it returns
    work_.notify_all();
    changed_.wait(g, [&] { return workers_ == 0 && starting_ == 0; });
}

int ConnectionPool::count() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(conns_.size());
}

int ConnectionPool::count(int group) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = groupCount_.find(group);
    return it == groupCount_.end() ? 0 : it->second;
}

int ConnectionPool::peerCount(int group, const std::string& peer) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = peers_.find(PeerKey(group, peer));
    return it == peers_.end() ? 0 : it->second.count;
}

int ConnectionPool::workers() const {
    std::lock_guard<std::mutex> g(lock_);
    return workers_;
}

int ConnectionPool::busy() const {
    std::lock_guard<std::mutex> g(lock_);
    return busy_;
}

int ConnectionPool::readyCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return readyCount_;
}
