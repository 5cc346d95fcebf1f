// Tests of the SSL environment and of SSL connections between clusters, with
// key material made by the cluster key creator in a temporary directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "tqrapi/log/TqError.h"
#include "tqrapi/security/ClusterKeys.h"
#include "tqrapi/security/SslFileDesc.h"
#include "tqrapi/security/SslSecurity.h"
#include "tqrapi/security/security_test_util.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqstring.h"

namespace {

using sectest::read_file;
using sectest::TempDir;
using sectest::write_file;

constexpr int kHandshake = 5; // seconds: bounds every handshake that should succeed

// An end that could not be made stays -1, so callers can test both for >= 0.
struct SocketPair {
    int a = -1; // the accepting end
    int b = -1; // the connecting end
};

enum class Transport { UnixPair, Loopback };

// Gives two connected stream sockets, either a Unix pair or a TCP connection over the loopback
// interface. On failure it closes the sockets it no longer needs and leaves the missing ends at
// -1.
SocketPair make_pair(Transport t) {
    SocketPair p;
    if (t == Transport::UnixPair) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            p.a = sv[0];
            p.b = sv[1];
        }
        return p;
    }
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
    // addr, which the connect below uses.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (ls >= 0) ::close(ls);
        return p;
    }
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection from the listen backlog, so connecting first and
    // accepting afterwards works on a single thread.
    if (c >= 0 && FileDesc::connect_timeout(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr, 5) == 0) {
        p.b = c;
        p.a = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    } else if (c >= 0) {
        ::close(c);
    }
    ::close(ls);
    return p;
}

// Key material of three clusters: alpha and beta know each other; gamma
// knows beta, but beta does not know gamma.
class SslTest : public ::testing::Test {
protected:
    // All three clusters are made before any authorize call, because that call copies the
    // certificate file of the peer.
    void SetUp() override {
        for (const char* c : {"alpha", "beta", "gamma"}) make_cluster(dir(c), c);
        authorize(dir("alpha"), "beta");
        authorize(dir("beta"), "alpha");
        authorize(dir("gamma"), "beta");
    }

    std::string dir(const std::string& cluster) const { return tmp_.sub(cluster); }

    // The ASSERT leaves only this function on failure, not the test that called it.
    void make_cluster(const std::string& at, const char* name) {
        TqError* err = nullptr;
        int rc = tq_create_cluster_keys(at.c_str(), name, &err);
        ASSERT_EQ(rc, 0) << (err ? err->text().c_str() : "");
        delete err;
    }

    // Puts the peer cluster's certificate into the authorized keys of `at`.
    void authorize(const std::string& at, const std::string& peer) {
        write_file(at + "/authorized_keys/" + peer + ".pem", read_file(dir(peer) + "/certificate.pem"), 0644);
    }

    // The key files are read at this moment, so a test must put its certificates in place first or
    // call readKeys later. EXPECT is used because ASSERT cannot return from a function that gives
    // a value.
    std::unique_ptr<SslSecurity> env(const std::string& cluster) {
        auto s = std::make_unique<SslSecurity>();
        EXPECT_EQ(s->initializeSsl(dir(cluster).c_str(), ""), 0) << cluster;
        return s;
    }

    TempDir tmp_;
};

// One handshake on each side at the same time.
struct Handshake {
    // Starts as failed, so a side that never ran does not pass for a success.
    int accept_rc = -1, accept_errno = 0;
    int connect_rc = -1, connect_errno = 0;
};

// The accept runs on a second thread because both sides must exchange messages to finish. The join
// makes all four results readable by the caller.
Handshake shake(SslFileDesc& server, SslFileDesc& client, int seconds = kHandshake) {
    Handshake h;
    std::thread t([&] {
        h.accept_rc = server.sslAccept(seconds);
        // errno belongs to the thread that made the call, so each side saves its own before
        // anything else can change it.
        h.accept_errno = errno;
    });
    h.connect_rc = client.sslConnect(seconds);
    h.connect_errno = errno;
    t.join();
    return h;
}

// ---- Exchanges ------------------------------------------------------------

