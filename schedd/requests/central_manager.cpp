/*
 * Answers the central manager's requests to the schedd and those of remote clusters' central
 * managers. A table binds each command number to a transaction class; where one class serves two
 * numbers, the code in the route word tells the cases apart. Most transactions open the request,
 * hand the stream to a host interface of the daemon and turn its result into a status. For a job
 * list, the start hook drains the matching queue, ScheddJobLists walks the job tree and writes the
 * jobs, and do_command closes the list with a count. EnableNegotiatorQueue later lifts the block
 * again.
 */
#include "schedd/requests/central_manager.h"

#include "schedd/multicluster/RemoteJobSend.h"

#include "schedd/requests/fairshare.h"
#include "tqrapi/queue/JobQueue.h"

#include "schedd/ScheddParams.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/steps/state/StepStates.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kSendAllJobs = 25;
// These two codes must match the rows registered below, since the shared classes compare the route
// word with them to choose between the remote and the local path.
constexpr int kRemoteSendAllJobs = 181;
constexpr int kRemoteEnableNegotiatorQueue = 182;
// The route word of the jobs that go to a remote cluster's central manager:
// the schedd to the central manager, RemoteSendAllJobs.
constexpr unsigned TQ_ROUTE_REMOTE_JOB_LIST = 0x230000b5u;

// Gives log lines and host calls a printable name even when the transaction has no peer.
const char* peerName(TransAction& tx) { return tx.peer() ? tx.peer()->name().c_str() : "an unknown address"; }

} // namespace

void registerCentralManagerRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    // Three classes appear under two numbers: JobStart (3 and 110), SendAllJobs (25 and 181) and
    // EnableNegotiatorQueue (118 and 182). A new number for one of the last two also needs its
    // code checked in that class, or it takes the local path.
    rows.insert(rows.end(),
                {
                    scheddRow<MachineFailureInboundTransaction>(2, "MachineFailure"),
                    scheddRow<JobStartInboundTransaction>(3, "JobStart"),
                    scheddRow<JobFlagsInboundTransaction>(4, "JobFlags"),
                    scheddRow<JobPrioInboundTransaction>(5, "JobPrio"),
                    scheddRow<JobRemoveInboundTransaction>(6, "JobRemove"),
                    scheddRow<SendAllJobsInboundTransaction>(25, "SendAllJobs"),
                    scheddRow<JobModifyInboundTransaction>(35, "JobModify"),
                    scheddRow<JobNotrunInboundTransaction>(65, "JobNotRun"),
                    scheddRow<JobPreemptInboundTransaction>(95, "JobPreempt"),
                    scheddRow<JobResumeInboundTransaction>(96, "JobResume"),
                    scheddRow<JobStartInboundTransaction>(110, "ScaleAcrossDispatch"),
                    scheddRow<EnableNegotiatorQueueInboundTransaction>(118, "EnableNegotiatorQueue"),
                    scheddRow<JobTerminateInboundTransaction>(133, "JobTerminate"),
                    scheddRow<FairShareOrderInboundTransaction>(155, "FairShareOrderCmd"),
                    scheddRow<SendAllJobsInboundTransaction>(181, "RemoteSendAllJobs", S::RemoteCentralManager),
                    scheddRow<EnableNegotiatorQueueInboundTransaction>(182, "RemoteEnableNegotiatorQueue",
                                                                       S::RemoteCentralManager),
                });
}

// ---- 2 ----------------------------------------------------------------------------

int MachineFailureInboundTransaction::commandFilter() {
    // A member cluster's central manager, on the main cluster only; every
    // other peer is held to the central manager's rule.
    ScheddCentralManagerHost* d = scheddHost<ScheddCentralManagerHost>(*this);
    ScheddSenderRuleHost* rules = scheddHost<ScheddSenderRuleHost>(*this);
    // The null checks come first because the later calls go through these pointers. If any
    // condition fails, control falls to the ordinary central manager filter.
    if (d && rules && peer() && d->isScaleAcrossMain() && rules->remoteClusterOf(peer()->name().c_str()))
        return scheddFilter(*this, ScheddSender::RemoteCentralManager);
    return InboundCmTransAction::commandFilter();
}

void MachineFailureInboundTransaction::do_command() {
    auto [s, d] = scheddOpenRequest<ScheddStepOrderHost>(*this);
    if (!s) return;
    // A member cluster's central manager (admitted as such by the filter)
    // speaks for the machines its cluster gave the step only.
    ScheddCentralManagerHost* cm = scheddHost<ScheddCentralManagerHost>(*this);
    ScheddSenderRuleHost* rules = scheddHost<ScheddSenderRuleHost>(*this);
    ScheddRemoteCluster rc;
    // Repeats the filter's test because the cluster record is needed here: rc.name is what limits
    // the report to that cluster's machines. Keep the two conditions alike, or a peer admitted as
    // remote would be handled as the local central manager.
    if (cm && rules && peer() && cm->isScaleAcrossMain() && rules->remoteClusterOf(peer()->name().c_str(), &rc)) {
        setStatus(d->remoteMachineFailureCommand(*s, peerName(*this), rc.name) ? 1 : 0);
        return;
    }
    setStatus(d->machineFailureCommand(*s, peerName(*this)) ? 1 : 0);
}

