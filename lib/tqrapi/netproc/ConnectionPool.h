// The inbound stream connections of a daemon: who may hold one, where an
// idle one waits, and the threads that serve them.
//
// A connection waits for its next request in one poller (epoll), not on a
// thread of its own; once data arrives it goes to a small pool of worker
// threads, one request at a time; a worker that has answered a request
// waits a few milliseconds for the next one on the same connection and
// serves it itself while no other connection is ready (no hand-off through
// the poller for a peer's next request).  A new connection goes straight to
// an idle worker, which waits as long for its first request (a client sends
// it right after its connect) before it gives the connection to the poller.
// The pool grows while every worker is
// busy (so that a slow request never holds up a fast one, as with a thread
// per connection) and shrinks again when workers stay unused.
//
// Admission: every connection counts in a group (the network, the Unix
// sockets), each with its own cap, and within the group against its peer
// (an address, or a uid on a Unix socket).  While the group is below its
// cap any peer may take a free place; once it is full, a peer that holds
// less than its share (the cap divided among the peers that hold
// connections) gets the place of the longest idle connection of the peer
// that holds the most, and others are refused.  A privileged peer (root or
// an administrator on a Unix socket) always gets in: by that eviction, or
// up to a small reserve beyond the cap.  Ready connections are served
// round robin across peers, so that one peer's many requests cannot keep
// another's waiting.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct PooledConnection {
    int fd = -1;
    int group = 0;
    std::string peer;
    bool privileged = false;
    int idleTimeoutMs = 300000;
    // The server's own state of the connection (its stream and so on).
    void* user = nullptr;

    // Kept by the pool.
    enum State { IDLE, READY, BUSY };
    State state = IDLE;
    // Just admitted and handed to an idle worker, which waits a moment for
    // its first request before it gives it to the poller.
    bool fresh = false;
    // In the poller's set (a connection served from its admission is added
    // only when it first waits there).
    bool polled = false;
    uint64_t id = 0;
    std::multimap<std::chrono::steady_clock::time_point, PooledConnection*>::iterator deadline;
    std::list<PooledConnection*>::iterator idleAt;
};

class ConnectionPool {
public:
    // What serve answers for a connection after one request.
    enum Next { CLOSE = 0, KEEP = 1, AGAIN = 2 }; // AGAIN: input already buffered
    struct Hooks {
        // Serves one request of the connection on a worker thread.
        std::function<Next(PooledConnection&)> serve;
        // Ends a connection: frees `user` and closes the descriptor.
        std::function<void(PooledConnection&)> release;
        // Runs a worker's body on a thread of its own; false (with the
        // reason) when no thread could be made.
        std::function<bool(std::function<void()>, std::string*)> startThread;
        // A ready connection that no worker exists for (none could be made)
        // is closed; this tells of it before its release.
        std::function<void(PooledConnection&, const std::string&)> noThread;
        // Shut-down has waited its patience for this many busy connections.
        std::function<void(int)> stillBusy;
    };
    enum Verdict { ADMITTED, OVER_CAP, STOPPED };

    static constexpr int kPrivilegedReserve = 16;
    // How long a worker waits on a connection it has just answered for the
    // peer's next request before it hands the connection to the poller.
    static constexpr int kAnswerLingerMs = 3;

    explicit ConnectionPool(Hooks hooks);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Takes the connection, or refuses it (the caller still owns fd and
    // user then).  `cap` is the group's cap at this moment.
    Verdict admit(int fd, int group, const std::string& peer, bool privileged, int cap, int idleTimeoutMs, void* user);

    // Stops taking connections, ends the idle ones, shuts down the sockets
    // of the busy ones and waits until their requests end (logging once
    // after `patience`), then ends the threads.
    void shutdown(std::chrono::milliseconds patience = std::chrono::seconds(30));

    int count() const;
    int count(int group) const;
    int peerCount(int group, const std::string& peer) const;
    int workers() const;
    int busy() const;
    int readyCount() const;
    long evicted() const { return evicted_.load(); }

    // Workers left unused this long end, down to kKeepWorkers.
    static constexpr int kKeepWorkers = 2;
    // A worker serves at most this many requests of a connection in a row
    // without going through the poller, waiting at most kAnswerLingerMs for
    // each.
    static constexpr int kFollowOnRequests = 64;
    void setWorkerLinger(std::chrono::milliseconds d) { linger_ = d; }

private:
    struct PeerState {
        int count = 0;
        std::list<PooledConnection*> idle; // longest idle first
        std::deque<PooledConnection*> ready;
        bool queued = false; // in readyPeers_
    };
    using PeerKey = std::pair<int, std::string>;
    struct KeyHash {
        size_t operator()(const PeerKey& k) const { return std::hash<std::string>()(k.second) * 31 + size_t(k.first); }
    };

    void pollLoop();
    void workerLoop();
    Next serveLingering(PooledConnection& c);
    static bool firstRequestSoon(PooledConnection& c);
    bool armLocked(PooledConnection* c);
    void disarmLocked(PooledConnection* c);
    void wakeForDeadlineLocked(const PooledConnection* c);
    void makeReadyLocked(PooledConnection* c);
    void forgetLocked(PooledConnection* c, std::vector<PooledConnection*>& out);
    PooledConnection* evictionVictimLocked(int group, const std::string& except);
    bool wantWorkerLocked();
    void startWorkers(int n);
    void releaseAll(std::vector<PooledConnection*>& gone);
    PeerState& peerLocked(const PooledConnection* c) { return peers_[PeerKey(c->group, c->peer)]; }

    Hooks hooks_;
    int epfd_ = -1;
    int wakeFd_ = -1;
    std::thread poller_;
    mutable std::mutex lock_;
    std::condition_variable work_;    // workers wait for ready connections
    std::condition_variable changed_; // shutdown waits for busy ones and workers
    bool stopping_ = false;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, PooledConnection*> conns_;
    std::unordered_map<PeerKey, PeerState, KeyHash> peers_;
    std::map<int, int> groupCount_;
    std::deque<PeerKey> readyPeers_;
    std::multimap<std::chrono::steady_clock::time_point, PooledConnection*> deadlines_;
    // When the poller's present wait ends by itself (past while it is not waiting).
    std::chrono::steady_clock::time_point pollUntil_{};
    int readyCount_ = 0;
    int workers_ = 0;
    int idleWorkers_ = 0;
    int busy_ = 0;
    int starting_ = 0; // workers asked for, not yet waiting
    std::atomic<long> evicted_{0};
    std::chrono::milliseconds linger_{std::chrono::seconds(30)};
};
