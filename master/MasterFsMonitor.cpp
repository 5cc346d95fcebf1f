// The master's file-system monitor: its settings from the configuration,
// its actions on the master (FileSystemMonitor.h), and its replacement at
// every configuration read.
#include "master/MasterFsMonitor.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <strings.h>

#include "config/ConfigKeys.h"
#include "config/ConfigKeywords.h"
#include "config/TqConfig.h"
#include "master/Master.h"
#include "master/MasterControl.h"
#include "tqrapi/log/dprintf.h"

namespace {

// The thresholds' actions on the master: the drain and resume requests,
// the switches, the mail and the stop of the control request's code.
class MasterFsHost : public FsActionHost {
public:
    explicit MasterFsHost(Master* m) : m_(m) {}
    void fsDrain(int target) override { m_->sendDrainCommand(target); }
    void fsResume(int target) override { m_->sendResumeCommand(target); }
    int fsEnableLogs(int on) override { return m_->enableLogs(on); }
    void fsEnableSavelogs(int on) override { m_->enableSavelogs(on); }
    void fsEnableAccounting(int on) override { m_->enableAccounting(on); }
    void fsEnableReservationAccounting(int on) override { m_->enableReservationAccounting(on); }
    void fsMail(const std::string& subject, const std::string& text) override {
        m_->mail_to_admin(subject.c_str(), text.c_str(), 0);
    }
    void fsShutdown() override { m_->sigShutdown(0); }

private:
    Master* m_;
};

// The test clock: TQ_TEST_FS_CLOCK=N makes the checks come N times as often
// as configured, so that a cluster test need not wait out minutes.  Only
// for a master started by root itself.
long long fsClock() {
    const char* v = secure_getenv("TQ_TEST_FS_CLOCK");
    if (!v || !*v) return 1;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    return end != v && *end == '\0' && n >= 1 && n <= 100000 ? n : 1;
}

} // namespace

long long fsThresholdValue(const std::string& text, bool size) {
    std::string t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    size_t at = 0;
    while (at < t.size() && std::isspace(static_cast<unsigned char>(t[at]))) ++at;
    t = t.substr(at);
    size_t n = 0;
    while (n < t.size() && std::isdigit(static_cast<unsigned char>(t[n]))) ++n;
    if (n == 0 || n > 18) return -1;
    const std::string unit = t.substr(n);
    int shift = 0;
    if (size && strcasecmp(unit.c_str(), "K") == 0)
        shift = 10;
    else if (size && strcasecmp(unit.c_str(), "M") == 0)
        shift = 20;
    else if (size && strcasecmp(unit.c_str(), "G") == 0)
        shift = 30;
    else if (!unit.empty())
        return -1;
    const long long v = std::strtoll(t.substr(0, n).c_str(), nullptr, 10);
    return v <= (LLONG_MAX >> shift) ? v << shift : -1;
}

