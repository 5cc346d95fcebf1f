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

// Whether the descriptor is still the file under the path (a save may have
// replaced it).
bool namesFile(int fd, const std::string& path) {
    struct stat a {
    }, b{};
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return a.st_nlink > 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    int reopened = 0;
    for (int attempt = 1; attempt <= LOCK_ATTEMPTS; ++attempt) {
        dprintfx(D_DAEMON, "%sAttempting to lock %s\n", texts_.lockPrefix, p.c_str());
        if (lockWhole(fd, F_WRLCK) == 0) {
            // A save replaces the file: the one locked may since have been
            // replaced by the holder this open waited for.  Then the file
            // under the name is opened and locked anew.
            if (!namesFile(fd, p)) {
                ::close(fd);
                fd = ++reopened > LOCK_ATTEMPTS ? -1
                                                : tq_open_checked(p.c_str(), O_RDWR | O_CLOEXEC, 0, TQ_OPEN_REGULAR);
                if (fd < 0) break;
                --attempt;
                continue;
            }
            dprintfx(D_DAEMON, "%sAcquired lock on %s\n", texts_.lockPrefix, p.c_str());
            locked = true;
            break;
        }
        dprintfx(D_DAEMON, "%sAttempt %d out of %d to lock %s did not succeed\n", texts_.lockPrefix, attempt,
                 LOCK_ATTEMPTS, p.c_str());
        waitSeconds(1);
    }
    if (!locked) {
        if (fd < 0) {
            dprintfx(D_ALWAYS, "Error opening file %s\n", p.c_str());
            return false;
        }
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

// The list is written whole into a new file beside the old one, synced and
// renamed over it, so that a crash at any point leaves the old list or the
// new one, never a mixture.  The new file is locked before it takes the
// name, and its descriptor replaces the old one (whose lock goes with it):
// the manager holds the lock on the file under the name throughout.
bool SpoolListFile::save(Context& list) {
    if (fd_ < 0) return false;
    dprintfx(D_DAEMON, "%s", texts_.saving);
    const std::string p = path();
    const std::string fresh = dir_ + "/." + name_ + ".new";
    int nfd = tq_open_checked(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, MODE, TQ_OPEN_REGULAR);
    if (nfd < 0) {
        dprintfx(D_ALWAYS, "%sCannot write %s: %s\n", texts_.lockPrefix, fresh.c_str(), strerror(errno));
        return false;
    }
    bool ok = ::fchmod(nfd, MODE) == 0 && lockWhole(nfd, F_WRLCK) == 0;
    if (ok) {
        TqStream s(new FileDesc(nfd, false), true);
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
        if (!s.endofrecord(TRUE)) ok = false;
    }
    if (ok && ::fsync(nfd) != 0) {
        dprintfx(D_ALWAYS, "%sCannot sync %s: %s\n", texts_.lockPrefix, fresh.c_str(), strerror(errno));
        ok = false;
    }
    if (ok && ::rename(fresh.c_str(), p.c_str()) != 0) {
        dprintfx(D_ALWAYS, "%sCannot replace %s: %s\n", texts_.lockPrefix, p.c_str(), strerror(errno));
        ok = false;
    }
    if (!ok) {
        // The old list stays as it was.
        ::unlink(fresh.c_str());
        ::close(nfd);
        return false;
    }
    // The new name on disk too.
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        if (::fsync(dfd) != 0)
            dprintfx(D_ALWAYS, "%sCannot sync %s: %s\n", texts_.lockPrefix, dir_.c_str(), strerror(errno));
        ::close(dfd);
    }
    ::close(fd_);
    fd_ = nfd;
    return true;
}
