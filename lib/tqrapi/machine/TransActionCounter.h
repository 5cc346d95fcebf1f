// Per-machine counts of the transactions exchanged with one peer.
#pragma once

#include <atomic>

class TransActionCounter {
public:
    // Kinds counted by the inbound frame.
    enum Kind {
        TRANS_SENT = 0,
        TRANS_SEND_FAILED = 1,
        TRANS_RECEIVED = 2,       // one inbound request arrived
        TRANS_RECEIVE_FAILED = 3, // one inbound request failed
        TRANS_KINDS = 8
    };

    TransActionCounter() = default;
    TransActionCounter(const TransActionCounter&) = delete;
    TransActionCounter& operator=(const TransActionCounter&) = delete;

    // Adds one to the count of the kind; a kind out of range is ignored.
    void incrData(int kind) {
        if (kind >= 0 && kind < TRANS_KINDS) data_[kind].fetch_add(1, std::memory_order_relaxed);
    }
    int getData(int kind) const {
        return (kind >= 0 && kind < TRANS_KINDS) ? data_[kind].load(std::memory_order_relaxed) : 0;
    }
    void reset() {
        for (auto& d : data_) d.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<int> data_[TRANS_KINDS] = {};
};
