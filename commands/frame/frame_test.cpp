/*
 * Runs the start-up and the end of a command inside an empty path prefix, where no configuration
 * can be found. FrameTest::start builds the argument vector, captures standard output and returns
 * the start-up's result: -1 when the command should go on, otherwise its exit status. The tests
 * then look at the global printers, the interface handle and the counters of the two help
 * callbacks. Those globals outlast a call, so cmd_frame_reset or cmd_frame_end has to come before
 * the next start.
 */
#include <gtest/gtest.h>
#include "tqrapi/text/test_tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/frame/CmdFrame.h"
#include "config/TqPaths.h"
#include "tq_build_info.h"
#include "tqrapi/log/TqPrinter.h"

namespace {

int g_usages = 0;
int g_extended = 0;
void testUsage() {
    ++g_usages;
    printf("usage line\n");
}
void testExtended() {
    ++g_extended;
    printf("extended help\n");
}

// Builds the expected line from the same build constants, so a new build does not break the tests.
std::string versionLine(const char* name) {
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%-16s %s  %s  %s  %s  %d\n", name, TQ_RELEASE, TQ_BUILD_LEVEL, TQ_BUILD_DATE,
                  TQ_BUILD_SYSTEM, 204);
    return buf;
}

// The fixed paths lie below an empty directory: there is no master
// configuration file, so the command interface finds no configuration.
class FrameTest : public tqtest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function; without this check
        // the test would go on with an unusable directory.
        if (HasFatalFailure()) return;
        tq_set_path_prefix(dir_);
        g_usages = g_extended = 0;
    }
    void TearDown() override {
        // The frame is reset while its path prefix and directory are still in place; the base
        // class comes last.
        cmd_frame_reset();
        tq_set_path_prefix("");
        TempDirTest::TearDown();
    }
    // Runs the start-up over the words (the first is the program name); its
    // standard output in *out.
    int start(std::vector<std::string> words, unsigned flags, std::string* out) {
        // The pointers refer to the by-value `words`, so they hold for this one call.
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const CmdFrameSpec spec{"tqrq", flags, testUsage, testExtended};
        testing::internal::CaptureStdout();
        const int rc = cmd_frame_start(static_cast<int>(words.size()), argv.data(), spec);
        fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        return rc;
    }
};

constexpr unsigned kQuery = CMD_NULL_PRINTER | CMD_OPEN_INTERFACE;

