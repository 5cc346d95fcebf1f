// The file-system monitor: the thresholds' hysteresis, one monitor per file
// system, the actions of each pair and their order, 64-bit figures, failing
// and ReiserFS file systems, the settings from the keywords, the monitor's
// replacement at a reread, and the actions reaching a real master's
// requests.  The figures come from a provider the tests fill.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "master/FileSystemMonitor.h"
#include "master/Master.h"
#include "master/MasterControl.h"
#include "master/MasterFsMonitor.h"
#include "master/master_test_util.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/TqMailer.h"

namespace {

// Drives the monitor through scripted disk figures and compares the words its actions leave
// behind. Most tests set figures for a few directories, build a timer from settings, call work()
// by hand for a pass, and take the recorded events, which empties the record for the next step.
// Building already runs a first check, so a shortage present at the start acts before any work().
// The last fixture swaps the recorder for a real master and catches the requests it would forward.
// The provider is process-wide, so each fixture installs its own and withdraws it at the end.
constexpr long long GB = 1LL << 30;

// Figures by directory; a directory with an errno fails.
class FakeProvider : public FsFigureProvider {
public:
    // Returns 0 or an errno value. An entry in errors wins over stored figures, so a test can
    // break a directory it has already set without removing it. An unknown directory gives ENOENT,
    // and on failure *out is left as it was.
    int figures(const std::string& dir, FsFigures* out) override {
        std::lock_guard<std::mutex> g(m_);
        ++calls;
        auto e = errors.find(dir);
        if (e != errors.end()) return e->second;
        auto f = fs.find(dir);
        if (f == fs.end()) return ENOENT;
        *out = f->second;
        return 0;
    }
    // A file system with an id, free bytes (4 KiB blocks) and free inodes.
    void set(const std::string& dir, uint32_t id, long long freeBytes, long long freeInodes, long type = 0xEF53) {
        std::lock_guard<std::mutex> g(m_);
        FsFigures f;
        f.type = type;
        f.blockSize = 4096;
        // The division drops what does not fill a block, so the monitor sees multiples of 4096. GB
        // - 1 becomes 262143 blocks, or GB - 4096 bytes, and a setting of 1 or 100 bytes becomes 0
        // free bytes.
        f.freeBlocks = static_cast<uint64_t>(freeBytes / 4096);
        f.freeInodes = static_cast<uint64_t>(freeInodes);
        // The first word of the id tells file systems apart: directories set with the same id
        // count as one file system. The second word is the same for all and shows up as 77 in the
        // description, which prints hexadecimal.
        f.fsid[0] = id;
        f.fsid[1] = 0x77;
        fs[dir] = f;
    }
    std::map<std::string, FsFigures> fs;
    std::map<std::string, int> errors;
    int calls = 0;

private:
    std::mutex m_;
};

// The actions as words, in the order they came.
class RecordingHost : public FsActionHost {
public:
    void fsDrain(int t) override { add("drain " + std::to_string(t)); }
    void fsResume(int t) override { add("resume " + std::to_string(t)); }
    // Returns the switch's former value, as the terminate action needs it to put the log back the
    // way it found it.
    int fsEnableLogs(int on) override {
        add("logs " + std::to_string(on));
        const int was = logsOn;
        logsOn = on;
        return was;
    }
    void fsEnableSavelogs(int on) override { add("savelogs " + std::to_string(on)); }
    void fsEnableAccounting(int on) override { add("accounting " + std::to_string(on)); }
    void fsEnableReservationAccounting(int on) override { add("reservations " + std::to_string(on)); }
    void fsMail(const std::string& subject, const std::string& text) override {
        add("mail " + subject);
        // The texts pile up for the whole test, because take() clears events and not mails.
        // mails[0] is therefore the first mail since the fixture was made.
        mails.push_back(text);
    }
    void fsShutdown() override { add("shutdown"); }
    void add(const std::string& w) {
        std::lock_guard<std::mutex> g(m_);
        events.push_back(w);
    }
    // Hands over the events and forgets them, so each expectation covers just what happened since
    // the previous take(). An empty result proves that the step in between caused no action.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m_);
        auto e = events;
        events.clear();
        return e;
    }
    std::vector<std::string> events, mails;
    int logsOn = 1;

private:
    std::mutex m_;
};

class FsMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { setFsFigureProvider(&provider); }
    // The provider is a member of the fixture, so the global pointer has to be withdrawn before
    // the fixture is destroyed. Timers made in a test body are locals and are gone by then, which
    // also lets them use host for their whole life.
    void TearDown() override { setFsFigureProvider(nullptr); }
    // Only the size suspend pair set (low, high), the other pairs never cross.
    FsMonitorSettings suspendOnly(long long low, long long high) {
        FsMonitorSettings s;
        s.intervalMinutes = 5;
        s.sizeSuspend[0] = low;
        s.sizeSuspend[1] = high;
        return s;
    }
    FakeProvider provider;
    RecordingHost host;
};

using Words = std::vector<std::string>;

} // namespace

// Runs the bare threshold pair with low 100 and high 200 and no file system behind it. Both
// comparisons are strict, and the pair remembers which side it is on: 99 fires low, 150 and 200
// change nothing, 201 fires high, and 250 is silent because the pair must fall below 100 before it
// can fire again.
TEST(FsThreshold, FiresOnlyOnACrossingAndOnceEachWay) {
    struct Case {
        const char* what;
        std::vector<long long> values;
        std::vector<int> lows, highs; // indexes of the values at which the actions fire
    } cases[] = {
        {"a first value below low fires at once", {99}, {0}, {}},
        {"equal to low does nothing", {100, 100}, {}, {}},
        {"one below low fires", {150, 99}, {1}, {}},
        {"staying below fires nothing more", {99, 50, 10, 99}, {0}, {}},
        {"between low and high after a fall does nothing", {99, 150, 200}, {0}, {}},
        {"equal to high does nothing", {99, 200}, {0}, {}},
        {"above high fires once", {99, 201, 300, 250}, {0}, {1}},
        {"falls and rises again", {99, 201, 99, 201}, {0, 2}, {1, 3}},
        {"above high without a fall does nothing", {500, 900}, {}, {}},
    };
    // Overrides both actions to note the index of the value being checked instead of acting, so a
    // case can tell when an action fired and not just how often.
    struct Counting : Threshhold {
        using Threshhold::Threshhold;
        std::vector<int> lows, highs;
        int at = 0;
        void lowAction(const std::string&) override { lows.push_back(at); }
        void highAction(const std::string&) override { highs.push_back(at); }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pair for each case, since the remembered side would otherwise leak from one row
        // into the next.
        Counting t("File System Size", "B", 100, 200, nullptr);
        for (size_t i = 0; i < c.values.size(); ++i) {
            t.at = static_cast<int>(i);
            EXPECT_EQ(t.check(c.values[i], "d"), c.values[i]);
        }
        EXPECT_EQ(t.lows, c.lows);
        EXPECT_EQ(t.highs, c.highs);
    }
}

TEST_F(FsMonitorTest, DirectoriesOnOneFileSystemShareOneMonitorAndOneSuspendDrainsBoth) {
    provider.set("/v/log", 1, 10 * GB, 100000);
    provider.set("/v/spool", 1, 10 * GB, 100000);
    provider.set("/v/execute", 1, 10 * GB, 100000);
    FsMonitorSettings s = suspendOnly(GB, 2 * GB);
    s.logDir = "/v/log";
    s.spoolDir = "/v/spool";
    s.executeDir = "/v/execute";
    std::unique_ptr<FileSystemIntervalTimer> t(buildFsMonitor(s, &host, false));
    ASSERT_TRUE(t);
    // The size monitors come first in the vector and the inode monitors after them; the other
    // tests index by that order.
    ASSERT_EQ(t->monitors().size(), 2u); // one size, one inode monitor
    EXPECT_EQ(t->monitors()[0]->directories(), (Words{"/v/log", "/v/spool", "/v/execute"}));
    EXPECT_EQ(t->monitors()[0]->description(), "Filesystem ID = 1 77\nDirectory(ies) =/v/log, /v/spool, /v/execute");
    EXPECT_TRUE(host.take().empty()); // plenty of space: nothing

    // Exactly the low threshold: nothing; one block below: the suspend.
    provider.set("/v/log", 1, GB, 100000);
    t->work();
    EXPECT_TRUE(host.take().empty());
    // The figures of /v/spool and /v/execute stay at 10 GB throughout, so the suspend depends on
    // the shared monitor taking its reading from /v/log, the first directory it was given.
    provider.set("/v/log", 1, GB - 4096, 100000);
    t->work();
    // The spool directory brings the drain of 1 (schedd), the execute directory that of 4
    // (startd), and the log directory the log switch. Logging stops last, after the drains and the
    // mail.
    EXPECT_EQ(host.take(), (Words{"drain 1", "drain 4", "mail Talvoren suspended", "logs 0"}));
    ASSERT_EQ(host.mails.size(), 1u);
    for (const char* line :
         {"has fallen below the specified lower Suspend threshhold of", "\nTalvoren logs are being stopped",
          "\nSchedd is being drained", "\nStartd is being drained", "Directory(ies) =/v/log"})
        EXPECT_NE(host.mails[0].find(line), std::string::npos) << line;
    t->work();
    EXPECT_TRUE(host.take().empty()); // still low: nothing more

    // Between low and high: nothing; above high: the resume, once.
    provider.set("/v/log", 1, GB + GB / 2, 100000);
    t->work();
    EXPECT_TRUE(host.take().empty());
    provider.set("/v/log", 1, 3 * GB, 100000);
    t->work();
    // The second pass at the same 3 GB shows that the resume is not repeated.
    t->work();
    EXPECT_EQ(host.take(), (Words{"resume 1", "resume 4", "mail Talvoren resumed", "logs 1"}));
}

