// The master's file-system monitor: the free bytes and free inodes of the
// file systems that hold the daemons' directories (log, save-log, spool,
// execute, and the directories of the two history files), measured at a
// fixed interval and compared with three threshold pairs each:
//
//   notify     below low: mail; above high: mail
//   suspend    below low: drain the schedd and the startd, stop the logs,
//              save-logs and accounting; above high: undo it
//   terminate  below low: mail and shut the master down
//
// Directories on one file system share one monitor.  The figures come from
// an FsFigureProvider (statfs by default; tests give their own).  The
// actions reach the master through an FsActionHost; without one they only
// log.  A threshold fires on a crossing only: a value equal to a threshold
// does not cross it, and a value that stays beyond it fires nothing more.
//
// Ownership: a monitor owns its thresholds, the timer owns its monitors; a
// reconfiguration builds new ones and the old timer, with everything it
// owns, is destroyed on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "thread/IntervalTimer.h"

// What a file system tells of itself.  All figures are 64-bit, so a file
// system of several terabytes, or with more than 2^32 blocks, measures
// right.
struct FsFigures {
    long type = 0;
    int64_t blockSize = 0;
    uint64_t freeBlocks = 0; // every free block, also those kept for root
    uint64_t freeInodes = 0;
    uint32_t fsid[2] = {0, 0};
};

// The source of the figures.  figures() answers 0 and fills *out, or the
// errno of the failure.
class FsFigureProvider {
public:
    virtual ~FsFigureProvider() = default;
    virtual int figures(const std::string& directory, FsFigures* out) = 0;
};

// statfs(2).
class StatfsFigureProvider : public FsFigureProvider {
public:
    int figures(const std::string& directory, FsFigures* out) override;
};
// The provider the master uses (statfs unless a test has set another; the
// caller keeps ownership of what it sets, and null restores statfs).
FsFigureProvider& fsFigureProvider();
void setFsFigureProvider(FsFigureProvider* p);

// What the thresholds' actions do to the master and its daemons.
class FsActionHost {
public:
    virtual ~FsActionHost() = default;
    virtual void fsDrain(int target) = 0;  // MasterDrainTarget: 1 schedd, 4 startd
    virtual void fsResume(int target) = 0; // the same
    virtual int fsEnableLogs(int on) = 0;  // the previous state of the master's own log
    virtual void fsEnableSavelogs(int on) = 0;
    virtual void fsEnableAccounting(int on) = 0;
    virtual void fsEnableReservationAccounting(int on) = 0;
    virtual void fsMail(const std::string& subject, const std::string& text) = 0;
    virtual void fsShutdown() = 0; // as SIGTERM: exit code 0
};

// The roles a directory plays, as bits of a suspend threshold's flags.
enum FsRole : unsigned {
    FS_ROLE_LOGS = 1u << 0,
    FS_ROLE_SAVELOGS = 1u << 1,
    FS_ROLE_SCHEDD = 1u << 2,
    FS_ROLE_STARTD = 1u << 3,
    FS_ROLE_HISTORY = 1u << 4,
    FS_ROLE_RESERVATION_HISTORY = 1u << 5,
};

// One threshold pair with its hysteresis.  It starts above (state 1) with
// the previous value low + 1, so a first measurement below low fires.
class Threshhold {
public:
    Threshhold(std::string name, std::string unit, long long low, long long high, FsActionHost* host);
    virtual ~Threshhold() = default;

    // Records the directory's role (bit 0 of `on`); only a suspend
    // threshold keeps it.
    virtual void setRole(FsRole, int) {}
    // One measurement: runs lowAction on a fall below low, highAction on a
    // rise above high.  Answers the value.
    long long check(long long value, const std::string& description);

    long long low() const { return low_; }
    long long high() const { return high_; }
    long long current() const { return current_; }
    int state() const { return state_.load(); }
    // Takes over the fall of the pair it replaces: a pair that a reread
    // replaced while below stays below, so that the return of space still
    // undoes what its fall did.
    void inheritFall(const Threshhold& old);
    const std::string& name() const { return name_; }

protected:
    virtual void lowAction(const std::string&) {}
    virtual void highAction(const std::string&) {}
    void tellAdministrator(const std::string& subject, const std::string& text);
    std::string formatted(long long v) const;

    std::string name_;
    std::string unit_;
    long long current_ = 0;
    long long low_;
    long long high_;
    FsActionHost* host_;
    std::atomic<long long> previous_;
    std::atomic<int> state_{1};
};

class NotifyThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;

protected:
    void lowAction(const std::string& description) override;
    void highAction(const std::string& description) override;
};

class SuspendThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void setRole(FsRole role, int on) override;
    unsigned roles() const { return roles_; }

protected:
    void lowAction(const std::string& description) override;
    void highAction(const std::string& description) override;

private:
    unsigned roles_ = 0;
};

class TerminateThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;

protected:
    void lowAction(const std::string& description) override;
};

// The monitor of one file system.
class FileSystemMonitor {
public:
    explicit FileSystemMonitor(const std::string& directory);
    virtual ~FileSystemMonitor();
    FileSystemMonitor(const FileSystemMonitor&) = delete;
    FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

    // Measures and runs the thresholds in the order added.
    virtual void check() = 0;

    void addDir(const std::string& directory);
    // The monitor takes ownership.
    void addThreshhold(Threshhold* t);
    // The figures of directory 0; false (errno in *err) when they cannot be read.
    bool refresh(int* err);
    void setRole(FsRole role, int on);

    const std::vector<std::string>& directories() const { return dirs_; }
    const std::vector<std::unique_ptr<Threshhold>>& thresholds() const { return thresholds_; }
    const std::string& description() const { return description_; }
    const FsFigures& figures() const { return figures_; }
    // The file-system id is the one found at creation; a measurement does
    // not change it, so it may be compared while a check runs.
    bool sameFileSystem(const FsFigures& f) const { return f.fsid[0] == id_[0] && f.fsid[1] == id_[1]; }
    bool sameFileSystem(const FileSystemMonitor& m) const { return m.id_[0] == id_[0] && m.id_[1] == id_[1]; }
    // The figures found at creation.
    void setFigures(const FsFigures& f) {
        figures_ = f;
        id_[0] = f.fsid[0];
        id_[1] = f.fsid[1];
    }

    // Monitors that exist now, in this process.
    static int liveCount();

protected:
    void measure(long long value, const char* unit);

    std::vector<std::string> dirs_;
    std::vector<std::unique_ptr<Threshhold>> thresholds_;
    std::string description_;
    FsFigures figures_;
    uint32_t id_[2] = {0, 0};

private:
    static std::atomic<int> live_;
};

using FsMonitorList = std::vector<FileSystemMonitor*>;

// Free bytes: block size times every free block.
class FileSystemSizeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    void check() override;
    // The list's monitor of the directory's file system (the directory
    // added to it), or a new one appended to the list (the list owns it
    // then); null when the directory cannot be measured.
    static FileSystemMonitor* create(const std::string& directory, FsMonitorList& list);
};

// Free inodes.  A file system that does not limit its inodes (ReiserFS)
// gets none.
class FileSystemInodeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    void check() override;
    static FileSystemMonitor* create(const std::string& directory, FsMonitorList& list);
};

// The twelve thresholds and the directories, as the configuration gives
// them.  An empty directory is not monitored (the log directory always is).
struct FsMonitorSettings {
    int intervalMinutes = 0;
    long long sizeNotify[2] = {-1, -1};
    long long sizeSuspend[2] = {-1, -1};
    long long sizeTerminate[2] = {-1, -1};
    long long inodeNotify[2] = {-1, -1};
    long long inodeSuspend[2] = {-1, -1};
    long long inodeTerminate[2] = {-1, -1};
    std::string logDir, savelogDir, spoolDir, executeDir, historyDir, reservationHistoryDir;
};

// The directory that holds a history file: up to and including its last
// "/", "." without one, "" for an empty path.
std::string fsHistoryDirectory(const std::string& path);

// Measures its monitors every interval, and once at construction.
class FileSystemIntervalTimer : public IntervalTimer {
public:
    // Takes ownership of the monitors; `intervalMs` 0 runs no period (tests).
    FileSystemIntervalTimer(FsMonitorList monitors, int intervalMs);
    ~FileSystemIntervalTimer() override;
    void IntervalAction() override { work(); }
    int lock_needed() override { return 0; }
    void work();
    const FsMonitorList& monitors() const { return monitors_; }
    // Stops the periods, waits for a check in progress and deletes the
    // timer, on a thread of its own; when no thread can be started the
    // timer is left alone (logged).
    static void destroyInBackground(FileSystemIntervalTimer* t);

private:
    FsMonitorList monitors_;
};

// Builds the monitors, thresholds and timer of the settings; null when the
// interval is 0 or less.  `runPeriods` false arms no period (tests).  The
// suspend pairs of `replaced` (the timer this one replaces, or null) that
// are below pass that on to the new pairs of the same file systems.
FileSystemIntervalTimer* buildFsMonitor(const FsMonitorSettings& s, FsActionHost* host, bool runPeriods = true,
                                        const FileSystemIntervalTimer* replaced = nullptr);
