// QueueStore: the journal at open: whether it holds the whole queue, the
// rebuild of the queue from it, and its replay over the image.
#include "tqrapi/queue/QueueStoreInternal.h"

namespace tq::queue {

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

} // namespace tq::queue
