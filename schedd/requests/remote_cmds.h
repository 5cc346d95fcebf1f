// Commands on jobs of another cluster and their answers: a user's command
// to this schedd (RemoteCmd, 135), the command passed on by another
// cluster's outbound schedd (ScheddRemoteCmd, 142) and the answer that comes
// back for a waiting command (RemoteReturnCmd, 136).
//
// Lock needs: all three run under the global control lock and a shared hold
// of the configuration lock; they take no lock of their own.  The user
// mapper exit runs as a child that the handler of 142 waits for.
//
// Who is who:
//   - 135 comes from a command on a machine of this cluster.  Its user is
//     the one the Unix socket's kernel names, or the one the MUNGE
//     credential of its parameters proves; the user name and id in the
//     parameters are replaced with that user's.  Its answers go to the
//     machine the request came from (the port it names), never to a host
//     named in the request.
//   - 142 comes from a schedd of another cluster, proven by its certificate
//     on the SSL port.  The cluster and the outbound schedd the parameters
//     name must be that schedd's own; authenticity data of another cluster
//     cannot be checked here and is never trusted: this schedd seals what it
//     passes on to its central manager with its own cluster key.  The user
//     is always a local user looked up by name here (its uid from the local
//     user data, never from the request), never root.
//   - 136 comes from a schedd of another cluster; the answer goes on only to
//     a machine of this cluster, for a command of this cluster.
#pragma once

#include <string>

#include "schedd/requests/multicluster.h"

class CkptParms;
class CkptUpdateData;
class CmdParms;
class ScheddRemoteJobHost;
class RemoteCmdParms;
class ReturnData;

// RemoteCmd (135): a user's command for another cluster.
class RemoteCmdInboundTransaction : public ScheddInbound<ScheddSender::ClusterHost> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

// ScheddRemoteCmd (142): a command of another cluster's user, to be carried
// out here.
class ScheddRemoteCmdInboundTransaction : public MultiClusterInbound {
public:
    using MultiClusterInbound::MultiClusterInbound;
    void do_command() override;
    // The request with the daemon's side given (do_command passes its host;
    // the tests a host of their own).
    void run(ScheddRemoteJobHost& host);

    // The user mapping of the issuing user and of the user list of a cancel
    // or a hold: 0 go on (the parameters may have changed), -1 the command
    // has been answered and is to be dropped.
    int RemoteCmdUserMapper(CmdParms* parms);
    int RemoteCmdUserListMapper(CmdParms* parms);
    // A checkpoint command: the order (94) to the schedd of the target host
    // the parameters name, or the answer why there is none.
    void checkpoint(CkptParms* parms);

private:
    ScheddRemoteJobHost* host_ = nullptr;
};

// RemoteCkptUpdate (146): one checkpoint update of a step of this cluster,
// for a checkpoint command of another cluster that this inbound schedd
// passed on to the job's schedd: the update, then the order's remote
// parameters, in one record; answered 1 (0: refused).  Sent by the job's
// schedd, a schedd of this cluster proven as this cluster's daemons are;
// taken only for a command this schedd relayed and that still waits.  Each
// update becomes one answer to the command, as return data through the
// command's outbound schedd (RemoteReturnCmd, 136).
class ScheddRemoteCkptUpdateInboundTransaction : public ScheddInbound<ScheddSender::ClusterMachine> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
    // The update's answer to the waiting command (`r` the order's remote
    // parameters); the command is forgotten after its last update.
    static void sendCkptUpdateData(CkptUpdateData* update, RemoteCmdParms* r);
};

// RemoteReturnCmd (136): an answer for a command of this cluster.
class RemoteReturnInboundTransaction : public MultiClusterInbound {
public:
    using MultiClusterInbound::MultiClusterInbound;
    void do_command() override;
};

namespace remote_cmds {

// The answers of 142.
constexpr int ACK_ACCEPTED = 0;
constexpr int ACK_NOT_INBOUND = 2;
// The parameters name another cluster or another outbound schedd than the
// schedd that sent them.
constexpr int ACK_WRONG_ORIGIN = 3;
constexpr int ACK_NOT_RECEIVED = -1;

// The local user of `name`: true with its uid; false for a name that is no
// user here, or root.
bool localUser(const std::string& name, int* uid);

// Passes an answer on to the waiting command of this cluster at its host
// and port: only a machine of this cluster, only for a command of this
// cluster (`localCluster`), only a port that can be one.  False, with the
// reason, when it is dropped.
bool forwardToCommand(ReturnData* data, const std::string& localCluster, std::string* why);

// Whether `host` is a schedd of this cluster (its schedd_list; without
// one, this machine).
bool scheddOfThisCluster(const std::string& host);

// The waiting checkpoint commands of other clusters that this inbound
// schedd passed on (by the command's cluster, host and port), kept in
// memory from the order until its last update or its give-up.  An update
// for a command that is not among them is not passed on.
void noteRelayedCkpt(const RemoteCmdParms* r);
void forgetRelayedCkpt(const RemoteCmdParms* r);
bool relayedCkpt(const RemoteCmdParms* r, std::string* why);
void clearRelayedCkpts();
// Whether a checkpoint order waits for its updates (it names a port).
bool ckptWaits(const CkptParms* p);

// An update for a command this schedd relayed: passed on to it (true), or
// dropped with the reason.  The job's schedd that is this schedd itself
// calls it directly; 146 after its checks.
bool passCkptUpdate(CkptUpdateData* update, RemoteCmdParms* r, std::string* why);

} // namespace remote_cmds
