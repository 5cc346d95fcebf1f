#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "programs/tqcheckpriv/CheckPriv.h"

namespace fs = std::filesystem;

namespace {

// The injected open: fails with g_errno for the first g_failures calls,
// then opens for real.  The injected sleep only counts.
int g_opens = 0;
int g_sleeps = 0;
int g_failures = 0;
int g_errno = EIO;

int fakeOpen(const char* path, int flags, int mode) {
    if (g_opens++ < g_failures) {
        errno = g_errno;
        return -1;
    }
    return ::open(path, flags, mode);
}

void fakeSleep(unsigned seconds) {
    EXPECT_EQ(seconds, 1u);
    ++g_sleeps;
}

class CheckPrivTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tq_checkpriv_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/in") << "input\n";
        fs::create_directory(dir_ + "/adir");
        g_opens = g_sleeps = g_failures = 0;
        g_errno = EIO;
        checkpriv_set_open(fakeOpen);
        checkpriv_set_sleep(fakeSleep);
    }
    void TearDown() override {
        checkpriv_set_open(nullptr);
        checkpriv_set_sleep(nullptr);
        fs::remove_all(dir_);
    }
    // Runs the program on the words (after the program name); what it
    // printed on standard output and standard error in *out and *err.
    int run(std::vector<std::string> words, std::string* err = nullptr, std::string* out = nullptr) {
        words.insert(words.begin(), "tqcheckpriv");
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        const int argc = static_cast<int>(argv.size());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = checkpriv_main(argc, argv.data());
        const std::string e = testing::internal::GetCapturedStderr();
        const std::string o = testing::internal::GetCapturedStdout();
        if (err) *err = e;
        if (out) *out = o;
        return rc;
    }
    bool exists(const std::string& name) const { return fs::exists(dir_ + "/" + name); }

    std::string dir_;
};

TEST_F(CheckPrivTest, ExitStatusNamesTheFirstFileThatFails) {
    struct Case {
        const char* what;
        std::string in, out, err;
        int status;
        std::string named;     // the path the message names ("" none)
        const char* errorText; // part of the message
    };
    const std::string longName(5000, 'x');
    const std::vector<Case> cases = {
        {"all open, missing output and error created", "in", "out", "err", 0, "", ""},
        {"missing input", "nothere", "out", "err", 255, dir_ + "/nothere", "(2)"},
        {"input is fine, output in a missing directory", "in", "nodir/out", "err", 254, dir_ + "/nodir/out", "(2)"},
        {"error file is a directory", "in", "out", "adir", 253, dir_ + "/adir", "(21)"},
        {"input path too long", longName, "out", "err", 255, dir_ + "/" + longName, "(36)"},
        {"error path too long", "in", "out", longName, 253, dir_ + "/" + longName, "(36)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ + "/out");
        fs::remove(dir_ + "/err");
        std::string err;
        EXPECT_EQ(run({dir_, c.in, c.out, c.err}, &err), c.status);
        if (c.named.empty()) {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(exists("out"));
            EXPECT_TRUE(exists("err"));
            EXPECT_EQ(fs::file_size(dir_ + "/out"), 0u);
        } else {
            EXPECT_EQ(err.rfind(c.named + ": ", 0), 0u) << err.substr(0, 200);
            EXPECT_NE(err.find(c.errorText), std::string::npos) << err.substr(0, 200);
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        }
        if (c.status == 255) {
            // Nothing after the input is touched.
            EXPECT_FALSE(exists("out"));
            EXPECT_FALSE(exists("err"));
        }
    }
}

TEST_F(CheckPrivTest, AbsoluteNamesIgnoreTheDirectory) {
    std::string err;
    EXPECT_EQ(run({"/nonexistent/dir", dir_ + "/in", dir_ + "/o2", dir_ + "/e2"}, &err), 0) << err;
    EXPECT_TRUE(exists("o2"));
    EXPECT_TRUE(exists("e2"));
    // A relative name with a missing directory argument fails on that path.
    EXPECT_EQ(run({"/nonexistent/dir", "in", dir_ + "/o2", dir_ + "/e2"}, &err), 255);
    EXPECT_EQ(err.rfind("/nonexistent/dir/in: ", 0), 0u) << err;
}

TEST_F(CheckPrivTest, TransientErrorsAreRetriedOnceASecondUpToThirtyTimes) {
    struct Case {
        int errnum;
        int failures;
        int status;
        int opens;
        int sleeps;
    };
    const Case cases[] = {
        {EIO, 1000, 255, 30, 30}, // never recovers: 30 attempts, a pause after each
        {ETIMEDOUT, 1000, 255, 30, 30}, {EINTR, 1000, 255, 30, 30},
        {EIO, 2, 0, 2 + 3, 2},     // the third attempt of the input opens
        {EACCES, 1000, 255, 1, 0}, // any other error ends the attempts at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errnum);
        SCOPED_TRACE(c.failures);
        g_opens = g_sleeps = 0;
        g_errno = c.errnum;
        g_failures = c.failures;
        std::string err;
        EXPECT_EQ(run({dir_, "in", "out", "err"}, &err), c.status);
        EXPECT_EQ(g_opens, c.opens);
        EXPECT_EQ(g_sleeps, c.sleeps);
        if (c.status != 0) {
            EXPECT_EQ(err, dir_ + "/in: " + std::strerror(c.errnum) + " (" + std::to_string(c.errnum) + ")\n");
        }
    }
}

TEST_F(CheckPrivTest, VersionLineAnywhereAfterTheProgramName) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-v"}, {dir_, "nothere", "out", "err", "-v"}, {"x", "-version"}}) {
        std::string out, err;
        EXPECT_EQ(run(words, &err, &out), 0);
        EXPECT_EQ(out.rfind("tqcheckpriv      ", 0), 0u) << out;
        EXPECT_EQ(out.substr(out.size() - 5), " 204\n") << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
        EXPECT_EQ(err, "");
    }
    EXPECT_FALSE(exists("out"));
    EXPECT_EQ(g_opens, 0);
}

