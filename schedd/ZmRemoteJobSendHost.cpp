#include "schedd/ZmRemoteJobSendHost.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"

#include "schedd/ZmDaemon.h"
#include "schedd/ZmRequestHost.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/control/ScheddControl.h"
#include "schedd/multicluster/ClusterMetric.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/multicluster/ScaleAcross.h"
#include "schedd/proxy/ClusterFiles.h"
#include "schedd/ZmOutputFilesHost.h"
#include "schedd/requests/multicluster_outbound.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/queue/JobQueue.h"
#include "thread/TqThread.h"
#include "tqrapi/log/dprintf.h"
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
    void noteHandedOver(ScheddJob* job) override {
        if (!job || !job->job || !d_.jobQueue()) return;
        if (d_.jobQueue()->update(*job->job) < 0)
            dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot note in the job queue that job %s was handed over.\n", TQ_FUNC,
                     job->jobId().c_str());
    }
    void distributionEnded(ScheddJob* job, const string& cluster, bool taken) override {
        if (ScheddScaleAcross* sa = scheddScaleAcross()) sa->copyEnded(job, cluster.c_str(), taken);
    }
    bool jobGone(ScheddJob* job) override {
        if (!job || !job->job) return true;
        ScheddJob* held = d_.trees().findJob(string(job->jobId().c_str()));
        if (held) held->rel_ref(TQ_FUNC);
        return held != job;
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
    // The schedd's own request queue: the take-over opens no connection.
    void queueToSelf(TqMachine* self, ScheddJob* job, const std::string& requester) override {
        SimpleVector<TqMachine*> none(0, 5);
        auto* tx =
            new RemoteOnLocalOutboundTransaction(137, TQ_SOCK_STREAM, job, none, string(requester.c_str()), self);
        d_.control().queueLocalRequest(tx);
    }

private:
    ZmDaemon& d_;
};

// The metric thread's body and its job, owned by the thread.
struct MetricRun {
    std::function<void()> body;
};

void metricThreadBody(void* arg) {
    auto* run = static_cast<MetricRun*>(arg);
    run->body();
    delete run;
}

