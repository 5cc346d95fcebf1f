// What one schedd passes on for another: a job forwarded to an outbound
// schedd of this cluster (ForwardRemoteJobCmd, 138) and mail for a user of
// another cluster (ForwardMailCmd, 149, to an outbound schedd of this
// cluster; RemoteMailCmd, 139, to a schedd of the user's cluster, which
// mails the user there).
//
// Lock needs: 138 runs as JobArrived does (without the global control lock,
// which the intake takes where it needs it); 149 and 139 under the global
// control lock.
//
// Who may send them: 138 and 149 come from within this cluster, from a
// daemon proven by the cluster key (the row's rule) that must be one of this
// cluster's schedds (the handler's check); 139 from a schedd of a
// configured remote cluster, on the SSL port.  A mail whose user, host or
// subject holds a CR or LF is logged and dropped (it could add mail
// headers); the answer is 1 either way.
#pragma once

#include <string>
#include <vector>

#include "schedd/requests/table.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TransAction.h"

class TqMachine;

class ForwardRemoteJobInboundTransaction : public ScheddInbound<ScheddSender::ClusterMachine> {
public:
    using ScheddInbound::ScheddInbound;
    void set_thread_control() override;
    void do_command() override;
};

// The five strings of a relayed mail, in their order on the wire.
struct RelayedMail {
    string cluster, user, submitHost, subject, message;
    // No CR or LF in the user, the host and the subject.
    bool headersClean() const;
};

class ForwardMailInboundTransaction : public ScheddInbound<ScheddSender::ClusterMachine> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

class RemoteMailInboundTransaction : public ScheddInbound<ScheddSender::RemoteSchedd> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

// 139 (to a schedd of the user's cluster, on its multi-cluster queue) or
// 149 (to an outbound schedd of this cluster, on its stream port): the mail,
// one int back.  Three attempts on each target, then the next target; given
// up after the last.
class MailRelayOutboundTransaction : public OutboundTransAction {
public:
    MailRelayOutboundTransaction(int code, const SimpleVector<TqMachine*>& targets, const RelayedMail& mail);
    ~MailRelayOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;

    RelayedMail mail;
    SimpleVector<TqMachine*> targets{0, 5};
    int target = 0;
    int attempts = 0;
    int limit = 3;
};

namespace mail_relay {

// Reads the five strings (each read in turn, a failure logged with
// `readError`'s name of the field); false when any failed.
bool readMail(TqStream& s, RelayedMail& m, const char* who, bool remote);
// The mail of a user of cluster `cluster` on its way: 139 to that cluster's
// schedds when this schedd is an outbound schedd for it, else 149 to this
// cluster's first outbound schedd for it.  0 queued; -1 dropped (logged).
int deliver(const RelayedMail& mail);

} // namespace mail_relay
