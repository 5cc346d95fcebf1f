// The master object: its command table, the daemon table against the
// configuration, recycle, the mails, and the helpers that replace shell
// commands (the log tail, the environment, the ".tqrc" rule).
#include <gtest/gtest.h>
#include <functional>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "master/Master.h"
#include "master/MasterCommands.h"
#include "master/master_test_util.h"
#include "tqrapi/process/TqMailer.h"

namespace {

// With a recording mail program and administrators.
class MasterTest : public MasterFixture {
protected:
    // The script appends its arguments, the mail text and a "----" line to the mailbox, so several
    // mails add up there until a test unlinks it.
    void SetUp() override {
        MasterFixture::SetUp();
        mailbox = dir + "/mailbox";
        std::string rec = dir + "/sendmail";
        std::ofstream(rec) << "#!/bin/sh\n{ echo \"argv: $*\"; cat; echo '----'; } >>'" << mailbox << "'\n";
        chmod(rec.c_str(), 0755);
        // The mail program is set through static calls and so outlives the fixture. Without
        // TearDown putting the saved value back, later tests would mail through a script whose
        // directory is gone.
        savedMailer = LocalMailer::mailProgram().c_str();
        LocalMailer::setMailProgram(rec.c_str());
    }
    void TearDown() override { LocalMailer::setMailProgram(savedMailer.c_str()); }
    MasterParams baseParams() override {
        // Each value can be recognised in the mails: the two names end the argument list, 2 is
        // less than the three lines of the test logs, so a cut shows, and 3 appears in the restart
        // mail.
        MasterParams p = MasterFixture::baseParams();
        p.admins = {"root", "ops"};
        p.obituaryLines = 2;
        p.restartsPerHour = 3;
        return p;
    }
    std::string mailbox, savedMailer;
};

} // namespace

TEST(MasterCommands, TheTwentyFiveRows) {
    int n = 0;
    const MasterCommandRow* rows = masterCommands(&n);
    ASSERT_EQ(n, 25);
    // The order is compared row by row, so moving a row fails the test just as changing a code
    // does.
    const int order[] = {36,  103, 102, 68,  67,  69, 66, 70,  194, 193, 195, 192, 196,
                         198, 189, 199, 197, 200, 71, 15, 121, 94,  13,  79,  224};
    // A set drops duplicates, so 25 entries at the end show that no two rows share a name.
    std::set<std::string> names;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(rows[i].code, order[i]) << i;
        ASSERT_NE(rows[i].driver, nullptr) << rows[i].code;
        names.insert(rows[i].name);
    }
    EXPECT_EQ(names.size(), 25u);
    CommandTable table;
    EXPECT_EQ(fillMasterCommandTable(table), 25);
    EXPECT_EQ(table.count(), 25);
    // The filled table is looked up by code and not by position: code 66 stands at index 6 of the
    // rows.
    ASSERT_NE(table.get(66), nullptr);
    EXPECT_STREQ(table.get(66)->name, "CMtimeout");
    EXPECT_STREQ(table.get(79)->name, "RawCfgCmd");
    EXPECT_STREQ(table.get(224)->name, "DeregisterHostCmd");
    EXPECT_EQ(table.get(14), nullptr); // not a code the master serves
}

TEST_F(MasterTest, TailLinesReadInProcess) {
    std::string log = dir + "/log";
    std::ofstream(log) << "one\ntwo\nthree\nfour\n";
    // The file has four lines, so asking for exactly 4 and for 9 both give the whole file, and
    // asking for 0 succeeds with an empty list. Each line keeps its newline.
    struct Case {
        int lines;
        std::vector<std::string> want;
    } cases[] = {{2, {"three\n", "four\n"}},
                 {4, {"one\n", "two\n", "three\n", "four\n"}},
                 {9, {"one\n", "two\n", "three\n", "four\n"}},
                 {0, {}}};
    for (const Case& c : cases) {
        std::vector<std::string> got;
        EXPECT_TRUE(masterTailLines(log, c.lines, &got));
        EXPECT_EQ(got, c.want) << c.lines;
    }
    // A last line without its end, and a file longer than one read.
    std::ofstream(log) << std::string(20000, 'x') << "\nlast";
    std::vector<std::string> got;
    EXPECT_TRUE(masterTailLines(log, 1, &got));
    // The file ends in "last" without a newline; the reader adds one, so callers can join the
    // lines as they are.
    EXPECT_EQ(got, std::vector<std::string>{"last\n"});
    // The list still holds the line from the call before, so a size of 2 also shows that the call
    // replaces the contents instead of adding to them.
    EXPECT_TRUE(masterTailLines(log, 2, &got));
    ASSERT_EQ(got.size(), 2u);
    // 20000 x's and their newline: a long line comes back in one piece.
    EXPECT_EQ(got[0].size(), 20001u);
    // Only so much of a huge file is looked at; never more lines than asked.
    EXPECT_TRUE(masterTailLines(log, 5, &got, 100));
    // The last 100 bytes of this file are 95 x's, a newline and "last", so just one whole line
    // lies within them.
    EXPECT_LE(got.size(), 1u);
    EXPECT_FALSE(masterTailLines(dir + "/missing", 3, &got));
    EXPECT_FALSE(masterTailLines(dir, 3, &got)); // a directory is no log
}

