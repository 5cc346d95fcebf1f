/*
 * Supplies the process and configuration objects that a command program runs with, and reads the
 * resource manager list afresh from the cluster configuration at each request.
 */
#include "tqrapi/cmdapi/ApiProcess.h"

#include "config/ConfigKeys.h"

ResourceManagerApiProcess* ResourceManagerApiProcess::theResourceManagerApiProcess = nullptr;

// Label 8: the command programs' kind.
ApiProcess::ApiProcess() : TqSingleNetProcess(8) {}

ApiProcess::~ApiProcess() = default;

TqConfig* ApiProcess::allocateConfig() { return new TqConfigApi(); }

ResourceManagerApiProcess::ResourceManagerApiProcess() = default;

ResourceManagerApiProcess::~ResourceManagerApiProcess() {
    // Cleared only while it still names this object, so deleting another instance leaves the
    // current one published.
    if (theResourceManagerApiProcess == this) theResourceManagerApiProcess = nullptr;
}

std::vector<std::string> ResourceManagerApiProcess::resourceManagerList() const {
    if (TqConfig::this_cluster == nullptr) return {};
    return tq_split_config_list(TqConfig::clusterValue("resource_mgr_list"));
}
