// The exchanges of the multi-cluster requests whose handlers are not built
// yet: each attempt fails with a log line (nothing queues them yet).  A
// handler that is built takes its definition out of this file.
#include "schedd/requests/multicluster_outbound.h"

#include "tqrapi/log/dprintf.h"

namespace {
void notBuilt(OutboundTransAction& tx, const char* name) {
    dprintfx(D_ALWAYS, "%s: transaction %d is not sent by this schedd yet.\n", name, tx.command());
    tx.setStatus(0);
}
} // namespace

void DistributeFailOutboundTransaction::do_command() { notBuilt(*this, TQ_FUNC); }
