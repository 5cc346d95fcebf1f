/*
 * Checks the printer and the objects it writes through. A Printer decides by its flags whether a
 * text is written, adds a stamp where one is due, keeps a copy in its ring buffer if it has one,
 * and hands the text to its PrinterObj, which does the output. The tests follow that path for
 * files (refusal, rotation, held flushing), the standard streams, reference counts, the buffer and
 * the stamp. The Printer owns the object given to it, so tests keep a raw pointer to that object
 * only while the Printer lives.
 */
#include "tqrapi/log/TqPrinter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/log/logtest_util.h"
#include "tqrapi/text/test_tempdir.h"

namespace {

using tqtest::slurp;

class TempDir : public tqtest::TempDirTest {};

// A daemon's log is never opened through a planted link (whose target
// would get the log's lines) nor on a FIFO (which would hold the open);
// a plain file and /dev/null serve.
TEST_F(TempDir, ALogNameThatIsALinkOrAFifoIsRefused) {
    const std::string target = dir_ + "/target", link = dir_ + "/LinkLog", fifo = dir_ + "/FifoLog";
    // Known content in the link's target reveals both ways of harming it: a line appended through
    // the link, or the file emptied by the truncating case.
    std::ofstream(target) << "kept\n";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string path;
        bool truncate;
        bool ok;
    } cases[] = {
        {link, false, false},       {link, true, false}, {fifo, false, false}, {dir_ + "/PlainLog", false, true},
        {"/dev/null", false, true},
    };
    for (const Case& c : cases) {
        // The constructor reports a refusal through ok() alone, so the loop can go through good
        // and bad names alike.
        PrinterToFile f(c.path.c_str(), 0, c.truncate);
        EXPECT_EQ(f.ok(), c.ok) << c.path << (c.truncate ? " truncated" : "");
    }
    EXPECT_EQ(slurp(target), "kept\n");
}

TEST_F(TempDir, LogFileRotatesToOldAtItsCap) {
    std::string path = dir_ + "/SchedLog";
    // The plain pointer is kept to ask ok(); the Printer below takes the object over and it is not
    // deleted here.
    auto* obj = new PrinterToFile(path.c_str(), 100, false);
    ASSERT_TRUE(obj->ok());
    Printer p(obj, D_ALWAYS);
    std::string line(39, 'a');
    line += '\n'; // 40 bytes
    p.print(D_ALWAYS, line.c_str());
    p.print(D_ALWAYS, line.c_str());
    // Two lines of 40 bytes make 80, still within the cap of 100, so no .old file may exist yet.
    EXPECT_EQ(slurp(path).size(), 80u);
    EXPECT_NE(access((path + ".old").c_str(), F_OK), 0);
    std::string b(39, 'b');
    b += '\n';
    p.print(D_ALWAYS, b.c_str()); // 120 > 100: the first two lines move aside
    EXPECT_EQ(slurp(path + ".old"), line + line);
    EXPECT_EQ(slurp(path), b);
    // A message larger than the cap still goes out whole, into a fresh file.
    std::string huge(300, 'c');
    // 40 + 300 is over the cap, so the file moves aside first. The .old file then holds only the b
    // line: a rotation replaces the previous .old, and the two oldest lines are gone.
    p.print(D_ALWAYS, huge.c_str());
    EXPECT_EQ(slurp(path + ".old"), b);
    EXPECT_EQ(slurp(path), huge);
}

TEST_F(TempDir, AppendsToAnExistingFileAndCountsItsSize) {
    std::string path = dir_ + "/log";
    {
        std::ofstream f(path);
        f << std::string(90, 'x');
    }
    {
        Printer p(new PrinterToFile(path.c_str(), 100, false), D_ALWAYS);
        // 90 bytes are already in the file and this line has 17; 107 is over 100, so it rotates.
        // Had the count started at 0, the line would have been appended to the old content.
        p.print(D_ALWAYS, "0123456789ABCDEF\n");
    }
    EXPECT_EQ(slurp(path + ".old").size(), 90u);
    EXPECT_EQ(slurp(path), "0123456789ABCDEF\n");
    {
        // A cap of 0 means no limit, and `true` empties the file on opening instead of appending.
        Printer p(new PrinterToFile(path.c_str(), 0, true), D_ALWAYS); // truncate, no cap
        p.print(D_ALWAYS, "fresh\n");
    }
    EXPECT_EQ(slurp(path), "fresh\n");
}

