// QueueStore: construction, the index, errors, record access and upkeep;
// the image, the journal replay, the write groups and the jobs are in the
// QueueStore*.cpp files beside it.
#include "tqrapi/queue/QueueStore.h"

#include "tqrapi/queue/QueueStoreInternal.h"

namespace tq::queue {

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
            markDurableLocked();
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
            fail(err, TQ_METHOD, "read " + path_);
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
