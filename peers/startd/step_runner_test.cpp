// The starter's run of a step as its owner: arguments and environment
// exactly as given, the owner's identity, the wait status and usage, and
// the refusals that run nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "peers/startd/StepRunner.h"

namespace {

// Runs small shell scripts and system programs through runStepAsOwner as the user nobody, and
// compares the result with what they left on disk. SetUp builds a private directory tree with a
// runnable copy of tqcheckpriv. program() and spec() then supply a script and a filled-in request,
// which each test alters before the run, and slurp() reads the output back. In these tests status
// 11 means that the step ran and its wait status can be read, and 12 that it was refused with a
// reason. The tests need root and are skipped without it.
class StepRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "runs steps as another user: needs root";
        if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
        char tmpl[] = "/tmp/tq_steprun_XXXXXX";
        // mkdtemp creates the directory with mode 0700, so it is opened to 0755 below or nobody
        // could not reach anything under it. work_ gets 0777 because the step's output and error
        // files are created there as nobody.
        dir_ = mkdtemp(tmpl);
        exec_ = dir_ + "/execute";
        work_ = dir_ + "/work";
        std::filesystem::create_directories(exec_);
        std::filesystem::create_directories(work_);
        ::chmod(dir_.c_str(), 0755);
        ::chmod(work_.c_str(), 0777);
        checkpriv_ = userReachableCheckpriv();
    }
    // The build tree may lie under a directory only root may enter (a clone
    // in /root), where the owner could reach neither tqcheckpriv nor the
    // class library it links: the owner runs a copy of both, through a
    // wrapper that names the library's directory.
    std::string userReachableCheckpriv() {
        namespace fs = std::filesystem;
        const fs::path bin = fs::path(dir_) / "bin";
        fs::create_directories(bin);
        fs::copy_file(TQ_CHECKPRIV_BIN, bin / "tqcheckpriv.real");
        const fs::path lib(TQ_RAPI_LIB);
        fs::copy_file(lib, bin / lib.filename());
        const std::string w = (bin / "tqcheckpriv").string();
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it is made executable and run. The wrapper sets LD_LIBRARY_PATH itself because
        // the check is started without the starter's environment, and the quoted "$@" hands paths
        // on unsplit.
        std::ofstream(w) << "#!/bin/sh\nLD_LIBRARY_PATH='" << bin.string() << "' exec '"
                         << (bin / "tqcheckpriv.real").string() << "' \"$@\"\n";
        ::chmod(bin.c_str(), 0755);
        ::chmod(w.c_str(), 0755);
        ::chmod((bin / "tqcheckpriv.real").c_str(), 0755);
        ::chmod((bin / lib.filename()).c_str(), 0755);
        return w;
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when dir_ is still empty and there is nothing
        // to remove.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // Each call overwrites the same file, so a test can use only one such script at a time.
    std::string program(const std::string& body) {
        const std::string p = dir_ + "/prog";
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }
    // Leaves args, env and input unset; a test that depends on them sets them itself.
    StepRunSpec spec(const std::string& exe) {
        StepRunSpec s;
        s.stepId = "n1.1.0";
        s.user = "nobody";
        s.executeDir = exec_;
        s.executable = exe;
        s.iwd = work_;
        s.output = work_ + "/out";
        s.error = work_ + "/err";
        s.checkpriv = checkpriv_;
        return s;
    }
    // A file that is missing or cannot be opened reads as an empty string, so comparing with
    // non-empty text also proves that the file was written.
    static std::string slurp(const std::string& p) {
        std::ifstream f(p);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string dir_, exec_, work_, checkpriv_;
};

TEST_F(StepRunnerTest, RunsAsTheOwnerWithExactlyItsArgumentsAndEnvironment) {
    StepRunSpec s = spec(program("for a in \"$@\"; do echo \"[$a]\"; done; id -un; echo \"$FOO\"; exit 3"));
    // A shell in between would show up here: the double space would collapse, and $HOME, the
    // semicolon and the star would be interpreted. The brackets the script prints mark where each
    // argument begins and ends.
    s.args = {"a", "b  c", "$HOME;*"};
    s.env = {"FOO=bar", "PATH=/usr/bin:/bin"};
    StepRunResult r = runStepAsOwner(s);
    ASSERT_EQ(r.status, 11) << r.reason;
    ASSERT_TRUE(WIFEXITED(r.waitStatus));
    EXPECT_EQ(WEXITSTATUS(r.waitStatus), 3);
    EXPECT_EQ(slurp(work_ + "/out"), "[a]\n[b  c]\n[$HOME;*]\nnobody\nbar\n");
    struct stat st {};
    ASSERT_EQ(::stat(r.stepDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);
    // The mask keeps the setuid, setgid and sticky bits, so the mode must be 0700 with none of
    // them set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(r.stepDir, exec_ + "/n1.1.0");

    // Nothing of the starter's own environment leaks in.
    StepRunSpec e = spec("/usr/bin/env");
    e.env = {"ONLY=this"};
    ASSERT_EQ(runStepAsOwner(e).status, 11);
    // The second run has the same step id and output path as the first, so this also shows that a
    // leftover step directory does not stop a run and that the old output is replaced, not
    // appended to.
    EXPECT_EQ(slurp(work_ + "/out"), "ONLY=this\n");
}

// tqcheckpriv runs as the owner, with the step's initial directory and
// files and none of the starter's environment, before the program.
TEST_F(StepRunnerTest, TheCheckRunsAsTheOwnerWithNoEnvironment) {
    const std::string seen = work_ + "/checked";
    const std::string check = dir_ + "/check";
    std::ofstream(check) << "#!/bin/sh\n{ /usr/bin/id -un; /bin/pwd; echo \"$@\"; /usr/bin/env; } >" << seen << "\n";
    ::chmod(check.c_str(), 0755);
    ::setenv("TQ_STARTER_SECRET", "leaked", 1);
    StepRunSpec s = spec("/bin/true");
    s.checkpriv = check;
    s.input = "/dev/null";
    StepRunResult r = runStepAsOwner(s);
    ::unsetenv("TQ_STARTER_SECRET");
    ASSERT_EQ(r.status, 11) << r.reason;
    const std::string got = slurp(seen);
    // The nested finds locate the third newline, and the + 1 keeps it, so only the first three
    // lines are compared. The environment after them is left out because the shell may add
    // variables of its own.
    EXPECT_EQ(got.substr(0, got.find("\n", got.find("\n", got.find("\n") + 1) + 1) + 1),
              "nobody\n" + work_ + "\n" + work_ + " /dev/null " + work_ + "/out " + work_ + "/err\n");
    EXPECT_EQ(got.find("TQ_STARTER_SECRET"), std::string::npos) << got;
}

TEST_F(StepRunnerTest, ASignalAndTheUsageComeBack) {
    // The loop uses enough processor time for the usage to be above zero before the shell kills
    // itself.
    StepRunSpec s = spec(program("i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; kill -9 $$"));
    s.env = {"PATH=/usr/bin:/bin"};
    StepRunResult r = runStepAsOwner(s);
    ASSERT_EQ(r.status, 11) << r.reason;
    ASSERT_TRUE(WIFSIGNALED(r.waitStatus));
    EXPECT_EQ(WTERMSIG(r.waitStatus), SIGKILL);
    EXPECT_GT(r.usage.ru_utime.tv_sec * 1000000 + r.usage.ru_utime.tv_usec + r.usage.ru_stime.tv_usec, 0);
}

TEST_F(StepRunnerTest, RefusalsRunNothing) {
    // The marker lies where nobody may create files, so its absence means that the program did not
    // run, not that touch was denied.
    const std::string marker = work_ + "/ran";
    const std::string exe = program("touch " + marker);
    const std::string secret = dir_ + "/secret", out = work_ + "/out", err = work_ + "/err";
    // expect is a part of the reason to look for, and an empty checkpriv keeps the fixture's
    // working copy.
    struct Case {
        const char* name;
        std::string user, stepId, input, output, error, expect, checkpriv;
    } cases[] = {
        {"root", "root", "n1.1.0", "/dev/null", out, err, "root", ""},
        {"unknown user", "no_such_user_tq", "n1.1.0", "/dev/null", out, err, "unknown", ""},
        {"step id with a path", "nobody", "../n1.1.0", "/dev/null", out, err, "bad step id", ""},
        {"input the user cannot read", "nobody", "n1.1.0", secret, out, err,
         "tqcheckpriv failed with 255: the input file cannot be opened", ""},
        {"output the user cannot write", "nobody", "n1.1.0", "/dev/null", secret, err,
         "tqcheckpriv failed with 254: the output file cannot be opened", ""},
        {"error file the user cannot write", "nobody", "n1.1.0", "/dev/null", out, secret,
         "tqcheckpriv failed with 253: the error file cannot be opened", ""},
        {"output in a directory the user cannot enter", "nobody", "n1.1.0", "/dev/null", dir_ + "/closed/out", err,
         "tqcheckpriv failed with 254", ""},
        {"no tqcheckpriv", "nobody", "n1.1.0", "/dev/null", out, err, "tqcheckpriv failed with 127",
         dir_ + "/no_tqcheckpriv"},
        {"a tqcheckpriv the owner may not run", "nobody", "n1.1.0", "/dev/null", out, err,
         "tqcheckpriv failed with 127", secret},
    };
    // Root owns this file with mode 0600, so nobody can neither read, write nor execute it; the
    // cases use it in all three roles.
    std::ofstream(secret) << "x";
    ::chmod(secret.c_str(), 0600);
    std::filesystem::create_directories(dir_ + "/closed");
    ::chmod((dir_ + "/closed").c_str(), 0700);
    for (const Case& c : cases) {
        StepRunSpec s = spec(exe);
        s.user = c.user;
        s.stepId = c.stepId;
        s.input = c.input;
        s.output = c.output;
        s.error = c.error;
        if (!c.checkpriv.empty()) s.checkpriv = c.checkpriv;
        s.env = {"PATH=/usr/bin:/bin"};
        StepRunResult r = runStepAsOwner(s);
        EXPECT_EQ(r.status, 12) << c.name;
        EXPECT_NE(r.reason.find(c.expect), std::string::npos) << c.name << ": " << r.reason;
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
        // Opening the output or error file as root with truncation would empty this file even if
        // the step were refused afterwards.
        EXPECT_EQ(slurp(secret), "x") << c.name;
    }
    // A program that cannot be executed is a refusal, with the reason.
    StepRunResult r = runStepAsOwner(spec(dir_ + "/missing"));
    EXPECT_EQ(r.status, 12);
    EXPECT_NE(r.reason.find("exec"), std::string::npos) << r.reason;
}

} // namespace