// Lines are in the file as soon as they are written, except while a bulk
// phase holds the flushing; the last release writes what waited, and the
// rotation at the cap still sees every byte.
TEST_F(TempDir, HeldFlushingWritesAtTheLastRelease) {
    std::string path = dir_ + "/SchedLog";
    auto* obj = new PrinterToFile(path.c_str(), 1000, false);
    ASSERT_TRUE(obj->ok());
    Printer p(obj, D_ALWAYS);
    p.print(D_ALWAYS, "one\n");
    EXPECT_EQ(slurp(path), "one\n");
    obj->holdFlush(true);
    // Holds are counted: two calls with true need two with false before anything is flushed.
    obj->holdFlush(true);
    p.print(D_ALWAYS, "two\n");
    EXPECT_EQ(slurp(path), "one\n");
    obj->holdFlush(false);
    EXPECT_EQ(slurp(path), "one\n"); // still held once
    obj->holdFlush(false);
    EXPECT_EQ(slurp(path), "one\ntwo\n");
    p.print(D_ALWAYS, "three\n");
    EXPECT_EQ(slurp(path), "one\ntwo\nthree\n");

    // The file has 14 bytes now (4 + 4 + 6). With three lines of 400, the first two bring it to
    // 814, and the third would make 1214, over the cap of 1000. So 814 bytes move to .old and one
    // line stays, which works only if bytes still waiting in memory are counted too.
    obj->holdFlush(true);
    std::string line(399, 'x');
    line += '\n';
    for (int i = 0; i < 3; ++i) p.print(D_ALWAYS, line.c_str()); // past the cap: one rotation
    obj->holdFlush(false);
    EXPECT_EQ(slurp(path + ".old").size(), 14u + 800u);
    EXPECT_EQ(slurp(path), line);
}

TEST_F(TempDir, UnopenableFileIsReported) {
    // The directory does not exist, so the open fails, but the object stays usable: writing gives
    // a negative result and a later open() can succeed.
    PrinterToFile f((dir_ + "/no/such/dir/log").c_str(), 0, false);
    EXPECT_FALSE(f.ok());
    // The heap string is handed over to dprintfx, so the caller does not delete it.
    EXPECT_LT(f.dprintfx(new ::string("x")), 0);
    // open() takes a non-const char*, hence a writable buffer instead of c_str().
    char good[256];
    snprintf(good, sizeof good, "%s/later", dir_.c_str());
    EXPECT_EQ(f.open(good), 0);
    // The result is the number of bytes written, 3 for "ok" and the line end.
    EXPECT_EQ(f.dprintfx(new ::string("ok\n")), 3);
    EXPECT_EQ(f.dcopy(good), -1);
}

