// The file-system monitor (FileSystemMonitor.h).
#include "master/FileSystemMonitor.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <typeinfo>

#include "master/MasterControl.h"
#include "thread/Semaphore.h"
#include "tqrapi/log/dprintf.h"

namespace {

// The f_type value that statfs reports for a Reiser file system.
constexpr long kReiserMagic = 0x52654973;

StatfsFigureProvider g_statfs;
// Null stands for g_statfs, so nothing has to be installed at start-up. It is atomic because the
// timer's checks read it while another thread may set it.
std::atomic<FsFigureProvider*> g_provider{nullptr};

// This is the GNU strerror_r, which returns the text and may leave buf untouched, so the returned
// pointer has to be used and not the buffer.
std::string errText(int err) {
    char buf[256];
    const char* t = strerror_r(err, buf, sizeof buf);
    return t ? t : "unknown error";
}

// A value with its unit label, scaled to K, M, G or T where that is shorter.
std::string scaled(long long v, const std::string& unit) {
    static const char* prefixes[] = {"", "K", "M", "G", "T", "P", "E"};
    double d = static_cast<double>(v < 0 ? -v : v);
    int i = 0;
    // Steps by 1024: 1023 prints as "1023 B", 1536 as "1.50 KB", and 1048575 as "1023.99 KB".
    // INT64_MAX comes to about 8 E, so the table ends where the values do.
    while (d >= 1024.0 && i < 6) {
        d /= 1024.0;
        ++i;
    }
    char buf[96];
    if (i == 0)
        std::snprintf(buf, sizeof buf, "%lld%s%s", v, unit.empty() ? "" : " ", unit.c_str());
    else
        // Cut, not rounded: a value just below a threshold never shows as the threshold.
        std::snprintf(buf, sizeof buf, "%s%.2f %s%s", v < 0 ? "-" : "", std::floor(d * 100.0) / 100.0, prefixes[i],
                      unit.c_str());
    return buf;
}

} // namespace

// Answers 0 or an errno value, and leaves *out untouched on failure.
int StatfsFigureProvider::figures(const std::string& directory, FsFigures* out) {
    struct statfs st;
    // EIO covers a failure that left errno at 0, because a returned 0 would be taken as success.
    if (statfs(directory.c_str(), &st) != 0) return errno ? errno : EIO;
    out->type = static_cast<long>(st.f_type);
    out->blockSize = static_cast<int64_t>(st.f_bsize);
    // f_bfree includes the blocks reserved for root, so the figure can be higher than what an
    // ordinary user may still write.
    out->freeBlocks = static_cast<uint64_t>(st.f_bfree);
    out->freeInodes = static_cast<uint64_t>(st.f_ffree);
    // Copied as bytes because the field inside the C library's fsid type does not have the same
    // name everywhere.
    std::memcpy(out->fsid, &st.f_fsid, sizeof out->fsid);
    return 0;
}

// The reference is to an object that is not owned here, so an installed provider must outlive the
// checks that use it.
FsFigureProvider& fsFigureProvider() {
    FsFigureProvider* p = g_provider.load();
    return p ? *p : g_statfs;
}

// Null goes back to the real statfs.
void setFsFigureProvider(FsFigureProvider* p) { g_provider.store(p); }