// Five directories on three file systems give three size and three inode monitors. What a suspend
// does follows from the roles of the directories on that file system: a spool drains the schedd, a
// history directory stops accounting, and log directories stop their logs.
TEST_F(FsMonitorTest, SeparateFileSystemsGetTheirOwnMonitorsWithTheirOwnRoles) {
    provider.set("/l", 1, 10 * GB, 1000);
    provider.set("/s", 2, 10 * GB, 1000);
    provider.set("/h/", 2, 10 * GB, 1000);
    provider.set("/r/", 3, 10 * GB, 1000);
    provider.set("/sl", 1, 10 * GB, 1000);
    FsMonitorSettings s = suspendOnly(GB, 2 * GB);
    s.logDir = "/l";
    s.savelogDir = "/sl";
    s.spoolDir = "/s";
    s.historyDir = "/h/";
    s.reservationHistoryDir = "/r/";
    std::unique_ptr<FileSystemIntervalTimer> t(buildFsMonitor(s, &host, false));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->monitors().size(), 6u);
    auto roles = [&](size_t i) {
        // The suspend pair sits at index 1 of each monitor's thresholds. The static_cast is
        // unchecked, so a change to the order of the pairs has to be carried over here.
        return static_cast<SuspendThreshhold*>(t->monitors()[i]->thresholds()[1].get())->roles();
    };
    // /l and /sl share id 1, so both roles gather in the first monitor. Monitors stand in the
    // order in which their file systems are first met: log, spool, then reservation history.
    EXPECT_EQ(roles(0), FS_ROLE_LOGS | FS_ROLE_SAVELOGS);
    EXPECT_EQ(roles(1), FS_ROLE_SCHEDD | FS_ROLE_HISTORY);
    EXPECT_EQ(roles(2), unsigned(FS_ROLE_RESERVATION_HISTORY));
    EXPECT_EQ(roles(3), roles(0)); // the inode side in the same order

    provider.set("/s", 2, GB / 2, 1000);
    t->work();
    // No drain 4 appears, since no execute directory is configured. The mail comes between the
    // drain and the accounting switch.
    EXPECT_EQ(host.take(), (Words{"drain 1", "mail Talvoren suspended", "accounting 0"}));
    provider.set("/r/", 3, 1, 1000);
    t->work();
    // /s is still short during this pass but its pair has already fired, so the events are those
    // of /r/ alone. A file system without spool or execute directory drains nothing and still
    // sends the mail.
    EXPECT_EQ(host.take(), (Words{"mail Talvoren suspended", "reservations 0"}));
    provider.set("/l", 1, 1, 1000);
    t->work();
    EXPECT_EQ(host.take(), (Words{"mail Talvoren suspended", "logs 0", "savelogs 0"}));
}

