#include "tqrapi/queue/QueueStore.h"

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
#include "tqrapi/queue/QueueImage.h"
#include "tqrapi/queue/QueueJournal.h"
#include "tqrapi/queue/QueueRecord.h"

namespace tq::queue {

namespace {

std::mutex g_lastErrorMutex;
QueueErrorInfo g_lastError;

void setLastError(int sysErrno, const std::string& text) {
    std::lock_guard<std::mutex> lk(g_lastErrorMutex);
    g_lastError.sysErrno = sysErrno;
    g_lastError.text = text;
}

GDBM_FILE db(void* p) { return static_cast<GDBM_FILE>(p); }

datum toDatum(std::string_view s) {
    datum d;
    d.dptr = const_cast<char*>(s.data());
    d.dsize = int(s.size());
    return d;
}

int gdbmErrno() {
    int e = errno;
    return e != 0 ? e : EIO;
}

// After a fetch that found nothing: whether the file failed (a read, seek,
// stat or memory error; `err` gets the reason) rather than the record being
// missing or damaged.
bool fetchFailed(int* err) {
    switch (gdbm_errno) {
        case GDBM_FILE_READ_ERROR:
        case GDBM_FILE_SEEK_ERROR:
        case GDBM_FILE_STAT_ERROR:
        case GDBM_MALLOC_ERROR: *err = gdbmErrno(); return true;
        default: return false;
    }
}

std::string gdbmText() { return gdbm_strerror(gdbm_errno); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int fsyncDir(const std::string& file) {
    int fd = ::open(dirOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

// Copies `from` to a new file `to` and syncs it; 0 or an errno value.
int copyFile(const std::string& from, const std::string& to) {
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
int writeAllAt(int fd, const std::vector<std::string_view>& parts, uint64_t offset) {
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

int readAllAt(int fd, char* buf, size_t len, uint64_t offset) {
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

} // namespace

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
    // The kept changes written again (writeUnwritten): they are not kept a
    // second time, and once on disk none is left.
    bool rewrite = false;
};

// ---------------------------------------------------------------- WriteBatch

void WriteBatch::put(std::string key, std::string_view payload) {
    std::string rec = encodeRecord(key, payload);
    ops_.push_back(Op{Put, std::move(key), std::move(rec)});
}

void WriteBatch::erase(std::string key) { ops_.push_back(Op{Erase, std::move(key), {}}); }

void WriteBatch::erasePrefix(std::string prefix) { ops_.push_back(Op{ErasePrefix, std::move(prefix), {}}); }

// ------------------------------------------------------------- construction

QueueStore::QueueStore(const std::string& path, int flags, mode_t mode, ErrorCallback cb, void* cbArg)
    : path_(path), pagPath_(path + ".pag"), dirPath_(path + ".dir"), mode_(mode), cb_(cb), cbArg_(cbArg) {
    readOnly_ = (flags & O_ACCMODE) == O_RDONLY;
    bool create = (flags & O_CREAT) != 0 && !readOnly_;
    bool truncate = (flags & O_TRUNC) != 0 && !readOnly_;

    journalFd_ = ::open(dirPath_.c_str(),
                        (readOnly_ ? O_RDONLY : O_RDWR) | (create ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC, mode);
    if (journalFd_ < 0) throwOpen(errno, "cannot open " + dirPath_);
    if (::flock(journalFd_, (readOnly_ ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        int e = errno;
        ::close(journalFd_);
        journalFd_ = -1;
        throwOpen(e, path_ + " is in use by another process");
    }
    try {
        if (!readOnly_) ::unlink((pagPath_ + ".tmp").c_str()); // left by a fold that did not finish
        struct stat st;
        bool haveImage = ::stat(pagPath_.c_str(), &st) == 0;
        if (truncate) {
            if (::ftruncate(journalFd_, 0) != 0) throwOpen(errno, "cannot empty " + dirPath_);
            createEmptyImage();
        } else if (!haveImage) {
            if (!create) throwOpen(ENOENT, "cannot open " + pagPath_);
            // A journal with changes but no file under it: the file was removed
            // from outside.  Starting from the journal alone would lose every
            // record of the file without a word.
            // Unless the journal began on an empty file: then it holds every
            // record, and the file is made anew under it.
            struct stat js;
            if (::fstat(journalFd_, &js) == 0 && js.st_size > 0) {
                if (!rebuildFromJournal("it is missing"))
                    throwOpen(ENOENT, pagPath_ + " is missing while " + dirPath_ +
                                          " holds changes; restore it, or remove both files to start an empty queue");
            } else {
                createEmptyImage();
            }
        }
        if (!image_) openImage();
        buildIndexFromImage();
        replayJournal();
        loadHeader();
        nextCheckpointAt_ = std::max(journalLimit_, imageSize_);
        markEmptyBase();
    } catch (...) {
        if (image_) gdbm_close(db(image_));
        image_ = nullptr;
        ::close(journalFd_);
        journalFd_ = -1;
        throw;
    }
}

QueueStore::~QueueStore() {
    // A last try for the changes kept from a failure (a stop during an
    // outage); what still fails is lost with the process, as at a kill.
    if (!readOnly_) writeUnwritten();
    returnUnusedNumbers();
    {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return !leaderActive_ && !folding_ && queue_.empty(); });
        // Changes written without a sync reach the disk before the files close.
        if (journalFd_ >= 0 && !readOnly_ && durableSeq_ < writtenSeq_ && ::fdatasync(journalFd_) == 0)
            durableSeq_ = writtenSeq_;
    }
    if (image_) gdbm_close(db(image_));
    if (journalFd_ >= 0) ::close(journalFd_);
}

void QueueStore::throwOpen(int sysErrno, const std::string& what) {
    std::string text = "QueueStore: " + what + ": " + std::strerror(sysErrno);
    setLastError(sysErrno, text);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    throw QueueError(text, sysErrno);
}

void QueueStore::createEmptyImage() {
    std::string tmp = pagPath_ + ".tmp";
    ::unlink(tmp.c_str());
    errno = 0;
    GDBM_FILE nf = gdbm_open(tmp.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK | GDBM_CLOEXEC, int(mode_), nullptr);
    if (!nf) throwOpen(gdbmErrno(), "cannot create " + tmp + " (" + gdbmText() + ")");
    QueueHeader h;
    std::string rec = encodeRecord(kHeaderKey, encodeHeader(h));
    bool ok = gdbm_store(nf, toDatum(kHeaderKey), toDatum(rec), GDBM_REPLACE) == 0 && gdbm_sync(nf) == 0;
    int e = gdbmErrno();
    if (gdbm_close(nf) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        throwOpen(e, "cannot write " + tmp);
    }
    if (::rename(tmp.c_str(), pagPath_.c_str()) != 0) {
        e = errno;
        ::unlink(tmp.c_str());
        throwOpen(e, "cannot rename " + tmp);
    }
    fsyncDir(pagPath_);
}

void QueueStore::openImage(bool maySalvage) {
    errno = 0;
    GDBM_FILE f = gdbm_open(pagPath_.c_str(), 0, GDBM_READER | GDBM_NOLOCK | GDBM_CLOEXEC, 0, nullptr);
    if (!f && maySalvage && !readOnly_ && gdbm_errno != GDBM_FILE_OPEN_ERROR && gdbm_errno != GDBM_MALLOC_ERROR) {
        // The file opens but gdbm does not take it (its own header is damaged):
        // made anew when the journal holds the whole queue, else its records
        // are found by their own headers.
        const std::string why = gdbmText();
        if (!rebuildFromJournal(why)) salvageRawImage(why);
        return;
    }
    if (!f) throwOpen(gdbmErrno(), "cannot open " + pagPath_ + " (" + gdbmText() + ")");
    image_ = f;
    struct stat st;
    imageSize_ = ::stat(pagPath_.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool QueueStore::indexImageInPlace() {
    index_.clear();
    liveBytes_ = 0;
    imageMap_.reset();
    const int fd = gdbm_fdesc(db(image_));
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0 || uint64_t(st.st_size) > SIZE_MAX) return false;
    const auto size = size_t(st.st_size);
    // Every page is read (the keys lie beside their values): mapped at once
    // rather than fault by fault.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) return false;
    auto image = std::make_shared<const ImageMap>(static_cast<const char*>(map), size);
    struct ImageRecord {
        std::string key;
        uint64_t offset;
        uint32_t length;
    };
    ScratchVector<ImageRecord> records;
    if (!readImageRecords(image->data, image->size, [&](std::string_view key, uint64_t offset, uint32_t length) {
            records.push_back(ImageRecord{std::string(key), offset, length});
        }))
        return false;
    // gdbm's own count walks its buckets with its own checks: a file that it
    // would not walk is left to the walk below, which decides on a salvage.
    // gdbm reads from here on without a mapping of its own (the records are
    // read from ours), so the file's pages are not mapped twice.
    int off = 0;
    gdbm_setopt(db(image_), GDBM_SETMMAP, &off, sizeof off);
    gdbm_count_t count = 0;
    if (gdbm_needs_recovery(db(image_)) || gdbm_count(db(image_), &count) != 0 || count != records.size()) return false;
    // Sorted by the keys' first eight bytes (most keys differ there), the
    // whole keys only where those tie: the order of the map.
    struct Order {
        uint64_t prefix;
        const ImageRecord* record;
    };
    ScratchVector<Order> order;
    order.reserve(records.size());
    for (const ImageRecord& r : records) {
        uint64_t prefix = 0;
        for (size_t i = 0; i < 8; ++i)
            prefix = prefix << 8 | (i < r.key.size() ? static_cast<unsigned char>(r.key[i]) : 0u);
        order.push_back(Order{prefix, &r});
    }
    std::sort(order.begin(), order.end(), [](const Order& a, const Order& b) {
        return a.prefix != b.prefix ? a.prefix < b.prefix : a.record->key < b.record->key;
    });
    for (size_t i = 1; i < order.size(); ++i)
        if (order[i - 1].record->key == order[i].record->key) return false;
    // In key order, each key goes in at the end of the map without a search.
    for (const Order& o : order) {
        ImageRecord& r = const_cast<ImageRecord&>(*o.record);
        liveBytes_ += int64_t(r.key.size() + r.length);
        index_.emplace_hint(index_.end(), std::move(r.key), Loc{Where::Image, r.offset, r.length});
    }
    imageMap_ = std::move(image);
    return true;
}

void QueueStore::buildIndexFromImage() {
    for (int attempt = 0;; ++attempt) {
        if (indexImageInPlace()) return;
        index_.clear();
        liveBytes_ = 0;
        size_t unreadable = 0;
        datum k = gdbm_firstkey(db(image_));
        while (k.dptr) {
            std::string key(k.dptr, size_t(k.dsize));
            datum d = gdbm_fetch(db(image_), k);
            if (d.dptr) {
                putIndexLocked(key, Loc{Where::Image, 0, uint32_t(d.dsize)});
                std::free(d.dptr);
            } else {
                ++unreadable;
            }
            datum nk = gdbm_nextkey(db(image_), k);
            std::free(k.dptr);
            k = nk;
        }
        bool broken = gdbm_errno != GDBM_ITEM_NOT_FOUND || gdbm_needs_recovery(db(image_)) || unreadable > 0;
        if (!broken) return;
        std::string why = gdbm_errno != GDBM_ITEM_NOT_FOUND ? gdbmText() : "records that cannot be read";
        if (readOnly_ || attempt > 0) {
            dprintfx(D_ALWAYS, "QueueStore: %s is damaged (%s); %zu records could be read, others may be missing.\n",
                     pagPath_.c_str(), why.c_str(), index_.size());
            return;
        }
        salvageImage(why);
    }
}

void QueueStore::salvageImage(const std::string& why) {
    if (rebuildFromJournal(why)) return;
    // Salvage what gdbm can still reach into a copy; the damaged file itself is
    // kept beside it (installSalvagedImage).
    dprintfx(D_ALWAYS, "QueueStore: %s is damaged (%s); recovering the records that can be read.\n", pagPath_.c_str(),
             why.c_str());
    std::string tmp = pagPath_ + ".tmp";
    gdbm_close(db(image_));
    image_ = nullptr;
    ::unlink(tmp.c_str());
    if (int e = copyFile(pagPath_, tmp)) throwOpen(e, "cannot copy " + pagPath_ + " to recover it");
    errno = 0;
    GDBM_FILE w = gdbm_open(tmp.c_str(), 0, GDBM_WRITER | GDBM_NOLOCK | GDBM_CLOEXEC, 0, nullptr);
    gdbm_recovery rcvr;
    std::memset(&rcvr, 0, sizeof rcvr);
    int rc = -1;
    std::string t = gdbmText();
    if (w) {
        rc = gdbm_recover(w, &rcvr, GDBM_RCVR_FORCE);
        t = rc != 0 ? gdbmText() : "nothing readable was found";
        gdbm_close(w);
        dprintfx(D_ALWAYS, "QueueStore: recovery of %s: %zu records kept, %zu records and %zu buckets lost.\n",
                 pagPath_.c_str(), rcvr.recovered_keys, rcvr.failed_keys, rcvr.failed_buckets);
    }
    if (rc != 0 || rcvr.recovered_keys == 0) {
        // gdbm could not: look for the records by their own headers.
        ::unlink(tmp.c_str());
        salvageRawImage(t);
        return;
    }
    installSalvagedImage(tmp);
}

namespace {

// Whether `k` can be a key of the key scheme (QueueRecord.h).
bool plausibleKey(std::string_view k) {
    if (k.empty()) return false;
    int n = 0;
    int i = 0;
    switch (k[0]) {
        case '#': return k.size() == 1;
        case 'J': return parseJobKey(k, &n);
        case 'S': return parseStepKey(k, &n, &i);
        case 'R': return parseJobKey("J" + std::string(k.substr(1)), &n);
        case 'F': return k.size() > 1;
        default: return false;
    }
}

constexpr size_t kMaxSalvageKey = 256;

// Calls `fn(key, stored)` for every stored value in `data` whose own header
// and checksum hold.  gdbm keeps a key and its value side by side, so the key
// is found by trying the plausible keys that end where the value begins; the
// checksum covers the key, so only the right one passes.
template <class Fn>
void scanRawRecords(const char* data, size_t size, Fn&& fn) {
    const char magic[4] = {char(kRecordMagic), char(kRecordMagic >> 8), char(kRecordMagic >> 16),
                           char(kRecordMagic >> 24)};
    size_t pos = 1;
    while (pos + kRecordHeaderSize <= size) {
        const void* hit = ::memmem(data + pos, size - pos, magic, sizeof magic);
        if (!hit) return;
        size_t p = size_t(static_cast<const char*>(hit) - data);
        uint64_t len = getU32(data + p + 4);
        size_t next = p + 1;
        if (p + kRecordHeaderSize + len <= size) {
            std::string_view stored(data + p, size_t(kRecordHeaderSize + len));
            for (size_t k = 1; k <= kMaxSalvageKey && k <= p; ++k) {
                unsigned char c = static_cast<unsigned char>(data[p - k]);
                if (c < 0x21 || c > 0x7e) break; // keys are printable
                std::string_view key(data + p - k, k);
                if (!plausibleKey(key) || checkRecord(key, stored) != RecordCheck::Ok) continue;
                fn(key, stored);
                next = p + stored.size();
                break;
            }
        }
        pos = next;
    }
}

} // namespace

void QueueStore::salvageRawImage(const std::string& why) {
    dprintfx(D_ALWAYS, "QueueStore: %s cannot be read as it stands (%s); looking for its records one by one.\n",
             pagPath_.c_str(), why.c_str());
    if (image_) gdbm_close(db(image_));
    image_ = nullptr;
    int in = ::open(pagPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throwOpen(errno, "cannot open " + pagPath_);
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int e = errno;
        ::close(in);
        throwOpen(e, "cannot examine " + pagPath_);
    }
    size_t size = size_t(st.st_size);
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0) : nullptr;
    ::close(in);
    if (map == MAP_FAILED) throwOpen(errno, "cannot read " + pagPath_);
    std::string tmp = pagPath_ + ".tmp";
    ::unlink(tmp.c_str());
    errno = 0;
    GDBM_FILE nf = gdbm_open(tmp.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK | GDBM_CLOEXEC | GDBM_NOMMAP,
                             int(st.st_mode & 07777), nullptr);
    if (!nf) {
        int e = gdbmErrno();
        std::string t = gdbmText();
        if (map) ::munmap(map, size);
        throwOpen(e, "cannot create " + tmp + " (" + t + ")");
    }
    size_t found = 0;
    size_t twice = 0;
    int storeErr = 0;
    if (map) {
        scanRawRecords(static_cast<const char*>(map), size, [&](std::string_view key, std::string_view stored) {
            if (storeErr) return;
            datum k = toDatum(key);
            if (gdbm_exists(nf, k)) ++twice; // the later copy in the file stays
            errno = 0;
            if (gdbm_store(nf, k, toDatum(stored), GDBM_REPLACE) != 0) storeErr = gdbmErrno();
            ++found;
        });
        ::munmap(map, size);
    }
    errno = 0;
    if (!storeErr && gdbm_sync(nf) != 0) storeErr = gdbmErrno();
    if (!storeErr && ::fsync(gdbm_fdesc(nf)) != 0) storeErr = errno;
    if (gdbm_close(nf) != 0 && !storeErr) storeErr = gdbmErrno();
    if (storeErr) {
        ::unlink(tmp.c_str());
        throwOpen(storeErr, "cannot write the records recovered from " + pagPath_ + " into " + tmp);
    }
    dprintfx(D_ALWAYS, "QueueStore: %zu records of %s recovered by their own headers%s.\n", found - twice,
             pagPath_.c_str(), twice ? " (some found twice: the later copy is kept)" : "");
    if (found == 0) {
        // Nothing usable: leave the file as it is for the administrator rather
        // than carry on with an empty queue.
        ::unlink(tmp.c_str());
        throwOpen(EIO, pagPath_ + " is damaged and no record could be recovered (" + why + ")");
    }
    installSalvagedImage(tmp);
}

std::string QueueStore::keepDamagedImage(const std::string& cleanUp) {
    // The damaged file is kept beside the queue under a hidden name (so that
    // no spool clean-up takes it) that tells the moment to the nanosecond; a
    // name already taken gets a counter.
    size_t slash = pagPath_.rfind('/');
    std::string dir = slash == std::string::npos ? "" : pagPath_.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? pagPath_ : pagPath_.substr(slash + 1);
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    char stamp[64];
    struct tm tmv;
    ::gmtime_r(&now.tv_sec, &tmv);
    size_t n = ::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tmv);
    std::snprintf(stamp + n, sizeof stamp - n, ".%09ldZ", long(now.tv_nsec));
    std::string keep = dir + "." + name + ".damaged-" + stamp;
    for (int i = 1; ::link(pagPath_.c_str(), keep.c_str()) != 0; ++i) {
        int e = errno;
        if (e != EEXIST || i > 100) {
            if (!cleanUp.empty()) ::unlink(cleanUp.c_str());
            throwOpen(e, "cannot keep the damaged " + pagPath_ + " as " + keep);
        }
        keep = dir + "." + name + ".damaged-" + stamp + "-" + std::to_string(i);
    }
    return keep;
}

void QueueStore::installSalvagedImage(const std::string& tmp) {
    std::string keep = keepDamagedImage(tmp);
    if (::rename(tmp.c_str(), pagPath_.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throwOpen(e, "cannot replace the damaged " + pagPath_);
    }
    fsyncDir(pagPath_);
    dprintfx(D_ALWAYS, "QueueStore: the damaged file is kept as %s.\n", keep.c_str());
    openImage(false);
}

// The first entry of a journal that began on a file without records: an
// erase of a key outside the key scheme, so that it changes nothing when
// replayed (also by a reader that does not know it).
constexpr std::string_view kEmptyBaseMark = "@base:empty";

bool QueueStore::journalHoldsTheQueue() {
    struct stat st;
    if (::fstat(journalFd_, &st) != 0 || st.st_size < off_t(kEntryHeaderSize)) return false;
    const uint64_t size = uint64_t(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, journalFd_, 0);
    if (map == MAP_FAILED) return false;
    bool marked = false;
    bool first = true;
    // Only an intact first entry counts: a journal damaged at its start may
    // have lost what it held.
    scanJournal(
        static_cast<const char*>(map), size,
        [&](uint64_t offset, const std::vector<OpView>& ops) {
            if (first && offset == 0)
                marked = ops.size() == 1 && ops[0].kind == WriteBatch::Erase && ops[0].key == kEmptyBaseMark;
            first = false;
        },
        [&](const std::string&) { first = false; });
    ::munmap(map, size);
    return marked;
}

bool QueueStore::rebuildFromJournal(const std::string& why) {
    if (readOnly_ || !journalHoldsTheQueue()) return false;
    if (image_) gdbm_close(db(image_));
    image_ = nullptr;
    imageMap_.reset();
    index_.clear();
    liveBytes_ = 0;
    struct stat st;
    const bool present = ::lstat(pagPath_.c_str(), &st) == 0;
    dprintfx(D_ALWAYS, "QueueStore: %s cannot be used (%s); %s holds the whole queue, the file is made anew from it.\n",
             pagPath_.c_str(), why.c_str(), dirPath_.c_str());
    std::string keep = present ? keepDamagedImage("") : std::string();
    createEmptyImage();
    if (present) dprintfx(D_ALWAYS, "QueueStore: the damaged file is kept as %s.\n", keep.c_str());
    openImage(false);
    return true;
}

void QueueStore::markEmptyBase() {
    if (readOnly_ || journalEnd_ != 0) return;
    for (const auto& [key, loc] : index_)
        if (key != kHeaderKey) return;
    WriteBatch::Op op{WriteBatch::Erase, std::string(kEmptyBaseMark), {}};
    // A probe: a failure here is no failure of the caller's; the queue then
    // only lacks the mark.
    commitOps({op}, nullptr, true);
}

void QueueStore::replayJournal() {
    struct stat st;
    if (::fstat(journalFd_, &st) != 0) throwOpen(errno, "cannot examine " + dirPath_);
    uint64_t size = uint64_t(st.st_size);
    journalEnd_ = 0;
    if (size == 0) return;
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, journalFd_, 0);
    if (map == MAP_FAILED) throwOpen(errno, "cannot read " + dirPath_);
    JournalScan scan = scanJournal(
        static_cast<const char*>(map), size,
        [this](uint64_t entryOffset, const std::vector<OpView>& ops) { applyLocked(ops, entryOffset); },
        [this](const std::string& what) {
            dprintfx(D_ALWAYS, "QueueStore: %s: %s\n", dirPath_.c_str(), what.c_str());
        });
    ::munmap(map, size);
    seq_ = scan.lastSeq;
    writtenSeq_ = durableSeq_ = seq_;
    journalChain_ = scan.lastChain;
    uint64_t pos = scan.validEnd;
    journalEnd_ = pos;
    if (pos < size) {
        // An entry that was being written when the process ended: it was never
        // acknowledged, so it is dropped.
        dprintfx(D_ALWAYS, "QueueStore: incomplete last %llu bytes of %s are dropped.\n",
                 (unsigned long long)(size - pos), dirPath_.c_str());
        if (!readOnly_ && (::ftruncate(journalFd_, off_t(pos)) != 0 || ::fdatasync(journalFd_) != 0))
            throwOpen(errno, "cannot cut off the incomplete end of " + dirPath_);
    }
    if (scan.badEntries || scan.skippedBytes)
        dprintfx(D_ALWAYS, "QueueStore: %s: %zu journal entries replayed, %zu damaged ones skipped.\n",
                 dirPath_.c_str(), scan.entries, scan.badEntries);
}

void QueueStore::loadHeader() {
    std::string payload;
    int err = 0;
    int rc = fetchLocked(std::string(kHeaderKey), &payload, &err, true);
    QueueHeader h;
    if (rc == kOk && decodeHeader(payload, &h)) {
        next_ = h.next;
        reservedTo_ = next_;
        return;
    }
    if (rc == kFailed) throwOpen(err, "cannot read the header of " + path_);
    // No usable header: never hand out a number that a stored record carries.
    int64_t top = 0;
    for (const auto& [key, loc] : index_) {
        int n = 0;
        int i = 0;
        if (parseJobKey(key, &n) || parseStepKey(key, &n, &i) ||
            (key.size() > 1 && key[0] == 'R' && parseJobKey("J" + key.substr(1), &n)))
            top = std::max<int64_t>(top, n);
    }
    next_ = top + 1;
    reservedTo_ = next_;
    if (rc != kNotFound || !index_.empty())
        dprintfx(D_ALWAYS, "QueueStore: the header of %s is %s; numbering goes on at %lld.\n", path_.c_str(),
                 rc == kNotFound ? "missing" : "damaged", (long long)next_);
}

// ------------------------------------------------------------------ index

void QueueStore::putIndexLocked(const std::string& key, Loc loc) {
    auto [it, inserted] = index_.try_emplace(key, loc);
    if (!inserted) {
        liveBytes_ -= int64_t(it->first.size() + it->second.length);
        it->second = loc;
    }
    liveBytes_ += int64_t(key.size() + loc.length);
}

void QueueStore::eraseIndexLocked(std::map<std::string, Loc>::iterator it) {
    liveBytes_ -= int64_t(it->first.size() + it->second.length);
    index_.erase(it);
}

void QueueStore::applyLocked(const std::vector<OpView>& ops, uint64_t entryOffset) {
    ++changes_;
    for (const OpView& op : ops) {
        switch (op.kind) {
            case WriteBatch::Put:
                putIndexLocked(std::string(op.key), Loc{Where::Journal, entryOffset + op.recOffset, op.recLen});
                break;
            case WriteBatch::Erase: {
                auto it = index_.find(std::string(op.key));
                if (it != index_.end()) eraseIndexLocked(it);
                break;
            }
            case WriteBatch::ErasePrefix: {
                auto it = index_.lower_bound(std::string(op.key));
                while (it != index_.end() && startsWith(it->first, op.key)) eraseIndexLocked(it++);
                break;
            }
        }
    }
}

int QueueStore::readStored(void* handle, const std::string& key, const Loc& loc, std::string* stored, int* err) {
    if (loc.where == Where::Journal) {
        stored->resize(loc.length);
        int rc = readAllAt(journalFd_, stored->data(), loc.length, loc.offset);
        if (rc == 0) return kOk;
        if (rc < 0) return kCorrupt;
        *err = rc;
        return kFailed;
    }
    errno = 0;
    datum d = gdbm_fetch(db(handle), toDatum(key));
    if (!d.dptr) return fetchFailed(err) ? kFailed : kCorrupt;
    stored->assign(d.dptr, size_t(d.dsize));
    std::free(d.dptr);
    return kOk;
}

QueueStore::JournalCopy::~JournalCopy() {
    if (data) ::munmap(const_cast<char*>(data), size);
}

int QueueStore::fetchLocked(const std::string& key, std::string* payload, int* err, bool report,
                            const JournalCopy* copy) {
    auto it = index_.find(key);
    if (it == index_.end()) return kNotFound;
    const Loc& loc = it->second;
    // Check the record where it was read and copy out only the payload.
    std::string_view stored;
    datum d{nullptr, 0};
    int rc = kOk;
    if (loc.where == Where::Journal && copy && copy->generation == journalGeneration_ &&
        loc.offset + loc.length <= copy->size) {
        // The journal is only appended to until a fold empties it (and a fold
        // cuts it under this lock): the mapped bytes are still the record's.
        stored = std::string_view(copy->data + loc.offset, loc.length);
    } else if (loc.where == Where::Journal) {
        scratch_.resize(loc.length);
        int e = readAllAt(journalFd_, scratch_.data(), loc.length, loc.offset);
        if (e > 0) {
            *err = e;
            return kFailed;
        }
        if (e < 0) rc = kCorrupt;
        stored = scratch_;
    } else if (loc.offset != 0 && imageMap_) {
        // Read from the buckets at open: the mapped file is the image.
        stored = std::string_view(imageMap_->data + loc.offset, loc.length);
    } else {
        errno = 0;
        d = gdbm_fetch(db(image_), toDatum(key));
        if (!d.dptr) {
            if (fetchFailed(err)) return kFailed;
            rc = kCorrupt;
        } else {
            stored = std::string_view(d.dptr, size_t(d.dsize));
        }
    }
    std::string_view body;
    RecordCheck c = rc == kOk ? checkRecord(key, stored, &body) : RecordCheck::Short;
    if (c == RecordCheck::Ok && payload) payload->assign(body);
    std::free(d.dptr);
    if (c != RecordCheck::Ok) {
        if (report)
            dprintfx(D_ALWAYS, "QueueStore: record \"%s\" of %s is damaged (%s); it is skipped.\n", key.c_str(),
                     path_.c_str(), rc == kOk ? recordCheckText(c) : "cannot be read back");
        return kCorrupt;
    }
    return kOk;
}

// ------------------------------------------------------------------ writing

int QueueStore::commitOps(std::vector<WriteBatch::Op> ops, const char* fn, bool probe, const LockedStep* underLock,
                          uint64_t* unsyncedTicket) {
    for (const auto& op : ops) {
        if (op.kind != WriteBatch::ErasePrefix && op.key.empty()) {
            // A caller's mistake, not a failure of the files: no error state, no
            // callback.  The file format has no empty keys.
            dprintfx(D_ALWAYS, "%s: a record of %s cannot have an empty key.\n", fn ? fn : "QueueStore", path_.c_str());
            return kFailed;
        }
    }
    Pending p;
    p.sync = unsyncedTicket == nullptr;
    if (!underLock && !encodeBody(ops, &p.body, &p.ops)) {
        fail(EFBIG, fn, "store a change too large for one journal entry");
        return kFailed;
    }
    if (!underLock) p.bodyCrc = crc32cOf(p.body);

    std::unique_lock<std::mutex> lk(m_);
    if (readOnly_) {
        lk.unlock();
        fail(EROFS, probe ? nullptr : fn, "write to " + dirPath_);
        return kFailed;
    }
    if (failNext_ > 0) {
        --failNext_;
        // Kept as a failed group write keeps it (the hook's failure comes
        // at once, not in journal order: for tests that write one at a time).
        if (p.sync && !probe && !underLock) keepUnwrittenLocked(p);
        lk.unlock();
        fail(EIO, probe ? nullptr : fn, "write to " + dirPath_ + " (refused by the test hook)");
        return kFailed;
    }
    if (underLock) {
        // The change is made up while the lock is held, so that its place in the
        // journal matches the order in which such changes were made up.
        if (!(*underLock)(ops)) return kFailed;
        encodeBody(ops, &p.body, &p.ops);
        p.bodyCrc = crc32cOf(p.body);
    }
    p.seq = ++seq_;
    queue_.push_back(&p);
    bool led = false;
    waitPendingLocked(lk, p, &led);
    // The writer that finds the journal past its limit folds it; the others
    // go on meanwhile.
    if (led && p.state == 0 && foldDueLocked()) autoFold(lk);
    int state = p.state;
    int err = p.err;
    const bool kept = !unwritten_.ops.empty();
    lk.unlock();
    if (state == 0) {
        if (unsyncedTicket) *unsyncedTicket = p.seq;
        succeed();
        // The file takes writes again: what failed before follows at once,
        // whoever asks (a drained schedd does not check its spool).
        if (kept && !probe) writeUnwritten();
        return kOk;
    }
    fail(err, probe ? nullptr : fn, "write to " + dirPath_);
    return kFailed;
}

void QueueStore::waitPendingLocked(std::unique_lock<std::mutex>& lk, Pending& p, bool* led) {
    while (p.state == 1) {
        if (!leaderActive_) {
            leaderActive_ = true;
            flushLocked(lk);
            leaderActive_ = false;
            cv_.notify_all();
            *led = true;
        } else {
            cv_.wait(lk);
        }
    }
}

int QueueStore::sync(uint64_t ticket, const char* fn) {
    std::unique_lock<std::mutex> lk(m_);
    if (ticket <= durableSeq_) return kOk;
    int err = EIO;
    if (failNext_ > 0) {
        // The test hook: as if the fdatasync had failed.
        --failNext_;
        doubtSeq_ = std::max(doubtSeq_, writtenSeq_);
    } else if (ticket > doubtSeq_) {
        Pending p;
        p.write = false;
        p.seq = ticket;
        queue_.push_back(&p);
        bool led = false;
        waitPendingLocked(lk, p, &led);
        if (p.state == 0 && ticket <= durableSeq_) return kOk;
        err = p.err ? p.err : EIO;
    }
    // A sync that failed once leaves what it covered in doubt: a later
    // fdatasync that works does not prove that those pages reached the disk.
    lk.unlock();
    fail(err, fn ? fn : "QueueStore::sync", "sync " + dirPath_);
    return kFailed;
}

void QueueStore::flushLocked(std::unique_lock<std::mutex>& lk) {
    std::vector<Pending*> batch(queue_.begin(), queue_.end());
    queue_.clear();
    if (batch.empty()) return;
    int err = 0;
    if (journalTailDirty_) {
        if (::ftruncate(journalFd_, off_t(journalEnd_)) == 0)
            journalTailDirty_ = false;
        else
            err = errno;
    }
    uint64_t start = journalEnd_;
    uint32_t chain = journalChain_;
    bool needSync = false;
    uint64_t lastSeq = writtenSeq_;
    if (err == 0) {
        std::vector<std::string_view> parts;
        parts.reserve(batch.size() * 2);
        for (Pending* p : batch) {
            // A sync alone for changes that an earlier fdatasync covered already
            // (its waiter queued while that one ran) needs none of its own.
            if (p->sync && (p->write || p->seq > durableSeq_)) needSync = true;
            if (!p->write) continue;
            p->header = entryHeader(p->seq, uint32_t(p->body.size()), p->bodyCrc, chain);
            chain = entryChain(p->header);
            parts.emplace_back(p->header);
            parts.emplace_back(p->body);
            lastSeq = p->seq;
        }
        lk.unlock();
        if (!parts.empty()) err = writeAllAt(journalFd_, parts, start);
        if (err == 0 && needSync && ::fdatasync(journalFd_) != 0) err = errno;
        lk.lock();
        if (needSync) ++stats_.syncs;
    }
    if (err == 0) {
        uint64_t off = start;
        for (Pending* p : batch) {
            p->state = 0;
            if (!p->write) continue;
            if (p->rewrite) {
                unwritten_ = Unwritten();
            } else if (!unwritten_.ops.empty()) {
                // Written again after what is kept, so that the rewrite does
                // not undo it.
                keepUnwrittenLocked(*p);
            }
            applyLocked(p->ops, off);
            off += p->header.size() + p->body.size();
            ++stats_.commits;
        }
        journalEnd_ = off;
        journalChain_ = chain;
        writtenSeq_ = lastSeq;
        // One fdatasync covers every entry written before it.
        if (needSync) durableSeq_ = writtenSeq_;
    } else {
        uint64_t bytes = 0;
        for (Pending* p : batch)
            if (p->write) bytes += p->header.size() + p->body.size();
        failedBytes_ = std::max(failedBytes_, bytes);
        // Nothing of this group counts; cut it off so that later entries follow
        // the last good one.
        if (::ftruncate(journalFd_, off_t(start)) != 0) journalTailDirty_ = true;
        // Entries written earlier without a sync may not have reached the disk.
        if (needSync) doubtSeq_ = std::max(doubtSeq_, writtenSeq_);
        for (Pending* p : batch) {
            p->state = -1;
            p->err = err;
            // A synced change that failed: its caller goes on without it (a
            // step's state, a job's end) and the files would keep the old
            // record, read back after a restart as if the change had never
            // been.  An unsynced one (a new job) is the caller's to refuse.
            if (p->write && p->sync && !p->rewrite) keepUnwrittenLocked(*p);
        }
    }
}

void QueueStore::keepUnwrittenLocked(const Pending& p) {
    auto under = [](const std::string& key, const std::string& prefix) {
        return key.compare(0, prefix.size(), prefix) == 0;
    };
    for (const OpView& v : p.ops) {
        WriteBatch::Op op{v.kind, std::string(v.key), {}};
        if (v.kind == WriteBatch::Put) op.record.assign(p.body, v.recOffset - kEntryHeaderSize, v.recLen);
        if (op.kind == WriteBatch::ErasePrefix) {
            // Replaces every earlier change of a key under the prefix.
            for (auto it = unwritten_.ops.begin(); it != unwritten_.ops.end();) {
                if (!under(it->key, op.key)) {
                    ++it;
                    continue;
                }
                if (it->kind != WriteBatch::ErasePrefix) unwritten_.byKey.erase(it->key);
                it = unwritten_.ops.erase(it);
            }
            unwritten_.ops.push_back(std::move(op));
            continue;
        }
        auto known = unwritten_.byKey.find(op.key);
        if (known != unwritten_.byKey.end()) {
            unwritten_.ops.erase(known->second);
            unwritten_.byKey.erase(known);
        }
        const std::string key = op.key;
        unwritten_.ops.push_back(std::move(op));
        unwritten_.byKey[key] = std::prev(unwritten_.ops.end());
    }
}

int QueueStore::writeUnwritten() {
    std::unique_lock<std::mutex> lk(m_);
    if (unwritten_.ops.empty()) return kOk;
    acquireLeaderLocked(lk);
    // Every change queued before goes first: the rewrite follows them in the
    // journal, and nothing else is written until it is done.
    while (!queue_.empty()) flushLocked(lk);
    int rc = kFailed;
    int err = EFBIG;
    Pending p;
    p.rewrite = true;
    std::vector<WriteBatch::Op> ops(unwritten_.ops.begin(), unwritten_.ops.end());
    if (failNext_ > 0) {
        --failNext_;
        err = EIO;
    } else if (!unwritten_.ops.empty() && encodeBody(ops, &p.body, &p.ops)) {
        p.bodyCrc = crc32cOf(p.body);
        p.seq = ++seq_;
        queue_.push_back(&p);
        flushLocked(lk);
        err = p.err;
        if (p.state == 0) rc = kOk;
    } else if (unwritten_.ops.empty()) {
        rc = kOk;
    }
    releaseLeaderLocked();
    const size_t left = unwritten_.ops.size();
    lk.unlock();
    if (rc == kOk) {
        if (!ops.empty())
            dprintfx(D_ALWAYS, "QueueStore: %zu changes of %s that could not be written before are written now.\n",
                     ops.size(), path_.c_str());
        succeed();
        return kOk;
    }
    fail(err ? err : EIO, nullptr, "write again the " + std::to_string(left) + " changes kept for " + dirPath_);
    return kFailed;
}

void QueueStore::acquireLeaderLocked(std::unique_lock<std::mutex>& lk) {
    cv_.wait(lk, [this] { return !leaderActive_; });
    leaderActive_ = true;
}

void QueueStore::releaseLeaderLocked() {
    leaderActive_ = false;
    cv_.notify_all();
}

bool QueueStore::foldDueLocked() const {
    return !readOnly_ && !folding_ && inPlaceScans_ == 0 && journalEnd_ > nextCheckpointAt_;
}

void QueueStore::autoFold(std::unique_lock<std::mutex>& lk) {
    int err = 0;
    std::string what;
    if (fold(lk, &err, &what) != kOk) {
        // The changes are safe in the journal; try again once it has grown by
        // another limit.
        dprintfx(D_ALWAYS, "QueueStore: cannot fold the journal of %s: %s: %s\n", path_.c_str(), what.c_str(),
                 std::strerror(err));
        nextCheckpointAt_ = journalEnd_ + journalLimit_;
    }
}

// Writes the live records into a new "<path>.pag" and empties the journal.
// The bulk of the copy runs without the lock, from a snapshot of the index,
// so that readers and writers go on meanwhile; what changed in the meantime
// is brought over at the end under the lock, while no group is being written.
int QueueStore::fold(std::unique_lock<std::mutex>& lk, int* err, std::string* what) {
    folding_ = true;
    std::vector<std::pair<std::string, Loc>> snapshot(index_.begin(), index_.end());
    const uint64_t cut = journalEnd_; // entries below this are in the snapshot
    std::string tmp = pagPath_ + ".tmp";
    struct stat old;
    mode_t mode = mode_;
    bool haveOld = ::stat(pagPath_.c_str(), &old) == 0;
    if (haveOld) mode = old.st_mode & 07777;
    lk.unlock();

    GDBM_FILE nf = nullptr;
    GDBM_FILE src = nullptr;
    bool leader = false;
    auto finish = [&](int rc, int e, const std::string& w) -> int {
        if (nf) gdbm_close(nf);
        if (src) gdbm_close(src);
        if (rc != kOk) {
            ::unlink(tmp.c_str());
            *err = e;
            *what = w;
        }
        if (!lk.owns_lock()) lk.lock();
        if (leader) releaseLeaderLocked();
        folding_ = false;
        cv_.notify_all();
        return rc;
    };
    auto copy = [&](GDBM_FILE from, const std::string& key, const Loc& loc, std::string* stored, int* e) -> int {
        int rc = readStored(from, key, loc, stored, e);
        if (rc != kOk) return rc;
        // Damaged records are copied as they are, so they stay visible to scans.
        errno = 0;
        if (gdbm_store(nf, toDatum(key), toDatum(*stored), GDBM_REPLACE) != 0) {
            *e = gdbmErrno();
            return kFailed;
        }
        return kOk;
    };

    ::unlink(tmp.c_str());
    errno = 0;
    nf = gdbm_open(tmp.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK | GDBM_CLOEXEC | GDBM_NOMMAP, int(mode), nullptr);
    if (!nf) return finish(kFailed, gdbmErrno(), "create " + tmp + " (" + gdbmText() + ")");
    // A handle of its own on the current file: gdbm handles are not shared
    // between threads, and readers keep using the store's.
    errno = 0;
    src = gdbm_open(pagPath_.c_str(), 0, GDBM_READER | GDBM_NOLOCK | GDBM_CLOEXEC, 0, nullptr);
    if (!src) return finish(kFailed, gdbmErrno(), "open " + pagPath_ + " (" + gdbmText() + ")");
    std::string stored;
    std::vector<std::pair<std::string, Loc>> lost;
    for (const auto& [key, loc] : snapshot) {
        int e = 0;
        int rc = copy(src, key, loc, &stored, &e);
        if (rc == kCorrupt) lost.emplace_back(key, loc);
        if (rc == kFailed) return finish(kFailed, e, "copy record \"" + key + "\" into " + tmp);
    }
    errno = 0;
    if (gdbm_sync(nf) != 0) return finish(kFailed, gdbmErrno(), "sync " + tmp + " (" + gdbmText() + ")");

    if (foldHook_) foldHook_();
    lk.lock();
    acquireLeaderLocked(lk);
    leader = true;
    // Bring over what changed since the snapshot.
    for (const auto& [key, loc] : index_) {
        if (loc.where != Where::Journal || loc.offset < cut) continue;
        int e = 0;
        int rc = copy(src, key, loc, &stored, &e);
        if (rc == kCorrupt) lost.emplace_back(key, loc);
        if (rc == kFailed) return finish(kFailed, e, "copy record \"" + key + "\" into " + tmp);
    }
    for (const auto& [key, loc] : snapshot)
        if (!index_.count(key)) gdbm_delete(nf, toDatum(key));
    errno = 0;
    if (gdbm_sync(nf) != 0) return finish(kFailed, gdbmErrno(), "sync " + tmp + " (" + gdbmText() + ")");
    int fd = gdbm_fdesc(nf);
    if (haveOld) {
        if (::fchmod(fd, mode) != 0) return finish(kFailed, errno, "set the mode of " + tmp);
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return finish(kFailed, errno, "set the owner of " + tmp);
    }
    if (::fsync(fd) != 0) return finish(kFailed, errno, "sync " + tmp);
    errno = 0;
    int closed = gdbm_close(nf);
    nf = nullptr;
    if (closed != 0) return finish(kFailed, gdbmErrno(), "close " + tmp);
    if (::rename(tmp.c_str(), pagPath_.c_str()) != 0) return finish(kFailed, errno, "rename " + tmp);
    // From here the new file is the queue; the journal entries still on disk
    // describe changes it already holds, and replaying them again is harmless.
    fsyncDir(pagPath_);
    errno = 0;
    GDBM_FILE img = gdbm_open(pagPath_.c_str(), 0, GDBM_READER | GDBM_NOLOCK | GDBM_CLOEXEC, 0, nullptr);
    if (!img) {
        // The old file stays open and, with the journal, still reads correctly.
        return finish(kFailed, gdbmErrno(), "reopen " + pagPath_ + " (" + gdbmText() + ")");
    }
    gdbm_close(db(image_));
    image_ = img;
    imageMap_.reset(); // in-place scans that still hold it keep it mapped
    ++changes_;
    for (const auto& [key, loc] : lost) {
        auto it = index_.find(key);
        if (it == index_.end() || it->second.where != loc.where || it->second.offset != loc.offset) continue;
        dprintfx(D_ALWAYS, "QueueStore: record \"%s\" of %s could not be read back and is dropped.\n", key.c_str(),
                 path_.c_str());
        eraseIndexLocked(it);
    }
    for (auto& [key, loc] : index_) loc = Loc{Where::Image, 0, loc.length};
    ++journalGeneration_;
    if (::ftruncate(journalFd_, 0) == 0) {
        ::fdatasync(journalFd_);
        journalEnd_ = 0;
        journalChain_ = 0;
        journalTailDirty_ = false;
    } else {
        dprintfx(D_ALWAYS, "QueueStore: cannot empty %s: %s\n", dirPath_.c_str(), std::strerror(errno));
    }
    struct stat st;
    imageSize_ = ::stat(pagPath_.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    nextCheckpointAt_ = std::max(journalLimit_, imageSize_);
    ++stats_.checkpoints;
    // The new file was synced with every record the index holds.
    durableSeq_ = std::max(durableSeq_, writtenSeq_);
    return finish(kOk, 0, "");
}

// ------------------------------------------------------------------ errors

void QueueStore::fail(int sysErrno, const char* fn, const std::string& what) {
    std::string text = std::string(fn ? fn : "QueueStore") + ": cannot " + what + ": " + std::strerror(sysErrno);
    ErrorCallback cb;
    void* arg;
    {
        std::lock_guard<std::mutex> lk(m_);
        failing_ = true;
        lastErrno_ = sysErrno;
        errorText_ = text;
        cb = cb_;
        arg = cbArg_;
    }
    setLastError(sysErrno, text);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    if (cb && fn) cb(arg, fn);
}

void QueueStore::succeed() {
    std::lock_guard<std::mutex> lk(m_);
    failing_ = false;
}

int QueueStore::error() {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!failing_ && unwritten_.ops.empty()) return 0;
    }
    if (readOnly_) {
        struct stat st;
        if (::fstat(journalFd_, &st) == 0 && ::stat(pagPath_.c_str(), &st) == 0) succeed();
    } else if (journalHasRoom()) {
        // The file works again only once what failed is written too.
        bool kept;
        {
            std::lock_guard<std::mutex> lk(m_);
            kept = !unwritten_.ops.empty();
        }
        if (kept)
            writeUnwritten();
        else
            commitOps({}, nullptr, true);
    }
    std::lock_guard<std::mutex> lk(m_);
    const bool working = !failing_ && unwritten_.ops.empty();
    if (working) failedBytes_ = 0;
    return working ? 0 : 1;
}

// The probe entry that error() writes is small: by itself it could fit in
// the last partly used block of a full file system while the writes that
// failed still cannot.  Room for the largest group that failed (and at
// least one block) is reserved at the journal's end first, then given back.
bool QueueStore::journalHasRoom(uint64_t atLeast) {
    constexpr uint64_t kMinimumRoom = 4096;
    std::unique_lock<std::mutex> lk(m_);
    acquireLeaderLocked(lk);
    const uint64_t at = journalEnd_;
    const uint64_t need = std::max({failedBytes_, kMinimumRoom, atLeast});
    lk.unlock();
    int rc = ::posix_fallocate(journalFd_, off_t(at), off_t(need));
    // A file system without the call cannot reserve: the probe alone decides.
    bool room = rc == 0 || rc == EOPNOTSUPP || rc == EINVAL;
    bool dirty = room && ::ftruncate(journalFd_, off_t(at)) != 0;
    lk.lock();
    if (dirty) journalTailDirty_ = true;
    if (!room) lastErrno_ = rc;
    releaseLeaderLocked();
    return room;
}

int QueueStore::lastErrno() const {
    std::lock_guard<std::mutex> lk(m_);
    return lastErrno_;
}

std::string QueueStore::errorText() const {
    std::lock_guard<std::mutex> lk(m_);
    return errorText_;
}

QueueErrorInfo QueueStore::lastError() {
    std::lock_guard<std::mutex> lk(g_lastErrorMutex);
    return g_lastError;
}

void QueueStore::setErrorCallback(ErrorCallback cb, void* arg) {
    std::lock_guard<std::mutex> lk(m_);
    cb_ = cb;
    cbArg_ = arg;
}

void QueueStore::failNextWrites(int n) {
    std::lock_guard<std::mutex> lk(m_);
    failNext_ = n;
}

void QueueStore::setFoldHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(m_);
    foldHook_ = std::move(hook);
}

void QueueStore::setJournalLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> lk(m_);
    journalLimit_ = bytes;
    nextCheckpointAt_ = std::max(journalLimit_, imageSize_);
}

QueueStore::Stats QueueStore::stats() const {
    std::lock_guard<std::mutex> lk(m_);
    return stats_;
}

// --------------------------------------------------------------- records

int QueueStore::put(std::string_view key, std::string_view payload, const char* fn) {
    WriteBatch b;
    b.put(std::string(key), payload);
    return commitOps(std::move(b.ops_), fn ? fn : "QueueStore::put");
}

int QueueStore::erase(std::string_view key, const char* fn) {
    WriteBatch b;
    b.erase(std::string(key));
    return commitOps(std::move(b.ops_), fn ? fn : "QueueStore::erase");
}

int QueueStore::commit(const WriteBatch& batch, const char* fn) {
    return commitOps(batch.ops_, fn ? fn : "QueueStore::commit");
}

int QueueStore::fetch(std::string_view key, std::string* payload, const char* fn) {
    int err = 0;
    int rc;
    {
        std::lock_guard<std::mutex> lk(m_);
        rc = fetchLocked(std::string(key), payload, &err, true);
    }
    if (rc == kFailed) {
        fail(err, fn ? fn : "QueueStore::fetch", "read " + path_);
    } else {
        // A read that worked shows the file is reachable again.
        std::lock_guard<std::mutex> lk(m_);
        if (readOnly_) failing_ = false;
    }
    return rc;
}

bool QueueStore::contains(std::string_view key) const {
    std::lock_guard<std::mutex> lk(m_);
    return index_.count(std::string(key)) != 0;
}

int QueueStore::scan(std::string_view prefix, const RecordFn& fn, ScanStats* stats) {
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> lk(m_);
        for (auto it = index_.lower_bound(std::string(prefix)); it != index_.end() && startsWith(it->first, prefix);
             ++it)
            keys.push_back(it->first);
    }
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
    ScanStats local;
    std::string payload;
    for (const std::string& key : keys) {
        int err = 0;
        int rc;
        {
            std::lock_guard<std::mutex> lk(m_);
            rc = fetchLocked(key, &payload, &err, true);
        }
        if (rc == kFailed) {
            fail(err, "QueueStore::scan", "read " + path_);
            if (stats) *stats = local;
            return kFailed;
        }
        if (rc == kCorrupt) ++local.bad;
        if (rc != kOk) continue;
        ++local.delivered;
        if (fn(key, payload) != 0) break;
    }
    if (stats) *stats = local;
    return kOk;
}

// ------------------------------------------------------------------- jobs

namespace {

// The job and exactly these steps (older steps beyond them go).
WriteBatch jobBatch(int key, std::string_view job, const std::vector<std::string>& steps) {
    WriteBatch b;
    b.erasePrefix(stepPrefix(key));
    b.put(jobKey(key), job);
    for (size_t i = 0; i < steps.size(); ++i) b.put(stepKey(key, int(i)), steps[i]);
    return b;
}

} // namespace

int QueueStore::storeJob(int key, std::string_view job, const std::vector<std::string>& steps, const char* fn) {
    WriteBatch b = jobBatch(key, job, steps);
    return commitOps(std::move(b.ops_), fn ? fn : "QueueStore::storeJob");
}

int QueueStore::storeJobUnsynced(int key, std::string_view job, const std::vector<std::string>& steps, uint64_t* ticket,
                                 const char* fn) {
    WriteBatch b = jobBatch(key, job, steps);
    uint64_t t = 0;
    int rc = commitOps(std::move(b.ops_), fn ? fn : "QueueStore::storeJob", false, nullptr, &t);
    if (ticket) *ticket = t;
    return rc;
}

int QueueStore::updateJob(int key, std::string_view job, const char* fn) {
    return put(jobKey(key), job, fn ? fn : "QueueStore::updateJob");
}

int QueueStore::updateStep(int key, int index, std::string_view step, const char* fn) {
    return put(stepKey(key, index), step, fn ? fn : "QueueStore::updateStep");
}

int QueueStore::terminateJob(int key, const char* fn) {
    WriteBatch b;
    b.erase(jobKey(key));
    b.erasePrefix(stepPrefix(key));
    return commitOps(std::move(b.ops_), fn ? fn : "QueueStore::terminateJob");
}

int QueueStore::fetchJob(int key, std::string* job, std::vector<StepRecord>* steps, const char* fn) {
    std::string prefix = stepPrefix(key);
    int err = 0;
    int rc;
    {
        std::lock_guard<std::mutex> lk(m_);
        rc = fetchLocked(jobKey(key), job, &err, true);
        if (rc == kOk && steps) {
            steps->clear();
            std::vector<std::pair<int, std::string>> found;
            for (auto it = index_.lower_bound(prefix); it != index_.end() && startsWith(it->first, prefix); ++it) {
                int k = 0;
                int i = 0;
                if (parseStepKey(it->first, &k, &i) && k == key) found.emplace_back(i, it->first);
            }
            std::sort(found.begin(), found.end());
            std::string payload;
            for (const auto& [i, skey] : found) {
                int src = fetchLocked(skey, &payload, &err, true);
                if (src == kFailed) {
                    rc = kFailed;
                    break;
                }
                if (src == kOk) steps->push_back(StepRecord{i, payload});
            }
        }
    }
    if (rc == kFailed) fail(err, fn ? fn : "QueueStore::fetchJob", "read " + path_);
    return rc;
}

int QueueStore::scanJobs(const JobFn& fn, ScanStats* stats) {
    std::vector<StepRecord> records;
    return scanJobsInPlace(
        [&](int key, std::string_view job, const std::vector<StepView>& steps) {
            records.clear();
            for (const StepView& v : steps) records.push_back(StepRecord{v.index, std::string(v.data)});
            return fn(key, job, records);
        },
        nullptr, stats);
}

int QueueStore::scanJobsInPlace(const JobViewFn& fn, const std::function<void()>& finish, ScanStats* stats) {
    // Where each record lies, taken at one moment; the views are made from
    // these places as long as the index has not changed since (a change
    // counts in changes_), and from a fresh look-up otherwise.
    struct Place {
        int key;
        int index; // of the step; -1 for the job record
        std::string name;
        Loc loc;
        bool checked = false; // `check` holds the record's check, made up front
        RecordCheck check = RecordCheck::Short;
    };
    ScratchVector<Place> jobs;
    ScratchVector<Place> steps;
    std::shared_ptr<const ImageMap> image;
    // The records still in the journal are read through one mapping of it,
    // not one read each.
    JournalCopy copy;
    uint64_t changes = 0;
    // With `finish`, no fold from here to the end of the scan: the journal is
    // only appended to and the image stays the same file, so the views hold
    // to the end.  Without, a record of the journal is copied under the lock
    // (a fold may cut the journal as soon as the lock is let go).
    const bool hold = bool(finish);
    {
        std::unique_lock<std::mutex> lk(m_);
        if (hold) {
            cv_.wait(lk, [this] { return !folding_; });
            ++inPlaceScans_;
        }
        for (auto it = index_.lower_bound("J"); it != index_.end() && it->first[0] == 'J'; ++it) {
            int k = 0;
            if (parseJobKey(it->first, &k)) jobs.push_back(Place{k, -1, it->first, it->second});
        }
        for (auto it = index_.lower_bound("S"); it != index_.end() && it->first[0] == 'S'; ++it) {
            int k = 0;
            int i = 0;
            if (parseStepKey(it->first, &k, &i)) steps.push_back(Place{k, i, it->first, it->second});
        }
        image = imageMap_;
        changes = changes_;
        copy.generation = journalGeneration_;
        if (journalEnd_ > 0 && journalEnd_ <= SIZE_MAX) {
            void* map = ::mmap(nullptr, size_t(journalEnd_), PROT_READ, MAP_SHARED, journalFd_, 0);
            if (map != MAP_FAILED) {
                copy.data = static_cast<const char*>(map);
                copy.size = size_t(journalEnd_);
            }
        }
    }
    struct EndScan {
        QueueStore* self;
        bool hold;
        ~EndScan() {
            if (!hold) return;
            std::lock_guard<std::mutex> lk(self->m_);
            --self->inPlaceScans_;
            self->cv_.notify_all();
        }
    } endScan{this, hold};
    // Into job and step order (the index holds them in byte order), by a
    // small key each rather than moving the places about.
    auto inOrder = [](ScratchVector<Place>& places) {
        ScratchVector<std::pair<uint64_t, uint32_t>> order;
        order.reserve(places.size());
        for (size_t i = 0; i < places.size(); ++i)
            order.emplace_back(uint64_t(uint32_t(places[i].key)) << 32 | (uint32_t(places[i].index) + 1u), uint32_t(i));
        std::sort(order.begin(), order.end());
        ScratchVector<Place> sorted;
        sorted.reserve(places.size());
        for (const auto& o : order) sorted.push_back(std::move(places[o.second]));
        places.swap(sorted);
    };
    inOrder(jobs);
    inOrder(steps);

    // The stored value at the place taken above, when it is mapped.
    auto mapped = [&](const Place& p, std::string_view* stored) {
        if (p.loc.where == Where::Image && p.loc.offset != 0 && image) {
            *stored = std::string_view(image->data + p.loc.offset, p.loc.length);
            return true;
        }
        if (p.loc.where == Where::Journal && copy.data && p.loc.offset + p.loc.length <= copy.size) {
            *stored = std::string_view(copy.data + p.loc.offset, p.loc.length);
            return true;
        }
        return false;
    };
    if (hold) {
        // The mapped records are checked up front by a few threads: the
        // checksums are most of the scan's own work.  (Without `finish`, a
        // fold may cut the journal under them.)
        ScratchVector<Place*> all;
        all.reserve(jobs.size() + steps.size());
        for (Place& p : jobs) all.push_back(&p);
        for (Place& p : steps) all.push_back(&p);
        auto checkRange = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) {
                std::string_view stored;
                if (!mapped(*all[i], &stored)) continue;
                all[i]->check = checkRecord(all[i]->name, stored);
                all[i]->checked = true;
            }
        };
        const size_t helpers = all.size() < 4096 ? 0 : std::min<size_t>(3, std::thread::hardware_concurrency());
        const size_t share = all.size() / (helpers + 1);
        std::vector<std::thread> threads;
        size_t from = 0;
        for (size_t t = 0; t < helpers; ++t, from += share) {
            try {
                threads.emplace_back(checkRange, from, from + share);
            } catch (const std::system_error&) {
                break; // the rest is checked here
            }
        }
        checkRange(from, all.size());
        for (std::thread& t : threads) t.join();
    }

