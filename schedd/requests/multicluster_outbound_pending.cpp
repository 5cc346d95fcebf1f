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
void QueryRemoteJobOutboundTransaction::do_command() { notBuilt(*this, TQ_FUNC); }
void CkptCmdOutboundTransaction::do_command() { notBuilt(*this, TQ_FUNC); }
void ModifyCmdOutboundTransaction::do_command() { notBuilt(*this, TQ_FUNC); }
void UserCmdOutboundTransaction::do_command() { notBuilt(*this, TQ_FUNC); }
void RemoteCmdOutboundTransaction::do_command() { notBuilt(*this, TQ_FUNC); }
void MClusterQueryOutboundTransaction::do_command() { notBuilt(*this, TQ_FUNC); }
void ForwardRemoteJobOutboundTransaction::do_command() { notBuilt(*this, TQ_FUNC); }
void RemoteOnLocalOutboundTransaction::do_command() { notBuilt(*this, TQ_FUNC); }