TEST(MasterEnvironment, PathMatchIsExact) {
    // Writable arrays are used because the function takes a list of char pointers ended by a null,
    // as environ is, and string literals do not convert to that.
    char a[] = "HOME=/root", b[] = "PATHEXT=.x", c[] = "PATH=/opt/bin", d[] = "MYPATH=/y";
    char* withPath[] = {a, b, c, nullptr};
    EXPECT_EQ(masterEnvironment(withPath), (std::vector<std::string>{"HOME=/root", "PATHEXT=.x", "PATH=/opt/bin"}));
    // Names that only begin with PATH do not count as a PATH.
    char* noPath[] = {a, b, d, nullptr};
    // PATHEXT would fool a match on the beginning of the name and MYPATH a search inside it. With
    // neither counted, the default is added at the end and the other entries keep their order.
    EXPECT_EQ(masterEnvironment(noPath),
              (std::vector<std::string>{"HOME=/root", "PATHEXT=.x", "MYPATH=/y", Master::DefaultPath}));
    char* empty[] = {nullptr};
    EXPECT_EQ(masterEnvironment(empty), std::vector<std::string>{Master::DefaultPath});
}

TEST_F(MasterTest, TalvorcRunsOnlyWhenRootOwnsItAlone) {
    std::string rc = dir + "/.tqrc";
    EXPECT_EQ(masterTalvorcRefusal(rc), ""); // none: nothing to refuse, nothing runs
    std::ofstream(rc) << "true\n";
    // The check of the missing file stands above this skip, so it runs for every user; what
    // follows needs chown.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
    ASSERT_EQ(chown(rc.c_str(), 0, 0), 0);
    // The write bits of group and others decide: 0775 sets the group's, 0757 the others', 0666
    // both, while 0755 and 0700 leave writing to the owner.
    struct Case {
        mode_t mode;
        bool refused;
    } cases[] = {{0755, false}, {0700, false}, {0775, true}, {0757, true}, {0666, true}};
    for (const Case& c : cases) {
        chmod(rc.c_str(), c.mode);
        EXPECT_EQ(!masterTalvorcRefusal(rc).empty(), c.refused) << std::oct << c.mode;
    }
    // The loop ended with mode 0666. Going back to 0755 leaves the owner as the one ground for
    // refusal.
    chmod(rc.c_str(), 0755);
    ASSERT_EQ(chown(rc.c_str(), 65534, 65534), 0);
    EXPECT_EQ(masterTalvorcRefusal(rc), "it is not owned by root");
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(rc.c_str(), link.c_str()), 0);
    // Following the link would reach the file owned by 65534 and give the owner as the reason, so
    // this text shows that the link itself is judged.
    EXPECT_EQ(masterTalvorcRefusal(link), "it is not a regular file");
}