    // Records read through a fresh look-up (the index changed meanwhile, or
    // the record is not mapped), and without `finish` those of the journal:
    // kept here until the scan is over (without `finish`, until the next job).
    std::deque<std::string> copies;
    // kOk with a view of the payload, kNotFound, kCorrupt (reported) or kFailed.
    auto view = [&](const Place& p, std::string_view* payload, int* err) -> int {
        std::string_view stored;
        if (changes_ == changes && mapped(p, &stored)) {
            if (!hold && p.loc.where == Where::Journal) stored = copies.emplace_back(stored);
        } else {
            std::string& c = copies.emplace_back();
            int rc = fetchLocked(p.name, &c, err, true, &copy);
            *payload = c;
            return rc;
        }
        RecordCheck c = p.checked ? p.check : checkRecord(p.name, stored);
        if (c != RecordCheck::Ok) {
            dprintfx(D_ALWAYS, "QueueStore: record \"%s\" of %s is damaged (%s); it is skipped.\n", p.name.c_str(),
                     path_.c_str(), recordCheckText(c));
            return kCorrupt;
        }
        *payload = stored.substr(kRecordHeaderSize);
        return kOk;
    };

    ScanStats local;
    size_t si = 0;
    std::string_view job;
    std::string_view payload;
    std::vector<StepView> records;
    int result = kOk;
    for (const Place& jp : jobs) {
        while (si < steps.size() && steps[si].key < jp.key) ++si; // steps without a job
        records.clear();
        if (!hold) copies.clear();
        int err = 0;
        int rc;
        {
            std::lock_guard<std::mutex> lk(m_);
            rc = view(jp, &job, &err);
            for (; si < steps.size() && steps[si].key == jp.key; ++si) {
                if (rc != kOk) continue;
                int src = view(steps[si], &payload, &err);
                if (src == kFailed) {
                    rc = kFailed;
                } else if (src == kCorrupt) {
                    ++local.bad;
                } else if (src == kOk) {
                    records.push_back(StepView{steps[si].index, payload});
                }
            }
        }
        if (rc == kFailed) {
            fail(err, "QueueStore::scanJobs", "read " + path_);
            result = kFailed;
            break;
        }
        if (rc == kCorrupt) ++local.bad;
        if (rc != kOk) continue;
        ++local.delivered;
        if (fn(jp.key, job, records) != 0) break;
    }
    if (stats) *stats = local;
    if (finish) finish();
    // The scan has read every page of the image, which the mapping keeps
    // resident in this process although the page cache holds them anyway:
    // they are let go (a later read faults its page back in).
    if (hold && image) ::madvise(const_cast<char*>(image->data), image->size, MADV_DONTNEED);
    return result;
}

