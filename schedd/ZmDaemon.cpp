#include "schedd/ZmDaemon.h"
#include "schedd/ZmScaleAcrossHost.h"
#include "schedd/multicluster/ScaleAcross.h"

#include "schedd/ScheddEvents.h"
#include "schedd/ZmControlHost.h"
#include "schedd/ZmRequestHost.h"
#include "schedd/ckpt/CkptCleanup.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/multicluster/ScheddMClusters.h"
#include "schedd/ZmOutputFilesHost.h"
#include "schedd/multicluster/OutputFilesSend.h"
#include "schedd/requests/central_manager.h"
#include "schedd/requests/fairshare.h"
#include "schedd/requests/intake.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "config/ConfigKeys.h"
#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "schedd/proxy/CredentialProxy.h"
#include "schedd/proxy/UserProxyProcess.h"
#include "schedd/requests/table.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "thread/Semaphore.h"
#include "thread/TqThread.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/queue/JobQueue.h"
#include "schedd/requests/moved_jobs.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/requests/multicluster_relay.h"
#include "schedd/requests/remote_jobs.h"
#include "schedd/requests/remote_queries.h"
#include "tqrapi/job/ReturnData.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/security/SslFileDesc.h"
#include "tqrapi/security/SslSecurity.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/text/tqhost.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransThread.h"

ZmDaemon* ZmDaemon::theZmDaemon = nullptr;

namespace {

// Categories the schedd log always carries besides D_ALWAYS.
constexpr uint64_t kLogFlags = D_ALWAYS | D_NOTICE | D_DAEMON | D_PROGRESS | D_MULTICLUSTER;

std::atomic<long long> g_lastCmAnswer{0};

long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// What the step's life asks of the daemon (schedd/steps/StepHost.h).
class ZmStepHost : public StepHost {
public:
    explicit ZmStepHost(ZmDaemon& d) : d_(d) {}

