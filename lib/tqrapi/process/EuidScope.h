// A bracket that runs the calling thread with another effective user.
//
// The switch is the calling thread's alone: the effective and file-system
// ids and the supplementary groups are changed with the kernel's calls,
// which Linux applies to one thread (the C library's wrappers of the same
// names change every thread of the process).  Other threads keep running
// as they were, and brackets on different threads do not wait for each
// other.  The saved set-user-id stays root, so the thread can take its ids
// back at the end of the bracket.
//
// A thread that is not effectively root keeps its ids (there is nothing to
// switch to); asking for its own ids is no switch either.
#pragma once

#include <sys/types.h>

#include <vector>

class EuidScope {
public:
    // Switches to uid and gid with the supplementary groups of uid's user
    // (only gid when the user has no entry).
    EuidScope(uid_t uid, gid_t gid);
    ~EuidScope();
    EuidScope(const EuidScope&) = delete;
    EuidScope& operator=(const EuidScope&) = delete;

    // False when the switch was asked for and refused (the ids stay).
    bool ok() const { return ok_; }

private:
    void restore();

    uid_t savedUid_;
    gid_t savedGid_;
    std::vector<gid_t> savedGroups_;
    bool groupsChanged_ = false;
    bool gidChanged_ = false;
    bool switched_ = false;
    bool ok_ = true;
};

// The calling thread's ids, as the kernel keeps them for this thread.
uid_t tq_thread_euid();
gid_t tq_thread_egid();
