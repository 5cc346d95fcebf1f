// QueueStore: opening the image file, building the index from it, and
// salvaging a damaged image (in place or from its raw records).
#include "tqrapi/queue/QueueStoreInternal.h"

namespace tq::queue {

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
// The job key of a reservation key ("R<n>" -> "J<n>").  Built by append:
// g++ 12 at -O3 warns falsely (-Wrestrict) on "J" + a temporary string.
std::string reservationAsJobKey(std::string_view key) {
    std::string j;
    j.reserve(key.size());
    j.push_back('J');
    j.append(key.substr(1));
    return j;
}

bool plausibleKey(std::string_view k) {
    if (k.empty()) return false;
    int n = 0;
    int i = 0;
    switch (k[0]) {
        case '#': return k.size() == 1;
        case 'J': return parseJobKey(k, &n);
        case 'S': return parseStepKey(k, &n, &i);
        case 'R': return parseJobKey(reservationAsJobKey(k), &n);
        case 'F': return k.size() > 1;
        case 'C': return parseCarriedKey(k, &n);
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
            (key.size() > 1 && key[0] == 'R' && parseJobKey(reservationAsJobKey(key), &n)))
            top = std::max<int64_t>(top, n);
    }
    next_ = top + 1;
    reservedTo_ = next_;
    if (rc != kNotFound || !index_.empty())
        dprintfx(D_ALWAYS, "QueueStore: the header of %s is %s; numbering goes on at %lld.\n", path_.c_str(),
                 rc == kNotFound ? "missing" : "damaged", (long long)next_);
}

} // namespace tq::queue
