// The cluster's security material and the authenticity data made with it.
//
// A cluster's security directory holds, readable by its owner only
// (directory 0700, files 0600, owned by the process that uses them, which is
// root for the daemons):
//   private.pem       the cluster's private key (P-256, PEM)
//   certificate.pem   its self-signed certificate; the common name is the
//                     cluster's name
//   authorized_keys/  one PEM certificate per peer cluster that may connect
//   cluster.key       32 random bytes: the key of the authenticity data
//
// tq_create_cluster_keys makes what is missing and never replaces what is
// there.  The authenticity data of a buffer is its HMAC-SHA256 under
// cluster.key, kept as eight 32-bit words whose big-endian bytes are the MAC
// (so that the words travel as XDR unsigned ints with the MAC's bytes).
// Nothing here logs or returns the key's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

class TqError;

// File names inside the security directory.
extern const char* const TQ_SEC_PRIVATE_KEY_FILE; // "private.pem"
extern const char* const TQ_SEC_CERTIFICATE_FILE; // "certificate.pem"
extern const char* const TQ_SEC_AUTHORIZED_DIR;   // "authorized_keys"
extern const char* const TQ_SEC_CLUSTER_KEY_FILE; // "cluster.key"

// Days a new certificate is valid.
constexpr int TQ_SEC_CERTIFICATE_DAYS = 3650;
// Longest cluster name a certificate takes (the limit of a common name).
constexpr int TQ_SEC_MAX_CLUSTER_NAME = 64;

// The secret of the authenticity data.  Its bytes are wiped when it goes.
class TqClusterKey {
public:
    static constexpr size_t SIZE = 32;

    TqClusterKey() = default;
    ~TqClusterKey();
    TqClusterKey(const TqClusterKey&) = delete;
    TqClusterKey& operator=(const TqClusterKey&) = delete;

    bool loaded() const { return loaded_; }
    const unsigned char* bytes() const { return bytes_; }
    // Takes exactly SIZE bytes (a test or a caller that holds the key).
    void set(const unsigned char* bytes);
    void clear();

private:
    unsigned char bytes_[SIZE] = {};
    bool loaded_ = false;
};

// Creates the security material of cluster `clusterName` in `dir`: the
// directory itself when missing (its parent must exist), the key pair and
// certificate, "authorized_keys/" and "cluster.key", each only when missing.
// A certificate is made for an existing private key; a certificate without
// its private key is an error.  An existing directory must be owned by the
// effective user and closed to group and others.
// Answers 0 (also when everything was already there), else nonzero with a
// new error object in *err when err is not null (the caller deletes it).
int tq_create_cluster_keys(const char* dir, const char* clusterName, TqError** err);

// Reads "cluster.key" of the security directory `dir`: the file must be
// owned by the effective user, closed to group and others, and hold exactly
// TqClusterKey::SIZE bytes.  Answers 0, else nonzero with *err as above.
int tq_read_cluster_key(const char* dir, TqClusterKey* key, TqError** err);

// The authenticity data of `len` bytes.  Answers 0, or -1 when the key is
// not loaded or the MAC could not be made (out is then zeroed).
int tq_hmac_sign(const void* bytes, size_t len, const TqClusterKey& key, uint32_t out[8]);
// 1 when `mac` is the authenticity data of the bytes under the key (compared
// in constant time), else 0.
int tq_hmac_verify(const void* bytes, size_t len, const TqClusterKey& key, const uint32_t mac[8]);
