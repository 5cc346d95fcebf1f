// The query source of the programs: the command interface to the active
// resource manager.
#include <string>

#include "commands/frame/CmdFrame.h"
#include "commands/listing/QueryCall.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/log/TqError.h"

namespace {

// Holds one query at a time: set() builds it, get() reads from it, and release() or the next set()
// ends it.
class InterfaceSource : public CmdQuerySource {
public:
    int set(int kind, int nfilters, CmdQueryFilter* filters, TqError** error) override {
        release();
        TqrQueryFilter f[TQR_MAX_FILTERS + 1] = {};
        // A count above the maximum becomes the maximum plus one, which the array just holds. The
        // interface thus still sees too many filters instead of a silently shortened list.
        const int n = nfilters < 0 ? 0 : nfilters > TQR_MAX_FILTERS ? TQR_MAX_FILTERS + 1 : nfilters;
        for (int i = 0; i < n && i <= TQR_MAX_FILTERS; ++i) f[i] = {filters[i].type, filters[i].list};
        return tqr_query_set(rm_handle, &query_, kind, n, n ? f : nullptr, error);
    }
    int get(int source, const char* host, void*** data, TqError** error) override {
        return tqr_query_get_data(rm_handle, query_, source, host, data, error);
    }
    void release() override {
        // Makes repeated calls harmless, including the one at the start of the first set().
        if (query_ == nullptr) return;
        TqError* error = nullptr;
        tqr_query_free_data(rm_handle, &query_, &error);
        delete error;
        query_ = nullptr;
    }
    const char* managerHost() const override {
        if (ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess) {
            if (!p->resourceManagerHost().empty()) return p->resourceManagerHost().c_str();
        }
        // The host known to the API process goes first; this is the fallback, and the result is
        // not null.
        return activeResd ? activeResd : "";
    }

private:
    TqrQuery* query_ = nullptr;
};

} // namespace

CmdQuerySource& cmd_interface_source() {
    static InterfaceSource s;
    return s;
}
