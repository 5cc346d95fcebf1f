#include "tqrapi/queue/QueueJournal.h"

#include <cstring>
#include <unordered_set>

#include "tqrapi/queue/QueueRecord.h"

namespace tq::queue {

namespace {

struct EntryHeader {
    uint32_t bodyLen;
    uint64_t seq;
    uint32_t bodyCrc;
    uint32_t prev; // the chain value it carries (chained form only)
    uint32_t own;  // the chain value of the entry after it
    size_t size;   // header bytes
    bool chained;
};

enum class Parse { Ok, Short, Bad };

// Short: an entry header that checks out (or the start of one) whose bytes
// run past the end, as a write cut short leaves it.
Parse parseEntry(const char* p, uint64_t avail, EntryHeader* h) {
    if (avail < 4) return Parse::Short;
    uint32_t magic = getU32(p);
    if (magic == kEntryMagic) {
        if (avail < kEntryHeaderSize) return Parse::Short;
        if (crc32c(p, 24) != getU32(p + 24)) return Parse::Bad;
        h->prev = getU32(p + 20);
        h->own = getU32(p + 24);
        h->size = kEntryHeaderSize;
        h->chained = true;
    } else if (magic == kEntryMagicV1) {
        if (avail < kEntryHeaderSizeV1) return Parse::Short;
        if (crc32c(p, 20) != getU32(p + 20)) return Parse::Bad;
        h->prev = 0;
        h->own = getU32(p + 20);
        h->size = kEntryHeaderSizeV1;
        h->chained = false;
    } else {
        return Parse::Bad;
    }
    h->bodyLen = getU32(p + 4);
    h->seq = getU64(p + 8);
    h->bodyCrc = getU32(p + 16);
    if (h->bodyLen > kMaxEntryBody) return Parse::Bad;
    return h->bodyLen <= avail - h->size ? Parse::Ok : Parse::Short;
}

bool parseEntryHeader(const char* p, uint64_t avail, EntryHeader* h) { return parseEntry(p, avail, h) == Parse::Ok; }

} // namespace

std::string entryHeader(uint64_t seq, uint32_t bodyLen, uint32_t bodyCrc, uint32_t chain) {
    std::string h;
    h.reserve(kEntryHeaderSize);
    putU32(h, kEntryMagic);
    putU32(h, bodyLen);
    putU64(h, seq);
    putU32(h, bodyCrc);
    putU32(h, chain);
    putU32(h, crc32c(h.data(), h.size()));
    return h;
}

uint32_t entryChain(std::string_view header) { return getU32(header.data() + header.size() - 4); }

bool encodeBody(const std::vector<WriteBatch::Op>& ops, std::string* body, std::vector<OpView>* views) {
    size_t bodyLen = 4;
    for (const auto& op : ops) bodyLen += 5 + op.key.size() + (op.kind == WriteBatch::Put ? 4 + op.record.size() : 0);
    if (bodyLen > kMaxEntryBody) return false;
    body->clear();
    body->reserve(bodyLen);
    putU32(*body, uint32_t(ops.size()));
    for (const auto& op : ops) {
        body->push_back(char(op.kind));
        putU32(*body, uint32_t(op.key.size()));
        body->append(op.key);
        if (op.kind == WriteBatch::Put) {
            putU32(*body, uint32_t(op.record.size()));
            body->append(op.record);
        }
    }
    size_t pos = 4;
    views->clear();
    views->reserve(ops.size());
    for (const auto& op : ops) {
        pos += 5;
        OpView v{op.kind, std::string_view(body->data() + pos, op.key.size()), 0, 0};
        pos += op.key.size();
        if (op.kind == WriteBatch::Put) {
            pos += 4;
            v.recOffset = kEntryHeaderSize + pos; // entries are written in the chained form
            v.recLen = uint32_t(op.record.size());
            pos += op.record.size();
        }
        views->push_back(v);
    }
    return true;
}

bool parseBody(const char* body, uint32_t len, size_t headerSize, std::vector<OpView>* ops) {
    if (len < 4) return false;
    uint32_t count = getU32(body);
    uint64_t pos = 4;
    if (count > len) return false;
    ops->clear();
    ops->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (pos + 5 > len) return false;
        auto kind = static_cast<WriteBatch::Kind>(static_cast<unsigned char>(body[pos]));
        uint32_t klen = getU32(body + pos + 1);
        pos += 5;
        if (klen > len - pos) return false;
        OpView op{kind, std::string_view(body + pos, klen), 0, 0};
        pos += klen;
        if (kind == WriteBatch::Put) {
            if (pos + 4 > len) return false;
            uint32_t rlen = getU32(body + pos);
            pos += 4;
            if (rlen > len - pos) return false;
            op.recOffset = headerSize + pos;
            op.recLen = rlen;
            pos += rlen;
        } else if (kind != WriteBatch::Erase && kind != WriteBatch::ErasePrefix) {
            return false;
        }
        ops->push_back(op);
    }
    return pos == len;
}

