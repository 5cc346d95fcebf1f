// The configured remote clusters of a multi-cluster setup, and who may speak
// for them.
//
// A request between clusters is taken only from a machine that the local
// configuration names for the cluster: its central managers
// (central_manager_list of the cluster stanza) or its schedds (schedd_list).
// The look-ups take the peer's host name as the connection proved it (its
// address); a cluster name carried in a request never decides who sent it.
// Host names compare as Machine::nameCompare does (a short name matches its
// full name).
#pragma once

#include <vector>

#include "schedd/ScheddParams.h"

// The cluster whose central manager `host` is; null when none.
const ScheddRemoteCluster* remoteClusterOfManager(const std::vector<ScheddRemoteCluster>& clusters, const char* host);

// The cluster whose schedd `host` is; null when none.
const ScheddRemoteCluster* remoteClusterOfSchedd(const std::vector<ScheddRemoteCluster>& clusters, const char* host);

// The configured cluster named `name` (exact label); null when none.
const ScheddRemoteCluster* remoteClusterNamed(const std::vector<ScheddRemoteCluster>& clusters, const char* name);
