/*
 * Opens a file without side effects first, then judges the descriptor itself, so a name swapped in
 * between cannot change the answer. The steps depend on their order: open, fstat, kind and link
 * checks, truncation, and last the return to blocking mode.
 */
#include "tqrapi/text/tqopen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int tq_open_checked(const char* path, int flags, mode_t mode, unsigned accept, struct stat* st) {
    // A truncation waits for the checks: a second name of another file must
    // not lose that file's contents.
    const bool truncate = (flags & O_TRUNC) != 0;
    int fd = ::open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat own {};
    struct stat& s = st ? *st : own;
    int err = 0;
    if (::fstat(fd, &s) != 0) {
        err = errno;
    } else {
        const bool kind = ((accept & TQ_OPEN_REGULAR) && S_ISREG(s.st_mode)) ||
                          ((accept & TQ_OPEN_CHAR_DEVICE) && S_ISCHR(s.st_mode));
        if (!kind)
            err = EINVAL;
        else if ((accept & TQ_OPEN_ONE_NAME) && S_ISREG(s.st_mode) && s.st_nlink != 1)
            err = EMLINK;
    }
    if (err == 0 && truncate && S_ISREG(s.st_mode) && ::ftruncate(fd, 0) != 0) err = errno;
    if (err == 0 && !(flags & O_NONBLOCK)) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err != 0) {
        ::close(fd);
        // close() may overwrite errno, so the saved error is put back after it.
        errno = err;
        return -1;
    }
    return fd;
}
