// The schedd's orders down the tree of a step's startds: the job start
// order and the master-port message, with their failure handling.
//
// The start order holds a reference on the step it starts (and, through its
// base, on the step's job).  For a scale-across step started in another
// cluster it carries the job map and the credential map that the step holds
// for that cluster after the base order.
//
// Failure handling is handed the failed destinations (machine name and
// hierarchical error code) by the delivery: a code with HIC_PARENT_FAILED
// only resets that machine's status on the step (start order) or is
// ignored (master port); the first other failure rejects the step once.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "schedd/model/ScheddTrees.h"
#include "tqrapi/job/HierOrders.h"

using ScheddOrderFailures = std::vector<std::pair<std::string, int>>;
// Rejects a step on a machine with a reason (the dispatch code's
// forceReject).
using ScheddForceReject = std::function<void(ScheddStep*, const std::string& machine, const std::string& reason)>;

// Where the orders' failure reports act: the daemon's trees and its
// forceReject.  Without trees a report is only logged.
struct ScheddOrderContext {
    static ScheddTrees* trees;
    static ScheddForceReject forceReject;
};

// The failed destinations that the delivery recorded on an order.
ScheddOrderFailures scheddOrderFailures(const HierarchicalData& order);

class ScheddJobStartOrder : public JobStartOrder {
public:
    explicit ScheddJobStartOrder(int command = 0) { this->command = command; }
    ~ScheddJobStartOrder() override;
    static JobStartOrder* allocScheddJobStartOrder(int command) { return new ScheddJobStartOrder(command); }

    // Holds `s` (one reference), its job and its id.
    void setStep(ZmStep* s);
    ZmStep* step() const { return step_; }
    int encode(TqStream& s) override;
    // The library's report of the failed nodes: handed to the form below
    // with the daemon's trees and forceReject.
    void reportFailure() override;
    void reportFailure(ScheddTrees& trees, const ScheddOrderFailures& failed, const ScheddForceReject& reject);

    string clusterName;

private:
    ZmStep* step_ = nullptr;
};

class ScheddMasterPort : public HierMasterPort {
public:
    static HierMasterPort* allocScheddMasterPort() { return new ScheddMasterPort; }
    void reportFailure() override;
    void reportFailure(ScheddTrees& trees, const ScheddOrderFailures& failed, const ScheddForceReject& reject);
};
