/*
 * Carries requests from the schedd's two request interfaces over to the daemon. Nearly every
 * method here is one call that passes its arguments on unchanged and returns what the daemon, or
 * the part of it that owns the work, gives back; a stream goes on unread. The object holds no
 * state but the daemon reference, so locking and error handling belong to the callee. The main
 * exception is the scheduler check, which walks the shared registration list under that list's own
 * lock. Orders on steps go through d_.steps(), some by way of a handler object built for one
 * request.
 */
#include "schedd/ZmRequestHost.h"

#include "schedd/steps/ApiJobs.h"

#include "schedd/ZmDaemon.h"
#include "schedd/ScheddEvents.h"
#include "schedd/steps/MachineFailure.h"
#include "schedd/steps/SchedulerOrders.h"
#include "tqrapi/job/SchedulerRegistrations.h"
#include "tqrapi/machine/Machine.h"

bool ZmRequestHost::isCentralManager(const char* host) const { return d_.isCentralManager(host); }

bool ZmRequestHost::isResourceManager(const char* host) const { return d_.isResourceManager(host); }

// Walks the registrations until one with a non-empty id has a host that nameCompare finds equal (0
// means a match). An empty list, or a null or empty host, gives false.
bool ZmRequestHost::isRegisteredScheduler(const char* host) const {
    static const char* fn = TQ_FUNC;
    // Leaves before the lock is taken, so this exit has nothing to release.
    if (!host || !*host) return false;
    SchedulerRegistrationManager& m = scheddRegistrations();
    bool found = false;
    // The lock covers the whole walk, since the cursor and r refer into the shared list; neither
    // may be used after v().
    m.lock().p(fn, "scheduler_registrations");
    UiList<SchedulerRegistration>::cursor_t cur = nullptr;
    while (SchedulerRegistration* r = m.registrations().list.next(cur)) {
        // The resource manager's own registration (the empty id) is not an
        // external scheduler's.
        if (r->schedulerId.length() > 0 && Machine::nameCompare(r->host.c_str(), host) == 0) {
            // Leaves the loop, not the method: a return here would skip v() below and keep the
            // registrations locked.
            found = true;
            break;
        }
    }
    m.lock().v(fn, "scheduler_registrations");
    return found;
}

// The external schedulers' requests.  This schedd keeps no fence mark (no
// setting fences it), so a step start is never refused as fenced.
void ZmRequestHost::rmStartJobStepCommand(TqStream& s) { SchedulerOrders(d_.steps()).rmStartJobStep(s, false); }
// The SchedulerOrders object lives for this one statement, so nothing kept inside it carries over
// to the next request; lasting state has to sit elsewhere, such as in d_.steps().
void ZmRequestHost::jobControlPreemptCommand(TqStream& s) { SchedulerOrders(d_.steps()).jobControlPreempt(s); }
void ZmRequestHost::jobControlResumeCommand(TqStream& s) { SchedulerOrders(d_.steps()).jobControlResume(s); }
void ZmRequestHost::jobDeleteCommand(TqStream& s) { SchedulerOrders(d_.steps()).jobDelete(s); }
void ZmRequestHost::jobIdleCommand(TqStream& s) { SchedulerOrders(d_.steps()).jobIdle(s); }
void ZmRequestHost::jobControlSignalCommand(TqStream& s) { SchedulerOrders(d_.steps()).jobControlSignal(s); }

bool ZmRequestHost::remoteClusterOf(const char* host, ScheddRemoteCluster* out) const {
    return d_.remoteClusterOf(host, out);
}

bool ZmRequestHost::remoteScheddOf(const char* host, std::string* cluster) const {
    return d_.remoteScheddOf(host, cluster);
}

// The result is a copy, so a caller may keep it whatever happens to the machine record later. With
// no local machine record the configured host name stands in, where QueueHost::localHostName gives
// an empty string.
std::string ZmRequestHost::localMachineName() {
    Machine* me = d_.localMachine();
    return me ? me->name().c_str() : d_.settings().localHostName;
}

