/*
 * Loads a cluster's key, certificate and list of authorized peer certificates, and makes SSL
 * connections that admit only the listed peers. initializeSsl stores the directory and cipher list
 * and calls readKeys, which has load build a complete Material and swaps it in only on success.
 * newConnection hands out connections from the current contexts, whose handshakes call verify_peer
 * and through it isAuthorized. Two locks divide the work: reload_ lets one load run at a time,
 * while lock_ guards the contexts and the list and is held for writing only during the swap.
 */
#include "tqrapi/security/SslSecurity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/security/ClusterKeys.h"
#include "tqrapi/security/SecurityFiles.h"

namespace {

using tqsec::BioPtr;
using tqsec::Fd;
using tqsec::kMaxPemFile;
using tqsec::PkeyPtr;
using tqsec::X509Ptr;

// Every certificate of a PEM text; false when the text holds none or is
// damaged (the reason in `why`).
bool read_certificates(const std::string& pem, std::vector<X509Ptr>& out, std::string& why) {
    // The memory BIO reads the bytes of pem in place, so pem must stay unchanged while mem lives.
    BioPtr mem(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!mem) return false;
    ERR_clear_error();
    for (;;) {
        X509* c = PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr);
        if (!c) break;
        out.emplace_back(c);
    }
    // PEM reading has no separate end signal: running out of blocks shows as the error
    // PEM_R_NO_START_LINE. Any other error means a damaged block and fails the whole text, even
    // when earlier certificates were read well; those are still in `out`.
    unsigned long e = ERR_peek_last_error();
    bool clean_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    if (clean_end) ERR_clear_error();
    if (!clean_end && e != 0) {
        why = tqsec::ssl_errors();
        return false;
    }
    if (out.empty()) {
        why = "no PEM certificate in it";
        return false;
    }
    return true;
}

} // namespace

// What one load produces. An early return from load frees whatever was built so far through the
// destructor, and after the swap in readKeys the same destructor releases the old contexts.
// SSL_CTX_free accepts null.
struct SslSecurity::Material {
    SSL_CTX* server = nullptr;
    SSL_CTX* client = nullptr;
    std::map<Digest, std::string> authorized;
    std::string why;

    ~Material() {
        SSL_CTX_free(server);
        SSL_CTX_free(client);
    }
};

SslSecurity::SslSecurity() = default;

SslSecurity::~SslSecurity() {
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
}

bool SslSecurity::ready() const {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return server_ && client_;
}

size_t SslSecurity::authorizedCount() const {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return authorized_.size();
}

int SslSecurity::initializeSsl(const char* securityDir, const char* cipherList) {
    if (!securityDir || !*securityDir) {
        dprintfx(D_ALWAYS, "SSL: no security directory is configured; SSL cannot be set up.\n");
        return -1;
    }
    {
        // The block ends before readKeys is called, because readKeys locks reload_ itself and a
        // std::mutex cannot be locked twice by one thread. If the load then fails, the contexts
        // and list in use stay, though dir_ already names the new directory.
        std::lock_guard<std::mutex> hold(reload_);
        dir_ = securityDir;
        ciphers_ = (cipherList && *cipherList) ? cipherList : DEFAULT_CIPHERS;
    }
    return readKeys();
}

int SslSecurity::readKeys() {
    std::lock_guard<std::mutex> hold(reload_);
    if (dir_.empty()) {
        dprintfx(D_ALWAYS, "SSL: the security environment was never initialised; no keys to read.\n");
        return -1;
    }
    Material m;
    if (load(m) != 0) {
        dprintfx(D_ALWAYS, "SSL: the security material in %s is not usable: %s\n", dir_.c_str(), m.why.c_str());
        ERR_clear_error();
        return -1;
    }
    {
        // The files were read without lock_, so handshakes wait only for these three swaps. The
        // old contexts are freed when m goes out of scope; connections made from them hold their
        // own references and go on.
        std::unique_lock<std::shared_mutex> w(lock_);
        std::swap(server_, m.server);
        std::swap(client_, m.client);
        authorized_.swap(m.authorized);
    }
    // authorizedCount takes lock_ as a reader, so it can only be called once the writer's lock
    // above is released.
    size_t n = authorizedCount();
    dprintfx(D_ALWAYS, "SSL: security environment ready from %s with %zu authorized peer certificate%s.\n",
             dir_.c_str(), n, n == 1 ? "" : "s");
    return 0;
}