    const ScheddParams& params() override { return d_.params(); }
    const char* programName() override { return ZmDaemon::programName(); }
    int drainState() override { return d_.drainState(); }
    void activeStepChanged() override { d_.control().activeStepChanged(); }
    int resetCM() override { return d_.resetCM(); }
    int queueToNegotiator(OutboundTransAction* tx) override { return d_.queueJobUpdateToNegotiator(tx); }
    int queueToClusterSchedd(const char* host, OutboundTransAction* tx) override {
        Machine* m = Machine::get_machine(host);
        if (m && m->queueTransaction("schedd", d_.params().streamPort, tx, TQ_SOCK_STREAM, 0)) return 1;
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 0;
    }
    JobQueue* jobQueue() override { return d_.jobQueue(); }
    void updateJobQueue(ZmStep* step) override { d_.updateJobQueue(step); }
    int storeStep(ZmStep* step) override { return d_.storeStep(step); }
    uint64_t writeJobQueue(ZmStep* step) override { return d_.writeJobQueue(step); }
    bool syncJobQueue(uint64_t ticket) override { return d_.syncJobQueue(ticket); }
    ReservationQueue* reservationQueue() override { return d_.reservationQueue(); }
    bool jobEndOutputFiles(ScheddJob* job) override {
        OutputFilesHost* h = outputFilesHost();
        return h && ::jobEndOutputFiles(job, *h);
    }
    void clearSpoolDirectory(Job* job, int removeAll) override { d_.clearSpoolDirectory(job, removeAll); }
    void deleteJob(Job* job) override { d_.deleteJob(job); }
    std::string spoolDirectory() override { return d_.spoolDirectory(); }
    std::mutex& ckptFileListLock() override { return d_.ckpt_cleanup_lock; }
    void notifyUser(ScheddStep* step, OwnerMail::MailId id, Step::state_code state) override {
        d_.notifyUser(step, id, state);
    }
    OwnerMail& ownerMail() override { return d_.ownerMail(); }
    JobKeys& jobKeys() override { return d_.jobKeys(); }
    int numberOfNetworks() override { return d_.number_of_networks.load(); }
    int startTerminationThread(void (*fn)(void*, void*), void* owner, ScheddJob* job) override {
        // The test seam runs the daemon's own entry with the job alone.
        if (d_.terminationThreadStarter) return d_.terminationThreadStarter(&ZmDaemon::stepsTerminatedThread, job);
        // The thread takes one argument: the call and its two.
        struct Call {
            void (*fn)(void*, void*);
            void* owner;
            ScheddJob* job;
        };
        auto* call = new Call{fn, owner, job};
        ThreadAttrs attrs;
        const int rc = Thread::start(
            attrs,
            [](void* arg) {
                std::unique_ptr<Call> c(static_cast<Call*>(arg));
                c->fn(c->owner, c->job);
            },
            call, 0, "stepsTerminatedThread");
        if (rc < 0) delete call;
        return rc;
    }

private:
    ZmDaemon& d_;
};

void ZmDaemon::notifyUser(ScheddStep* step, MailId id, Step::state_code state) {
    ownerMail_.notifyUser(step, id, state);
}

void ZmDaemon::invokeTracker(ScheddStep* step, Step::state_code state) { tracker_.invokeTracker(step, state); }

// Called by the collector's answer to ScheddInfo.
void scheddNoteCollectorAnswer() { g_lastCmAnswer.store(nowSeconds()); }

const char* ZmDaemon::programName() { return scheddProgramName(); }

ZmDaemon::ZmDaemon(int value)
    : TqNetProcess(value),
      housekeeping_(this),
      jobQueueTimer_(75),
      ckptCleanup_(this),
      history_({programName(), [this] { return shuttingDown_.load() != 0; },
                [this] {
                    Machine* me = localMachine();
                    if (me) return std::string(me->name().c_str());
                    return OfficialHostname[0] ? std::string(OfficialHostname) : settings().localHostName;
                }}) {
    theZmDaemon = this;
    // The library builds the schedd's own jobs, steps, cluster attributes
    // and machine records from here on, also when it decodes them.
    install_schedd_allocators();
    fairShareTable_ = new FairShareHashtable("globalScheddFairShareHashtable");
    controlHost_ = std::make_unique<ZmControlHost>(*this);
    control_ = std::make_unique<ScheddControl>(*controlHost_, controlHost_.get());
    ScheddControl::setCurrent(control_.get());
    requestHost_ = std::make_unique<ZmRequestHost>(*this);
    ScheddRequestHost::install(requestHost_.get());
    intake_ = std::make_unique<ScheddIntake>(*requestHost_);
    jobLists_ = std::make_unique<ScheddJobLists>(trees_, *requestHost_);
    fairShare_ = std::make_unique<ScheddFairShare>(*fairShareTable_,
                                                   [this](OutboundTransAction* tx) { return queueNegotiator(tx); });
    jobLists_->setFairShare(fairShare_.get());
    // Job commands to the startds; every command the library decodes here
    // is the schedd's, whose failure reports act on these trees.
    HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd;
    ScheddJobCmd::host(&hierStates_);
    ScheddOrderContext::trees = &trees_;
    // A request about a job to the central manager that gives up asks it to
    // fetch every job again.
    ScheddManagerRequest::resetCM = [] { return theZmDaemon ? theZmDaemon->resetCM() : 0; };
    recoveryRequests_.hierJobCmd = hierSender_.recoveryHook();
    ownerMail_.invokeTracker = [this](ScheddStep* ss, int state) {
        invokeTracker(ss, static_cast<Step::state_code>(state));
    };
    // The step's life, from the start order to the job's end, is wired in
    // one place (schedd/steps/ScheddSteps.cpp).
    stepHost_ = std::make_unique<ZmStepHost>(*this);
    steps_.wire({*stepHost_, hierSender_, history_});
    // Every machine status read back, reported or failed goes through the
    // status machine.
    recoveryRequests_.statusCommand = steps_.statusCommand();
    hierStates_.statusCommand = recoveryRequests_.statusCommand;
    g_lastCmAnswer.store(nowSeconds());
}

ZmDaemon::~ZmDaemon() {
    // A job's termination thread works on the trees and the queue files.
    waitForTerminations(10000);
    managerQueues_.release(TQ_FUNC);
    tqreturn::setRelay(nullptr);
    RemoteJobOutboundTransaction::scheddQueue = nullptr;
    RemoteJobOutboundTransaction::selfQueue = nullptr;
    ForwardRemoteJobOutboundTransaction::clusterScheddQueue = nullptr;
    RemoteMailer::setDelivery(nullptr);
    RemoteJobOutboundTransaction::distributeFailQueue = nullptr;
    RemoteJobOutboundTransaction::jobCleanup = nullptr;
    RemoteQueryHost::reset();
    remoteSending_.reset();
    uninstallOutputFilesHost();
    scaleAcross_.reset();
    mclusters_.release(TQ_FUNC);
    housekeeping_.stop();
    jobQueueTimer_.stop();
    ckptCleanup_.stop();
    // The sending threads report into the trees and the step code: they end
    // before any of it goes.
    waitForStepWork(10000);
    steps_.force().wait();
    recovery_.reset();
    control_->waitLocalRequests();
    if (ScheddControl::current() == control_.get()) ScheddControl::setCurrent(nullptr);
    closeQueues();
    releaseTrees(TQ_FUNC);
    jobLists_->setFairShare(nullptr);
    fairShare_.reset();
    delete fairShareTable_;
    fairShareTable_ = nullptr;
    if (theZmDaemon == this) theZmDaemon = nullptr;
    if (ScheddRequestHost::installed() == requestHost_.get()) ScheddRequestHost::install(nullptr);
    if (HierJobCmd::_allocFcn == &ScheddJobCmd::allocScheddJobCmd) HierJobCmd::_allocFcn = nullptr;
    if (ScheddJobCmd::host() == &hierStates_) ScheddJobCmd::host(nullptr);
    if (ScheddStep::proxyStarter == &CredentialProxy::start) ScheddStep::proxyStarter = nullptr;
    UserProxyProcess::stepRecord = nullptr;
    if (ScheddOrderContext::trees == &trees_) {
        ScheddOrderContext::trees = nullptr;
        steps_.unwireProcessHooks();
    }
    remove_schedd_allocators();
}

// ---- start-up -------------------------------------------------------------------

int ZmDaemon::initialize(int argc, char** argv) {
    int rc = TqNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    // The master starts the daemon with "-f", "-c COMM" and "-C value".
    rc = readDaemonOptions(argc, argv);
    if (rc != 0) return rc;
    fillScheddCommandTable(commandTable());
    return 0;
}

int ZmDaemon::config() {
    if (init_params() != 0) {
        exit(1);
    }
    // The spool holds the queue files; make it when it is missing.
    if (mkdir(params_.spool.c_str(), 0755) != 0 && errno != EEXIST)
        dprintfx(D_ALWAYS, "%s: Cannot create the spool directory %s: %s.\n", programName(), params_.spool.c_str(),
                 strerror(errno));
    openQueues();
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          TALVO_SCHEDD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    return 0;
}

void ZmDaemon::setParams(const ScheddParams& p) {
    params_ = p;
    paramsFixed_ = true;
    applySettings();
    configureMClusters();
}

bool ZmDaemon::isScaleAcrossMain() const {
    return params_.multiCluster && TqConfig::this_cluster && TqConfig::this_cluster->isScaleAcrossMain() != 0;
}

void ZmDaemon::requestRemoteCMContacts() {
    if (!params_.multiCluster || !TqConfig::this_cluster) return;
    if (TqConfig::this_cluster->isScaleAcrossMain()) {
        mclusters_.requestRemoteCMContacts();
        return;
    }
    // An inbound schedd of another cluster of the setup.
    auto* me = dynamic_cast<TqMachine*>(localMachine());
    if (!me) return;
    for (const std::string& n : mclusters_.remoteNames())
        if (me->amIInboundMachine(n.c_str()) == 1) {
            mclusters_.requestRemoteCMContacts();
            return;
        }
}

void ZmDaemon::configureMClusters() {
    // The local cluster's name is kept in the daemon's settings, where the
    // sending and the reception of remote jobs read it: the mcluster stanza
    // with LOCAL = true names it, and it has none without multicluster.
    if (!params_.multiCluster) {
        params_.localClusterName.clear();
    } else if (params_.localClusterName.empty() && TqConfig::this_cluster) {
        if (TqMCluster* mc = TqConfig::this_cluster->getMCluster()) {
            params_.localClusterName = mc->name();
            mc->rel_ref(TQ_FUNC);
        }
    }
    ScheddParams p = params_;
    // Without a schedd_list this schedd is the cluster's one schedd.
    if (p.scheddHosts.empty()) {
        Machine* me = localMachine();
        const std::string self = me ? std::string(me->name().c_str()) : settings().localHostName;
        if (!self.empty()) p.scheddHosts = {self};
    }
    mclusters_.configure(p, p.localClusterName, ssl_.get());
    requestRemoteCMContacts();
    if (p.multiCluster) {
        if (p.localClusterName.empty())
            dprintfx(D_ALWAYS,
                     "(QELMOR) %s: No mcluster stanza has LOCAL = true: this cluster has no name in the "
                     "multi-cluster setup, and no job or command goes to another cluster.\n",
                     programName());
        for (const ScheddRemoteCluster& rc : p.remoteClusters) {
            SimpleVector<TqMachine*> inbound(0, 5);
            string why;
            std::string names;
            if (getRemoteInboundScheddList(string(rc.name.c_str()), inbound, why) == 0)
                for (int i = 0; i < inbound.size(); ++i) {
                    if (i) names += ' ';
                    names += inbound[i]->name().c_str();
                }
            dprintfx(D_ALWAYS, "(QELMOR) %s: Cluster %s of cluster %s: central manager %s, inbound schedds %s.\n",
                     programName(), rc.name.c_str(), p.localClusterName.c_str(),
                     rc.centralManagers.empty() ? "(none)" : rc.centralManagers.front().c_str(),
                     names.empty() ? "(none)" : names.c_str());
        }
    }
    // The remote-job requests' ways on: the next target's multi-cluster queue,
    // this schedd's own (the local inbound schedd), DistributeFail to the
    // negotiator, and the clean-up of a job that could not be sent.
    RemoteJobOutboundTransaction::scheddQueue = [this](TqMachine* m, OutboundTransAction* tx) {
        return mclusters_.queueToSchedd(m, tx);
    };
    // The self queue is the schedd's own request queue: a request to itself
    // opens no connection.
    RemoteJobOutboundTransaction::selfQueue = [this](OutboundTransAction* tx) {
        control_->queueLocalRequest(tx);
        return 1;
    };
    // A forward (138) and relayed mail (149) go to a schedd of this cluster
    // on its stream port, sealed with the cluster key.
    ForwardRemoteJobOutboundTransaction::clusterScheddQueue = [this](TqMachine* m, OutboundTransAction* tx) {
        MachineQueue* q = m ? m->getQueue(params_.streamPort, TQ_SOCK_STREAM) : nullptr;
        if (q && q->enQueue(tx)) return 1;
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 0;
    };
    RemoteMailer::setDelivery(
        [](const string& cluster, const string& user, const string& host, const string& subject, const string& body) {
            return mail_relay::deliver(RelayedMail{cluster, user, host, subject, body});
        });
    RemoteJobOutboundTransaction::distributeFailQueue = [this](OutboundTransAction* tx) {
        int queued = queueNegotiator(tx);
        if (!queued) {
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        }
        return queued;
    };
    remoteSending_ = std::make_unique<ZmRemoteJobSending>(*this);
    scaleAcross_ = std::make_unique<ZmScaleAcross>(*this);
    // A new object after a reread of the configuration knows the machines
    // other clusters gave the steps again (none yet at the start).
    scaleAcross_->scaleAcross().rebuildRemoteStepMachines();
    installOutputFilesHost(*this);
    // A transfer given up on every target: a moved job that this schedd
    // holds goes back to this cluster; any other local copy goes as after a
    // refusal, its spool files with it.
    RemoteJobOutboundTransaction::jobCleanup = [this](ScheddJob* job) {
        if (!job || !job->job) return;
        // The send host's clean-up keeps (and gives back) a moved job.
        if (RemoteJobSendHost* h = remoteJobSendHost())
            h->cleanupJob(job, -1);
        else
            keepMovedJob(*this, job, true);
    };
    wireRemoteQueries();
    // Return data for a command of another cluster go back through the
    // schedd that passes them on, on its multi-cluster queue.
    tqreturn::setRelay([this](RemoteReturnDataOutboundTransaction* tx) {
        Machine* m = Machine::get_machine(tx->data->relaySchedd.c_str());
        mclusters_.queueToSchedd(m, tx);
    });
}

// What the queries of another cluster need of the daemon: the negotiator's
// queue, the stream port of a schedd of this cluster, the central manager's
// name, the multi-cluster descriptions, the classes and the bin directory.
void ZmDaemon::wireRemoteQueries() {
    RemoteQueryHost::queueNegotiator = [this](OutboundTransAction* tx) {
        int queued = queueNegotiator(tx);
        if (!queued) {
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        }
        return queued;
    };
    RemoteQueryHost::queueToSchedd = [this](Machine* m, OutboundTransAction* tx) {
        if (m && m->queueTransaction(nullptr, netprocessStreamPort(), tx, TQ_SOCK_STREAM, 0)) return 1;
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 0;
    };
    RemoteQueryHost::centralManagerName = [this]() {
        return params_.centralManagers.empty() ? std::string() : params_.centralManagers.front();
    };
    RemoteQueryHost::mclusterDescriptions = [this]() {
        std::vector<Context*> out;
        if (!params_.multiCluster) return out;
        ScheddMCluster* local = mclusters_.local();
        if (!local) return out;
        out.push_back(local);
        for (const std::string& name : mclusters_.remoteNames())
            if (ScheddMCluster* c = mclusters_.find(name)) out.push_back(c);
        return out;
    };
    RemoteQueryHost::localClasses = [this]() {
        std::vector<Context*> out;
        tqtrans::gainControl();
        if (config_)
            for (TqStanza* st : config_->stanzas().of(TQ_STANZA_CLASS))
                if (st && !st->isDefault()) {
                    st->get_ref(TQ_FUNC);
                    out.push_back(st);
                }
        tqtrans::loseControl();
        return out;
    };
    RemoteQueryHost::binDirectory = []() { return std::string(UserProxyProcess::settings().bin.c_str()); };
}

int ZmDaemon::init_params() {
    if (!paramsFixed_) {
        if (!config_) config_ = std::make_unique<TqConfig>();
        if (config_->readLogged(programName()) != 0) return -1;
        auto lookup = [](const std::string& k) { return TqConfig::clusterValue(k); };
        params_ = readScheddParams(lookup);
        readConnectionSettings(lookup, settings());
        if (params_.multiCluster) {
            for (TqStanza* st : config_->stanzas().of(TQ_STANZA_CLUSTER)) {
                std::string cms;
                if (!st || st->name() == TQ_LOCAL_CLUSTER_STANZA || !st->get("central_manager_list", &cms)) continue;
                ScheddRemoteCluster rc{st->name(), splitNameList(cms), {}, {}, {}};
                if (std::string schedds; st->get("schedd_list", &schedds)) rc.schedds = splitNameList(schedds);
                if (std::string in; st->get("inbound_schedd_list", &in)) rc.inboundSchedds = splitNameList(in);
                if (std::string out; st->get("outbound_schedd_list", &out)) rc.outboundSchedds = splitNameList(out);
                if (!rc.centralManagers.empty()) params_.remoteClusters.push_back(std::move(rc));
            }
        }
        applySettings();
        // A second schedd ends here, before it writes into the first one's
        // log or touches its files.
        if (streamPortTaken()) return -1;
        openLog();
    }
    setupSsl();
    configureMClusters();
    openHistoryFiles();
    // Users are proven by the munged of this machine.
    tq_munge_set_socket(params_.mungeSocket);
    return 0;
}

void ZmDaemon::applySettings() {
    NetProcessSettings& s = settings();
    if (s.commDirectory.empty()) s.commDirectory = params_.comm;
    s.clusterMachines = params_.clusterMachines;
    s.closeOutsiders = true;
    s.admittedOutsiders.clear();
    for (const ScheddRemoteCluster& rc : params_.remoteClusters) {
        s.admittedOutsiders.insert(s.admittedOutsiders.end(), rc.centralManagers.begin(), rc.centralManagers.end());
        s.admittedOutsiders.insert(s.admittedOutsiders.end(), rc.schedds.begin(), rc.schedds.end());
    }
    // The other clusters' machines of a running scale-across step of this
    // schedd report and fetch their parts here (the startds' rule decides
    // again on every request).
    s.admitOutsider = [](const std::string& name) {
        ScheddScaleAcross* sa = scheddScaleAcross();
        return sa && sa->isRemoteStepMachine(name);
    };
    s.streamPort = params_.streamPort;
    s.streamService = "ScheddService";
    s.defaultStreamPort = 9605;
    const std::string cm = params_.centralManagers.empty() ? std::string() : params_.centralManagers.front();
    const std::string rm = params_.resourceManagers.empty() ? std::string() : params_.resourceManagers.front();
    s.negotiator = {cm, params_.negotiatorPort, "NegotiatorService", 9614};
    s.collector = {cm, params_.collectorPort, "CollectorService", 9612};
    s.resourceManager = {rm, params_.resourceManagerPort, "ResourceManagerService", 9618};
    scheddSetResourceManagerSource([rm] { return rm; });
    s.master = {"", params_.masterPort, "MasterService", 9616};
    markClusterMembers();
    hierSender_.startdPort(params_.startdPort);
    // The user proxies: the program's directory and the name in their
    // messages; a step's credential proxy is started through its record.
    UserProxySettings proxy;
    proxy.bin = params_.bin.empty() ? std::string(TQ_DEFAULT_BIN) : params_.bin;
    if (Machine* self = localMachine()) proxy.localHost = self->name().c_str();
    proxy.stderrTimeoutSeconds = std::min(NetRecordStream::timeout_interval.load(), 30);
    UserProxyProcess::configure(proxy);
    ScheddStep::proxyStarter = &CredentialProxy::start;
    UserProxyProcess::stepRecord = [this](const string& id) {
        return trees_.findStep(id, "UserProxyProcess::routeJobObject");
    };
    // An answer from a manager may take only so long: a silent peer fails
    // the attempt, and the request's retry rule decides what follows.
    auto bound = [this](const PeerEndpoint& ep) {
        if (ep.host.empty()) return;
        Machine* m = Machine::get_machine(ep.host.c_str());
        MachineQueue* q = m ? m->getQueue(ep.port, TQ_SOCK_STREAM) : nullptr;
        if (q) q->setQueueParameters(10000, 1000, 30000, params_.managerReadTimeoutMs);
    };
    bound(s.negotiator);
    bound(s.collector);
    bound(s.resourceManager);

    // The schedd's own queue for job updates follows the central manager;
    // each remote cluster has one to its first central manager.
    managerQueues_.configure(params_, cm);
}

void ZmDaemon::openLog() {
    if (params_.logFile == configuredLogFile_) return;
    Printer* p =
        tq_open_default_log(programName(), params_.logFile, params_.maxLogBytes, params_.truncateOnOpen, kLogFlags);
    if (!p) return;
    printer_ = p;
    configuredLogFile_ = params_.logFile;
}

const char* ZmDaemon::netprocessUnixPath() { return TQ_SCHEDD_UNIX_STREAM; }

int ZmDaemon::netprocessStreamPort() { return params_.streamPort > 0 ? params_.streamPort : 9605; }

int ZmDaemon::statusPort() const { return params_.statusPort > 0 ? params_.statusPort : 9606; }

void ZmDaemon::openQueues() {
    const std::string& spool = params_.spool;
    reservationQueuePath_ = spool + "/reservation_queue";
    jobQueuePath_ = spool + "/job_queue";
    fairShareQueuePath_ = spool + "/fair_share_queue";
    ScheddControl* c = control_.get();
    c->setQueuePaths(jobQueuePath_, reservationQueuePath_, fairShareQueuePath_);
    // The queue files are made with exactly their mode (0660), whatever
    // mask the daemon was started with.
    struct MaskScope {
        mode_t old = ::umask(0);
        ~MaskScope() { ::umask(old); }
    } mask;
    try {
        reservationQueue_ = new ReservationQueue(reservationQueuePath_.c_str(), O_RDWR | O_CREAT, 0660,
                                                 &ScheddControl::setReservationQueueSpoolError, c);
    } catch (TqError* e) {
        dprintfx(D_ALWAYS, "RES: %s", e->explain().c_str());
        dprintfx(D_ALWAYS, "\n");
        delete e;
        exit(1);
    }
    try {
        jobQueue_ =
            new JobQueue(jobQueuePath_.c_str(), O_RDWR | O_CREAT, 0660, &ScheddControl::setJobQueueSpoolError, c, 2);
    } catch (TqError* e) {
        dprintfx(D_ALWAYS, "%s", e->explain().c_str());
        dprintfx(D_ALWAYS, "\n");
        delete e;
        exit(1);
    }
    try {
        fairShareQueue_ = new FairShareQueue(fairShareQueuePath_.c_str(), O_RDWR | O_CREAT, 0660,
                                             &ScheddControl::setFairshareQueueSpoolError, c);
    } catch (TqError* e) {
        dprintfx(D_ALWAYS, "%s", e->explain().c_str());
        dprintfx(D_ALWAYS, "\n");
        delete e;
        exit(1);
    }
    jobQueueTimer_.add(jobQueue_);
    jobQueueTimer_.add(reservationQueue_);
    jobQueueTimer_.add(fairShareQueue_);
    if (fairShareTable_) fairShareTable_->setQueue(fairShareQueue_);
    recovery_ = std::make_unique<ScheddRecovery>(trees_, steps_.states(), recoveryRequests_, &jobKeys_, spool);
    recovery_->setQueues(jobQueue_, reservationQueue_);
}

std::vector<JobQueue*> ZmDaemon::openQueueFiles() { return {jobQueue_, reservationQueue_, fairShareQueue_}; }

void ZmDaemon::closeQueues() {
    jobQueueTimer_.clearQueues();
    if (recovery_) recovery_->setQueues(nullptr, nullptr);
    delete jobQueue_;
    jobQueue_ = nullptr;
    delete reservationQueue_;
    reservationQueue_ = nullptr;
    if (fairShareQueue_ && fairShareTable_) fairShareTable_->update_all(fairShareQueue_);
    if (fairShareTable_) fairShareTable_->setQueue(nullptr);
    delete fairShareQueue_;
    fairShareQueue_ = nullptr;
}

void ZmDaemon::set_sigs() {
    registerSignal(SIGQUIT);
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
}

void ZmDaemon::startThreads() {
    // Job commands name this machine as their originator.
    Machine* me = localMachine();
    hierSender_.localName(me ? me->name().c_str() : settings().localHostName);
    // The trees are rebuilt from the queue files before any listener runs.
    readQueues();
    // The machines other clusters gave the recovered scale-across steps
    // report and fetch here again before any listener runs.
    if (scaleAcross_) scaleAcross_->scaleAcross().rebuildRemoteStepMachines();
    // Jobs from other clusters answered as taken before a stop end their
    // reception before anyone can ask for them.
    tqtrans::gainControl();
    resumeReceptions(static_cast<ZmRequestHost&>(requestHost()));
    tqtrans::loseControl();

    TqNetProcess::startThreads(); // the main port
    // Every local user may submit on the Unix socket: the kernel tells who
    // is at the other end, and the job must be that user's.
    if (const char* up = netprocessUnixPath()) {
        std::string path = std::string(commDirectory().c_str()) + "/" + up;
        // Not through a link that replaced the socket in the meantime.
        if (fchmodat(AT_FDCWD, path.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0)
            dprintfx(D_ALWAYS, "%s: Cannot open %s to local submitters: %s.\n", programName(), path.c_str(),
                     strerror(errno));
    }
    startStatusConnectionThread();
    if (ssl_) startSslConnectionThread();
    // Jobs that were on their way to another cluster go on there.
    if (remoteSending()) remoteSending()->resumeTransfers(*this);
    // Moves forwarded here whose answer came before a stop are told again.
    if (movedJobHost()) resumeForwardedMoves(*movedJobHost());
    init_wakeup_timers();
    resetCM();
    resetResMgr();
}

void ZmDaemon::readQueues() {
    if (!recovery_) return;
    // The read-back logs a line per step: write them in batches.
    PrinterFlushHold batch;
    recovery_->readReservationQueue();
    dprintfx(D_ALWAYS, "RES: %s: %d reservations read from the reservation queue.\n", programName(),
             trees_.reservationCount());
    recovery_->readJobQueue();
    // What the read-back recovered, not what the trees hold by now: a job
    // whose end only waited for its history record may be gone already.
    dprintfx(D_ALWAYS, "%s: %d jobs with %d steps read from the job queue.\n", programName(),
             recovery_->recoveredJobs(), recovery_->recoveredSteps());
    if (fairShareQueue_ && fairShareTable_) recovery_->readFairShareQueue(fairShareQueue_, fairShareTable_);
}

void ZmDaemon::startStatusConnectionThread() {
    if (startStreamConnectionThread(statusPort()) < 0)
        dprintfx(D_ALWAYS, "%s: Cannot start the listener of the status port %d.\n", programName(), statusPort());
}

void ZmDaemon::startSslConnectionThread() {
    int port = params_.sslPort;
    if (port <= 0) port = resolvePort(0, "ScheddSslService", 0, TQ_SOCK_STREAM);
    if (port <= 0) {
        dprintfx(D_ALWAYS, "%s: No port is configured for ScheddSslService; no SSL listener.\n", programName());
        return;
    }
    auto maker = sslStreamMaker(ssl_.get());
    if (startStreamConnectionThread(port, maker) < 0)
        dprintfx(D_ALWAYS, "%s: Cannot start the listener of the SSL port %d.\n", programName(), port);
}

// Each connection of the SSL port is an SSL connection: the handshake
// (mutual, against the authorised peers) runs on the connection's thread, and
// a peer that fails it is closed before any request is read.
ListenInfo::StreamMaker ZmDaemon::sslStreamMaker(SslSecurity* sec) {
    return [sec](int fd) -> TqStream* {
        auto* d = new SslFileDesc(fd, sec, true);
        if (d->sslAccept() != 0) {
            dprintfx(D_ALWAYS, "%s: SSL handshake on the SSL port failed; connection closed.\n", programName());
            delete d;
            return nullptr;
        }
        return SslFileDesc::makeStream(d, true);
    };
}

void ZmDaemon::setupSsl() {
    if (!params_.sslSecurity) return;
    if (ssl_) {
        ssl_->readKeys();
        return;
    }
    auto s = std::make_unique<SslSecurity>();
    const char* ciphers = params_.sslCiphers.empty() ? SslSecurity::DEFAULT_CIPHERS : params_.sslCiphers.c_str();
    if (s->initializeSsl(params_.sslDirectory.c_str(), ciphers) != 0) {
        dprintfx(D_ALWAYS,
                 "%s: Unable to initialize the SSL security environment. Multi-cluster processing will be disabled.\n",
                 "virtual void ZmDaemon::init_params()");
        sendSslFailureMail();
        params_.multiCluster = false;
        params_.sslSecurity = false;
        return;
    }
    ssl_ = std::move(s);
}

void ZmDaemon::sendSslFailureMail() {
    dprintfx(D_MULTICLUSTER, "Reporting SSL initialization failure to administrators.\n");
    std::string to;
    for (const std::string& a : params_.admins) to += a + " ";
    LocalMailer mail;
    mail.initialize(string(to.c_str()), string(""), string("Talvoren Problem"));
    mail.append_line(
        "Talvoren is unable to initialize the SSL security environment on machine %s.\nMulticluster processing "
        "will be disabled on the machine.\n\n",
        localMachine() ? localMachine()->name().c_str() : "");
    mail.send();
}

void ZmDaemon::init_wakeup_timers() {
    if (params_.scheddInterval != 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", params_.scheddInterval);
    } else {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", 120);
    }
    housekeeping_.update_interval(params_.housekeepingMs);
    jobQueueTimer_.setThreshold(50);
    jobQueueTimer_.update_interval(43200000);
    if (params_.ckptCleanupInterval >= 1) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", params_.ckptCleanupInterval);
        ckptCleanup_.update_interval(params_.ckptCleanupMs);
        ckptCleanup_.wakeup();
    } else {
        ckptCleanup_.update_interval(0);
    }
}

// ---- timers -----------------------------------------------------------------------

void ScheddHousekeepingTimer::IntervalAction() {
    d_->check_orphan();
    d_->updateCentralManager();
    d_->updateResourceManager();
    d_->control().checkSpool();
    d_->retryTerminations();
    // A central manager that has not answered for too long is reported to
    // the local master.
    long long quiet = nowSeconds() - g_lastCmAnswer.load();
    if (quiet > d_->params().cmTimeoutSeconds && !d_->params().centralManagers.empty()) {
        d_->cmRecovery(d_->params().centralManagers.front(), static_cast<int>(quiet));
        g_lastCmAnswer.store(nowSeconds());
    }
}

void CkptCleanupTimer::IntervalAction() {
    CkptCleanup::Settings s;
    s.spool = d_->spoolDirectory();
    s.program = d_->params().ckptCleanupProgram;
    s.interval = d_->params().ckptCleanupInterval;
    s.listLock = &d_->ckpt_cleanup_lock;
    CkptCleanup::pass(s);
}

// ---- managers -----------------------------------------------------------------------

int ZmDaemon::resetCM() { return queueNegotiator(new ResetCMOutboundTransaction()); }

int ZmDaemon::resetResMgr() { return queueResourceManager(new ResetResMgrOutboundTransaction(&jobKeys_)); }

int ZmDaemon::queueJobUpdateToNegotiator(OutboundTransAction* tx) { return managerQueues_.queueJobUpdate(tx); }

void ZmDaemon::drainNegotiator() {
    const PeerEndpoint& ep = settings().negotiator;
    if (!ep.host.empty()) {
        Machine* m = Machine::get_machine(ep.host.c_str());
        if (MachineQueue* q = m ? m->getQueue(ep.port, TQ_SOCK_STREAM) : nullptr) q->drain();
    }
    managerQueues_.drainJobUpdates();
    dprintfx(D_PROGRESS, "%s: The negotiator queue and the job-update queue to %s are drained.\n", programName(),
             ep.host.c_str());
}

void ZmDaemon::unblockNegotiator() {
    const PeerEndpoint& ep = settings().negotiator;
    if (!ep.host.empty()) {
        Machine* m = Machine::get_machine(ep.host.c_str());
        if (MachineQueue* q = m ? m->getQueue(ep.port, TQ_SOCK_STREAM) : nullptr) {
            q->unBlockQueue();
            dprintfx(D_PROGRESS, "%s: The negotiator queue to %s is unblocked.\n", programName(), ep.host.c_str());
        }
    }
    if (managerQueues_.unblockJobUpdates())
        dprintfx(D_PROGRESS, "%s: The job-update queue to %s is unblocked.\n", programName(),
                 managerQueues_.jobUpdateQueue()->host().c_str());
}

bool ZmDaemon::remoteClusterOf(const char* host, ScheddRemoteCluster* out) const {
    const ScheddRemoteCluster* rc = remoteClusterOfManager(params_.remoteClusters, host);
    if (rc && out) *out = *rc;
    return rc != nullptr;
}

bool ZmDaemon::remoteScheddOf(const char* host, std::string* cluster) const {
    const ScheddRemoteCluster* rc = remoteClusterOfSchedd(params_.remoteClusters, host);
    if (rc && cluster) *cluster = rc->name;
    return rc != nullptr;
}

void ZmDaemon::drainRemoteCluster(const char* host) {
    if (ScheddMCluster* c = mclusters_.ofManager(host)) {
        c->drainCM();
        c->rel_ref(TQ_FUNC);
    }
}

void ZmDaemon::unblockRemoteCluster(const char* host) {
    if (ScheddMCluster* c = mclusters_.ofManager(host)) {
        c->unblockCM();
        c->rel_ref(TQ_FUNC);
    }
}

bool ZmDaemon::remoteClusterDrained(const std::string& cluster) const {
    ScheddMCluster* c = const_cast<ScheddMClusterSet&>(mclusters_).find(cluster);
    if (!c) return false;
    bool drained = c->cmDrained();
    c->rel_ref(TQ_FUNC);
    return drained;
}

ScheddMachineRecord ZmDaemon::updateTqMachine() {
    ScheddMachineRecord r;
    Machine* me = localMachine();
    r.name = me ? me->name().c_str() : "";
    int c[ScheddStepStates::COUNTERS];
    steps_.states().snapshot(c);
    for (int i = 0; i < 10 && i < ScheddStepStates::COUNTERS; ++i) r.counts[i] = c[i];
    r.drainState = drainState();
    r.totalSteps = trees_.stepCount();
    return r;
}

int ZmDaemon::updateCentralManager() {
    auto* tx = new SendTqMachineOutboundTransaction(updateTqMachine(), false);
    int rc = queueCollector(tx);
    if (!rc) delete tx;
    return rc;
}

void ZmDaemon::newCentralManager(const std::string& cm) {
    cmChange(cm);
    for (const PeerEndpoint& ep : {settings().negotiator, settings().collector}) {
        Machine* m = Machine::get_machine(ep.host.c_str());
        MachineQueue* q = m ? m->getQueue(ep.port, TQ_SOCK_STREAM) : nullptr;
        if (q) q->setQueueParameters(10000, 1000, 30000, params_.managerReadTimeoutMs);
    }
    managerQueues_.configure(params_, cm);
    updateCentralManager();
}

void ZmDaemon::newResourceManager(const std::string& rm) {
    resdChange(rm);
    const PeerEndpoint ep = settings().resourceManager;
    Machine* m = Machine::get_machine(ep.host.c_str());
    MachineQueue* q = m ? m->getQueue(ep.port, TQ_SOCK_STREAM) : nullptr;
    if (q) q->setQueueParameters(10000, 1000, 30000, params_.managerReadTimeoutMs);
    updateResourceManager();
}

int ZmDaemon::updateResourceManager() {
    auto* tx = new SendTqMachineOutboundTransaction(updateTqMachine(), true);
    int rc = queueResourceManager(tx);
    if (!rc) delete tx;
    return rc;
}

void ZmDaemon::cmRecovery(const std::string& cm, int seconds) {
    if (seconds <= params_.cmTimeoutSeconds) return;
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm.c_str(), seconds);
    Machine* me = localMachine();
    if (!me) {
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", settings().localHostName.c_str());
        return;
    }
    auto* tx = new CMtimeoutOutboundTransaction(cm);
    if (!queueStreamMaster(me, tx)) {
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", me->name().c_str());
        delete tx;
    }
}

