// Opening a file by a name that someone else may control, as a daemon
// running as root must: never through a symbolic link in the last
// component, never waiting (a FIFO's other end, a device), and only a file
// of the kinds the caller accepts, checked on the opened descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

enum : unsigned {
    TQ_OPEN_REGULAR = 1,     // a regular file
    TQ_OPEN_CHAR_DEVICE = 2, // a character device (such as /dev/null)
    TQ_OPEN_ONE_NAME = 4,    // with no second name (a hard link elsewhere)
};

// open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode), then the
// kind is checked with fstat and O_NONBLOCK is cleared again (unless the
// caller asked for it); O_TRUNC empties the file only after the checks.  The
// descriptor, or -1 with errno: ELOOP for a link, EINVAL for a file of
// another kind, EMLINK for a second name, or the open's error.  *st, when
// given, holds what fstat found.
int tq_open_checked(const char* path, int flags, mode_t mode, unsigned accept, struct stat* st = nullptr);