class SslExchange : public SslTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(SslExchange, RecordsTravelBothWaysAndTheCloseNoticeEndsTheStream) {
    auto alpha = env("alpha");
    auto beta = env("beta");
    SocketPair p = make_pair(GetParam());
    ASSERT_GE(p.a, 0);
    ASSERT_GE(p.b, 0);
    SslFileDesc server(p.a, beta.get());
    SslFileDesc client(p.b, alpha.get());
    EXPECT_EQ(server.kind(), FileDesc::KIND_SSL);

    // 300 kB cross many TLS records and partial socket writes.
    std::string big(300000, '\0');
    // Neighbouring bytes differ (index 1 gives 7919 >> 3 = 989, which is 221 as a byte), so a lost
    // or displaced piece shows in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);

    std::string server_user, got_text, got_big;
    int got_int = 0, server_kind = -1, accept_rc = -1;
    // read answers -1, 0 or a count, so -2 left here means that the server thread never reached
    // its last read.
    ssize_t after_notice = -2;
    // The thread makes no checks of its own: it leaves early on trouble, and the starting values
    // of the variables above then fail the checks after the join.
    std::thread srv([&] {
        accept_rc = server.sslAccept(kHandshake);
        if (accept_rc != 0) return;
        std::unique_ptr<TqStream> s(SslFileDesc::makeStream(&server, false));
        s->set_timeout(kHandshake);
        server_user = s->userName().c_str();
        server_kind = s->connectionKind();
        s->decode();
        ::string text;
        datum d{};
        // The order int, string, datum must match the client's route calls, since the stream is
        // read in the order it was written.
        if (!s->route(got_int) || !s->route(text) || !s->route(d)) return;
        got_text = text.c_str();
        if (d.dptr) got_big.assign(d.dptr, static_cast<size_t>(d.dsize));
        free(d.dptr);
        // Finishes the request's record before the stream turns round to send the answer.
        s->skiprecord();
        s->encode();
        int answer = got_int + 1;
        if (!s->route(answer) || !s->endofrecord(TRUE)) return;
        char byte;
        // The client sends nothing more after its request, so this read waits until the client's
        // close notice arrives.
        after_notice = server.read(&byte, 1);
    });

    ASSERT_EQ(client.sslConnect(kHandshake), 0);
    EXPECT_EQ(client.peerName(), "beta");
    std::unique_ptr<TqStream> c(SslFileDesc::makeStream(&client, false));
    c->set_timeout(kHandshake);
    EXPECT_EQ(c->connectionKind(), 4);
    EXPECT_STREQ(c->userName().c_str(), "beta");
    int v = 204;
    ::string hello("hello from alpha");
    datum d{const_cast<char*>(big.data()), static_cast<int>(big.size())};
    // endofrecord(TRUE) sends the record at once. Left in the buffer, it would keep the server
    // waiting for the request and the client for its answer.
    ASSERT_TRUE(c->route(v) && c->route(hello) && c->route(d) && c->endofrecord(TRUE));
    c->decode();
    int answer = 0;
    ASSERT_TRUE(c->route(answer));
    EXPECT_EQ(answer, 205);
    // Only the stream goes here. The descriptor outlives it and is still needed for the shutdown
    // and for the write that must be refused.
    c.reset();
    EXPECT_EQ(client.sslShutdown(), 0);
    EXPECT_EQ(client.write("x", 1), -1) << "nothing goes out after the close notice";
    EXPECT_EQ(errno, EPIPE);
    // Everything the server thread wrote may be read only from here on.
    srv.join();

    EXPECT_EQ(accept_rc, 0);
    EXPECT_EQ(server.peerName(), "alpha");
    EXPECT_EQ(server_user, "alpha");
    EXPECT_EQ(server_kind, 4);
    EXPECT_EQ(got_int, 204);
    EXPECT_EQ(got_text, "hello from alpha");
    // Compared inside EXPECT_TRUE so that a mismatch reports the size and does not print both 300
    // kB strings.
    EXPECT_TRUE(got_big == big) << "the 300 kB datum arrived changed (" << got_big.size() << " bytes)";
    EXPECT_EQ(after_notice, 0) << "the close notice is a clean end of input";
}

