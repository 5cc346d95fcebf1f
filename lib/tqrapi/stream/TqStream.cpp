/*
 * Finds out who is at the other end of a Unix socket, and keeps reads within the bounds of a
 * record. The identity is looked up at the first question about the name or the uid and kept from
 * then on. A bounded read asks for no more than the current mark or fragment still lacks, then
 * hands what arrived to the accounting, which sets the next bound.
 */
#include "tqrapi/stream/TqStream.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

void TqStream::learn_peer() {
    // Set before the checks, so a lookup that fails is not repeated at every question.
    user_known_ = true;
    int fd = get_fd();
    if (fd < 0) return;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != AF_UNIX) return;
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cl != sizeof cred) return;
    peer_uid_ = static_cast<long>(cred.uid);

    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 1024);
    passwd pw{};
    passwd* result = nullptr;
    for (;;) {
        int rc = getpwuid_r(cred.uid, &pw, buf.data(), buf.size(), &result);
        // The buffer doubles until the entry fits, and growth stops once it has reached 1 MiB.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        break;
    }
    // A uid without a passwd entry leaves the name empty while the uid is already known.
    if (result && result->pw_name) user_name_ = result->pw_name;
}

const string& TqStream::userName() {
    if (!user_known_) learn_peer();
    return user_name_;
}

long TqStream::peerUid() {
    if (!user_known_) learn_peer();
    return peer_uid_;
}

int RecordBoundStream::read(void* buf, int n) {
    if (n <= 0) return TqStream::read(buf, n);
    // In a record mark: only its own bytes; in a fragment: at most to its
    // end.
    const long room = markGot_ < 4 ? 4 - markGot_ : left_;
    // With the mark 0x80000004 ahead and 100 bytes asked for, one read takes at most the 4 bytes
    // of the mark, the next at most the 4 of the fragment.
    const int want = static_cast<int>(room < n ? room : n);
    const int r = TqStream::read(buf, want);
    if (r > 0) account(static_cast<const unsigned char*>(buf), r);
    return r;
}

void RecordBoundStream::account(const unsigned char* p, int n) {
    if (markGot_ < 4) {
        // The mark may arrive in pieces, so it is shifted together byte by byte, the highest
        // first.
        for (int i = 0; i < n; ++i) mark_ = (mark_ << 8) | p[i];
        markGot_ += n;
        if (markGot_ == 4) {
            // The top bit only says that the fragment is the record's last; the other 31 bits are
            // its length.
            left_ = mark_ & 0x7FFFFFFFu;
            if (left_ == 0) { // an empty fragment: the next mark follows
                markGot_ = 0;
                mark_ = 0;
            }
        }
        return;
    }
    left_ -= n;
    if (left_ == 0) {
        markGot_ = 0;
        mark_ = 0;
    }
}