TEST_F(FrameTest, UniversalOptionsAnswerBeforeTheInterfaceIsOpened) {
    struct Case {
        std::vector<std::string> words;
        std::string want;
    };
    // There is no configuration, so opening the interface would give 1. The result 0 therefore
    // shows that these options were answered first. Of "-H" and "-v" the earlier one wins.
    const Case cases[] = {
        {{"tqrq", "-v"}, versionLine("tqrq")},
        // A command option that the command would refuse does not matter.
        {{"tqrq", "-x", "-v"}, versionLine("tqrq")},
        {{"tqrq", "-l", "-u", "bob", "-v", "-H"}, versionLine("tqrq")},
        {{"tqrq", "-?"}, "usage line\n"},
        {{"tqrq", "-H", "-v"}, "extended help\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        std::string out;
        EXPECT_EQ(start(c.words, kQuery, &out), 0);
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(rm_handle, nullptr);
        EXPECT_EQ(Printer::defPrinter(), out_printer);
        // Each case needs untouched globals, or the checks would see the printers of the one
        // before.
        cmd_frame_reset();
    }
    // One case asks for each help text, so a higher count would mean that a version request also
    // printed help.
    EXPECT_EQ(g_usages, 1);
    EXPECT_EQ(g_extended, 1);
}

TEST_F(FrameTest, FrameFailuresExitWithOne) {
    struct Case {
        const char* what;
        std::vector<std::string> words;
        const char* message;
    };
    // The first case shows that the character check comes even before "-v" is answered; the last,
    // that a missing configuration is reported before an unknown option.
    const Case cases[] = {
        {"non-ASCII argument, even with -v",
         {"tqrq", "-v", "-u", "b\xc3\xb6rje"},
         "tqrq: 7261-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n"},
        {"non-ASCII program name", {"/usr/bin/tq\xc3\xa9rq", "-v"}, "tqrq: 7261-297"},
        {"no configuration", {"tqrq"}, "tqrq: 7261-023 Could not obtain configuration data.\n"},
        {"no configuration, command options", {"tqrq", "-x", "-l"}, "tqrq: 7261-023"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(start(c.words, kQuery, &out), 1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("1.0.0.0"), std::string::npos) << out;
        cmd_frame_reset();
    }
}

TEST_F(FrameTest, NormalStartAndEnd) {
    // A command without the interface goes on after the first pass.
    std::string out;
    ASSERT_EQ(start({"tqcmd", "-l"}, 0, &out), -1);
    EXPECT_EQ(out, "");
    // The flags were 0, so no null printer was asked for.
    EXPECT_EQ(null_printer, nullptr);
    ASSERT_NE(out_printer, nullptr);
    ASSERT_NE(severe_printer, nullptr);
    EXPECT_EQ(Printer::defPrinter(), out_printer);
    EXPECT_EQ(Printer::severePrinter(), severe_printer);
    EXPECT_EQ(get_rc(), 0);
    set_rc(1);
    // The end hands back the code stored by set_rc, for use as the exit status.
    EXPECT_EQ(cmd_frame_end(), 1);
    EXPECT_EQ(Printer::defPrinter(), nullptr);
    EXPECT_EQ(Printer::severePrinter(), nullptr);
    EXPECT_EQ(out_printer, nullptr);
    EXPECT_EQ(severe_printer, nullptr);

    // tqrq's null printer and the open interface, closed at the end.
    ASSERT_EQ(start({"tqrq"}, kQuery, &out), 1);
    // The start returned 1 for want of a configuration, yet the printer and the handle exist, so
    // cmd_frame_end has to clear them after a failed start as well.
    EXPECT_NE(null_printer, nullptr);
    EXPECT_NE(rm_handle, nullptr);
    EXPECT_EQ(api_process, ResourceManagerApiProcess::theResourceManagerApiProcess);
    set_rc(0);
    EXPECT_EQ(cmd_frame_end(), 0);
    EXPECT_EQ(rm_handle, nullptr);
    EXPECT_EQ(ResourceManagerApiProcess::theResourceManagerApiProcess, nullptr);
    EXPECT_EQ(null_printer, nullptr);
}

TEST(FrameText, CommandLineCheck) {
    char ok1[] = "tqrq";
    char ok2[] = "-u";
    char bad[] = "j\xc3\xb6rg";
    char* words[] = {ok1, ok2, bad, nullptr};
    // The count bounds the check: with 2 the bad third word is not looked at, with 3 it is.
    EXPECT_EQ(NLS_CommandLineCheck(2, words, "tqrq"), 0);
    EXPECT_NE(NLS_CommandLineCheck(3, words, "tqrq"), 0);
    // `words + 2` begins at the bad word, so 0 shows that a count of 0 or below reads nothing.
    EXPECT_EQ(NLS_CommandLineCheck(0, words + 2, "tqrq"), 0);
    EXPECT_EQ(NLS_CommandLineCheck(-1, words + 2, "tqrq"), 0);
    EXPECT_EQ(NLS_CommandLineCheck(3, nullptr, "tqrq"), 0);
}

TEST(FrameDeathTest, FatalMessagesEndTheProcessWithOne) {
    // EXPECT_EXIT runs the call in a child process, so its exit does not end the test program.
    EXPECT_EXIT(OutOfMemory(), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(InternalErrors(), testing::ExitedWithCode(1), "");
}

} // namespace