int SslSecurity::load(Material& m) {
    const char* dir = dir_.c_str();
    std::string why;
    // The last mode bits are those that must be clear: 0700 & 077 is 0 and passes, 0750 & 077 is
    // 050 and is refused. The files below are opened relative to this descriptor, so a renamed
    // path cannot mix two directories.
    Fd dfd(tqsec::open_checked_dir(AT_FDCWD, dir, 077, why));
    if (dfd.get() < 0) {
        m.why = why;
        return -1;
    }

    // The cluster's own key pair.
    const std::string key_path = tqsec::join(dir, TQ_SEC_PRIVATE_KEY_FILE);
    const std::string cert_path = tqsec::join(dir, TQ_SEC_CERTIFICATE_FILE);
    std::string pem;
    if (!tqsec::read_checked_file(dfd.get(), TQ_SEC_PRIVATE_KEY_FILE, key_path.c_str(), 077, kMaxPemFile, pem, why)) {
        m.why = why;
        return -1;
    }
    ERR_clear_error();
    PkeyPtr key;
    {
        BioPtr mem(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        key.reset(mem ? PEM_read_bio_PrivateKey(mem.get(), nullptr, nullptr, nullptr) : nullptr);
    }
    // The key text is wiped before the result is looked at, so the failure path leaves none behind
    // either. The BIO reading it in place is gone by then, and pem is used again for the
    // certificates.
    tqsec::wipe(pem);
    if (!key) {
        m.why = key_path + " holds no usable private key: " + tqsec::ssl_errors();
        return -1;
    }
    // The certificate is public, so reading by others is allowed and only writing is forbidden:
    // 0644 & 022 is 0, 0664 & 022 is 020.
    if (!tqsec::read_checked_file(dfd.get(), TQ_SEC_CERTIFICATE_FILE, cert_path.c_str(), 022, kMaxPemFile, pem, why)) {
        m.why = why;
        return -1;
    }
    std::vector<X509Ptr> own;
    if (!read_certificates(pem, own, why)) {
        m.why = cert_path + " holds no usable certificate: " + why;
        return -1;
    }
    // Only the first certificate of the file is presented to peers. Later ones must parse but are
    // not used.
    X509* cert = own.front().get();
    if (X509_check_private_key(cert, key.get()) != 1) {
        ERR_clear_error();
        m.why = cert_path + " is not the certificate of the private key " + key_path;
        return -1;
    }

    // The peers' certificates.
    const std::string auth_path = tqsec::join(dir, TQ_SEC_AUTHORIZED_DIR);
    Fd afd(tqsec::open_checked_dir(dfd.get(), TQ_SEC_AUTHORIZED_DIR, 022, why, auth_path.c_str()));
    if (afd.get() < 0) {
        m.why = why;
        return -1;
    }
    // fdopendir takes over its descriptor and closedir closes it. The copy leaves afd valid for
    // the fstatat and read_checked_file calls in the loop.
    int listfd = ::dup(afd.get());
    DIR* d = listfd >= 0 ? fdopendir(listfd) : nullptr;
    if (!d) {
        if (listfd >= 0) ::close(listfd);
        m.why = "cannot list " + auth_path + ": " + std::strerror(errno);
        return -1;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir_hold(d, closedir);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue; // ".", ".." and hidden files such as editors' leftovers
        const std::string shown = tqsec::join(auth_path.c_str(), e->d_name);
        struct stat st {};
        // With flag 0 symbolic links are followed, so a link to a certificate file is examined as
        // that file and a dangling link fails the load. One bad entry fails everything, which
        // leaves the environment in use unchanged.
        if (fstatat(afd.get(), e->d_name, &st, 0) != 0) {
            m.why = "cannot examine " + shown + ": " + std::strerror(errno);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) continue;
        if (!tqsec::read_checked_file(afd.get(), e->d_name, shown.c_str(), 022, kMaxPemFile, pem, why)) {
            m.why = why;
            return -1;
        }
        std::vector<X509Ptr> peers;
        if (!read_certificates(pem, peers, why)) {
            m.why = shown + " holds no usable certificate: " + why;
            return -1;
        }
        for (auto& p : peers) {
            Digest dg{};
            unsigned int n = 0;
            if (X509_digest(p.get(), EVP_sha256(), dg.data(), &n) != 1 || n != dg.size()) {
                m.why = "cannot take the fingerprint of a certificate in " + shown;
                return -1;
            }
            // emplace keeps the first entry, so a certificate found in two files counts once and
            // stays under the file read first.
            m.authorized.emplace(dg, shown);
            dprintfx(D_STREAM, "SSL: authorized peer \"%s\" (%s) from %s.\n", commonName(p.get()).c_str(),
                     fingerprint(p.get()).c_str(), shown.c_str());
        }
    }
    // An empty list is no failure: the environment becomes ready, but verify_peer refuses each
    // peer.
    if (m.authorized.empty())
        dprintfx(D_ALWAYS, "SSL: %s holds no certificates; no peer can connect.\n", auth_path.c_str());

    // The two contexts.
    for (int server = 0; server < 2; ++server) {
        ERR_clear_error();
        SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        if (!ctx) {
            m.why = "cannot make an SSL context: " + tqsec::ssl_errors();
            return -1;
        }
        (server ? m.server : m.client) = ctx;
        if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
            m.why = "cannot require TLS 1.2: " + tqsec::ssl_errors();
            return -1;
        }
        // This list governs TLS 1.2 only; the TLS 1.3 suites keep the library's defaults.
        if (SSL_CTX_set_cipher_list(ctx, ciphers_.c_str()) != 1) {
            ERR_clear_error();
            m.why = "the cipher list \"" + ciphers_ + "\" selects no usable cipher";
            return -1;
        }
        if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            m.why = "cannot use the key pair of " + cert_path + ": " + tqsec::ssl_errors();
            return -1;
        }
        SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
        // A resumed session would skip the certificate exchange and verify_peer with it. With the
        // cache and tickets off, each connection makes a full handshake against the current list.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        // Without FAIL_IF_NO_PEER_CERT a server would accept a client that shows no certificate,
        // and verify_peer would not be called. The flag has no meaning for a client.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
        // The callback replaces OpenSSL's chain check, so the issuer does not matter and no CA
        // store is needed.
        SSL_CTX_set_cert_verify_callback(ctx, verify_peer, this);
        if (server) SSL_CTX_set_num_tickets(ctx, 0);
    }
    return 0;
}

