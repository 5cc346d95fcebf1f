/*
 * Registers the handlers of the multicluster requests by transaction number and carries out those
 * that scale-across central managers send. For these, commandFilter picks the sender rule by
 * whether the peer belongs to a remote cluster. The do_command methods then get the shared
 * ScheddScaleAcross object and a stream set to reading from scaleAcrossFor, read their fields in
 * wire order and hand the work to that object. Where the request has an answer, the stream is
 * turned to sending only after the whole request was read. A field that cannot be read sets status
 * 0 and ends the request without an answer.
 */
#include "schedd/requests/multicluster.h"

#include <cstdlib>

#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "schedd/requests/multicluster_relay.h"
#include "schedd/requests/remote_cmds.h"
#include "schedd/requests/moved_jobs.h"
#include "schedd/requests/remote_jobs.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/multicluster/ScaleAcross.h"
#include "schedd/requests/host.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/TransWire.h"

// Appends to the rows already there. Each row ties a transaction number to the handler type built
// for it and a name; 156 is also the number that the outbound move-spool notices carry.
void registerMultiClusterRequests(ScheddCommandRows& rows) {
    rows.insert(rows.end(),
                {
                    scheddRow<CopyOutputFilesInboundTx>(58, "CopyOutputFilesCmd"),
                    scheddRow<SendJobMapInboundTransaction>(108, "SendJobMapCmd"),
                    scheddRow<LocalResourcesInboundTransaction>(109, "LocalResourcesTx"),
                    scheddRow<RefetchJobsInboundTx>(116, "RefetchJobsTx"),
                    scheddRow<RemoteCmdInboundTransaction>(135, "RemoteCmd"),
                    scheddRow<RemoteReturnInboundTransaction>(136, "RemoteReturnCmd"),
                    scheddRow<RemoteJobInboundTransaction>(137, "RemoteJobCmd"),
                    scheddRow<ForwardRemoteJobInboundTransaction>(138, "ForwardRemoteJobCmd"),
                    scheddRow<RemoteMailInboundTransaction>(139, "RemoteMailCmd"),
                    scheddRow<QueryMClusterCmdInboundTransaction>(141, "QueryMClusterCmd"),
                    scheddRow<ScheddRemoteCmdInboundTransaction>(142, "ScheddRemoteCmd"),
                    scheddRow<MoveJobInboundTransaction>(143, "MoveJobCmd"),
                    scheddRow<RemoveMovedJobInboundTransaction>(144, "RemoveMovedJobCmd"),
                    scheddRow<ScheddRemoteCkptUpdateInboundTransaction>(146, "RemoteCkptUpdate"),
                    scheddRow<RemoveDuplicateRemoteJobInboundTransaction>(148, "RemoveDuplicateRemoteJobCmd"),
                    scheddRow<ForwardMailInboundTransaction>(149, "ForwardMailCmd"),
                    scheddRow<ClearJobQueueKeyInboundTransaction>(152, "ClearJobQueueKeyCmd"),
                    scheddRow<MoveSpoolJobsInboundTransaction>(156, "MoveSpoolJobsCmd"),
                    scheddRow<DistributeJobInboundTransaction>(173, "DistributeJobCmd"),
                    scheddRow<ClusterFailureInboundTransaction>(187, "ClusterFailure"),
                });
}

// Empty while no request host is installed.
string mclusterLocalHostName() {
    ScheddSenderRuleHost* h = ScheddRequestHost::installed();
    return h ? string(h->localMachineName().c_str()) : string();
}

Machine* mclusterLocalMachine() {
    TqNetProcess* p = TqNetProcess::theTqNetProcess;
    return p ? p->localMachine() : nullptr;
}

// Frees the data with free and the datum with delete, matching the new in readMap. The caller's
// pointer is set to null through the reference, so a second call does nothing; the destructor
// relies on this after do_command has already freed the maps.
void mclusterFreeMapBuffer(datum*& buffer) {
    if (!buffer) return;
    free(buffer->dptr);
    buffer->dptr = nullptr;
    buffer->dsize = 0;
    delete buffer;
    buffer = nullptr;
}

