// The startd's workload statistics read from a process table written by
// hand: the members of a group are summed, others left out, the leader's
// waited-for children counted, odd command names read right.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "peers/startd/StartdWlm.h"
#include "tqrapi/cmdapi/WlmStat.h"

namespace {

namespace fs = std::filesystem;

class GroupUsage : public testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/tq_wlm_XXXXXX";
        ASSERT_NE(::mkdtemp(t), nullptr);
        root_ = t;
    }
    void TearDown() override { fs::remove_all(root_); }
    // A process: its stat line and the memory lines of its status.
    void proc(int pid, const std::string& comm, int pgrp, int utime, int stime, int cutime, int cstime, int rss,
              int hwm, int vm, int peak, int huge) {
        const fs::path d = root_ / std::to_string(pid);
        fs::create_directories(d);
        std::ofstream(d / "stat") << pid << " (" << comm << ") S 1 " << pgrp << " " << pgrp << " 0 -1 0 0 0 0 0 "
                                  << utime << " " << stime << " " << cutime << " " << cstime << " 20 0 1 0 100 0 0\n";
        std::ofstream(d / "status") << "Name:\t" << comm << "\nVmPeak:\t" << peak << " kB\nVmSize:\t" << vm
                                    << " kB\nVmHWM:\t" << hwm << " kB\nVmRSS:\t" << rss << " kB\nHugetlbPages:\t"
                                    << huge << " kB\n";
    }
    fs::path root_;
};

TEST_F(GroupUsage, SumsTheGroupsProcessesOnly) {
    const long tick = ::sysconf(_SC_CLK_TCK);
    proc(100, "sh", 100, tick, tick, 2 * tick, 0, 1000, 1500, 5000, 6000, 0);
    proc(101, "a) b (c", 100, tick, 0, 9 * tick, 0, 200, 300, 700, 800, 2048); // children of a member: not added
    proc(200, "other", 200, 50 * tick, 0, 0, 0, 9999, 9999, 9999, 9999, 0);
    fs::create_directories(root_ / "self"); // not a process number
    WlmStat s;
    ASSERT_TRUE(startdAddGroupUsage(100, &s, root_.string()));
    EXPECT_EQ(s.cpu_total, 5000); // 1 + 1 + 2 (the leader's children) + 1 seconds
    EXPECT_EQ(s.real_memory_snapshot, 1200);
    EXPECT_EQ(s.real_memory_high_water, 1800);
    EXPECT_EQ(s.virtual_memory_snapshot, 5700);
    EXPECT_EQ(s.virtual_memory_high_water, 6800);
    EXPECT_EQ(s.large_page_snapshot, 2048);
    // A second group adds to what is there.
    ASSERT_TRUE(startdAddGroupUsage(200, &s, root_.string()));
    EXPECT_EQ(s.cpu_total, 55000);
    EXPECT_EQ(s.real_memory_snapshot, 11199);
    // A group without processes, and a table that cannot be read.
    WlmStat none;
    EXPECT_FALSE(startdAddGroupUsage(300, &none, root_.string()));
    EXPECT_FALSE(startdAddGroupUsage(100, &none, (root_ / "missing").string()));
    EXPECT_EQ(none.cpu_total, 0);
}

TEST(CpuPercent, OverTheElapsedTimeWithinBounds) {
    struct Row {
        long long cpu, elapsed;
        int want;
    } rows[] = {
        {500, 1000, 50}, {4000, 1000, 400}, {0, 1000, 0}, {10, 0, 0}, {-5, 1000, 0}, {LLONG_MAX / 200, 1, INT_MAX},
    };
    for (const Row& r : rows) EXPECT_EQ(startdCpuPercent(r.cpu, r.elapsed), r.want) << r.cpu << " over " << r.elapsed;
}

} // namespace
