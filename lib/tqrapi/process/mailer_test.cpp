/*
 * Drives LocalMailer with shell scripts in place of the mail program, and RemoteMailer with a
 * delivery hook. The fixture's script writes its arguments and standard input to files in the
 * temporary directory, which the tests compare with the expected recipients and message, while a
 * log sink gathers what the mailer logs. Mail program, time-out, sink and hook are static settings
 * that outlive a test, so they are reset afterwards.
 */
#include "tqrapi/process/TqMailer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tq_build_info.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/test_tempdir.h"

namespace {

using tqtest::slurp;

// A recording script in place of the mail program: argv one per line into
// "argv", standard input into "stdin", exit code from its file name.
class MailerScript : public tqtest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // looked for here before dir_ is used.
        if (HasFatalFailure()) return;
        script_ = makeScript("record", 0);
        LocalMailer::setMailProgram(script_.c_str());
        dprintf_set_sink([this](uint64_t, const char* t) { logged_ += t; });
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        testing::internal::GetCapturedStderr();
        // The sink refers to this fixture, so it has to go before the object does.
        dprintf_set_sink(nullptr);
        LocalMailer::setMailProgram(nullptr);
        LocalMailer::setSendTimeout(0);
        TempDirTest::TearDown();
    }
    // The exit code is rc, whatever the name. The text in extra goes before the exit line and must
    // bring its own line end, as "sleep 30\n" does.
    std::string makeScript(const std::string& name, int rc, const std::string& extra = "") {
        std::string path = dir_ + "/" + name;
        std::ofstream f(path);
        f << "#!/bin/sh\n"
          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir_ << "/argv\n"
          << "cat > " << dir_ << "/stdin\n"
          << extra << "exit " << rc << "\n";
        f.close();
        chmod(path.c_str(), 0755);
        return path;
    }
    // The script's first command creates the argv file, even for an empty argument list, so the
    // file shows that a script was started. It stays there for the rest of the test.
    bool ran() { return access((dir_ + "/argv").c_str(), F_OK) == 0; }
    std::string script_, logged_;
};

TEST_F(MailerScript, ArgvAndMessageReachTheMailProgram) {
    LocalMailer m;
    // Blanks separate the recipients, and the trailing one yields no empty name. Each recipient
    // becomes an argument of its own after "--", and the To line joins them with a comma.
    m.initialize("root admin2@cm.example.org ", "", "Talvoren Problem");
    m.append_line("%s: 7261-434 There is an error.\n", "Talvo_master");
    // The string form is taken as it stands, so this %s survives; the char pointer form formats
    // its arguments.
    m.append_line(::string("100% literal %s\n"));
    m.append_line("\t%s", "no line end");
    EXPECT_EQ(m.send(), 0) << logged_;
    EXPECT_EQ(slurp(dir_ + "/argv"), "-oi\n--\nroot\nadmin2@cm.example.org\n");
    EXPECT_EQ(slurp(dir_ + "/stdin"),
              "To: root, admin2@cm.example.org\n"
              "Subject: Talvoren Problem\n"
              "\n"
              "Talvo_master: 7261-434 There is an error.\n"
              "100% literal %s\n"
              "\tno line end\n");
}

TEST_F(MailerScript, HostIsAddedToBareNames) {
    LocalMailer m;
    m.initialize("joe", "submit.example.org", "");
    m.append_line(::string("done\n"));
    EXPECT_EQ(m.send(), 0);
    EXPECT_EQ(slurp(dir_ + "/argv"), "-oi\n--\njoe@submit.example.org\n");
    EXPECT_EQ(slurp(dir_ + "/stdin"), "To: joe@submit.example.org\nSubject: \n\ndone\n");
}