// The ".tqrc" that runs is the one that was checked: the file is opened
// once, without following a link and without waiting on a FIFO, and what
// the descriptor reads stays that file when another is put under the name.
TEST_F(MasterTest, TalvorcIsOpenedOnceAndCheckedThroughTheDescriptor) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
    const std::string rc = dir + "/.tqrc", good = dir + "/good", evil = dir + "/evil";
    std::ofstream(good) << "echo good\n";
    std::ofstream(evil) << "echo evil\n";
    ASSERT_EQ(chmod(good.c_str(), 0755), 0);
    ASSERT_EQ(chmod(evil.c_str(), 0755), 0);
    struct Case {
        const char* what;
        // Puts the case's file under the name and answers 0 on success, as the system calls do, so
        // a failed setup is not taken for a refusal.
        std::function<int()> plant;
        std::string why;
    } cases[] = {
        {"none", [] { return 0; }, ""},
        {"a link to a root file", [&] { return symlink(good.c_str(), rc.c_str()); }, "it is not a regular file"},
        {"a FIFO", [&] { return mkfifo(rc.c_str(), 0644); }, "it is not a regular file"},
        {"a user's file",
         [&] {
             // The temporary stream is closed at the end of this statement, so the text is in the
             // file before its owner changes.
             std::ofstream(rc) << "echo user\n";
             return chown(rc.c_str(), 65534, 65534);
         },
         "it is not owned by root"},
        {"a root file others may write",
         [&] {
             std::ofstream(rc) << "echo x\n";
             return chmod(rc.c_str(), 0757);
         },
         "its group or other users may write it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A leftover from the case before would spoil the next: symlink and mkfifo fail on an
        // existing name, and an ofstream would write through a link into "good" or wait on a FIFO
        // for a reader.
        unlink(rc.c_str());
        ASSERT_EQ(c.plant(), 0);
        // The marker must be overwritten even when there is no file: that case also answers -1,
        // and only the empty reason tells it from a refusal.
        std::string why = "unset";
        EXPECT_EQ(masterOpenTalvorc(rc, &why), -1);
        EXPECT_EQ(why, c.why);
    }
    // A root file of its own opens; swapping another in under the name
    // changes nothing for the descriptor.
    unlink(rc.c_str());
    // A hard link is a second name for the same regular file, so it passes where the symbolic link
    // was refused, and the file lives on as "good" after the rename below.
    ASSERT_EQ(link(good.c_str(), rc.c_str()), 0);
    std::string why;
    int fd = masterOpenTalvorc(rc, &why);
    ASSERT_GE(fd, 0) << why;
    // Without this flag a program executed while the file is open would inherit the descriptor.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(rename(evil.c_str(), rc.c_str()), 0);
    char buf[64] = {0};
    // Both scripts are 10 bytes long, so the length cannot tell them apart; the comparison of the
    // text does. The byte left over in the zeroed buffer ends the string.
    EXPECT_EQ(read(fd, buf, sizeof buf - 1), 10);
    EXPECT_STREQ(buf, "echo good\n");
    close(fd);
}

