/*
 * Exercises the dprintfx calls from the category mask to the place where the text ends up: default
 * printer, severe printer, sink, caller's buffer or stderr. Most tests install a recording printer
 * through DefaultPrinterScope and compare the lines it kept; the others capture stderr or collect
 * what the sink receives. The default printer, the sink and the command name are shared by the
 * whole process, so a test that changes one puts it back before it ends, and the next test relies
 * on that.
 */
#include "tqrapi/log/dprintf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/logtest_util.h"
#include "tqrapi/text/tqstring.h"

namespace {

// The printer's own flags and its debug flags are separate sources of selection. A mask is written
// when it shares a category bit with either one, or when it carries an always category; for
// instance 0x20 passes with 0x20 in either column.
struct SelectionCase {
    uint64_t printerFlags;
    uint64_t debugFlags;
    uint64_t mask;
    bool written;
};

TEST(DprintfSelection, MaskAgainstPrinterFlagsAndDebugFlags) {
    const SelectionCase cases[] = {
        {0, 0, D_ALWAYS, true},
        {0, 0, 0x20, false},
        {0, 0x20, 0x20, true},
        {0x20, 0, 0x20, true},
        {0, 0x20, 0x40, false},
        {0, 0, 0x81, true},  // catalogued, always
        {0, 0, 0x88, true},  // catalogued, always
        {0, 0, 0x82, false}, // formats only
        {0, 0, 0x80, false}, // the catalogue bit selects nothing
        {0, 0x80, 0x80, false},
        {0, D_REFCOUNT, D_REFCOUNT, true}, // 64-bit categories
        {0, D_REFCOUNT, D_TRANSNAME, false},
        {0, D_TRANSNAME, D_TRANSNAME | 1, true},
        {0, 0x100000, 0x100002, true}, // any common bit
    };
    for (const auto& c : cases) {
        // A fresh printer for each row keeps the flags and the recorded lines of one row out of
        // the next.
        DefaultPrinterScope scope(c.printerFlags);
        scope.printer->set_debug_flags(c.debugFlags);
        dprintfx(c.mask, "line\n");
        // The overload with the two numbers must follow the same selection as the plain one, so a
        // selected row leaves exactly two lines and any other row none.
        dprintfx(c.mask, 1, 1, "cat line\n");
        EXPECT_EQ(scope.lines.size(), c.written ? 2u : 0u)
            << std::hex << "flags " << c.printerFlags << " debug " << c.debugFlags << " mask " << c.mask;
        // Callers use this query to skip preparing a message, so it has to agree with what
        // dprintfx really does. Only zero or non-zero counts, not the value.
        EXPECT_EQ(dprintf_flag_is_set(c.mask) != 0, c.written) << std::hex << c.mask;
    }
}

TEST(DprintfSelection, NoDefaultPrinterWritesOnlyAlwaysCategories) {
    // A default printer left behind by an earlier test would decide the selection and take the
    // lines away from stderr.
    ASSERT_EQ(Printer::defPrinter(), nullptr);
    EXPECT_NE(dprintf_flag_is_set(D_ALWAYS), 0);
    EXPECT_EQ(dprintf_flag_is_set(D_LOCK), 0);
    testing::internal::CaptureStderr();
    dprintfx(D_LOCK, "hidden %d\n", 1);
    dprintfx(D_ALWAYS, "shown %d\n", 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "shown 2\n");
}

TEST(DprintfFormat, PositionalArgumentsAndLongTexts) {
    DefaultPrinterScope scope(D_ALWAYS);
    // The numbers pick the arguments by place: %2$s takes "two" although it stands first in the
    // text.
    dprintfx(0x81, 1, 2, "%2$s before %1$s (%3$d)\n", "one", "two", 3);
    std::string big(5000, 'x');
    // The text is 5003 bytes long (5000, then "|7" and the line end) and must arrive uncut as a
    // single entry.
    dprintfx(D_ALWAYS, "%s|%d\n", big.c_str(), 7);
    ASSERT_EQ(scope.lines.size(), 2u);
    EXPECT_EQ(scope.lines[0], "two before one (3)\n");
    EXPECT_EQ(scope.lines[1], big + "|7\n");
}

TEST(DprintfFormat, ToBufReplacesContentAndPrintsNothing) {
    DefaultPrinterScope scope(D_ALWAYS);
    ::string buf("old content that must go");
    dprintfToBuf(buf, 2, "%s=%d", "a", 1);
    EXPECT_EQ(std::string(buf.c_str()), "a=1");
    dprintfToBuf(buf, 0x82, 20, 47, "%1$s: cancelled by %2$s\n", "prog", "joe");
    EXPECT_EQ(std::string(buf.c_str()), "prog: cancelled by joe\n");
    EXPECT_TRUE(scope.lines.empty());
}

TEST(DprintfSink, ReceivesEveryMessageWithItsMask) {
    std::vector<std::pair<uint64_t, std::string>> got;
    // The sink sees D_LOCK although no printer selects it: it gets messages before or regardless
    // of the selection. The lambda holds `got` by reference, so it must be removed before `got`
    // goes away.
    dprintf_set_sink([&](uint64_t m, const char* t) { got.emplace_back(m, t); });
    testing::internal::CaptureStderr();
    dprintfx(D_LOCK, "lock %s\n", "x");
    dprintfx(0x81, 3, 4, "%1$s catalogued\n", "p");
    testing::internal::GetCapturedStderr();
    dprintf_set_sink(nullptr);
    dprintfx(D_LOCK, "after\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(D_LOCK, std::string("lock x\n")));
    EXPECT_EQ(got[1], std::make_pair(uint64_t{0x81}, std::string("p catalogued\n")));
}

TEST(DprintfCommand, ProgramNameIsKeptAndCatalogSetsItOnce) {
    // An empty name counts as unset, and dprintf_command then falls back to the name the program
    // was started under.
    dprintf_set_command("");
    EXPECT_FALSE(dprintf_command_is_set());
    EXPECT_STREQ(dprintf_command(), "tq_log_test"); // the started name meanwhile
    Printer* p = new Printer(new PrinterToStderr(), D_ALWAYS);
    // The catalogue does not exist, yet the program name given with it is still taken, because
    // none was set.
    p->catalog("tq-no-such-catalogue.cat", "Talvo_first", 0);
    EXPECT_STREQ(dprintf_command(), "Talvo_first");
    p->catalog("tq-no-such-catalogue.cat", "Talvo_second", 0);
    EXPECT_STREQ(dprintf_command(), "Talvo_first");
    // A new printer starts with no references, so this pair takes the count to 1 and back to 0,
    // which deletes it.
    p->get_ref();
    p->rel_ref();
    // Unlike catalog(), an explicit call replaces a name that is already set.
    dprintf_set_command("tqrq");
    EXPECT_STREQ(dprintf_command(), "tqrq");
    dprintf_set_command("");
}

TEST(DprintfSevere, SevereMessagesReachTheSeverePrinterOnce) {
    std::vector<std::string> severe;
    Printer* sev = new Printer(new RecordingObj(&severe), D_SEVERE);
    // Our own reference keeps the printer alive when setDefPrinter(nullptr) below gives up the one
    // held for the default.
    sev->get_ref();
    {
        DefaultPrinterScope scope(D_ALWAYS);
        dprintfx(D_SEVERE | 0x80, 1, 9, "%1$s: bad\n", "tqrq");
        dprintfx(D_ALWAYS, "normal\n");
        // The severe line went to the severe printer alone; the default printer has only the
        // normal one.
        EXPECT_EQ(scope.all(), "normal\n");
    }
    ASSERT_EQ(severe.size(), 1u);
    EXPECT_EQ(severe[0], "tqrq: bad\n");
    // The severe printer as default as well: written once, not twice.
    Printer::setDefPrinter(sev);
    dprintfx(D_SEVERE, "both\n");
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(severe.size(), 2u);
    // The last reference goes here, and the deleted printer must no longer be registered as the
    // severe one.
    sev->rel_ref();
    EXPECT_EQ(Printer::severePrinter(), nullptr);
}

} // namespace
