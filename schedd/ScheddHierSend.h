// Sending hierarchical job commands to the startds of a step.
//
// A command (a ScheddJobCmd) travels as the payload of one
// HierarchicalCommunique (schedd to startd, flag 0) addressed to the
// step's machines and passed down the tree of startds from its first
// destinations.  Every message is sent on a sending thread
// ("HierarchicalCommunique::rootSend"): the calls return before any startd
// has seen the command and report nothing to the caller.  Nodes the
// command did not reach come back to the command's reportFailure.  A
// sending thread whose message is sent waits a while (kSendThreadIdleMs)
// for the next one instead of ending, so that the steady stream of start
// orders and RmStartdFiles does not make a thread per message; a message
// that finds no waiting thread gets a new one, so that none waits behind
// another's delivery (a silent node holds its thread for its time-out).
//
// sendCommands classifies each machine of a step for a command code
// (getDestinationNodes): a target gets the command, a bystander is named in
// it, and some statuses move on the way (to remove pending, vacate
// pending, complete ...).
//
// The calls take no lock of their own; sendCommands and getDestinationNodes
// expect the step's write lock held by the caller.
//
// The sending threads report into the daemon (a failure reaches the step
// through its trees), so the sender counts the ones it started: whoever
// tears the daemon down waits for them first (waitSends).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqstring.h"

class HierarchicalCommunique;
class ScheddStep;
class Status;
class StepMachine;
class ZmStep;

constexpr int kStartdStreamDefaultPort = 9611; // STARTD_STREAM_PORT

class ScheddHierSender {
public:
    // `localName` is the originator of every message (the name of the
    // schedd's own machine); `startdPort` the port the startds listen on.
    explicit ScheddHierSender(std::string localName = "", int startdPort = kStartdStreamDefaultPort)
        : localName_(std::move(localName)), startdPort_(startdPort) {}
    // The sending threads that wait for a message end at once; those still
    // sending end after their messages.
    ~ScheddHierSender();
    ScheddHierSender(const ScheddHierSender&) = delete;
    ScheddHierSender& operator=(const ScheddHierSender&) = delete;

    // How long a sending thread waits for the next message.
    static constexpr int kSendThreadIdleMs = 2000;

    void localName(const std::string& n) { localName_ = n; }
    const std::string& localName() const { return localName_; }
    void startdPort(int p) { startdPort_ = p; }
    int startdPort() const { return startdPort_; }

    // Sends one command through `hc`, built with the kinds schedd and startd
    // and addressed by the caller.  `nodeList` and `argument` may be null.
    // The message belongs to the sending thread from here on: the caller
    // must not touch `hc` again.
    void sendHierJobCmd(HierarchicalCommunique* hc, const string& stepId, int command, const Vector<string>* nodeList,
                        time_t dispatchTime, int adapterPreemptable, const int* argument);
    // Makes the message, addresses it to `destinations` in order and sends
    // the command with adapter_preemptable 1.
    void sendHierJobCmd(const string& stepId, int command, const Vector<string>& destinations,
                        const Vector<string>* nodeList, time_t dispatchTime, const int* argument);
    // One group of nodes, no node list, no argument (the start-up recovery's
    // RmStartdFiles of an ended step).
    void sendHierJobCmd(const std::string& stepId, int command, const std::vector<std::string>& nodes,
                        time_t dispatchTime);

    // Sends the command to the step's machines (one message per cluster of a
    // scale-across step).  Answers the AND of getDestinationNodes over the
    // machines, 1 when there are none: 1 means nothing left to wait for.
    int sendCommands(ScheddStep* ss, ZmStep* step, int command, const int* argument);
    // Classifies one machine of the step with its status for a command:
    // appends its name to `targets` or `bystanders` (or neither), may move
    // its status, and answers 1, or 0 for a machine now waiting on the order.
    int getDestinationNodes(int command, ScheddStep* ss, StepMachine* m, Status* st, Vector<string>& targets,
                            Vector<string>& bystanders);