// The name function makes the tests end in SocketPair or Loopback where they would otherwise carry
// an index.
INSTANTIATE_TEST_SUITE_P(Transports, SslExchange, ::testing::Values(Transport::UnixPair, Transport::Loopback),
                         [](const ::testing::TestParamInfo<Transport>& i) {
                             return i.param == Transport::UnixPair ? std::string("SocketPair")
                                                                   : std::string("Loopback");
                         });

// Two requests in one SSL record: the receiving stream reads the first to
// its end and no further; the second stays in the SSL layer, where
// buffered() tells the listener to serve it without waiting on the socket.
TEST_F(SslTest, TheStreamStopsAtTheEndOfEachRequest) {
    auto alpha = env("alpha");
    auto beta = env("beta");
    SocketPair p = make_pair(Transport::Loopback);
    ASSERT_GE(p.a, 0);
    ASSERT_GE(p.b, 0);
    SslFileDesc server(p.a, beta.get());
    SslFileDesc client(p.b, alpha.get());
    Handshake h = shake(server, client);
    ASSERT_EQ(h.accept_rc, 0);
    ASSERT_EQ(h.connect_rc, 0);
    // Two records of two ints each (7, 8 and 9, 10), written at once.
    const unsigned char two[] = {0x80, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 8, 0x80, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 10};
    // One write carries both requests, 24 bytes in all, so they reach the server together.
    ASSERT_EQ(client.write(two, sizeof two), static_cast<ssize_t>(sizeof two));
    std::unique_ptr<TqStream> s(SslFileDesc::makeStream(&server, false));
    s->set_timeout(kHandshake);
    ASSERT_EQ(s->read_whole_record(4096, 5000, 5000), NetStream::WHOLE_OK);
    int a = 0, b = 0;
    ASSERT_TRUE(s->route(a) && s->route(b));
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 8);
    // Each request is 12 bytes: a 4-byte record mark and two 4-byte ints. Of the 24 written, 24 -
    // 12 = 12 remain, so the stream took no byte of the second request.
    EXPECT_EQ(server.buffered(), 12u) << "the next request is left whole in the SSL layer";
    ASSERT_EQ(s->read_whole_record(4096, 5000, 5000), NetStream::WHOLE_OK);
    ASSERT_TRUE(s->route(a) && s->route(b));
    EXPECT_EQ(a, 9);
    EXPECT_EQ(b, 10);
    EXPECT_EQ(server.buffered(), 0u);
}

