// The journal of a queue store ("<queue>.dir"): the layout of its entries and
// the walk that replays them, tolerant of damage.
//
// Entry: a fixed header, then the body.
//   u32 magic "TQJ2" | u32 body length | u64 sequence | u32 CRC-32C(body) |
//   u32 chain | u32 CRC-32C(the 24 bytes before it)
// The chain is the last field of the entry before (0 for the first entry of
// an empty journal), so every entry names the one it follows.  Entries of
// the older form "TQJ1" (no chain; 24 bytes) are still read in order.
// Body: u32 operation count, then per operation
//   u8 kind | u32 key length | key | (Put only) u32 record length | record
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/queue/QueueStore.h"

namespace tq::queue {

constexpr uint32_t kEntryMagic = 0x324A5154u;   // "TQJ2"
constexpr uint32_t kEntryMagicV1 = 0x314A5154u; // "TQJ1", read only
constexpr size_t kEntryHeaderSize = 28;
constexpr size_t kEntryHeaderSizeV1 = 24;
constexpr uint32_t kMaxEntryBody = 1u << 30;

// One operation of an entry as the index sees it: where its record sits.
struct OpView {
    WriteBatch::Kind kind;
    std::string_view key;
    uint64_t recOffset; // from the start of the entry
    uint32_t recLen;
};

// The header of an entry with body checksum `bodyCrc` that follows the
// entry whose chain value is `chain`.
std::string entryHeader(uint64_t seq, uint32_t bodyLen, uint32_t bodyCrc, uint32_t chain);
inline std::string entryHeader(uint64_t seq, std::string_view body, uint32_t chain) {
    return entryHeader(seq, uint32_t(body.size()), crc32cOf(body), chain);
}
// The chain value that the entry after the one with this header carries.
uint32_t entryChain(std::string_view header);

// Lays out the body of an entry for `ops` and where each record lands in it
// (`views` point into `body`); false when it is too large for one entry.
bool encodeBody(const std::vector<WriteBatch::Op>& ops, std::string* body, std::vector<OpView>* views);

// Parses an entry body that follows a header of `headerSize` bytes; false
// when it does not hold together.
bool parseBody(const char* body, uint32_t len, size_t headerSize, std::vector<OpView>* ops);

struct JournalScan {
    uint64_t validEnd = 0; // where the next entry goes; bytes past it are an incomplete last entry
    uint64_t lastSeq = 0;
    uint32_t lastChain = 0;    // the chain value the next entry carries
    size_t entries = 0;        // applied
    size_t badEntries = 0;     // intact header, damaged body: skipped
    uint64_t skippedBytes = 0; // damage between entries, skipped up to the next intact entry
};

// Walks the journal bytes and calls `apply` with each intact entry's offset
// and operations, in order.  `report` hears of each damaged spot.  Past
// damage the walk takes up again only at an entry whose chain holds from it
// to the end of the journal: an entry header that a stored record happens
// to carry is not taken for one, since the entry after that record's own
// entry chains on the record's entry, not on the forged one.
JournalScan scanJournal(const char* base, uint64_t size,
                        const std::function<void(uint64_t entryOffset, const std::vector<OpView>& ops)>& apply,
                        const std::function<void(const std::string& what)>& report);

} // namespace tq::queue
