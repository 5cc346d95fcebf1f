// ForwardRemoteJobCmd (138): a schedd that is no outbound schedd for the
// job's cluster hands the job to one of its cluster's outbound schedds as a
// submission, which that schedd takes in as JobArrived takes a job and then
// sends on to the other cluster.
//
// The exchange is the submission's: the job (routed, end of record); the
// first acknowledgement (1 taken so far); the executables from the spool,
// one file per record; the int 1 (a job command file follows) in a record
// of its own; the job command file; the second acknowledgement (0 given up,
// else taken).  The request takes no job lock: it writes the job as it
// stands, and nothing here changes it.
//
// How it ends for the local copy: once the outbound schedd has taken the
// job (second acknowledgement nonzero) the local copy goes, its spool files
// with it; a refusal or a file that could not be sent tells the submitter
// and ends the local copy as failed.  Either way the request is finished:
// no later attempt sends, reports or cleans up a second time.  A transport
// failure before the second acknowledgement is retried on the same schedd,
// then on the next outbound schedd.
#include "schedd/multicluster/RemoteJobExchange.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "schedd/requests/multicluster_outbound.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"

namespace {

const char* const kOp = "ForwardRemoteJobOutboundTransaction";
constexpr uint64_t D_MC = 0x800000000ULL;

} // namespace

void ForwardRemoteJobOutboundTransaction::do_command() {
    RemoteJobSendHost* host = remoteJobSendHost();
    TqStream* s = stream();
    if (finished) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Job %s has already been handed to Schedd %s.\n", kOp, jobId.c_str(),
                 remoteSchedd.c_str());
        setStatus(1);
        return;
    }
    if (!host || !s || !job || !scheddJob) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: This schedd cannot forward job %s yet.\n", kOp, jobId.c_str());
        setStatus(0);
        return;
    }
    if (queue())
        remoteSchedd = queue()->host().c_str();
    else if (TqMachine* m = currentTarget())
        remoteSchedd = m->name().c_str();
    const char* id = jobId.c_str();
    const char* rs = remoteSchedd.c_str();
    dprintfx(D_MC | 0x100000, "(QELMOR) ForwardRemoteJobOutboundTransaction: Job %s queued to Schedd %s.\n", id, rs);
    const std::string spool = host->spoolDirectory();
    // The submission's stream carries no distributing flag: the exchange
    // speaks it as to a peer below that version.
    RemoteJobExchange x(*s, 0);
    auto errorReply = [&] {
        string m;
        dprintfToBuf(m, 0x82, 2, 186, "%1$s: 7261-374 Error occured processing remote job %2$s.\n", requester.c_str(),
                     id);
        message = m;
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kOp, message.c_str());
        host->submitReturn(job, 1, -1, -1, message.c_str());
    };
    // The end of the local copy, once.
    auto end = [&](int how) {
        finished = true;
        setStatus(1);
        host->cleanupJob(scheddJob, how);
    };

    if (!x.sendJob(*job, false)) {
        dprintfx(D_ALWAYS, "(QELMOR) ForwardRemoteJobOutboundTransaction: Error sending remote job %s to Schedd %s.\n",
                 id, rs);
        setStatus(0);
        return;
    }
    int ack = 1;
    if (!x.readAck(ack)) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s from "
                 "Schedd.\n",
                 id);
        setStatus(0);
        return;
    }
    if (ack != 1) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) ForwardRemoteJobOutboundTransaction: Received ack %d indicating an error from the "
                 "Schedd.\n",
                 ack);
        errorReply();
        end(-1);
        return;
    }
    std::string why;
    if (!x.sendExecutables(*job, spool, &why)) {
        dprintfx(D_ALWAYS, "(QELMOR) ForwardRemoteJobOutboundTransaction: Error routing executables.\n");
        if (!why.empty()) dprintfx(D_ALWAYS, "(QELMOR) %s: %s.\n", kOp, why.c_str());
        errorReply();
        end(-1);
        return;
    }
    // The flag that announces the job command file: always 1.  A failure
    // here ends the request like a failed file (not retried: the job is
    // gone from here once it is cleaned up).
    if (!x.sendAck(1)) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) ForwardRemoteJobOutboundTransaction: Error sending users JCF status to Schedd %s.\n", rs);
        errorReply();
        end(-1);
        return;
    }
    dprintfx(D_MC, "%s: Sending the user's JCF.\n", kOp);
    const std::string jcf = ScheddRecovery::jcfPath(spool, job->jobQueueKey);
    dprintfx(0x20000, "(QELMOR) %s: fname =%s\n", kOp, jcf.c_str());
    if (!x.sendJobCommandFile(jcf, &why)) {
        string m;
        dprintfToBuf(m, 0x82, 56, 14,
                     "%s7288-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job "
                     "%s.\n",
                     (std::string(requester.c_str()) + ": ").c_str(), rs, id);
        message = m;
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kOp, message.c_str());
        if (!why.empty()) dprintfx(D_ALWAYS, "(QELMOR) %s: %s.\n", kOp, why.c_str());
        host->submitReturn(job, 1, -1, -1, message.c_str());
        end(-1);
        return;
    }
    ack = 0;
    if (!x.readAck(ack)) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s executables "
                 "from remote inbound Schedd.\n",
                 id);
        setStatus(0);
        return;
    }
    if (ack == 0) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) ForwardRemoteJobOutboundTransaction: Received an ack indicating an error from the remote "
                 "inbound Schedd.\n");
        errorReply();
        end(-1);
        return;
    }
    // The outbound schedd holds the job now and sends it on: the local copy
    // goes, so that no job stays here that nothing will ever run.
    dprintfx(D_MC, "(QELMOR) %s: Job %s was taken by Schedd %s.\n", kOp, id, rs);
    end(0);
}
