// The queries that a command of another cluster asks this cluster for, and
// the two services that answer them from this schedd's own knowledge.
//
// A relayed command (ScheddRemoteCmd, 142) whose parameters are a query
// (QueryParms, sub-type 43) reaches an inbound schedd of this cluster; its
// handler passes it to dispatchRemoteQuery, which picks the request by the
// query code of the relay header: 32 machines, 18 clusters and 119 classes
// go to this cluster's central manager, 141 (the multi-cluster status) to a
// schedd of this cluster (the target host's, else this one), 31 (jobs) to
// the target host's schedd or the central manager, or, with the step-listing
// flag, is answered here by running `tqrq -s` (tqqsProcess).  Every outcome
// goes back as one answer record (QueryReturnData.h) to the outbound schedd
// of the asking cluster, which passes it on to the waiting command.
//
// QueryMClusterCmd (141) itself is served by queryMClusterCommand: the
// count of the descriptions, then the descriptions and this schedd's version
// text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "schedd/requests/table.h"
#include "tqrapi/text/tqstring.h"

class CmdParms;
class Context;
class Machine;
class OutboundTransAction;
class QueryParms;
class RemoteCmdParms;

// What the daemon gives the remote queries; wired at its start (each null
// until then: a request that needs one is answered as not sent).
struct RemoteQueryHost {
    // The local central manager's queue (1 queued; the request is the
    // queue's either way).
    static std::function<int(OutboundTransAction*)> queueNegotiator;
    // A schedd of this cluster at its stream port (1 queued; the request is
    // the queue's either way).
    static std::function<int(Machine*, OutboundTransAction*)> queueToSchedd;
    // The name of the central manager this schedd uses.
    static std::function<std::string()> centralManagerName;
    // The multi-cluster descriptions, the local cluster's first, each with
    // one reference for the caller; empty when this schedd takes part in no
    // multi-cluster setup.
    static std::function<std::vector<Context*>()> mclusterDescriptions;
    // This schedd's classes, each with one reference for the caller.
    static std::function<std::vector<Context*>()> localClasses;
    // The program directory of tqrq (the configuration's bin directory) and
    // the longest a listing may run, in milliseconds.
    static std::function<std::string()> binDirectory;
    static int listingTimeoutMs;
    // Who runs the listing: empty, the administrative user (tests name
    // another).
    static std::string listingUser;
    static void reset();
};

// The header of a remote query's traces and messages:
// "[origin host]->[origin cluster:outbound schedd]->[remote cluster:inbound schedd]"
// and "->[target host]" when one is named.
string makeQueryDebugHeader(const RemoteCmdParms* r);

// The query branch of ScheddRemoteCmd: takes the parameters over (a request
// owns them, or they are deleted here).  `listMapper` maps the user list of
// a job query: 0 go on, nonzero the command has been answered (the query is
// dropped); null maps nothing.
void dispatchRemoteQuery(QueryParms* parms, const std::function<int(CmdParms*)>& listMapper = nullptr);

// The step listing: runs `tqrq -s -- NAMES...` as the administrative user
// and appends its standard output, then its standard error, to `output`.
// Result 0 the program ran (its exit status is only traced), 1 it could
// not be started, -1 it is not accessible, 2 a name was refused.
int tqqsProcess(const std::vector<std::string>& names, const string& cluster, string& output);
// Whether a step or job name may be handed to tqrq (a host name, dots and
// numbers; never an option).
bool tqqsNameValid(const std::string& name);
// The most bytes of a listing returned (both outputs together).
constexpr size_t kTqqsOutputLimit = 1 << 20;

// QueryMClusterCmd (141): answers on the stream; `askerVersion` is the
// asking schedd's protocol version (0 when unknown).
void queryMClusterCommand(TqStream& s, int askerVersion);

// 141 is asked by the schedds of this cluster (proven daemons of the
// cluster) and by the schedds of configured remote clusters on the SSL
// port.
class QueryMClusterCmdInboundTransaction : public ScheddInbound<ScheddSender::ClusterMachine> {
public:
    using ScheddInbound::ScheddInbound;
    int commandFilter() override;
    void do_command() override;
};
