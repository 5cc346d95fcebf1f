// Running a program as a job's user: the exec that follows the identity
// switch of Credential (setGroups, setProcessCredentials).
#pragma once

// Executes argv[0] with `argv` as the user `user`, which the process must
// already be: it refuses (EPERM) while the real or effective uid is 0, when
// the user is unknown or is not the process's user, and when root can be
// taken back.  The environment is built from `env`: the entry
// "USRENVIRON:" stands for the user's own basic environment (HOME, USER,
// LOGNAME, SHELL and a default PATH); every other entry "NAME=value" is
// taken as it is.  `flags` is kept for the callers' form.  Returns only on
// failure: -1 with errno set.
int tqsetpenv(const char* user, int flags, char* const* env, char* const* argv);
