/*
 * Runs the command function in process with a lambda in place of the real key creation, so no keys
 * are made. The fixture starts the command frame for each test, and run() captures both output
 * streams and records what the lambda was given. The tests then compare the exit code, the number
 * of calls and the text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/frame/CmdFrame.h"
#include "commands/tqrclusterauth/ClusterAuthCommand.h"
#include "tqrapi/cmdapi/ClusterAuth.h"
#include "tqrapi/log/TqError.h"

namespace {

const char* kUsage = "Usage: tqrclusterauth { -? | -H | -v | -k }\n";

class ClusterAuthCommandTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "tqrclusterauth";
        char* argv[] = {name, nullptr};
        const CmdFrameSpec spec{"tqrclusterauth", CMD_OWN_OPTIONS, nullptr, nullptr};
        // -1 is the answer that lets a command go on; 0 or more would mean that the frame had
        // already ended the run.
        ASSERT_EQ(cmd_frame_start(1, argv, spec), -1);
    }
    void TearDown() override { cmd_frame_reset(); }
    // Runs "tqrclusterauth WORDS..." with a creation that answers `answer`
    // (and leaves an error when it is not 0); the output in out_.
    int run(std::vector<std::string> words, int answer = 0) {
        // The name goes in before the pointers are taken, because inserting moves the strings and
        // would leave argv pointing at old places.
        words.insert(words.begin(), "tqrclusterauth");
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // One test calls run() many times on the same fixture, so the count starts again for each
        // command line.
        calls_ = 0;
        auto call = [this, answer](int level, TqrKeyRequest** req, TqError** err) {
            ++calls_;
            level_ = level;
            requests_ = 0;
            for (TqrKeyRequest** r = req; *r; ++r) {
                ++requests_;
                action_ = (*r)->action;
            }
            if (answer != 0) *err = new TqError(-2, 1, nullptr, "tqrclusterauth: the key could not be made.\n");
            return answer;
        };
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = tqrclusterauth_run(static_cast<int>(words.size()), argv.data(), call);
        fflush(stdout);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return rc;
    }
    // action_ starts at -1 because 0 is the value expected of a real request; a start of 0 would
    // hide a call that never came.
    int calls_ = 0, level_ = 0, requests_ = 0, action_ = -1;
    std::string out_, err_;
};

TEST_F(ClusterAuthCommandTest, CommandLines) {
    struct Case {
        std::vector<std::string> words;
        int rc;
        std::string out; // "U": the usage line alone; else the start of the output
        int calls;
    };
    // The table fixes the order of the checks: "-k -?x" is help, "-x -v" fails at the unknown
    // option, and "-v" wins over "-k" in either order without a call.
    const std::vector<Case> cases = {
        {{}, 1, "U", 0},
        {{"-k", "-k"}, 1, "U", 0},
        {{"-kk"}, 1, "U", 0},
        {{"-?"}, 0, "U", 0},
        {{"-k", "-?x"}, 0, "U", 0},
        {{"-x", "-v"}, 1, "U", 0},
        {{"-k", "-v"}, 0, "tqrclusterauth   ", 0},
        {{"-v", "-k"}, 0, "tqrclusterauth   ", 0},
        {{"-H"}, 0, std::string(kUsage) + "\nOptions:\n\n -?  Provides a short usage message.\n\n", 0},
        {{"-k"}, 0, "", 1},
        {{"-k", "operand"}, 0, "", 1},
    };
    for (const Case& c : cases) {
        std::string what;
        for (auto& w : c.words) what += w + " ";
        EXPECT_EQ(run(c.words), c.rc) << what;
        EXPECT_EQ(calls_, c.calls) << what;
        if (c.out == "U")
            EXPECT_EQ(out_, kUsage) << what;
        else
            EXPECT_EQ(out_.substr(0, c.out.size()), c.out) << what << out_;
    }
    run({"-H"});
    EXPECT_NE(out_.find(" -k  Creates a public and private key, a security certificate,\n     and a directory for "
                        "authorized keys.\n\n"),
              std::string::npos)
        << out_;
    run({"-x"});
    EXPECT_NE(err_.find("invalid option"), std::string::npos) << err_;
}

TEST_F(ClusterAuthCommandTest, OneRequestAtTheInterfaceLevelAndAFailureIsToldAndExitsOne) {
    EXPECT_EQ(run({"-k"}), 0);
    // The values are written as plain numbers, so a change to the interface constants shows up
    // here.
    EXPECT_EQ(level_, 410);
    EXPECT_EQ(requests_, 1);
    EXPECT_EQ(action_, 0);
    EXPECT_EQ(run({"-k"}, -2), 1);
    EXPECT_EQ(out_, "tqrclusterauth: the key could not be made.\n");
}

} // namespace
