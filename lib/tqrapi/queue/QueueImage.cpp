#include "tqrapi/queue/QueueImage.h"

#include <cstring>

#include "tqrapi/queue/QueueRecord.h"

namespace tq::queue {

namespace {

// The file header, as gdbm writes it with 64-bit offsets.
constexpr uint32_t kImageMagic = 0x13579acfu;
constexpr size_t kHeaderSize = 40; // up to the free-space table, which is not needed here
// A bucket: its free-space table (a count, then six entries of 16 bytes),
// its number of hash bits, its number of entries, then the entries.
constexpr size_t kBucketBitsAt = 104;
constexpr size_t kBucketCountAt = 108;
constexpr size_t kBucketTableAt = 112;
constexpr int kBucketFreeEntries = 6;
// One bucket entry: hash value (-1: a free slot), the key's first four
// bytes, the place of the key (the value follows it), key and value sizes.
constexpr size_t kEntrySize = 24;
constexpr int kHashBits = 31;

int32_t getI32(const char* p) { return int32_t(getU32(p)); }
int64_t getI64(const char* p) { return int64_t(getU64(p)); }

} // namespace

bool readImageRecords(const char* data, size_t size, const ImageRecordFn& fn) {
    if (!data || size < kHeaderSize || getU32(data) != kImageMagic) return false;
    const int64_t blockSize = getI32(data + 4);
    const int64_t dir = getI64(data + 8);
    const int64_t dirSize = getI32(data + 16);
    const int dirBits = getI32(data + 20);
    const int64_t bucketSize = getI32(data + 24);
    const int64_t bucketElems = getI32(data + 28);
    const auto fileSize = int64_t(size);
    if (blockSize < int64_t(kHeaderSize) || blockSize > fileSize) return false;
    if (dirBits < 0 || dirBits > kHashBits || dirSize != (int64_t(8) << dirBits)) return false;
    if (dir < blockSize || dir > fileSize || dirSize > fileSize - dir) return false;
    if (bucketSize <= int64_t(kBucketTableAt) || bucketSize > fileSize) return false;
    if (bucketElems != (bucketSize - int64_t(kBucketTableAt)) / int64_t(kEntrySize) || bucketElems <= 0) return false;

    const char* table = data + dir;
    const int64_t entries = dirSize / 8;
    int64_t previous = -1;
    for (int64_t d = 0; d < entries; ++d) {
        const int64_t b = getI64(table + 8 * d);
        // Directory slots that share a bucket are next to each other.
        if (b == previous) continue;
        previous = b;
        if (b < blockSize || b > fileSize - bucketSize) return false;
        const char* bucket = data + b;
        const int32_t avail = getI32(bucket);
        const int32_t bits = getI32(bucket + kBucketBitsAt);
        const int32_t count = getI32(bucket + kBucketCountAt);
        if (avail < 0 || avail > kBucketFreeEntries || bits < 0 || bits > dirBits || count < 0 || count > bucketElems)
            return false;
        int32_t used = 0;
        for (int64_t e = 0; e < bucketElems; ++e) {
            const char* en = bucket + kBucketTableAt + kEntrySize * size_t(e);
            const int32_t hash = getI32(en);
            if (hash == -1) continue;
            const int64_t at = getI64(en + 8);
            const int32_t keySize = getI32(en + 16);
            const int32_t valueSize = getI32(en + 20);
            if (hash < 0 || keySize <= 0 || valueSize < 0) return false;
            if (at < blockSize || at > fileSize || int64_t(keySize) + valueSize > fileSize - at) return false;
            // The entry must sit in the bucket its hash leads to, and its key must
            // start as the entry says: otherwise this is not the structure gdbm
            // reads, and gdbm's own walk decides.
            if (getI64(table + 8 * (int64_t(hash) >> (kHashBits - dirBits))) != b) return false;
            const size_t start = size_t(keySize) < 4 ? size_t(keySize) : 4;
            if (std::memcmp(en + 4, data + at, start) != 0) return false;
            fn(std::string_view(data + at, size_t(keySize)), uint64_t(at + keySize), uint32_t(valueSize));
            ++used;
        }
        if (used != count) return false;
    }
    return true;
}

} // namespace tq::queue
