/*
 * Carries a FileDesc's reads and writes through TLS over a socket that is already connected.
 * handshake takes an SSL object from the security environment and gives it a BIO whose callbacks
 * lead back into bio_read and bio_write, so the OpenSSL calls end in wait_io and a plain recv or
 * send. A failure down there leaves its errno in last_errno_, from which handshake and
 * transfer_failed choose the errno the caller sees. A handshake must succeed before read, write or
 * sslShutdown can work, and a failed handshake or transfer sets broken_ for good.
 */
#include "tqrapi/security/SslFileDesc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/security/SecurityFiles.h"
#include "tqrapi/security/SslSecurity.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// The BIO between SSL and the descriptor: blocking transfers bounded by the
// connection's time-out or the handshake's deadline, never raising SIGPIPE.
int bio_write_cb(BIO* b, const char* buf, int n) {
    // A retry flag left set would make SSL_get_error report a wish to retry instead of
    // SSL_ERROR_SYSCALL. These callbacks block until they finish or fail, so none of their
    // failures asks for a retry.
    BIO_clear_retry_flags(b);
    auto* self = static_cast<SslFileDesc*>(BIO_get_data(b));
    return self ? self->bio_write(buf, n) : -1;
}

int bio_read_cb(BIO* b, char* buf, int n) {
    BIO_clear_retry_flags(b);
    auto* self = static_cast<SslFileDesc*>(BIO_get_data(b));
    return self ? self->bio_read(buf, n) : -1;
}

// SSL flushes its BIO during a handshake and takes 0 as a failure, so FLUSH has to answer 1.
long bio_ctrl_cb(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1; // nothing is buffered here
        default: return 0;
    }
}

// BIO_read and BIO_write refuse a BIO whose init flag is unset. The data pointer comes later, from
// handshake.
int bio_create_cb(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// The BIO only borrows the SslFileDesc: freeing it leaves the socket open.
int bio_destroy_cb(BIO* b) {
    BIO_set_data(b, nullptr);
    return 1;
}

// The first call builds the method table and the whole process shares it. The static local keeps
// two threads from building it at once, and each connection from using up a new BIO type number.
BIO_METHOD* descriptor_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "Talvoren descriptor");
        if (m) {
            BIO_meth_set_write(m, bio_write_cb);
            BIO_meth_set_read(m, bio_read_cb);
            BIO_meth_set_ctrl(m, bio_ctrl_cb);
            BIO_meth_set_create(m, bio_create_cb);
            BIO_meth_set_destroy(m, bio_destroy_cb);
        }
        return m;
    }();
    return method;
}

} // namespace

SslFileDesc::SslFileDesc(int fd, SslSecurity* security, bool owns) : FileDesc(fd, owns), security_(security) {}

SslFileDesc::~SslFileDesc() {
    // The base destructor would only close the descriptor: the SSL state
    // goes first, with the close notice when this object owns the connection.
    if (owns_) {
        close();
        owns_ = false;
    } else {
        // The descriptor belongs to someone else, so no close notice goes out and the socket stays
        // open.
        free_ssl();
    }
}

// SSL_free also frees the BIO that SSL_set_bio handed over, so nothing else may free it.
void SslFileDesc::free_ssl() {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
}

// An IPv6 host goes in brackets to keep its colons apart from the port's. When getpeername fails,
// the descriptor number stands in. The call can change errno, so callers set their errno after
// logging.
std::string SslFileDesc::peer_text() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ >= 0 && getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        char host[INET6_ADDRSTRLEN] = "";
        if (ss.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
            return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
        }
        if (ss.ss_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
            return std::string("[") + host + "]:" + std::to_string(ntohs(in6->sin6_port));
        }
    }
    return "the peer on fd " + std::to_string(fd_);
}

