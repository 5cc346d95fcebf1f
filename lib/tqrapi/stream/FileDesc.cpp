/*
 * Moves bytes through one descriptor, with each transfer first passing through wait_for, which
 * polls until the descriptor is ready or the time-out ends. The system call then follows and is
 * repeated when a signal interrupts it. Waiting goes through poll_peer, which brackets the poll
 * with the calling thread's PeerWait, if one is set. Closing or releasing sets fd_ to -1, and
 * later waits turn that into EBADF. connect_timeout stands apart: it works on a bare descriptor
 * and polls by itself.
 */
#include "tqrapi/stream/FileDesc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>

namespace {

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end
// the process.  The write runs with SIGPIPE blocked in this thread; a signal
// that the write itself raised is taken back before the mask is restored.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Must be read before the write: a SIGPIPE already pending belongs to someone else and has
        // to stay pending.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    }
    ~PipeSignalGuard() {
        // Pending standard signals do not queue, so with one pending beforehand the write's own
        // merged into it and there is nothing separate to take back.
        if (raised_ && !was_pending_) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            timespec zero{0, 0};
            int saved = errno;
            // The zero time-out makes this a check, not a wait; it ends with the signal taken or
            // with EAGAIN. errno is put back because the writer looks at it after the guard is
            // gone.
            while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
            errno = saved;
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void note_epipe() { raised_ = true; }

private:
    sigset_t old_;
    bool was_pending_ = false;
    bool raised_ = false;
};

// The kind decides which system call write() uses. A descriptor that cannot be examined counts as
// a file, and a socket that is not known to be a datagram one counts as a stream.
int detect_kind(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return FileDesc::KIND_FILE;
    if (S_ISFIFO(st.st_mode)) return FileDesc::KIND_PIPE;
    if (S_ISSOCK(st.st_mode)) {
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM)
            return FileDesc::KIND_DGRAM_SOCKET;
        return FileDesc::KIND_STREAM_SOCKET;
    }
    return FileDesc::KIND_FILE;
}

// Not owned: whoever sets it keeps the object alive until it is replaced.
thread_local FileDesc::PeerWait* t_peerWait = nullptr;

} // namespace

FileDesc::PeerWait* FileDesc::peer_wait() { return t_peerWait; }

// Handing back the old pointer lets a caller restore it afterwards, so settings can nest.
FileDesc::PeerWait* FileDesc::set_peer_wait(PeerWait* w) {
    PeerWait* old = t_peerWait;
    t_peerWait = w;
    return old;
}

int FileDesc::poll_peer(int fd, short events, int ms, short* revents) {
    pollfd p{fd, events, 0};
    PeerWait* w = t_peerWait;
    int r;
    // A poll with ms 0 never sleeps, so giving something up around it would gain nothing.
    if (w && ms != 0) {
        w->begin();
        r = ::poll(&p, 1, ms);
        // end() may make calls that change errno, and wait_for needs poll's own value to tell
        // EINTR from a real error.
        const int saved = errno;
        w->end();
        errno = saved;
    } else {
        r = ::poll(&p, 1, ms);
    }
    if (revents) *revents = p.revents;
    return r;
}

FileDesc::FileDesc(int fd, bool owns) : fd_(fd), owns_(owns), kind_(detect_kind(fd)) {}

FileDesc::~FileDesc() {
    // Inside a destructor the virtual call reaches this class's close(), not an override, so a
    // derived class has to do its own closing work in its own destructor.
    if (owns_) close();
}

FileDesc* FileDesc::open(const char* path, int flags, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return new FileDesc(fd, true);
}

