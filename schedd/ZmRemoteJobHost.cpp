// The daemon's side of the requests about jobs from other clusters
// (schedd/requests/remote_jobs.h).
#include "config/TqConfig.h"
#include "schedd/ScheddEvents.h"
#include "schedd/ZmDaemon.h"
#include "schedd/ZmRequestHost.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/ScaleAcrossAdmission.h"
#include "schedd/requests/submit_outbound.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/queue/JobQueue.h"

std::string ZmRequestHost::userMapperPath() { return TqConfig::clusterValue("cluster_user_mapper"); }

// The installation exits run as the administrative user.
std::string ZmRequestHost::exitUser() { return std::string(); }

// The name the mcluster stanza with LOCAL = true gives this cluster.
std::string ZmRequestHost::localClusterName() { return d_.params().localClusterName; }

// No class or group of this cluster excludes jobs from other clusters yet.
int ZmRequestHost::classAdmission(ZmJob& job, std::string& message) {
    // A scale-across job: its steps' classes and wall clock limits, then
    // the classes' default resources.
    TqConfig* cfg = TqNetProcess::theConfig;
    return cfg ? scaleAcrossClassAdmission(job, cfg->stanzas(), message) : 0;
}
int ZmRequestHost::groupAdmission(ZmJob&, std::string&) { return 0; }
int ZmRequestHost::userAdmission(ZmJob&, std::string&) { return 0; }

int ZmRequestHost::storeJob(ZmJob& job) {
    JobQueue* q = d_.jobQueue();
    return q ? q->store(job, 1) : -1;
}

// Results for the submitting side go back through the multi-cluster return
// path, which is not built yet: they are logged.
void ZmRequestHost::submitReturn(ZmJob& job, int dataType, int command, int rc, const std::string& text) {
    dprintfx(0x800000000ULL, "(QELMOR) submitReturn: job %s, data type %d, command %d, rc %d: %s", job.id().c_str(),
             dataType, command, rc, text.c_str());
}

void ZmRequestHost::jobToNegotiator(ZmJob& job) {
    ScheddJob* record = d_.trees().findJob(job.id());
    if (!record) return;
    d_.queueJobUpdateToNegotiator(new JobArrivedOutboundTransaction(&job, record));
    record->rel_ref("jobToNegotiator");
    d_.wakeHousekeeping();
}

void ZmRequestHost::addJobEvent(ZmJob& job) { scheddAddJobEvent(&job); }

int ZmRequestHost::drainStateValue() { return d_.drainState(); }

// A schedd that a configured remote cluster names takes jobs from it.
bool ZmRequestHost::isInboundFor(const std::string& cluster) {
    for (const ScheddRemoteCluster& rc : d_.params().remoteClusters)
        if (rc.name == cluster) return true;
    return false;
}

bool ZmRequestHost::scaleAcrossMain() { return d_.isScaleAcrossMain(); }
bool ZmRequestHost::takesScaleAcrossJobs() {
    // The local cluster's multi-cluster stanza allows scale-across jobs
    // (ALLOW_SCALE_ACROSS_JOBS).
    if (!d_.params().multiCluster || !TqConfig::this_cluster) return false;
    TqMCluster* l = TqConfig::this_cluster->getMCluster();
    if (!l) return false;
    const bool takes = l->flagIsSet(TqMCluster::kLocalPart) != 0;
    l->rel_ref(TQ_FUNC);
    return takes;
}

int ZmRequestHost::receiveRemoteExecutables(TqStream& stream, ZmJob* job) {
    return d_.receiveSubmitExecutables(stream, job);
}

int ZmRequestHost::receiveRemoteUsersJCF(TqStream& stream, ZmJob* job) { return d_.receiveSubmitUsersJCF(stream, job); }

void ZmRequestHost::remoteMail(const std::string& user, const std::string& host, const std::string& subject,
                               const std::string& text, const std::string& cluster) {
    if (cluster == localClusterName()) {
        LocalMailer m;
        m.initialize(user.c_str(), host.c_str(), subject.c_str());
        m.append_text(text.c_str());
        m.send();
        return;
    }
    RemoteMailer m;
    m.initialize(user.c_str(), host.c_str(), subject.c_str());
    m.setCluster(cluster.c_str());
    m.append_text(text.c_str());
    m.send();
}