bool ZmDaemon::isCentralManager(const char* host) const {
    if (!host) return false;
    for (const std::string& cm : params_.centralManagers)
        if (Machine::nameCompare(cm.c_str(), host) == 0) return true;
    return false;
}

bool ZmDaemon::isResourceManager(const char* host) const {
    if (!host) return false;
    for (const std::string& rm : params_.resourceManagers)
        if (Machine::nameCompare(rm.c_str(), host) == 0) return true;
    return false;
}

bool ZmDaemon::doISendResetCM() {
    std::shared_lock<std::shared_mutex> g(resetCMLock_);
    return sendResetCM_;
}
void ZmDaemon::pleaseSendResetCM() {
    std::unique_lock<std::shared_mutex> g(resetCMLock_);
    sendResetCM_ = true;
}
void ZmDaemon::resetSendResetCM() {
    std::unique_lock<std::shared_mutex> g(resetCMLock_);
    sendResetCM_ = false;
}
bool ZmDaemon::doISendResetResmgr() {
    std::shared_lock<std::shared_mutex> g(resetResmgrLock_);
    return sendResetResmgr_;
}
void ZmDaemon::pleaseSendResetResmgr() {
    std::unique_lock<std::shared_mutex> g(resetResmgrLock_);
    sendResetResmgr_ = true;
}
void ZmDaemon::resetSendResetResmgr() {
    std::unique_lock<std::shared_mutex> g(resetResmgrLock_);
    sendResetResmgr_ = false;
}

