// Feeds arbitrary raw configuration buffers, as a configuration server's
// master or a configurator's "-r" output would hand them over, to
// TqConfig::readRawBuffers.  The input is cut into eight buffers: each
// starts with one length byte (times 16) and takes that many bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/TqConfig.h"
#include "tqrapi/log/dprintf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (dprintf_set_sink([](uint64_t, const char*) {}), true);
    (void)quiet;
    std::vector<std::vector<char>> parts(TQ_RAW_BUFFER_COUNT);
    size_t at = 0;
    for (auto& p : parts) {
        if (at >= size) break;
        size_t n = static_cast<size_t>(data[at++]) * 16;
        if (n > size - at) n = size - at;
        p.assign(data + at, data + at + n);
        at += n;
    }
    std::vector<datum> buffers;
    for (auto& p : parts) buffers.push_back(datum{p.empty() ? nullptr : p.data(), static_cast<int>(p.size())});
    TqConfig cfg;
    std::string error;
    if (cfg.readRawBuffers(buffers, &error)) {
        // What was read must encode again.
        std::vector<datum> again;
        try {
            cfg.prepareRawBuffers(&again, 79, true);
        } catch (...) {
            __builtin_trap();
        }
        tq_free_raw_buffers(again);
    }
    TqConfig::setThisCluster(nullptr);
    return 0;
}
