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
    if (slash == std::string::npos) {
        dir = ".";
    } else if (slash == 0) {
        dir = "/";
    } else {
        dir.resize(slash);
    }
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}