// ---- 35 -------------------------------------------------------------------------------

void JobModifyInboundTransaction::do_command() {
    auto [s, d] = scheddOpenRequest<ScheddStepOrderHost>(*this);
    if (s) setStatus(d->jobModifyCommand(*s) ? 1 : 0);
}

// ---- 25, 181 ------------------------------------------------------------------------

SendAllJobsInboundTransaction::~SendAllJobsInboundTransaction() { machineNames.clear(); }

int SendAllJobsInboundTransaction::commandFilter() {
    // Code 181 is admitted by the remote central manager rule, and any other code by the usual
    // central manager filter.
    if (tqRouteCode(routeFlag()) == kRemoteSendAllJobs) return scheddFilter(*this, ScheddSender::RemoteCentralManager);
    return InboundCmTransAction::commandFilter();
}

// Draining is done in this hook, apart from do_command, and is undone by EnableNegotiatorQueue:
// 181 pairs with 182 by the peer's name, 25 with 118. Without a peer an empty name is passed.
void SendAllJobsInboundTransaction::log_trans_start() {
    if (ScheddCentralManagerHost* d = scheddHost<ScheddCentralManagerHost>(*this)) {
        if (tqRouteCode(routeFlag()) == kRemoteSendAllJobs)
            d->drainRemoteCluster(peer() ? peer()->name().c_str() : "");
        else
            d->drainNegotiator();
    }
    InboundCmTransAction::log_trans_start();
}

// Decides per element whether it goes on the stream: 1 lets it through, 0 leaves it out. Only
// machine contexts of a remote job list are ever left out. With machineNames holding nodeA, a
// machine nodeA gives 1 and nodeB gives 0; with an empty list each machine context gives 0.
int SendAllJobsInboundTransaction::enableRoute(Element* element) {
    if (tqRouteCode(routeFlag()) != kRemoteSendAllJobs || !element) return 1;
    if (element->sub_type() != TQ_TYPE_MACHINE || element->type() != TQ_ELEM_CONTEXT) return 1;
    string name;
    // The fetched element is released once its text is copied. If there is no name, the string
    // stays as constructed and is compared like that.
    if (Element* n = static_cast<Context*>(element)->fetch("name")) {
        n->to_string(name);
        n->deallocate();
    }
    for (int i = 0; i < machineNames.size(); ++i)
        if (Machine::nameCompare(machineNames[i].c_str(), name.c_str()) == 0) return 1;
    return 0;
}

void SendAllJobsInboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    const int code = tqRouteCode(routeFlag());
    // The table lookup may give null, so a fixed name stands in for the log lines.
    const ScheddCommandInfo* info = scheddCommandInfo(code);
    const char* txName = info ? info->name : "SendAllJobs";
    dprintfx(D_TRANSNAME, "@@@ SEND_ALL_JOBS from CM\n");
    auto [s, d] = scheddOpenRequest<ScheddCentralManagerHost>(*this);
    if (!s) return;
    int count;
    if (code == kRemoteSendAllJobs) {
        string cluster;
        // The remote request carries a cluster name that must be read before the walk switches the
        // stream to encode. If it can't be read, the transaction fails without sending a reply.
        s->decode();
        if (!s->route(cluster)) {
            setStatus(0);
            dprintfx(D_ALWAYS, "%s: Failed to receive cluster name.\n", fn);
            return;
        }
        // machineNames is shared by reference: the walk refills it for each job, and enableRoute
        // reads it while that job is being routed.
        count = d->remoteSendAllJobs(*s, peer(), cluster, machineNames);
    } else {
        count = d->sendAllJobs(*s);
    }
    // A job that could not be routed leaves the stream out of step: nothing
    // more is written on it.
    int ok = count >= 0;
    // The trailer is a type marker, the count and the end of record. After three jobs it carries
    // the count 3; an empty list still gets a trailer with 0, so zero jobs is a success and only a
    // negative count is an error.
    if (ok) {
        s->encode();
        int marker = TQ_ELEM_INT;
        ok = s->route(marker);
        if (ok) ok = s->route(count);
        if (ok) {
            ok = s->endofrecord(TRUE);
            dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", tqwire::fd(*s));
        }
    }
    setStatus(ok ? 1 : 0);
    if (ok)
        dprintfx(D_PROGRESS, "%s: %s completed, sent %d jobs.\n", fn, txName, count);
    else
        dprintfx(D_ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n", fn, peerName(*this),
                 txName);
}

