// The return-data operations of TqNetProcess: where a result for a waiting
// command goes.
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/ReturnData.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/MoveSpoolReturn.h"
#include "tqrapi/netproc/TqNetProcess.h"

namespace {

ReturnData* makeData(int returnCmdType, int dataType, int code, int result, const string& text) {
    auto* d = new ReturnData;
    d->returnCmdType = returnCmdType;
    d->dataType = dataType;
    d->code = code;
    d->rc = result;
    d->text = text;
    return d;
}

// A command of another cluster is reached through the schedd that sent the
// job here, which passes the data on.
void routeByCluster(ReturnData* d, const std::string& commandCluster, const ClusterInfo* ci) {
    // A relay is needed only when both cluster names are known and differ. With a command in
    // "east" and this cluster "west" the data is marked for "east"; with either name empty, or no
    // ClusterInfo, it stays unmarked.
    const std::string local = TqClusterSchedds::localName();
    if (commandCluster.empty() || local.empty() || commandCluster == local || !ci) return;
    d->origCluster = commandCluster.c_str();
    // The single host wins; otherwise the last entry of the list is taken, index 2 of three.
    if (!ci->sendingScheddHost.empty())
        d->relaySchedd = ci->sendingScheddHost;
    else if (ci->sendingScheddHosts.size() > 0)
        d->relaySchedd = const_cast<ClusterInfo*>(ci)->sendingScheddHosts[ci->sendingScheddHosts.size() - 1];
}

} // namespace

void TqNetProcess::sendSubmitReturnData(Job* job, int returnCmdType, int dataType, int code, int result,
                                        const string& text, int flags) {
    if (!job) return;
    ReturnData* d = makeData(returnCmdType, dataType, code, result, text);
    d->jobId = job->id().c_str();
    const ClusterInfo* ci = job->clusterInfo();
    // Both conditions count: a job marked as moved but without a cmdHost is answered at its
    // submitHost, like one that never moved.
    const bool moved = ci && ci->moved == 1 && !ci->cmdHost.empty();
    d->destHost = moved ? ci->cmdHost : string(job->submitHost.c_str());
    // A return port of 0 or less is passed on as -1.
    d->socketPort = job->returnPort > 0 ? job->returnPort : -1;
    d->flags = flags;
    // A moved job's answers name the schedd that held it there.
    if (moved) d->jobScheddHost = ci->originScheddHost;
    // The cluster has to match the host chosen above: cmdCluster goes with cmdHost,
    // submittingCluster with submitHost.
    if (ci) routeByCluster(d, (moved ? ci->cmdCluster : ci->submittingCluster).c_str(), ci);
    tqreturn::send(d);
}

void TqNetProcess::sendCmdReturnData(RemoteCmdParms* parms, int returnCmdType, int dataType, int code, int result,
                                     const string& text) {
    if (!parms) return;
    ReturnData* d = makeData(returnCmdType, dataType, code, result, text);
    d->destHost = parms->origHost;
    d->socketPort = parms->socketPort;
    // The command's own host and port are set by now; sendReturnData adds the cluster and the
    // relay when the command belongs elsewhere.
    sendReturnData(d, parms->origCluster, parms->localOutboundSchedd);
}

void TqNetProcess::sendReturnData(ReturnData* d, const string& cluster, const string& relaySchedd) {
    if (!d) return;
    const std::string local = TqClusterSchedds::localName();
    // Here the caller names the relay, where routeByCluster picks it from the job's ClusterInfo.
    // Equal or unknown cluster names leave d as the caller filled it.
    if (!cluster.empty() && !local.empty() && local != cluster.c_str()) {
        d->origCluster = cluster;
        d->relaySchedd = relaySchedd;
    }
    tqreturn::send(d);
}

void TqNetProcess::sendMoveSpoolReturnData(Job* job, int dataType, int result, const string& text, int port,
                                           const string& host, int final) {
    MoveSpoolResult r;
    r.dataType = dataType;
    r.result = result;
    r.text = text.c_str();
    // Without a job the record still goes out, with an empty job id.
    if (job) r.jobId = job->id().c_str();
    r.final = final;
    auto* tx = new MoveSpoolReturnOutboundTransaction(r, host.c_str(), port);
    // An empty host or a port outside 1 to 65535, such as 70000, skips the machine lookup and
    // leaves m null, which leads to the same failure path as a refused queueing.
    Machine* m = !host.empty() && port > 0 && port <= 65535 ? Machine::get_machine(host.c_str()) : nullptr;
    if (!m || !m->queueTransaction("MoveSpoolReturn", port, tx, TQ_SOCK_STREAM, 0)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) Cannot queue the result of job %s to %s port %d.\n", r.jobId.c_str(),
                 host.c_str(), port);
        // No queue holds tx at this point, so one reference is taken and given back to let the
        // count dispose of it, rather than a direct delete.
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    }
}
