// RemoteOnLocalOutboundTransaction: the inbound schedd chosen for a job is
// this schedd itself.  Nothing travels: the request does here what the
// reception of RemoteJobCmd does for a job from another cluster (the user
// mapping, the credential, the user's admission, the re-parse of the job
// command file by the user proxy, the cluster input files, the hand-over to
// this cluster's scheduling), on the job this schedd holds already, which
// keeps its id, its key and its place in the trees.
//
// It runs on the schedd's own request queue (the one of its self-drain), not
// on a connection: it reads and writes no stream.  It runs under the global
// control hold, as a request does, and takes the job's write lock twice:
// from the mapping's result to the file names, and from the re-parse to its
// end; the mapper exit and the re-parse run without either.
// Every failure tells the submitter why and ends the job (its spool files
// and its entry; a moved job this schedd manages stays); none is retried.
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/proxy/ClusterFiles.h"
#include "schedd/proxy/UserProxyProcess.h"
#include "schedd/requests/host.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/requests/remote_jobs.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/trans/TransThread.h"

namespace {

constexpr uint64_t D_MC = 0x800000000ULL;
const char* const kOp = "RemoteOnLocalOutboundTransaction::do_command";

std::string textOf(const string& s) { return std::string(s.c_str()); }

// The global control hold given up (every level of it) for a wait on a
// child process, and taken back after it: the hold is taken before the
// job's lock, never after it.
class ControlGivenUp {
public:
    ControlGivenUp() {
        while (tqtrans::holdsControl()) {
            tqtrans::loseControl();
            ++levels_;
        }
    }
    ~ControlGivenUp() {
        for (int i = 0; i < levels_; ++i) tqtrans::gainControl();
    }
    ControlGivenUp(const ControlGivenUp&) = delete;
    ControlGivenUp& operator=(const ControlGivenUp&) = delete;

private:
    int levels_ = 0;
};

} // namespace

void RemoteOnLocalOutboundTransaction::do_command() {
    // Carried out once, whatever happens below: never retried.
    setStatus(1);
    auto* host = dynamic_cast<ScheddRemoteJobHost*>(ScheddRequestHost::installed());
    if (!host || !job || !scheddJob) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: The request holds no job, or this schedd cannot take it over.\n", kOp);
        return;
    }
    remoteSchedd = self ? self->name().c_str() : host->localMachineName().c_str();
    const std::string local = remoteSchedd.c_str();
    const std::string id = jobId.c_str();
    const std::string prefix = requester.empty() ? std::string() : std::string(requester.c_str()) + ": ";
    UserProxyProcess* proxy = nullptr;
    bool locked = false;
    auto lock = [&] {
        scheddJob->Lock(kOp);
        locked = true;
    };
    auto unlock = [&] {
        if (locked) scheddJob->UnLock(kOp);
        locked = false;
    };
    auto dropProxy = [&] {
        if (!proxy) return;
        const int n = proxy->rel_ref(kOp);
        dprintfx(UserProxyProcess::D_REFS, "%s: User proxy process reference count decremented to %d\n", kOp, n);
        proxy = nullptr;
    };
    auto report = [&](int dataType, int code, int rc, const std::string& text) {
        host->submitReturn(*job, dataType, code, rc, text);
    };
    // The job goes, unless it is a moved job this schedd manages (it is then
    // this schedd's own job).  Run without the job's lock.
    auto cleanup = [&] {
        unlock();
        ClusterInfo* ci = job->clusterInfo();
        if (ci && ci->moved == 1 && std::string(job->scheddHost.c_str()) == local) return;
        tqtrans::gainControl();
        host->clearSpoolDirectory(job, 1);
        host->terminateJob(job, 0, false);
        tqtrans::loseControl();
    };
    auto fail = [&](const std::string& text, int code) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kOp, text.c_str());
        report(1, code, -1, text);
        cleanup();
        dropProxy();
    };

    // The user and the cluster the job comes from, as the job says them.
    auto* sc = dynamic_cast<Credential*>(job->submittingCredential());
    const std::string user = sc ? sc->userName.c_str() : job->owner.c_str();
    std::string cluster;
    ClusterInfo* ci = job->clusterInfo();
    if (ci) {
        cluster = ci->submittingCluster.c_str();
        ci->sendingScheddHost = remoteSchedd;
    }
    int mapResult = 0;
    std::string mapped, mapMessage;
    if (!host->userMapperPath().empty()) {
        ControlGivenUp waiting;
        mapResult = remote_jobs::userMapperProcess(*host, user, cluster, mapped, mapMessage);
    }

    lock();
    if (!ci) {
        string m;
        dprintfToBuf(m, 0x83, 56, 15, "%s7288-840 A remote job, %s, received by inbound Schedd %s is not valid.\n", "",
                     id.c_str(), local.c_str());
        fail(textOf(m), -1);
        return;
    }
    if (std::string* refused = remote_jobs::mapUserCredential(*host, *job, mapResult, mapped, mapMessage)) {
        std::string text = *refused;
        delete refused;
        fail(text, originCode);
        return;
    }
    std::string why;
    if (host->userAdmission(*job, why) != 0) {
        fail(why, originCode);
        return;
    }
    ci->receivingScheddHosts.insert(string(local.c_str()));
    scheddJob->resolvePathNames();
    unlock();

    dprintfx(D_MC, "(QELMOR) %s: Executing tquserproxy to reparse user's JCF.\n", kOp);
    string text;
    // No connection: the proxy copies the input files on this machine.
    int started;
    {
        ControlGivenUp waiting;
        started = cluster_files::startUserProxy(*job, nullptr, host->spoolDirectory(), text, &proxy, "-rw");
    }
    if (started != 0) {
        std::string t = textOf(text);
        report(1, originCode, -1, t);
        cleanup();
        dropProxy();
        return;
    }
    if (text.length()) {
        report(0, originCode, 0, textOf(text));
        text = "";
    }

    lock();
    dprintfx(D_MC, "(QELMOR) %s: Setting job's scheddHost to %s.\n", kOp, local.c_str());
    job->scheddHost = local.c_str();
    dprintfx(D_MC, "(QELMOR) %s: Copying local cluster input files.\n", kOp);
    JobQueue* queue = host->jobQueue();
    const int copied = cluster_files::copyLocalClusterInputFiles(
        *job, proxy, text, [queue](ZmJob& j) { return queue ? queue->update(j) : -1; });
    if (copied != 0) {
        std::string t = textOf(text);
        dprintfx(D_ALWAYS, "%s: %s", kOp, t.c_str());
        report(1, originCode, -1, t);
        cleanup();
        dropProxy();
        return;
    }
    if (text.length()) {
        report(0, originCode, 0, textOf(text));
        text = "";
    }
    std::string processMessage;
    const int processed = remote_jobs::processRemoteJob(*host, *job, processMessage);
    if (processed < 0) {
        report(1, originCode, -1, processMessage);
        cleanup();
        dropProxy();
        return;
    }
    string m;
    dprintfToBuf(m, 0x82, 2, 181, "Job %1$s assigned to remote inbound Schedd %2$s.\n", id.c_str(), local.c_str());
    message = m;
    dprintfx(D_MC, "%s: %s", kOp, message.c_str());
    report(0, -1, 0, textOf(message));
    unlock();
    dropProxy();
}
