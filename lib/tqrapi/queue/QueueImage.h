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
#include <functional>
#include <string_view>

namespace tq::queue {

// Calls `fn(key, offset, length)` for every record of the image `data`
// (`size` bytes), in the file's own order: `offset` is where the stored value
// (record header first) lies in the file, `length` its length.  False when
// the layout is not the expected one or does not check out; what was handed
// to `fn` until then is then to be dropped.
using ImageRecordFn = std::function<void(std::string_view key, uint64_t offset, uint32_t length)>;
bool readImageRecords(const char* data, size_t size, const ImageRecordFn& fn);

} // namespace tq::queue