SendJobMapInboundTransaction::~SendJobMapInboundTransaction() {
    // What the handler stored with the step it set to null.
    mclusterFreeMapBuffer(credentialMap);
    mclusterFreeMapBuffer(jobMap);
}

LocalResourcesInboundTransaction::~LocalResourcesInboundTransaction() {
    // Gives back the reference that enableRoute took for each machine it kept.
    for (int i = 0; i < machines.size(); ++i)
        if (machines[i]) machines[i]->rel_ref(TQ_FUNC);
    machines.clear();
}

// ---- the scale-across central managers' requests ---------------------------------------

namespace {

const char* peerOf(TransAction& tx) { return tx.peer() ? tx.peer()->name().c_str() : "an unknown address"; }

// The handler's scale-across object; without one the request fails.
ScheddScaleAcross* scaleAcrossFor(InboundTransAction& tx) {
    ScheddScaleAcross* sa = scheddScaleAcross();
    if (!sa || !tx.stream()) {
        tx.setStatus(0);
        return nullptr;
    }
    tx.stream()->decode();
    return sa;
}

// Reads a list of strings in the stream's list form.
bool readNames(TqStream& s, std::vector<std::string>& out) {
    // The strings are read into a local vector first, so a failed read leaves out as it was. On
    // success they are appended to whatever out holds.
    Vector<string> v(0, 5);
    GenericVector& gv = v;
    if (!route_element(s, gv)) return false;
    for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].c_str());
    return true;
}

// A job map or credential map: its flag, then (flag set) its bytes.  False
// when a field did not arrive or the map is larger than a map may be.
bool readMap(TqStream& s, int& flag, datum*& out, bool& tooLarge) {
    tooLarge = false;
    if (!s.route(flag)) return false;
    // A flag of 0 means that no map follows; out then stays null, which the caller takes as "not
    // sent".
    if (flag == 0) return true;
    auto* d = new datum{nullptr, 0};
    if (!s.route(*d)) {
        delete d;
        return false;
    }
    // Handed over before the size check, so that a map refused as too large belongs to the
    // transaction and is freed by its destructor. A map of exactly kScaleAcrossMaxMapBytes is
    // still accepted.
    out = d;
    if (d->dsize > kScaleAcrossMaxMapBytes) tooLarge = true;
    return !tooLarge;
}

} // namespace

// A peer whose host name is found in a remote cluster is held to the rule for remote central
// managers; every other peer, including one without a known address, to the rule for the local
// one.
int ScaleAcrossCmInbound::commandFilter() {
    ScheddSenderRuleHost* rules = scheddHost<ScheddSenderRuleHost>(*this);
    if (rules && peer() && rules->remoteClusterOf(peer()->name().c_str()))
        return scheddFilter(*this, ScheddSender::RemoteCentralManager);
    return scheddFilter(*this, ScheddSender::CentralManager);
}

// An empty name means that the peer was not found in a remote cluster.
std::string ScaleAcrossCmInbound::peerCluster() {
    ScheddSenderRuleHost* rules = scheddHost<ScheddSenderRuleHost>(*this);
    ScheddRemoteCluster rc;
    if (rules && peer() && rules->remoteClusterOf(peer()->name().c_str(), &rc)) return rc.name;
    return {};
}

