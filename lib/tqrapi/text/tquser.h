// User and file-access helpers.
#pragma once

#include <pwd.h>
#include <sys/types.h>

// Password entry of a user by name or id.  `buf` points to a malloc'd buffer
// of `bufsize` bytes for the entry's texts; when the entry needs more room
// the buffer is grown with realloc (so *buf may change), and the caller
// frees *buf in the end.  Answers 0 when the entry was found, -1 otherwise
// (errno 0 for "no such user").
int getpwnam_tq(const char* name, struct passwd* pw, char** buf, int bufsize);
int getpwuid_tq(uid_t uid, struct passwd* pw, char** buf, int bufsize);

// The user id and primary group id of a user name; 0 when found, -1 when
// not (the outputs are then left alone).
int tq_getUserID(const char* name, uid_t* uid, gid_t* gid);

// Flag of tq_accessx: the permission must be granted to every user (owner,
// group and others), not only to the calling process.
constexpr int TQ_ACC_ALL = 0x20;

// Tests a path for existence (mode 0) or for read (4), write (2) and execute
// (1) permission, like access(2) with the effective ids, or with TQ_ACC_ALL
// for all users.  Answers 0, or -1 with errno.  The last argument is unused.
int tq_accessx(const char* path, int mode, int flags, int unused = 0);