bool ZmRequestHost::isScaleAcrossMain() const { return d_.isScaleAcrossMain(); }

void ZmRequestHost::drainNegotiator() { d_.drainNegotiator(); }

void ZmRequestHost::unblockNegotiator() { d_.unblockNegotiator(); }

void ZmRequestHost::drainRemoteCluster(const char* host) { d_.drainRemoteCluster(host); }

void ZmRequestHost::unblockRemoteCluster(const char* host) { d_.unblockRemoteCluster(host); }

int ZmRequestHost::sendAllJobs(TqStream& s) { return d_.sendAllJobs(s); }

int ZmRequestHost::remoteSendAllJobs(TqStream& s, Machine* peer, const string& cluster,
                                     SimpleVector<string>& machines) {
    return d_.remoteSendAllJobs(s, peer, cluster, machines);
}

int ZmRequestHost::jobStartCommand(TqStream& s) { return d_.jobStartCommand(s); }

void ZmRequestHost::jobFlagsCommand(TqStream& s, int peerVersion) {
    d_.steps().orders().jobFlagsCommand(s, peerVersion);
}

void ZmRequestHost::jobPrioCommand(TqStream& s) { d_.steps().orders().jobPrioCommand(s); }

void ZmRequestHost::jobNotrunCommand(TqStream& s) { d_.steps().orders().jobNotrunCommand(s); }

void ZmRequestHost::jobRemoveCommand(TqStream& s) { d_.steps().orders().jobRemoveCommand(s); }

void ZmRequestHost::jobTerminateCommand(TqStream& s) { d_.steps().orders().jobTerminateCommand(s); }
// Preempt and resume go to the preempt part of the steps, not to orders() like the commands just
// above. The external schedulers' jobControlPreempt and jobControlResume enter by another way,
// through SchedulerOrders.
void ZmRequestHost::jobPreemptCommand(TqStream& s) { d_.steps().preempt().jobPreemptCommand(s); }
void ZmRequestHost::jobResumeCommand(TqStream& s) { d_.steps().preempt().jobResumeCommand(s); }
bool ZmRequestHost::jobModifyCommand(TqStream& s) { return d_.steps().modify().jobModifyCommand(s); }
bool ZmRequestHost::machineFailureCommand(TqStream& s, const char* peer) {
    return StepMachineFailure(d_.steps()).command(s, peer);
}
// Runs the same handler class as machineFailureCommand with the cluster added, so a change in
// StepMachineFailure can touch both requests.
bool ZmRequestHost::remoteMachineFailureCommand(TqStream& s, const char* peer, const std::string& cluster) {
    return StepMachineFailure(d_.steps()).command(s, peer, cluster);
}

ScheddTrees& ZmRequestHost::trees() { return d_.trees(); }

int ZmRequestHost::jobCheckCommand(const std::string& jobId, time_t submitTime, const ScheddApiRequester* from) {
    return scheddJobCheck(d_.trees(), jobId, submitTime, from);
}

// Completing a job works through d_.steps(), while the check above is given only the trees.
int ZmRequestHost::completeJobCommand(const std::string& jobId, time_t submitTime, const ScheddApiRequester* from) {
    return scheddCompleteJob(d_.steps(), jobId, submitTime, from);
}

void ZmRequestHost::ckptOrderCommand(TqStream& s, const CkptSender& from) {
    d_.steps().ckpt().ckptOrderCommand(s, from);
}

void ZmRequestHost::ckptUpdateCommand(TqStream& s, const CkptSender& from) {
    d_.steps().ckpt().ckptUpdateCommand(s, from);
}

ScheddStatusMachine& ZmRequestHost::statusMachine() { return d_.statusMachine(); }

ScheddHierSender& ZmRequestHost::hierSender() { return d_.hierSender(); }