int FileDesc::wait_for(short events) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    // Without a time-out the transfer itself waits, unless the thread gives
    // something up around its waits.
    const bool bounded = timeout_ > 0 || timeout_ms_ > 0;
    if (!bounded && !t_peerWait) return 1;
    using clock = std::chrono::steady_clock;
    // Milliseconds win when set. 1000LL makes the product 64 bits wide, as seconds above about 2.1
    // million would overflow an int. Without a bound the deadline goes unused.
    auto deadline = clock::now() + (timeout_ms_ > 0 ? std::chrono::milliseconds(timeout_ms_)
                                                    : std::chrono::milliseconds(timeout_ * 1000LL));
    for (;;) {
        // Recomputed on every round so that signals cannot stretch the wait: with 5 s allowed and
        // an interruption after 2 s, the next poll gets about 3000 ms. At 0 it still polls once,
        // so a descriptor that is ready counts.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left < 0) left = 0;
        if (!bounded) left = -1;
        short revents = 0;
        int r = poll_peer(fd_, events, static_cast<int>(left), &revents);
        if (r > 0) {
            if (revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            // POLLHUP and POLLERR: let the transfer itself report what happened.
            return 1;
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

ssize_t FileDesc::read(void* buf, size_t n) {
    // A time-out (0) and an error (-1) both become -1 here; errno, set by wait_for, tells them
    // apart.
    if (wait_for(POLLIN) <= 0) return -1;
    ssize_t r;
    do {
        r = ::read(fd_, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t FileDesc::write(const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    // Each round waits afresh, so the time-out bounds one part and not the whole. If 4096 of 10000
    // bytes go out, the next round sends 5904 from offset 4096. A failure after some parts answers
    // -1, without saying how much was sent. With n 0 the descriptor is not touched.
    while (done < n) {
        if (wait_for(POLLOUT) <= 0) return -1;
        ssize_t r;
        if (kind_ == KIND_STREAM_SOCKET) {
            r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL); // no SIGPIPE: EPIPE instead
        } else if (kind_ == KIND_PIPE) {
            // The guard's scope ends before r is examined, so the signal is gone and the mask
            // restored by then, with errno intact.
            PipeSignalGuard guard;
            r = ::write(fd_, p + done, n - done);
            if (r < 0 && errno == EPIPE) guard.note_epipe();
        } else {
            r = ::write(fd_, p + done, n - done);
        }
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Makes one successful call at most and may send fewer than n bytes, unlike write(), so the caller
// must look at the count.
ssize_t FileDesc::send(const void* buf, size_t n, int flags) {
    if (wait_for(POLLOUT) <= 0) return -1;
    ssize_t r;
    do {
        r = ::send(fd_, buf, n, flags | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t FileDesc::recvfrom(void* buf, size_t n, int flags, sockaddr* from, socklen_t* fromlen) {
    if (wait_for(POLLIN) <= 0) return -1;
    ssize_t r;
    do {
        r = ::recvfrom(fd_, buf, n, flags, from, fromlen);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t FileDesc::sendto(const void* buf, size_t n, int flags, const sockaddr* to, socklen_t tolen) {
    if (wait_for(POLLOUT) <= 0) return -1;
    ssize_t r;
    do {
        r = ::sendto(fd_, buf, n, flags | MSG_NOSIGNAL, to, tolen);
    } while (r < 0 && errno == EINTR);
    return r;
}

off_t FileDesc::lseek(off_t offset, int whence) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::lseek(fd_, offset, whence);
}

int FileDesc::sync() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::fsync(fd_);
}

int FileDesc::close() {
    if (fd_ < 0) return 0;
    int fd = fd_;
    // Cleared before the system call, so a second close() does nothing instead of closing a number
    // the system may have given out again.
    fd_ = -1;
    // Linux closes the descriptor even when close reports EINTR; no retry.
    return ::close(fd);
}

// Ownership passes to the caller: the destructor then finds -1 and closes nothing.
int FileDesc::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int FileDesc::connect_timeout(int fd, const sockaddr* addr, socklen_t len, int seconds) {
    if (seconds <= 0) seconds = DEFAULT_CONNECT_TIMEOUT;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    // Non-blocking mode makes connect return at once, leaving the waiting to the poll below.
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = ::connect(fd, addr, len);
    // After EINTR the connection attempt carries on in the kernel, so it is waited for like
    // EINPROGRESS and not started again.
    if (rc < 0 && (errno == EINPROGRESS || errno == EINTR)) {
        using clock = std::chrono::steady_clock;
        auto deadline = clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left < 0) left = 0;
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) {
                errno = ETIMEDOUT;
                rc = -1;
                break;
            }
            if (r < 0) {
                rc = -1;
                break;
            }
            // Writable means only that the attempt has ended. SO_ERROR holds its outcome: 0 for
            // connected, or a code such as ECONNREFUSED, which becomes errno.
            int err = 0;
            socklen_t el = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0) {
                rc = -1;
            } else if (err != 0) {
                errno = err;
                rc = -1;
            } else {
                rc = 0;
            }
            break;
        }
    }
    // Every outcome after the switch to non-blocking passes here, so the caller gets its original
    // flags back. The descriptor stays open even on failure and remains the caller's to close.
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return rc;
}
