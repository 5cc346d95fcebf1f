/*
 * Moves one file's contents as a chunked body over record streams: out of a local file, into a
 * local file, or from one stream straight to another. Both readers of a body take their chunk
 * headers through one check, which tells data, end and sender failure apart. A failure of the file
 * is raised only once the body has been ended or read out, so the streams stay in step. The byte
 * count starts at zero with each transfer and describes the last one.
 */
#include "tqrapi/stream/PipedNetFile.h"

#include <cerrno>
#include <cstring>

#include "tqrapi/log/TqError.h"

namespace {

constexpr int kEnd = 0;
constexpr int kFailed = -1;

[[noreturn]] void raiseFileError(const string& name, int err, const char* what) {
    auto* e = new TqError(err, 1, nullptr, "%s of file %s failed, errno = %d (%s).", what, name.c_str(), err,
                          std::strerror(err));
    e->kind(PipedNetFile::FILE_ERROR);
    throw e;
}

[[noreturn]] void raiseStreamError(const string& name, const char* what) {
    auto* e = new TqError(EPIPE, 1, nullptr, "The transfer of file %s broke: %s.", name.c_str(), what);
    e->status(1);
    throw e;
}

// Reads the next chunk header: n > 0 bytes follow, 0 the body ended, -1 the
// sender failed (its errno in *err).  False when the stream failed or the
// header is not one of those.
bool readHeader(TqStream& s, int* n, int* err) {
    if (!s.route(*n)) return false;
    if (*n == kFailed) return s.route(*err) != 0;
    // The upper bound protects the callers' buffers of CHUNK bytes: a header of 4097 or -2 is
    // refused before any body byte is read.
    return *n >= 0 && *n <= PipedNetFile::CHUNK;
}

} // namespace

void PipedNetFile::sendFile() {
    bytes_ = 0;
    if (!out_) raiseStreamError(name_, "no stream to write to");
    out_->encode();
    char buf[CHUNK];
    int failed = 0;
    for (;;) {
        // A missing file is noticed inside the loop, not before it, so that the receiver still
        // gets a body, ended with -1 and EBADF.
        if (!file_) {
            failed = EBADF;
            break;
        }
        ssize_t r = file_->read(buf, sizeof buf);
        if (r < 0) {
            // The variable is both flag and code, so an errno of 0 has to become EIO; otherwise
            // the body would end as a complete one.
            failed = errno ? errno : EIO;
            break;
        }
        if (r == 0) break;
        int n = static_cast<int>(r);
        if (!out_->route(n) || !out_->route_opaque(buf, static_cast<unsigned>(n)))
            raiseStreamError(name_, "the stream could not be written");
        bytes_ += static_cast<uint64_t>(n);
    }
    // A file of 10000 bytes goes out as chunks of 4096, 4096 and 1808, followed by this 0.
    int end = failed ? kFailed : kEnd;
    if (!out_->route(end) || (failed && !out_->route(failed)) || !out_->endofrecord(TRUE))
        raiseStreamError(name_, "the stream could not be written");
    // Raised after the record was flushed, so the receiver already has the errno when this side
    // unwinds.
    if (failed) raiseFileError(name_, failed, "The read");
}

void PipedNetFile::receiveFile(uint64_t limit) {
    bytes_ = 0;
    if (!in_) raiseStreamError(name_, "no stream to read from");
    in_->decode();
    char buf[CHUNK];
    int writeErr = 0;
    for (;;) {
        int n = 0, err = 0;
        if (!readHeader(*in_, &n, &err)) raiseStreamError(name_, "the body could not be read");
        if (n == kEnd) break;
        if (n == kFailed) raiseFileError(name_, err, "The sender's read");
        if (!in_->route_opaque(buf, static_cast<unsigned>(n))) raiseStreamError(name_, "the body could not be read");
        if (writeErr) continue; // the rest is read, so the stream stays in step
        // A chunk that would pass the limit is dropped whole: with a limit of 5000 the second
        // chunk of 4096 would reach 8192, so 4096 bytes stay written and EFBIG is kept.
        if (limit && bytes_ + static_cast<uint64_t>(n) > limit) {
            writeErr = EFBIG;
            continue;
        }
        if (!file_ || file_->write(buf, static_cast<size_t>(n)) != n) {
            writeErr = file_ && errno ? errno : EIO;
            continue;
        }
        // Reached only for chunks written in full, so the count matches what the file accepted
        // from them.
        bytes_ += static_cast<uint64_t>(n);
    }
    if (writeErr) raiseFileError(name_, writeErr, "The write");
}

void PipedNetFile::relay(TqStream& from, TqStream& to, const char* fromName, const char* toName) {
    bytes_ = 0;
    from.decode();
    to.encode();
    char buf[CHUNK];
    bool toBroken = false;
    // The sending side broke: the receiving side still gets a body that
    // ends, as a failed one, at a chunk boundary.
    auto endFailed = [&] {
        // The broken stream gives no errno of the sender's, so EPIPE goes on in its place. Whether
        // the other side can still take it changes nothing: the error raised names the input
        // stream.
        int failed = kFailed, why = EPIPE;
        if (!toBroken && to.route(failed) && to.route(why)) to.endofrecord(TRUE);
        raiseStreamError(name_, fromName);
    };
    for (;;) {
        int n = 0, err = 0;
        if (!readHeader(from, &n, &err)) endFailed();
        if (n == kFailed) {
            // Here n still holds the -1 that was read, so the terminator is passed on as it came.
            if (!toBroken && (!to.route(n) || !to.route(err) || !to.endofrecord(TRUE))) toBroken = true;
            if (toBroken) raiseStreamError(name_, toName);
            raiseFileError(name_, err, "The sender's read");
        }
        if (n == kEnd) break;
        if (!from.route_opaque(buf, static_cast<unsigned>(n))) endFailed();
        // Once set, the flag stays set and the loop only drains the input. The count below is
        // therefore of bytes read from the source, delivered or not.
        if (!toBroken && (!to.route(n) || !to.route_opaque(buf, static_cast<unsigned>(n)))) toBroken = true;
        bytes_ += static_cast<uint64_t>(n);
    }
    int end = kEnd;
    if (toBroken || !to.route(end) || !to.endofrecord(TRUE)) raiseStreamError(name_, toName);
}

void PipedNetFile::forwardFileToSocket() {
    if (!in_ || !peer_) raiseStreamError(name_, "no stream to relay on");
    relay(*in_, *peer_, "the proxy's stream", "the peer's stream");
}

void PipedNetFile::forwardFileToPipe() {
    if (!peer_ || !out_) raiseStreamError(name_, "no stream to relay on");
    relay(*peer_, *out_, "the peer's stream", "the proxy's stream");
}
