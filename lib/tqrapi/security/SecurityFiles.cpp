/*
 * Opens, reads and creates the files of a security directory under strict rules on owner and mode.
 * Objects are opened first and checked through the descriptor, so the thing checked is the thing
 * used. A failed open, read or install answers a negative value or false with the reason in a
 * string. The helpers for wiping and for OpenSSL errors serve the callers that handle key text.
 */
#include "tqrapi/security/SecurityFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tqsec {

namespace {

// Keeps only the permission bits: a regular file's 0100644 shows as "0644".
std::string mode_text(mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

// Owner and mode of an opened object; empty when acceptable.
std::string check_owner_mode(const struct stat& st, mode_t forbidden, const std::string& shown) {
    // The owner must be the effective user exactly; a file of root's is refused when another user
    // runs this.
    if (st.st_uid != geteuid()) {
        return shown + " is owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(geteuid());
    }
    if (st.st_mode & forbidden) {
        return shown + " has mode " + mode_text(st.st_mode) + "; it must not have the bits " + mode_text(forbidden);
    }
    return {};
}

} // namespace

// "a" and "b" give "a/b", and "/" and "b" give "/b". An empty directory adds no slash, so the name
// stays relative.
std::string join(const char* dir, const char* name) {
    std::string p = dir ? dir : "";
    if (!p.empty() && p.back() != '/') p += '/';
    return p + (name ? name : "");
}

// On success the caller owns the descriptor. On failure errno is put back after the message and
// the close, which may both change it, because callers use it as their error code.
int open_checked_dir(int atfd, const char* path, mode_t forbidden, std::string& why, const char* shown) {
    if (!shown) shown = path;
    int fd;
    do {
        fd = ::openat(atfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        why = std::string("cannot open the directory ") + shown + ": " + std::strerror(e);
        errno = e;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int e = errno;
        why = std::string("cannot examine ") + shown + ": " + std::strerror(e);
        ::close(fd);
        errno = e;
        return -1;
    }
    std::string bad = check_owner_mode(st, forbidden, std::string("the directory ") + shown);
    if (!bad.empty()) {
        why = bad;
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

bool read_checked_file(int dirfd, const char* name, const char* shown, mode_t forbidden, size_t limit, std::string& out,
                       std::string& why) {
    out.clear();
    int fd;
    do {
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the test for a
        // regular file then refuses it.
        fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        why = std::string("cannot open ") + shown + ": " + std::strerror(e);
        errno = e;
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = std::string(shown) + " is not a regular file";
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    std::string bad = check_owner_mode(st, forbidden, shown);
    if (!bad.empty()) {
        why = bad;
        ::close(fd);
        errno = EACCES;
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        why = std::string(shown) + " is larger than " + std::to_string(limit) + " bytes";
        ::close(fd);
        errno = EFBIG;
        return false;
    }
    // Reserving the size keeps the appends from moving the text to a new buffer, which would leave
    // an unwiped copy behind.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[4096];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int e = errno;
            why = std::string("cannot read ") + shown + ": " + std::strerror(e);
            OPENSSL_cleanse(buf, sizeof buf);
            wipe(out);
            ::close(fd);
            errno = e;
            return false;
        }
        if (r == 0) break;
        // The file may have grown since fstat, so the limit is checked again on what is really
        // read. A file of exactly limit bytes passes.
        if (out.size() + static_cast<size_t>(r) > limit) {
            why = std::string(shown) + " is larger than " + std::to_string(limit) + " bytes";
            OPENSSL_cleanse(buf, sizeof buf);
            wipe(out);
            ::close(fd);
            errno = EFBIG;
            return false;
        }
        out.append(buf, static_cast<size_t>(r));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
    return true;
}

// Answers 1 when the file was installed, 0 when the name was already taken, and -1 on an error.
// The data is written to a temporary file and then linked to its name, so a reader never finds a
// half-written file there.
int install_new_file(int dirfd, const char* name, const void* data, size_t n, std::string& why) {
    struct stat st {};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;

    static std::atomic<unsigned> counter{0};
    // Process id and counter keep processes and threads apart, as in ".cluster.key.new.1234.0".
    std::string tmp =
        std::string(".") + name + ".new." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::string("cannot create a file for ") + name + ": " + std::strerror(errno);
        return -1;
    }
    auto fail = [&](const char* what) {
        int e = errno;
        why = std::string(what) + " " + name + ": " + std::strerror(e);
        ::close(fd);
        ::unlinkat(dirfd, tmp.c_str(), 0);
        errno = e;
        return -1;
    };
    if (fchmod(fd, 0600) != 0) return fail("cannot set the mode of");
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail("cannot write");
        done += static_cast<size_t>(w);
    }
    // The data must be on disk before the name appears, or a crash could leave the name on an
    // incomplete file.
    if (fsync(fd) != 0) return fail("cannot write");
    if (::close(fd) != 0) {
        int e = errno;
        why = std::string("cannot write ") + name + ": " + std::strerror(e);
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return -1;
    }
    // linkat fails with EEXIST if the name is taken, where a rename would replace the other file.
    int rc = linkat(dirfd, tmp.c_str(), dirfd, name, 0);
    int e = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    if (rc != 0) {
        if (e == EEXIST) return 0;
        why = std::string("cannot put ") + name + " in place: " + std::strerror(e);
        errno = e;
        return -1;
    }
    // Syncing the directory stores the new name itself.
    fsync(dirfd);
    return 1;
}

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

std::string ssl_errors() {
    std::string text;
    unsigned long e;
    // ERR_get_error removes each entry it returns, so the queue is empty afterwards and an error
    // is reported once.
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}

} // namespace tqsec
