/*
 * Looks up password entries with a growing buffer and tests file permissions. Both public lookups
 * wrap the reentrant C function in a lambda and share lookup_pw, which owns the retry loop;
 * tq_getUserID adds a private buffer and copies out only the ids. The permission test either asks
 * the kernel for the effective ids or compares the mode bits itself.
 */
#include "tqrapi/text/tquser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr size_t kMaxPwBuffer = 1u << 20;

// Runs one reentrant lookup, growing the caller's buffer on ERANGE.
template <class Lookup>
int lookup_pw(Lookup lookup, struct passwd* pw, char** buf, int bufsize) {
    if (!pw || !buf) {
        errno = EINVAL;
        return -1;
    }
    size_t size = bufsize > 0 ? static_cast<size_t>(bufsize) : 0;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (!*buf || size == 0) {
        // The system's size hint may be -1 for "no limit known"; 1024 bytes are then the start.
        size = hint > 0 ? static_cast<size_t>(hint) : 1024;
        char* p = static_cast<char*>(std::realloc(*buf, size));
        // A failed realloc leaves the old block valid and *buf unchanged, so the caller's free of
        // *buf stays correct.
        if (!p) return -1;
        *buf = p;
    }
    for (;;) {
        struct passwd* result = nullptr;
        int rc = lookup(pw, *buf, size, &result);
        // Doubling stops once the size has reached 1 MiB; an ERANGE after that is reported to the
        // caller.
        if (rc == ERANGE && size < kMaxPwBuffer) {
            size *= 2;
            char* p = static_cast<char*>(std::realloc(*buf, size));
            if (!p) return -1;
            *buf = p;
            continue;
        }
        if (rc == 0 && result) return 0;
        // With no matching user the call returns 0 and a null result, so errno becomes 0, which
        // tells this case from a real error.
        errno = rc;
        return -1;
    }
}

} // namespace

int getpwnam_tq(const char* name, struct passwd* pw, char** buf, int bufsize) {
    if (!name) {
        errno = EINVAL;
        return -1;
    }
    return lookup_pw(
        [name](struct passwd* p, char* b, size_t n, struct passwd** r) { return getpwnam_r(name, p, b, n, r); }, pw,
        buf, bufsize);
}

int getpwuid_tq(uid_t uid, struct passwd* pw, char** buf, int bufsize) {
    return lookup_pw(
        [uid](struct passwd* p, char* b, size_t n, struct passwd** r) { return getpwuid_r(uid, p, b, n, r); }, pw, buf,
        bufsize);
}

int tq_getUserID(const char* name, uid_t* uid, gid_t* gid) {
    struct passwd pw {};
    char* buf = nullptr;
    int rc = getpwnam_tq(name, &pw, &buf, 0);
    if (rc == 0) {
        if (uid) *uid = pw.pw_uid;
        if (gid) *gid = pw.pw_gid;
    }
    std::free(buf);
    return rc == 0 ? 0 : -1;
}

int tq_accessx(const char* path, int mode, int flags, int) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (!(flags & TQ_ACC_ALL)) return faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0 ? 0 : -1;
    struct stat st {};
    if (stat(path, &st) != 0) return -1;
    // All three bits of a class are required together: reading needs 0444, so 0644 passes and 0600
    // fails with EACCES. Mode 0 needs no bits, so stat alone decides.
    mode_t need = 0;
    if (mode & 4) need |= S_IRUSR | S_IRGRP | S_IROTH;
    if (mode & 2) need |= S_IWUSR | S_IWGRP | S_IWOTH;
    if (mode & 1) need |= S_IXUSR | S_IXGRP | S_IXOTH;
    if ((st.st_mode & need) != need) {
        errno = EACCES;
        return -1;
    }
    return 0;
}