JournalScan scanJournal(const char* base, uint64_t size,
                        const std::function<void(uint64_t entryOffset, const std::vector<OpView>& ops)>& apply,
                        const std::function<void(const std::string& what)>& report) {
    JournalScan r;
    uint64_t pos = 0;
    std::vector<OpView> ops;
    // Sequence numbers only rise: an older entry found past damage is not one
    // of this journal's.
    auto validAt = [&](uint64_t p, EntryHeader* h) {
        return parseEntryHeader(base + p, size - p, h) && h->seq > r.lastSeq;
    };
    // Whether the entries from the one at `p` on chain one to the next, with
    // rising numbers, up to the end of the journal (an incomplete last entry
    // included).  Bytes inside a record cannot do that unless they reach the
    // end of the journal themselves, since the entry after the record's own
    // entry goes on from that entry.
    // Whether the walk from an entry holds depends on that entry and the bytes
    // after it only, so every entry of a walk that failed is noted: bytes full
    // of forged entries cost one walk over them, not one per entry.
    std::unordered_set<uint64_t> brokenFrom;
    std::vector<uint64_t> walked;
    auto chainHoldsToEnd = [&](uint64_t p, const EntryHeader& first) {
        if (brokenFrom.count(p)) return false;
        walked.assign(1, p);
        auto broken = [&] {
            brokenFrom.insert(walked.begin(), walked.end());
            return false;
        };
        uint32_t chain = first.own;
        uint64_t seq = first.seq;
        uint64_t q = p + first.size + first.bodyLen;
        while (q < size) {
            if (brokenFrom.count(q)) return broken();
            EntryHeader n;
            Parse k = parseEntry(base + q, size - q, &n);
            if (k == Parse::Short) return true;
            if (k == Parse::Bad || !n.chained || n.prev != chain || n.seq <= seq) return broken();
            walked.push_back(q);
            chain = n.own;
            seq = n.seq;
            q += n.size + n.bodyLen;
        }
        return true;
    };
    auto resyncAt = [&](uint64_t p, EntryHeader* h) { return validAt(p, h) && h->chained && chainHoldsToEnd(p, *h); };
    while (pos < size) {
        EntryHeader h;
        if (validAt(pos, &h)) {
            const char* body = base + pos + h.size;
            if (crc32c(body, h.bodyLen) == h.bodyCrc && parseBody(body, h.bodyLen, h.size, &ops)) {
                apply(pos, ops);
                ++r.entries;
            } else {
                ++r.badEntries;
                report("journal entry " + std::to_string(h.seq) + " at offset " + std::to_string(pos) +
                       " is damaged; it is skipped");
            }
            r.lastSeq = h.seq;
            r.lastChain = h.own;
            pos += h.size + h.bodyLen;
            continue;
        }
        // Look for the next entry past the damage that goes on the chain.
        uint64_t p = pos + 1;
        bool found = false;
        while (p + kEntryHeaderSizeV1 <= size) {
            const void* hit = std::memchr(base + p, 'T', size - p - kEntryHeaderSizeV1 + 1);
            if (!hit) break;
            p = uint64_t(static_cast<const char*>(hit) - base);
            if (resyncAt(p, &h)) {
                found = true;
                break;
            }
            ++p;
        }
        if (!found) break;
        report(std::to_string(p - pos) + " damaged bytes at offset " + std::to_string(pos) + " are skipped");
        r.skippedBytes += p - pos;
        pos = p;
    }
    r.validEnd = pos;
    return r;
}

} // namespace tq::queue