// "/var/acct/history" gives "/var/acct/", "/history" gives "/" and a bare "history" gives ".". An
// empty path stays empty, which buildFsMonitor reads as a role not in use.
std::string fsHistoryDirectory(const std::string& path) {
    if (path.empty()) return "";
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// ---- thresholds ------------------------------------------------------------------------------

Threshhold::Threshhold(std::string name, std::string unit, long long low, long long high, FsActionHost* host)
    : name_(std::move(name)),
      unit_(std::move(unit)),
      low_(low),
      high_(high),
      host_(host),
      previous_(low == INT64_MAX ? low : low + 1) {}

// Acts on crossings, not on levels: state 1 waits for a fall below low_, state 0 for a rise above
// high_. The gap between the limits keeps a value that hovers around one of them from repeating
// the action. With low 10 and high 20, starting in state 1, the values 15, 9, 12, 21 give
// lowAction at 9, nothing at 12 and highAction at 21.
long long Threshhold::check(long long value, const std::string& description) {
    // Stored ahead of the actions because their texts print current_.
    current_ = value;
    if (state_ == 1) {
        // previous_ starts one above low_, so a first value that is already below the limit counts
        // as a fall; with low_ at INT64_MAX it starts at low_ itself, as adding one would
        // overflow. A value equal to a limit does not cross it.
        if (previous_ >= low_ && value < low_) {
            lowAction(description);
            state_ = 0;
        }
    } else if (previous_ <= high_ && value > high_) {
        highAction(description);
        state_ = 1;
    }
    previous_ = value;
    return value;
}

// Carries a fall over to the threshold that replaces old, without running lowAction a second time.
// If the old one fell at 8, this one takes over previous 8 and state 0, and a check with 25
// against a high of 20 runs highAction. An old threshold that has not fallen leaves this one as
// constructed. It must be called before the first check.
void Threshhold::inheritFall(const Threshhold& old) {
    if (old.state_.load() != 0) return;
    previous_.store(old.previous_.load());
    state_.store(0);
}

// Without a host there is no mail, but the caller's log line and the state change still happen.
void Threshhold::tellAdministrator(const std::string& subject, const std::string& text) {
    if (host_) host_->fsMail(subject, text);
}

std::string Threshhold::formatted(long long v) const { return scaled(v, unit_); }

// Logs and mails the same text and stops nothing. The limit and the current value are scaled
// alike, so the reader can compare them.
void NotifyThreshhold::lowAction(const std::string& description) {
    const std::string text = description + "\n" + name_ +
                             " has fallen below the specified lower Notify threshhold of " + formatted(low_) +
                             "\nit is currently at " + formatted(current_);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator(name_ + " Low", text);
}

void NotifyThreshhold::highAction(const std::string& description) {
    const std::string text = description + "\n" + name_ +
                             " has recovered and is now above specified upper Notify threshhold of " +
                             formatted(high_) + "\nit is currently at " + formatted(current_);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator("Filesystem Space recovered", text);
}

// roles_ holds one bit per role, since one file system can carry the directories of several. Just
// the lowest bit of on counts: 1 sets the role, 0 clears it, and so does 2.
void SuspendThreshhold::setRole(FsRole role, int on) {
    if (on & 1)
        roles_ |= role;
    else
        roles_ &= ~static_cast<unsigned>(role);
}

// The roles recorded for this file system decide what stops: if it holds the spool alone, the
// schedd is drained and the startd keeps running. Drains are requested while the text is being
// built; the switches for logs and accounting wait until the text has been logged and mailed.
void SuspendThreshhold::lowAction(const std::string& description) {
    std::string text = description + "\n" + name_ + " has fallen below the specified lower Suspend threshhold of " +
                       formatted(low_) + "\nit is currently at " + formatted(current_);
    if (roles_ & FS_ROLE_LOGS) text += "\nTalvoren logs are being stopped";
    if (roles_ & FS_ROLE_SAVELOGS) text += "\nTalvoren savelogs are being stopped";
    if (roles_ & FS_ROLE_SCHEDD) {
        text += "\nSchedd is being drained";
        if (host_) host_->fsDrain(TQ_TARGET_SCHEDD);
    }
    if (roles_ & FS_ROLE_STARTD) {
        text += "\nStartd is being drained";
        if (host_) host_->fsDrain(TQ_TARGET_STARTD);
    }
    if (roles_ & FS_ROLE_HISTORY) text += "\nAccounting is being turned off";
    if (roles_ & FS_ROLE_RESERVATION_HISTORY) text += "\nReservation accounting is being turned off";
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator("Talvoren suspended", text);
    if (!host_) return;
    // The log goes quiet only after it has told why.
    if (roles_ & FS_ROLE_LOGS) host_->fsEnableLogs(0);
    if (roles_ & FS_ROLE_SAVELOGS) host_->fsEnableSavelogs(0);
    if (roles_ & FS_ROLE_HISTORY) host_->fsEnableAccounting(0);
    if (roles_ & FS_ROLE_RESERVATION_HISTORY) host_->fsEnableReservationAccounting(0);
}

// The counterpart of lowAction, going by the roles set at this moment. A role handled there must
// be handled here too, or what a fall stopped would stay stopped after the space has returned.
void SuspendThreshhold::highAction(const std::string& description) {
    std::string text = description + "\n" + name_ + " has risen above the upper Suspend threshhold of " +
                       formatted(high_) + "\nit is currently at " + formatted(current_);
    if (roles_ & FS_ROLE_LOGS) text += "\nTalvoren logs are being resumed";
    if (roles_ & FS_ROLE_SAVELOGS) text += "\nTalvoren savelogs are being resumed";
    if (roles_ & FS_ROLE_SCHEDD) {
        text += "\nSchedd is being resumed";
        if (host_) host_->fsResume(TQ_TARGET_SCHEDD);
    }
    if (roles_ & FS_ROLE_STARTD) {
        text += "\nStartd is being resumed";
        if (host_) host_->fsResume(TQ_TARGET_STARTD);
    }
    if (roles_ & FS_ROLE_HISTORY) text += "\nAccounting is being turned on";
    if (roles_ & FS_ROLE_RESERVATION_HISTORY) text += "\nReservation accounting is being turned on";
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator("Talvoren resumed", text);
    if (!host_) return;
    if (roles_ & FS_ROLE_LOGS) host_->fsEnableLogs(1);
    if (roles_ & FS_ROLE_SAVELOGS) host_->fsEnableSavelogs(1);
    if (roles_ & FS_ROLE_HISTORY) host_->fsEnableAccounting(1);
    if (roles_ & FS_ROLE_RESERVATION_HISTORY) host_->fsEnableReservationAccounting(1);
}

void TerminateThreshhold::lowAction(const std::string& description) {
    const std::string text = "Talvoren is being terminated because " + description + "\n" + name_ +
                             " has fallen below the specified lower Terminate threshhold of " + formatted(low_) +
                             "\nit is currently at " + formatted(current_);
    // The reason reaches the log even while a suspend has silenced it.
    const int was = host_ ? host_->fsEnableLogs(1) : 1;
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    // Puts back the setting that was in force before, so logs stopped by a suspend go quiet again.
    if (host_) host_->fsEnableLogs(was);
    tellAdministrator("Talvoren terminated", text);
    // Comes last, so that the log line and the mail are on their way before the shut-down begins.
    if (host_) host_->fsShutdown();
}

// ---- monitors --------------------------------------------------------------------------------

std::atomic<int> FileSystemMonitor::live_{0};

// This directory stays at the front of dirs_ and is the one whose figures refresh reads; those
// added later appear in the texts.
FileSystemMonitor::FileSystemMonitor(const std::string& directory) {
    dirs_.push_back(directory);
    ++live_;
}

// The counter is atomic because monitors can also be deleted on the thread that
// destroyInBackground starts.
FileSystemMonitor::~FileSystemMonitor() { --live_; }

int FileSystemMonitor::liveCount() { return live_.load(); }

// A directory that serves two roles is listed once.
void FileSystemMonitor::addDir(const std::string& directory) {
    for (const std::string& d : dirs_)
        if (d == directory) return;
    dirs_.push_back(directory);
}

// Takes ownership of the threshold. The order of these calls is the order in which measure checks
// them.
void FileSystemMonitor::addThreshhold(Threshhold* t) { thresholds_.emplace_back(t); }

// One directory answers for the whole file system. On failure the last good figures stay in place
// and the checks return early, so an unreadable directory is not mistaken for a full one.
bool FileSystemMonitor::refresh(int* err) {
    FsFigures f;
    const int rc = fsFigureProvider().figures(dirs_.front(), &f);
    if (err) *err = rc;
    if (rc != 0) return false;
    figures_ = f;
    return true;
}

// The role goes to every threshold; SuspendThreshhold records it to choose what it stops and
// resumes.
void FileSystemMonitor::setRole(FsRole role, int on) {
    for (auto& t : thresholds_) t->setRole(role, on);
}

void FileSystemMonitor::measure(long long value, const char* unit) {
    // Built once, at the first measurement. buildFsMonitor has added its directories by then,
    // because the first check runs when the timer is constructed.
    if (description_.empty()) {
        char id[32];
        std::snprintf(id, sizeof id, "%x %x", id_[0], id_[1]);
        description_ = std::string("Filesystem ID = ") + id + "\nDirectory(ies) =";
        for (size_t i = 0; i < dirs_.size(); ++i) description_ += (i ? ", " : "") + dirs_[i];
    }
    dprintfx(D_DAEMON, "%s: FileSystemMonitor for %s is %s\n", "FileSystemMonitor::check", description_.c_str(),
             scaled(value, unit).c_str());
    for (auto& t : thresholds_) t->check(value, description_);
}

namespace {

// The figures of a directory for create(); false (logged) when they cannot be read.
bool locate(const char* fn, const char* kind, const std::string& directory, FsFigures* f) {
    const int rc = fsFigureProvider().figures(directory, f);
    if (rc == 0) return true;
    dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", fn, kind, directory.c_str(),
             errText(rc).c_str());
    return false;
}

// The list's monitor of the file system, which takes the directory; null when none.
FileSystemMonitor* existing(const std::string& directory, FsMonitorList& list, const FsFigures& f) {
    // Matching goes by the figures and not by the path: two directories on one file system share a
    // monitor, so its shortage is acted on once and not per directory.
    for (FileSystemMonitor* m : list) {
        if (m->sameFileSystem(f)) {
            m->addDir(directory);
            return m;
        }
    }
    return nullptr;
}

// The list holds a plain pointer. The timer that receives the list later deletes the monitor.
template <class M>
FileSystemMonitor* appendNew(const std::string& directory, FsMonitorList& list, const FsFigures& f) {
    M* m = new M(directory);
    // Needed right away, as the next directory is compared with these figures before any check has
    // run.
    m->setFigures(f);
    list.push_back(m);
    return m;
}

} // namespace