int ZmDaemon::switchTableIndex() {
    std::lock_guard<std::mutex> g(switchIndexLock_);
    return switchIndex_++;
}

int ZmDaemon::stepCount(int index) {
    if (index < 0 || index >= 13) return -1;
    // Preempt Pending, Preempted and Resume Pending have slots in the
    // machine record's layout but no counter of their own: the state
    // changes count ten states.
    if (index >= ScheddStepStates::COUNTERS) return 0;
    return steps_.states().count(static_cast<ScheddStepStates::Counter>(index));
}

ScheddRequestHost& ZmDaemon::requestHost() { return *requestHost_; }

// ---- the job intake and the central managers' job lists --------------------------------

void ZmDaemon::jobArrivedFromSubmit(TqStream& stream) { intake_->jobArrivedFromSubmit(stream); }

FileDesc* ZmDaemon::initReceiveSubmitUsersJCF(int key, string& name) {
    return intake_->initReceiveSubmitUsersJCF(key, name);
}

void ZmDaemon::spoolFileFailed(int err, const char* function, const std::string& file) {
    intake_->spoolFileFailed(err, function, file);
}

int ZmDaemon::receiveSubmitUsersJCF(TqStream& stream, Job* job, SpoolSyncs* syncs, std::string* why) {
    return intake_->receiveSubmitUsersJCF(stream, job, syncs, why);
}

