/*
 * Switches the calling thread to another effective user and puts it back when the scope ends. The
 * constructor changes the groups, then the gid, then the uid, and raises one flag after each step
 * that succeeds. restore() undoes just the flagged steps, so it serves both a switch refused
 * halfway and the destructor.
 */
#include "tqrapi/process/EuidScope.h"

#include "tqrapi/process/TqProcess.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The kernel's calls, one thread each.
int threadSetresuid(uid_t r, uid_t e, uid_t s) { return static_cast<int>(syscall(SYS_setresuid, r, e, s)); }
int threadSetresgid(gid_t r, gid_t e, gid_t s) { return static_cast<int>(syscall(SYS_setresgid, r, e, s)); }
int threadSetgroups(size_t n, const gid_t* list) { return static_cast<int>(syscall(SYS_setgroups, n, list)); }

// An id of -1 tells the kernel to leave that id unchanged, so the real and saved ids keep their
// values.
constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
constexpr gid_t kKeepGid = static_cast<gid_t>(-1);

std::vector<gid_t> currentGroups() {
    int n = getgroups(0, nullptr);
    std::vector<gid_t> list(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && getgroups(n, list.data()) < 0) list.clear();
    return list;
}

} // namespace

uid_t tq_thread_euid() { return static_cast<uid_t>(syscall(SYS_geteuid)); }
gid_t tq_thread_egid() { return static_cast<gid_t>(syscall(SYS_getegid)); }

EuidScope::EuidScope(uid_t uid, gid_t gid) : savedUid_(tq_thread_euid()), savedGid_(tq_thread_egid()) {
    // ok_ stays true and no flag is set, so the destructor changes nothing.
    if (savedUid_ != 0 || (uid == savedUid_ && gid == savedGid_)) return;
    const std::vector<gid_t> groups = tq_user_groups(uid, gid);
    savedGroups_ = currentGroups();
    // Groups and group first, while the thread is still root.
    if (threadSetgroups(groups.size(), groups.data()) != 0) {
        ok_ = false;
        return;
    }
    groupsChanged_ = true;
    if (threadSetresgid(kKeepGid, gid, kKeepGid) != 0) {
        ok_ = false;
        restore();
        return;
    }
    gidChanged_ = true;
    if (threadSetresuid(kKeepUid, uid, kKeepUid) != 0) {
        ok_ = false;
        restore();
        return;
    }
    switched_ = true;
}

void EuidScope::restore() {
    const int saved = errno;
    // The uid comes back first, because the two group calls below need root's rights again.
    if (switched_) (void)threadSetresuid(kKeepUid, savedUid_, kKeepUid);
    if (gidChanged_) (void)threadSetresgid(kKeepGid, savedGid_, kKeepGid);
    if (groupsChanged_) (void)threadSetgroups(savedGroups_.size(), savedGroups_.data());
    // Cleared because the destructor still runs after a constructor that has already restored.
    switched_ = gidChanged_ = groupsChanged_ = false;
    errno = saved;
}

EuidScope::~EuidScope() { restore(); }