SSL* SslSecurity::newConnection(bool server) {
    // The lock is held through SSL_new, which takes the connection's own reference to the context.
    // Without it, readKeys could swap and free ctx in between.
    std::shared_lock<std::shared_mutex> hold(lock_);
    SSL_CTX* ctx = server ? server_ : client_;
    if (!ctx) {
        dprintfx(D_ALWAYS, "SSL: the security environment is not ready; no SSL connection can be made.\n");
        return nullptr;
    }
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx);
    if (!ssl) dprintfx(D_ALWAYS, "SSL: cannot make a connection object: %s\n", tqsec::ssl_errors().c_str());
    return ssl;
}

// The digest covers the whole certificate, so a renewed one is not authorized until its file is
// added and readKeys has run, even if the key is the same.
bool SslSecurity::isAuthorized(X509* cert) const {
    if (!cert) return false;
    Digest dg{};
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), dg.data(), &n) != 1 || n != dg.size()) return false;
    std::shared_lock<std::shared_mutex> hold(lock_);
    return authorized_.count(dg) != 0;
}

// OpenSSL calls this inside SSL_accept or SSL_connect; 1 accepts and 0 ends the handshake. The
// error stored in ctx is what SSL_get_verify_result later gives SslFileDesc::handshake.
int SslSecurity::verify_peer(X509_STORE_CTX* ctx, void* arg) {
    auto* self = static_cast<SslSecurity*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (!leaf) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        dprintfx(D_ALWAYS, "SSL: the peer showed no certificate; refused.\n");
        return 0;
    }
    int err = X509_V_OK;
    if (!self || !self->isAuthorized(leaf)) {
        err = X509_V_ERR_CERT_UNTRUSTED;
    } else if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0) {
        err = X509_V_ERR_CERT_NOT_YET_VALID;
    } else if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) {
        err = X509_V_ERR_CERT_HAS_EXPIRED;
    }
    X509_STORE_CTX_set_error(ctx, err);
    if (err != X509_V_OK) {
        dprintfx(D_ALWAYS, "SSL: refused the peer certificate \"%s\" (%s): %s.\n", commonName(leaf).c_str(),
                 fingerprint(leaf).c_str(),
                 err == X509_V_ERR_CERT_UNTRUSTED ? "it is not among the authorized keys"
                                                  : X509_verify_cert_error_string(err));
        return 0;
    }
    return 1;
}

std::string SslSecurity::fingerprint(X509* cert) {
    unsigned char dg[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), dg, &n) != 1) return "?";
    std::string out;
    // Room for ":AB" and the closing zero. The 32 bytes of SHA-256 make 95 characters, 64 digits
    // and 31 colons.
    char buf[4];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? ":%02X" : "%02X", dg[i]);
        out += buf;
    }
    return out;
}

std::string SslSecurity::commonName(X509* cert) {
    if (!cert) return {};
    X509_NAME* name = X509_get_subject_name(cert);
    // Searching from -1 starts at the beginning, so the first of several common names is taken.
    int i = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    if (i < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0 || !utf8) return {};
    std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    // A name with a zero byte or a control character names nobody.
    for (unsigned char c : cn) {
        if (c < 0x20 || c == 0x7F) return {};
    }
    return cn;
}