TEST_F(FsMonitorTest, FiguresAre64BitAndAllFreeBlocksCount) {
    // Several terabytes in 4 KiB blocks: beyond 32 bits in blocks and bytes.
    provider.set("/big", 9, 6LL * 1024 * GB, 5000000000LL);
    FsMonitorSettings s = suspendOnly(GB, 2 * GB);
    s.inodeNotify[0] = 4000000000LL;
    s.inodeNotify[1] = 4500000000LL;
    s.logDir = "/big";
    std::unique_ptr<FileSystemIntervalTimer> t(buildFsMonitor(s, &host, false));
    ASSERT_TRUE(t);
    EXPECT_TRUE(host.take().empty());
    EXPECT_EQ(t->monitors()[0]->thresholds()[1]->current(), 6LL * 1024 * GB);
    EXPECT_EQ(t->monitors()[1]->thresholds()[2]->current(), 5000000000LL);
    // One inode below the low of 4000000000, and one block below the size low after rounding. Both
    // kinds of monitor fire in the same pass, size before inodes.
    provider.set("/big", 9, GB - 1, 3999999999LL);
    t->work();
    EXPECT_EQ(host.take(), (Words{"mail Talvoren suspended", "logs 0", "mail Available Inodes Low"}));
}

TEST_F(FsMonitorTest, AlreadyLowAtTheStartRunsTerminateSuspendAndNotifyInThatOrder) {
    // 100 bytes round down to 0 blocks, so the reading is 0, below all three size lows (1000, GB
    // and 2 GB).
    provider.set("/l", 1, 100, 100000);
    FsMonitorSettings s = suspendOnly(GB, 2 * GB);
    // A low equal to its high is a valid pair: with strict comparisons the value 2 GB itself
    // belongs to neither side.
    s.sizeNotify[0] = s.sizeNotify[1] = 2 * GB;
    s.sizeTerminate[0] = s.sizeTerminate[1] = 1000;
    s.logDir = "/l";
    host.logsOn = 0; // the log was silenced before: the terminate puts it back as it was
    std::unique_ptr<FileSystemIntervalTimer> t(buildFsMonitor(s, &host, false));
    ASSERT_TRUE(t);
    // The terminate switches the log on, gets back 0, and restores that 0 before it mails and
    // shuts down. The other pairs still run after the shutdown request. With a log directory as
    // the sole role, the suspend mails and silences the log without a drain.
    EXPECT_EQ(host.take(), (Words{"logs 1", "logs 0", "mail Talvoren terminated", "shutdown", "mail Talvoren suspended",
                                  "logs 0", "mail File System Size Low"}));
    // rfind with position 0 can match at the very start only, so this tests for a prefix.
    EXPECT_EQ(host.mails[0].rfind("Talvoren is being terminated because Filesystem ID = ", 0), 0u) << host.mails[0];
}

TEST_F(FsMonitorTest, UnreadableAndReiserFileSystems) {
    provider.set("/l", 1, 10 * GB, 1000);
    provider.errors["/s"] = EACCES;
    provider.set("/x", 2, 10 * GB, 1000, 0x52654973);
    std::string log;
    // The sink catches the messages written while the monitor is built. It refers to the local
    // string, so it is taken out before the first ASSERT, which could leave the function early and
    // let the sink outlive the string.
    dprintf_set_sink([&log](uint64_t, const char* t) { log += t; });
    FsMonitorSettings s = suspendOnly(GB, 2 * GB);
    s.logDir = "/l";
    s.spoolDir = "/s";
    s.executeDir = "/x";
    std::unique_ptr<FileSystemIntervalTimer> t(buildFsMonitor(s, &host, false));
    dprintf_set_sink({});
    ASSERT_TRUE(t);
    // /l: size and inode; /s: none; /x: size only.
    ASSERT_EQ(t->monitors().size(), 3u);
    EXPECT_EQ(t->monitors()[1]->directories(), Words{"/x"});
    EXPECT_EQ(t->monitors()[2]->directories(), Words{"/l"});
    EXPECT_NE(log.find("statfs failed trying to locate a FileSystemSizeMonitor for /s."), std::string::npos) << log;
    EXPECT_NE(log.find("Inode monitoring will not be performed on /x because it is a Reiser"), std::string::npos);

    // A failing measurement skips that pass and changes no state.
    provider.errors["/l"] = EIO;
    t->work();
    EXPECT_EQ(t->monitors()[0]->thresholds()[1]->state(), 1);
    EXPECT_TRUE(host.take().empty());
}