FileDesc* ZmDaemon::initReceiveSubmitExecutable(int key, int index, string& tempName, string& finalName) {
    return intake_->initReceiveSubmitExecutable(key, index, tempName, finalName);
}

int ZmDaemon::receiveSubmitExecutables(TqStream& stream, Job* job, SpoolSyncs* syncs, std::string* why) {
    return intake_->receiveSubmitExecutables(stream, job, syncs, why);
}

int ZmDaemon::receiveExportedCreds(TqStream& stream, Job* job) { return intake_->receiveExportedCreds(stream, job); }

void ZmDaemon::dontRun(Job* job, string& message) { intake_->dontRun(job, message); }

void ZmDaemon::putJobOnUserHold(Job* job) { intake_->putJobOnUserHold(job); }

std::string ZmDaemon::spoolDirectory() const { return recovery_ ? recovery_->spoolDirectory() : params_.spool; }

void ZmDaemon::jobNumberIssued(const std::string& requester, int number) { jobNumbers_.issued(requester, number); }

bool ZmDaemon::claimJobNumber(const std::string& requester, int number) { return jobNumbers_.claim(requester, number); }

int ZmDaemon::sendAllJobs(TqStream& s) { return jobLists_->sendAllJobs(s); }

int ZmDaemon::remoteSendAllJobs(TqStream& s, Machine* peer, const string& cluster, SimpleVector<string>& machines) {
    return jobLists_->remoteSendAllJobs(s, peer, cluster, machines);
}