// -------------------------------------------------------------- numbering

namespace {

// The change that stores the queue header with `next` as its next number.
WriteBatch::Op headerOp(int64_t next) {
    QueueHeader h;
    h.next = next;
    std::string key(kHeaderKey);
    std::string rec = encodeRecord(key, encodeHeader(h));
    return WriteBatch::Op{WriteBatch::Put, std::move(key), std::move(rec)};
}

} // namespace

int QueueStore::getCluster(const char* fn) {
    fn = fn ? fn : "QueueStore::getCluster";
    {
        // A number below the reserved mark is covered by the header on disk
        // already.  While the files fail, every draw goes to the disk, so that
        // a full or broken file system shows at the next number asked for.
        std::lock_guard<std::mutex> lk(m_);
        if (!readOnly_ && !failing_ && failNext_ == 0 && next_ < reservedTo_) return int(next_++);
    }
    // A block is reserved only while the journal has room for the jobs that
    // take its numbers: a full file system shows at the next block, not first
    // when a job is stored.
    if (!readOnly_ && !journalHasRoom(kNumberBlockRoom)) {
        int e = lastErrno();
        fail(e ? e : ENOSPC, fn, "reserve room in " + dirPath_);
        return -1;
    }
    int64_t n = -1;
    int64_t mark = 0;
    bool usedUp = false;
    // The number is drawn and its header queued under one hold of the lock:
    // headers reach the journal in the order the numbers were drawn, so the
    // last header on disk always holds the highest.  The header reserves a
    // block of numbers: the next draws take theirs from it without a write,
    // and after a crash numbering goes on past the whole block.
    LockedStep draw = [&](std::vector<WriteBatch::Op>& ops) {
        if (next_ > INT_MAX) {
            usedUp = true;
            return false;
        }
        n = next_++;
        mark = std::min<int64_t>(int64_t(INT_MAX) + 1, std::max(reservedTo_, next_ + kNumberBlock - 1));
        ops.push_back(headerOp(mark));
        return true;
    };
    int rc = commitOps({}, fn, false, &draw);
    if (usedUp) {
        std::lock_guard<std::mutex> lk(m_);
        errorText_ = std::string(fn) + ": the numbers of " + path_ + " are used up";
    }
    if (rc == kOk) {
        std::lock_guard<std::mutex> lk(m_);
        reservedTo_ = std::max(reservedTo_, mark);
    }
    return rc == kOk && n > 0 ? int(n) : -1;
}

