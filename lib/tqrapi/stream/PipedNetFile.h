// One file's contents between the user proxy and the schedd, and from the
// schedd on to a peer: the body that PipedNetFile writes, reads and relays.
//
// The body is one record: chunks, each an XDR int n (1 to 4096) followed by
// n opaque bytes, then a terminator, then the end of the record.  The
// terminator is the int 0 when the whole file went, or the int -1 and the
// sender's errno when the sender could not read its file to the end.  A
// writer that fails on its own file therefore still ends the body in step,
// and both streams stay usable: the receiver sees a file-level failure.
//
// Failures raise a TqError (by pointer, the catcher deletes it).  Kind bit
// FILE_ERROR: the file failed, every stream is still at a record boundary.
// Without it a stream broke; its status is 1, which the proxy answers with
// the acknowledgement -1.
#pragma once

#include <cstdint>

#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"

class TqError;

class PipedNetFile {
public:
    static constexpr int CHUNK = 4096;
    static constexpr int FILE_ERROR = 0x40;

    // The file's name (for messages), its open descriptor (null when the
    // body only passes through), the peer stream (null when there is none),
    // the stream the body is read from and the one it is written to.
    // Nothing is owned.
    PipedNetFile(const string& name, FileDesc* file, TqStream* peer, TqStream* in, TqStream* out)
        : name_(name), file_(file), peer_(peer), in_(in), out_(out) {}

    // Writes the local file, from its current offset, as a body on the
    // output stream and flushes it.
    void sendFile();
    // Reads a body from the input stream into the local file; `limit` bytes
    // at most (0: no limit).  The end of the body's record is left for the
    // reader's next skip.
    void receiveFile(uint64_t limit = 0);
    // Relays a body from the input stream (the proxy's output) to the peer.
    void forwardFileToSocket();
    // Relays a body from the peer to the output stream (the proxy's input).
    void forwardFileToPipe();

    // Bytes moved by the last transfer.
    uint64_t bytes() const { return bytes_; }
    const string& name() const { return name_; }

private:
    // Relays one body from `from` to `to`; a failure of `to` still reads
    // the body to its end, so that `from` stays in step.
    void relay(TqStream& from, TqStream& to, const char* fromName, const char* toName);

    string name_;
    FileDesc* file_;
    TqStream* peer_;
    TqStream* in_;
    TqStream* out_;
    uint64_t bytes_ = 0;
};
