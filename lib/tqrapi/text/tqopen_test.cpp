/*
 * Opens files of several kinds under different acceptance rules and checks the errno or the
 * descriptor's flags. The fixture builds a fresh directory for the tests, and the file "other"
 * serves as the witness: it is reachable by a symbolic link and by a hard link, and its contents
 * are read again after each case.
 */
#include "tqrapi/text/tqopen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include "tqrapi/text/test_tempdir.h"

namespace {

using tqtest::slurp;

class OpenChecked : public tqtest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // asked for here before dir_ is used.
        if (HasFatalFailure()) return;
        std::ofstream(dir_ + "/file") << "text\n";
        std::ofstream(dir_ + "/other") << "other's\n";
        ASSERT_EQ(symlink((dir_ + "/other").c_str(), (dir_ + "/link").c_str()), 0);
        // The hard link raises the link count of "other" to 2, which is what TQ_OPEN_ONE_NAME
        // refuses.
        ASSERT_EQ(link((dir_ + "/other").c_str(), (dir_ + "/second").c_str()), 0);
        ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
    }
};

// Each name under each rule: the errno, or 0 for a descriptor that then
// blocks as usual; what the other file holds afterwards never changes.
TEST_F(OpenChecked, OnlyTheAcceptedKindsOpenAndNothingElseIsTouched) {
    const unsigned reg = TQ_OPEN_REGULAR, one = TQ_OPEN_REGULAR | TQ_OPEN_ONE_NAME;
    struct Case {
        std::string name;
        int flags;
        unsigned accept;
        int err;
    } cases[] = {
        {"file", O_RDWR | O_APPEND, one, 0},  {"new", O_WRONLY | O_CREAT, one, 0},
        {"link", O_RDONLY, reg, ELOOP},       {"link", O_WRONLY | O_TRUNC, reg, ELOOP},
        {"second", O_RDONLY, reg, 0},         {"second", O_WRONLY | O_TRUNC, one, EMLINK},
        {"fifo", O_RDONLY, reg, EINVAL},      {"fifo", O_RDWR, reg, EINVAL},
        {"/dev/null", O_WRONLY, reg, EINVAL}, {"/dev/null", O_WRONLY, reg | TQ_OPEN_CHAR_DEVICE, 0},
        {".", O_RDONLY, reg, EINVAL},
    };
    for (const Case& c : cases) {
        const std::string path = c.name[0] == '/' ? c.name : dir_ + "/" + c.name;
        errno = 0;
        struct stat st {};
        // Mode 0600 matters for "new", the one case with O_CREAT. A plain blocking open of the
        // FIFO for reading would wait here for a writer.
        int fd = tq_open_checked(path.c_str(), c.flags, 0600, c.accept, &st);
        if (c.err == 0) {
            EXPECT_GE(fd, 0) << c.name << ": " << errno;
            if (fd >= 0) {
                EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name;
                EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.name;
                close(fd);
            }
        } else {
            EXPECT_EQ(fd, -1) << c.name;
            EXPECT_EQ(errno, c.err) << c.name;
        }
        // The truncating cases through "link" and "second" would empty this file if O_TRUNC
        // reached the first open.
        EXPECT_EQ(slurp(dir_ + "/other"), "other's\n") << c.name;
    }
    // A truncation of an accepted file still happens.
    int fd = tq_open_checked((dir_ + "/file").c_str(), O_WRONLY | O_TRUNC, 0, reg);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(slurp(dir_ + "/file"), "");
}

} // namespace