// ---- 3, 110 -------------------------------------------------------------------------

// A start reads and changes its own step under the step's lock, so that the
// central manager's starts never wait for an intake that holds the control
// lock, nor for one another.
void JobStartInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

void JobStartInboundTransaction::do_command() {
    auto [s, d] = scheddOpenRequest<ScheddCentralManagerHost>(*this);
    if (!s) return;
    // Sender kind 3 (the central manager), receiver kind 2 (the schedd);
    // the code stays as it came.
    const uint32_t code = tqRouteCode(tqwire::routeWord(*s));
    // The sender and receiver kinds are replaced before the host reads the request, so both start
    // commands look alike to it except for the code: 3 becomes 0x32000003 and 110 becomes
    // 0x3200006e.
    tqwire::setRouteWord(*s, (0x32u << 24) | code);
    // The host's result is used as the status unchanged, not reduced to 1 or 0 as in the other
    // commands.
    setStatus(d->jobStartCommand(*s));
}

// ---- 4 -------------------------------------------------------------------------------

void JobFlagsInboundTransaction::do_command() {
    auto [s, d] = scheddOpenRequest<ScheddStepOrderHost>(*this);
    // The peer's version is read from the stream and passed along with the request.
    if (s) d->jobFlagsCommand(*s, tqwire::remoteVersion(*s));
}

// ---- 118, 182 -----------------------------------------------------------------------

int EnableNegotiatorQueueInboundTransaction::commandFilter() {
    if (tqRouteCode(routeFlag()) == kRemoteEnableNegotiatorQueue)
        return scheddFilter(*this, ScheddSender::RemoteCentralManager);
    return ScheddInbound::commandFilter();
}

void EnableNegotiatorQueueInboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_TRANSNAME, "@@@ EnableNegotiatorQueue\n");
    TqStream* s = stream();
    int ok = 0;
    if (s) {
        // The acknowledgement goes out before the queue is unblocked.
        s->encode();
        int ack = 1;
        ok = s->route(ack);
        if (ok) {
            ok = s->endofrecord(TRUE);
            dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", tqwire::fd(*s));
        }
    }
    // A failed acknowledgement sets the status and is logged, but does not return: the unblocking
    // below still runs, so a lost reply does not leave the queue blocked.
    setStatus(ok ? 1 : 0);
    if (!ok) dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n", fn, peerName(*this));
    ScheddCentralManagerHost* d = scheddHost<ScheddCentralManagerHost>(*this);
    if (!d) return;
    if (tqRouteCode(routeFlag()) == kRemoteEnableNegotiatorQueue)
        d->unblockRemoteCluster(peer() ? peer()->name().c_str() : "");
    else
        d->unblockNegotiator();
}

// ---- the daemon's job walk ------------------------------------------------------------

ScheddJobLists::ScheddJobLists(ScheddTrees& trees, const ScheddSenderRuleHost& rules) : trees_(trees), rules_(rules) {}

// Writes the jobs of the local scheduler and returns their number, or -1 once one fails. The
// trailer is left to the calling transaction, which writes it only for a count of 0 or more.
int ScheddJobLists::sendAllJobs(TqStream& s) {
    static const char* fn = TQ_FUNC;
    s.encode();
    std::vector<ScheddJob*> jobs = trees_.collectJobs(
        [](ScheddJob* sj) {
            // A job on its way to another cluster is not scheduled here.
            return sj->job && strcmpx(sj->job->schedulerId.c_str(), kScheddCmSchedulerId) == 0 &&
                   !inClusterTransfer(*sj->job);
        },
        fn);
    int sent = 0;
    bool ok = true;
    // The loop runs to the end even after a failure, because each collected job holds a reference
    // that releaseListed must drop. Breaking out early would leak the remaining ones.
    for (ScheddJob* sj : jobs) {
        if (ok) {
            // The shared lock covers only the routing of this one job, and is given up before the
            // reference is, since the release may delete the job.
            sj->ShareLock(fn);
            s.setRouteFlag(TQ_ROUTE_CM_JOB_LIST);
            Element* e = sj->job;
            ok = tq_route_item(s, e) != 0;
            sj->UnLock(fn);
            if (ok) {
                ++sent;
            } else {
                dprintfx(D_ALWAYS, "%s: Job %s could not be routed to the central manager; the job list stops here.\n",
                         fn, sj->jobId().c_str());
            }
        }
        releaseListed(sj, fn);
    }
    // Fair-share data: without fair-share scheduling the table waits until
    // the central manager can take it.
    if (fairShare_)
        fairShare_->afterJobList();
    else if (!fairShareWaitToBeSent_.exchange(true))
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true",
                 "globalScheddFairShareHashtable");
    // A partial count is not reported: if two jobs went out and the third failed, the result is
    // -1, not 2.
    return ok ? sent : -1;
}

