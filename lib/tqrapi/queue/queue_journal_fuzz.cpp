// Journal replay over arbitrary and over damaged bytes.
//
// The input is either taken as journal bytes as they stand, or read as a
// list of changes that are laid out as real entries and then damaged (bytes
// flipped, the end cut off) by the rest of the input.  Either way the walk
// never reads outside the bytes, every operation it hands out lies inside
// them, and the end it reports is within them; undamaged entries all come
// back exactly as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tqrapi/queue/QueueJournal.h"
#include "tqrapi/queue/QueueRecord.h"

using namespace tq::queue;

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    std::string text(size_t max) {
        size_t len = byte() % (max + 1);
        if (len > n) len = n;
        std::string s(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

struct Seen {
    uint64_t offset;
    std::vector<std::pair<int, std::string>> ops; // kind, key + record
};

std::vector<Seen> walk(const std::string& bytes, JournalScan* scan) {
    std::vector<Seen> seen;
    const char* base = bytes.data();
    size_t size = bytes.size();
    *scan = scanJournal(
        base, size,
        [&](uint64_t off, const std::vector<OpView>& ops) {
            if (off + kEntryHeaderSize > size || (!seen.empty() && off <= seen.back().offset)) std::abort();
            Seen s{off, {}};
            for (const OpView& op : ops) {
                if (op.key.data() < base || op.key.data() + op.key.size() > base + size) std::abort();
                std::string v(op.key);
                if (op.kind == WriteBatch::Put) {
                    if (off + op.recOffset + op.recLen > size) std::abort();
                    std::string_view rec(base + off + op.recOffset, op.recLen);
                    (void)checkRecord(op.key, rec);
                    v += "=" + std::string(rec);
                }
                s.ops.emplace_back(int(op.kind), v);
            }
            seen.push_back(std::move(s));
        },
        [](const std::string&) {});
    if (scan->validEnd > size) std::abort();
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Reader in{data + 1, size - 1};
    if (data[0] & 1) {
        JournalScan scan;
        walk(std::string(reinterpret_cast<const char*>(in.p), in.n), &scan);
        return 0;
    }

    // Lay out entries from the input.
    std::string journal;
    std::vector<Seen> wrote;
    uint64_t seq = 0;
    uint32_t chain = 0;
    while (!in.empty() && wrote.size() < 16) {
        std::vector<WriteBatch::Op> ops;
        int count = in.byte() % 5;
        for (int i = 0; i < count; ++i) {
            auto kind = WriteBatch::Kind(1 + in.byte() % 3);
            std::string key = in.text(12);
            std::string rec = kind == WriteBatch::Put ? encodeRecord(key, in.text(40)) : std::string();
            ops.push_back(WriteBatch::Op{kind, key, rec});
        }
        std::string body;
        std::vector<OpView> views;
        if (!encodeBody(ops, &body, &views)) std::abort();
        Seen s{journal.size(), {}};
        for (const auto& op : ops)
            s.ops.emplace_back(int(op.kind), op.kind == WriteBatch::Put ? op.key + "=" + op.record : op.key);
        wrote.push_back(std::move(s));
        std::string header = entryHeader(++seq, body, chain);
        chain = entryChain(header);
        journal += header + body;
        if (in.byte() & 0x80) break; // the rest damages what was written
    }

    JournalScan scan;
    std::vector<Seen> got = walk(journal, &scan);
    if (got.size() != wrote.size() || scan.validEnd != journal.size() || scan.badEntries || scan.skippedBytes)
        std::abort();
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].offset != wrote[i].offset || got[i].ops != wrote[i].ops) std::abort();

    // Damage: flip some bytes, maybe cut the end.  Entries that lie wholly
    // before the first damaged byte must still come back.
    if (journal.empty()) return 0;
    const size_t origSize = journal.size();
    size_t firstDamage = origSize;
    for (int i = 0; i < 3 && !in.empty(); ++i) {
        size_t at = (size_t(in.byte()) << 8 | in.byte()) % journal.size();
        journal[at] = char(journal[at] ^ (in.byte() | 1));
        firstDamage = std::min(firstDamage, at);
    }
    if (!in.empty() && (in.byte() & 1)) {
        size_t cut = (size_t(in.byte()) << 8 | in.byte()) % journal.size();
        journal.resize(cut);
        firstDamage = std::min(firstDamage, cut);
    }
    got = walk(journal, &scan);
    size_t intact = 0;
    while (intact < wrote.size()) {
        uint64_t end = intact + 1 < wrote.size() ? wrote[intact + 1].offset : uint64_t(origSize);
        if (end > firstDamage) break;
        ++intact;
    }
    if (got.size() < intact) std::abort();
    for (size_t i = 0; i < intact; ++i)
        if (got[i].offset != wrote[i].offset || got[i].ops != wrote[i].ops) std::abort();
    return 0;
}
