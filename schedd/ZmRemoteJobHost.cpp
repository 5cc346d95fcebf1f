// The daemon's side of the requests about jobs from other clusters
// (schedd/requests/remote_jobs.h).
#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "schedd/ScheddEvents.h"
#include "schedd/ZmDaemon.h"
#include "schedd/ZmRequestHost.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/ClusterAdmission.h"
#include "schedd/multicluster/RemoteJobAccept.h"
#include "schedd/multicluster/ScaleAcrossAdmission.h"
#include "schedd/requests/submit_outbound.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/queue/JobQueue.h"

std::string ZmRequestHost::userMapperPath() { return TqConfig::clusterValue("cluster_user_mapper"); }

// The installation exits run as the administrative user.
std::string ZmRequestHost::exitUser() { return std::string(); }

// The name the mcluster stanza with LOCAL = true gives this cluster.
std::string ZmRequestHost::localClusterName() { return d_.params().localClusterName; }

namespace {
// This cluster's include and exclude lists: its multi-cluster stanza's.
ClusterAdmissionLists localAdmission() {
    TqMCluster* mc = TqConfig::this_cluster ? TqConfig::this_cluster->getMCluster() : nullptr;
    ClusterAdmissionLists l = clusterAdmissionLists(mc);
    if (mc) mc->rel_ref("localAdmission");
    return l;
}
std::string commandOf(ZmJob& job) {
    ClusterInfo* ci = job.clusterInfo();
    return remote_jobs::commandName(ci ? ci->moved : 0);
}
} // namespace

int ZmRequestHost::classAdmission(ZmJob& job, std::string& message) {
    const int rc = checkClusterClassExcludeInclude(localAdmission(), job, commandOf(job), localClusterName(), message);
    if (rc != 0) return rc;
    // A scale-across job: its steps' classes and wall clock limits, then
    // the classes' default resources.
    TqConfig* cfg = TqNetProcess::theConfig;
    return cfg ? scaleAcrossClassAdmission(job, cfg->stanzas(), message) : 0;
}
int ZmRequestHost::groupAdmission(ZmJob& job, std::string& message) {
    return checkClusterGroupExcludeInclude(localAdmission(), job, commandOf(job), localClusterName(), message);
}
int ZmRequestHost::userAdmission(ZmJob& job, std::string& message) {
    return checkClusterUserExcludeInclude(localAdmission(), job, commandOf(job), localClusterName(), message);
}

int ZmRequestHost::storeJob(ZmJob& job) {
    JobQueue* q = d_.jobQueue();
    return q ? q->store(job, 1) : -1;
}

// Results for the submitting side go to its command: through the schedd
// that sent the job here (RemoteReturnCmd on its multi-cluster queue), which
// passes them on to the command's host and port.
void ZmRequestHost::submitReturn(ZmJob& job, int dataType, int command, int rc, const std::string& text) {
    dprintfx(0x800000000ULL, "(QELMOR) submitReturn: job %s, data type %d, command %d, rc %d: %s", job.id().c_str(),
             dataType, command, rc, text.c_str());
    TqNetProcess::sendSubmitReturnData(&job, 1, dataType, command, rc, string(text.c_str()));
}

// The answer that settles a move carries flags 1 (and, as every answer of a
// moved job, the schedd that held it).
void ZmRequestHost::submitOutcome(ZmJob& job, int dataType, int command, int rc, const std::string& text) {
    dprintfx(0x800000000ULL, "(QELMOR) submitOutcome: job %s, data type %d, command %d, rc %d: %s", job.id().c_str(),
             dataType, command, rc, text.c_str());
    TqNetProcess::sendSubmitReturnData(&job, 1, dataType, command, rc, string(text.c_str()), command == 143 ? 1 : 0);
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

// This schedd takes jobs in from a configured remote cluster when this
// cluster's own inbound list names it (unset: its schedd list).
bool ZmRequestHost::isInboundFor(const std::string& cluster) {
    Machine* self = d_.localMachine();
    auto* m = dynamic_cast<TqMachine*>(self);
    return m && m->amIInboundMachine(cluster.c_str()) != 0;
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