TEST_F(MailerScript, RefusedRecipientsAndSubjectsAreLoggedAndDropped) {
    struct Case {
        const char* user;
        const char* host;
        const char* subject;
    } cases[] = {
        {"-oQ/tmp/x", "", "s"}, // an option in disguise
        {"joe;rm", "", "s"},
        {"joe@", "", "s"},
        {"@host", "", "s"},
        {"joe`id`", "", "s"},
        {"root joe$HOME", "", "s"}, // one bad name refuses the mail
        {"", "", "s"},              // nobody
        {"   ", "", "s"},
        {"joe", "", "Hello\nBcc: all@example.org"},
        {"joe", "", "Hello\r"},
    };
    for (const auto& c : cases) {
        LocalMailer m;
        m.initialize(c.user, c.host, c.subject);
        m.append_line(::string("body\n"));
        // Emptied for each case, so that the refusal of an earlier one cannot satisfy the check
        // below.
        logged_.clear();
        EXPECT_EQ(m.send(), -1) << c.user << "/" << c.host;
        // No case here may start the script, so one argv file left by any of them would show up
        // from then on.
        EXPECT_FALSE(ran()) << c.user;
        EXPECT_NE(logged_.find("refused"), std::string::npos) << c.user << ": " << logged_;
    }
    LocalMailer never;
    EXPECT_EQ(never.send(), -1); // not initialised
}

// A name may hold one @ at most and may not begin with a dash, though dashes inside are fine. The
// underscore passes in the user part (a_b-c) but not in the host part (a@b_c).
TEST(MailerAddress, ValidityTable) {
    struct Case {
        const char* a;
        bool ok;
    } cases[] = {
        {"root", true},  {"first.last+tag@mail-1.example.org", true},
        {"a_b-c", true}, {"-root", false},
        {"", false},     {"a@b@c", false},
        {"a b", false},  {"a@b_c", false},
        {"a\n", false},  {"\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalMailer::validAddress(c.a), c.ok) << c.a;
    EXPECT_FALSE(LocalMailer::validAddress(nullptr));
}

TEST_F(MailerScript, FailingOrMissingOrHangingProgramIsAFailure) {
    LocalMailer m;
    m.initialize("root", "", "s");
    LocalMailer::setMailProgram(makeScript("fails", 75).c_str());
    EXPECT_EQ(m.send(), -1);
    // Tells a nonzero exit from a program that could not be started. This works for the first send
    // only, since the file stays for the later ones.
    EXPECT_TRUE(ran()); // it ran and failed
    LocalMailer::setMailProgram((dir_ + "/missing").c_str());
    EXPECT_EQ(m.send(), -1);
    LocalMailer::setMailProgram(makeScript("hangs", 0, "sleep 30\n").c_str());
    LocalMailer::setSendTimeout(300);
    // The script takes its input and then sleeps for 30 seconds, so send() has to give up by the
    // time-out, and the log must say so.
    EXPECT_EQ(m.send(), -1);
    EXPECT_NE(logged_.find("stopped"), std::string::npos) << logged_;
}

TEST(MailerProgram, DefaultIsTheBuildSetting) {
    LocalMailer::setMailProgram(nullptr);
    EXPECT_STREQ(LocalMailer::mailProgram().c_str(), TQ_MAIL_PROGRAM);
}

TEST(RemoteMailer, DeliveryHookGetsTheMailOrItIsDropped) {
    RemoteMailer r;
    r.initialize("joe", "submit.other.org", "Job done");
    r.setCluster("other");
    r.append_line("%s\n", "line");
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.send(), -1); // no path yet
    testing::internal::GetCapturedStderr();
    std::vector<std::string> got;
    // The same mailer is sent a second time: the failed send has kept its line, which the hook now
    // receives. The hook's 0 becomes the answer of send().
    RemoteMailer::setDelivery(
        [&](const ::string& c, const ::string& u, const ::string& h, const ::string& s, const ::string& b) {
            got = {c.c_str(), u.c_str(), h.c_str(), s.c_str(), b.c_str()};
            return 0;
        });
    EXPECT_EQ(r.send(), 0);
    // The hook writes to the local vector got, so it is taken out before got goes away.
    RemoteMailer::setDelivery(nullptr);
    std::vector<std::string> want = {"other", "joe", "submit.other.org", "Job done", "line\n"};
    EXPECT_EQ(got, want);
}

} // namespace