class MetricHost : public ClusterMetricHost {
public:
    MetricHost(ZmDaemon& d, RemoteJobQueueHost& q) : d_(d), q_(q) {}
    std::string metricPath() override { return TqConfig::clusterValue("CLUSTER_METRIC"); }
    std::string exitUser() override { return std::string(); }
    std::string localClusterName() override { return d_.params().localClusterName; }
    void submitReturn(ScheddJob* job, int dataType, int code, int rc, const std::string& text) override {
        if (job && job->job) TqNetProcess::sendSubmitReturnData(job->job, 1, dataType, code, rc, string(text.c_str()));
    }
    void endJob(ScheddJob* job) override {
        if (!job || !job->job) return;
        tqtrans::gainControl();
        d_.clearSpoolDirectory(job->job, 1);
        d_.terminateJob(job->job, 0, false);
        tqtrans::loseControl();
    }
    // Each thread is counted while it runs: the daemon waits for them before
    // what they use goes (an exit runs at most its time limit).
    int startThread(const char* name, std::function<void()> body) override {
        {
            std::lock_guard<std::mutex> g(runLock_);
            ++running_;
        }
        auto* run = new MetricRun{[this, b = std::move(body)] {
            b();
            std::lock_guard<std::mutex> g(runLock_);
            --running_;
            runCv_.notify_all();
        }};
        const int rc = Thread::start(Thread::default_attrs, &metricThreadBody, run, 0, name);
        if (rc < 0) {
            delete run;
            std::lock_guard<std::mutex> g(runLock_);
            --running_;
        }
        return rc;
    }
    // The control hold, when the caller has it, goes for the wait: a thread
    // ends a job under it.
    void waitForThreads() {
        int levels = 0;
        while (tqtrans::holdsControl()) {
            tqtrans::loseControl();
            ++levels;
        }
        waitUnlocked();
        for (int i = 0; i < levels; ++i) tqtrans::gainControl();
    }
    void waitUnlocked() {
        std::unique_lock<std::mutex> lk(runLock_);
        if (running_ > 0)
            dprintfx(D_ALWAYS, "(QELMOR) %s: Waiting for %d cluster metric thread(s) to end.\n", TQ_FUNC, running_);
        runCv_.wait(lk, [this] { return running_ == 0; });
    }
    bool amIOutbound(const std::string& cluster) override {
        auto* self = dynamic_cast<TqMachine*>(d_.localMachine());
        return self && self->amIOutboundMachine(cluster.c_str());
    }
    int sendRemoteJob(ScheddJob* job, const std::string& requester) override {
        tqtrans::gainControl();
        const int rc = static_cast<ZmRequestHost&>(d_.requestHost()).sendRemoteJobNow(job, requester);
        tqtrans::loseControl();
        return rc;
    }
    int localOutboundSchedds(const std::string& cluster, std::vector<std::string>& hosts) override {
        SimpleVector<TqMachine*> list(0, 5);
        string why;
        const int rc = getLocalOutboundScheddList(string(cluster.c_str()), list, why);
        for (int i = 0; rc == 0 && i < list.size(); ++i)
            if (list[i]) hosts.emplace_back(list[i]->name().c_str());
        return rc;
    }
    void forwardJob(ScheddJob* job, const std::vector<std::string>& hosts, const std::string& requester) override {
        SimpleVector<TqMachine*> list(0, 5);
        for (const std::string& h : hosts)
            if (auto* m = dynamic_cast<TqMachine*>(Machine::get_machine(h.c_str()))) list[list.size()] = m;
        if (list.size() == 0) return;
        auto* tx = new ForwardRemoteJobOutboundTransaction(138, TQ_SOCK_STREAM, job, list, string(requester.c_str()));
        // This schedd may stand first in the list: the first other one.
        int first = 0;
        while (first < list.size() && q_.isSelf(list[first])) ++first;
        if (first >= list.size()) first = 0;
        tx->target = first;
        if (ForwardRemoteJobOutboundTransaction::clusterScheddQueue) {
            ForwardRemoteJobOutboundTransaction::clusterScheddQueue(list[first], tx);
        } else {
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        }
    }

private:
    ZmDaemon& d_;
    RemoteJobQueueHost& q_;
    std::mutex runLock_;
    std::condition_variable runCv_;
    int running_ = 0;
};

} // namespace

ZmRemoteJobSending::ZmRemoteJobSending(ZmDaemon& d)
    : send_(std::make_unique<SendHost>(d)), queue_(std::make_unique<QueueHost>(d)) {
    metric_ = std::make_unique<MetricHost>(d, *queue_);
    setRemoteJobSendHost(send_.get());
}

ZmRemoteJobSending::~ZmRemoteJobSending() {
    static_cast<MetricHost&>(*metric_).waitForThreads();
    if (remoteJobSendHost() == send_.get()) setRemoteJobSendHost(nullptr);
}

// After the read-back: each job that was on its way to another cluster when
// the schedd stopped is sent again (the same way as from the intake), or,
// when the other cluster had taken it, its local copy goes.  A job that
// cannot be sent again ends as at the intake, the reason in the log and to
// its submitter.
namespace {

constexpr int kStepMoving = 0x2; // the step's flag word: being moved

// A job of this schedd whose steps are marked as being moved.
bool moveUnderWay(Job& job) {
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job.getFirstJobStep(cur); st; st = job.getNextJobStep(cur))
        if (st->flags & kStepMoving) return true;
    return false;
}

// A move that was under way when the schedd stopped and whose end this
// schedd cannot learn: the job stays as it is (marked, held by the central
// manager), and the reason goes to the log and to each step's messages, for
// an administrator to check the other cluster and cancel one of the copies.
void keepUnsettledMove(ZmDaemon& d, ScheddJob* sj, const char* fn) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "The move of job %s was under way when the Schedd stopped; whether it reached the other cluster "
                  "is not known here. The job stays on hold here; check it there and cancel the copy that must "
                  "not run.\n",
                  sj->jobId().c_str());
    dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, text);
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = sj->job->getFirstJobStep(cur); st; st = sj->job->getNextJobStep(cur)) {
        ScheddStep* ss = d.trees().findStep(st->id(), fn);
        if (ss) ss->Lock(fn);
        st->messages(string(text));
        if (ss) {
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
    }
}

} // namespace