FsMonitorSettings fsMonitorSettings(const MasterKeyLookup& get, const MasterParams& p, bool savelogsOn) {
    FsMonitorSettings s;
    s.intervalMinutes = tq_lookup_keyword(get, "FS_INTERVAL", 5);
    struct Pair {
        long long* v;
        const char* low;
        const char* high;
        bool size;
    };
    const Pair pairs[] = {
        {s.sizeNotify, "FS_NOTIFY_LOW", "FS_NOTIFY_HIGH", true},
        {s.sizeSuspend, "FS_SUSPEND_LOW", "FS_SUSPEND_HIGH", true},
        {s.sizeTerminate, "FS_TERMINATE_LOW", "FS_TERMINATE_HIGH", true},
        {s.inodeNotify, "INODE_NOTIFY_LOW", "INODE_NOTIFY_HIGH", false},
        {s.inodeSuspend, "INODE_SUSPEND_LOW", "INODE_SUSPEND_HIGH", false},
        {s.inodeTerminate, "INODE_TERMINATE_LOW", "INODE_TERMINATE_HIGH", false},
    };
    for (const Pair& q : pairs) {
        q.v[0] = fsThresholdValue(get(q.low), q.size);
        q.v[1] = fsThresholdValue(get(q.high), q.size);
        // A high below its low would never let the pair rise again.
        if (q.v[1] < q.v[0]) q.v[1] = q.v[0];
    }
    auto value = [&get](const char* key, const char* dflt) {
        std::string v = get(key);
        return v.empty() ? std::string(dflt) : v;
    };
    s.logDir = value("LOG", TQ_DEFAULT_LOG);
    if (savelogsOn) s.savelogDir = get("SAVELOGS");
    const std::string spool = value("SPOOL", TQ_DEFAULT_SPOOL);
    if (p.scheddRunsHere) s.spoolDir = spool;
    if (p.startdRunsHere) s.executeDir = value("EXECUTE", TQ_DEFAULT_EXECUTE);
    unsigned acct = 0;
    for (const std::string& w : tq_split_config_list(get("ACCT"))) {
        if (w == "A_ON") acct |= 0x1;
        if (w == "A_RES") acct |= 0x8;
    }
    if (p.scheddRunsHere && (acct & 0x1)) {
        const std::string h = get("HISTORY");
        s.historyDir = fsHistoryDirectory(h.empty() ? spool + "/history" : h);
    }
    if (p.scheddRunsHere && (acct & 0x8)) {
        const std::string h = get("RESERVATION_HISTORY");
        s.reservationHistoryDir = fsHistoryDirectory(h.empty() ? spool + "/reservation_history" : h);
    }
    return s;
}

void Master::start_fs_monitor() {
    static const char* fn = "Master::start_fs_monitor";
    if (!configObject()) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", fn);
        return;
    }
    // Only the monitor turns saving logs off: the save-log directory stays
    // watched while it is off, so that the return of space turns it on again.
    FsMonitorSettings s =
        fsMonitorSettings([](const std::string& k) { return TqConfig::clusterValue(k); }, params(), true);
    replaceFsMonitor(s);
}

void Master::replaceFsMonitor(const FsMonitorSettings& s, bool runPeriods) {
    if (!fsHost_) fsHost_ = std::make_unique<MasterFsHost>(this);
    FileSystemIntervalTimer* old = nullptr;
    {
        std::lock_guard<std::mutex> g(fsTimerLock_);
        old = fsTimer_;
        fsTimer_ = nullptr;
    }
    // The old timer's periods stop before the new one measures; it is
    // destroyed, with its monitors and thresholds, on a thread of its own,
    // so that a check in progress does not hold up this read.
    if (old) old->update_interval(0);
    FsMonitorSettings run = s;
    const long long clock = fsClock();
    FileSystemIntervalTimer* t = nullptr;
    if (clock == 1 || s.intervalMinutes <= 0) {
        t = buildFsMonitor(run, fsHost_.get(), runPeriods, old);
    } else {
        dprintfx(D_ALWAYS, "%s: The file-system monitor runs %lld times as often as configured (TQ_TEST_FS_CLOCK).\n",
                 masterName(), clock);
        t = buildFsMonitor(run, fsHost_.get(), false, old);
        if (t && runPeriods) {
            const long long ms = static_cast<long long>(s.intervalMinutes) * 60000 / clock;
            t->update_interval(static_cast<int>(ms < 1 ? 1 : ms > INT_MAX ? INT_MAX : ms));
        }
    }
    FileSystemIntervalTimer::destroyInBackground(old);
    std::lock_guard<std::mutex> g(fsTimerLock_);
    fsTimer_ = t;
}

void Master::stopFsMonitor() {
    FileSystemIntervalTimer* t = nullptr;
    {
        std::lock_guard<std::mutex> g(fsTimerLock_);
        t = fsTimer_;
        fsTimer_ = nullptr;
    }
    delete t;
}

FileSystemIntervalTimer* Master::fsTimer() {
    std::lock_guard<std::mutex> g(fsTimerLock_);
    return fsTimer_;
}