TEST_F(SslTest, TransfersOutsideAWorkingConnectionFail) {
    auto alpha = env("alpha");
    auto beta = env("beta");
    SocketPair p = make_pair(Transport::UnixPair);
    SslFileDesc server(p.a, beta.get());
    SslFileDesc client(p.b, alpha.get());
    char buf[8];
    // Before the handshake, data must not pass in the clear: write, read and shutdown all fail
    // with ENOTCONN. Each errno is checked before the next call can replace it.
    EXPECT_EQ(client.write("x", 1), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(client.read(buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(client.sslShutdown(), -1);
    EXPECT_EQ(errno, ENOTCONN);
    // Refused for what it is and not for the state of the connection: the errno is EOPNOTSUPP
    // although no handshake has taken place yet.
    EXPECT_EQ(client.recvfrom(buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);

    Handshake h = shake(server, client);
    ASSERT_EQ(h.accept_rc, 0);
    ASSERT_EQ(h.connect_rc, 0);
    // The refused second handshake leaves the first connection usable; otherwise the read below
    // would report ENOTCONN and not the cut.
    EXPECT_EQ(client.sslConnect(1), -1) << "one handshake per connection";
    EXPECT_EQ(errno, EALREADY);

    // The peer's socket ends without a close notice: a cut, not an end.
    ASSERT_EQ(::shutdown(server.fd(), SHUT_WR), 0);
    // Bounds the read, so a cut that went unnoticed would fail the test and not hang it.
    client.set_timeout(kHandshake);
    EXPECT_EQ(client.read(buf, sizeof buf), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_FALSE(client.established());

    // After close the errno changes to EBADF, which sets a closed descriptor apart from one that
    // is merely not connected.
    EXPECT_EQ(server.close(), 0);
    EXPECT_EQ(server.write("x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

// ---- Refused peers --------------------------------------------------------

TEST_F(SslTest, PeersOutsideTheAuthorizedKeysAreRefused) {
    struct Case {
        const char* what;
        const char* server;
        const char* client;
        bool server_refuses; // the server does not know the client
        bool client_refuses; // the client does not know the server
    };
    // Each row names the accepting cluster first. In the first, beta accepts and gamma connects:
    // gamma knows beta, so only the server has a reason to refuse.
    const Case cases[] = {
        {"server does not know the client", "beta", "gamma", true, false},
        {"client does not know the server", "gamma", "beta", false, true},
        // The client judges the server's certificate first and ends there.
        {"neither knows the other", "alpha", "gamma", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made before the environments and the handshake, so it collects the messages of both
        // sides; the refusing side is told by the peer name in its message.
        sectest::LogCapture log;
        auto se = env(c.server);
        auto ce = env(c.client);
        SocketPair p = make_pair(Transport::UnixPair);
        SslFileDesc server(p.a, se.get());
        SslFileDesc client(p.b, ce.get());
        Handshake h = shake(server, client);

        // The accept fails whichever side refuses, but its errno is checked only when the server
        // itself refused.
        EXPECT_EQ(h.accept_rc, -1);
        EXPECT_TRUE(server.peerName().empty());
        if (c.server_refuses) {
            EXPECT_EQ(h.accept_errno, EACCES);
            EXPECT_NE(log.text().find(std::string("refused the peer certificate \"") + c.client + "\""),
                      std::string::npos)
                << log.text();
        }
        if (c.client_refuses) {
            EXPECT_EQ(h.connect_rc, -1);
            EXPECT_EQ(h.connect_errno, EACCES);
            EXPECT_NE(log.text().find(std::string("refused the peer certificate \"") + c.server + "\""),
                      std::string::npos)
                << log.text();
        } else if (h.connect_rc == 0) {
            // TLS 1.3 lets the client finish before the server judges its
            // certificate; the refusal then ends its first read.
            char buf[4];
            // The refusal may still be on its way, so the read waits for it, but not without
            // limit.
            client.set_timeout(kHandshake);
            EXPECT_EQ(client.read(buf, sizeof buf), -1);
        }
    }
}

// A certificate for the key in `dir` valid only between the two offsets
// (seconds from now), in PEM.
std::string dated_certificate(const std::string& dir, const char* cn, long from, long to) {
    // The cluster's own private key is used again, so the certificate still matches it and the
    // set-up accepts the pair; only the dates are unusual.
    std::string pem = read_file(dir + "/private.pem");
    BIO* kb = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    X509* c = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
    // The version field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(c, 2);
    X509_gmtime_adj(X509_getm_notBefore(c), from);
    X509_gmtime_adj(X509_getm_notAfter(c), to);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Issuer and subject are the same and the key signs its own certificate, making it
    // self-signed. The signature covers the fields, so it comes after all of them are set.
    X509_set_issuer_name(c, name);
    X509_sign(c, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, c);
    char* p = nullptr;
    // p points into memory owned by the BIO, so the text is copied out before the BIO is freed.
    long n = BIO_get_mem_data(out, &p);
    std::string text(p, static_cast<size_t>(n));
    BIO_free(out);
    X509_free(c);
    EVP_PKEY_free(key);
    return text;
}

TEST_F(SslTest, AnAuthorizedCertificateOutsideItsValidityIsRefused) {
    struct Case {
        const char* what;
        long from, to;
        const char* reason;
    };
    // Offsets in seconds, 86400 to a day: the expired one was valid from two days ago until
    // yesterday, the other starts tomorrow.
    const Case cases[] = {
        {"expired", -2 * 86400, -86400, "certificate has expired"},
        {"not yet valid", 86400, 2 * 86400, "certificate is not yet valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cert = dated_certificate(dir("gamma"), "gamma", c.from, c.to);
        // The same certificate goes to gamma and into beta's authorized keys, so beta knows it and
        // only its dates can be the ground for refusal. Both files must be in place before env
        // reads them.
        write_file(dir("gamma") + "/certificate.pem", cert, 0600);
        write_file(dir("beta") + "/authorized_keys/gamma.pem", cert, 0644);
        sectest::LogCapture log;
        // Both set-ups succeed with the dated certificate; its validity is judged in the
        // handshake.
        auto beta = env("beta");
        auto gamma = env("gamma");
        SocketPair p = make_pair(Transport::UnixPair);
        SslFileDesc server(p.a, beta.get());
        SslFileDesc client(p.b, gamma.get());
        Handshake h = shake(server, client);
        EXPECT_EQ(h.accept_rc, -1);
        EXPECT_EQ(h.accept_errno, EACCES);
        EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
    }
}

TEST_F(SslTest, RereadingTheKeysAddsAndWithdrawsPeers) {
    auto beta = env("beta");
    auto gamma = env("gamma");
    // Each attempt takes fresh sockets but the same two environments, so a changed result comes
    // from what beta has read. The accept result is returned because the client may finish before
    // the server has judged it.
    auto attempt = [&] {
        SocketPair p = make_pair(Transport::UnixPair);
        SslFileDesc server(p.a, beta.get());
        SslFileDesc client(p.b, gamma.get());
        return shake(server, client).accept_rc;
    };
    EXPECT_EQ(attempt(), -1);
    EXPECT_EQ(beta->authorizedCount(), 1u);

    authorize(dir("beta"), "gamma");
    EXPECT_EQ(attempt(), -1) << "a new file counts only once the keys are read again";
    ASSERT_EQ(beta->readKeys(), 0);
    // alpha from the fixture and gamma just added.
    EXPECT_EQ(beta->authorizedCount(), 2u);
    EXPECT_EQ(attempt(), 0);

    // A reread that fails keeps what was read before.
    const std::string bad = dir("beta") + "/authorized_keys/gamma.pem";
    // Mode 0666 lets others write the file, which the reread refuses. gamma is still accepted
    // afterwards, so the old set is replaced only when a reread succeeds.
    ASSERT_EQ(::chmod(bad.c_str(), 0666), 0);
    EXPECT_NE(beta->readKeys(), 0);
    EXPECT_TRUE(beta->ready());
    EXPECT_EQ(attempt(), 0);

    // Removing the file also removes what made the last reread fail, so this one succeeds and
    // leaves alpha alone in the set.
    ASSERT_EQ(::unlink(bad.c_str()), 0);
    ASSERT_EQ(beta->readKeys(), 0);
    EXPECT_EQ(attempt(), -1) << "a withdrawn certificate is refused";
}

// ---- Set-up ---------------------------------------------------------------

TEST_F(SslTest, SetUpRefusesUnsafeOrBrokenMaterial) {
    struct Case {
        const char* what;
        std::function<void(const std::string& d)> damage;
        const char* reason; // a piece of the logged reason
        // Only the last case names a cipher list; the others leave it empty.
        const char* ciphers = "";
    };
    const std::string other_cert = read_file(dir("alpha") + "/certificate.pem");
    // Each case spoils one thing in otherwise good material, so the logged reason shows which
    // check stopped the set-up. A new case should keep to a single fault and give text that no
    // other check logs.
    const Case cases[] = {
        {"directory readable by others", [](const std::string& d) { ::chmod(d.c_str(), 0755); }, "mode 0755"},
        {"directory open to the group", [](const std::string& d) { ::chmod(d.c_str(), 0750); }, "mode 0750"},
        {"private key readable by the group", [](const std::string& d) { ::chmod((d + "/private.pem").c_str(), 0640); },
         "private.pem has mode 0640"},
        {"certificate writable by others",
         [](const std::string& d) { ::chmod((d + "/certificate.pem").c_str(), 0666); }, "certificate.pem has mode"},
        {"authorized keys writable by others",
         [](const std::string& d) { ::chmod((d + "/authorized_keys").c_str(), 0777); }, "authorized_keys has mode"},
        {"an authorized key writable by others",
         [](const std::string& d) {
             write_file(d + "/authorized_keys/x.pem", read_file(d + "/certificate.pem"), 0666);
         },
         "x.pem has mode"},
        {"an authorized key that is no certificate",
         [](const std::string& d) { write_file(d + "/authorized_keys/x.pem", "not a certificate\n", 0644); },
         "x.pem holds no usable certificate"},
        {"no certificate", [](const std::string& d) { ::unlink((d + "/certificate.pem").c_str()); }, "certificate.pem"},
        {"certificate of another key",
         [&](const std::string& d) { write_file(d + "/certificate.pem", other_cert, 0600); },
         "is not the certificate of the private key"},
        {"no authorized keys directory", [](const std::string& d) { ::rmdir((d + "/authorized_keys").c_str()); },
         "authorized_keys"},
        {"cipher list that selects nothing", [](const std::string&) {}, "selects no usable cipher", "NO-SUCH-CIPHER"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps the damage of one from reaching the next.
        const std::string d = tmp_.sub("case" + std::to_string(n++));
        make_cluster(d, "delta");
        c.damage(d);
        sectest::LogCapture log;
        SslSecurity s;
        EXPECT_NE(s.initializeSsl(d.c_str(), c.ciphers), 0);
        EXPECT_FALSE(s.ready());
        // After a failed set-up no connection can be had from the environment; callers get null.
        EXPECT_EQ(s.newConnection(true), nullptr);
        EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
    }

    // Only root can give the directory away, so other users skip this part. Root could read the
    // directory all the same, so the refusal must come from a check of the owner.
    if (geteuid() == 0) {
        SCOPED_TRACE("directory of another owner");
        const std::string d = tmp_.sub("foreign");
        make_cluster(d, "delta");
        ASSERT_EQ(::chown(d.c_str(), 12345, 12345), 0);
        SslSecurity s;
        EXPECT_NE(s.initializeSsl(d.c_str(), ""), 0);
    }

    // An environment that was never set up must fail in an orderly way: an empty or null directory
    // is refused, and a handshake on it returns -1.
    SslSecurity none;
    EXPECT_NE(none.initializeSsl("", ""), 0);
    EXPECT_NE(none.initializeSsl(nullptr, nullptr), 0);
    EXPECT_NE(none.readKeys(), 0) << "nothing to reread before a set-up";
    // Only p.a goes to an SslFileDesc; p.b stays a bare socket and is closed by hand.
    SocketPair p = make_pair(Transport::UnixPair);
    SslFileDesc unready(p.a, &none);
    EXPECT_EQ(unready.sslAccept(1), -1);
    ::close(p.b);
}

// ---- Time-outs ------------------------------------------------------------

TEST_F(SslTest, HandshakesEndAtTheirTimeOutAgainstSilentOrTricklingPeers) {
    auto beta = env("beta");
    struct Case {
        const char* what;
        bool accept;
        bool trickle; // the peer sends a byte every 100 ms, never a whole message
    };
    const Case cases[] = {
        {"accept, silent peer", true, false},
        {"connect, silent peer", false, false},
        {"accept, trickling peer", true, true},
        {"connect, trickling peer", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair p = make_pair(Transport::UnixPair);
        std::atomic<bool> stop{false};
        // A silent peer leaves the loop at once but its socket stays open, so the other side sees
        // neither data nor an end. A trickling peer keeps making progress, which would defeat a
        // time-out that starts again with each byte.
        std::thread peer([&] {
            // The start of a handshake record announcing 16 kB that never come.
            const unsigned char head[] = {0x16, 0x03, 0x03, 0x40, 0x00};
            size_t i = 0;
            while (c.trickle && !stop) {
                // Zeros follow the five header bytes. At ten bytes a second, the announced 16 kB
                // are far from complete when the one-second limit ends.
                unsigned char b = i < sizeof head ? head[i] : 0;
                ++i;
                // MSG_NOSIGNAL turns a send to a closed peer into an error that ends the loop;
                // without it SIGPIPE would kill the test program.
                if (::send(p.b, &b, 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        SslFileDesc side(p.a, beta.get());
        auto start = std::chrono::steady_clock::now();
        int rc = c.accept ? side.sslAccept(1) : side.sslConnect(1);
        // Saved at once, because the clock and thread calls below may change errno.
        int e = errno;
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Must come before the join, or a trickling peer would go on sending and the join would
        // wait for it.
        stop = true;
        peer.join();
        ::close(p.b);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(e, ETIMEDOUT);
        // The limit is one second for the whole handshake: ending well before it means that the
        // call failed for another reason, and reaching three seconds means that the limit was
        // stretched.
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 3.0);
    }
}

} // namespace
