// Delivery of one message down a tree of machines.
//
// The root splits the destinations, in order, into at most 8 sub-lists and
// sends the head of each a HierarchicalMessage (103) with the originator,
// the daemon kinds, the payload and its sub-list (the head's own name
// first).  Each head delivers the payload, answers its own outcome as
// (name, code) pairs, then forwards to its own sub-list the same way; the
// failures of its subtree go to the originator as a HierarchicalFailure
// (102).  The root hands the failures it sees (its heads') to the payload's
// reportFailure and destroys it.
//
// At a node the payload's deliver() is handed a communique that carries the
// message as the node received it (originator, kinds, flag, port and the
// rest of its sub-list), so that the delivery knows who sent the message.
//
// The payload and its error codes are in tqrapi/record/HierarchicalData.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tqrapi/record/HierarchicalData.h"
#include "tqrapi/trans/TransAction.h"

constexpr int TQ_HIERARCHICAL_FAILURE = 102;
constexpr int TQ_HIERARCHICAL_MESSAGE = 103;

using HicFailures = std::vector<std::pair<std::string, int>>;

class HierarchicalCommunique {
public:
    // `flag` is kept and logged; delivery is the same for every value.
    HierarchicalCommunique(int senderKind, int receiverKind, int flag);
    ~HierarchicalCommunique();
    HierarchicalCommunique(const HierarchicalCommunique&) = delete;
    HierarchicalCommunique& operator=(const HierarchicalCommunique&) = delete;

    void destination(const std::vector<std::string>& names) { destinations_ = names; }
    void addDestination(const std::string& name) { destinations_.push_back(name); }
    const std::vector<std::string>& destinations() const { return destinations_; }
    // The communique owns the payload from here on (one reference).
    void data(HierarchicalData* payload);
    HierarchicalData* data() const { return data_; }
    void originator(const std::string& name) { originator_ = name; }
    const std::string& originator() const { return originator_; }
    // The port every node listens on for 103.
    void port(int p) { port_ = p; }
    int port() const { return port_; }

    // Delivers down the tree, reports the failures and destroys the
    // payload.  Answers the number of failed nodes.
    int rootSend();
    // Runs rootSend on a thread of its own that deletes the communique at
    // its end.  0 when started; otherwise the communique is deleted here.
    static int startRootSend(HierarchicalCommunique* hc);

    // Sends the message to the heads of at most 8 sub-lists of `names`, in
    // parallel, and gathers the failures of all their subtrees.
    static HicFailures forward(const std::string& originator, int senderKind, int receiverKind, int flag, int port,
                               HierarchicalData* payload, const std::vector<std::string>& names);
    // Splits names, in order, into at most `ways` contiguous sub-lists.
    static std::vector<std::vector<std::string>> split(const std::vector<std::string>& names, int ways = 8);

    // Time-outs of one hop (milliseconds): connect, and the whole answer
    // (which waits for the head's subtree).
    static void setTimeouts(int connectMs, int answerMs);

private:
    int sender_;
    int receiver_;
    int flag_;
    int port_ = 0;
    std::vector<std::string> destinations_;
    std::string originator_;
    HierarchicalData* data_ = nullptr;
};

class TqStream;
class Machine;

// 103 at a node: delivers, answers its own outcome, then forwards.  The
// forward runs after the answer on a thread of its own (the request waits on
// no other node); the failures of the subtree go to the originator as a 102
// (HierarchicalFailure) on the failure port.
class HierarchicalMessageIn : public InboundTransAction {
public:
    HierarchicalMessageIn(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
    // The name this process gives as the originator when none is set.
    static void setLocalName(const std::string& name);
    // The originator's port for the 102 of a subtree's failures (its
    // daemon's stream port); 0, the default, logs them only.
    static void setFailurePort(int port);
};

// 102: a failure report for a payload; hands the failures to the payload's
// reportFailure.  Body: the payload, a count, (name, code) pairs; ack 1.
class HierarchicalFailureIn : public InboundTransAction {
public:
    HierarchicalFailureIn(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;

protected:
    // Whether the report, read whole, may act: a daemon checks here that the
    // sender belongs to the payload's tree (and may drop failed nodes that do
    // not).  A refused report is acknowledged all the same and only
    // destroyed.  Every report is admitted by default.
    virtual bool admit(HierarchicalData& payload);
};
