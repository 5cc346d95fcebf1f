#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "config/ProcScan.h"

namespace {

// A copy of sleep named as the master, run for a bounded time and always
// reaped.
class FakeMaster {
public:
    explicit FakeMaster(const std::string& name = "Talvo_master") {
        char tmpl[] = "/tmp/tq_fake_master_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        exe_ = dir_ + "/" + name;
        {
            std::ifstream in("/bin/sleep", std::ios::binary);
            std::ofstream out(exe_, std::ios::binary);
            out << in.rdbuf();
        }
        chmod(exe_.c_str(), 0755);
        pid_ = fork();
        if (pid_ == 0) {
            execl(exe_.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until the child runs the new program.
        for (int i = 0; i < 200; ++i) {
            char buf[4096];
            ssize_t n = readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buf, sizeof buf);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)) == exe_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FakeMaster() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!exe_.empty()) unlink(exe_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    pid_t pid() const { return pid_; }
    const std::string& exe() const { return exe_; }

private:
    std::string dir_, exe_;
    pid_t pid_ = -1;
};

bool contains(const std::vector<pid_t>& v, pid_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }

TEST(ProcScan, FindsTheMasterByItsExecutable) {
    FakeMaster master;
    ASSERT_GT(master.pid(), 0);
    std::vector<pid_t> found = tq_find_processes("Talvo_master", geteuid());
    EXPECT_TRUE(contains(found, master.pid()));
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
    if (geteuid() == 0) {
        pid_t pid = tq_find_master_pid();
        EXPECT_GT(pid, 0);
        EXPECT_LE(pid, master.pid()); // the first of possibly several
    }
    // Another user's process of that name is not the master.
    EXPECT_FALSE(contains(tq_find_processes("Talvo_master", geteuid() + 4711), master.pid()));
}

TEST(ProcScan, ANameOnTheCommandLineIsNotEnough) {
    // A process that merely mentions the name (an editor, a grep) must not
    // be taken for the master; nor must a program with a longer name.
    FakeMaster other("Talvo_master_old");
    ASSERT_GT(other.pid(), 0);
    EXPECT_FALSE(contains(tq_find_processes("Talvo_master", geteuid()), other.pid()));
    EXPECT_TRUE(contains(tq_find_processes("Talvo_master_old", geteuid()), other.pid()));
}

TEST(ProcScan, DeletedExecutableStillCounts) {
    FakeMaster master;
    ASSERT_GT(master.pid(), 0);
    ASSERT_EQ(unlink(master.exe().c_str()), 0); // now shows as "... (deleted)"
    EXPECT_TRUE(contains(tq_find_processes("Talvo_master", geteuid()), master.pid()));
}

TEST(ProcScan, NoProcessesInAnEmptyTree) {
    EXPECT_TRUE(tq_find_processes("Talvo_master", 0, "/nonexistent").empty());
    EXPECT_EQ(tq_find_master_pid("/nonexistent"), 0);
}

} // namespace
