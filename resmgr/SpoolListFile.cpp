#include "resmgr/SpoolListFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqopen.h"

namespace {

std::mutex waitLock;
std::function<void(int)>& lockWait() {
    static std::function<void(int)> w;
    return w;
}

void waitSeconds(int s) {
    std::function<void(int)> w;
    {
        std::lock_guard<std::mutex> g(waitLock);
        w = lockWait();
    }
    if (w)
        w(s);
    else
        ::sleep(static_cast<unsigned>(s));
}

// A whole-file write lock (offset 0, length 0: to the end, whatever the
// file grows to).  An open-file-description lock: it conflicts with the
// locks of other processes and of other opens in this one.
int lockWhole(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = 0;
    return ::fcntl(fd, F_OFD_SETLK, &fl);
}

} // namespace

SpoolListFile::SpoolListFile(const char* fileName, const Texts& texts) : name_(fileName), texts_(texts) {}

// Closing the descriptor gives the lock up.
SpoolListFile::~SpoolListFile() {
    if (fd_ >= 0) ::close(fd_);
}

void SpoolListFile::setLockWait(std::function<void(int)> wait) {
    std::lock_guard<std::mutex> g(waitLock);
    lockWait() = std::move(wait);
}

bool SpoolListFile::open(bool* created) {
    if (created) *created = false;
    if (fd_ >= 0) return true;
    const std::string p = path();
    // The spool directory is the daemon's; still, a link or a file of
    // another kind under the name is refused rather than followed.
    bool isNew = false;
    int fd = tq_open_checked(p.c_str(), O_RDWR | O_CLOEXEC, 0, TQ_OPEN_REGULAR);
    if (fd < 0 && errno == ENOENT) {
        fd = tq_open_checked(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, MODE, TQ_OPEN_REGULAR);
        if (fd >= 0) {
            isNew = true;
            // The mode as given, whatever the umask.
            if (::fchmod(fd, MODE) != 0)
                dprintfx(D_ALWAYS, "%sCannot set the mode of %s: %s\n", texts_.lockPrefix, p.c_str(), strerror(errno));
        } else if (errno == EEXIST) {
            fd = tq_open_checked(p.c_str(), O_RDWR | O_CLOEXEC, 0, TQ_OPEN_REGULAR);
        }
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Error opening file %s\n", p.c_str());
        return false;
    }
    bool locked = false;
    for (int attempt = 1; attempt <= LOCK_ATTEMPTS; ++attempt) {
        dprintfx(D_DAEMON, "%sAttempting to lock %s\n", texts_.lockPrefix, p.c_str());
        if (lockWhole(fd, F_WRLCK) == 0) {
            dprintfx(D_DAEMON, "%sAcquired lock on %s\n", texts_.lockPrefix, p.c_str());
            locked = true;
            break;
        }
        dprintfx(D_DAEMON, "%sAttempt %d out of %d to lock %s did not succeed\n", texts_.lockPrefix, attempt,
                 LOCK_ATTEMPTS, p.c_str());
        waitSeconds(1);
    }
    if (!locked) {
        dprintfx(D_DAEMON, "%sFailed to acquire a lock on %s after %i attempts\n", texts_.lockPrefix, p.c_str(),
                 LOCK_ATTEMPTS);
        dprintfx(D_DAEMON, "%sMake sure %s is not already locked by some other process\n", texts_.lockPrefix,
                 p.c_str());
        ::close(fd);
        return false;
    }
    fd_ = fd;
    if (isNew) dprintfx(D_DAEMON, "%s", texts_.isNew);
    if (created) *created = isNew;
    return true;
}

void SpoolListFile::close() {
    if (fd_ < 0) return;
    const std::string p = path();
    if (lockWhole(fd_, F_UNLCK) == 0)
        dprintfx(D_DAEMON, "%sReleased lock on %s\n", texts_.closePrefix, p.c_str());
    else
        dprintfx(D_ALWAYS, "%sERROR unlocking %s, reason: %s\n", texts_.closePrefix, p.c_str(), strerror(errno));
    ::close(fd_);
    fd_ = -1;
}

bool SpoolListFile::load(Context& list) {
    if (fd_ < 0) return false;
    dprintfx(D_DAEMON, "%s", texts_.loading);
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
        dprintfx(D_ALWAYS, "%s", texts_.loadVersionError);
        dprintfx(D_ALWAYS, "%s", texts_.loadListError);
        return false;
    }
    // A stream of its own for each operation: nothing buffered from an
    // earlier one is read again.
    TqStream s(new FileDesc(fd_, false), true);
    s.decode();
    int version = 0;
    if (!s.route(version)) {
        dprintfx(D_ALWAYS, "%s", texts_.loadVersionError);
        dprintfx(D_ALWAYS, "%s", texts_.loadListError);
        return false;
    }
    // The version is not checked: a later writer's list still reads.
    if (!list.routeFastPath(s)) {
        dprintfx(D_ALWAYS, "%s", texts_.loadListError);
        return false;
    }
    return true;
}

bool SpoolListFile::save(Context& list) {
    if (fd_ < 0) return false;
    dprintfx(D_DAEMON, "%s", texts_.saving);
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    bool ok = true;
    {
        TqStream s(new FileDesc(fd_, false), true);
        s.encode();
        int version = VERSION;
        if (!s.route(version)) {
            dprintfx(D_ALWAYS, "%s", texts_.saveVersionError);
            dprintfx(D_ALWAYS, "%s", texts_.saveListError);
            ok = false;
        } else if (!list.routeFastPath(s)) {
            dprintfx(D_ALWAYS, "%s", texts_.saveListError);
            ok = false;
        }
        // Ended and synced in every case.
        if (!s.endofrecord(TRUE)) ok = false;
    }
    if (::fsync(fd_) != 0) {
        dprintfx(D_ALWAYS, "%sCannot sync %s: %s\n", texts_.lockPrefix, path().c_str(), strerror(errno));
        ok = false;
    }
    return ok;
}