// A reread builds a new timer from the old one, and the fourth argument hands over each pair's
// side. The old timer must still be alive during that build, which is why first, second and third
// are separate owners.
TEST_F(FsMonitorTest, AReadDuringAShortageKeepsItSoTheReturnOfSpaceStillResumes) {
    provider.set("/l", 1, 10 * GB, 1000);
    provider.set("/s", 2, 10 * GB, 1000);
    FsMonitorSettings s = suspendOnly(GB, 2 * GB);
    s.logDir = "/l";
    s.spoolDir = "/s";
    std::unique_ptr<FileSystemIntervalTimer> first(buildFsMonitor(s, &host, false));
    provider.set("/s", 2, GB / 2, 1000);
    first->work();
    EXPECT_EQ(host.take(), (Words{"drain 1", "mail Talvoren suspended"}));

    // Reread while still short: no second drain, no second mail.
    std::unique_ptr<FileSystemIntervalTimer> second(buildFsMonitor(s, &host, false, first.get()));
    EXPECT_TRUE(host.take().empty());
    // Reread once space is back between the thresholds: the rise above high
    // still resumes (a new pair that started above would never have).
    provider.set("/s", 2, GB + GB / 2, 1000);
    second->work();
    // The shortage is handed on a second time with the reading at 1.5 GB, between the thresholds.
    // The reading alone could not tell a recovering file system from one that was never short, so
    // the remembered side decides that the later 3 GB resumes.
    std::unique_ptr<FileSystemIntervalTimer> third(buildFsMonitor(s, &host, false, second.get()));
    EXPECT_TRUE(host.take().empty());
    provider.set("/s", 2, 3 * GB, 1000);
    third->work();
    EXPECT_EQ(host.take(), (Words{"resume 1", "mail Talvoren resumed"}));
    // The log directory's pair was never below and passes nothing on.
    EXPECT_EQ(third->monitors()[0]->thresholds()[1]->state(), 1);
}

// Turns keywords into settings twice: first with a schedd and accounting on, then with a startd
// instead and two keywords erased. Sizes accept unit letters in either case, so 100M is 100 << 20
// and 1g is GB.
TEST(FsMonitorSettingsTest, FromTheKeywordsAndTheDaemonsOfTheMachine) {
    std::map<std::string, std::string> keys = {
        {"FS_INTERVAL", "2"},      {"FS_SUSPEND_LOW", "100M"},
        {"FS_SUSPEND_HIGH", "1g"}, {"FS_NOTIFY_LOW", "5G"},
        {"FS_NOTIFY_HIGH", "1K"},  {"INODE_TERMINATE_LOW", "50"},
        {"SPOOL", "/sp"},          {"LOG", "/lg"},
        {"ACCT", "A_ON A_RES"},    {"HISTORY", "history"},
        {"SAVELOGS", "/saved"},    {"RESERVATION_HISTORY", "/acct/res_hist"},
    };
    // Refers to keys instead of copying it, so the later erase calls reach the second round. The
    // count() test keeps the lookup from adding empty entries; an unset keyword reads as an empty
    // string.
    auto get = [&keys](const std::string& k) { return keys.count(k) ? keys[k] : std::string(); };
    MasterParams p;
    p.scheddRunsHere = true;
    FsMonitorSettings s = fsMonitorSettings(get, p, true);
    EXPECT_EQ(s.intervalMinutes, 2);
    EXPECT_EQ(s.sizeSuspend[0], 100LL << 20);
    EXPECT_EQ(s.sizeSuspend[1], GB);
    EXPECT_EQ(s.sizeNotify[0], 5 * GB);
    EXPECT_EQ(s.sizeNotify[1], 5 * GB); // a high below its low is the low
    EXPECT_EQ(s.sizeTerminate[0], -1);  // unset: never crossed
    EXPECT_EQ(s.inodeTerminate[0], 50);
    // No high was given for this pair, so it takes the low, just as a high that is too small does.
    EXPECT_EQ(s.inodeTerminate[1], 50);
    EXPECT_EQ(s.logDir, "/lg");
    EXPECT_EQ(s.savelogDir, "/saved");
    EXPECT_EQ(s.spoolDir, "/sp");
    EXPECT_EQ(s.executeDir, ""); // no startd here
    // A history file without a slash lies in the current directory. With a path the directory
    // keeps its final slash, as /acct/ below shows.
    EXPECT_EQ(s.historyDir, ".");
    EXPECT_EQ(s.reservationHistoryDir, "/acct/");

    keys.erase("ACCT");
    keys.erase("FS_INTERVAL");
    p.scheddRunsHere = false;
    p.startdRunsHere = true;
    s = fsMonitorSettings(get, p, false);
    EXPECT_EQ(s.intervalMinutes, 5);
    EXPECT_EQ(s.savelogDir, "");
    // SPOOL is still set, but without a schedd on the machine its directory is not watched.
    EXPECT_EQ(s.spoolDir, "");
    EXPECT_EQ(s.executeDir, "/var/talvoren/execute");
    EXPECT_EQ(s.historyDir, "");

    EXPECT_EQ(fsHistoryDirectory(""), "");
    EXPECT_EQ(fsHistoryDirectory("/a/b/h"), "/a/b/");
    // Text that is no valid number gives -1, the same as an unset keyword. A free count cannot
    // fall below -1, so such a pair stays silent.
    EXPECT_EQ(fsThresholdValue("12x", true), -1);
    EXPECT_EQ(fsThresholdValue("7K", false), -1); // inode counts take no unit
}

