// The query source of the programs: the command interface.
#include <string>

#include "commands/frame/CmdFrame.h"
#include "commands/listing/QueryCall.h"
#include "tqrapi/log/TqError.h"

namespace {

class InterfaceSource : public CmdQuerySource {
public:
    int set(int, int, CmdQueryFilter*, TqError** error) override {
        // Placeholder until the interface's query calls exist.
        if (error) *error = nullptr;
        return -1;
    }
    int get(int, const char*, void*** data, TqError**) override {
        *data = nullptr;
        return -1;
    }
    void release() override {}
    const char* managerHost() const override {
        if (api_process != nullptr) {
            auto* p = static_cast<ResourceManagerApiProcess*>(api_process);
            if (!p->resourceManagerHost().empty()) return p->resourceManagerHost().c_str();
        }
        return activeResd ? activeResd : "";
    }
};

} // namespace

CmdQuerySource& cmd_interface_source() {
    static InterfaceSource s;
    return s;
}
