// Tests of the cluster's key material and of the authenticity data.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tqrapi/log/TqError.h"
#include "tqrapi/security/ClusterKeys.h"
#include "tqrapi/security/security_test_util.h"

namespace {

using sectest::exists;
using sectest::mode_of;
using sectest::read_file;
using sectest::TempDir;

// Lists the names in a directory without "." and "..", as a set so that readdir's order does not
// matter. A directory that cannot be opened gives an empty set.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
    return out;
}

// The memory BIO reads straight from pem without copying it, so it is freed before pem goes out of
// scope. Text that does not parse gives a null pointer, which the tests assert on before using the
// result.
std::unique_ptr<X509, decltype(&X509_free)> load_cert(const std::string& path) {
    std::string pem = read_file(path);
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return {c, X509_free};
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> load_key(const std::string& path) {
    std::string pem = read_file(path);
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return {k, EVP_PKEY_free};
}

// The buffer starts out empty, so a certificate without a common name gives "".
std::string common_name(X509* c) {
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
    return buf;
}

// Holds the contents of the three generated files, so that one comparison shows whether a later
// run changed any of them.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const char* f : {TQ_SEC_PRIVATE_KEY_FILE, TQ_SEC_CERTIFICATE_FILE, TQ_SEC_CLUSTER_KEY_FILE})
        out[f] = read_file(dir + "/" + f);
    return out;
}

// Runs the creator and hands back its result and error text.
struct Created {
    int rc;
    std::string error;
};
// The error text is copied into the result before the error object is deleted, and a run without
// an error object gives an empty text.
Created create(const std::string& dir, const char* cluster) {
    TqError* err = nullptr;
    int rc = tq_create_cluster_keys(dir.c_str(), cluster, &err);
    Created out{rc, err ? err->text().c_str() : ""};
    delete err;
    return out;
}

// The umask belongs to the whole process. Restoring it in the destructor keeps it from leaking
// into later tests, even when a failed ASSERT leaves the scope early.
class UmaskScope {
public:
    explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(ClusterKeys, CreatesPrivateMaterialWhateverTheUmask) {
    TempDir tmp;
    const std::string dir = tmp.sub("security");
    {
        UmaskScope open_umask(0); // the modes must not depend on the caller's umask
        Created c = create(dir, "alpha.cluster-1");
        ASSERT_EQ(c.rc, 0) << c.error;
    }
    // Compares the complete listing, so both a missing file and an extra one fail the test.
    EXPECT_EQ(entries(dir), (std::set<std::string>{"private.pem", "certificate.pem", "authorized_keys", "cluster.key"}))
        << "no temporary file may stay behind";
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir + "/private.pem"), 0600u);
    EXPECT_EQ(mode_of(dir + "/certificate.pem"), 0600u);
    EXPECT_EQ(mode_of(dir + "/cluster.key"), 0600u);
    // authorized_keys is a directory, which needs the execute bit for its owner to reach the files
    // inside; hence 0700 and not 0600.
    EXPECT_EQ(mode_of(dir + "/authorized_keys"), 0700u);
    EXPECT_TRUE(entries(dir + "/authorized_keys").empty());
    EXPECT_EQ(read_file(dir + "/cluster.key").size(), 32u);

    auto cert = load_cert(dir + "/certificate.pem");
    auto key = load_key(dir + "/private.pem");
    ASSERT_TRUE(cert);
    ASSERT_TRUE(key);
    EXPECT_EQ(common_name(cert.get()), "alpha.cluster-1");
    // Shows that the public key in the certificate belongs to the private key stored beside it.
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    char group[64] = "";
    size_t glen = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &glen), 1);
    EXPECT_STREQ(group, "prime256v1");
    // Equal subject and issuer names only claim a self-signed certificate; the X509_verify below
    // shows that this key really made the signature.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0) << "self-signed";
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
    // X509_cmp_current_time answers negative for a time in the past, positive for one in the
    // future and 0 on an error, so the strict comparisons fail on an unreadable date too.
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 0);
}