// A ".tqrc" runs from the descriptor that was checked, with /dev/null as
// its standard input; a refused one never runs.
TEST_F(MasterTest, TalvorcRunsFromTheCheckedDescriptor) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
    const std::string rc = dir + "/.tqrc", mark = dir + "/ran", good = dir + "/script";
    // cat copies standard input into the mark: from /dev/null it gets nothing and the mark reads
    // "ran ", while other input would show up after it.
    std::ofstream(good) << "echo \"ran $(cat)\" >" << mark << "\n";
    ASSERT_EQ(chmod(good.c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::function<int()> plant;
        bool runs;
    } cases[] = {
        {"a root file of its own", [&] { return link(good.c_str(), rc.c_str()); }, true},
        {"a link to it", [&] { return symlink(good.c_str(), rc.c_str()); }, false},
        {"a copy others may write",
         [&] {
             std::ifstream in(good);
             // The copy has the same text and the same owner as the script that runs, so its mode
             // alone must stop it.
             std::ofstream(rc) << in.rdbuf();
             return chmod(rc.c_str(), 0777);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(rc.c_str());
        // The first case leaves a mark; if it stayed, the refused cases would look as if they had
        // run.
        unlink(mark.c_str());
        ASSERT_EQ(c.plant(), 0);
        const int status = masterRunTalvorc(rc, 20000);
        std::string text;
        // Reading from a missing file leaves the text empty, which stands for "did not run".
        std::getline(std::ifstream(mark), text);
        EXPECT_EQ(text, c.runs ? "ran " : "");
        if (c.runs) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
}

TEST_F(MasterTest, Obituaries) {
    std::string log = dir + "/SchedLog";
    // The "%s %n" must reach the mail unchanged: log text used as a format would be altered or
    // crash.
    std::ofstream(log) << "schedd line 1\nschedd line 2 %s %n\nschedd line 3\n";
    // The status is a raw wait status: the exit code sits in the second byte, so 3 << 8 is exit
    // status 3, and a bare signal number such as SIGSEGV, 11, means death by that signal.
    struct Case {
        int status;
        std::string logPath;
        std::vector<std::string> want;
        std::vector<std::string> unwanted;
    } cases[] = {
        {3 << 8,
         log,
         {"argv: -oi -- root ops", "Subject: Talvoren Problem", "\"Talvo_schedd (configured as /bin/sd)\" on \"",
          "exited with status 3.", "***** The last 2 lines of the \"Talvo_schedd\" logfile follow: *****",
          "schedd line 2 %s %n\nschedd line 3\n",
          "***** End of the last 2 lines of the \"Talvo_schedd\" logfile *****"},
         {"schedd line 1"}},
        {SIGSEGV, log, {"died due to signal 11"}, {"exited with status"}},
        {1 << 8, dir + "/nolog", {"Can't open " + dir + "/nolog"}, {}},
    };
    for (const Case& c : cases) {
        unlink(mailbox.c_str());
        Master m(1);
        m.setParams(baseParams());
        m.obituary(c.status, "Talvo_schedd", "/bin/sd", c.logPath);
        // The mailbox is read at once, so the test relies on the mail program having finished when
        // obituary returns.
        std::string mail = readFile(mailbox);
        for (const std::string& w : c.want) EXPECT_NE(mail.find(w), std::string::npos) << w << "\n" << mail;
        for (const std::string& u : c.unwanted) EXPECT_EQ(mail.find(u), std::string::npos) << u << "\n" << mail;
    }
    // No temporary copy of the log is made.
    std::ifstream tmp(log + ".temp");
    EXPECT_FALSE(tmp.good());

    // Switched off: no obituary.  Nobody to tell: no mail of any kind.
    {
        // A missing mailbox reads as empty text, so removing it here makes the later comparison
        // with "" prove that no mail came.
        unlink(mailbox.c_str());
        Master m(1);
        MasterParams p = baseParams();
        p.publishObituaries = 0;
        m.setParams(p);
        m.obituary(3 << 8, "Talvo_schedd", "/bin/sd", log);
        EXPECT_EQ(readFile(mailbox), "");
    }
    {
        Master m(1);
        MasterParams p = baseParams();
        p.admins.clear();
        m.setParams(p);
        // The mailbox is still absent from the block before, so one read after the three calls
        // covers all of them.
        m.obituary(3 << 8, "Talvo_schedd", "/bin/sd", log);
        m.mail_exceeded_restarts_per_hour("Talvo_schedd");
        m.mail_to_admin("Talvoren Problem\n", "text", 0);
        EXPECT_EQ(readFile(mailbox), "");
    }
}

TEST_F(MasterTest, AdministratorMails) {
    Master m(1);
    m.setParams(baseParams());
    // This is the path baseParams gives as the master's own log, from which the tail in the last
    // mail is taken.
    std::ofstream(dir + "/MasterLog") << "log line 1\nlog line 2\nlog line 3\n";
    m.mail_exceeded_restarts_per_hour("Talvo_kbdd");
    std::string mail = readFile(mailbox);
    EXPECT_NE(mail.find("HELP!\n\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("has exceeded 3 restarts/hour for [Talvo_kbdd]"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Talvoren will be terminated.\n"), std::string::npos) << mail;

    unlink(mailbox.c_str());
    // The percent sign must arrive as written, and a line count of 0 leaves out the whole log
    // section, heading included.
    m.mail_to_admin("Talvoren Problem\n", "body with 100% text", 0);
    mail = readFile(mailbox);
    EXPECT_NE(mail.find("body with 100% text\n\n"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("logfile follow"), std::string::npos) << mail;

    unlink(mailbox.c_str());
    m.mail_to_admin("Talvoren Problem\n", "with the log", 2);
    mail = readFile(mailbox);
    EXPECT_NE(mail.find("log line 2\nlog line 3\n"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("log line 1"), std::string::npos) << mail;
    EXPECT_NE(mail.find("End of the last 2 lines of the \"" + dir + "/MasterLog\"  *****"), std::string::npos) << mail;
}

TEST_F(MasterTest, DaemonTableFollowsTheConfiguration) {
    Master m(1);
    MasterParams p = baseParams();
    p.scheddRunsHere = true;
    // A SIGHUP tells a daemon that stays to reread its configuration.
    const std::string ready = dir + "/schedd.ready";
    // The stub ignores SIGHUP before it creates the ready file, and exec keeps an ignored signal
    // ignored. Waiting for that file below keeps the later SIGHUP from killing a shell that has
    // not reached its trap.
    p.daemons[TQ_DAEMON_SCHEDD] = {stub("schedd", "trap '' HUP\n: >'" + ready + "'\nexec sleep 30"), dir + "/SchedLog",
                                   ""};
    p.kbddRunsHere = true;
    p.daemons[TQ_DAEMON_KBDD] = {stub("kbdd", "exec sleep 30"), dir + "/KbdLog", ""};
    m.setParams(p);
    std::vector<int> v;
    m.runnableDaemons(v);
    EXPECT_EQ(v, (std::vector<int>{0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(m.moveDaemons(), 1);
    // Both pointers are used after their slots have been emptied, and the test releases one
    // reference on each as its last step.
    DaemonProcess* schedd = m.daemonIn(TQ_DAEMON_SCHEDD);
    DaemonProcess* kbdd = m.daemonIn(TQ_DAEMON_KBDD);
    ASSERT_NE(schedd, nullptr);
    ASSERT_NE(kbdd, nullptr);
    EXPECT_EQ(m.daemonIn(TQ_DAEMON_STARTD), nullptr);
    ASSERT_TRUE(eventually([&] { return access(ready.c_str(), F_OK) == 0 && kbdd->running(); }));

    // The keyboard daemon is configured away: it is stopped, and moveDaemons
    // returns only once it has ended.
    p.kbddRunsHere = false;
    m.setParams(p);
    EXPECT_EQ(m.moveDaemons(), 1);
    EXPECT_EQ(m.daemonIn(TQ_DAEMON_KBDD), nullptr);
    // It was reaped before moveDaemons returned (its end event is posted);
    // the end event wakes the master while the process record still runs
    // its end hook, so the record counts as ended a moment later.
    EXPECT_EQ(kbdd->waitEnd(0), 1);
    EXPECT_TRUE(eventually([&] { return kbdd->ended(); }));
    EXPECT_TRUE(schedd->running());

    // A restart count lowered by the timer's action.
    m.decrementRestartCounts();
    // The count must come out at exactly 0, so lowering it may not go on to -1.
    EXPECT_EQ(schedd->restarts(), 0);

    m.terminateDaemons();
    // terminateDaemons also empties the slot before it returns; the record's own end may again
    // follow a moment later, hence the bounded wait.
    EXPECT_EQ(m.daemonIn(TQ_DAEMON_SCHEDD), nullptr);
    EXPECT_EQ(schedd->waitEnd(0), 1);
    EXPECT_TRUE(eventually([&] { return schedd->ended(); }));
    schedd->rel_ref("test");
    kbdd->rel_ref("test");
}

TEST_F(MasterTest, InvalidDaemonConfigurationIsFoundBeforeStart) {
    Master m(1);
    MasterParams p = baseParams();
    p.scheddRunsHere = true;
    p.daemons[TQ_DAEMON_SCHEDD] = {dir + "/no-such-schedd", dir + "/SchedLog", ""};
    m.setParams(p);
    std::vector<int> v;
    EXPECT_EQ(m.validateRunnableDaemons(v), -1);
    // Only the path changes, to an executable script, so the different answer comes from the
    // program file. moveDaemons is not called here, so the check needs no start.
    p.daemons[TQ_DAEMON_SCHEDD].path = stub("schedd", "exit 0");
    m.setParams(p);
    EXPECT_EQ(m.validateRunnableDaemons(v), 1);
}

TEST_F(MasterTest, RestartTimerPeriodFollowsTheBudget) {
    Master m(1);
    MasterParams p = baseParams();
    p.restartPeriodMs = masterRestartPeriodMs(masterRestartBudget(7));
    m.setParams(p);
    // An hour is 3600000 ms; divided by 7 that is 514285.7, and the fraction is dropped.
    EXPECT_EQ(m.restartTimerInterval(), 514285);
    p.restartPeriodMs = masterRestartPeriodMs(masterRestartBudget(-2));
    m.setParams(p);
    // A negative setting must still end in a positive timer period.
    EXPECT_EQ(m.restartTimerInterval(), 32767);
}
