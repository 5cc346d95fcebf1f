// The records of a queue's image file ("<queue>.pag") found from the file's
// own hash directory and buckets, read in place from one mapping of it.
//
// gdbm's walk (first key, next key, then a fetch for each value's length)
// costs a copy of every record and an allocation or two per key; the bucket
// entries already hold each key's place and each value's place and length.
// Only the layout that this system's gdbm writes is taken (64-bit offsets,
// the standard header); anything else, or anything that does not check out
// — an offset outside the file, a bucket that disagrees with the directory,
// a key that does not start as its bucket entry says — answers false, and
// the caller walks the file through gdbm as before (which also decides on
// a salvage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tq::queue {

struct ImageRecord {
  std::string key;
  uint64_t offset;  // of the stored value (record header first) in the file
  uint32_t length;  // of the stored value
};

// Appends every record of the image `data` (`size` bytes) to `out`, in the
// file's own order.  False when the layout is not the expected one or does
// not check out; `out` is then unspecified.
bool readImageRecords(const char* data, size_t size, std::vector<ImageRecord>* out);

}  // namespace tq::queue
