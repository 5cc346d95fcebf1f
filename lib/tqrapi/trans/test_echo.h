// The echo request of the transaction layer's tests, fuzzers, cluster
// tools and benches (not part of the library): it reads an int, tells
// received() what arrived, and answers answer(int) (the int plus one) with
// an end of record.  A request that cannot be read or answered fails.
#pragma once

#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransAction.h"

namespace tqtest {

struct EchoIn : InboundTransAction {
    EchoIn(TqStream& s, Machine* p) : InboundTransAction(s, p) {}
    void do_command() override {
        TqStream& s = *stream();
        int v = 0;
        if (!s.route(v)) {
            setStatus(0);
            return;
        }
        received(v);
        s.encode();
        int ack = answer(v);
        if (!s.route(ack) || !s.endofrecord(TRUE)) setStatus(0);
    }
    virtual void received(int) {}
    virtual int answer(int v) { return v + 1; }
};

} // namespace tqtest
