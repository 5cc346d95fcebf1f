// The move-spool takeover (MoveSpoolJobs, 156): one job of another schedd's
// spool, sent by tqrmovespool (tqrapi/cmdapi/MoveSpool.h has the exchange),
// becomes a job of this schedd under a new job-queue key, with its
// executables and job command file; then its manager, its startds and, for
// an interactive job, its application interface process are told
// (movespool_outbound.h).
//
// Sender rule: the request comes from an administrator's command, not from
// another cluster's schedd, so it has its own rule: any process of a machine
// of this cluster (the row), and then, before the job is read, the caller
// must be proven an administrator (TALVO_ADMIN): the kernel's peer
// credentials on the Unix socket, or over the network the MUNGE credential
// the request carries; nothing the request claims names the user.
//
// Lock needs: the handler runs under the global control lock, which it gives
// up while it waits for the manager notice (the notice's queue needs it).
#pragma once

#include "schedd/requests/table.h"
#include "tqrapi/text/tqstring.h"

class ScheddJob;
class ZmJob;

class MoveSpoolJobsInboundTransaction : public ScheddInbound<ScheddSender::ClusterHost> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;

private:
    // Whether the caller is proven an administrator (the reason logged).
    bool callerIsAdministrator(const std::string& proof, const std::string& original, int apiPort);
    int reply(int value);
    void cleanUp();

    std::string jobId_;
    ScheddJob* record_ = nullptr;
    ZmJob* job_ = nullptr;
};
