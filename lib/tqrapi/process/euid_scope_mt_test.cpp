/*
 * Checks that an EuidScope gives the user's ids and groups to the calling thread alone and puts
 * root's back at the end of its block. The first test holds a worker inside a scope by means of
 * two promises while the main thread looks at its own ids, groups and file access. The second runs
 * four threads through short scopes at the same time. Both need real and effective uid 0 and are
 * skipped otherwise.
 */
#include "tqrapi/process/EuidScope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// getgroups with size 0 only answers the count; the second call fills the vector. Sorting makes
// two snapshots comparable whatever order the groups come in.
std::vector<gid_t> groupsNow() {
    int n = getgroups(0, nullptr);
    std::vector<gid_t> g(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) g.resize(static_cast<size_t>(getgroups(n, g.data())));
    std::sort(g.begin(), g.end());
    return g;
}

// A root-only file in a directory of its own.
struct RootOnlyFile {
    std::string dir, path;
    RootOnlyFile() {
        char t[] = "/tmp/euid_scope_XXXXXX";
        dir = mkdtemp(t);
        // mkdtemp makes the directory with mode 0700. Opened to 0755, it lets any user pass, so a
        // refused open can only come from the file's own mode 0600.
        chmod(dir.c_str(), 0755);
        path = dir + "/secret";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) close(fd);
    }
    ~RootOnlyFile() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // 0 when the calling thread may read it, else the errno.
    int readable() const {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return errno;
        close(fd);
        return 0;
    }
};

} // namespace

// While one thread works as a user, every other thread keeps root's ids,
// groups and access; the thread itself has the user's and gets root's back.
TEST(EuidScope, OnlyTheCallingThreadChangesIds) {
    if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "needs root";
    RootOnlyFile f;
    const std::vector<gid_t> rootGroups = groupsNow();
    std::promise<void> inside, checked;
    std::future<void> checkedF = checked.get_future();
    struct Seen {
        uid_t euid = 0;
        gid_t egid = 0;
        int access = -1;
        std::vector<gid_t> groups;
        bool ok = false;
    } user, after;
    std::thread worker([&] {
        {
            EuidScope as(kNobody, kNogroup);
            user = {tq_thread_euid(), tq_thread_egid(), f.readable(), groupsNow(), as.ok()};
            inside.set_value();
            // Keeps the scope open until the main thread has made its checks; otherwise root's ids
            // might be back before anything was compared.
            checkedF.wait();
        }
        after = {tq_thread_euid(), tq_thread_egid(), f.readable(), groupsNow(), true};
    });
    inside.get_future().wait();
    // Meanwhile, on this thread.
    EXPECT_EQ(tq_thread_euid(), 0u);
    EXPECT_EQ(tq_thread_egid(), 0u);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(f.readable(), 0);
    EXPECT_EQ(groupsNow(), rootGroups);
    checked.set_value();
    worker.join();

    EXPECT_TRUE(user.ok);
    EXPECT_EQ(user.euid, kNobody);
    EXPECT_EQ(user.egid, kNogroup);
    EXPECT_EQ(user.access, EACCES);
    EXPECT_TRUE(std::find(user.groups.begin(), user.groups.end(), 0u) == user.groups.end())
        << "root's group stays among the user's supplementary groups";
    EXPECT_EQ(after.euid, 0u);
    EXPECT_EQ(after.egid, 0u);
    EXPECT_EQ(after.access, 0);
    EXPECT_EQ(after.groups, rootGroups);
}

// Brackets on several threads at once, for different users, never see
// each other's ids.
TEST(EuidScope, ConcurrentBracketsKeepTheirOwnUser) {
    if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "needs root";
    const uid_t users[] = {kNobody, 1, 2, 0};
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the main thread reads the
    // counts only after the joins.
    std::vector<int> wrong(std::size(users), 0);
    for (size_t i = 0; i < std::size(users); ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 2000; ++round) {
                EuidScope as(users[i], static_cast<gid_t>(users[i]));
                if (!as.ok() || tq_thread_euid() != users[i] || tq_thread_egid() != users[i]) ++wrong[i];
            }
            // Looks once more outside the loop: the last scope has closed, so the thread must be
            // root again.
            if (tq_thread_euid() != 0) ++wrong[i];
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < std::size(users); ++i) EXPECT_EQ(wrong[i], 0) << "user " << users[i];
    EXPECT_EQ(geteuid(), 0u);
}