bool ZmDaemon::fairShareWaitToBeSent() const { return jobLists_->fairShareWaitToBeSent(); }

int ZmDaemon::drainState() const { return control_->drainState(); }

void ZmDaemon::wakeHousekeeping() { housekeeping_.wakeup(); }

// ---- jobs and steps ------------------------------------------------------------------

int ZmDaemon::createCluster() {
    if (!recovery_) {
        dprintfx(D_ALWAYS, "Error: jobQueue return -1 as the next Job ID.\n");
        return -1;
    }
    return recovery_->createCluster();
}

int ZmDaemon::createRid() {
    if (!recovery_) {
        dprintfx(D_ALWAYS, "Error: reservationQueue return -1 as the next Reservation ID.\n");
        return -1;
    }
    return recovery_->createRid();
}

void ZmDaemon::updateJobQueue(ZmStep* step) { storeStep(step, nullptr); }

int ZmDaemon::storeStep(ZmStep* step) { return storeStep(step, nullptr); }

uint64_t ZmDaemon::writeJobQueue(ZmStep* step) {
    uint64_t ticket = 0;
    storeStep(step, &ticket);
    return ticket;
}

bool ZmDaemon::syncJobQueue(uint64_t ticket) {
    if (ticket == 0 || !jobQueue_) return true;
    return jobQueue_->sync(ticket) == 0;
}