bool ScheddJobLists::fairShareWaitToBeSent() const {
    // Without a fair-share object the answer comes from this class's own flag, which sendAllJobs
    // sets after the first list.
    return fairShare_ ? fairShare_->table().waitToBeSent.load() : fairShareWaitToBeSent_.load();
}

int ScheddJobLists::remoteSendAllJobs(TqStream& s, Machine* peer, const string& cluster,
                                      SimpleVector<string>& machines) {
    static const char* fn = TQ_FUNC;
    ScheddRemoteCluster rc;
    // A peer that is not a known remote central manager gets -1 before anything is written.
    if (!peer || !rules_.remoteClusterOf(peer->name().c_str(), &rc)) return -1;
    // The asking cluster is the one whose central manager the connection
    // comes from, whatever name the request carries.
    if (rc.name != cluster.c_str())
        dprintfx(D_ALWAYS,
                 "%s: %s asks for the jobs of cluster %s but is the central manager of %s; answering for %s.\n", fn,
                 peer->name().c_str(), cluster.c_str(), rc.name.c_str(), rc.name.c_str());
    const string asking(rc.name.c_str());
    s.encode();
    // The filter takes every entry that has a job; whether it concerns the asking cluster is
    // decided in the loop, under the job's lock.
    std::vector<ScheddJob*> jobs = trees_.collectJobs([](ScheddJob* sj) { return sj->job != nullptr; }, fn);
    s.setRouteFlag(TQ_ROUTE_REMOTE_JOB_LIST);
    int sent = 0;
    bool ok = true;
    for (ScheddJob* sj : jobs) {
        if (ok) {
            sj->ShareLock(fn);
            UiList<Step>::cursor_t sc = nullptr;
            // Only the first step is examined. The cast gives null if there is no step or it is of
            // another type, and the job is then passed over without counting as an error.
            auto* step = dynamic_cast<ZmStep*>(sj->job->getFirstJobStep(sc));
            ZmStep::cursor_t cur = nullptr;
            ZmClusterAttribute* attr = nullptr;
            // attr stays null unless the step is scale-across and has an entry for the asking
            // cluster, so it alone decides whether the job is sent.
            if (step && step->isScaleAcross() && step->stepCluster(asking, cur)) attr = step->clusterAttribute(cur);
            if (attr) {
                // The job carries the machines of the asking cluster only.
                machines.clear();
                ZmClusterAttribute::MachineSet::cursor_t mc = nullptr;
                while (auto* m = attr->machineSet.list.next(mc))
                    if (m->object) machines.insert(m->object->name);
                dprintfx(D_MULTICLUSTER, "%s: Routing job %s to cluster %s.\n", fn, sj->jobId().c_str(),
                         asking.c_str());
                Element* e = sj->job;
                ok = tq_route_item(s, e) != 0;
                if (ok) {
                    // The two maps follow the job on the stream in a fixed order, read under the
                    // step's context lock. If the first fails, the second is not tried.
                    step->contextReadLock(&s);
                    ok = routeMap(s, 41503, attr->jobMapBuffer.get()) && routeMap(s, 41504, attr->credMapBuffer.get());
                    step->contextUnLock(&s);
                }
                if (ok)
                    ++sent;
                else
                    dprintfx(D_ALWAYS, "%s: Error encountered routing job %s to cluster %s.\n", fn, sj->jobId().c_str(),
                             asking.c_str());
            }
            sj->UnLock(fn);
        }
        releaseListed(sj, fn);
    }
    // Empties the shared list so that the last job's machines do not remain in the transaction's
    // filter.
    machines.clear();
    dprintfx(D_MULTICLUSTER, "(QELMOR) %s: %d jobs for cluster %s.\n", fn, sent, asking.c_str());
    return ok ? sent : -1;
}

// A map of the job's step in the asking cluster: its tag and its bytes, or 0
// when the step has none.
int ScheddJobLists::routeMap(TqStream& s, int tag, const std::vector<char>* map) {
    // A missing map is still written, as a lone 0, so that the reader can tell it from a present
    // one. With only the first map present the stream carries 41503, its bytes, then 0. A map that
    // exists but is empty sends its tag and a datum of size 0.
    int t = map ? tag : 0;
    if (!s.route(t)) return 0;
    if (!map) return 1;
    datum d{const_cast<char*>(map->data()), static_cast<int>(map->size())};
    return s.route(d);
}

void ScheddJobLists::releaseListed(ScheddJob* sj, const char* fn) {
    // The id is copied first because rel_ref may delete the job, and both log lines need it
    // afterwards.
    const std::string id = sj->jobId().c_str();
    int n = sj->rel_ref(fn);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(), n);
    else
        dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.c_str(), n);
}
