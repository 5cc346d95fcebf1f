#include "schedd/ZmOutputFilesHost.h"

#include <memory>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/OutputFilesSend.h"
#include "schedd/proxy/ClusterFiles.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/trans/TransThread.h"

namespace {

class OutputHost : public OutputFilesHost {
public:
    explicit OutputHost(ZmDaemon& d) : d_(d) {}
    std::string localClusterName() override { return d_.params().localClusterName; }
    int sendClusterOutputFiles(ZmJob& job, TqStream& s, string& message) override {
        return cluster_files::sendClusterOutputFiles(job, s, message, update());
    }
    void mail(const std::string& user, const std::string& host, const std::string& subject, const std::string& text,
              const std::string& cluster) override {
        const string c(cluster.c_str());
        const bool local = cluster.empty() || cluster == d_.params().localClusterName;
        d_.sendRemoteMail(string(user.c_str()), string(host.c_str()), string(subject.c_str()), string(text.c_str()),
                          local ? nullptr : &c);
    }
    // On a queue's thread: the job's end takes the control hold as the
    // other requests' clean-ups do.
    void cleanupJob(ScheddJob* job) override {
        if (!job || !job->job) return;
        tqtrans::gainControl();
        d_.clearSpoolDirectory(job->job, 1);
        d_.terminateJob(job->job, 0, false);
        tqtrans::loseControl();
    }
    int queueToSchedd(TqMachine* m, OutboundTransAction* tx) override { return d_.mclusters().queueToSchedd(m, tx); }
    int remoteSchedds(const std::string& cluster, SimpleVector<TqMachine*>& list) override {
        string error;
        return getRemoteScheddList(string(cluster.c_str()), list, error);
    }
    int copyLocalOutputFiles(ZmJob& job, string& message) override {
        return cluster_files::copyLocalClusterOutputFiles(job, message, update());
    }
    // On the job's termination thread, as the rest of the job's end.
    void terminateWithHistory(ScheddJob* job) override {
        if (!job || !job->job) return;
        d_.clearSpoolDirectory(job->job, 1);
        d_.terminateJob(job->job, 1, false);
    }

private:
    cluster_files::JobUpdate update() {
        JobQueue* q = d_.jobQueue();
        return [q](ZmJob& j) { return q && j.jobQueueKey >= 0 ? q->update(j) : 0; };
    }
    ZmDaemon& d_;
};

std::unique_ptr<OutputHost> g_host;

} // namespace

void installOutputFilesHost(ZmDaemon& d) {
    g_host = std::make_unique<OutputHost>(d);
    setOutputFilesHost(g_host.get());
}

void uninstallOutputFilesHost() {
    if (outputFilesHost() == g_host.get()) setOutputFilesHost(nullptr);
    g_host.reset();
}
