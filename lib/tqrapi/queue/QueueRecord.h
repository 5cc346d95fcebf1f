// Byte-level helpers of the queue files: the record header that every stored
// value carries, its checksum, the key scheme and the order in which scans
// hand keys out.
//
// A stored value is
//   u32 magic "TQR1" | u32 payload length | u32 CRC-32C(key || payload) | payload
// in little-endian byte order.  The key takes part in the checksum, so a value
// that ended up under the wrong key is caught as well as a torn or flipped one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tq::queue {

// CRC-32C (Castagnoli polynomial); `seed` continues an earlier value.
uint32_t crc32c(const void* data, size_t len, uint32_t seed = 0);
inline uint32_t crc32cOf(std::string_view s) { return crc32c(s.data(), s.size()); }
// The portable form that crc32c falls back to.
uint32_t crc32cTable(const void* data, size_t len, uint32_t seed = 0);

constexpr uint32_t kRecordMagic = 0x31525154u; // "TQR1" little-endian
constexpr size_t kRecordHeaderSize = 12;

// Builds the stored form of `payload` under `key`.
std::string encodeRecord(std::string_view key, std::string_view payload);

enum class RecordCheck { Ok, Short, BadMagic, BadLength, BadChecksum };

// Checks a stored value; on Ok, `payload` (when given) views the payload
// inside `stored`.
RecordCheck checkRecord(std::string_view key, std::string_view stored, std::string_view* payload = nullptr);
const char* recordCheckText(RecordCheck c);

// Little-endian fixed-width encoding.
inline void putU32(std::string& out, uint32_t v) {
    char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.append(b, 4);
}
inline void putU64(std::string& out, uint64_t v) {
    putU32(out, uint32_t(v));
    putU32(out, uint32_t(v >> 32));
}
inline uint32_t getU32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}
inline uint64_t getU64(const char* p) { return uint64_t(getU32(p)) | uint64_t(getU32(p + 4)) << 32; }

// Key scheme.
//   "#"          queue header {magic, version 1, next number}
//   "J<key>"     a job without its steps
//   "S<key>.<i>" step i of job <key>
//   "R<n>"       a reservation
//   "F<name>"    a fair-share table
//   "C<key>"     the small spool files of job <key>, carried with it until
//                the files are on disk (JobQueue.h, CarriedFile)
inline constexpr std::string_view kHeaderKey = "#";
std::string jobKey(int key);
std::string stepKey(int key, int index);
std::string stepPrefix(int key); // "S<key>."
std::string reservationKey(int n);
std::string fairShareKey(std::string_view name);
std::string carriedKey(int key);

// Parses "J<key>" (decimal, no sign) into `key`; false for anything else.
bool parseJobKey(std::string_view k, int* key);
// Parses "S<key>.<i>".
bool parseStepKey(std::string_view k, int* key, int* index);
// Parses "C<key>".
bool parseCarriedKey(std::string_view k, int* key);

// Total order used by scans: runs of digits compare by their numeric value,
// everything else byte by byte ("J9" < "J10", "S3.2" < "S3.10"); keys that
// tie that way ("J10", "J010") fall back to plain byte order, so two different
// keys never compare equal.
bool naturalLess(std::string_view a, std::string_view b);

// The queue header record payload.
struct QueueHeader {
    static constexpr uint32_t kMagic = 0x48515154u; // "TQQH"
    static constexpr uint32_t kVersion = 1;
    int64_t next = 1; // where numbering goes on after a restart (the end of the reserved block)
};
std::string encodeHeader(const QueueHeader& h);
bool decodeHeader(std::string_view payload, QueueHeader* h);

} // namespace tq::queue
