/*
 * Makes and reads the key files of a cluster's security directory, and computes and checks
 * HMAC-SHA256 values under the cluster key. Creation works through one checked directory
 * descriptor and goes from private key to certificate, then to the authorized directory and the
 * cluster key, because the certificate has to be made from the private key that is really
 * installed. A process later loads the cluster key into a TqClusterKey and passes that to signing
 * and verifying, which both refuse a key that is not loaded. Failures of creating and reading
 * leave through one helper that fills the caller's error object or logs.
 */
#include "tqrapi/security/ClusterKeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/security/SecurityFiles.h"

const char* const TQ_SEC_PRIVATE_KEY_FILE = "private.pem";
const char* const TQ_SEC_CERTIFICATE_FILE = "certificate.pem";
const char* const TQ_SEC_AUTHORIZED_DIR = "authorized_keys";
const char* const TQ_SEC_CLUSTER_KEY_FILE = "cluster.key";

namespace {

using tqsec::BioPtr;
using tqsec::Fd;
using tqsec::kMaxPemFile;
using tqsec::PkeyPtr;
using tqsec::X509Ptr;

// The error goes to the caller's error object, or to the log when the caller
// keeps none.
int fail(TqError** err, int code, const std::string& text) {
    // The text goes in as an argument, not as the format, so a '%' in a path or a cluster name is
    // printed as it stands.
    if (err)
        *err = new TqError(code, 1, nullptr, "%s\n", text.c_str());
    else
        dprintfx(D_ALWAYS, "%s\n", text.c_str());
    // A code of 0 becomes -1, so that a failure can't be taken for success by a caller that tests
    // for 0.
    return code ? code : -1;
}

// The ranges are spelled out instead of using isalnum, so the answer doesn't depend on the locale.
// A name of 64 characters passes and one of 65 fails; a space, a slash or a byte above 0x7F fails
// too.
bool valid_cluster_name(const char* name) {
    if (!name || !*name) return false;
    size_t n = std::strlen(name);
    if (n > static_cast<size_t>(TQ_SEC_MAX_CLUSTER_NAME)) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

// BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the text is copied out and
// stays valid after the BIO is freed. An empty BIO counts as a failure.
bool bio_text(BIO* bio, std::string& out) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    if (n <= 0 || !p) return false;
    out.assign(p, static_cast<size_t>(n));
    return true;
}

// The certificate is both subject and issuer in the context, as it signs itself. The value "hash"
// is worked out from the subject's public key, so the key must be set in the certificate before
// this is called for it. X509_add_ext stores a copy, which is why the extension is freed here
// whether or not adding it worked.
bool add_ext(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok == 1;
}

// A self-signed certificate for the key whose common name is the cluster.
X509Ptr make_certificate(EVP_PKEY* key, const char* cluster) {
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    // A first byte of 0x80 becomes 0x00 here and then 0x01 below. With the top bit clear and the
    // lowest set, the number is positive and its first byte is never zero, so it keeps all 8
    // bytes.
    serial[0] &= 0x7F; // a positive serial number
    serial[0] |= 0x01; // of full length
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (!bn) return nullptr;
    // The result is written into the certificate's own serial number field; sn points to that
    // field and must not be freed.
    ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    if (!sn) return nullptr;
    // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
    if (X509_set_version(cert.get(), 2) != 1) return nullptr;
    // Validity starts 300 seconds in the past, so a peer whose clock runs up to five minutes
    // behind still accepts a new certificate.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300)) return nullptr;
    if (!X509_time_adj_ex(X509_getm_notAfter(cert.get()), TQ_SEC_CERTIFICATE_DAYS, 0, nullptr)) return nullptr;
    if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cluster), -1, -1,
                                   0) != 1)
        return nullptr;
    // Issuer and subject are the same name, as a self-signed certificate needs.
    if (X509_set_issuer_name(cert.get(), name) != 1) return nullptr;
    if (!add_ext(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) return nullptr;
    if (!add_ext(cert.get(), NID_key_usage, "critical,digitalSignature")) return nullptr;
    if (!add_ext(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth")) return nullptr;
    if (!add_ext(cert.get(), NID_subject_key_identifier, "hash")) return nullptr;
    // Signing comes last because the signature covers every field set above; a later change would
    // make it invalid. X509_sign answers the signature's length, hence the test for a value above
    // zero.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

} // namespace

TqClusterKey::~TqClusterKey() { clear(); }

void TqClusterKey::set(const unsigned char* bytes) {
    std::memcpy(bytes_, bytes, SIZE);
    loaded_ = true;
}

void TqClusterKey::clear() {
    OPENSSL_cleanse(bytes_, SIZE);
    loaded_ = false;
}

// Each file is installed only if its name is still free, so the call can be repeated after a
// failure partway and goes on with what is missing. It can also run beside another call on the
// same directory: whichever installs a file first wins, and the other one keeps that file.
int tq_create_cluster_keys(const char* dir, const char* clusterName, TqError** err) {
    if (err) *err = nullptr;
    if (!dir || !*dir) return fail(err, EINVAL, "No security directory was given for the cluster keys.");
    if (!valid_cluster_name(clusterName)) {
        return fail(err, EINVAL,
                    std::string("The cluster name \"") + (clusterName ? clusterName : "") +
                        "\" cannot name a certificate: it must have 1 to " + std::to_string(TQ_SEC_MAX_CLUSTER_NAME) +
                        " letters, digits, '.', '_' or '-'.");
    }

    // The directory: made when missing, else it must already be private.
    if (::mkdir(dir, 0700) == 0) {
        // The umask can take bits away from the mode given to mkdir: with umask 0277 the directory
        // would get 0500 and nothing could be created in it. chmod sets the exact mode.
        if (::chmod(dir, 0700) != 0) {
            int e = errno;
            return fail(err, e, std::string("Cannot set the mode of ") + dir + ": " + std::strerror(e));
        }
        dprintfx(D_ALWAYS, "Created the security directory %s.\n", dir);
    } else if (errno != EEXIST) {
        int e = errno;
        return fail(err, e, std::string("Cannot create the security directory ") + dir + ": " + std::strerror(e));
    }
    std::string why;
    // The steps below work relative to this descriptor, so they stay in the directory that was
    // checked even if its path is renamed or replaced meanwhile. The joined paths serve only for
    // messages.
    Fd dfd(tqsec::open_checked_dir(AT_FDCWD, dir, 077, why));
    if (dfd.get() < 0) return fail(err, errno ? errno : EACCES, "The security directory is unusable: " + why);

    const std::string key_path = tqsec::join(dir, TQ_SEC_PRIVATE_KEY_FILE);
    const std::string cert_path = tqsec::join(dir, TQ_SEC_CERTIFICATE_FILE);
    struct stat st {};
    // Symbolic links are not followed, so even a dangling link counts as present. That agrees with
    // install_new_file, which also treats such a name as taken.
    bool have_key = fstatat(dfd.get(), TQ_SEC_PRIVATE_KEY_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool have_cert = fstatat(dfd.get(), TQ_SEC_CERTIFICATE_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0;

    // A new private key would not match the public key in the old certificate, so this state can't
    // be completed without replacing a file.
    if (have_cert && !have_key) {
        return fail(err, EEXIST,
                    cert_path + " exists without its private key " + key_path +
                        "; remove the certificate to have a new key pair made.");
    }

    // Stays empty unless this call makes and installs a new key; the certificate step uses that to
    // decide whether to read the key from the file.
    PkeyPtr key;
    if (!have_key) {
        // Old entries in OpenSSL's error queue would otherwise turn up in the message if the next
        // calls fail.
        ERR_clear_error();
        key.reset(EVP_EC_gen("P-256"));
        if (!key) return fail(err, EIO, "Cannot make the cluster's private key: " + tqsec::ssl_errors());
        BioPtr mem(BIO_new(BIO_s_secmem()));
        if (!mem || PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            return fail(err, EIO, "Cannot encode the cluster's private key: " + tqsec::ssl_errors());
        std::string pem;
        bio_text(mem.get(), pem);
        int r = tqsec::install_new_file(dfd.get(), TQ_SEC_PRIVATE_KEY_FILE, pem.data(), pem.size(), why);
        // The string is an ordinary copy of the private key, so it is wiped before the result is
        // looked at, on failure as well as on success.
        tqsec::wipe(pem);
        if (r < 0) return fail(err, EIO, "Cannot write " + key_path + ": " + why);
        if (r == 0) {
            // Made by someone else meanwhile: theirs stays, and so does their certificate.
            have_key = true;
            // The key made here was not installed, and a certificate made from it would not match
            // the key file. Dropping it makes the step below read the installed key. The
            // certificate is looked up again because the other process may have added it by now.
            key.reset();
            have_cert = fstatat(dfd.get(), TQ_SEC_CERTIFICATE_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0;
        } else {
            dprintfx(D_ALWAYS, "Created the private key %s.\n", key_path.c_str());
        }
    } else {
        dprintfx(D_ALWAYS, "%s already exists; it is left as it is.\n", key_path.c_str());
    }

    if (!have_cert) {
        if (!key) {
            std::string pem;
            if (!tqsec::read_checked_file(dfd.get(), TQ_SEC_PRIVATE_KEY_FILE, key_path.c_str(), 077, kMaxPemFile, pem,
                                          why))
                return fail(err, errno ? errno : EIO, "Cannot make a certificate: " + why);
            ERR_clear_error();
            // This BIO reads straight from the string without copying it, so it has to be released
            // before the string is wiped.
            BioPtr mem(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
            key.reset(mem ? PEM_read_bio_PrivateKey(mem.get(), nullptr, nullptr, nullptr) : nullptr);
            mem.reset();
            tqsec::wipe(pem);
            if (!key) return fail(err, EINVAL, "Cannot read the private key " + key_path + ": " + tqsec::ssl_errors());
        }
        ERR_clear_error();
        X509Ptr cert = make_certificate(key.get(), clusterName);
        if (!cert) return fail(err, EIO, "Cannot make the cluster's certificate: " + tqsec::ssl_errors());
        BioPtr mem(BIO_new(BIO_s_mem()));
        std::string pem;
        if (!mem || PEM_write_bio_X509(mem.get(), cert.get()) != 1 || !bio_text(mem.get(), pem))
            return fail(err, EIO, "Cannot encode the cluster's certificate: " + tqsec::ssl_errors());
        // An answer of 0 means that another process installed a certificate first; that one is
        // kept and it is no error.
        int r = tqsec::install_new_file(dfd.get(), TQ_SEC_CERTIFICATE_FILE, pem.data(), pem.size(), why);
        if (r < 0) return fail(err, EIO, "Cannot write " + cert_path + ": " + why);
        if (r > 0) dprintfx(D_ALWAYS, "Created the certificate %s for cluster %s.\n", cert_path.c_str(), clusterName);
    } else {
        dprintfx(D_ALWAYS, "%s already exists; it is left as it is.\n", cert_path.c_str());
    }
    // The private key is not needed for the remaining steps, so it is freed now and not at the
    // return.
    key.reset();

    const std::string auth_path = tqsec::join(dir, TQ_SEC_AUTHORIZED_DIR);
    if (::mkdirat(dfd.get(), TQ_SEC_AUTHORIZED_DIR, 0700) == 0) {
        if (::fchmodat(dfd.get(), TQ_SEC_AUTHORIZED_DIR, 0700, 0) != 0) {
            int e = errno;
            return fail(err, e, "Cannot set the mode of " + auth_path + ": " + std::strerror(e));
        }
        dprintfx(D_ALWAYS, "Created the directory of authorized keys %s.\n", auth_path.c_str());
    } else if (errno == EEXIST) {
        // This lookup follows symbolic links, so a link that leads to a directory is accepted.
        if (fstatat(dfd.get(), TQ_SEC_AUTHORIZED_DIR, &st, 0) != 0 || !S_ISDIR(st.st_mode))
            return fail(err, ENOTDIR, auth_path + " exists and is not a directory.");
    } else {
        int e = errno;
        return fail(err, e, "Cannot create " + auth_path + ": " + std::strerror(e));
    }

    const std::string ck_path = tqsec::join(dir, TQ_SEC_CLUSTER_KEY_FILE);
    unsigned char secret[TqClusterKey::SIZE];
    // The secret is drawn before it is known whether the file exists. Only install_new_file
    // decides that, in one step, so there is no gap between looking and creating; if a cluster key
    // is there, the new bytes are just thrown away.
    if (RAND_priv_bytes(secret, sizeof secret) != 1) {
        OPENSSL_cleanse(secret, sizeof secret);
        return fail(err, EIO, "Cannot make the cluster key: " + tqsec::ssl_errors());
    }
    int r = tqsec::install_new_file(dfd.get(), TQ_SEC_CLUSTER_KEY_FILE, secret, sizeof secret, why);
    OPENSSL_cleanse(secret, sizeof secret);
    if (r < 0) return fail(err, EIO, "Cannot write " + ck_path + ": " + why);
    if (r == 0)
        dprintfx(D_ALWAYS, "%s already exists; it is left as it is.\n", ck_path.c_str());
    else
        dprintfx(D_ALWAYS, "Created the cluster key %s.\n", ck_path.c_str());
    return 0;
}

// The key is cleared before anything is read, so after a failure it is not loaded and can't hold
// an earlier secret.
int tq_read_cluster_key(const char* dir, TqClusterKey* key, TqError** err) {
    if (err) *err = nullptr;
    if (!key) return fail(err, EINVAL, "No place was given for the cluster key.");
    key->clear();
    if (!dir || !*dir) return fail(err, EINVAL, "No security directory was given for the cluster key.");
    std::string why;
    Fd dfd(tqsec::open_checked_dir(AT_FDCWD, dir, 077, why));
    if (dfd.get() < 0) return fail(err, errno ? errno : EACCES, "The security directory is unusable: " + why);
    const std::string path = tqsec::join(dir, TQ_SEC_CLUSTER_KEY_FILE);
    std::string bytes;
    if (!tqsec::read_checked_file(dfd.get(), TQ_SEC_CLUSTER_KEY_FILE, path.c_str(), 077, TqClusterKey::SIZE, bytes,
                                  why))
        return fail(err, errno ? errno : EIO, "Cannot read the cluster key: " + why);
    // Only a short file gets here: one of 33 bytes is already refused by the limit given to
    // read_checked_file, while one of 31 bytes is read and then refused by this test.
    if (bytes.size() != TqClusterKey::SIZE) {
        size_t n = bytes.size();
        tqsec::wipe(bytes);
        return fail(err, EINVAL,
                    path + " holds " + std::to_string(n) + " bytes, not " + std::to_string(TqClusterKey::SIZE) + ".");
    }
    key->set(reinterpret_cast<const unsigned char*>(bytes.data()));
    tqsec::wipe(bytes);
    return 0;
}

// An empty buffer has a valid MAC, so null bytes are accepted when len is 0, and kEmpty then gives
// HMAC a real address. Null bytes with a length above 0 are refused.
int tq_hmac_sign(const void* bytes, size_t len, const TqClusterKey& key, uint32_t out[8]) {
    std::memset(out, 0, 8 * sizeof(uint32_t));
    if (!key.loaded() || (!bytes && len)) return -1;
    static const unsigned char kEmpty = 0;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha256(), key.bytes(), static_cast<int>(TqClusterKey::SIZE),
              bytes ? static_cast<const unsigned char*>(bytes) : &kEmpty, len, mac, &mac_len) ||
        mac_len != 32) {
        OPENSSL_cleanse(mac, sizeof mac);
        return -1;
    }
    // Shifting makes the words the same on every byte order: MAC bytes 01 02 03 04 become the word
    // 0x01020304.
    for (int i = 0; i < 8; ++i) {
        out[i] = (static_cast<uint32_t>(mac[4 * i]) << 24) | (static_cast<uint32_t>(mac[4 * i + 1]) << 16) |
                 (static_cast<uint32_t>(mac[4 * i + 2]) << 8) | static_cast<uint32_t>(mac[4 * i + 3]);
    }
    OPENSSL_cleanse(mac, sizeof mac);
    return 0;
}

// Makes the MAC afresh and compares it. The answer 0 also covers a MAC that could not be made,
// such as with a key that is not loaded, so a caller can't tell that from a mismatch.
int tq_hmac_verify(const void* bytes, size_t len, const TqClusterKey& key, const uint32_t mac[8]) {
    if (!mac) return 0;
    uint32_t want[8];
    if (tq_hmac_sign(bytes, len, key, want) != 0) return 0;
    int same = CRYPTO_memcmp(want, mac, sizeof want) == 0;
    OPENSSL_cleanse(want, sizeof want);
    return same;
}