// When the read fails, the error is logged and the thresholds are left alone, so nothing is
// suspended or resumed on a guess. The next check tries again.
void FileSystemSizeMonitor::check() {
    int err = 0;
    if (!refresh(&err)) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 "FileSystemSizeMonitor::check", dirs_.front().c_str(), errText(err).c_str());
        return;
    }
    // Computed in 64 bits: block counts and sizes of large file systems
    // overflow 32.
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(figures_.blockSize > 0 ? figures_.blockSize : 0) * figures_.freeBlocks;
    // The thresholds compare signed 64-bit values, and a plain cast of a larger product could turn
    // negative and look like a full file system. 1000 free blocks of 4096 bytes pass unchanged as
    // 4096000; a block size below 1 counts as 0.
    const long long value =
        bytes > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<long long>(bytes);
    measure(value, "B");
}

void FileSystemInodeMonitor::check() {
    int err = 0;
    if (!refresh(&err)) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 "FileSystemInodeMonitor::check", dirs_.front().c_str(), errText(err).c_str());
        return;
    }
    // The same limit as for the byte count. The unit is empty, so 1536 free inodes are shown as
    // "1.50 K".
    const long long value = figures_.freeInodes > static_cast<uint64_t>(INT64_MAX)
                                ? INT64_MAX
                                : static_cast<long long>(figures_.freeInodes);
    measure(value, "");
}

