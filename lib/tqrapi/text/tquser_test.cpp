/*
 * Runs the user lookups against the account the test runs under and the access check against a
 * temporary file. Names and ids are cross-checked with getuid(), so no particular account is
 * assumed, and the file's mode is changed for each case.
 */
#include "tqrapi/text/tquser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

TEST(UserHelpers, LookupsGrowASmallCallerBuffer) {
    struct passwd pw {};
    char* buf = static_cast<char*>(std::malloc(8)); // far too small on purpose
    ASSERT_EQ(getpwuid_tq(getuid(), &pw, &buf, 8), 0);
    // Copied out because pw_name points into buf, which the next lookup overwrites and may move.
    std::string me = pw.pw_name;
    EXPECT_FALSE(me.empty());
    ASSERT_EQ(getpwnam_tq(me.c_str(), &pw, &buf, 8), 0);
    EXPECT_EQ(pw.pw_uid, getuid());
    EXPECT_EQ(getpwnam_tq("no-such-user-tq-test", &pw, &buf, 8), -1);
    std::free(buf);

    uid_t uid = 12345;
    gid_t gid = 12345;
    EXPECT_EQ(tq_getUserID(me.c_str(), &uid, &gid), 0);
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(tq_getUserID("no-such-user-tq-test", &uid, &gid), -1);
    EXPECT_EQ(uid, getuid()); // left alone
    EXPECT_EQ(tq_getUserID(nullptr, &uid, &gid), -1);
}

TEST(UserHelpers, AccessForTheCallerAndForAllUsers) {
    // A writable array, since mkstemp puts the generated name in place of the X characters.
    char path[] = "/tmp/tq_accessx_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        mode_t perms;
        int mode;
        int flags;
        int expect;
    };
    const Case cases[] = {
        {0600, 0, 0, 0},          {0600, 4, 0, 0},           {0600, 4, TQ_ACC_ALL, -1}, {0644, 4, TQ_ACC_ALL, 0},
        {0755, 1, TQ_ACC_ALL, 0}, {0754, 1, TQ_ACC_ALL, -1}, {0700, 1, 0, 0},           {0666, 1, 0, -1},
    };
    for (const auto& c : cases) {
        // The permissions appear in decimal here: 0600 shows as 384.
        SCOPED_TRACE(std::to_string(c.perms) + " mode " + std::to_string(c.mode) + " flags " + std::to_string(c.flags));
        ASSERT_EQ(chmod(path, c.perms), 0);
        errno = 0;
        int rc = tq_accessx(path, c.mode, c.flags, 0);
        // Execute cases are still checked for root, which needs at least one execute bit on a
        // file: 0700 passes and 0666 fails for root as well.
        if (getuid() == 0 && c.flags == 0 && c.mode != 1) continue; // root reads anything
        EXPECT_EQ(rc, c.expect);
        if (rc != 0) {
            EXPECT_NE(errno, 0);
        }
    }
    unlink(path);
    // With the file gone, even the plain existence test has to fail, by stat here and by faccessat
    // below.
    EXPECT_EQ(tq_accessx(path, 0, TQ_ACC_ALL), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(tq_accessx(path, 0, 0), -1);
}

} // namespace