// The master's own monitor: replaced at every reread (the old monitors
// freed), none with an interval of 0, and the actions reaching its requests.
class MasterFsMonitorTest : public MasterFixture {
protected:
    void SetUp() override {
        MasterFixture::SetUp();
        setFsFigureProvider(&provider);
    }
    void TearDown() override {
        if (m_) {
            // The order matters: the monitor stops first so that no pass runs during the shutdown,
            // then the daemons end, then the master goes. It has to go here, because its forward
            // hook uses sent_ and sentLock_, which are declared after m_ and so would be destroyed
            // before it. The provider is withdrawn last, when nobody measures any more.
            m_->stopFsMonitor();
            m_->terminateDaemons();
            m_.reset();
        }
        setFsFigureProvider(nullptr);
        if (!savedMail_.empty()) LocalMailer::setMailProgram(savedMail_.c_str());
    }
    Master& master() {
        // The old mail program is saved before the stub replaces it; TearDown takes a non-empty
        // value as the sign that it must be put back. The stub appends each mail to a mailbox file
        // in the test directory.
        savedMail_ = LocalMailer::mailProgram().c_str();
        LocalMailer::setMailProgram(stub("sendmail", "cat >>'" + dir + "/mailbox'").c_str());
        m_ = std::make_unique<Master>(1);
        MasterParams p = baseParams();
        p.admins = {"ops"};
        p.scheddRunsHere = p.startdRunsHere = true;
        p.daemons[TQ_DAEMON_SCHEDD] = {stub("schedd", "exec sleep 30"), dir + "/SchedLog", ""};
        p.daemons[TQ_DAEMON_STARTD] = {stub("startd", "exec sleep 30"), dir + "/StartLog", ""};
        p.daemons[TQ_DAEMON_STARTER] = {stub("starter", "exit 0"), dir + "/StarterLog", ""};
        m_->setParams(p);
        // EXPECT and not ASSERT, because an ASSERT can be used only in functions returning void.
        EXPECT_EQ(m_->moveDaemons(), 1);
        // The hook stands in for sending: it notes the target daemon and the command number, and
        // as it receives the transaction it also has to delete it. The lock guards the list when
        // the hook runs on another thread than the test.
        m_->forwardHook = [this](int kind, OutboundTransAction* tx) {
            std::lock_guard<std::mutex> g(sentLock_);
            sent_.emplace_back(kind, tx->command());
            delete tx;
        };
        return *m_;
    }
    std::vector<std::pair<int, int>> sent() {
        std::lock_guard<std::mutex> g(sentLock_);
        auto s = sent_;
        sent_.clear();
        return s;
    }
    FakeProvider provider;
    std::unique_ptr<Master> m_;
    std::mutex sentLock_;
    std::vector<std::pair<int, int>> sent_;
    std::string savedMail_;
};

