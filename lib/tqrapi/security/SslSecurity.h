// The SSL environment of the connections between clusters.
//
// initializeSsl(dir, ciphers) reads the cluster's security material from
// `dir` (see ClusterKeys.h): the directory must be owned by the effective
// user (root for the daemons) and closed to group and others; the private
// key likewise; the certificate and the directory of authorized keys must
// not be writable by group or others.  It builds a server and a client
// context: TLS 1.2 or later, both ends show their certificate, and a peer is
// accepted only when its certificate is one of those in
// "authorized_keys/" (one PEM file per peer cluster; every certificate of
// every regular file there counts) and within its validity period.
// `ciphers` is the cipher list for TLS 1.2 (empty: a strong default).
//
// readKeys() reads the material again (a reconfiguration): new contexts
// replace the old ones only when everything read well; connections being
// made keep the context they started with, and the authorized certificates
// read last decide every handshake from then on.
//
// Both answer 0 when ready, else nonzero with the reason logged (mask 1).
// The object must outlive the connections made with it.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

class SslSecurity {
public:
    static constexpr const char* DEFAULT_CIPHERS = "HIGH:!aNULL:!eNULL:!kRSA:!PSK:!SRP:!MD5:!RC4:!3DES";

    SslSecurity();
    ~SslSecurity();
    SslSecurity(const SslSecurity&) = delete;
    SslSecurity& operator=(const SslSecurity&) = delete;

    int initializeSsl(const char* securityDir, const char* cipherList);
    int readKeys();

    bool ready() const;
    const std::string& securityDir() const { return dir_; }
    // Number of authorized peer certificates read last.
    size_t authorizedCount() const;

    // A new connection object of the server or client context (null with
    // the reason logged when the environment is not ready).  The caller
    // frees it with SSL_free.
    SSL* newConnection(bool server);

    // Whether a peer's certificate is one of the authorized ones.
    bool isAuthorized(X509* cert) const;

    // The SHA-256 fingerprint of a certificate as hex pairs "AB:CD:...".
    static std::string fingerprint(X509* cert);
    // The common name of a certificate; empty when it has none usable.
    static std::string commonName(X509* cert);

private:
    using Digest = std::array<unsigned char, 32>;
    struct Material;

    int load(Material& m);
    static int verify_peer(X509_STORE_CTX* ctx, void* arg);

    std::string dir_;
    std::string ciphers_;
    mutable std::shared_mutex lock_;
    SSL_CTX* server_ = nullptr;
    SSL_CTX* client_ = nullptr;
    std::map<Digest, std::string> authorized_; // fingerprint -> file it came from
    std::mutex reload_;                        // one reader of the files at a time
};