// Reads cluster, job id, job map and credential map, in that order, then stores the maps and
// answers. A sender that may not speak for the cluster still gets an answer, namely 0, while a
// broken read gets none.
void SendJobMapInboundTransaction::do_command() {
    static const char* fn = "virtual void SendJobMapInboundTransaction::do_command()";
    ScheddScaleAcross* sa = scaleAcrossFor(*this);
    if (!sa) return;
    TqStream& s = *stream();
    const char* from = peerOf(*this);
    bool ok = s.route(cluster) != 0;
    if (!ok) dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster_name from CM on %s.\n", fn, from);
    // The assignment inside the condition skips the job id once the cluster name has failed, and
    // leaves ok false if either read fails.
    if (ok && !(ok = s.route(jobId) != 0))
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job id from CM on %s for job %s.\n", fn, from, jobId.c_str());
    dprintfx(D_TRANSNAME, "@@@ SendJobMapCmd jobid %s\n", jobId.c_str());
    if (!ok) {
        setStatus(0);
        return;
    }
    bool large = false;
    if (!readMap(s, fields[0], jobMap, large)) {
        if (large)
            dprintfx(D_ALWAYS, "%s: SA: The job map from CM on %s for job %s is larger than %d bytes; refused.\n", fn,
                     from, jobId.c_str(), kScaleAcrossMaxMapBytes);
        else
            dprintfx(D_ALWAYS, "%s: SA: Failed to route job map flag from CM on %s for job %s.\n", fn, from,
                     jobId.c_str());
        setStatus(0);
        return;
    }
    if (!readMap(s, fields[1], credentialMap, large)) {
        if (large)
            dprintfx(D_ALWAYS, "%s: SA: The cred map from CM on %s for job %s is larger than %d bytes; refused.\n", fn,
                     from, jobId.c_str(), kScaleAcrossMaxMapBytes);
        else
            dprintfx(D_ALWAYS, "%s: SA: Failed to route cred map flag from CM on %s for job %s.\n", fn, from,
                     jobId.c_str());
        setStatus(0);
        return;
    }
    int answer = 0;
    // The cluster name in the request is only a claim; it has to equal the one worked out from the
    // connection. An empty result is refused too, even if the request names an empty cluster.
    const std::string speaksFor = scaleAcrossPeerCluster(peerCluster(), sa->host());
    if (speaksFor.empty() || speaksFor != cluster.c_str()) {
        dprintfx(D_ALWAYS,
                 "%s: SA: CM on %s speaks for cluster %s, not for cluster %s; the maps of job %s are refused.\n", fn,
                 from, speaksFor.empty() ? "(none)" : speaksFor.c_str(), cluster.c_str(), jobId.c_str());
    } else {
        std::vector<char> jm, cm;
        // The presence flags are passed beside the copies, because an empty vector alone could
        // mean a map that was not sent or one without bytes.
        if (jobMap && jobMap->dptr) jm.assign(jobMap->dptr, jobMap->dptr + jobMap->dsize);
        if (credentialMap && credentialMap->dptr)
            cm.assign(credentialMap->dptr, credentialMap->dptr + credentialMap->dsize);
        answer =
            sa->storeJobMaps(cluster.c_str(), jobId.c_str(), &jm, jobMap != nullptr, &cm, credentialMap != nullptr);
        // The stored maps are no longer needed here, so they are freed at once. After an answer of
        // 0 they stay until the destructor.
        if (answer) {
            mclusterFreeMapBuffer(jobMap);
            mclusterFreeMapBuffer(credentialMap);
        }
    }
    tqwire::encode(s);
    if (!(s.route(answer) && tqwire::endRecord(s))) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to send ack to CM on %s for job %s.\n", fn, from, jobId.c_str());
        setStatus(0);
    }
}

// Keeps machine elements and ignores others, returning 1 either way so that the routing goes on.
// The reference lets a machine outlive the routing until this transaction ends.
int LocalResourcesInboundTransaction::enableRoute(Element* e) {
    if (e && e->sub_type() == TQ_TYPE_MACHINE) {
        auto* m = dynamic_cast<TqMachine*>(e);
        if (m) {
            m->get_ref(TQ_FUNC);
            machines.insert(m);
        }
    }
    return 1;
}

void LocalResourcesInboundTransaction::do_command() {
    dprintfx(D_TRANSNAME, "@@@ LocalResourcesTx\n");
    ScheddScaleAcross* sa = scaleAcrossFor(*this);
    if (!sa) return;
    // The reading is done by receiveLocalResources, and its return value becomes the transaction's
    // status.
    setStatus(sa->receiveLocalResources(*stream(), peerOf(*this), peerCluster()));
}