// Answers the monitor already in the list when it covers the directory's file system, otherwise a
// new one. The list grows just in the second case, which addSide relies on. Null means that the
// figures could not be read.
FileSystemMonitor* FileSystemSizeMonitor::create(const std::string& directory, FsMonitorList& list) {
    static const char* fn = "FileSystemSizeMonitor::create";
    FsFigures f;
    if (!locate(fn, "FileSystemSizeMonitor", directory, &f)) return nullptr;
    dprintfx(D_DAEMON, "%s: FileSystem id for %s is %x-%x\n", fn, directory.c_str(), f.fsid[0], f.fsid[1]);
    if (FileSystemMonitor* m = existing(directory, list, f)) return m;
    dprintfx(D_DAEMON, "%s: creating new FileSystemSizeMonitor\n", fn);
    return appendNew<FileSystemSizeMonitor>(directory, list, f);
}

FileSystemMonitor* FileSystemInodeMonitor::create(const std::string& directory, FsMonitorList& list) {
    static const char* fn = "FileSystemInodeMonitor::create";
    FsFigures f;
    if (!locate(fn, "FileSystemInodeMonitor", directory, &f)) return nullptr;
    // Without an inode limit the free count gives no warning of a shortage. The null makes addSide
    // leave out the inode side, while the size side of the same directory is built separately and
    // stays.
    if (f.type == kReiserMagic) {
        dprintfx(D_ALWAYS,
                 "Inode monitoring will not be performed on %s because it is a Reiser Filesystem which does not "
                 "limit the number of inodes.\n",
                 directory.c_str());
        return nullptr;
    }
    dprintfx(D_DAEMON, "%s: FileSystem id for %s is %x-%x.  Type is %lx\n", fn, directory.c_str(), f.fsid[0], f.fsid[1],
             static_cast<unsigned long>(f.type));
    if (FileSystemMonitor* m = existing(directory, list, f)) return m;
    dprintfx(D_DAEMON, "%s: creating new FileSystemInodeMonitor\n", fn);
    return appendNew<FileSystemInodeMonitor>(directory, list, f);
}

