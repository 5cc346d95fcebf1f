// One file's contents over a record stream.
//
// The body is the file's size (XDR unsigned hyper), then its bytes as
// opaque chunks of at most 4096 bytes, then the end of the record.  The
// receiver reads exactly the announced size, refuses a size above its
// limit and answers a negative value on any failure; the caller removes a
// half-written file.
#pragma once

#include <cstdint>

#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"

class NetFile {
public:
    static constexpr unsigned CHUNK = 4096;
    // Largest file a receiver takes unless told otherwise.
    static constexpr uint64_t DEFAULT_LIMIT = 1ULL << 32;

    // The file's name (for messages), its open descriptor and the stream;
    // none of them is owned.
    NetFile(const string& name, FileDesc* file, TqStream& stream) : name_(name), file_(file), stream_(stream) {}

    // Sends the whole file from its current offset.  0 or -1 (errno set).
    // Without `flush` its record may wait in the stream's buffer for the
    // next record that is flushed (several small files then go together).
    int sendFile(bool flush = true);
    // Receives one body into the file.  0 or -1 (errno set: EFBIG above the
    // limit, EPROTO for a body that is not one, the write's own errno).
    int receiveFile(uint64_t limit = DEFAULT_LIMIT);
    // Bytes moved by the last transfer.
    uint64_t bytes() const { return bytes_; }
    const string& name() const { return name_; }

private:
    string name_;
    FileDesc* file_;
    TqStream& stream_;
    uint64_t bytes_ = 0;
};
