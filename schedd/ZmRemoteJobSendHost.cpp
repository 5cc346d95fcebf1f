#include "schedd/ZmRemoteJobSendHost.h"

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"

#include "schedd/ZmDaemon.h"
#include "schedd/ZmRequestHost.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/proxy/ClusterFiles.h"
#include "schedd/ZmOutputFilesHost.h"
#include "schedd/requests/multicluster_outbound.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/trans/TransThread.h"

namespace {

class SendHost : public RemoteJobSendHost {
public:
    explicit SendHost(ZmDaemon& d) : d_(d) {}
    std::string spoolDirectory() override { return d_.spoolDirectory(); }
    void submitReturn(Job* job, int dataType, int code, int result, const std::string& text) override {
        TqNetProcess::sendSubmitReturnData(job, 1, dataType, code, result, string(text.c_str()));
    }
    // The local copy goes: its spool files with its command file, then the
    // job itself.  A moved job that this schedd holds stays: it is removed
    // when the other cluster's answer comes (RemoveMovedJobCmd), and a
    // failed transfer gives it back to this cluster.
    void cleanupJob(ScheddJob* job, int failed) override {
        if (!job || !job->job) return;
        if (keepMovedJob(d_, job, failed != 0)) return;
        tqtrans::gainControl();
        d_.clearSpoolDirectory(job->job, 1);
        d_.terminateJob(job->job, 0, false);
        tqtrans::loseControl();
    }
    int sendClusterInputFiles(ZmJob& job, TqStream& s, string& message) override {
        return cluster_files::sendClusterInputFiles(job, s, message);
    }

private:
    ZmDaemon& d_;
};

class QueueHost : public RemoteJobQueueHost {
public:
    explicit QueueHost(ZmDaemon& d) : d_(d) {}
    std::string localHostName() override {
        Machine* m = d_.localMachine();
        return m ? m->name().c_str() : "";
    }
    bool isSelf(TqMachine* m) override {
        Machine* self = d_.localMachine();
        return m && self && Machine::nameCompare(m->name().c_str(), self->name().c_str()) == 0;
    }
    int remoteInboundSchedds(const std::string& cluster, SimpleVector<TqMachine*>& list, std::string& error) override {
        string e;
        const int rc = getRemoteInboundScheddList(string(cluster.c_str()), list, e);
        error = e.c_str();
        return rc;
    }
    void submitReturn(Job* job, int dataType, int code, int result, const std::string& text) override {
        TqNetProcess::sendSubmitReturnData(job, 1, dataType, code, result, string(text.c_str()));
    }
    void queueToSchedd(TqMachine* m, SubmitRemoteJobOutboundTransaction* tx) override {
        d_.mclusters().queueToSchedd(m, tx);
    }
    void queueToSelf(TqMachine* self, ScheddJob* job, const std::string& requester) override {
        SimpleVector<TqMachine*> none(0, 5);
        auto* tx =
            new RemoteOnLocalOutboundTransaction(137, TQ_SOCK_STREAM, job, none, string(requester.c_str()), self);
        d_.mclusters().queueToSchedd(d_.localMachine(), tx);
    }

private:
    ZmDaemon& d_;
};

} // namespace

ZmRemoteJobSending::ZmRemoteJobSending(ZmDaemon& d)
    : send_(std::make_unique<SendHost>(d)), queue_(std::make_unique<QueueHost>(d)) {
    setRemoteJobSendHost(send_.get());
}

ZmRemoteJobSending::~ZmRemoteJobSending() {
    if (remoteJobSendHost() == send_.get()) setRemoteJobSendHost(nullptr);
}

RemoteJobQueueHost& ZmRemoteJobSending::queueHost() { return *queue_; }

int ZmRequestHost::sendRemoteJob(ScheddJob* job, const std::string& requester) {
    ZmRemoteJobSending* s = d_.remoteSending();
    if (!s || !job || !job->job) return 1;
    // A job submitted here was submitted in and is sent from this cluster,
    // whatever the submitter wrote into its record: the receiver checks the
    // sending cluster against the cluster of the schedd it hears from.
    if (ClusterInfo* ci = job->job->clusterInfo()) {
        const string local(d_.params().localClusterName.c_str());
        ci->submittingCluster = local;
        ci->sendingCluster = local;
        if (ci->clusterList.size() > 0) ci->requestedCluster = ci->clusterList[0];
        // The other cluster maps the submitting user: the job's owner, whom
        // the intake proved, when the submitter sent no credential of it.
        auto* have = dynamic_cast<Credential*>(job->job->submittingCredential());
        if (!have || have->userName.length() == 0) {
            // A new record has no reference: the job takes the first.
            if (Credential* c = Credential::ofLocalUser(static_cast<uid_t>(job->job->uid)))
                job->job->submittingCredential(*c);
        }
        if (ci->submittingUser.length() == 0) ci->submittingUser = job->job->owner;
    }
    return ::sendRemoteJob(job->job->clusterInfo(), job, requester, s->queueHost());
}
