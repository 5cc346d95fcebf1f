// A file descriptor of any kind (file, pipe, stream or datagram socket,
// standard input or output) with time-outs on reads and writes.
//
// Transfers answer the byte count, or -1 with errno set: ETIMEDOUT when the
// time-out passed, EBADF once the descriptor is closed.  EINTR is retried.
// A descriptor that was closed stays a valid object whose transfers fail.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

class FileDesc {
public:
    // What the descriptor stands for; the SSL layer adds its own kind.
    enum Kind : int {
        KIND_FILE = 0,
        KIND_STREAM_SOCKET = 1,
        KIND_DGRAM_SOCKET = 2,
        KIND_PIPE = 3,
        KIND_SSL = 4,
    };

    // Default time-outs in seconds.
    static constexpr int DEFAULT_READ_TIMEOUT = 300;
    static constexpr int DEFAULT_CONNECT_TIMEOUT = 10;

    // Wraps an open descriptor; with `owns` the object closes it at the end.
    explicit FileDesc(int fd, bool owns = true);
    virtual ~FileDesc();
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    // open(2); null with errno on failure.
    static FileDesc* open(const char* path, int flags, mode_t mode = 0600);

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    virtual int kind() const { return kind_; }

    // Time-out of one read or write in seconds; 0 or below waits forever.
    void set_timeout(int seconds) {
        timeout_ = seconds;
        timeout_ms_ = 0;
    }
    int timeout() const { return timeout_; }
    // The same in milliseconds (0 or below: the time-out in seconds again).
    void set_timeout_ms(int ms) { timeout_ms_ = ms > 0 ? ms : 0; }
    int timeout_ms() const { return timeout_ms_ > 0 ? timeout_ms_ : timeout_ * 1000; }
    int timeout_ms_setting() const { return timeout_ms_; }

    // One read of at most n bytes, waiting for data up to the time-out.
    // 0 at end of file.
    virtual ssize_t read(void* buf, size_t n);
    // Writes all n bytes (or fails), waiting for room up to the time-out for
    // each part.
    virtual ssize_t write(const void* buf, size_t n);
    virtual ssize_t send(const void* buf, size_t n, int flags);
    virtual ssize_t recvfrom(void* buf, size_t n, int flags, sockaddr* from, socklen_t* fromlen);
    virtual ssize_t sendto(const void* buf, size_t n, int flags, const sockaddr* to, socklen_t tolen);

    // Bytes this layer holds already read from the descriptor and not yet
    // handed out (an SSL record's rest); a poll of the descriptor does not
    // see them.
    virtual size_t buffered() const { return 0; }

    off_t lseek(off_t offset, int whence);
    int sync();
    // Closes the descriptor; later transfers fail with EBADF.  Answers the
    // result of close(2), 0 for a descriptor already closed.
    virtual int close();
    // Gives up the descriptor without closing it and answers it.
    int release();

    // What the calling thread does around each wait for its peer (set per
    // thread, null for nothing): the transactions give up their locks there,
    // so that a peer that is slow or silent keeps no one else waiting.  They
    // run around every poll of a transfer (no extra system call).
    class PeerWait {
    public:
        virtual ~PeerWait() = default;
        virtual void begin() = 0;
        virtual void end() = 0;
    };
    static PeerWait* peer_wait();
    // Answers the one it replaces.
    static PeerWait* set_peer_wait(PeerWait* w);
    // One poll of `fd` for `events` up to `ms` (negative: no bound), with
    // the thread's PeerWait around it unless `ms` is 0.
    static int poll_peer(int fd, short events, int ms, short* revents);

    // connect(2) bounded by a time-out in seconds (0 or below: the default).
    // Answers 0, or -1 with errno (ETIMEDOUT when the time passed).
    static int connect_timeout(int fd, const sockaddr* addr, socklen_t len, int seconds);

protected:
    // Waits until the descriptor is readable (events POLLIN) or writable
    // (POLLOUT).  1 ready, 0 timed out (errno ETIMEDOUT), -1 error.
    int wait_for(short events);

    int fd_;
    bool owns_;
    int kind_;
    int timeout_ = DEFAULT_READ_TIMEOUT;
    int timeout_ms_ = 0; // > 0: replaces timeout_
};
