/*
 * Puts one process-wide prefix, empty at the start, in front of fixed paths.
 */
#include "config/TqPaths.h"

namespace {
std::string& prefix_storage() {
    static std::string prefix;
    return prefix;
}
} // namespace

std::string tq_fixed_path(const std::string& path) {
    const std::string& prefix = prefix_storage();
    if (prefix.empty()) return path;
    // Avoids a doubled slash: "/tmp/t/" and "/etc/x" give "/tmp/t/etc/x".
    if (!prefix.empty() && prefix.back() == '/' && !path.empty() && path.front() == '/') return prefix + path.substr(1);
    return prefix + path;
}

void tq_set_path_prefix(const std::string& prefix) { prefix_storage() = prefix; }

const std::string& tq_path_prefix() { return prefix_storage(); }
