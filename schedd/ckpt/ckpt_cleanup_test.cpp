// The checkpoint file list's cleanup pass: the program it runs (from the
// configured text's first "/", as the administrative user, with the
// snapshot and the interval), what it logs, and that no line of the list
// is lost: not while the program runs, not when it cannot start, not when
// the list cannot be written back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "schedd/ckpt/CkptCleanup.h"
#include "tqrapi/log/dprintf.h"

namespace {

class CkptCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/schedd-ckptclean-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The program runs as nobody and may touch the spool in some cases.
        chmod(dir_.c_str(), 0777);
        list_ = dir_ + "/ckpt_file_list";
        dprintf_set_sink([this](uint64_t, const char* text) {
            std::lock_guard<std::mutex> g(logLock_);
            log_.emplace_back(text);
        });
    }
    void TearDown() override {
        dprintf_set_sink({});
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    int logged(const std::string& needle) {
        std::lock_guard<std::mutex> g(logLock_);
        int n = 0;
        for (auto& l : log_) n += l.find(needle) != std::string::npos;
        return n;
    }
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        std::ofstream f(path);
        f << "#!/bin/sh\n" << body;
        f.close();
        chmod(path.c_str(), 0755);
        return path;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream f(path);
        f << text;
    }
    CkptCleanup::Settings settings(const std::string& program) {
        CkptCleanup::Settings s;
        s.spool = dir_;
        s.program = program;
        s.interval = 300;
        s.listLock = &lock_;
        s.user = "nobody";
        s.timeoutMs = 20000;
        return s;
    }
    // Files of the spool other than the list and the test's own.
    int snapshots() {
        return std::system(("test -z \"$(ls '" + dir_ + "' | grep '^ckpt_file_list_')\"").c_str()) == 0 ? 0 : 1;
    }
    static bool root() { return geteuid() == 0; }

    std::string dir_, list_;
    std::mutex lock_;
    std::mutex logLock_;
    std::vector<std::string> log_;
};

TEST_F(CkptCleanupTest, TheProgramGetsTheSnapshotAndTheIntervalAsTheAdministrativeUser) {
    if (!root()) GTEST_SKIP() << "the program runs as another user";
    write(list_, "/ckpt/a\n/ckpt/b\n/ckpt/c\n");
    const std::string rec = dir_ + "/rec";
    // Cleans /ckpt/b: the snapshot keeps the other two.
    const std::string prog =
        script("clean", "echo \"$(id -u) $# $2 $(basename \"$1\")\" > '" + rec + "'\ngrep -v /ckpt/b \"$1\" > '" +
                            dir_ + "/tmp'\ncat '" + dir_ + "/tmp' > \"$1\"\n");
    // The program is the text from its first "/" on.
    EXPECT_EQ(CkptCleanup::pass(settings("relative" + prog)), 0);
    const std::string who = read(rec);
    EXPECT_EQ(who.substr(0, 12), "65534 2 300 ");
    EXPECT_EQ(who.substr(12, 15), "ckpt_file_list_") << who;
    EXPECT_EQ(read(list_), "/ckpt/a\n/ckpt/c\n");
    EXPECT_EQ(snapshots(), 0);
    EXPECT_EQ(logged("CkptFileCleanup: Invoked checkpoint cleanup program " + prog + "."), 1);
    EXPECT_EQ(logged("completed, termsig = 0, coredump = 0, retcode = 0"), 1);
}