TEST_F(CheckPrivTest, FewerThanFourNamesGiveTheUsage) {
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        // An argument vector of exactly n words after the name, with no
        // terminating null: nothing past them may be read.
        std::vector<std::string> words = {"tqcheckpriv", dir_, "in", "out"};
        std::vector<char*> argv;
        for (int i = 0; i <= n; ++i) argv.push_back(words[i].data());
        testing::internal::CaptureStderr();
        const int rc = checkpriv_main(n + 1, argv.data());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(err.rfind("Usage: tqcheckpriv ", 0), 0u) << err;
    }
    EXPECT_EQ(g_opens, 0);
    EXPECT_FALSE(exists("out"));
}

// A FIFO or a device never holds the check: an input FIFO opens at once,
// an output FIFO that nobody reads is refused at once, a device such as
// /dev/null is a file the job can use.
TEST_F(CheckPrivTest, AFifoOrADeviceNeverHoldsTheCheck) {
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0666), 0);
    struct Case {
        std::vector<std::string> words;
        int rc;
        const char* printed;
    } cases[] = {
        {{dir_, "fifo", "o1", "e1"}, 0, ""},
        {{dir_, "in", "fifo", "e2"}, 254, "fifo: No such device or address (6)"},
        {{dir_, "in", "o3", "fifo"}, 253, "fifo: No such device or address (6)"},
        {{dir_, "/dev/null", "/dev/null", "/dev/null"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::string err, out;
        EXPECT_EQ(run(c.words, &err, &out), c.rc) << c.words[1] << " " << c.words[2] << " " << c.words[3];
        if (*c.printed) {
            EXPECT_NE((err + out).find(c.printed), std::string::npos) << err << out;
        }
        EXPECT_EQ(g_sleeps, 0);
    }
}

TEST_F(CheckPrivTest, ACreatedFileKeepsTheUmask) {
    const mode_t old = umask(027);
    EXPECT_EQ(run({dir_, "in", "o3", "e3"}), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/o3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

} // namespace