TEST(PrinterStd, StandardStreamsAreNamedAndNeverClosed) {
    {
        PrinterToStdout out;
        PrinterToStderr err;
        EXPECT_STREQ(out.getName().c_str(), "stdout");
        EXPECT_STREQ(err.getName().c_str(), "stderr");
        EXPECT_EQ(out.get_fp(), stdout);
        EXPECT_EQ(err.get_fp(), stderr);
        // The stream is open already, so open() has nothing to do, accepts a null name and answers
        // 0.
        EXPECT_EQ(out.open(nullptr), 0);
        EXPECT_EQ(out.dcopy(nullptr), -1);
    }
    // Both streams still work after the printers are gone.
    EXPECT_NE(fcntl(fileno(stdout), F_GETFD), -1);
    EXPECT_NE(fcntl(fileno(stderr), F_GETFD), -1);
    EXPECT_GE(fprintf(stdout, "%s", ""), 0);
    testing::internal::CaptureStdout();
    {
        Printer p(new PrinterToStdout(), D_ALWAYS);
        p.print(D_ALWAYS, "to stdout\n");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
}

TEST(PrinterRefs, DefaultPrinterHoldsOneReferenceAndZeroDeletes) {
    // Static because a local class cannot use the automatic variables of the function around it.
    static int deleted = 0;
    struct Obj : RecordingObj {
        using RecordingObj::RecordingObj;
        ~Obj() override { ++deleted; }
    };
    // The static survives a repeated run of the test in one process, so it is reset here.
    deleted = 0;
    std::vector<std::string> lines;
    Printer* p = new Printer(new Obj(&lines), D_ALWAYS);
    EXPECT_EQ(p->get_ref("frame"), 1);
    // The default slot takes a reference of its own: 1 for the frame, 2 with the default.
    Printer::setDefPrinter(p);
    EXPECT_EQ(p->display_ref(), 2);
    EXPECT_EQ(Printer::defPrinter(), p);
    Printer::setDefPrinter(p); // again: no second reference
    EXPECT_EQ(p->display_ref(), 2);
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(p->display_ref(), 1);
    EXPECT_EQ(deleted, 0);
    // Returns the new count. At 0 the printer deletes itself and its object, so `p` must not be
    // used afterwards.
    EXPECT_EQ(p->rel_ref("frame"), 0);
    EXPECT_EQ(deleted, 1);
}

TEST(PrinterRefsDeathTest, ReleaseBelowZeroAborts) {
    // The statement runs in a child process, so the abort does not end the test program. Releasing
    // `q` would take its count from 0 to -1; the empty pattern accepts whatever the child prints.
    EXPECT_DEATH(
        {
            Printer* p = new Printer(new PrinterToStderr(), D_ALWAYS);
            p->get_ref();
            p->rel_ref(); // deletes it
            Printer* q = new Printer(new PrinterToStderr(), D_ALWAYS);
            q->rel_ref(); // never referenced
        },
        "");
}

TEST(PrinterBuffer, DumpResultsAndRingCapacity) {
    std::vector<std::string> lines;
    Printer p(new RecordingObj(&lines), D_ALWAYS);
    EXPECT_EQ(p.dumpLogsToFile(), -3); // no buffer
    // The capacity is in bytes. The four texts below have 15, 15, 24 and 17, together 71; dropping
    // the first leaves 56, which fits into 64.
    p.setLogBufferSize(64);
    EXPECT_EQ(p.dumpLogsToFile(), -4);   // empty
    p.print(D_LOCK, "lock trace one\n"); // not written, but buffered
    p.print(D_LOCK, "lock trace two\n");
    p.print(D_ALWAYS, "always 0123456789012345\n"); // written and buffered
    p.print(D_LOCK, "lock trace three\n");          // pushes the oldest out
    // Only the D_ALWAYS text went to the object. The D_LOCK ones were merely buffered, since the
    // buffer takes texts that the flags do not select.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(p.dumpLogsToFile(), 0);
    // The dump reaches the object as one single text, with the surviving lines in their order.
    ASSERT_EQ(lines.size(), 2u);
    const std::string& dump = lines[1];
    EXPECT_EQ(dump.find("lock trace one"), std::string::npos);
    EXPECT_NE(dump.find("lock trace two\nalways 0123456789012345\nlock trace three\n"), std::string::npos);
    EXPECT_EQ(p.dumpLogsToFile(), -4); // emptied by the dump
    // Narrows what the buffer takes, so the D_LOCK text below is neither written nor kept and the
    // buffer stays empty.
    p.set_buffer_flags(D_ALWAYS);
    p.print(D_LOCK, "not kept\n");
    EXPECT_EQ(p.dumpLogsToFile(), -4);
}

TEST(PrinterBuffer, DisabledPrinterWritesNothingAndDumpFails) {
    std::vector<std::string> lines;
    Printer p(new RecordingObj(&lines), D_ALWAYS);
    p.setLogBufferSize(1024);
    p.print(D_ALWAYS, "before\n");
    p.disablePrint();
    p.print(D_ALWAYS, "after\n");
    // Once disabled, not even the always category is selected.
    EXPECT_FALSE(p.selects(D_ALWAYS));
    EXPECT_EQ(lines.size(), 1u);
    auto* file = new PrinterToFile(tmpfile(), 0, 1);
    Printer q(file, D_ALWAYS);
    q.setLogBufferSize(1024);
    // Puts something in the buffer, so that the -1 below comes from the disabled printer and not
    // from an empty buffer, which would give -4.
    q.print(D_ALWAYS, "x\n");
    q.disablePrint();
    EXPECT_EQ(q.dumpLogsToFile(), -1);
}

TEST(PrinterStamp, DaemonLinesCarryStampAndTagAtLineStarts) {
    std::vector<std::string> lines;
    Printer p(new RecordingObj(&lines), D_ALWAYS);
    p.setTimeStamp(true);
    // The blanks around the name are part of the tag and separate it from the time before it and
    // the text after it.
    p.setName(" Talvo_configurator ");
    p.print(D_ALWAYS, "first piece ");
    // The text before did not end its line, so this one continues it and gets no stamp. The stamp
    // depends on the previous text's line end, not on the call.
    p.print(D_ALWAYS, "continued\n");
    p.print(D_ALWAYS, "second\n");
    ASSERT_EQ(lines.size(), 3u);
    std::regex stamped(R"(\d\d/\d\d \d\d:\d\d:\d\d Talvo_configurator (first piece |second\n))");
    EXPECT_TRUE(std::regex_match(lines[0], stamped)) << lines[0];
    EXPECT_EQ(lines[1], "continued\n");
    EXPECT_TRUE(std::regex_match(lines[2], stamped)) << lines[2];
    Printer plain(new RecordingObj(&lines), D_ALWAYS);
    plain.print(D_ALWAYS, "no stamp\n");
    // Both printers record into `lines`, so the last entry is the one from the unstamped printer.
    EXPECT_EQ(lines.back(), "no stamp\n");
}

} // namespace
