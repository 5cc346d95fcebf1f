/*
 * Turns queue records, the queue header and their keys into bytes and back, and orders keys for
 * scans. encodeRecord and checkRecord mirror each other: both run the CRC over the key and go on
 * from that value over the payload, so a record only checks out under the key it was built for.
 * crc32c picks the processor's instruction or the tables at run time, and both must yield the same
 * value, since a file may be written by one and read by the other. The key builders and parsers
 * share one text form of decimal numbers, which naturalLess compares by value without converting
 * them.
 */
#include "tqrapi/queue/QueueRecord.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace tq::queue {

namespace {

// Slicing-by-8 tables for the reflected Castagnoli polynomial.
struct CrcTables {
    // t[s][b] is what byte b contributes to the CRC once s further zero bytes have followed it.
    std::array<std::array<uint32_t, 256>, 8> t{};
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
            t[0][i] = c;
        }
        // Needs t[0] complete, as each step looks up an arbitrary entry of it to push one more
        // zero byte through.
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

const CrcTables& tables() {
    static const CrcTables tbl;
    return tbl;
}

// Accepts leading zeros, so "007" gives 7 and different texts can yield one number. `out` is left
// alone on failure.
bool parseUnsigned(std::string_view s, int* out) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // Ten digits at most reach this point, so the sum cannot overflow 64 bits and the range test
    // after it is reliable: "2147483647" passes, "2147483648" does not.
    int64_t v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    if (v > INT32_MAX) return false;
    *out = int(v);
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

#if defined(__x86_64__)
// The same polynomial in hardware (SSE 4.2), where the processor has it.
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(const unsigned char* p, size_t len, uint32_t seed) {
    // The inversion here undoes the one at the return, which is what lets an earlier result be
    // passed as `seed` to continue over more bytes.
    uint64_t c = ~seed;
    while (len >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        c = __builtin_ia32_crc32di(c, w);
        p += 8;
        len -= 8;
    }
    auto c32 = uint32_t(c);
    while (len--) c32 = __builtin_ia32_crc32qi(c32, *p++);
    return ~c32;
}

bool haveHardwareCrc() {
    static const bool have = __builtin_cpu_supports("sse4.2");
    return have;
}
#endif

} // namespace

uint32_t crc32c(const void* data, size_t len, uint32_t seed) {
#if defined(__x86_64__)
    // The hardware routine is compiled for SSE 4.2 whatever the rest of the build targets, so it
    // may only be called after this test.
    if (haveHardwareCrc()) return crc32cHardware(static_cast<const unsigned char*>(data), len, seed);
#endif
    return crc32cTable(data, len, seed);
}

