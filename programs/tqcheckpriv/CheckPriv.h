// tqcheckpriv: can whoever runs it use a job's standard files?
//
//   tqcheckpriv directory input output error
//
// The input file must open for reading, the output and error files for
// writing (each is created, empty, when missing).  A relative name is taken
// in the directory.  The exit status names the first file that failed: 255
// the input, 254 the output, 253 the error file; 0 when all three open.  An
// argument after the program name that begins with "-v" prints the version
// line instead (status 0).  Fewer than four arguments print the usage
// (status 1).
#pragma once

// The longest path the check takes (the terminating NUL not counted).
inline constexpr int CHECKPRIV_PATH_MAX = 4095;
// Attempts per file when the open fails with EINTR, EIO or ETIMEDOUT.
inline constexpr int CHECKPRIV_TRIES = 30;

// The whole program; answers the exit status.
int checkpriv_main(int argc, char** argv);

// 1 when the file opened (it is closed at once), 0 after reporting why not.
int open_file(const char* directory, const char* name, int flags, int mode, int tries);

// "<path>: <text of the error> (<number>)".
void priv_perror(const char* path, int error);

// ---- test seams ---------------------------------------------------------------
// The open call and the one-second pause between attempts; null restores
// the real ones.
using CheckPrivOpenFn = int (*)(const char* path, int flags, int mode);
using CheckPrivSleepFn = void (*)(unsigned seconds);
void checkpriv_set_open(CheckPrivOpenFn fn);
void checkpriv_set_sleep(CheckPrivSleepFn fn);
