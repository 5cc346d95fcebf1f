/*
 * Stresses the logging path with several threads at once. The first test has four threads write
 * numbered lines through one file printer and then reads the files back to check that lines are
 * whole and in order; the second keeps replacing the default printer while three threads log
 * through it. In both, the threads are joined before the default printer is removed, since
 * dprintfx finds its printer through that shared pointer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/test_tempdir.h"

namespace {

// Line ends are stripped, and a file that cannot be opened gives an empty list.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream f(path);
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
}

class TempDirMt : public tqtest::TempDirTest {};

// Lines from many threads arrive whole, none lost, through a capped file
// that rotates underneath them.
TEST_F(TempDirMt, ConcurrentLinesStayWholeAcrossRotation) {
    std::string path = dir_ + "/log";
    // A line is 35 bytes with its end, so 4 * 400 lines make 56000 bytes. That is below the cap of
    // 1048576, so this part does not rotate and all 1600 lines must be in the one file.
    Printer* p = new Printer(new PrinterToFile(path.c_str(), 1 << 20, false), D_ALWAYS);
    p->get_ref();
    Printer::setDefPrinter(p);
    constexpr int kThreads = 4, kLines = 400;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) dprintfx(D_ALWAYS, "thread %d line %04d %s\n", t, i, "payload-payload");
        });
    }
    for (auto& t : ts) t.join();
    Printer::setDefPrinter(nullptr);
    // Drops the last reference, so the printer is gone before the file is read.
    p->rel_ref();
    std::vector<std::string> all = lines_of(path);
    ASSERT_EQ(all.size(), size_t{kThreads * kLines});
    // The line number expected next from each thread. Lines of different threads may mix freely,
    // but within one thread they count up from 0 without a gap.
    std::vector<int> next(kThreads, 0);
    for (const auto& l : all) {
        int t = -1, i = -1;
        char tail[32] = "";
        // The width 31 leaves room for the terminator in tail[32]; a result other than 3 means a
        // damaged line.
        ASSERT_EQ(sscanf(l.c_str(), "thread %d line %d %31s", &t, &i, tail), 3) << l;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]++); // each thread's lines keep their order
        EXPECT_STREQ(tail, "payload-payload");
    }

    // The same with a small cap: whatever is kept is whole lines.
    std::string small = dir_ + "/small";
    // At 35 bytes a line, a cap of 2000 holds 57 lines (1995 bytes), so 1600 lines rotate many
    // times. Only the file and its .old remain, which is why the lines are not counted here.
    Printer* q = new Printer(new PrinterToFile(small.c_str(), 2000, false), D_ALWAYS);
    q->get_ref();
    Printer::setDefPrinter(q);
    ts.clear();
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) dprintfx(D_ALWAYS, "thread %d line %04d %s\n", t, i, "payload-payload");
        });
    }
    for (auto& t : ts) t.join();
    Printer::setDefPrinter(nullptr);
    q->rel_ref();
    for (const std::string& f : {small, small + ".old"}) {
        auto ls = lines_of(f);
        EXPECT_FALSE(ls.empty()) << f;
        // The thread number has one digit and the line number is padded to four, so whole lines
        // have the same length (34 without the end) and a torn or joined one shows up by its size.
        for (const auto& l : ls) EXPECT_EQ(l.size(), std::string("thread 0 line 0000 payload-payload").size()) << l;
    }
}

// Swapping the default printer while other threads log: each old printer
// lives until the last message through it is done.
TEST(PrinterMt, DefaultPrinterSwapsWhileLogging) {
    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    // The test owns this stream and the printers share it, so it is closed only after the threads
    // are joined and the last printer is released.
    FILE* sink = fopen("/dev/null", "a");
    ASSERT_NE(sink, nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; ++t) {
        ts.emplace_back([&] {
            while (!stop.load()) {
                dprintfx(D_ALWAYS, "%s %d\n", "message", 1);
                if (dprintf_flag_is_set(D_LOCK)) dprintfx(D_LOCK, "trace\n");
                ++written;
            }
        });
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs until there were at least 200 swaps and 2000 messages. The ten-second limit ends the
    // loop on a stalled run, and the count check at the end then fails.
    for (int i = 0; (i < 200 || written.load() < 2000) && std::chrono::steady_clock::now() < until; ++i) {
        Printer* p = new Printer(new PrinterToFile(sink, 0, 0), D_ALWAYS);
        // D_LOCK switches on and off with every swap, so the threads' flag query and the call
        // after it may meet different printers.
        p->set_debug_flags(i % 2 ? D_LOCK : 0);
        Printer::setDefPrinter(p); // the previous one is released
    }
    stop = true;
    // The threads must stop first: without a default printer their D_ALWAYS lines would go to
    // stderr.
    for (auto& t : ts) t.join();
    Printer::setDefPrinter(nullptr);
    fclose(sink);
    EXPECT_GE(written.load(), 2000);
    EXPECT_EQ(Printer::defPrinter(), nullptr);
}

} // namespace
