/*
 * Holds checkParentDirectory to the errno value it must answer for a path about to be opened for
 * writing, 0 meaning that the open may go ahead.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tqrapi/security/ParentDirectory.h"

namespace {

TEST(CheckParentDirectory, AnswersWhatStopsAWriteOpen) {
    char tmpl[] = "/tmp/tq_parentdir_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/file") << "x";
    struct Case {
        std::string path;
        int want;
    };
    // Both ENAMETOOLONG rows are needed: one makes the whole path exceed PATH_MAX, the other stays
    // well under it but has one 300-character name.
    const Case cases[] = {
        {dir + "/file", 0}, // exists: the open decides
        {dir + "/new", 0},  // may be created
        {dir + "/new/", 0},
        {dir + "/missing/new", ENOENT},
        {dir + "/file/new", ENOTDIR},
        {"", EINVAL},
        {dir + "/" + std::string(PATH_MAX, 'n'), ENAMETOOLONG},
        {dir + "/" + std::string(300, 'n'), ENAMETOOLONG}, // one name too long
    };
    for (const Case& c : cases) {
        // Cut to 80 characters because one path is longer than PATH_MAX.
        SCOPED_TRACE(c.path.substr(0, 80));
        EXPECT_EQ(checkParentDirectory(c.path.c_str(), 0666), c.want);
    }
    EXPECT_EQ(checkParentDirectory(nullptr, 0666), EINVAL);
    std::filesystem::remove_all(dir);
}

} // namespace
