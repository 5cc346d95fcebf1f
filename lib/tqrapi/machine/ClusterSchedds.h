// The schedds of the clusters of a multi-cluster setup, as this process's
// configuration names them, and the look-ups of the cluster transfer.
//
// A daemon that takes part in a multi-cluster setup fills the directory
// from its configuration (TqClusterSchedds::configure) each time it reads
// it; the look-ups read the directory as it was last filled.  For every
// cluster (the local one included) it keeps:
//   - its schedds (schedd_list);
//   - its inbound schedds, which take jobs and commands in from other
//     clusters (inbound_schedd_list; unset: its schedds);
//   - its outbound schedds, which send them to other clusters
//     (outbound_schedd_list; unset: its schedds).
// The local cluster without a schedd_list has this machine as its only
// schedd.  Host names compare as Machine::nameCompare does.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqstring.h"

class TqMachine;

struct TqClusterSchedds {
    std::string name;
    std::vector<std::string> schedds, inbound, outbound;

    // Replaces the directory: the local cluster (empty name: the process
    // takes part in no setup) and the other clusters.
    static void configure(const TqClusterSchedds& local, const std::vector<TqClusterSchedds>& remote);
    static void clear();
    // A copy of the entry of cluster `name` (the local one too); false when
    // no such cluster is configured.
    static bool lookup(const std::string& name, TqClusterSchedds* out);
    static std::string localName();
};

// Answers of the list look-ups.
enum TqClusterListAnswer {
    TQ_CL_FOUND = 0,
    TQ_CL_NO_SETUP = 1,    // this process takes part in no multi-cluster setup
    TQ_CL_NO_CLUSTER = 2,  // the named cluster is not configured
    TQ_CL_NONE_LISTED = 3, // the cluster lists no schedd of the kind asked
    TQ_CL_NO_MACHINE = 4,  // none of the listed schedds has a machine record
};

// The machine records (Machine::get_machine; the registry keeps them, the
// list holds no reference) of the schedds asked for, in configured order,
// appended to `out`; 0 when at least one was found, else an answer above
// with the reason in `error` (a line for the requesting command, without
// a program prefix).
// The inbound schedds of cluster `cluster` (another cluster, or the local
// one, whose inbound schedds may include this machine).
int getRemoteInboundScheddList(const string& cluster, SimpleVector<TqMachine*>& out, string& error);
// This cluster's outbound schedds, through which jobs go to cluster
// `cluster` (a configured other cluster).
int getLocalOutboundScheddList(const string& cluster, SimpleVector<TqMachine*>& out, string& error);
// Every schedd of cluster `cluster`.
int getRemoteScheddList(const string& cluster, SimpleVector<TqMachine*>& out, string& error);
