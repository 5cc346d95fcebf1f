// Transactions: one request exchanged between two programs.
//
// A transaction is reference-counted.  Whoever keeps one past the call that
// handed it over takes a reference (get_ref) and gives it back (rel_ref);
// the last rel_ref deletes the object, after the reference lock is released.
#pragma once

#include <cstdint>
#include <mutex>

#include "tqrapi/trans/ProtocolVersion.h"

class Element;
class Machine;
class MachineQueue;
class TqStream;

// Socket kinds of a connection.
enum SocketType { TQ_SOCK_STREAM = 1, TQ_SOCK_DGRAM = 2 };

// Daemon kinds carried in the route word.
enum TqDaemonKind {
    TQ_KIND_ANSWER = 1,
    TQ_KIND_SCHEDD = 2,
    TQ_KIND_CM = 3,
    TQ_KIND_STARTD = 4,
    TQ_KIND_STARTER = 5,
    TQ_KIND_HISTORY = 7,
    TQ_KIND_API = 8,
    TQ_KIND_MASTER = 9,
    TQ_KIND_REGMGR = 11,
    TQ_KIND_RESMGR = 12,
    TQ_KIND_CONFIGURATOR = 13
};

// Route word: bits 28-31 the sender, 24-27 the receiver, 0-23 the code.
constexpr uint32_t tqRouteWord(int sender, int receiver, int code) {
    return (static_cast<uint32_t>(sender) << 28) | ((static_cast<uint32_t>(receiver) << 24) & 0x0F000000u) |
           (static_cast<uint32_t>(code) & 0x00FFFFFFu);
}
constexpr int tqRouteCode(uint32_t word) { return static_cast<int>(word & 0x00FFFFFFu); }
constexpr int tqRouteSender(uint32_t word) { return static_cast<int>(word >> 28); }
constexpr int tqRouteReceiver(uint32_t word) { return static_cast<int>((word >> 24) & 0xFu); }

class TransAction {
public:
    explicit TransAction(TqStream* stream = nullptr, Machine* peer = nullptr);
    virtual ~TransAction();
    TransAction(const TransAction&) = delete;
    TransAction& operator=(const TransAction&) = delete;

    // Virtual operations, in slot order after the destructors.
    virtual int enableRoute(Element* element);
    virtual int remoteVersion();
    virtual void set_thread_control();
    virtual void* specificationVector();
    virtual int get_ref(const char* tag);
    virtual int rel_ref(const char* tag);
    virtual int display_ref();
    virtual uint32_t routeFlag();
    virtual void do_command() = 0;
    virtual void log_trans_start();
    virtual void log_trans_end();

    // One execution step: set_thread_control, log_trans_start, do_command,
    // log_trans_end.  Nonzero once the transaction is complete.  While it
    // runs, the transaction is the calling thread's current one.
    int reExecute();

    // Status flag: 1 while the exchange is good, 0 once it failed.
    int getStatus() const { return status_; }
    void setStatus(int s) { status_ = s; }

    TqStream* stream() const { return stream_; }
    void setStream(TqStream* s) { stream_ = s; }
    Machine* peer() const { return peer_; }
    void setPeer(Machine* m) { peer_ = m; }
    void* context() const { return context_; }
    void setContext(void* c) { context_ = c; }

    // The transaction the calling thread is running, or null.
    static TransAction* current();

protected:
    int status_ = 1;

private:
    std::mutex refLock_; // guards refCount_
    int refCount_ = 0;
    int stepsLeft_ = 1; // the two library words: steps left, done
    int done_ = 0;
    TqStream* stream_;
    Machine* peer_;
    void* context_ = nullptr;
};

// Base of every request received by a daemon.
class InboundTransAction : public TransAction {
public:
    InboundTransAction(TqStream& stream, Machine* peer);
    ~InboundTransAction() override;

    // The peer's announced protocol version (from the request header).
    int remoteVersion() override;
    // The route word received with this request.
    uint32_t routeFlag() override;
    void log_trans_start() override;
    void log_trans_end() override;

    // Nonzero refuses the request (nothing of it runs).
    virtual int commandFilter();
    // Called instead of do_command when the request fails validation.
    virtual int validateFailure();
};

// Base of every request sent through a queue.
class OutboundTransAction : public TransAction {
public:
    // How an attempt failed, passed to reInit.
    enum Failure { FAIL_CONNECT = 0, FAIL_EXCHANGE = 1 };
    // reInit answers.
    enum Retry { GIVE_UP = 0, RETRY = 1, LET_GO = 2 };

    OutboundTransAction(int command, SocketType type);
    ~OutboundTransAction() override;

    int enableRoute(Element* element) override;
    // The target machine's last-known version (204 when unknown).
    int remoteVersion() override;
    uint32_t routeFlag() override;

    // Virtual operations after log_trans_end, in slot order.
    // Runs one attempt on the given connection (reExecute on it).
    virtual int executeCommand(TqStream* stream);
    virtual void enqueued(MachineQueue* queue);
    virtual void dequeued();
    virtual void requeue();
    virtual void start();
    virtual void purge();
    virtual void cancel();
    // Asked after a failed attempt: RETRY, LET_GO (it went elsewhere) or
    // GIVE_UP.  The argument is the Failure kind.
    virtual int reInit(int failure);

    int command() const { return command_; }
    SocketType socketType() const { return sockType_; }
    int senderKind() const { return sender_; }
    int receiverKind() const { return receiver_; }
    void setKinds(int sender, int receiver) {
        sender_ = sender;
        receiver_ = receiver;
    }

    // A request whose exchange must not run twice: once do_command has run,
    // a failure is final and reInit is not asked.
    bool runOnce() const { return runOnce_; }
    void setRunOnce(bool v) { runOnce_ = v; }

    // Set by the queue before each attempt.
    void setTargetVersion(int v) { targetVersion_ = v; }
    MachineQueue* queue() const { return queue_; }
    // Whether do_command ran in the last attempt.
    bool commandRan() const { return commandRan_; }
    void setCommandRan(bool v) { commandRan_ = v; }

protected:
    int command_;
    SocketType sockType_;
    int sender_ = 0;
    int receiver_ = 0;

private:
    int targetVersion_ = TQ_PROTOCOL_CURRENT;
    MachineQueue* queue_ = nullptr;
    bool runOnce_ = false;
    bool commandRan_ = false;
};

// Ends a batch of requests on one connection: code 0, no body.  It runs
// without the global control hold.
class EOTCmd : public OutboundTransAction {
public:
    EOTCmd() : OutboundTransAction(0, TQ_SOCK_STREAM) {}
    void set_thread_control() override;
    void do_command() override;
    int reInit(int) override { return GIVE_UP; }
};
