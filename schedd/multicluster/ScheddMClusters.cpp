/*
 * Linear searches through the caller's cluster list by manager host, schedd host or label, where
 * the first match in list order wins. The result points into that vector, so it is valid only
 * while the vector lives unchanged.
 */
#include "schedd/multicluster/ScheddMClusters.h"

#include "tqrapi/machine/Machine.h"

namespace {

bool named(const std::vector<std::string>& hosts, const char* host) {
    for (const std::string& h : hosts)
        if (Machine::nameCompare(h.c_str(), host) == 0) return true;
    return false;
}

} // namespace

const ScheddRemoteCluster* remoteClusterOfManager(const std::vector<ScheddRemoteCluster>& clusters, const char* host) {
    if (!host || !*host) return nullptr;
    for (const ScheddRemoteCluster& rc : clusters)
        if (named(rc.centralManagers, host)) return &rc;
    return nullptr;
}

const ScheddRemoteCluster* remoteClusterOfSchedd(const std::vector<ScheddRemoteCluster>& clusters, const char* host) {
    if (!host || !*host) return nullptr;
    // A host listed under two clusters resolves to the earlier one.
    for (const ScheddRemoteCluster& rc : clusters)
        if (named(rc.schedds, host)) return &rc;
    return nullptr;
}

const ScheddRemoteCluster* remoteClusterNamed(const std::vector<ScheddRemoteCluster>& clusters, const char* name) {
    // Comparing a std::string with a null pointer is undefined, so null must leave here.
    if (!name || !*name) return nullptr;
    for (const ScheddRemoteCluster& rc : clusters)
        if (rc.name == name) return &rc;
    return nullptr;
}
