/*
 * Checks the pieces of tqrconfig one by one, without a database: item splitting, answer printing,
 * question reading, the master file's rewrite and rollback, and topology conversion. Tests that
 * look at messages install a printer over standard output and compare the captured text. Tests
 * that touch files work in a temporary directory of their own and compare whole files byte for
 * byte. Many expected values are tables of input and result, so a new case is usually one more
 * row.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "commands/frame/ArgLists.h"
#include "commands/frame/CmdFrame.h"
#include "commands/tqrconfig/TqrConfigCmd.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/text/test_tempdir.h"

namespace {

std::vector<std::string> convert(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char** items = strings_convert(argv.data(), '=');
    std::vector<std::string> out;
    if (!items) return {"<none>"};
    for (char** p = items; *p; ++p) out.emplace_back(*p);
    free_list(items);
    return out;
}

// Each word is followed by one blank when joined, so the last item ends in a blank: "A=1 B=2 "
// gives "A=1" and "B=2 ". A new item starts at the word before a separator, which is why "A=B=1"
// gives "A=" and "B=1 ". The "=" in ">=" starts no item, while "!=" and "==" straight after a
// keyword make the whole list unusable.
TEST(StringsConvert, SplitsWordsIntoItems) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> items;
    } cases[] = {
        {{"A=1", "B=2"}, {"A=1", "B=2 "}},
        {{"A", "=", "x", "y"}, {"A = x y "}},
        {{"A=B=1"}, {"A=", "B=1 "}},
        {{"CLASS_NOTE=", "two", "words"}, {"CLASS_NOTE= two words "}},
        {{"A=x>=y"}, {"A=x>=y "}},
        // What cannot be split answers none.
        {{"foo", "A=1"}, {"<none>"}},
        {{"A!=1"}, {"<none>"}},
        {{"=1"}, {"<none>"}},
        {{"A==1"}, {"<none>"}},
        {{}, {"<none>"}},
    };
    for (const Case& c : cases) {
        std::string w;
        for (const auto& s : c.words) w += s + "|";
        EXPECT_EQ(convert(c.words), c.items) << w;
    }
}

// The printers of the command over standard output, as the program has them.
class Printed : public testing::Test {
protected:
    void SetUp() override {
        MyName = "tqrconfig";
        printer_ = new TqPrinter(new PrinterToStdout(), D_ALWAYS);
        printer_->get_ref("test");
        Printer::setDefPrinter(printer_);
    }
    void TearDown() override {
        // The default is cleared before the reference is given up, so that nothing can print
        // through a printer that may be gone.
        Printer::setDefPrinter(nullptr);
        printer_->rel_ref("test");
    }
    std::string print(std::vector<std::string> answers) {
        std::vector<char*> a;
        for (auto& s : answers) a.push_back(s.data());
        a.push_back(nullptr);
        testing::internal::CaptureStdout();
        print_answers(a.data());
        // print_answers may leave text in the stdio buffer; without the flush it could miss the
        // capture and turn up in a later test.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    Printer* printer_ = nullptr;
};

// The host "default", in either case, is dropped from the output; other hosts stay in front. The
// first "=" ends the keyword, so "REQ=(Arch == x86)" keeps its value whole. A value "#group#value"
// is cut at its second "#": "#gpu#a#b" is group gpu with the value a#b, and the group "default"
// has its own wording.
TEST_F(Printed, AnswersInTheirForms) {
    struct Case {
        const char* answer;
        const char* printed;
    } cases[] = {
        {"default:SCHEDD_INTERVAL=120", "SCHEDD_INTERVAL = 120\n"},
        {"DEFAULT:K=NULL", "No configured default value has been set for K.\n"},
        {"n1:K=NULL", "No configured value has been set for K on n1.\n"},
        {"n1:K=5", "n1:K = 5\n"},
        {"n1:K=#default#7",
         "No configured value has been set for K on n1.\nThe configured default value: 7 is used.\n"},
        {"n1:K=#gpu#3",
         "No configured value has been set for K on n1.\n"
         "The configured value from machine group gpu 3 is used.\n"},
        // A value that holds "=" or "#" is shown whole.
        {"n1:REQ=(Arch == x86)", "n1:REQ = (Arch == x86)\n"},
        {"n1:K=#gpu#a#b",
         "No configured value has been set for K on n1.\n"
         "The configured value from machine group gpu a#b is used.\n"},
        // Nothing for an answer without "=" or without a value.
        {"n1:K", ""},
        {"n1:K=", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(print({c.answer}), c.printed) << c.answer;
    EXPECT_EQ(print({"default:A=1", "n1:B=NULL"}), "A = 1\nNo configured value has been set for B on n1.\n");
}

// The unread rest is checked as well as the answer: read_answer must take the whole line, as in
// "Yes please", and not a byte of the next one. The input "x" prompts once and then meets the end
// of the input, which gives 0.
TEST_F(Printed, AnswerReading) {
    struct Case {
        const char* input;
        int answer;
        const char* rest; // what is left of the input afterwards
        int prompts;      // "Enter y or n: " lines
    } cases[] = {
        {"y\nnext\n", 1, "next\n", 0},
        {"Yes please\nnext\n", 1, "next\n", 0},
        {"n\n", 0, "", 0},
        {"N\n", 0, "", 0},
        {"maybe\ny\n", 1, "", 1},
        // An empty line is not an answer, and the line after it is read, not
        // swallowed.
        {"\ny\nnext\n", 1, "next\n", 1},
        // The end of the input means "n".
        {"", 0, "", 0},
        {"x", 0, "", 1},
    };
    for (const Case& c : cases) {
        std::string in = c.input;
        FILE* f = fmemopen(in.data(), in.size(), "r");
        // fmemopen need not give a stream for a buffer of size 0, so /dev/null serves as the input
        // that ends at once.
        if (in.empty()) f = std::fopen("/dev/null", "r");
        ASSERT_NE(f, nullptr);
        testing::internal::CaptureStdout();
        const int a = read_answer(f);
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        std::string rest;
        int ch;
        while ((ch = std::fgetc(f)) != EOF) rest += static_cast<char>(ch);
        std::fclose(f);
        EXPECT_EQ(a, c.answer) << c.input;
        EXPECT_EQ(rest, c.rest) << c.input;
        int prompts = 0;
        for (size_t p = out.find("Enter y or n: "); p != std::string::npos; p = out.find("Enter y or n: ", p + 1))
            ++prompts;
        EXPECT_EQ(prompts, c.prompts) << c.input;
    }
}

// The text holds near misses on purpose: a commented key, longer keys with the same beginning
// (TalvoDBX, TalvoConfigShmKey) and a value that contains "talvodb". Of the two real TalvoDB lines
// the last one wins, so the value is "two". The last line has no line end, and commenting must not
// add one.
TEST(MasterText, KeysMatchAsFirstTokenOnly) {
    const std::string text =
        "# TalvoDB = commented\nTalvoDB = one\n  talvodb=two\nTalvoDBX = no\n"
        "TalvoConfigShmKey = 5\nTalvoConfig = /a/talvodb.cfg\nTalvoConfigServer = s1";
    std::string v;
    ASSERT_TRUE(config_value_in(text, "TalvoDB", &v));
    EXPECT_EQ(v, "two");
    ASSERT_TRUE(config_value_in(text, "talvoconfig", &v));
    EXPECT_EQ(v, "/a/talvodb.cfg");
    EXPECT_FALSE(config_value_in(text, "Missing", &v));
    bool changed = false;
    EXPECT_EQ(comment_key_lines(text, "TalvoConfig", &changed),
              "# TalvoDB = commented\nTalvoDB = one\n  talvodb=two\nTalvoDBX = no\n"
              "TalvoConfigShmKey = 5\n#TalvoConfig = /a/talvodb.cfg\nTalvoConfigServer = s1");
    EXPECT_TRUE(changed);
    EXPECT_EQ(comment_key_lines(text, "TalvoDB", &changed),
              "# TalvoDB = commented\n#TalvoDB = one\n#  talvodb=two\nTalvoDBX = no\n"
              "TalvoConfigShmKey = 5\nTalvoConfig = /a/talvodb.cfg\nTalvoConfigServer = s1");
    // changed is still true from the call before, so this shows that it is set to false when no
    // line matches and not just left alone.
    comment_key_lines("A = 1\n", "TalvoDB", &changed);
    EXPECT_FALSE(changed);
}

// Gives each test its own Talvo.cfg path and a fresh state. The file does not exist until a test
// calls write, so a test that skips it starts from the "no file yet" case.
class MasterFile : public tqtest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        MyName = "tqrconfig";
        dprintf_set_command("tqrconfig");
        printer_ = new TqPrinter(new PrinterToStdout(), D_ALWAYS);
        printer_->get_ref("test");
        Printer::setDefPrinter(printer_);
        st_.path = dir_ + "/Talvo.cfg";
    }
    void TearDown() override {
        Printer::setDefPrinter(nullptr);
        printer_->rel_ref("test");
        dprintf_set_command(nullptr);
        TempDirTest::TearDown();
    }
    // Puts the file in place and fills st_ from stat in the way initialise does. The mode is set
    // with chmod because the one given at creation depends on the umask.
    void write(const std::string& text, mode_t mode) {
        std::ofstream(st_.path) << text;
        chmod(st_.path.c_str(), mode);
        struct stat sb;
        ASSERT_EQ(stat(st_.path.c_str(), &sb), 0);
        st_.existed = true;
        st_.mode = sb.st_mode & 07777;
        st_.uid = sb.st_uid;
        st_.gid = sb.st_gid;
    }
    // Answers 0 for a missing file, which matches none of the modes the tests expect.
    mode_t mode() {
        struct stat sb;
        return stat(st_.path.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0;
    }
    Printer* printer_ = nullptr;
    MasterFileState st_;
};

// The old last line has no line end, so one must be added before "TalvoDB = newdb" is appended, or
// the two would run together. TalvoConfigShmKey stays as it is although it begins like
// TalvoConfig. The rollback must bring back the exact old text, again without the final line end.
TEST_F(MasterFile, PointedAtTheDsnAndRolledBackByteForByte) {
    // No line end at the end, a TalvoDB of another database, a TalvoConfig.
    const std::string old = "# head\nTalvoUserid = root\nTalvoDB = other\nTalvoConfig = /x.cfg\nTalvoConfigShmKey = 9";
    write(old, 0640);
    std::string error;
    ASSERT_TRUE(point_master_at(&st_, "newdb", true, &error)) << error;
    EXPECT_EQ(tqtest::slurp(st_.path),
              "# head\nTalvoUserid = root\n#TalvoDB = other\n#TalvoConfig = /x.cfg\n"
              "TalvoConfigShmKey = 9\nTalvoDB = newdb\n");
    EXPECT_EQ(mode(), 0640u);
    EXPECT_TRUE(st_.changed);
    testing::internal::CaptureStdout();
    file_rollback(&st_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tqrconfig: The database was not initialized.\n");
    EXPECT_EQ(tqtest::slurp(st_.path), old);
    EXPECT_EQ(mode(), 0640u);
    // No temporary file is left beside it.
    int entries = 0;
    // Counted after the rollback, so it covers the temporary files of both the change and the
    // restoring write.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) entries += e.path() != st_.path;
    EXPECT_EQ(entries, 0);
}

// "mydb" matches "MyDb" because case is ignored. The unchanged inode proves that no write took
// place, as each write renames a new file over the old one. The rollback still prints its message
// but must not touch the file.
TEST_F(MasterFile, AFileThatNamesTheDsnIsNotRewritten) {
    write("TalvoDB = MyDb\n", 0644);
    struct stat before;
    ASSERT_EQ(stat(st_.path.c_str(), &before), 0);
    std::string error;
    ASSERT_TRUE(point_master_at(&st_, "mydb", false, &error)) << error;
    EXPECT_FALSE(st_.changed);
    struct stat after;
    ASSERT_EQ(stat(st_.path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    testing::internal::CaptureStdout();
    file_rollback(&st_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tqrconfig: The database was not initialized.\n");
    EXPECT_EQ(tqtest::slurp(st_.path), "TalvoDB = MyDb\n");
}

// st_ keeps existed false and the default mode 0644, so the file is created. A rollback then has
// no old text to restore and must remove it.
TEST_F(MasterFile, CreatedWithThreeLinesAndRemovedByARollback) {
    std::string error;
    ASSERT_TRUE(point_master_at(&st_, "db1", false, &error)) << error;
    EXPECT_EQ(tqtest::slurp(st_.path), "TalvoUserid = talvo\nTalvoGroupid = talvo\nTalvoDB = db1\n");
    EXPECT_EQ(mode(), 0644u);
    testing::internal::CaptureStdout();
    file_rollback(&st_);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(access(st_.path.c_str(), F_OK), 0);
}

TEST_F(MasterFile, ALinkOrAStrangersFileIsLeftAlone) {
    const std::string real = dir_ + "/real.cfg";
    std::ofstream(real) << "TalvoDB = x\n";
    ASSERT_EQ(symlink(real.c_str(), st_.path.c_str()), 0);
    st_.existed = true;
    std::string error;
    EXPECT_FALSE(point_master_at(&st_, "db1", false, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(tqtest::slurp(real), "TalvoDB = x\n");
    // The link has to go first, since write would otherwise follow it and change real.cfg. The
    // second case is a regular file that everyone may write, which is refused too and keeps its
    // text.
    unlink(st_.path.c_str());
    write("TalvoDB = x\n", 0666);
    EXPECT_FALSE(point_master_at(&st_, "db1", false, &error));
    EXPECT_EQ(tqtest::slurp(st_.path), "TalvoDB = x\n");
}

class Topology : public tqtest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        topo_ = dir_ + "/topology";
        cfg_ = dir_ + "/cfg";
        admin_ = dir_ + "/admin";
        // Both output files exist before the conversion, as in the command, where make_tmp_configs
        // runs before gen_tmp_configs.
        std::ofstream(cfg_).close();
        std::ofstream(admin_).close();
    }
    // Each call replaces the topology text but leaves the two output files alone; a test that
    // converts twice empties them itself.
    int convert(const std::string& text) {
        std::ofstream(topo_) << text;
        return gen_tmp_configs(topo_.c_str(), cfg_.c_str(), admin_.c_str());
    }
    std::string topo_, cfg_, admin_;
};

// The stanzas "before" and "other" are skipped, so 2 is counted. The label TQ-Config matches in
// any case; it is written as a comment, with the text after it on a line of its own. The region
// stanza goes to the admin file with its label kept, and ADMIN_FILE in the first file points
// there. Its last line gets the line end that the input lacks.
TEST_F(Topology, ConfigAndRegionStanzas) {
    const int n = convert(
        "before: not copied\n  X = 1\nTQ-Config: TOP = 1\n  A = 2\n# kept\n\nother: x\n  B = 3\n"
        "tq-regions: type = region\n  ADAPTER_HEARTBEAT_INTERVAL = 5");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(tqtest::slurp(cfg_), "# Automatically generated from stanza TQ-Config of file " + topo_ +
                                       ".\n# TQ-Config:\n TOP = 1\n  A = 2\n# kept\n\nADMIN_FILE = " + admin_ + "\n");
    // The stanza at the very end of the file is complete.
    EXPECT_EQ(tqtest::slurp(admin_), "\n# Automatically generated from stanza tq-regions of file " + topo_ +
                                         ".\ntq-regions:  type = region\n  ADAPTER_HEARTBEAT_INTERVAL = 5\n");
}

// Without a region stanza there is no ADMIN_FILE line. A topology that holds only tq-setup
// stanzas, or that cannot be opened, gives 0, which initialise takes as nothing to load.
TEST_F(Topology, CountsAndEdgeCases) {
    EXPECT_EQ(convert("tq-config:\n  A = 1\n"), 1);
    EXPECT_EQ(tqtest::slurp(cfg_).find("ADMIN_FILE"), std::string::npos);
    std::ofstream(cfg_).close();
    // tq-setup stanzas are converted but not counted.
    EXPECT_EQ(convert("tq-setup:\n  A = 1\ntq-setup:\n  B = 2\n"), 0);
    EXPECT_NE(tqtest::slurp(cfg_).find("  B = 2\n"), std::string::npos);
    EXPECT_EQ(gen_tmp_configs((dir_ + "/missing").c_str(), cfg_.c_str(), admin_.c_str()), 0);
}

TEST(LabelLines, WhatIsALabelLine) {
    EXPECT_EQ(is_label_line("tq-config:"), 1);
    EXPECT_EQ(is_label_line("  x: y"), 1);
    EXPECT_EQ(is_label_line("# c: d"), 0);
    EXPECT_EQ(is_label_line("   # c: d"), 0);
    EXPECT_EQ(is_label_line("   "), 0);
    EXPECT_EQ(is_label_line("A = 1"), 0);
    EXPECT_EQ(is_label_line(nullptr), 0);
}

TEST(TmpConfigs, MadeAndRemoved) {
    char d[] = "/tmp/tq_tmpcfg_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    ASSERT_TRUE(make_tmp_configs(dir + "/Talvo_config", dir + "/Talvo_admin"));
    // Copied because the cleanup empties both buffers, and the names are still needed to check
    // that the files are gone.
    const std::string c = topology_config, a = topology_admin;
    EXPECT_EQ(c.rfind(dir + "/Talvo_config.", 0), 0u);
    EXPECT_EQ(access(c.c_str(), F_OK), 0);
    EXPECT_EQ(access(a.c_str(), F_OK), 0);
    atexit_cleanup_tmp_config();
    EXPECT_NE(access(c.c_str(), F_OK), 0);
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_EQ(topology_config[0], '\0');
    // A stem in a directory that does not exist leaves nothing behind.
    EXPECT_FALSE(make_tmp_configs(dir + "/Talvo_config", dir + "/none/Talvo_admin"));
    EXPECT_EQ(topology_config[0], '\0');
    // rmdir succeeds only on an empty directory, so it also proves that the failed call above left
    // no Talvo_config file behind.
    EXPECT_EQ(rmdir(d), 0);
}

} // namespace
