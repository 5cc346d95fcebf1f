// Which jobs from other clusters this cluster takes: the include and
// exclude lists of the local multi-cluster stanza (the mcluster stanza with
// LOCAL = true), each a list of names separated by blanks or commas:
//
//   exclude_classes, include_classes   the classes of the job's steps
//   exclude_groups,  include_groups    the job's group
//   exclude_users,   include_users     the local user the job runs as
//
// A name on an exclude list refuses the job; a non-empty include list
// refuses every name it does not hold.  Names are compared exactly.  Without
// lists every job is admitted.
#pragma once

#include <string>
#include <vector>

class TqStanza;
class ZmJob;

struct ClusterAdmissionLists {
    std::vector<std::string> excludeClasses, includeClasses;
    std::vector<std::string> excludeGroups, includeGroups;
    std::vector<std::string> excludeUsers, includeUsers;
};

// The lists of a stanza (none: empty lists).
ClusterAdmissionLists clusterAdmissionLists(const TqStanza* localMCluster);

// 0 admitted; nonzero refused, with the reason in `message` ("COMMAND: Job
// ID is not admitted to cluster NAME: ...").  `command` is the requesting
// command's name (tqsubmit, tqmovejob), `cluster` this cluster's name.
int checkClusterClassExcludeInclude(const ClusterAdmissionLists& lists, ZmJob& job, const std::string& command,
                                    const std::string& cluster, std::string& message);
int checkClusterGroupExcludeInclude(const ClusterAdmissionLists& lists, ZmJob& job, const std::string& command,
                                    const std::string& cluster, std::string& message);
// The user is the job's credential's (after the mapping).
int checkClusterUserExcludeInclude(const ClusterAdmissionLists& lists, ZmJob& job, const std::string& command,
                                   const std::string& cluster, std::string& message);