// ---- the timer -------------------------------------------------------------------------------

FileSystemIntervalTimer::FileSystemIntervalTimer(FsMonitorList monitors, int intervalMs)
    : monitors_(std::move(monitors)) {
    // The first check runs at once on the constructing thread, so a shortage is met without
    // waiting an interval. The timer is armed after it, which keeps the first tick from
    // overlapping it.
    work();
    // With 0 the timer is not armed, and the check above is the single one.
    if (intervalMs > 0) update_interval(intervalMs);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() {
    // No check may run while the monitors go away.
    stop();
    // The timer owns the monitors it was given, and each monitor takes its thresholds with it.
    for (FileSystemMonitor* m : monitors_) delete m;
}

void FileSystemIntervalTimer::work() {
    // The checks and their actions (mail, requests, a shut-down) run without
    // the configuration lock that the timer's thread holds, so that a reread
    // never waits for them.
    static const char* fn = "FileSystemIntervalTimer::work";
    SemaphoreConfig& cfg = SemaphoreConfig::global();
    // The constructor calls this as well, on a thread that may not hold the lock, so the hold is
    // tested before it is given up.
    const bool held = cfg.my_shared() > 0;
    if (held) cfg.v(fn);
    for (FileSystemMonitor* m : monitors_) m->check();
    // The caller expects to hold the lock again on return. The configuration may have changed
    // meanwhile, so it must not rely on values read before the call.
    if (held) cfg.pr(fn);
}

// Takes over the timer, which the caller must not use afterwards. The destructor stops the timer
// and may have to wait for a running check with its mail and requests; a detached thread does that
// waiting in place of the caller. Null is ignored.
void FileSystemIntervalTimer::destroyInBackground(FileSystemIntervalTimer* t) {
    if (!t) return;
    try {
        std::thread([t] { delete t; }).detach();
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "FileSystemIntervalTimer::destroy", 0, e.what());
    }
}

