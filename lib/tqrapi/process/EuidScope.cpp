#include "tqrapi/process/EuidScope.h"

#include <unistd.h>

namespace {
std::mutex& euidLock() {
    static std::mutex m;
    return m;
}
}  // namespace

EuidScope::EuidScope(uid_t uid, gid_t gid) : hold_(euidLock()), savedUid_(geteuid()), savedGid_(getegid()) {
    if (getuid() != 0 || (uid == savedUid_ && gid == savedGid_)) return;
    // The group first, while the effective user may still change it.
    if (setegid(gid) != 0) {
        ok_ = false;
        return;
    }
    if (seteuid(uid) != 0) {
        (void)setegid(savedGid_);
        ok_ = false;
        return;
    }
    switched_ = true;
}

EuidScope::~EuidScope() {
    if (!switched_) return;
    (void)seteuid(savedUid_);
    (void)setegid(savedGid_);
}
