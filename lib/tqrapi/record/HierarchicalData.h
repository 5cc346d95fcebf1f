// The payload of a hierarchical message (a HierarchicalCommunique of the
// network process family): a record delivered at every machine of a tree,
// which keeps the machines where the delivery failed.
//
// Error codes of a node: 0x4 not reachable, 0x8 delivery failed, 0x20 not
// reached because its parent failed.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "tqrapi/record/Context.h"

class Semaphore;
class HierarchicalCommunique;

constexpr int HIC_NOT_REACHABLE = 0x4;
constexpr int HIC_DELIVERY_FAILED = 0x8;
constexpr int HIC_PARENT_FAILED = 0x20;

class HierarchicalData : public Context {
public:
    HierarchicalData() = default;
    ~HierarchicalData() override = default;

    // Ends the payload's life after delivery (gives back its reference).
    virtual void destroy();
    // Called on the root (or on the receiver of a failure report) once the
    // failed nodes are known; the default logs each.
    virtual void reportFailure();
    // Runs at every node the message reaches.  `hc` is the message as this
    // node received it: its originator, kinds and the rest of the sub-list.
    // `rc` starts at 0; a node whose delivery failed sets it to its error
    // code.  `done` must be released (v()) exactly once, at the latest when
    // the node's delivery has ended: the node waits for it before it
    // forwards the message.  The default delivers nothing and releases it.
    virtual void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc);
    virtual int enableRoute(Element*) { return 1; }

    int failedCount() const;
    // Node i of the failures: 1 and its name and code, 0 when out of range.
    int getErrorMachine(int i, string& name, int& code) const;
    void addErrorMachine(const string& name, int code);
    void clearErrorMachines();
    // The text of an error code (several bits are joined with ", ").
    static string& hicErrorString(int code, string& text);

private:
    mutable std::mutex failLock_;
    std::vector<std::pair<string, int>> failures_;
};
