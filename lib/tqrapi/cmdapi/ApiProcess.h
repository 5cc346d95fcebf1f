// The process object of a command program and its configuration object.
//
// A command has no listeners, no threads and no signal handling of its
// own: ApiProcess keeps the single-threaded defaults of the process base.
// ResourceManagerApiProcess is the process object of the command interface
// to the resource manager; tqr_init_resmgr makes it and tqr_free_resmgr
// deletes it.
#pragma once

#include <string>
#include <vector>

#include "config/TqConfig.h"
#include "tqrapi/netproc/TqNetProcess.h"

// The configuration object of command processes.
class TqConfigApi : public TqConfig {
public:
    TqConfigApi() = default;
    ~TqConfigApi() override = default;
};

class ApiProcess : public TqSingleNetProcess {
public:
    ApiProcess();
    ~ApiProcess() override;

    // A new configuration object of the kind command processes read.
    virtual TqConfig* allocateConfig();
};

class ResourceManagerApiProcess : public ApiProcess {
public:
    ResourceManagerApiProcess();
    ~ResourceManagerApiProcess() override;

    // The one process object of the interface (null while it is closed).
    static ResourceManagerApiProcess* theResourceManagerApiProcess;

    // The resource manager hosts of the local cluster, in configured order
    // ("resource_mgr_list"); empty without a configuration.
    std::vector<std::string> resourceManagerList() const;
    // The host the interface talks to: the first of the list ("" when the
    // list is empty).
    const std::string& resourceManagerHost() const { return rmHost_; }
    void setResourceManagerHost(const std::string& host) { rmHost_ = host; }

private:
    std::string rmHost_;
};