int ZmRequestHost::numberOfNetworks() { return d_.numberOfNetworks(); }

// Writes the daemon's field directly with store() and takes no lock here. The number is not
// checked, so a zero or negative count goes in as given.
void ZmRequestHost::setNumberOfNetworks(int n) { d_.number_of_networks.store(n); }

void ZmRequestHost::tryToSendMasterPort(ScheddStep* step) { d_.tryToSendMasterPort(step); }

// The interface has no place for the daemon's second argument, so it is always null on this path.
void ZmRequestHost::removeStep(ScheddStep* step) { d_.removeStep(step, nullptr); }

std::string ZmRequestHost::spoolDirectory() const { return d_.spoolDirectory(); }

bool ZmRequestHost::refusesNewWork() { return d_.control().refusesNewWork(); }

int ZmRequestHost::createCluster() { return d_.createCluster(); }

void ZmRequestHost::jobNumberIssued(const std::string& requester, int number) { d_.jobNumberIssued(requester, number); }

JobHistoryFile* ZmRequestHost::jobHistoryFile() const { return d_.jobHistoryFile(); }

ReservationHistoryFile* ZmRequestHost::reservationHistoryFile() const { return d_.reservationHistoryFile(); }

// Returns a copy of the list as it stands at the call; a caller that keeps it does not see later
// changes to the parameters.
std::vector<std::string> ZmRequestHost::administrators() const { return d_.params().admins; }

void ZmRequestHost::jobArrivedFromSubmit(TqStream& stream) { d_.jobArrivedFromSubmit(stream); }

int ZmRequestHost::resetCM() { return d_.resetCM(); }

// Must run while the job object still exists, so code that ends a job calls this first and
// terminateJob after it, as SendHost::cleanupJob does.
void ZmRequestHost::clearSpoolDirectory(Job* job, int removeAll) { d_.clearSpoolDirectory(job, removeAll); }

ReservationQueue* ZmRequestHost::reservationQueue() const { return d_.reservationQueue(); }

int ZmRequestHost::createRid() { return d_.createRid(); }

FairShareHashtable* ZmRequestHost::fairShareTable() { return d_.fairShareTable(); }

// Test the pointer before use, as SendHost::noteHandedOver does with the daemon's own.
JobQueue* ZmRequestHost::jobQueue() const { return d_.jobQueue(); }

unsigned ZmRequestHost::acctFlags() const { return d_.acctFlags(); }
// The result is a constant: true says that the switch was handed to the daemon, not that the bit
// changed.
bool ZmRequestHost::switchAccounting(unsigned bit, bool on) {
    d_.switchAccounting(bit, on);
    return true;
}

const ScheddParams& ZmRequestHost::params() const { return d_.params(); }

void ZmRequestHost::setSpoolError(const char* function, const char* file) {
    d_.control().setSpoolError(function, file);
}

bool ZmRequestHost::claimJobNumber(const std::string& requester, int number) {
    return d_.claimJobNumber(requester, number);
}

int ZmRequestHost::insertJob(ZmJob* job, int readBack) { return d_.insertJob(job, readBack); }

// The code that sends jobs to other clusters calls the daemon's terminateJob with history 0 and
// externalJob false, between gainControl and loseControl. This wrapper takes no control hold
// itself.
int ZmRequestHost::terminateJob(Job* job, int history, bool externalJob) {
    return d_.terminateJob(job, history, externalJob);
}

int ZmRequestHost::queueNegotiator(OutboundTransAction* tx) { return d_.queueNegotiator(tx); }

int ZmRequestHost::queueJobUpdateToNegotiator(OutboundTransAction* tx) { return d_.queueJobUpdateToNegotiator(tx); }

// The name goes on as received, with no check here for an empty string or for a host that is
// already the manager.
void ZmRequestHost::newCentralManager(const std::string& host) { d_.newCentralManager(host); }

void ZmRequestHost::newResourceManager(const std::string& host) { d_.newResourceManager(host); }
