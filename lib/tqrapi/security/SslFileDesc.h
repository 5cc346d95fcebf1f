// A connection to a peer cluster through SSL: a stream socket whose reads and
// writes go through TLS.  It plugs into the streams like any descriptor
// (connection kind 4, FileDesc::KIND_SSL).
//
// Life: construct over a connected socket, run sslAccept (the listening
// side) or sslConnect (the connecting side), then read and write; end with
// sslShutdown (the close notice at the end of a transmission) and close.
// A handshake is bounded as a whole by its time-out, so a peer that stays
// silent or trickles bytes cannot hold it longer; reads and writes after it
// take the descriptor's time-out for each transfer.  The peer must show a
// certificate among the security environment's authorized ones; its common
// name becomes the peer's name and the user name of a stream made with
// makeStream.
//
// Transfers answer like FileDesc's: the byte count, 0 when the peer closed
// SSL with its close notice, -1 with errno otherwise (ETIMEDOUT, ENOTCONN
// before the handshake, EACCES for a refused peer, ECONNRESET when the
// connection ended without a close notice, EPROTO for an SSL failure, EPIPE
// for a write after sslShutdown).  After a failure the connection carries
// nothing more.  One thread at a time may use a connection.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include "tqrapi/stream/FileDesc.h"

class SslSecurity;
class TqStream;

class SslFileDesc : public FileDesc {
public:
    static constexpr int DEFAULT_HANDSHAKE_TIMEOUT = 30; // seconds
    static constexpr int SHUTDOWN_TIMEOUT = 5;           // seconds for the close notice

    // Over a connected stream socket; with `owns` the object closes it.
    SslFileDesc(int fd, SslSecurity* security, bool owns = true);
    ~SslFileDesc() override;

    int kind() const override { return KIND_SSL; }

    // The handshakes; `seconds` <= 0 takes DEFAULT_HANDSHAKE_TIMEOUT.
    // Answer 0, or -1 with errno and the reason logged.
    int sslAccept(int seconds = 0);
    int sslConnect(int seconds = 0);

    bool established() const { return established_ && !broken_; }
    // The common name of the peer's certificate; empty before the handshake.
    const std::string& peerName() const { return peer_name_; }

    ssize_t read(void* buf, size_t n) override;
    // The decrypted bytes of the current SSL record not read yet.
    size_t buffered() const override;
    ssize_t write(const void* buf, size_t n) override;
    // The flags do not apply to SSL: the same as write.
    ssize_t send(const void* buf, size_t n, int flags) override;
    // Datagrams do not go through SSL: -1 with EOPNOTSUPP.
    ssize_t recvfrom(void* buf, size_t n, int flags, sockaddr* from, socklen_t* fromlen) override;
    ssize_t sendto(const void* buf, size_t n, int flags, const sockaddr* to, socklen_t tolen) override;

    // Sends the close notice (once); the peer's reads then end with 0.
    // Reading what the peer still sends stays possible.  Answers 0, or -1
    // with errno (ENOTCONN when no working connection).
    int sslShutdown();
    // Sends the close notice when the connection is sound and not shut
    // down yet, then closes the descriptor.
    int close() override;

    // A stream over this connection whose user name is the peer's name.
    static TqStream* makeStream(SslFileDesc* desc, bool owns = true);

    // The raw socket transfers under the SSL layer, bounded by the
    // handshake's deadline or the descriptor's time-out.  Only the SSL
    // layer calls them.
    int bio_read(char* buf, int n);
    int bio_write(const char* buf, int n);

private:
    int handshake(bool server, int seconds);
    int wait_io(short events);
    int transfer_failed(int ret, const char* what);
    void free_ssl();
    std::string peer_text() const;

    SslSecurity* security_;
    SSL* ssl_ = nullptr;
    bool established_ = false;
    bool broken_ = false;
    bool shut_ = false;
    int last_errno_ = 0;
    bool has_deadline_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    std::string peer_name_;
};