uint32_t crc32cTable(const void* data, size_t len, uint32_t seed) {
    const auto& t = tables().t;
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t c = ~seed;
    while (len >= 8) {
        uint32_t lo;
        uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // The running CRC is folded into the first four bytes. Byte 0 then has seven bytes behind
        // it in the block and goes through t[7], while byte 7 has none and goes through t[0].
        lo ^= c;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
            t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return ~c;
}

static_assert(std::endian::native == std::endian::little, "slicing-by-8 above reads words in little-endian order");

std::string encodeRecord(std::string_view key, std::string_view payload) {
    std::string out;
    out.reserve(kRecordHeaderSize + payload.size());
    putU32(out, kRecordMagic);
    putU32(out, uint32_t(payload.size()));
    uint32_t crc = crc32c(key.data(), key.size());
    crc = crc32c(payload.data(), payload.size(), crc);
    putU32(out, crc);
    out.append(payload);
    return out;
}

// The size test comes first because the header fields are read without further checks. The length
// must match exactly, so a 17-byte value has to state 5, and extra bytes at the end are refused
// too. `payload` is set only on Ok.
RecordCheck checkRecord(std::string_view key, std::string_view stored, std::string_view* payload) {
    if (stored.size() < kRecordHeaderSize) return RecordCheck::Short;
    if (getU32(stored.data()) != kRecordMagic) return RecordCheck::BadMagic;
    uint32_t len = getU32(stored.data() + 4);
    if (len != stored.size() - kRecordHeaderSize) return RecordCheck::BadLength;
    std::string_view body = stored.substr(kRecordHeaderSize);
    uint32_t crc = crc32c(key.data(), key.size());
    crc = crc32c(body.data(), body.size(), crc);
    if (crc != getU32(stored.data() + 8)) return RecordCheck::BadChecksum;
    if (payload) *payload = body;
    return RecordCheck::Ok;
}

const char* recordCheckText(RecordCheck c) {
    switch (c) {
        case RecordCheck::Ok: return "ok";
        case RecordCheck::Short: return "shorter than its header";
        case RecordCheck::BadMagic: return "bad record magic";
        case RecordCheck::BadLength: return "length does not match";
        case RecordCheck::BadChecksum: return "checksum mismatch";
    }
    return "unknown";
}

namespace {

// "<lead><n>", then "." when `dot`, then the index when `withIndex`:
// written into a buffer of its own and copied once, which is also what
// keeps the optimiser from seeing an overlapping copy in a prefix put in
// front of a temporary text.
std::string numberedKey(char lead, int n, bool dot = false, bool withIndex = false, int index = 0) {
    // The longest text is a lead, two 11-character numbers such as "-2147483648" and a dot, 24
    // characters in all, so to_chars cannot run out of room.
    char buf[32];
    char* const end = buf + sizeof buf;
    buf[0] = lead;
    char* p = std::to_chars(buf + 1, end, n).ptr;
    if (dot && p != end) *p++ = '.';
    if (withIndex) p = std::to_chars(p, end, index).ptr;
    return std::string(buf, size_t(p - buf));
}

} // namespace

std::string jobKey(int key) { return numberedKey('J', key); }
std::string stepKey(int key, int index) { return numberedKey('S', key, true, true, index); }
// The closing dot keeps a prefix scan or erase for job 7 ("S7.") from also matching "S70.1".
std::string stepPrefix(int key) { return numberedKey('S', key, true); }
std::string reservationKey(int n) { return numberedKey('R', n); }
std::string carriedKey(int key) { return numberedKey('C', key); }
std::string fairShareKey(std::string_view name) {
    std::string k;
    k.reserve(name.size() + 1);
    k.push_back('F');
    k.append(name);
    return k;
}

bool parseJobKey(std::string_view k, int* key) {
    if (k.size() < 2 || k[0] != 'J') return false;
    return parseUnsigned(k.substr(1), key);
}

bool parseCarriedKey(std::string_view k, int* key) {
    if (k.size() < 2 || k[0] != 'C') return false;
    return parseUnsigned(k.substr(1), key);
}

// The shortest form is "S1.2", hence the minimum of 4. The split is at the first dot, and a second
// one fails as a non-digit in the index. `key` may already be set when the index turns out bad.
bool parseStepKey(std::string_view k, int* key, int* index) {
    if (k.size() < 4 || k[0] != 'S') return false;
    size_t dot = k.find('.');
    if (dot == std::string_view::npos) return false;
    return parseUnsigned(k.substr(1, dot - 1), key) && parseUnsigned(k.substr(dot + 1), index);
}

bool naturalLess(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t ie = i;
            size_t je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            size_t is = i;
            size_t js = j;
            while (is + 1 < ie && a[is] == '0') ++is; // drop leading zeros
            while (js + 1 < je && b[js] == '0') ++js;
            std::string_view na = a.substr(is, ie - is);
            std::string_view nb = b.substr(js, je - js);
            // With leading zeros gone, the longer run is the larger number, and runs of equal
            // length compare as text, so numbers of any length work without overflow.
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // One key ran out while all before it tied, so the shorter one sorts first: "S3" before
    // "S3.2".
    bool aDone = i == a.size();
    bool bDone = j == b.size();
    if (aDone != bDone) return aDone;
    // Only keys that differ in leading zeros, or not at all, get here; "J010" sorts before "J10".
    return a < b;
}

std::string encodeHeader(const QueueHeader& h) {
    std::string out;
    putU32(out, QueueHeader::kMagic);
    putU32(out, QueueHeader::kVersion);
    putU64(out, uint64_t(h.next));
    return out;
}

// Takes exactly the 16 bytes that encodeHeader writes (4 + 4 + 8), and changes `h` only when
// everything holds.
bool decodeHeader(std::string_view payload, QueueHeader* h) {
    if (payload.size() != 16) return false;
    if (getU32(payload.data()) != QueueHeader::kMagic) return false;
    if (getU32(payload.data() + 4) != QueueHeader::kVersion) return false;
    int64_t next = int64_t(getU64(payload.data() + 8));
    // Also refuses stored values with the top bit set, which turn negative in the signed type.
    if (next < 1) return false;
    h->next = next;
    return true;
}

} // namespace tq::queue
