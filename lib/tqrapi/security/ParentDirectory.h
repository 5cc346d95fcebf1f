// The directory check before a file is opened for writing as a user.
#pragma once

// 0 when a write open of `path` (creating the file when it is missing) is
// not stopped by the directories on its way, else an error number: the
// path is empty (EINVAL) or too long (ENAMETOOLONG), a directory on the
// way is missing or cannot be searched, or the file is missing and its
// directory does not let the caller create it (EACCES, EROFS, ENOENT,
// ENOTDIR ...).  The checks use the effective ids, like the open that
// follows.  `mode` is the mode a created file would get; it does not
// change the answer.  An existing file answers 0: the open itself decides.
int checkParentDirectory(const char* path, int mode);