TEST_F(MasterFsMonitorTest, ASpoolBelowLowDrainsTheSchedulersAndSwitchesTheLogsAndAboveHighResumesOnce) {
    Master& m = master();
    const std::string spool = dir + "/spool";
    provider.set(dir, 1, 10 * GB, 100000);
    provider.set(spool, 2, 10 * GB, 100000);
    FsMonitorSettings s;
    s.intervalMinutes = 1;
    s.sizeSuspend[0] = GB;
    s.sizeSuspend[1] = 2 * GB;
    s.logDir = dir;
    s.spoolDir = spool;
    // Spool and execute are the same directory, so one file system carries both roles and a single
    // crossing must drain schedd and startd.
    s.executeDir = spool;
    m.replaceFsMonitor(s, false);
    ASSERT_NE(m.fsTimer(), nullptr);
    EXPECT_TRUE(sent().empty());

    const int CM = TQ_DAEMON_CM, SD = TQ_DAEMON_SCHEDD;
    provider.set(spool, 2, GB - 1, 100000);
    // Calls the pass directly instead of waiting a minute for the timer.
    m.fsTimer()->work();
    // The schedd and, through the central manager, the startd are drained.
    EXPECT_EQ(sent(), (std::vector<std::pair<int, int>>{{SD, 45}, {CM, 45}}));
    provider.set(spool, 2, 3 * GB, 100000);
    m.fsTimer()->work();
    m.fsTimer()->work();
    EXPECT_EQ(sent(), (std::vector<std::pair<int, int>>{{SD, 46}, {CM, 46}}));

    // The log directory's file system: the log switch goes to the startd
    // and the schedd, and the master's own log stops and resumes.
    provider.set(dir, 1, 1, 100000);
    m.fsTimer()->work();
    // Command 111 goes out for switching off as well as on, so both directions expect the same
    // pairs. No 45 appears, because this file system holds the log directory alone.
    EXPECT_EQ(sent(), (std::vector<std::pair<int, int>>{{TQ_DAEMON_STARTD, 111}, {SD, 111}}));
    provider.set(dir, 1, 3 * GB, 100000);
    m.fsTimer()->work();
    EXPECT_EQ(sent(), (std::vector<std::pair<int, int>>{{TQ_DAEMON_STARTD, 111}, {SD, 111}}));
    // The mail passes through an external program, so the test polls the mailbox instead of
    // reading it once.
    EXPECT_TRUE(eventually([&] { return readFile(dir + "/mailbox").find("Talvoren resumed") != std::string::npos; }));
}

// Counts live monitors against a baseline taken first, so objects from elsewhere do not disturb
// the figures. One directory gives a size and an inode monitor, hence before + 2.
TEST_F(MasterFsMonitorTest, AReadReplacesTheMonitorAndFreesTheOldOnes) {
    Master& m = master();
    provider.set(dir, 1, 10 * GB, 100000);
    const int before = FileSystemMonitor::liveCount();
    FsMonitorSettings s;
    s.intervalMinutes = 1;
    s.logDir = dir;
    m.replaceFsMonitor(s, true);
    FileSystemIntervalTimer* first = m.fsTimer();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->interval(), 60000);
    EXPECT_EQ(FileSystemMonitor::liveCount(), before + 2);
    // Together with the first call this builds six timers; if the old ones were kept, the count
    // would reach before + 12. The check polls because the old monitors may be freed a little
    // later. From here on first may point to freed memory and is not used again.
    for (int i = 0; i < 5; ++i) m.replaceFsMonitor(s, true);
    EXPECT_NE(m.fsTimer(), nullptr);
    EXPECT_TRUE(eventually([&] { return FileSystemMonitor::liveCount() == before + 2; }))
        << FileSystemMonitor::liveCount();
    // Interval 0: the old monitor goes and none replaces it.
    s.intervalMinutes = 0;
    m.replaceFsMonitor(s, true);
    EXPECT_EQ(m.fsTimer(), nullptr);
    EXPECT_TRUE(eventually([&] { return FileSystemMonitor::liveCount() == before; }));
}

TEST_F(MasterFsMonitorTest, WithoutAClusterConfigurationTheRunningMonitorStays) {
    Master& m = master();
    provider.set(dir, 1, 10 * GB, 100000);
    FsMonitorSettings s;
    s.intervalMinutes = 1;
    s.logDir = dir;
    m.replaceFsMonitor(s, false);
    // The address is kept to show that the very same timer survives, not an equal one built in its
    // place.
    FileSystemIntervalTimer* t = m.fsTimer();
    m.start_fs_monitor(); // parameters given by the test: no configuration
    EXPECT_EQ(m.fsTimer(), t);
}