void RefetchJobsInboundTx::do_command() {
    dprintfx(D_TRANSNAME, "@@@ RefetchJobsTx\n");
    ScheddScaleAcross* sa = scaleAcrossFor(*this);
    if (!sa) return;
    TqStream& s = *stream();
    int flag = 0;
    std::vector<std::string> names;
    // A cluster list follows only with flag 1; for any other value the names stay empty and the
    // flag alone is passed on.
    if (!s.route(flag) || (flag == 1 && !readNames(s, names))) {
        dprintfx(D_ALWAYS, "%s: Error encountered receiving cluster list.\n",
                 "virtual void RefetchJobsInboundTx::do_command()");
        setStatus(0);
        return;
    }
    sa->refetchJobs(flag, names);
    tqwire::encode(s);
    int one = 1;
    if (!(s.route(one) && tqwire::endRecord(s))) setStatus(0);
}

void ClearJobQueueKeyInboundTransaction::do_command() {
    ScheddScaleAcross* sa = scaleAcrossFor(*this);
    if (!sa) return;
    int key = 0;
    if (!stream()->route(key)) {
        dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n",
                 "virtual void ClearJobQueueKeyInboundTransaction::do_command()");
        setStatus(0);
        return;
    }
    // The sender gets no answer to this request.
    sa->clearJobQueueKey(key);
}

void DistributeJobInboundTransaction::do_command() {
    static const char* fn = "DistributeJobCmd";
    ScheddScaleAcross* sa = scaleAcrossFor(*this);
    if (!sa) return;
    TqStream& s = *stream();
    if (!s.route(jobId)) {
        dprintfx(D_ALWAYS, "SA: %s:can't receive job id\n", fn);
        setStatus(0);
        return;
    }
    std::vector<std::string> names;
    if (!readNames(s, names)) {
        dprintfx(D_ALWAYS, "SA: %s:can't receive cluster list\n", fn);
        setStatus(0);
        return;
    }
    // The transaction keeps the names in its own list as well, while distributeJob works on the
    // plain strings.
    for (auto& n : names) clusters.insert(string(n.c_str()));
    // The copies go once the answer is out: their marks are in the job
    // queue by then, so a stop from here on sends them at the restart.
    DistributionCopies copies;
    int result = sa->distributeJob(jobId.c_str(), names, &copies);
    tqwire::encode(s);
    if (!(s.route(result) && tqwire::endRecord(s))) setStatus(0);
    if (!copies.copies.empty()) multiclusterCrashPoint("distribute-answered");
    // Called even when the answer could not be sent, since the job has been distributed by then
    // whether or not the sender knows it.
    sa->queueCopies(copies);
}

void ClusterFailureInboundTransaction::do_command() {
    static const char* fn = "virtual void ClusterFailureInboundTransaction::do_command()";
    dprintfx(D_TRANSNAME, "@@@ ClusterFailure\n");
    ScheddScaleAcross* sa = scaleAcrossFor(*this);
    if (!sa) return;
    TqStream& s = *stream();
    string cluster;
    // On the heap because the list is passed on by pointer to clusterFailure at the end; this
    // method deletes it only when the read fails.
    auto* ids = new std::vector<std::string>;
    if (!s.route(cluster) || !readNames(s, *ids)) {
        dprintfx(D_ALWAYS, "%s: Error receiving transaction from Central Manager on %s.\n", fn, peerOf(*this));
        delete ids;
        setStatus(0);
        return;
    }
    dprintfx(0x100000, "%s: Received cluster name %s from Central Manager on %s.\n", fn, cluster.c_str(),
             peerOf(*this));
    // The acknowledgement says only that the request arrived, and goes out before the failure is
    // worked on. If it cannot be sent, that is logged and the failure is handled all the same.
    tqwire::encode(s);
    int one = 1;
    if (!(s.route(one) && tqwire::endRecord(s)))
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for cluster %s.\n", fn, cluster.c_str());
    sa->clusterFailure(cluster.c_str(), ids);
}
