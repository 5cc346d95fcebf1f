// The schedd's fair-share data: the central manager's order on the table
// (FairShareOrderCmd 155, its class in central_manager.h), and when the
// table goes to the central manager (SendFairShareData 153,
// fairshare_outbound.h).
//
// Lock needs: the order runs under the global control lock; the table
// changes only under its own write lock ("FairShareHashtable"), which step
// completion takes as well.  The collector's answer and the data requests
// run on the central manager queues' threads, without the control lock;
// FairShare::isOn, the interval and the table's wait-to-be-sent mark are
// atomics.
#pragma once

#include <functional>

class FairShareHashtable;
class OutboundTransAction;

class ScheddFairShare {
public:
    // `queueNegotiator` hands a request to the negotiator's queue, which
    // owns it when it answers nonzero.
    ScheddFairShare(FairShareHashtable& live, std::function<int(OutboundTransAction*)> queueNegotiator);
    ~ScheddFairShare();
    ScheddFairShare(const ScheddFairShare&) = delete;
    ScheddFairShare& operator=(const ScheddFairShare&) = delete;

    FairShareHashtable& table() { return live_; }
    // The end of the central manager's job list: with fair-share scheduling
    // on, the table goes to the central manager; without it, it is marked
    // to be sent later.
    void afterJobList();
    // The collector's answer to the machine record: its fair-share interval
    // (above 0 on, 0 off, below 0 a warning).  Turns fair-share scheduling
    // on or off and sends the waiting data while it is on.
    void collectorAnswer(int interval);
    // Queues SendFairShareData for the live table; nonzero when queued.
    int sendLiveTable();

    // The daemon's, while it lives (null otherwise).
    static ScheddFairShare* current();

private:
    FairShareHashtable& live_;
    std::function<int(OutboundTransAction*)> queueNegotiator_;
};