int QueueStore::setCluster(int n, const char* fn) {
    fn = fn ? fn : "QueueStore::setCluster";
    if (n < 0) return kOk;
    bool needed = true;
    int64_t mark = 0;
    LockedStep raise = [&](std::vector<WriteBatch::Op>& ops) {
        if (int64_t(n) < next_) {
            needed = false;
            return false;
        }
        next_ = int64_t(n) + 1;
        // Inside the reserved block the header on disk covers it already.
        if (next_ <= reservedTo_) {
            needed = false;
            return false;
        }
        mark = next_;
        ops.push_back(headerOp(next_));
        return true;
    };
    int rc = commitOps({}, fn, false, &raise);
    if (rc == kOk) {
        std::lock_guard<std::mutex> lk(m_);
        reservedTo_ = std::max(reservedTo_, mark);
    }
    return needed ? rc : kOk;
}

// The numbers of the reserved block not handed out go back at a close, so
// that numbering after a clean stop goes on without a gap.
void QueueStore::returnUnusedNumbers() {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (readOnly_ || failing_ || next_ >= reservedTo_) return;
    }
    LockedStep back = [&](std::vector<WriteBatch::Op>& ops) {
        if (next_ >= reservedTo_) return false;
        ops.push_back(headerOp(next_));
        return true;
    };
    if (commitOps({}, nullptr, true, &back) == kOk) {
        std::lock_guard<std::mutex> lk(m_);
        reservedTo_ = next_;
    }
}

// ---------------------------------------------------------------- upkeep

int64_t QueueStore::dataSize() const {
    std::lock_guard<std::mutex> lk(m_);
    return liveBytes_;
}

int64_t QueueStore::fileSize() const {
    std::lock_guard<std::mutex> lk(m_);
    return int64_t(imageSize_ + journalEnd_);
}

int QueueStore::efficiency() const {
    std::lock_guard<std::mutex> lk(m_);
    int64_t file = int64_t(imageSize_ + journalEnd_);
    if (file <= 0) return 100;
    int64_t e = liveBytes_ * 100 / file;
    return int(std::clamp<int64_t>(e, 0, 100));
}

int QueueStore::compress(const char* fn) {
    fn = fn ? fn : "QueueStore::compress";
    if (readOnly_) {
        fail(EROFS, fn, "compress " + path_);
        return kFailed;
    }
    int err = 0;
    std::string what;
    int rc;
    {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return !folding_ && inPlaceScans_ == 0; });
        rc = fold(lk, &err, &what);
    }
    if (rc != kOk) {
        fail(err, fn, what);
        return kFailed;
    }
    succeed();
    return kOk;
}

} // namespace tq::queue