// Walks through reruns in order: all files present, then the certificate missing, then the private
// key missing. Each stage starts from the files the one before it left.
TEST(ClusterKeys, NeverReplacesExistingMaterial) {
    TempDir tmp;
    const std::string dir = tmp.sub("security");
    ASSERT_EQ(create(dir, "alpha").rc, 0);
    const auto first = snapshot(dir);
    // Stands in for a peer's file added after creation; the rerun must leave it alone, although
    // snapshot does not cover it.
    sectest::write_file(dir + "/authorized_keys/beta.pem", "a peer's certificate", 0644);

    // A second run, even for another name, changes nothing.
    Created again = create(dir, "beta");
    EXPECT_EQ(again.rc, 0) << again.error;
    EXPECT_EQ(snapshot(dir), first);
    EXPECT_EQ(read_file(dir + "/authorized_keys/beta.pem"), "a peer's certificate");

    // A lost certificate is made again for the key that is there.
    ASSERT_EQ(::unlink((dir + "/certificate.pem").c_str()), 0);
    ASSERT_EQ(create(dir, "alpha").rc, 0);
    // Only the private key and the cluster key are compared with the first run. The certificate
    // was made anew, so it is checked against the key instead of against its old text.
    auto now = snapshot(dir);
    EXPECT_EQ(now["private.pem"], first.at("private.pem"));
    EXPECT_EQ(now["cluster.key"], first.at("cluster.key"));
    auto cert = load_cert(dir + "/certificate.pem");
    auto key = load_key(dir + "/private.pem");
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    // A certificate without its key is not paired with a new key.
    const std::string cert_text = read_file(dir + "/certificate.pem");
    ASSERT_EQ(::unlink((dir + "/private.pem").c_str()), 0);
    Created orphan = create(dir, "alpha");
    EXPECT_NE(orphan.rc, 0);
    EXPECT_NE(orphan.error.find("without its private key"), std::string::npos) << orphan.error;
    // The refusal must also leave the files as they were: no new private key, and the certificate
    // text unchanged.
    EXPECT_FALSE(exists(dir + "/private.pem"));
    EXPECT_EQ(read_file(dir + "/certificate.pem"), cert_text);
}

TEST(ClusterKeys, RefusesBadNamesAndDirectories) {
    TempDir tmp;
    // X.509 limits a common name to 64 characters, so 65 is the shortest length that is too long.
    const std::string long_name(65, 'c');
    struct Case {
        const char* what;
        std::string dir;
        const char* cluster;
    };
    // Each case has one fault, and each with a directory uses its own path, so that nothing left
    // by one case can affect the next. The missing parent shows that the creator does not make
    // intermediate directories.
    const Case cases[] = {
        {"no name", tmp.sub("a"), nullptr},
        {"empty name", tmp.sub("b"), ""},
        {"slash", tmp.sub("c"), "a/b"},
        {"space", tmp.sub("d"), "has space"},
        {"control character", tmp.sub("e"), "tab\there"},
        {"name longer than a common name", tmp.sub("f"), long_name.c_str()},
        {"no directory", "", "alpha"},
        {"missing parent", tmp.sub("missing/security"), "alpha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TqError* err = nullptr;
        EXPECT_NE(tq_create_cluster_keys(c.dir.c_str(), c.cluster, &err), 0);
        // Stops the test if no error object was made, because the next line reads through the
        // pointer.
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(err->text().c_str()), "");
        delete err;
        // The refusal must come before the directory is made. The case with an empty path has
        // nothing to look for.
        if (!c.dir.empty()) {
            EXPECT_FALSE(exists(c.dir));
        }
    }
}

TEST(ClusterKeys, RefusesADirectoryOthersCanReach) {
    TempDir tmp;
    const std::string dir = tmp.sub("security");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // chmod sets the mode exactly, while the mode given to mkdir is cut down by the umask.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    Created c = create(dir, "alpha");
    EXPECT_NE(c.rc, 0);
    EXPECT_NE(c.error.find(dir), std::string::npos) << c.error;
    EXPECT_TRUE(entries(dir).empty());
    EXPECT_EQ(mode_of(dir), 0755u) << "the administrator's directory is reported, not changed";

    // Giving a directory to another uid needs root, so this part runs only then. The mode goes
    // back to 0700 first, which leaves the foreign owner as the only reason to refuse.
    if (geteuid() == 0) {
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
        Created other = create(dir, "alpha");
        EXPECT_NE(other.rc, 0);
        EXPECT_NE(other.error.find("owned by uid 12345"), std::string::npos) << other.error;
        EXPECT_TRUE(entries(dir).empty());
    }
}

// Reads a good key first, then replaces the file, removes it and finally opens up the directory,
// with one reason for refusal at a time.
TEST(ClusterKeys, ReadsTheKeyAndRefusesDamagedOrOpenFiles) {
    TempDir tmp;
    const std::string dir = tmp.sub("security");
    // Started before the key is created, so the search further down covers what is logged by both
    // the creation and the read.
    sectest::LogCapture log;
    ASSERT_EQ(create(dir, "alpha").rc, 0);
    const std::string bytes = read_file(dir + "/cluster.key");
    ASSERT_EQ(bytes.size(), TqClusterKey::SIZE);

    TqClusterKey key;
    TqError* err = nullptr;
    ASSERT_EQ(tq_read_cluster_key(dir.c_str(), &key, &err), 0);
    EXPECT_EQ(err, nullptr);
    ASSERT_TRUE(key.loaded());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.bytes()), TqClusterKey::SIZE), bytes);
    EXPECT_EQ(log.text().find(bytes), std::string::npos) << "the key never goes into the log";

    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
    };
    // The first three cases have a private mode and a wrong length, the last two the right length
    // of 32 and a mode that is too open. Each refusal thus has a single cause.
    const Case cases[] = {
        {"short", std::string(31, 'k'), 0600},
        {"long", std::string(33, 'k'), 0600},
        {"empty", "", 0600},
        {"readable by the group", std::string(32, 'k'), 0640},
        {"readable by all", std::string(32, 'k'), 0604},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sectest::write_file(dir + "/cluster.key", c.content, c.mode);
        err = nullptr;
        EXPECT_NE(tq_read_cluster_key(dir.c_str(), &key, &err), 0);
        // The key object still held the good key when the first case ran, so this shows that a
        // refused read clears it and does not merely leave it unfilled.
        EXPECT_FALSE(key.loaded()) << "a refused read leaves no key behind";
        ASSERT_NE(err, nullptr);
        delete err;
    }

    ASSERT_EQ(::unlink((dir + "/cluster.key").c_str()), 0);
    // The pointer is reset before each read, since the object it pointed to has been deleted.
    err = nullptr;
    EXPECT_NE(tq_read_cluster_key(dir.c_str(), &key, &err), 0);
    delete err;

    // Puts the good key back with a private mode, so that only the directory's 0750 can be the
    // reason for the refusal.
    sectest::write_file(dir + "/cluster.key", bytes, 0600);
    ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
    err = nullptr;
    EXPECT_NE(tq_read_cluster_key(dir.c_str(), &key, &err), 0) << "the directory must be private too";
    delete err;
}

