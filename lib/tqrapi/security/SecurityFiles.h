// Reading and writing the files of a security directory (inside the
// security family only).
//
// Every check is made on the opened descriptor (fstat), so what is checked
// is what is read.  A directory or file must be owned by the effective user
// and have none of the `forbidden` mode bits.
#pragma once

#include <sys/types.h>

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tqsec {

// The largest PEM file the family reads.
constexpr size_t kMaxPemFile = 64 * 1024;

// Owners of OpenSSL objects and of a descriptor.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens a directory for openat.  Answers the descriptor, or -1 with the
// reason in `why` (and errno; ENOENT for a missing directory).  `shown`
// names the directory in the reason (null: the path).
int open_checked_dir(int atfd, const char* path, mode_t forbidden, std::string& why, const char* shown = nullptr);

// Reads a regular file of at most `limit` bytes.  Answers true with the
// bytes in `out`; false with the reason in `why` (errno ENOENT when missing).
bool read_checked_file(int dirfd, const char* name, const char* shown, mode_t forbidden, size_t limit, std::string& out,
                       std::string& why);

// Writes a new file of mode 0600 under `name`, through a temporary file that
// is linked into place, so that a file of that name is never replaced and
// never seen half written.  Answers 1 when written, 0 when a file of that
// name already existed (nothing changed), -1 on failure (`why`).
int install_new_file(int dirfd, const char* name, const void* data, size_t n, std::string& why);

// Wipes a buffer that held secret bytes.
void wipe(std::string& s);

// The text of the OpenSSL errors queued in this thread (the queue is
// emptied); "unknown error" when none.
std::string ssl_errors();

// A path inside a directory, for messages.
std::string join(const char* dir, const char* name);

} // namespace tqsec