int ZmDaemon::storeStep(ZmStep* step, uint64_t* ticket) {
    static const char* fn = "void ZmDaemon::updateJobQueue(ZmStep*)";
    if (!step || !jobQueue_) return 0;
    long long data = jobQueue_->dataSize(), file = jobQueue_->fileSize();
    dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", fn);
    if (dprintf_flag_is_set(D_JOBQUEUE | D_PROGRESS)) {
        std::string machines;
        AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
        while (auto* a = step->machineList().list.next(cur))
            if (a->object && a->attribute)
                machines += std::string(" ") + a->object->name.c_str() + "=" + std::to_string(a->attribute->state());
        // The SMT record, once the step has one.
        for (int i = 0; i < step->smtMachines.size() && i < step->smtValues.size(); ++i)
            machines += std::string(i == 0 ? "; smt:" : "") + " " + step->smtMachines[i].c_str() + "=" +
                        std::to_string(step->smtValues[i]);
        dprintfx(D_JOBQUEUE | D_PROGRESS, "JOBQ: Step %s (%s) written to the job queue; machines:%s.\n",
                 step->id().c_str(), step->stateName(), machines.c_str());
    }
    const int rc = ticket ? jobQueue_->updateUnsynced(*step, ticket) : jobQueue_->update(*step);
    const int err = errno;
    if (rc < 0)
        dprintfx(D_ALWAYS, "%s: Step %s could not be written to the job queue.\n", programName(), step->id().c_str());
    long long data2 = jobQueue_->dataSize(), file2 = jobQueue_->fileSize();
    dprintfx(D_JOBQUEUE,
             "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by +%lld(%lld)\n", fn,
             step->id().c_str(), data2 - data, data2, file2 - file, file2);
    errno = err;
    return rc;
}

int ZmDaemon::insertJob(ZmJob* job, int readBack) { return trees_.insertJob(job, readBack); }

void ZmDaemon::deleteJob(Job* job) {
    scheddDeleteJobEvent(job);
    trees_.deleteJob(job);
}

void ZmDaemon::clearSpoolDirectory(Job* job, int removeAll) {
    if (recovery_) recovery_->clearSpoolDirectory(job, removeAll);
}

bool ZmDaemon::isThisMyLocalCluster(const string& name) { return OwnerMail::isLocalCluster(name); }

void ZmDaemon::sendRemoteMail(const string& user, const string& submitHost, const string& subject,
                              const string& message, const string* cluster) {
    OwnerMail::sendUserMail(user, submitHost, subject, message, cluster);
}

void ZmDaemon::dumpTrees() {
    trees_.print_Reservation(trees_.reservationDumpPath().c_str());
    trees_.print_Step(trees_.stepDumpPath().c_str());
}

// Every job and step leaves the trees; the trees' references go back.
void ZmDaemon::releaseTrees(const char* caller) {
    std::vector<Job*> jobs;
    std::unordered_set<Job*> seen;
    for (ScheddStep* ss : trees_.collectSteps(caller)) {
        Job* j = ss->step ? ss->step->job() : nullptr;
        if (j && seen.insert(j).second) {
            j->get_ref(caller);
            jobs.push_back(j);
        }
        ss->rel_stepRef(caller);
    }
    for (Job* j : jobs) {
        trees_.deleteJob(j);
        j->rel_ref(caller);
    }
}

// ---- signals and shut-down -------------------------------------------------------------

void ZmDaemon::handleSighup() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_PROGRESS, "SIGHUP occurred. Rereading configuration files.\n");
    SemaphoreConfig::global().p(fn);
    if (init_params() != 0)
        dprintfx(D_ALWAYS, "%s: The configuration could not be reread; the previous one stays in use.\n",
                 programName());
    dumpTrees();
    init_wakeup_timers();
    number_of_networks.store(-1);
    dprintfx(D_PARALLEL, "PQE: %s: set number_of_networks = -1 at reconfig\n", fn);
    SemaphoreConfig::global().v(fn);
}

void ZmDaemon::handleSigterm() {
    dprintfx(D_PROGRESS, "SIGTERM occurred, exiting.\n");
    scheddShutdown();
}

void ZmDaemon::handleSigquit() {
    dprintfx(D_PROGRESS, "SIGQUIT occurred, exiting.\n");
    scheddShutdown();
}

void ZmDaemon::handleSigint() {
    dprintfx(D_PROGRESS, "SIGINT occurred, exiting.\n");
    scheddShutdown();
}

void ZmDaemon::exit(int code) {
    exitCode_ = code;
    scheddShutdown();
}

void ZmDaemon::sendNotice(bool toCollector) {
    auto waiter = std::make_shared<ScheddWaiter>();
    auto* tx = new ScheddShutdownOutboundTransaction(waiter);
    tx->setKinds(TQ_KIND_SCHEDD, toCollector ? TQ_KIND_CM : TQ_KIND_RESMGR);
    int rc = toCollector ? queueCollector(tx) : queueResourceManager(tx);
    if (!rc) {
        delete tx;
        return;
    }
    // The notice goes out or is given up; a queue held up by a peer that
    // never answers must not keep the schedd from ending.
    if (!waiter->wait(noticeWaitMs_))
        dprintfx(D_ALWAYS, "%s: The shutdown notice to the %s was not sent within %d seconds; going on.\n",
                 programName(), toCollector ? "collector" : "resource manager", noticeWaitMs_ / 1000);
}