// ---- building --------------------------------------------------------------------------------

namespace {

// Ties a role to its directory setting and its log texts, so that one loop in buildFsMonitor can
// treat the roles alike.
struct RoleRow {
    FsRole role;
    // A pointer to member, resolved against the settings of the current build.
    std::string FsMonitorSettings::*dir;
    const char* skipped; // null: never skipped
    // A format with one %s for the directory, whereas skipped is printed as plain text.
    const char* processed;
    const char* what; // "log files", "spool", ...
};

// The order matters where directories share a file system: the earliest row creates the monitor,
// and its directory is the one measured.
const RoleRow kRoles[] = {
    {FS_ROLE_LOGS, &FsMonitorSettings::logDir, nullptr, "Initializing file system monitor for log directory: %s\n",
     "log files"},
    {FS_ROLE_SAVELOGS, &FsMonitorSettings::savelogDir, "savelogs is empty -- will not monitor\n",
     "Initializing file system monitor for savelogs directory: %s\n", "savelog files"},
    {FS_ROLE_SCHEDD, &FsMonitorSettings::spoolDir, "Schedd not running here -- will not monitor spool\n",
     "Initializing file system monitor for spool directory: %s\n", "spool"},
    {FS_ROLE_STARTD, &FsMonitorSettings::executeDir, "Startd not running here -- will not monitor execute directory\n",
     "Initializing file system monitor for execute directory: %s\n", "executable files"},
    {FS_ROLE_HISTORY, &FsMonitorSettings::historyDir, "Accounting not enabled here -- will not monitor history file\n",
     "Initializing file system monitor for history directory: %s\n", "history directory"},
    {FS_ROLE_RESERVATION_HISTORY, &FsMonitorSettings::reservationHistoryDir,
     "Reservation accounting not enabled here -- will not monitor reservation history file\n",
     "Initializing file system monitor for reservation history directory: %s\n", "reservation history directory"},
};

// One side (size or inode) of a directory: its monitor found or created,
// with the three thresholds on a new one, and the role recorded.
template <class M>
void addSide(const RoleRow& r, const std::string& dir, FsMonitorList& list, const long long (&terminate)[2],
             const long long (&suspend)[2], const long long (&notify)[2], const char* name, const char* unit,
             const char* side, FsActionHost* host) {
    // create answers a monitor in both cases, so the length of the list tells a new one from a
    // found one. Without this a second directory on the same file system would add three more
    // thresholds and repeat their actions.
    const size_t before = list.size();
    FileSystemMonitor* m = M::create(dir, list);
    if (!m) return;
    if (list.size() != before) {
        // This order is also the order of action: a value that falls through all three limits in
        // one check asks for the shut-down first, then suspends, then notifies.
        m->addThreshhold(new TerminateThreshhold(name, unit, terminate[0], terminate[1], host));
        m->addThreshhold(new SuspendThreshhold(name, unit, suspend[0], suspend[1], host));
        m->addThreshhold(new NotifyThreshhold(name, unit, notify[0], notify[1], host));
        dprintfx(D_DAEMON, "Create %s object for %s\n", side, r.what);
    } else {
        dprintfx(D_DAEMON, "Found existing %s object for %s\n", side, r.what);
    }
    // Done for a found monitor too, as it now serves one more role: when the spool shares the file
    // system of the logs, the suspend threshold there has to drain the schedd as well.
    m->setRole(r.role, 1);
}

} // namespace

