#include "tqrapi/security/ParentDirectory.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

int checkParentDirectory(const char* path, int mode) {
    (void)mode;
    if (path == nullptr || path[0] == '\0') return EINVAL;
    if (std::strlen(path) >= PATH_MAX) return ENAMETOOLONG;
    struct stat st;
    if (lstat(path, &st) == 0) return 0;
    if (errno != ENOENT) return errno;
    std::string dir(path);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const size_t slash = dir.rfind('/');
    // A new string rather than an assignment into `dir`: GCC 12 at -O3 sees
    // a false overlap in the assignment (-Wrestrict).
    const std::string parent = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : dir.substr(0, slash);
    if (faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}
