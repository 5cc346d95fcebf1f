// Log files written in batches: every line arrives, whole and in order, at
// the flush points, within the bound, at exit and on abort.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/test_tempdir.h"

namespace {

using tqtest::slurp;

// Polls every 10 ms and tests once more after the last sleep. Only the sleeps count towards ms, so
// a slow cond makes the wait longer than 5000 ms.
bool eventually(const std::function<bool()>& cond, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

class Batched : public tqtest::TempDirTest {};

// Counts the writes that reach the output.
struct CountingFile {
    int writes = 0;
    std::string data;
    FILE* open() {
        // Zeroed so that the read, seek and close hooks are null: stdio then has nothing but the
        // write hook to call.
        cookie_io_functions_t io = {};
        io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
            auto* self = static_cast<CountingFile*>(c);
            ++self->writes;
            self->data.append(buf, n);
            // Claims the whole buffer; a smaller count would make stdio treat the write as failed.
            return static_cast<ssize_t>(n);
        };
        return fopencookie(this, "w", io);
    }
};

TEST_F(Batched, LinesGoOutTogetherAndInOrderAtTheFlushPoint) {
    struct Case {
        bool batched;
        int maxWrites;
    };
    for (Case c : {Case{false, 200}, Case{true, 10}}) {
        SCOPED_TRACE(c.batched ? "batched" : "line by line");
        // The stream keeps the address of out, so out is declared outside the block that holds the
        // printer and outlives it.
        CountingFile out;
        auto* obj = new PrinterToFile(out.open(), 0, 1);
        obj->setBatched(c.batched);
        {
            Printer p(obj, D_ALWAYS);
            std::string want;
            for (int i = 0; i < 200; ++i) {
                std::string line = "line " + std::to_string(i) + "\n";
                p.print(D_ALWAYS, line.c_str());
                want += line;
            }
            tq_log_flush();
            EXPECT_EQ(out.data, want);
            // The 200 lines make 70 + 720 + 900 = 1690 bytes. Line by line gives exactly one write
            // each. Batched mode gets only an upper bound, because a timed write may fall between
            // two prints.
            if (c.batched)
                EXPECT_LE(out.writes, c.maxWrites);
            else
                EXPECT_EQ(out.writes, c.maxWrites);
        }
    }
}

TEST_F(Batched, ManyThreadsLinesStayWholeAndEachThreadsInItsOrder) {
    std::string path = dir_ + "/SchedLog";
    auto* obj = new PrinterToFile(path.c_str(), 0, false);
    ASSERT_TRUE(obj->ok());
    obj->setBatched(true);
    Printer p(obj, D_ALWAYS);
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                std::string line =
                    "t" + std::to_string(t) + " n" + std::to_string(i) + " " + std::string(40, 'x') + "\n";
                p.print(D_ALWAYS, line.c_str());
                // Fires at i = 0, 97, 194, 291, 388 and 485, so flushes from eight threads run
                // into the prints of the others.
                if (i % 97 == 0) tq_log_flush();
            }
        });
    // All threads must have printed before the last flush, or the file could be read with lines
    // still to come.
    for (auto& t : ts) t.join();
    tq_log_flush();
    std::istringstream in(slurp(path));
    std::string line;
    std::map<int, int> next;
    int count = 0;
    while (std::getline(in, line)) {
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d", &t, &n), 2) << line;
        // Finds torn or merged lines by length: in "t3 n12 xxx..." the second space is at 6, so
        // the size must be 6 + 1 + 40 = 47.
        ASSERT_EQ(line.size(), line.find(' ', line.find(' ') + 1) + 1 + 40) << line;
        EXPECT_EQ(n, next[t]) << "thread " << t;
        // Continues from the number just read, so one lost line gives one failure and not one for
        // every line after it.
        next[t] = n + 1;
        ++count;
    }
    // Lines lost at the end of a thread's run leave no gap in the order; only the total of 4000
    // shows them.
    EXPECT_EQ(count, kThreads * kLines);
}

// A line left waiting is written by the flushing thread within its bound,
// with no flush point: so a kill -9 after that finds it in the file.
TEST_F(Batched, AWaitingLineIsWrittenWithinTheBoundAndSurvivesKill9) {
    std::string path = dir_ + "/log";
    // The printer is made after the fork because threads of the parent do not exist in the child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto* obj = new PrinterToFile(path.c_str(), 0, false);
        obj->setBatched(true);
        Printer* p = new Printer(obj, D_ALWAYS);
        p->print(D_ALWAYS, "before the kill\n");
        // The child neither flushes nor exits, which leaves the timed write as the only way to the
        // file. The loop is there because pause returns after a handled signal.
        for (;;) pause();
    }
    bool seen = eventually([&] { return slurp(path) == "before the kill\n"; });
    // Killed and reaped before any check, so a failure leaves no child behind.
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(seen);
    // Shows that the child was still waiting when killed, and had not written the line by exiting.
    EXPECT_TRUE(WIFSIGNALED(st));
}

// Exit and abort write what waits, though the flushing thread had no time.
TEST_F(Batched, ExitAndAbortWriteWhatWaits) {
    struct Case {
        const char* what;
        bool abort;
    };
    for (Case c : {Case{"exit", false}, Case{"abort", true}}) {
        SCOPED_TRACE(c.what);
        std::string path = dir_ + "/" + c.what;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto* obj = new PrinterToFile(path.c_str(), 0, false);
            obj->setBatched(true);
            // Never deleted, so no destructor of this printer can be what writes the line.
            Printer* p = new Printer(obj, D_ALWAYS);
            p->print(D_ALWAYS, "last words\n");
            if (c.abort) abort();
            // Runs the exit handlers, unlike _exit; abort above skips them, so the two cases reach
            // the file by different routes.
            exit(3);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (c.abort) {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT);
        } else {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);
        }
        EXPECT_EQ(slurp(path), "last words\n");
    }
}

} // namespace
