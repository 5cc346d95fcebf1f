// Installation exits: they run as the administrative user (never as root),
// every argument arrives unchanged as one argument, standard input is fed
// and both outputs are collected under the time limit, and an end by a
// signal or at the limit is a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "schedd/support/TalvoProcess.h"

namespace {

class TalvoProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/schedd-exit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755); // the exit runs as another user
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        std::ofstream f(path);
        f << "#!/bin/sh\n" << body;
        f.close();
        chmod(path.c_str(), 0755);
        return path;
    }
    static bool root() { return geteuid() == 0; }
    AdminExit::Request request(const std::string& path, std::vector<std::string> args = {}) {
        AdminExit::Request r;
        r.path = path;
        r.argv.push_back(path);
        for (auto& a : args) r.argv.push_back(a);
        r.user = "nobody";
        r.timeoutMs = 20000;
        return r;
    }
    std::string dir_;
};

// Each argument reaches the exit as it was given, one argument each, both
// through the shell and by a direct exec.
TEST_F(TalvoProcessTest, EveryArgumentArrivesUnchangedAsOneArgument) {
    if (!root()) GTEST_SKIP() << "taking the administrative user's ids needs root";
    const std::vector<std::string> hostile = {"two words", "it's", "a;b",       "'", "''", "$(id -u)", "`id`",
                                              "x\"y",      "a\\b", "line\none", "",  "*",  "-c",       "&& true"};
    // The exit prints its argument count and each argument between markers.
    const std::string prog = script("args", "printf '%d\\n' $#\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done\n");
    std::string expect = std::to_string(hostile.size()) + "\n";
    for (auto& a : hostile) expect += "<" + a + ">";
    for (bool shell : {true, false}) {
        AdminExit::Request r = request(prog, hostile);
        r.throughShell = shell;
        AdminExit::Result res = AdminExit::run(r);
        ASSERT_EQ(res.start, 0) << shell;
        EXPECT_TRUE(res.succeeded()) << shell << " " << res.err;
        EXPECT_EQ(res.out, expect) << (shell ? "through the shell" : "direct");
    }
    // The path itself is one word too: a blank in it is no second word.
    const std::string spaced = script("with blank", "echo ran\n");
    AdminExit::Result res = AdminExit::run(request(spaced));
    EXPECT_EQ(res.out, "ran\n");
}

TEST_F(TalvoProcessTest, TheQuotedLineIsOneShellWordPerArgument) {
    struct Case {
        const char* text;
        const char* word;
    } cases[] = {{"plain", "'plain'"}, {"", "''"}, {"it's", "'it'\\''s'"}, {"a b;c", "'a b;c'"}, {"'", "''\\'''"}};
    for (auto& c : cases) EXPECT_EQ(QelmorTalvoProcess::quoteWord(c.text), c.word) << c.text;
    char p0[] = "mapper", p1[] = "al ice", p2[] = "c;d";
    char* argv[] = {p0, p1, p2, nullptr};
    EXPECT_EQ(QelmorTalvoProcess::commandLine("/x/map per", argv), "exec '/x/map per' 'al ice' 'c;d'");
}

TEST_F(TalvoProcessTest, RunsAsTheAdministrativeUserWithItsGroup) {
    if (!root()) GTEST_SKIP() << "taking the administrative user's ids needs root";
    const std::string prog = script("who", "echo \"$(id -ru) $(id -u) $(id -rg) $(id -g)\"\n");
    AdminExit::Result res = AdminExit::run(request(prog));
    ASSERT_EQ(res.start, 0);
    EXPECT_EQ(res.out, "65534 65534 65534 65534\n");
}

