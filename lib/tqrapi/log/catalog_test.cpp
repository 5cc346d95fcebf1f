/*
 * Tests how a catalogue text takes the place of a message's default text. A table first checks the
 * rule that both texts must take the same arguments. The fixture then compiles a small catalogue
 * with gencat and logs through it, once as the process's catalogue and once as a printer's own,
 * and the last test runs with no catalogue at all. The catalogue name, NLSPATH and the default
 * printer belong to the whole process, so what a test changes is put back for the next one.
 */
#include "tqrapi/log/TqCatalog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/test_tempdir.h"
#include "tqrapi/log/logtest_util.h"
#include "tqrapi/text/tqstring.h"

namespace {

// Compares argument types by position: "%2$d then %1$s" takes a string, then an int, just as "%s
// %d" does. Flags, width digits and "%%" take no argument and do not count, while "*" adds an int.
// "%n" fails even against itself.
TEST(FormatCompatible, SignaturesTable) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"%s: %d\n", "%1$s: %2$d\n", true},
        {"%2$d then %1$s", "%s %d", true}, // reordered positions
        {"%s %s", "%s %d", false},
        {"%s", "%s %s", false}, // one argument more
        {"%ld", "%d", false},
        {"%lld", "%qd", true},
        {"%-16s %5.2f %%", "%1$-16s %2$g", true},
        {"%*d", "%d %d", true}, // the width takes an int
        {"%n", "%n", false},    // never
        {"%s %n", "%s", false},
        {"%3$s %1$s", "%s %s %s", false}, // a gap
        {"%1$s %s", "%s %s", false},      // mixed forms
        {"plain", "other plain", true},
        {"%", "", false},
        {"%Lf", "%f", false},
        {"%p", "%s", false},
        {"%c", "%d", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tq_format_compatible(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
    EXPECT_FALSE(tq_format_compatible(nullptr, "x"));
}

// Builds a catalogue with gencat in a private directory and points NLSPATH
// at it.
class CatalogFiles : public tqtest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so it has to be
        // looked for here before dir_ is used.
        if (HasFatalFailure()) return;
        std::string msg = dir_ + "/tqtest.msg";
        {
            // The inner block closes the file, so its text is on disk before gencat reads it.
            std::ofstream f(msg);
            // Each entry ends in a backslash and an n, which gencat turns into a newline, followed
            // by the real newline that ends the entry.
            f << "$set 1\n"
              << "1 Catalogue: %1$s has %2$d jobs\\n\n"
              << "2 Mismatch %1$d\\n\n"
              << "3 %2$s comes before %1$s\\n\n"
              << "$set 20\n"
              << "47 Step cancelled by %1$s\\n\n";
        }
        std::string cmd = "gencat " + dir_ + "/tqtest.cat " + msg + " >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
        const char* old = getenv("NLSPATH");
        // Copied because setenv may invalidate the pointer. The flag tells an unset variable from
        // an empty one.
        if (old != nullptr) oldNls_ = old, hadNls_ = true;
        // %N stands for the catalogue name, so "tqtest.cat" is found as dir_/tqtest.cat.
        setenv("NLSPATH", (dir_ + "/%N").c_str(), 1);
        // Also drops any catalogue opened earlier, so the next lookup opens one under the new
        // NLSPATH.
        dprintf_set_catalog_name("tqtest.cat");
    }
    void TearDown() override {
        dprintf_set_catalog_name("talvo.cat");
        if (hadNls_)
            setenv("NLSPATH", oldNls_.c_str(), 1);
        else
            unsetenv("NLSPATH");
        TempDirTest::TearDown();
    }
    std::string oldNls_;
    bool hadNls_ = false;
};

TEST_F(CatalogFiles, EntriesReplaceDefaultsOnlyWhenTheyMatch) {
    DefaultPrinterScope scope(D_ALWAYS);
    // 0x81 is D_CATALOG with D_ALWAYS: the message is looked up and also always written.
    dprintfx(0x81, 1, 1, "%1$s: default %2$d\n", "schedd", 5); // found
    dprintfx(0x81, 1, 2, "%1$s: kept default\n", "schedd");    // wrong argument type
    dprintfx(0x81, 1, 3, "%1$s then %2$s\n", "a", "b");        // reordering text
    dprintfx(0x81, 1, 99, "%1$s: no entry\n", "schedd");       // missing number
    dprintfx(0x81, 7, 1, "%1$s: no set\n", "schedd");          // missing set
    dprintfx(D_ALWAYS, 1, 1, "not catalogued %s\n", "x");      // no 0x80: default
    // Must stop the test on failure, since the lines below index up to 5.
    ASSERT_EQ(scope.lines.size(), 6u);
    EXPECT_EQ(scope.lines[0], "Catalogue: schedd has 5 jobs\n");
    EXPECT_EQ(scope.lines[1], "schedd: kept default\n");
    EXPECT_EQ(scope.lines[2], "b comes before a\n");
    EXPECT_EQ(scope.lines[3], "schedd: no entry\n");
    EXPECT_EQ(scope.lines[4], "schedd: no set\n");
    EXPECT_EQ(scope.lines[5], "not catalogued x\n");
    ::string buf;
    // 0x82 holds no always-written category, yet the text is formatted: dprintfToBuf uses the mask
    // only for the catalogue bit. The default's "%s" matches the entry's "%1$s".
    dprintfToBuf(buf, 0x82, 20, 47, "The job step was cancelled by %s\n", "joe");
    EXPECT_EQ(std::string(buf.c_str()), "Step cancelled by joe\n");
}

TEST_F(CatalogFiles, PrinterCatalogueWinsOverTheProcessCatalogue) {
    // With the process's catalogue missing, a catalogue text can only come from the printer's own.
    dprintf_set_catalog_name("tq-missing.cat");
    std::vector<std::string> lines;
    Printer* p = new Printer(new RecordingObj(&lines), D_ALWAYS);
    nl_catd cd = p->catalog("tqtest.cat", "tqtest", 0);
    EXPECT_NE(cd, TQ_NO_CATALOG);
    EXPECT_EQ(p->catd(), cd);
    // The test's own reference keeps p alive after it stops being the default printer, until
    // rel_ref at the end.
    p->get_ref();
    Printer::setDefPrinter(p);
    dprintfx(0x81, 1, 1, "%1$s: default %2$d\n", "rm", 1);
    Printer::setDefPrinter(nullptr);
    dprintfx(0x81, 1, 1, "%1$s: default %2$d\n", "rm", 2); // process catalogue is missing
    // The second message had no default printer and went to standard error, so it is not among the
    // recorded lines.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Catalogue: rm has 1 jobs\n");
    p->rel_ref();
}

TEST(CatalogMissing, DefaultTextsWithoutAnyCatalogue) {
    dprintf_set_catalog_name("tq-definitely-missing.cat");
    EXPECT_EQ(tq_catalog_open("tq-definitely-missing.cat"), TQ_NO_CATALOG);
    EXPECT_STREQ(tq_catalog_text(TQ_NO_CATALOG, 1, 1, "default"), "default");
    DefaultPrinterScope scope(D_ALWAYS);
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$d\n", "tqrq", "1.0", 204);
    // "tqrq" is padded with 12 spaces to 16 columns, and the format's own space makes 13.
    EXPECT_EQ(scope.all(), "tqrq             1.0  204\n");
    dprintf_set_catalog_name("talvo.cat");
}

} // namespace
