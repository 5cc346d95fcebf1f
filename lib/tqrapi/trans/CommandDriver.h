// The inbound frame: builds, filters, runs and counts one request of class
// CMD received on a connection.  The command table stores &run.
#pragma once

#include <new>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace tqtrans {
// The program name used in catalogued messages.
const char* commandName();
// The name of the command-table entry being served on this thread (set by
// the listener), or null.
const char* currentEntryName();
void setCurrentEntryName(const char* name);
} // namespace tqtrans

template <class CMD>
class CommandDriver {
public:
    // Answers 1 when the connection may carry a further request, 0 when it
    // is to be closed.
    static int run(TqStream& stream, Machine* peer, void* context);
    // The instance's own name, as the reference traces print it.
    static const char* name();
};

template <class CMD>
const char* CommandDriver<CMD>::name() {
    return __PRETTY_FUNCTION__;
}

template <class CMD>
int CommandDriver<CMD>::run(TqStream& stream, Machine* peer, void* context) {
    CMD* tx = nullptr;
    try {
        tx = new CMD(stream, peer);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    tx->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", name(), static_cast<void*>(tx),
             tx->display_ref());
    tx->setContext(context);
    if (peer) peer->transactionCounter().incrData(TransActionCounter::TRANS_RECEIVED);
    const char* entry = tqtrans::currentEntryName();
    dprintfx(D_TRANSNAME, "@@@ %s\n", entry ? entry : "unnamed transaction");

    if (tx->commandFilter()) {
        dprintfx(D_NOTICE | D_CATALOG, 28, 1, "%1$s: Filter prevented transaction from executing.\n",
                 tqtrans::commandName());
    } else {
        while (tx->reExecute() == 0) {}
        tqtrans::loseControl();
    }

    int result;
    if (tx->getStatus() == 0) {
        if (peer) peer->transactionCounter().incrData(TransActionCounter::TRANS_RECEIVE_FAILED);
        result = 0;
    } else {
        result = tqwire::connected(stream) ? 1 : 0;
    }
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", name(), static_cast<void*>(tx),
             tx->display_ref() - 1);
    tx->rel_ref(nullptr);
    return result;
}
