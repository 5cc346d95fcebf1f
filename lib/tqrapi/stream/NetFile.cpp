/*
 * Copies one file's bytes between a descriptor and a record stream, a buffer of CHUNK bytes at a
 * time. Sender and receiver derive the piece sizes from the announced size alone, so both loops
 * must cut it alike. bytes_ counts finished pieces, also when a transfer stops halfway.
 */
#include "tqrapi/stream/NetFile.h"

#include <sys/stat.h>

#include <cerrno>

int NetFile::sendFile(bool flush) {
    bytes_ = 0;
    struct stat sb;
    if (!file_ || fstat(file_->fd(), &sb) != 0) return -1;
    if (!S_ISREG(sb.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    off_t here = file_->lseek(0, SEEK_CUR);
    if (here < 0 || here > sb.st_size) return -1;
    // At offset 1000 of a 10000-byte file 9000 is announced, and pieces of 4096, 4096 and 808
    // bytes follow.
    unsigned long long size = static_cast<unsigned long long>(sb.st_size - here);
    stream_.encode();
    if (!stream_.route(size)) return -1;
    char buf[CHUNK];
    unsigned long long left = size;
    while (left > 0) {
        unsigned n = left < CHUNK ? static_cast<unsigned>(left) : CHUNK;
        unsigned got = 0;
        // A short read is topped up here, since route_opaque pads each piece to four bytes and an
        // early end would put padding amid the data.
        while (got < n) {
            ssize_t r = file_->read(buf + got, n - got);
            if (r < 0) return -1;
            if (r == 0) {
                // The file shrank while it was sent.
                errno = EIO;
                return -1;
            }
            got += static_cast<unsigned>(r);
        }
        if (!stream_.route_opaque(buf, n)) return -1;
        left -= n;
        bytes_ += n;
    }
    if (!stream_.endofrecord(flush ? TRUE : FALSE)) return -1;
    return 0;
}

int NetFile::receiveFile(uint64_t limit) {
    bytes_ = 0;
    if (!file_) {
        errno = EBADF;
        return -1;
    }
    stream_.decode();
    unsigned long long size = 0;
    if (!stream_.route(size)) {
        errno = EPROTO;
        return -1;
    }
    if (size > limit) {
        errno = EFBIG;
        return -1;
    }
    char buf[CHUNK];
    unsigned long long left = size;
    while (left > 0) {
        unsigned n = left < CHUNK ? static_cast<unsigned>(left) : CHUNK;
        if (!stream_.route_opaque(buf, n)) {
            errno = EPROTO;
            return -1;
        }
        if (file_->write(buf, n) != static_cast<ssize_t>(n)) return -1;
        left -= n;
        bytes_ += n;
    }
    return 0;
}