void ZmDaemon::scheddShutdown() {
    static const char* fn = "void ZmDaemon::shutdown()";
    int code = exitCode_;
    if (shuttingDown_.exchange(1) == 1) {
        fflush(nullptr);
        _exit(code);
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    housekeeping_.update_interval(0);
    sendNotice(true);
    sendNotice(false);

    // The notices went out or were given up.  A request still waiting on a
    // manager that does not answer would hold its queue, and with it the
    // configuration lock, until its time-out: stop the manager queues.
    for (const PeerEndpoint* ep : {&settings().negotiator, &settings().collector, &settings().resourceManager}) {
        if (ep->host.empty()) continue;
        Machine* m = Machine::get_machine(ep->host.c_str());
        if (MachineQueue* q = m ? m->getQueue(ep->port, TQ_SOCK_STREAM) : nullptr) q->shutdown();
    }
    managerQueues_.shutdown();
    mclusters_.shutdown();

    // Listeners and connections stop first: a connection thread that has
    // just read a request waits for a shared hold of the configuration
    // lock, and would never end while this thread held it exclusively.
    TqNetProcess::shutdown();

    // From here on no transaction or timer that takes the configuration
    // lock runs; the lock is never released.
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    if (cfg.my_shared() > 0) cfg.v(fn);
    cfg.p(fn);
    dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", fn, trees_.jobCount());
    steps_.force().wait();
    recovery_.reset();
    // The jobs stay as they are in the job queue, and the process ends below:
    // taking the trees apart one job at a time would only make the stop take
    // longer the more jobs are queued.
    jobQueueTimer_.clearQueues();
    if (jobQueue_) {
        delete jobQueue_;
        jobQueue_ = nullptr;
    }
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n", fn,
             trees_.reservationCount());
    if (reservationQueue_) {
        delete reservationQueue_;
        reservationQueue_ = nullptr;
    }
    if (fairShareQueue_) {
        if (fairShareTable_) {
            fairShareTable_->update_all(fairShareQueue_);
            fairShareTable_->setQueue(nullptr);
        }
        delete fairShareQueue_;
        fairShareQueue_ = nullptr;
    }
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    if (Printer* p = Printer::defPrinter()) {
        if (code != 0) p->dumpLogsToFile();
        p->disablePrint();
    }
    fflush(nullptr);
    // Queue threads may still be held by a peer that does not answer: end
    // the process without waiting for them.
    _exit(code);
}

// ---- the step's life: hand-offs to schedd/steps/ ---------------------------------------

int ZmDaemon::jobStartCommand(TqStream& s) { return steps_.start().jobStartCommand(s); }
int ZmDaemon::initiateStepStart(ScheddStep* ss, ZmStep* step) { return steps_.start().initiateStepStart(ss, step); }
int ZmDaemon::markStepPending(ScheddStep* ss) { return steps_.start().markStepPending(ss); }
void ZmDaemon::markStepRunning(ScheddStep* ss) { steps_.start().markStepRunning(ss); }
int ZmDaemon::dispatchScaleAcross(TqStream& s, ScheddStep* ss, ZmStep* step, Vector<string>& clusters) {
    return steps_.start().dispatchScaleAcross(s, ss, step, clusters);
}
void ZmDaemon::initiateExec(ScheddStep* ss, StepMachine* first) { steps_.start().initiateExec(ss, first); }

void ZmDaemon::vacateStep(ScheddStep* ss, int* value) { steps_.end().vacateStep(ss, value); }
void ZmDaemon::rejectStep(ScheddStep* ss, int index) { steps_.end().rejectStep(ss, index); }
void ZmDaemon::scheddRejectStep(ScheddStep* ss, bool counted) { steps_.end().scheddRejectStep(ss, counted); }
void ZmDaemon::resumeStep(ScheddStep* ss) { steps_.end().resumeStep(ss); }
void ZmDaemon::doJobRemoveCommand(ScheddStep* ss, int* value) { steps_.end().doJobRemoveCommand(ss, value); }
void ZmDaemon::completeNonRestartableJob(ScheddStep* ss, OwnerMail::MailId mail) {
    steps_.end().completeNonRestartableJob(ss, mail);
}
void ZmDaemon::holdStep(ScheddStep* ss, int holdType) { steps_.end().holdStep(ss, holdType); }
void ZmDaemon::tellCM(ScheddStep* ss, int state) { steps_.reporter().tellCM(ss, state); }

void ZmDaemon::completeStep(ScheddStep* ss, int state) { steps_.jobEnd().completeStep(ss, state); }
void ZmDaemon::removeStep(ScheddStep* ss, int* argument) { steps_.jobEnd().removeStep(ss, argument); }
int ZmDaemon::storeCompleteStepStatus(Step* step, int state) {
    return steps_.jobEnd().storeCompleteStepStatus(step, state);
}
void ZmDaemon::recordCkptFileName(Step* step) { steps_.jobEnd().recordCkptFileName(step); }
void ZmDaemon::setStepMessages(ScheddStep* ss, int machine) { steps_.jobEnd().setStepMessages(ss, machine); }
int ZmDaemon::terminateJob(Job* job, int history, bool externalJob) {
    return steps_.jobEnd().terminateJob(job, history, externalJob);
}
int ZmDaemon::startStepsTerminatedThread(ScheddJob* job) { return steps_.jobEnd().startStepsTerminatedThread(job); }
void ZmDaemon::stepsTerminatedThread(void* job) {
    JobEnd::terminationThread(theZmDaemon ? &theZmDaemon->steps_.jobEnd() : nullptr, job);
}
void ZmDaemon::stepsHaveTerminated(ScheddJob* job) { steps_.jobEnd().stepsHaveTerminated(job); }
void ZmDaemon::restoreForNextOccurrence(ScheddJob* job) { steps_.jobEnd().restoreForNextOccurrence(job); }
bool ZmDaemon::appendJobHistory(Job* job) { return steps_.jobEnd().appendJobHistory(job); }
void ZmDaemon::retryTerminations() { steps_.jobEnd().retryTerminations(); }
size_t ZmDaemon::pendingTerminations() { return steps_.jobEnd().pendingTerminations(); }
void ZmDaemon::waitForTerminations(int ms) { steps_.jobEnd().waitForTerminations(ms); }

bool ZmDaemon::waitForStepWork(int ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        const bool sent = hierSender_.waitSends(left > 0 ? static_cast<int>(left) : 0);
        const uint64_t ended = hierSender_.sendsEnded();
        steps_.force().wait();
        // Quiet when no send started or ended while the force threads ran.
        if (sent && hierSender_.sendsInFlight() == 0 && hierSender_.sendsEnded() == ended) return true;
        if (!sent || Clock::now() >= until) {
            dprintfx(D_ALWAYS, "%s: %d hierarchical messages are still being sent.\n", TQ_FUNC,
                     hierSender_.sendsInFlight());
            return false;
        }
    }
}

void ZmDaemon::openHistoryFiles() {
    history_.open({params_.acctFlags, params_.historyPath, params_.reservationHistoryPath, params_.historyPermission,
                   params_.admins});
}
void ZmDaemon::markRecordedSteps(const std::vector<ScheddStep*>& steps) { history_.markRecordedSteps(steps); }
void ZmDaemon::setAcctFlags(unsigned f) { history_.setAcctFlags(f); }
