// The checkpoint file list's cleanup: every CKPT_CLEANUP_INTERVAL seconds
// the schedd hands a snapshot of "ckpt_file_list" (the checkpoint
// directories of ended steps, one a line, in the spool) and the interval to
// the installation's cleanup program (CKPT_CLEANUP_PROGRAM), run as the
// administrative user, and takes back into the list whatever the program
// left in the snapshot.
//
// No line is lost: lines recorded while the program runs go to a new list
// file, the snapshot is appended back whole or not at all, and a snapshot
// that could not be appended back stays in the spool and is taken back at
// the next pass.
#pragma once

#include <mutex>
#include <string>

class CkptCleanup {
public:
    struct Settings {
        std::string spool;              // the spool directory
        std::string program;            // the configured program text
        int interval = 0;               // CKPT_CLEANUP_INTERVAL, passed to the program
        std::mutex* listLock = nullptr; // the daemon's ckpt_cleanup_lock
        std::string user;               // who runs the program; empty: the administrative user
        int timeoutMs = 0;              // 0: the interval, at least 10 minutes
    };

    // One pass.  Answers 0 when the program ran (whatever its end), 1 when
    // there was nothing to do (no program, no list), -1 on a failure (the
    // lines are kept).
    static int pass(const Settings& s);

    // Appends the whole of `source` to `destination` (created 0644 when
    // missing) under `lock`: all of it or, after a failed write, nothing
    // (the destination is cut back).  A source that is a link or not a
    // regular file is refused.  true when appended.
    static bool copyList(const std::string& destination, const std::string& source, std::mutex& lock);

    static constexpr const char* kListName = "ckpt_file_list";
};
