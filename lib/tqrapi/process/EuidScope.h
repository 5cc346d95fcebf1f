// A bracket that runs the calling code with another effective user.
//
// The effective ids are the process's: while one bracket is open no other
// bracket may switch them, so every bracket holds one process-wide mutex
// from the switch until the ids are back.  A process that is not root
// keeps its ids (there is nothing to switch to) and the bracket only
// serialises.
#pragma once

#include <sys/types.h>

#include <mutex>

class EuidScope {
public:
    EuidScope(uid_t uid, gid_t gid);
    ~EuidScope();
    EuidScope(const EuidScope&) = delete;
    EuidScope& operator=(const EuidScope&) = delete;

    // False when the switch was asked for and refused (the ids stay).
    bool ok() const { return ok_; }

private:
    std::unique_lock<std::mutex> hold_;
    uid_t savedUid_;
    gid_t savedGid_;
    bool switched_ = false;
    bool ok_ = true;
};
