// The pieces of QueueStore's implementation that its files share: the
// process's last error, gdbm and file helpers, the scratch allocator, and the
// store's mapped image and pending write group.  Private to the queue family.
#pragma once

#include <fcntl.h>
#include <gdbm.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/QueueStore.h"
#include "tqrapi/queue/QueueImage.h"
#include "tqrapi/queue/QueueJournal.h"
#include "tqrapi/queue/QueueRecord.h"

namespace tq::queue {

namespace store_detail {

inline std::mutex g_lastErrorMutex;
inline QueueErrorInfo g_lastError;

inline void setLastError(int sysErrno, const std::string& text) {
    std::lock_guard<std::mutex> lk(g_lastErrorMutex);
    g_lastError.sysErrno = sysErrno;
    g_lastError.text = text;
}

inline GDBM_FILE db(void* p) { return static_cast<GDBM_FILE>(p); }

inline datum toDatum(std::string_view s) {
    datum d;
    d.dptr = const_cast<char*>(s.data());
    d.dsize = int(s.size());
    return d;
}

inline int gdbmErrno() {
    int e = errno;
    return e != 0 ? e : EIO;
}

// After a fetch that found nothing: whether the file failed (a read, seek,
// stat or memory error; `err` gets the reason) rather than the record being
// missing or damaged.
inline bool fetchFailed(int* err) {
    switch (gdbm_errno) {
        case GDBM_FILE_READ_ERROR:
        case GDBM_FILE_SEEK_ERROR:
        case GDBM_FILE_STAT_ERROR:
        case GDBM_MALLOC_ERROR: *err = gdbmErrno(); return true;
        default: return false;
    }
}

inline std::string gdbmText() { return gdbm_strerror(gdbm_errno); }

inline bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

inline std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

inline int fsyncDir(const std::string& file) {
    int fd = ::open(dirOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

// Copies `from` to a new file `to` and syncs it; 0 or an errno value.
inline int copyFile(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    int err = 0;
    char buf[1 << 16];
    for (;;) {
        ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            err = errno;
            break;
        }
        if (r == 0) break;
        for (ssize_t done = 0; done < r;) {
            ssize_t w = ::write(out, buf + done, size_t(r - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                err = errno;
                break;
            }
            done += w;
        }
        if (err) break;
    }
    if (!err && ::fsync(out) != 0) err = errno;
    ::close(in);
    ::close(out);
    if (err) ::unlink(to.c_str());
    return err;
}

// Writes all of `parts` at `offset`; 0 or an errno value.
inline int writeAllAt(int fd, const std::vector<std::string_view>& parts, uint64_t offset) {
    size_t i = 0;
    size_t done = 0; // bytes of parts[i] already written
    while (i < parts.size()) {
        iovec iov[64];
        int n = 0;
        for (size_t k = i; k < parts.size() && n < 64; ++k, ++n) {
            size_t skip = k == i ? done : 0;
            iov[n].iov_base = const_cast<char*>(parts[k].data() + skip);
            iov[n].iov_len = parts[k].size() - skip;
        }
        ssize_t w = ::pwritev(fd, iov, n, off_t(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        offset += uint64_t(w);
        size_t left = size_t(w);
        while (left > 0 && i < parts.size()) {
            size_t rest = parts[i].size() - done;
            if (left >= rest) {
                left -= rest;
                ++i;
                done = 0;
            } else {
                done += left;
                left = 0;
            }
        }
        while (i < parts.size() && parts[i].empty()) ++i;
    }
    return 0;
}

inline int readAllAt(int fd, char* buf, size_t len, uint64_t offset) {
    size_t got = 0;
    while (got < len) {
        ssize_t r = ::pread(fd, buf + got, len - got, off_t(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return -1; // short file
        got += size_t(r);
    }
    return 0;
}

// Large scratch arrays of an open or a scan come straight from the kernel
// and go back to it when freed: from the heap they would leave holes of
// touched pages under the records decoded meanwhile.
constexpr size_t kScratchMapAt = 256 * 1024;

template <class T>
struct ScratchAllocator {
    using value_type = T;
    ScratchAllocator() = default;
    template <class U>
    ScratchAllocator(const ScratchAllocator<U>&) {}
    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < kScratchMapAt) return static_cast<T*>(::operator new(bytes));
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < kScratchMapAt)
            ::operator delete(p);
        else
            ::munmap(p, bytes);
    }
    template <class U>
    bool operator==(const ScratchAllocator<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const ScratchAllocator<U>&) const {
        return false;
    }
};

template <class T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

} // namespace store_detail

using namespace store_detail;

struct QueueStore::ImageMap {
    const char* data = nullptr;
    size_t size = 0;
    ImageMap(const char* d, size_t n) : data(d), size(n) {}
    ImageMap(const ImageMap&) = delete;
    ImageMap& operator=(const ImageMap&) = delete;
    ~ImageMap() { ::munmap(const_cast<char*>(data), size); }
};

struct QueueStore::Pending {
    uint64_t seq = 0;
    uint32_t bodyCrc = 0;
    std::string header; // made when the group is written, to chain on the entry before
    std::string body;
    std::vector<OpView> ops;
    int state = 1; // 1 waiting, 0 done (durable, or written when !sync), -1 failed
    int err = 0;
    bool write = true; // false: a sync alone (no entry)
    bool sync = true;  // false: written, not synced
    bool keep = true;  // kept when its write fails (and, unsynced, when its sync fails)
    // The kept changes written again (writeUnwritten): they are not kept a
    // second time, and once on disk none is left.
    bool rewrite = false;
};

} // namespace tq::queue