void ZmRemoteJobSending::resumeTransfers(ZmDaemon& d) {
    static const char* fn = "ZmRemoteJobSending::resumeTransfers";
    std::vector<ScheddJob*> moves = d.trees().collectJobs(
        [](ScheddJob* sj) { return sj->job && !inClusterTransfer(*sj->job) && moveUnderWay(*sj->job); }, fn);
    for (ScheddJob* sj : moves) {
        keepUnsettledMove(d, sj, fn);
        sj->rel_ref(fn);
    }
    std::vector<ScheddJob*> jobs =
        d.trees().collectJobs([](ScheddJob* sj) { return sj->job && inClusterTransfer(*sj->job); }, fn);
    for (ScheddJob* sj : jobs) {
        ClusterInfo* ci = sj->job->clusterInfo();
        const char* requester = ci && ci->moved == 1 ? "tqmovejob" : "tqsubmit";
        if (transferAfterRestart(*sj->job) == 0) {
            // The answer that settles a move sent on from here may still come.
            if (ci && ci->moved == 1 && ci->clusterList.size() > 0)
                noteMoveSent(sj->jobId().c_str(), ci->clusterList[0].c_str());
            send_->cleanupJob(sj, 0);
        } else {
            tqtrans::gainControl();
            if (static_cast<ZmRequestHost&>(d.requestHost()).sendRemoteJob(sj, requester) != 0) {
                dprintfx(D_ALWAYS, "(QELMOR) %s: Job %s cannot be sent again; it ends here.\n", fn,
                         sj->jobId().c_str());
                d.clearSpoolDirectory(sj->job, 1);
                d.terminateJob(sj->job, 0, false);
            }
            tqtrans::loseControl();
        }
        sj->rel_ref(fn);
    }
    // The distributed copies of scale-across jobs (DistributeJob) whose send
    // had not ended go again, one per cluster still marked; the answer 3 of
    // an inbound schedd counts as taken, as for the jobs above.
    if (ScheddScaleAcross* sa = scheddScaleAcross()) {
        std::vector<ScheddJob*> marked =
            d.trees().collectJobs([](ScheddJob* sj) { return sj->job && distributionPending(*sj->job); }, fn);
        for (ScheddJob* sj : marked) {
            sa->resumeDistribution(sj);
            sj->rel_ref(fn);
        }
    }
}

RemoteJobQueueHost& ZmRemoteJobSending::queueHost() { return *queue_; }
ClusterMetricHost& ZmRemoteJobSending::metricHost() { return *metric_; }

// A job bound for another cluster, as the intake hands it on: a job that
// asks for the cluster metric goes to its thread; a job for a cluster this
// schedd is no outbound schedd for is forwarded to one that is; any other
// is sent from here.
int ZmRequestHost::sendRemoteJob(ScheddJob* job, const std::string& submitter) {
    ZmRemoteJobSending* s = d_.remoteSending();
    if (!s || !job || !job->job) return 1;
    ClusterInfo* ci = job->job->clusterInfo();
    // A moved job forwarded here comes through the intake: its messages are
    // the move's.
    const std::string requester = ci && ci->moved == 1 ? std::string("tqmovejob") : submitter;
    std::string message;
    if (ci && ci->metricRequest) {
        if (cluster_metric::processClusterMetric(s->metricHost(), job, message) == 0) return 0;
        TqNetProcess::sendSubmitReturnData(job->job, 1, 1, -1, -1, string(message.c_str()));
        return 3;
    }
    const std::string cluster = ci && ci->clusterList.size() > 0 ? ci->clusterList[0].c_str() : "";
    if (ci && !s->metricHost().amIOutbound(cluster) && TqClusterSchedds::lookup(cluster, nullptr)) {
        ci->submittingCluster = string(d_.params().localClusterName.c_str());
        ci->sendingCluster = ci->submittingCluster;
        if (cluster_metric::sendTowardsCluster(s->metricHost(), job, cluster, requester, message) == 0) return 0;
        TqNetProcess::sendSubmitReturnData(job->job, 1, 1, -1, -1, string(message.c_str()));
        return 1;
    }
    return sendRemoteJobNow(job, requester);
}

int ZmRequestHost::sendRemoteJobNow(ScheddJob* job, const std::string& requester) {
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
