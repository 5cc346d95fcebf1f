// Jobs from other clusters: the reception of a job sent to this cluster
// (RemoteJobCmd, 137) and of the output files of a job submitted here that
// ran in another cluster (CopyOutputFilesCmd, 58).
//
// Lock needs: both run under the global control lock and a shared hold of
// the configuration lock, as every request between clusters; the reception
// takes the job's write lock from its insertion to the start of the user
// proxy and again from the proxy's re-parse to its end.  The user mapper
// exit and the proxy's re-parse run without the job's lock.
//
// Who sent the request is the connection's proven peer (the row's rule: a
// schedd that a remote cluster's schedd_list names, on the SSL port); the
// cluster a job claims to come from must be that peer's cluster.
#pragma once

#include <memory>
#include <string>

#include "schedd/multicluster/RemoteJobAccept.h"
#include "schedd/requests/multicluster.h"

class Job;
class JobQueue;
class ScheddJob;
class ScheddTrees;
class TqStream;
class ZmJob;

// What the two requests need of the daemon, beside the acceptance's.
class ScheddRemoteJobHost : public RemoteJobAcceptHost {
public:
    virtual std::string localMachineName() = 0;
    virtual std::string spoolDirectory() const = 0;
    virtual ScheddTrees& trees() = 0;
    virtual JobQueue* jobQueue() const = 0;
    // 0 when the job and its steps entered the trees; 1 when refused.
    virtual int insertJob(ZmJob* job, int readBack) = 0;
    virtual int terminateJob(Job* job, int history, bool externalJob) = 0;
    virtual void clearSpoolDirectory(Job* job, int removeAll) = 0;
    virtual int createCluster() = 0;
    // The cluster whose schedd the host is (the proven peer), or false.
    virtual bool remoteScheddOf(const char* host, std::string* cluster = nullptr) const = 0;
    // 0 running; 1 and 2 drained; 3 and 4 flushing.
    virtual int drainStateValue() = 0;
    // Whether this schedd takes jobs from that cluster (an inbound schedd
    // for it).
    virtual bool isInboundFor(const std::string& cluster) = 0;
    // This cluster is the scale-across main cluster; it takes distributed
    // scale-across copies.
    virtual bool scaleAcrossMain() = 0;
    virtual bool takesScaleAcrossJobs() = 0;
    // The user's admission to this cluster: 0, else the reason.
    virtual int userAdmission(ZmJob& job, std::string& message) = 0;
    // The executables and the user's job command file of a received job
    // into the spool under its key: 1 arrived, 0 not.
    virtual int receiveRemoteExecutables(TqStream& stream, ZmJob* job) = 0;
    virtual int receiveRemoteUsersJCF(TqStream& stream, ZmJob* job) = 0;
    // Mail to the owner of a job from another cluster, through its cluster.
    virtual void remoteMail(const std::string& user, const std::string& host, const std::string& subject,
                            const std::string& text, const std::string& cluster) = 0;
};

class RemoteJobInboundTransaction : public MultiClusterInbound {
public:
    using MultiClusterInbound::MultiClusterInbound;
    void do_command() override;
    // The reception with the daemon's side given (do_command passes its
    // host; the tests a host of their own).
    void run(ScheddRemoteJobHost& host);
    // The job's spool files go, then the job (no history record).
    void cleanupJob();

    int ackValue = 1;
    int commandCode = -1;
    std::string localHost;
    std::string jobId;
    std::string message;
    ScheddJob* record = nullptr;
    ZmJob* job = nullptr;

private:
    ScheddRemoteJobHost* host_ = nullptr;
};

class CopyOutputFilesInboundTx : public MultiClusterInbound {
public:
    using MultiClusterInbound::MultiClusterInbound;
    void do_command() override;
};

// At start-up, before the listeners: each job from another cluster that
// was stored before its second answer and whose reception did not end
// (its cluster record's reception note) ends it now.  One whose cluster
// input files had not arrived is removed and its owner is mailed through
// the submitting cluster; any other goes through processRemoteJob, as at
// the end of a reception (a refusal is told to the submitting side and the
// job removed).
void resumeReceptions(ScheddRemoteJobHost& host);

// The jobs from other clusters this schedd took in (from their store
// before the second answer on), by id, in "<spool>/remote_jobs_taken" (one
// id a line, mode 0600, never through a link; the last 4096 kept), so that
// a job sent again after it ran to its end here is answered as one held
// here (3: a sender that sends it again after its restart, or retries an
// attempt whose second answer it could not read, counts it as taken)
// instead of running a second time.  A reception that fails, and a job
// that moves on from here, forget their id.
namespace taken_remote_jobs {
bool known(const std::string& spool, const std::string& id);
void note(const std::string& spool, const std::string& id);
void forget(const std::string& spool, const std::string& id);
} // namespace taken_remote_jobs

// The acknowledgement: one integer in a record of its own.  Nonzero sent.
int remoteJobAck(TqStream& s, int value);