// Turns the settings into a timer with one size and one inode monitor per file system. The first
// check, with its actions, has already run when this returns, so the host must be ready before the
// call and must outlive the timer. The caller owns the result; an interval of 0 or less gives
// null.
FileSystemIntervalTimer* buildFsMonitor(const FsMonitorSettings& s, FsActionHost* host, bool runPeriods,
                                        const FileSystemIntervalTimer* replaced) {
    static const char* fn = "Master::start_fs_monitor";
    if (s.intervalMinutes <= 0) {
        dprintfx(D_DAEMON, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n", fn,
                 s.intervalMinutes);
        return nullptr;
    }
    auto b = [](long long v) { return scaled(v, "B"); };
    auto n = [](long long v) { return scaled(v, ""); };
    dprintfx(D_DAEMON,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s to %s\n"
             "\tFilesystem Size Suspend range = %s to %s\n\tFilesystem Size Terminate range = %s to %s\n"
             "\tInode Size Notify range = %s to %s\n\tInode Size Suspend range = %s to %s\n"
             "\tInode Size Terminate range = %s to %s\n",
             fn, s.intervalMinutes, s.intervalMinutes == 1 ? "" : "s", b(s.sizeNotify[0]).c_str(),
             b(s.sizeNotify[1]).c_str(), b(s.sizeSuspend[0]).c_str(), b(s.sizeSuspend[1]).c_str(),
             b(s.sizeTerminate[0]).c_str(), b(s.sizeTerminate[1]).c_str(), n(s.inodeNotify[0]).c_str(),
             n(s.inodeNotify[1]).c_str(), n(s.inodeSuspend[0]).c_str(), n(s.inodeSuspend[1]).c_str(),
             n(s.inodeTerminate[0]).c_str(), n(s.inodeTerminate[1]).c_str());
    // Kept apart while they are built, because the search for an existing monitor looks at the
    // file system alone and would hand a size monitor to the inode side.
    FsMonitorList sizes, inodes;
    for (const RoleRow& r : kRoles) {
        const std::string& dir = s.*(r.dir);
        // An empty directory marks a role that is not in use here. The log row has no skip text,
        // so an empty log directory goes on to create, where the real statfs fails, the error is
        // logged and no monitor is added.
        if (dir.empty() && r.skipped) {
            dprintfx(D_DAEMON, "%s", r.skipped);
            continue;
        }
        dprintfx(D_DAEMON, r.processed, dir.c_str());
        addSide<FileSystemSizeMonitor>(r, dir, sizes, s.sizeTerminate, s.sizeSuspend, s.sizeNotify, "File System Size",
                                       "B", "filesystem", host);
        addSide<FileSystemInodeMonitor>(r, dir, inodes, s.inodeTerminate, s.inodeSuspend, s.inodeNotify,
                                        "Available Inodes", "", "inode", host);
    }
    sizes.insert(sizes.end(), inodes.begin(), inodes.end());
    // Has to come before the timer is constructed, since its first check would otherwise run
    // without the inherited state. Monitors are paired by kind and file system, and just the
    // suspend thresholds inherit, because their fall leaves daemons drained that a later rise must
    // resume.
    if (replaced) {
        for (FileSystemMonitor* now : sizes)
            for (const FileSystemMonitor* was : replaced->monitors())
                if (typeid(*now) == typeid(*was) && now->sameFileSystem(*was))
                    for (auto& t : now->thresholds())
                        if (dynamic_cast<SuspendThreshhold*>(t.get()))
                            for (auto& o : was->thresholds())
                                if (dynamic_cast<const SuspendThreshhold*>(o.get())) t->inheritFall(*o);
    }
    // Multiplied in 64 bits and limited to what an int holds: 35791 minutes give 2147460000 ms and
    // fit, while 35792 give 2147520000 and are cut to 2147483647.
    const long long ms = static_cast<long long>(s.intervalMinutes) * 60000;
    return new FileSystemIntervalTimer(std::move(sizes),
                                       runPeriods ? static_cast<int>(ms > INT32_MAX ? INT32_MAX : ms) : 0);
}
