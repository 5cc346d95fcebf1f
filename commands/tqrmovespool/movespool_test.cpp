/*
 * Drives the command from argument words to exit code with fake interface calls, so no cluster is
 * needed. The fixture starts the command frame before each test and resets it afterwards. Its run
 * helper records what the fake move received and captures stdout and stderr, and the tests compare
 * these with the expected text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/frame/CmdFrame.h"
#include "commands/tqrmovespool/MoveSpoolCommand.h"
#include "tqrapi/log/TqError.h"

namespace {

const char* kUsage = "Usage: tqrmovespool { -? | -H | -v | [ -d directory ] -h hostname }\n";

// The command with a fake command interface: `jobs` are reported through the
// callback (id, status), and the transfer answers `answer`.
class MoveSpoolCommandTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "tqrmovespool";
        char* argv[] = {name, nullptr};
        const CmdFrameSpec spec{"tqrmovespool", CMD_OWN_OPTIONS, nullptr, nullptr};
        // The tests rely on -1 here as the answer that lets the command go on after the frame has
        // started.
        ASSERT_EQ(cmd_frame_start(1, argv, spec), -1);
    }
    void TearDown() override { cmd_frame_reset(); }
    int run(std::vector<std::string> words, int answer = 0, std::vector<std::pair<std::string, int>> jobs = {},
            int initAnswer = 0) {
        words.insert(words.begin(), "tqrmovespool");
        std::vector<char*> argv;
        // The pointers refer to the strings inside words, so words must not change from here until
        // the command returns.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // Reset for each run, so a count of 0 proves that this run never reached the move. The
        // recorded host, directory and state keep their earlier values in that case.
        moves_ = 0;
        TqrMoveSpoolCalls calls;
        calls.init = [initAnswer](int, TqrResmgrHandle** h, TqError** err) {
            // A failing init leaves the handle null, so the command has nothing to release and
            // only the error to report and delete.
            if (initAnswer != 0) {
                *err = new TqError(-1, 1, nullptr, "tqrmovespool: the interface cannot be opened.\n");
                return initAnswer;
            }
            *h = reinterpret_cast<TqrResmgrHandle*>(0x1);
            // The handle is a made-up non-null address: it makes the command take its release
            // path, and none of the fakes dereferences it.
            return 0;
        };
        calls.move = [&, answer](TqrResmgrHandle*, TqrMoveSpoolRequest** req, TqrMoveSpoolCallback cb, TqError** err) {
            ++moves_;
            host_ = req[0]->hosts[0];
            dir_ = req[0]->directory;
            state_ = req[0]->state;
            for (auto& [id, st] : jobs) {
                std::vector<char> text(id.begin(), id.end());
                text.push_back('\0');
                // Successful jobs get an error object too, which lets a test check that their text
                // is not printed.
                TqError* e = new TqError(st, 1, nullptr, "text of %s\n", id.c_str());
                cb(text.data(), st, &e);
                // The fake keeps ownership of the job's error, so the callback may read it but
                // must not leave a deleted pointer behind.
                delete e;
            }
            // Unlike the job errors, this one passes to the command, which prints and deletes it.
            if (answer != 0) *err = new TqError(answer, 1, nullptr, "tqr_move_spool: the schedd is drained.\n");
            return answer;
        };
        calls.free = [](TqrResmgrHandle** h, TqError**) {
            *h = nullptr;
            return 0;
        };
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = tqrmovespool_run(static_cast<int>(words.size()), argv.data(), calls);
        // Pushes buffered output into the capture before it is read.
        fflush(stdout);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return rc;
    }
    // state_ starts at -1 so that an expected 0 can only come from a request that reached the fake
    // move.
    int moves_ = 0, state_ = -1;
    std::string host_, dir_, out_, err_;
};

TEST_F(MoveSpoolCommandTest, CommandLines) {
    struct Case {
        std::vector<std::string> words;
        int rc;
        bool usage; // the output is the usage line alone
        int moves;
    };
    // "-x" ends the parsing with 1 although a valid host follows, and a bare "-h" fails for want
    // of a value. Only the last case has a host and no bad option, so it alone reaches the move.
    const std::vector<Case> cases = {
        {{}, 1, true, 0},     {{"-d", "/tmp"}, 1, true, 0},      {{"-?"}, 0, true, 0}, {{"-x", "-h", "n2"}, 1, true, 0},
        {{"-h"}, 1, true, 0}, {{"-h", "n2", "-q"}, 0, false, 1},
    };
    for (const Case& c : cases) {
        std::string what;
        for (auto& w : c.words) what += w + " ";
        EXPECT_EQ(run(c.words), c.rc) << what;
        EXPECT_EQ(moves_, c.moves) << what;
        if (c.usage) {
            EXPECT_EQ(out_, kUsage) << what;
        }
    }
    EXPECT_EQ(run({"-H"}), 0);
    // rfind with position 0 can match only at the start, so this checks that the help text begins
    // with the usage line.
    EXPECT_EQ(out_.rfind(std::string(kUsage) + "\nOptions:", 0), 0u) << out_;
    EXPECT_NE(out_.find("Specifies a single hostname."), std::string::npos);
}

// The later "-h" counts; without "-d" the directory is the current one; one
// line per job that was not transferred, and the end line only when the
// transfer answered 0.
TEST_F(MoveSpoolCommandTest, ReportsEachJobAndTheEnd) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // One job fails with -38, yet the exit code is 0: it follows the answer of the whole transfer,
    // not the single jobs.
    EXPECT_EQ(run({"-h", "n3", "-h", "n2"}, 0, {{"n1.1", 0}, {"n1.2", -38}, {"n1.3", 0}}), 0);
    EXPECT_EQ(host_, "n2");
    EXPECT_EQ(dir_, cwd);
    EXPECT_EQ(state_, 0);
    EXPECT_EQ(out_, "The job spool records in " + std::string(cwd) +
                        " are being moved to n2.\nThe records for job n1.2 were not transferred.\n"
                        "The transfer is complete.\n");
    // The failed job's error text is looked for on stderr, since the exact comparison above leaves
    // no room for it on stdout.
    EXPECT_NE(err_.find("text of n1.2"), std::string::npos) << err_;
    EXPECT_EQ(err_.find("text of n1.1"), std::string::npos) << err_;

    // Here the transfer itself answers -4, so its own error text takes the place of the end line,
    // after the job's line and on stdout.
    EXPECT_EQ(run({"-d", "/spool", "-h", "n2"}, -4, {{"n1.1", -38}}), 1);
    EXPECT_EQ(out_,
              "The job spool records in /spool are being moved to n2.\n"
              "The records for job n1.1 were not transferred.\ntqr_move_spool: the schedd is drained.\n");

    // The last argument makes init fail: the command must report that error and return 1 without
    // calling move.
    EXPECT_EQ(run({"-d", "/spool", "-h", "n2"}, 0, {}, -1), 1);
    EXPECT_EQ(moves_, 0);
    EXPECT_NE(out_.find("the interface cannot be opened"), std::string::npos) << out_;
}

} // namespace