    // Sends the start order of a step to all its machines at once (one
    // message per step; a NO_ALLOCATE step gets none, only the notice to its
    // application process).  The caller holds the step's write lock.
    // `durable` names the job queue change the order must not go before
    // (the step's Pending state, written without waiting for its sync): the
    // sending thread waits for it first (waitDurable), so the caller's locks
    // are not held across the sync.  0: nothing to wait for.
    void sendStartOrders(ScheddStep* ss, ZmStep* step, uint64_t durable = 0);
    // Builds the start order for `destinations` and its message and starts
    // the sending thread.  A thread that cannot be started rejects the step
    // on its first destination (through the orders' forceReject), so that
    // no step waits Pending for an order that never left.  `cluster` may be
    // null.
    void hierarchicalJobStart(ScheddStep* ss, ZmStep* step, const Vector<string>& destinations, int flag,
                              const string* cluster, uint64_t durable = 0);

    // The master port of a parallel step to all its machines, once every
    // machine of the step is ready (status 2) and the master task's port is
    // known: one HierMasterPort (step id, port, first machine's name) in one
    // message.  Each call that finds the conditions met sends it again.  A
    // message whose thread cannot be started rejects the step as a failed
    // delivery would.  Answers whether the message left.  The caller holds
    // the step's write lock.
    bool tryToSendMasterPort(ScheddStep* ss);

    // The forms the step states and the recovery take as their hooks.
    std::function<void(ScheddStep*, int)> sendCommandsHook();
    std::function<void(const std::string&, int, const std::vector<std::string>&, time_t)> recoveryHook();

    // Waits until no message this sender started on its own threads is
    // still being sent (its failures reported), at most `timeoutMs`; false
    // when some still are.
    bool waitSends(int timeoutMs);
    // The messages still being sent, and how many sends have ended so far.
    int sendsInFlight() const;
    uint64_t sendsEnded() const;
    // The sending threads started so far.
    uint64_t sendThreadsStarted() const;

    // Test seam: how a message is started (default: on a counted thread of
    // its own that runs HierarchicalCommunique::rootSend and deletes it).
    // Answers 0 when started; the starter owns the message either way.
    std::function<int(HierarchicalCommunique*)> starter;
    // The notice of a NO_ALLOCATE step to its job's application process;
    // unset: logged only.
    std::function<void(ScheddStep*)> tellISS;
    // The removal of a NO_ALLOCATE step once it is due to start; unset:
    // the step stays as it is.
    std::function<void(ScheddStep*)> removeNoAllocate;
    // Until the job queue change named by the ticket is on disk: false when
    // its sync failed.  Unset: nothing is waited for.
    std::function<bool(uint64_t ticket)> waitDurable;

private:
    // Sets the originator and the port, then starts the message (the
    // starter owns it from here on); 0 when started.
    // `durable`: the job queue change the message waits for (0: none).
    int launch(HierarchicalCommunique* hc, const char* prefix, const char* fn, const string& stepId,
               uint64_t durable = 0);

    // The messages and their sending threads; shared with the threads, so
    // that a thread that outlives the sender touches nothing freed.
    struct Flights {
        mutable std::mutex lock;
        std::condition_variable done;
        std::condition_variable work;
        // Messages handed over, not yet taken by a sending thread; `first`
        // runs on the thread before the message is sent (may be empty).
        struct Message {
            uint64_t id;
            HierarchicalCommunique* hc;
            std::function<void()> first;
        };
        std::deque<Message> queue;
        uint64_t lastId = 0;
        int running = 0; // messages handed over and not yet sent
        uint64_t ended = 0;
        int waiting = 0;  // sending threads waiting for a message
        int promised = 0; // of those, the ones a queued message was handed to
        uint64_t threads = 0;
        bool closing = false;
    };
    static void sendingThread(void* flights);
    // `first` runs on the thread before the message is sent (may be empty).
    int startCounted(HierarchicalCommunique* hc, std::function<void()> first);

    std::string localName_;
    int startdPort_;
    std::shared_ptr<Flights> flights_ = std::make_shared<Flights>();
};
