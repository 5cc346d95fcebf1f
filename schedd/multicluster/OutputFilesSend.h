// The output files of a job that came from another cluster go back to the
// cluster it was submitted on once its steps have ended (CopyOutputFilesCmd,
// 58): the job end hands the job to a CopyOutputFilesOutboundTx queued on
// the first schedd of the submitting cluster, whose attempts run here.
//
// One attempt, on the current target's multi-cluster queue, under the job's
// write lock: the job, routed with its type first, in one record; the first
// acknowledgement (read, its value not examined); the output files through
// a "-r" user proxy that reads them as the job's user; the second
// acknowledgement (0: the other schedd could not store them).  A transport
// failure before the second acknowledgement leaves the job untouched and is
// retried (the whole exchange again); every other outcome finishes the
// request: the user is mailed the outcome through the submitting cluster
// and the job's spool files and the job go.  The user hears of every copy
// that did not succeed: a file the other side declined, a transfer that
// broke, a schedd that could not store them, no schedd that answered.
//
// Each target gets the first attempt and up to `limit` retries; then the
// request moves to the next target's queue; after the last it gives up.
#pragma once

#include <string>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqstring.h"

class CopyOutputFilesOutboundTx;
class OutboundTransAction;
class ScheddJob;
class TqMachine;
class TqStream;
class ZmJob;

// What the output-file copy needs of the daemon; the tests script it.
class OutputFilesHost {
public:
    virtual ~OutputFilesHost() = default;
    // The local cluster's name in the multi-cluster setup (empty: none).
    virtual std::string localClusterName() = 0;
    // The job's output files on the stream (0 sent, -1 declined by the
    // other side, other values failed), the reason in `message`.
    virtual int sendClusterOutputFiles(ZmJob& job, TqStream& stream, string& message) = 0;
    // Mail to the job's user, through `cluster` when it is another one.
    virtual void mail(const std::string& user, const std::string& host, const std::string& subject,
                      const std::string& text, const std::string& cluster) = 0;
    // The job leaves: its spool files (with its cluster files), then the
    // job in the job queue and the trees, with its history records.
    virtual void cleanupJob(ScheddJob* job) = 0;
    // The multi-cluster queue of `m`; it owns the request from the call on
    // (1 queued, 0 dropped and released).
    virtual int queueToSchedd(TqMachine* m, OutboundTransAction* tx) = 0;

    // ---- the job end --------------------------------------------------------
    // The schedds of `cluster` in configured order: 0 and the list, else
    // nonzero.
    virtual int remoteSchedds(const std::string& cluster, SimpleVector<TqMachine*>& list) = 0;
    // The output files copied on this machine, as the user: 0, else the
    // reason in `message`.
    virtual int copyLocalOutputFiles(ZmJob& job, string& message) = 0;
    // The spool files go and the job ends with its history records.
    virtual void terminateWithHistory(ScheddJob* job) = 0;
};

OutputFilesHost* outputFilesHost();
void setOutputFilesHost(OutputFilesHost* host);

// One attempt of `tx` on `stream`; the outcome is the request's status (0:
// the queue asks reInit; nonzero: finished, the job cleaned up).
void copyOutputFilesAttempt(CopyOutputFilesOutboundTx& tx, TqStream& stream, OutputFilesHost& host);
// After a failed attempt: RETRY on the same target, LET_GO queued on the
// next, GIVE_UP after the user was told and the job cleaned up.
int copyOutputFilesReInit(CopyOutputFilesOutboundTx& tx, OutputFilesHost& host);

// The job end's first step, called with the job's write lock held.  A job
// whose output files go back to another cluster is handed to the request
// (or, with no schedd known there, told to its user and ended here): true,
// the job end goes no further.  Otherwise the output files of a job of this
// cluster are copied on this machine (the user is told of a failure, and
// of a success when the job asks for mail) and false: the job end goes on.
bool jobEndOutputFiles(ScheddJob* job, OutputFilesHost& host);