// Root, a user without an entry (the default administrative user of a
// machine that has none): the program never starts.
TEST_F(TalvoProcessTest, NoProgramStartsAsRootOrWithoutTheUser) {
    if (!root()) GTEST_SKIP() << "the identity switch is only tried as root";
    const std::string marker = dir_ + "/ran";
    const std::string prog = script("never", "touch '" + marker + "'\n");
    for (const char* user : {"root", "no-such-admin-user"}) {
        AdminExit::Request r = request(prog);
        r.user = user;
        AdminExit::Result res = AdminExit::run(r);
        EXPECT_LT(res.start, 0) << user;
        EXPECT_EQ(res.failure, 1) << user;
        EXPECT_FALSE(res.succeeded()) << user;
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "an exit ran";
}

TEST_F(TalvoProcessTest, StandardInputIsFedWhileBothOutputsAreCollected) {
    if (!root()) GTEST_SKIP() << "taking the administrative user's ids needs root";
    // More than a pipe holds in each direction at once: the runner must
    // write and read together.
    std::string input;
    for (int i = 0; i < 20000; ++i) input += "line " + std::to_string(i) + "\n";
    const std::string prog =
        script("echo", "while IFS= read -r l; do printf '%s\\n' \"$l\"; printf '%s\\n' \"$l\" >&2; done\n");
    AdminExit::Request r = request(prog);
    r.input = input;
    AdminExit::Result res = AdminExit::run(r);
    ASSERT_EQ(res.start, 0);
    EXPECT_TRUE(res.succeeded());
    EXPECT_TRUE(res.out == input) << res.out.size() << " bytes of " << input.size();
    EXPECT_TRUE(res.err == input) << res.err.substr(0, 200);
    // The limit keeps the first bytes; the rest is read and dropped.
    r.limit = 100;
    res = AdminExit::run(r);
    EXPECT_TRUE(res.succeeded());
    EXPECT_EQ(res.out, input.substr(0, 100));
}

TEST_F(TalvoProcessTest, AnExitThatReadsNothingDoesNotHurtTheCaller) {
    if (!root()) GTEST_SKIP() << "taking the administrative user's ids needs root";
    AdminExit::Request r = request(script("deaf", "exit 0\n"));
    r.input = std::string(1 << 20, 'x');
    AdminExit::Result res = AdminExit::run(r);
    ASSERT_EQ(res.start, 0);
    EXPECT_TRUE(res.succeeded());
}

TEST_F(TalvoProcessTest, HowTheExitEndedIsGivenBack) {
    if (!root()) GTEST_SKIP() << "taking the administrative user's ids needs root";
    struct Case {
        const char* name;
        const char* body;
        int code;
        int sig;
        bool ok;
    } cases[] = {
        {"zero", "exit 0\n", 0, 0, true},
        {"three", "echo oops >&2\nexit 3\n", 3, 0, false},
        {"killed", "kill -9 $$\n", -1, 9, false},
        {"terminated", "kill -15 $$\n", -1, 15, false},
    };
    for (auto& c : cases) {
        AdminExit::Result res = AdminExit::run(request(script(c.name, c.body)));
        ASSERT_EQ(res.start, 0) << c.name;
        EXPECT_EQ(res.exitCode(), c.code) << c.name;
        EXPECT_EQ(res.termSig(), c.sig) << c.name;
        EXPECT_EQ(res.signaled(), c.sig != 0) << c.name;
        EXPECT_EQ(res.succeeded(), c.ok) << c.name;
    }
    // A program that is not there: the shell's 127, a failure.
    AdminExit::Result res = AdminExit::run(request(dir_ + "/missing"));
    EXPECT_FALSE(res.succeeded());
    EXPECT_EQ(res.exitCode(), 127);
}

TEST_F(TalvoProcessTest, AnExitPastItsLimitIsKilled) {
    if (!root()) GTEST_SKIP() << "taking the administrative user's ids needs root";
    AdminExit::Request r = request(script("hang", "exec sleep 60\n"));
    r.timeoutMs = 300;
    const auto t0 = std::chrono::steady_clock::now();
    AdminExit::Result res = AdminExit::run(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    ASSERT_EQ(res.start, 0);
    EXPECT_TRUE(res.timedOut);
    EXPECT_TRUE(res.signaled());
    EXPECT_FALSE(res.succeeded());
}

} // namespace
