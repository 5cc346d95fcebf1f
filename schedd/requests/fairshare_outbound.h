// SendFairShareData (153) to the central manager's negotiator: the table's
// name and its entries, one integer back (the central manager's fair-share
// interval, or 0 when its fair-share scheduling is off).  Retried until it
// is delivered; when it goes, its result turns the schedd's fair-share
// scheduling off (0), sets the interval (above 0) and, for the daemon's own
// table, clears the table's wait-to-be-sent mark once the data arrived.
#pragma once

#include <atomic>

#include "schedd/ScheddOutbound.h"

class FairShareHashtable;

class SendFairShareDataOutboundTransaction : public ScheddManagerRequest {
public:
    // `table` null: the daemon's live table, looked up whenever the request
    // uses it (a request left on its queue may outlive the daemon object);
    // otherwise the request owns `table` and deletes it with itself.
    explicit SendFairShareDataOutboundTransaction(FairShareHashtable* table);
    ~SendFairShareDataOutboundTransaction() override;
    void do_command() override;
    int result() const { return result_; }
    // The requests alive, for the log.
    static int liveCount() { return cur_total_transactions.load(); }
    // Marks that a request for the live table is on its way; false when one
    // already is (the data it sends is the table's when it goes, so a second
    // one adds nothing, and a request that waits for the central manager
    // must not be joined by one more at every machine record).
    static bool claimLive() { return !livePending.exchange(true); }

private:
    static std::atomic<int> cur_total_transactions;
    static std::atomic<bool> livePending;
    FairShareHashtable* table() const;
    FairShareHashtable* table_;
    int result_ = -1;
};
