/*
 * Opens and closes the single command interface a process can have, with g_open as the shared
 * record of which handle is live. Opening makes the process object, reads the configuration,
 * publishes both through static pointers and picks a resource manager; only then does the handle
 * count as open. Closing withdraws the published pointers along with the objects behind them.
 */
#include "tqrapi/cmdapi/CmdApi.h"

#include "config/ConfigKeys.h"
#include "tqrapi/cmdapi/ApiProcess.h"
#include "tqrapi/cmdapi/CmdApiInternal.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"

namespace {

TqrResmgrHandle* g_open = nullptr;

} // namespace

// Compares addresses only, so a handle that was already closed is turned down without being read.
bool tqr_handle_open(const TqrResmgrHandle* handle) { return handle != nullptr && handle == g_open; }

int tqr_init_resmgr(int level, TqrResmgrHandle** handle, TqError** error) {
    auto fail = [error](int rc, TqError* e) {
        if (error) {
            *error = e;
        } else {
            delete e;
        }
        return rc;
    };
    if (handle == nullptr)
        return fail(-1, new TqError(-1, 1, nullptr, "%s: The command interface was opened without a handle.\n",
                                    dprintf_command()));
    *handle = nullptr;
    if (level != TQR_INTERFACE_LEVEL)
        return fail(-1, new TqError(-1, 1, nullptr,
                                    "%s: The command interface level %d is not supported; this release serves "
                                    "level %d.\n",
                                    dprintf_command(), level, TQR_INTERFACE_LEVEL));
    if (g_open != nullptr)
        return fail(-2, new TqError(-2, 1, nullptr, "%s: The command interface is open already.\n", dprintf_command()));

    auto* h = new TqrResmgrHandle;
    h->process = new ResourceManagerApiProcess();
    ResourceManagerApiProcess::theResourceManagerApiProcess = h->process;
    TqConfig* config = h->process->allocateConfig();
    try {
        config->read();
        h->config = config;
    } catch (TqError* e) {
        dprintfx(D_CONFIG, "%s: The configuration cannot be read: %s", dprintf_command(), e->explain().c_str());
        delete e;
        delete config;
        // With no cluster set, resourceManagerList answers an empty list instead of reaching into
        // the configuration just deleted.
        TqConfig::setThisCluster(nullptr);
    }
    TqNetProcess::theConfig = h->config;
    if (h->config != nullptr) {
        std::vector<std::string> managers = h->process->resourceManagerList();
        // The first configured host is stored before the probe, because tqr_reach_resmgr changes
        // it only when some manager takes a connection.
        h->process->setResourceManagerHost(managers.empty() ? std::string() : managers.front());
        if (!managers.empty() && !managers.front().empty()) tqr_reach_resmgr(h->process);
    }
    g_open = h;
    *handle = h;
    return 0;
}

int tqr_free_resmgr(TqrResmgrHandle** handle, TqError** error) {
    if (handle == nullptr || *handle == nullptr || *handle != g_open) {
        TqError* e = new TqError(-1, 1, nullptr, "%s: The command interface is not open.\n", dprintf_command());
        if (error) {
            *error = e;
        } else {
            delete e;
        }
        return -1;
    }
    TqrResmgrHandle* h = *handle;
    // Withdrawn before the delete below, and only if it still shows this handle's configuration,
    // so that one set by other code stays.
    if (TqNetProcess::theConfig == h->config) TqNetProcess::theConfig = nullptr;
    delete h->config;
    TqConfig::setThisCluster(nullptr);
    delete h->process;
    delete h;
    g_open = nullptr;
    *handle = nullptr;
    return 0;
}
