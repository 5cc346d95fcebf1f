// The queue of outbound requests to one peer endpoint: a host and port, or
// a Unix socket path, of stream or datagram kind.
//
// The queue owns every request handed to it (it holds one reference).  One
// thread per queue runs the requests one at a time, in order, on one
// connection; when the queue runs empty the batch ends with an EOTCmd and
// the connection is closed.  A failed attempt asks the request's reInit:
// RETRY runs it again after the retry delay, LET_GO drops it (it went to
// another queue), GIVE_UP deletes it.  In single-threaded programs (inline
// mode) enQueue runs the batch before it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tqrapi/trans/TransAction.h"

class MachineQueue {
public:
    // Queue kinds.
    enum Kind { INET_QUEUE = 2, UNIX_QUEUE = 3 };

    MachineQueue(const char* host, int port, SocketType type);
    MachineQueue(const char* path, SocketType type);
    virtual ~MachineQueue();
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // Hands a request to the queue, which owns it from then on.  Answers 1;
    // 0 when the queue is shut down (the request then stays the caller's).
    int enQueue(OutboundTransAction* tx);

    // Holds the requests until unBlockQueue.
    void drain();
    void unBlockQueue();
    bool drained() const;

    // Number of requests waiting (including the one running).
    int pending() const;
    // Waits until no request is waiting or running; false at the time-out.
    bool waitIdle(int timeoutMs);

    // Stops the thread; waiting requests are handed back (cancelled and
    // released).  The destructor does this too.
    void shutdown();

    // The target's last-known protocol version, read before each attempt.
    void setVersionSource(std::function<int()> source);

    // Makes the stream of each new connection from its connected socket
    // (a TLS handshake, for one): null fails the attempt (the reason in
    // *why; the socket is the connector's to close).  A queue with a
    // connector sends no challenge: the connection proves the sender.
    using Connector = std::function<TqStream*(int fd, std::string* why)>;
    void setConnector(Connector connector);

    // Connect time-out, retry delays (first, then doubled up to max) and
    // the time an answer may take (0 leaves the stream's own time-out).
    void setQueueParameters(int connectTimeoutMs, int firstDelayMs, int maxDelayMs, int readTimeoutMs = 0);
    // After its last request the queue's thread keeps the connection up to
    // `ms` for a next request, which then needs no new connection nor
    // challenge; a connection the peer closed or wrote to meanwhile is not
    // used again.  0 (the default) ends the batch at once with EOTCmd.  Not
    // in inline mode, where the batch runs on the caller's thread.
    void setLinger(int ms);

    int get_ref(const char* tag);
    int rel_ref(const char* tag);
    int display_ref() const;

    const std::string& identity() const { return identity_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& path() const { return path_; }
    SocketType socketType() const { return type_; }
    int kind() const { return path_.empty() ? INET_QUEUE : UNIX_QUEUE; }

    // Counters for tests and the log.
    int connectFailures() const;
    int exchangeFailures() const;
    int connections() const;

    // Single-threaded programs: every queue runs its requests inline.
    static void setInlineMode(bool on);
    static bool inlineMode();
    // Test seam: replaces the retry wait (the argument is milliseconds).
    static void setDelayHook(std::function<void(int)> hook);

private:
    void startThread();
    void threadBody();
    // Runs requests until the queue is empty, drained or stopped.
    void runBatch(std::unique_lock<std::mutex>& lk);
    // With a linger: waits for a next request on the open connection;
    // whether one came (the connection closed when the peer ended it).
    bool lingerForNext(std::unique_lock<std::mutex>& lk);
    int openConnection(std::string* why);
    void closeConnection(bool sendEot);
    // Ends one request; it leaves the queue.
    void finish(OutboundTransAction* tx, bool cancelled);
    void retryWait(std::unique_lock<std::mutex>& lk, int ms);

    std::string host_;
    int port_ = 0;
    std::string path_;
    SocketType type_;
    std::string identity_;

    mutable std::mutex lock_;
    std::condition_variable cv_;
    std::deque<OutboundTransAction*> q_;
    // Requests queued whose enqueued() has not returned yet: not run before.
    std::set<const OutboundTransAction*> enqueuing_;
    std::atomic<bool> running_{false}; // a batch is running
    bool lingering_ = false;           // ... and waits for a next request
    int lingerMs_ = 0;
    bool drained_ = false;
    std::atomic<bool> stop_{false};
    int refs_ = 1;

    int connectTimeoutMs_ = 10000;
    int firstDelayMs_ = 1000;
    int maxDelayMs_ = 30000;
    int delayMs_ = 1000;
    int readTimeoutMs_ = 0;
    std::atomic<int> curFd_{-1};

    std::function<int()> versionSource_;
    Connector connector_;
    TqStream* stream_ = nullptr;
    EOTCmd* eot_;
    std::thread thread_;
    std::thread::id threadId_;

    int connectFailures_ = 0;
    int exchangeFailures_ = 0;
    int connections_ = 0;
};