// Answers 1 when the transfer can be tried, 0 with ETIMEDOUT when time is up, -1 with errno on
// failure. A running deadline overrides timeout_; with neither, the wait is unbounded.
int SslFileDesc::wait_io(short events) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    using clock = std::chrono::steady_clock;
    const bool bounded = has_deadline_ || timeout_ > 0;
    // The end is fixed once, so a wait broken off by a signal resumes with what is left: with
    // timeout_ 30 and a signal after 12 seconds, the next poll gets 18000 ms.
    const clock::time_point end = has_deadline_ ? deadline_ : clock::now() + std::chrono::seconds(timeout_);
    for (;;) {
        int wait_ms = -1;
        if (bounded) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return 0;
            }
            wait_ms = static_cast<int>(left);
        }
        // The handshake's waits keep what the thread holds (a handshake has
        // its own deadline); the transfers after it do as FileDesc's.
        short revents = 0;
        int r;
        if (has_deadline_) {
            pollfd p{fd_, events, 0};
            r = ::poll(&p, 1, wait_ms);
            revents = p.revents;
        } else {
            r = poll_peer(fd_, events, wait_ms, &revents);
        }
        if (r > 0) {
            if (revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1; // the transfer reports a hang-up or an error itself
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

// A recv of 0, the peer's end of stream, leaves last_errno_ at the 0 set before the SSL call. That
// is how a vanished peer (ECONNRESET) is told from a socket error.
int SslFileDesc::bio_read(char* buf, int n) {
    if (wait_io(POLLIN) <= 0) {
        last_errno_ = errno;
        return -1;
    }
    ssize_t r;
    do {
        r = ::recv(fd_, buf, static_cast<size_t>(n), 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) last_errno_ = errno;
    return static_cast<int>(r);
}

// A short count is a valid answer, as SSL calls again for the rest. After EAGAIN the wait starts
// over: a deadline keeps its end, while timeout_ counts anew.
int SslFileDesc::bio_write(const char* buf, int n) {
    for (;;) {
        if (wait_io(POLLOUT) <= 0) {
            last_errno_ = errno;
            return -1;
        }
        ssize_t r = ::send(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) last_errno_ = errno;
        return static_cast<int>(r);
    }
}

int SslFileDesc::sslAccept(int seconds) { return handshake(true, seconds); }

int SslFileDesc::sslConnect(int seconds) { return handshake(false, seconds); }

// Once SSL_accept or SSL_connect has run, ssl_ stays set even on failure, so another attempt gets
// EALREADY.
int SslFileDesc::handshake(bool server, int seconds) {
    const char* side = server ? "accept" : "connect";
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (ssl_) {
        errno = EALREADY;
        return -1;
    }
    if (!security_) {
        dprintfx(D_ALWAYS, "SSL: no security environment for the %s with %s.\n", side, peer_text().c_str());
        errno = EINVAL;
        return -1;
    }
    ssl_ = security_->newConnection(server);
    if (!ssl_) {
        errno = EPROTO;
        return -1;
    }
    BIO* bio = BIO_new(descriptor_method());
    if (!bio) {
        free_ssl();
        errno = ENOMEM;
        return -1;
    }
    // The data pointer must be in place before the handshake, or the callbacks answer -1.
    // SSL_set_bio takes over the single reference for both directions, so bio is not freed here.
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);

    if (seconds <= 0) seconds = DEFAULT_HANDSHAKE_TIMEOUT;
    // All waits of the handshake share this one moment. With 30 seconds and messages 12 seconds
    // apart, the second wait has 18 seconds, the third 6, and the third message comes too late.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    has_deadline_ = true;
    last_errno_ = 0;
    // SSL_get_error looks at this thread's error queue, so a stale entry would make a socket error
    // pass for an SSL failure.
    ERR_clear_error();
    int r = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
    has_deadline_ = false;

    int err = 0;
    std::string reason;
    if (r != 1) {
        // The verify result comes first: a certificate refused by verify_peer also ends in a
        // general SSL error and would otherwise be reported as EPROTO.
        long vr = SSL_get_verify_result(ssl_);
        int se = SSL_get_error(ssl_, r);
        if (vr != X509_V_OK) {
            err = EACCES;
            reason = std::string("the peer's certificate was refused (") + X509_verify_cert_error_string(vr) + ")";
            ERR_clear_error();
        } else if (se == SSL_ERROR_SYSCALL && last_errno_ == ETIMEDOUT) {
            err = ETIMEDOUT;
            reason = "no handshake within " + std::to_string(seconds) + " seconds";
            ERR_clear_error();
        } else if (se == SSL_ERROR_SYSCALL) {
            err = last_errno_ ? last_errno_ : ECONNRESET;
            reason = last_errno_ ? std::strerror(last_errno_) : "the peer closed the connection";
            ERR_clear_error();
        } else {
            err = EPROTO;
            reason = tqsec::ssl_errors();
        }
    } else {
        // The verify result is X509_V_OK even when no certificate was shown, hence the null test.
        // isAuthorized is asked again because readKeys may have replaced the list since
        // verify_peer ran. Under TLS 1.3 SSL_connect can succeed before the server has judged this
        // side's certificate; that refusal surfaces in a later transfer.
        X509* cert = SSL_get0_peer_certificate(ssl_);
        if (!cert || SSL_get_verify_result(ssl_) != X509_V_OK || !security_->isAuthorized(cert)) {
            err = EACCES;
            reason = "the peer showed no authorized certificate";
        } else {
            peer_name_ = SslSecurity::commonName(cert);
        }
    }
    if (err) {
        dprintfx(D_ALWAYS, "SSL: %s with %s failed: %s.\n", side, peer_text().c_str(), reason.c_str());
        broken_ = true;
        errno = err;
        return -1;
    }
    established_ = true;
    dprintfx(D_STREAM, "SSL: %s with %s done, peer \"%s\", %s, %s.\n", side, peer_text().c_str(), peer_name_.c_str(),
             SSL_get_version(ssl_), SSL_get_cipher_name(ssl_));
    return 0;
}

int SslFileDesc::transfer_failed(int ret, const char* what) {
    int se = SSL_get_error(ssl_, ret);
    broken_ = true;
    int err;
    if (se == SSL_ERROR_SYSCALL) {
        err = last_errno_ ? last_errno_ : ECONNRESET;
        ERR_clear_error();
    } else if (se == SSL_ERROR_SSL) {
        // The reason is peeked at here because ssl_errors empties the queue.
        unsigned long e = ERR_peek_last_error();
        err = ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? ECONNRESET : EPROTO;
        dprintfx(D_STREAM, "SSL: %s with %s failed: %s.\n", what, peer_text().c_str(), tqsec::ssl_errors().c_str());
    } else {
        err = EIO;
        ERR_clear_error();
    }
    errno = err;
    return -1;
}

ssize_t SslFileDesc::read(void* buf, size_t n) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (!established_ || broken_ || !ssl_) {
        errno = ENOTCONN;
        return -1;
    }
    if (n == 0) return 0;
    size_t got = 0;
    last_errno_ = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return static_cast<ssize_t>(got);
    // SSL_read_ex answers 0 on failure, and SSL_get_error wants that return value.
    if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return 0; // the peer's close notice
    return transfer_failed(0, "read");
}

// If a 100-byte record was read with a 40-byte buffer, 60 bytes wait here while poll on the socket
// may show nothing.
size_t SslFileDesc::buffered() const {
    if (!ssl_ || !established_ || broken_) return 0;
    const int n = SSL_pending(ssl_);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

ssize_t SslFileDesc::write(const void* buf, size_t n) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (!established_ || broken_ || !ssl_) {
        errno = ENOTCONN;
        return -1;
    }
    if (shut_) {
        errno = EPIPE;
        return -1;
    }
    if (n == 0) return 0;
    size_t done = 0;
    last_errno_ = 0;
    ERR_clear_error();
    // Partial writes are not enabled, so success means all n bytes were handed on and done equals
    // n.
    if (SSL_write_ex(ssl_, buf, n, &done) == 1) return static_cast<ssize_t>(done);
    return transfer_failed(0, "write");
}

ssize_t SslFileDesc::send(const void* buf, size_t n, int) { return write(buf, n); }

ssize_t SslFileDesc::recvfrom(void*, size_t, int, sockaddr*, socklen_t* fromlen) {
    if (fromlen) *fromlen = 0;
    errno = EOPNOTSUPP;
    return -1;
}

ssize_t SslFileDesc::sendto(const void*, size_t, int, const sockaddr*, socklen_t) {
    errno = EOPNOTSUPP;
    return -1;
}

int SslFileDesc::sslShutdown() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (!established_ || broken_ || !ssl_) {
        errno = ENOTCONN;
        return -1;
    }
    if (shut_) return 0;
    // Set before sending, so a failed notice is not tried again. The short deadline keeps a peer
    // that no longer reads from holding the caller under a long or unbounded timeout_.
    shut_ = true;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(SHUTDOWN_TIMEOUT);
    has_deadline_ = true;
    last_errno_ = 0;
    ERR_clear_error();
    int r = SSL_shutdown(ssl_);
    has_deadline_ = false;
    // 0 means the notice went out but the peer's has not arrived, 1 that both are done. Neither is
    // waited for further, and read still works since broken_ stays false.
    if (r >= 0) {
        dprintfx(D_STREAM, "SSL: close notice sent to %s.\n", peer_text().c_str());
        return 0;
    }
    return transfer_failed(r, "shutdown");
}

int SslFileDesc::close() {
    if (fd_ >= 0 && established_ && !broken_ && !shut_ && ssl_) {
        // A failed notice does not show in errno or in the answer, which is that of
        // FileDesc::close.
        int saved = errno;
        sslShutdown();
        errno = saved;
    }
    free_ssl();
    established_ = false;
    return FileDesc::close();
}

// Call it after the handshake: before that peerName() is empty, and so is the stream's user name.
TqStream* SslFileDesc::makeStream(SslFileDesc* desc, bool owns) {
    if (!desc) return nullptr;
    // Its reads stop at the end of each request, as a plain connection's
    // do (TqStream.h); what is left of an SSL record stays in the SSL layer
    // (buffered()).
    auto* stream = new RecordBoundStream(desc, owns);
    stream->setUserName(::string(desc->peerName().c_str()));
    return stream;
}