// ---- Authenticity data ------------------------------------------------------

void test_key(TqClusterKey& key, unsigned char first = 0) {
    unsigned char k[TqClusterKey::SIZE];
    for (size_t i = 0; i < sizeof k; ++i) k[i] = static_cast<unsigned char>(first + i);
    key.set(k);
}

TEST(ClusterHmac, MatchesKnownAnswersWordByWord) {
    // HMAC-SHA256 with the key 00 01 ... 1f; each word is four MAC bytes, big-endian.
    TqClusterKey key;
    test_key(key);
    struct Case {
        std::string message;
        uint32_t words[8];
    };
    // The first word 0x6d8c40f3 stands for the MAC bytes 6d 8c 40 f3, so a change of byte order
    // fails here. The empty message shows that zero bytes of data still get a proper MAC.
    const Case cases[] = {
        {"authenticity of command parameters",
         {0x6d8c40f3, 0xc059d5fc, 0x18d59c76, 0x85739c98, 0xceba3088, 0xb7895346, 0xbcd5494b, 0x809a9442}},
        {"", {0xd38b4209, 0x6d80f45f, 0x826b44a9, 0xd5607de7, 0x2496a415, 0xd3f4a1a8, 0xc88e3bb9, 0xda8dc1cb}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        uint32_t out[8];
        ASSERT_EQ(tq_hmac_sign(c.message.data(), c.message.size(), key, out), 0);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], c.words[i]) << "word " << i;
        // Verifies against the words of the table, not the ones just computed, so signing and
        // verifying are tested apart from each other.
        EXPECT_EQ(tq_hmac_verify(c.message.data(), c.message.size(), key, c.words), 1);
    }
}

TEST(ClusterHmac, VerifyRejectsEveryFlippedBitAndOtherKeys) {
    TqClusterKey key;
    test_key(key);
    std::string data = "step 12.3 order 94";
    uint32_t mac[8];
    ASSERT_EQ(tq_hmac_sign(data.data(), data.size(), key, mac), 0);
    ASSERT_EQ(tq_hmac_verify(data.data(), data.size(), key, mac), 1);

    // Goes through all 144 bits of the 18-byte text. Bit 13, for example, is bit 5 of byte 1.
    for (size_t bit = 0; bit < data.size() * 8; ++bit) {
        std::string changed = data;
        changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_EQ(tq_hmac_verify(changed.data(), changed.size(), key, mac), 0) << "data bit " << bit;
    }
    for (int bit = 0; bit < 256; ++bit) {
        uint32_t changed[8];
        // Starts from a fresh copy of the MAC each time, so that exactly one of its 256 bits
        // differs. Bit 37, for example, is bit 5 of word 1.
        std::memcpy(changed, mac, sizeof changed);
        changed[bit / 32] ^= 1u << (bit % 32);
        EXPECT_EQ(tq_hmac_verify(data.data(), data.size(), key, changed), 0) << "mac bit " << bit;
    }
    EXPECT_EQ(tq_hmac_verify(data.data(), data.size() - 1, key, mac), 0) << "a shortened buffer";

    TqClusterKey other;
    test_key(other, 1);
    EXPECT_EQ(tq_hmac_verify(data.data(), data.size(), other, mac), 0);

    TqClusterKey none;
    // Filled with non-zero values beforehand, so the zeros found after the refused signing must
    // have been written by tq_hmac_sign.
    uint32_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(tq_hmac_sign(data.data(), data.size(), none, out), -1) << "there is no built-in key";
    for (uint32_t w : out) EXPECT_EQ(w, 0u);
    // An all-zero MAC is just what the refused signing left in out. Without a loaded key it must
    // not verify, or a failed signature would pass as a good one.
    const uint32_t zero[8] = {};
    EXPECT_EQ(tq_hmac_verify(data.data(), data.size(), none, zero), 0);
    EXPECT_EQ(tq_hmac_verify(data.data(), data.size(), key, nullptr), 0);
}

} // namespace