TEST_F(CkptCleanupTest, NoListOrNoProgramRunsNothingAndLeavesNoSnapshot) {
    const std::string marker = dir_ + "/ran";
    const std::string prog = script("never", "touch '" + marker + "'\n");
    EXPECT_EQ(CkptCleanup::pass(settings(prog)), 1);
    EXPECT_EQ(logged("CkptFileCleanup: cannot rename " + list_ + " to " + list_ + "_"), 1);
    EXPECT_EQ(logged("errno = 2 ["), 1);
    // A text without "/" ends the pass without a word.
    write(list_, "/ckpt/a\n");
    EXPECT_EQ(CkptCleanup::pass(settings("no-slash-here")), 1);
    EXPECT_EQ(read(list_), "/ckpt/a\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(snapshots(), 0);
}

TEST_F(CkptCleanupTest, HowTheProgramEndedIsLoggedAndTheSnapshotComesBack) {
    if (!root()) GTEST_SKIP() << "the program runs as another user";
    struct Case {
        const char* name;
        const char* body;
        const char* end;
    } cases[] = {
        {"three", "echo first line >&2\necho second line >&2\nexit 3\n", "termsig = 0, coredump = 0, retcode = 3"},
        {"killed", "kill -9 $$\n", "termsig = 9, coredump = 0, retcode = 0"},
    };
    for (auto& c : cases) {
        write(list_, "/ckpt/a\n/ckpt/b\n");
        EXPECT_EQ(CkptCleanup::pass(settings(script(c.name, c.body))), 0) << c.name;
        EXPECT_EQ(logged(c.end), 1) << c.name;
        EXPECT_EQ(read(list_), "/ckpt/a\n/ckpt/b\n") << c.name;
        EXPECT_EQ(snapshots(), 0) << c.name;
    }
    EXPECT_EQ(logged("Output from checkpoint cleanup program:"), 1);
    EXPECT_EQ(logged("\tfirst line\nsecond line\n"), 1);
}

TEST_F(CkptCleanupTest, StandardErrorIsLoggedInBlocksOfAtMost132Bytes) {
    if (!root()) GTEST_SKIP() << "the program runs as another user";
    write(list_, "/ckpt/a\n");
    EXPECT_EQ(CkptCleanup::pass(settings(script("noisy", "head -c 300 /dev/zero | tr '\\0' x >&2\n"))), 0);
    EXPECT_EQ(logged("\t" + std::string(132, 'x')), 2);
    EXPECT_EQ(logged("\t" + std::string(36, 'x')), 3);
    EXPECT_EQ(logged(std::string(133, 'x')), 0);
}

TEST_F(CkptCleanupTest, ALineRecordedWhileTheProgramRunsIsKept) {
    if (!root()) GTEST_SKIP() << "the program runs as another user";
    write(list_, "/ckpt/a\n/ckpt/b\n");
    // The step end records a directory while the program runs (the list is
    // made anew); the program cleans /ckpt/a.
    const std::string prog = script("busy", "echo /ckpt/new >> '" + list_ + "'\ngrep -v /ckpt/a \"$1\" > '" + dir_ +
                                                "/tmp'\ncat '" + dir_ + "/tmp' > \"$1\"\n");
    EXPECT_EQ(CkptCleanup::pass(settings(prog)), 0);
    EXPECT_EQ(read(list_), "/ckpt/new\n/ckpt/b\n");
}

TEST_F(CkptCleanupTest, AProgramThatCannotStartKeepsEveryLine) {
    write(list_, "/ckpt/a\n/ckpt/b\n");
    CkptCleanup::Settings s = settings(dir_ + "/missing");
    EXPECT_EQ(CkptCleanup::pass(s), -1);
    EXPECT_EQ(logged("CkptFileCleanup: Error starting checkpoint cleanup program " + dir_ + "/missing, errno="), 1);
    EXPECT_EQ(read(list_), "/ckpt/a\n/ckpt/b\n");
    // An administrative user without an entry: the program never starts.
    s = settings(script("never", "exit 0\n"));
    s.user = "no-such-admin-user";
    EXPECT_EQ(CkptCleanup::pass(s), -1);
    EXPECT_EQ(read(list_), "/ckpt/a\n/ckpt/b\n");
    EXPECT_EQ(snapshots(), 0);
}

// The list cannot be written back (here a directory took its name): the
// snapshot stays and the next pass takes its lines back.
TEST_F(CkptCleanupTest, ASnapshotIsKeptUntilItWasCopiedBack) {
    if (!root()) GTEST_SKIP() << "the program runs as another user";
    write(list_, "/ckpt/a\n/ckpt/b\n");
    EXPECT_EQ(CkptCleanup::pass(settings(script("block", "mkdir '" + list_ + "'\n"))), 0);
    EXPECT_EQ(snapshots(), 1);
    EXPECT_EQ(logged("its lines are taken back at the next pass"), 1);
    ASSERT_EQ(rmdir(list_.c_str()), 0);
    write(list_, "/ckpt/c\n");
    EXPECT_EQ(CkptCleanup::pass(settings(script("keep", "exit 0\n"))), 0);
    EXPECT_EQ(read(list_), "/ckpt/c\n/ckpt/a\n/ckpt/b\n");
    EXPECT_EQ(snapshots(), 0);
}

TEST_F(CkptCleanupTest, CopyListAppendsAllOrNothingAndNeverThroughALink) {
    const std::string src = dir_ + "/src";
    write(src, "/ckpt/x\n");
    write(list_, "/ckpt/a\n");
    EXPECT_TRUE(CkptCleanup::copyList(list_, src, lock_));
    EXPECT_EQ(read(list_), "/ckpt/a\n/ckpt/x\n");
    const std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(src.c_str(), link.c_str()), 0);
    EXPECT_FALSE(CkptCleanup::copyList(list_, link, lock_));
    const std::string dlink = dir_ + "/dlink";
    ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), dlink.c_str()), 0);
    EXPECT_FALSE(CkptCleanup::copyList(dlink, src, lock_));
    EXPECT_NE(access((dir_ + "/elsewhere").c_str(), F_OK), 0);
    EXPECT_EQ(read(list_), "/ckpt/a\n/ckpt/x\n");
}

} // namespace
