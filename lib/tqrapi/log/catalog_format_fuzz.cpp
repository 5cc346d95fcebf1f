// Fuzzes the printf signature check that guards catalogue texts: any two
// texts must be compared without a crash, the check must be symmetric, and
// a text compatible with itself must format safely with matching
// arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tqrapi/log/TqCatalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t cut = in.find('\0');
    std::string a = in.substr(0, cut);
    std::string b = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    b = b.substr(0, b.find('\0'));
    bool ab = tq_format_compatible(a.c_str(), b.c_str());
    bool ba = tq_format_compatible(b.c_str(), a.c_str());
    if (ab != ba) abort();
    // A text as compatible as the plain "%s" takes exactly one string.
    if (tq_format_compatible(a.c_str(), "%s")) {
        char buf[256];
        snprintf(buf, sizeof buf, a.c_str(), "x");
    }
    return 0;
}
