// Helpers of the security tests: a private temporary directory removed at
// the end, file access, and a log capture.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tqrapi/log/dprintf.h"

namespace sectest {

// Owns one directory under /tmp. The path stays empty when mkdtemp fails, and the destructor then
// removes nothing. Not copyable, since two owners would delete the same tree.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tq-security-XXXXXX";
        char* p = mkdtemp(tmpl);
        if (p) path_ = p;
    }
    ~TempDir() {
        if (!path_.empty()) {
            // FTW_DEPTH visits the contents before their directory, so each directory is empty
            // when it is removed. FTW_PHYS keeps the walk from following symbolic links out of the
            // tree.
            nftw(
                path_.c_str(), [](const char* f, const struct stat*, int, struct FTW*) { return ::remove(f); }, 16,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& data, mode_t mode = 0600) {
    {
        // The inner block closes the stream, so the data is written out before the mode changes.
        // The chmod sets the exact mode whatever the umask is.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << data;
    }
    ::chmod(path.c_str(), mode);
}

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    // lstat judges a symbolic link itself, not its target. The failure value cannot equal a real
    // answer, which is masked to 07777.
    if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Collects what is logged while it lives.
class LogCapture {
public:
    LogCapture() {
        // The sink keeps a pointer to this object, so the destructor must unset it, and copying is
        // ruled out. The lock is there because several threads may log at once.
        dprintf_set_sink([this](uint64_t, const char* text) {
            std::lock_guard<std::mutex> hold(lock_);
            text_ += text ? text : "";
        });
    }
    ~LogCapture() { dprintf_set_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const {
        std::lock_guard<std::mutex> hold(lock_);
        return text_;
    }

private:
    mutable std::mutex lock_;
    std::string text_;
};

} // namespace sectest
