/*
 * Checks how the master configuration file is read into a MasterConfigData record and how one key
 * in it is rewritten. Most tests are tables: a case's text goes into a file in a temporary
 * directory, the reader or the rewriter runs on it, and flags, error text or the exact bytes left
 * on disk are compared. Refusals are checked from two sides, the message and the untouched record
 * or file. The path prefix and the record behind masterConfig() are shared by the whole process,
 * so the test that changes them resets both before it ends. Cases that give files to other users
 * need root.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "config/MasterConfigFile.h"
#include "config/TqPaths.h"

namespace {

// Owns one directory below /tmp for the life of a test. If it cannot be made, path() stays empty.
// The destructor removes direct entries and an empty "etc" subdirectory and goes no deeper, so a
// test that puts files into "etc" has to delete them itself.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tq_master_cfg_XXXXXX";
        char* d = mkdtemp(tmpl);
        if (d) path_ = d;
    }
    ~TempDir() {
        // With an empty path_ the rmdir below would name the system's own /etc.
        if (path_.empty()) return;
        DIR* d = opendir(path_.c_str());
        if (d) {
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                // unlink fails on a directory, so "etc" survives this loop and is left to the
                // rmdir below.
                if (n != "." && n != "..") unlink((path_ + "/" + n).c_str());
            }
            closedir(d);
        }
        // rmdir removes nothing but an empty directory; in tests that made no "etc" the call just
        // fails and is ignored.
        rmdir((path_ + "/etc").c_str());
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Overwrites the file in place, so an existing file keeps its inode and owner. The mode is set by
// chmod afterwards because the mode of a newly created file would depend on the umask.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    chmod(path.c_str(), mode);
}

// Returns the exact bytes, carriage returns included. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts direct entries, a subdirectory as one. The rewrite tests use it to notice a temporary
// file left beside the master file.
int count_entries(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") ++n;
    }
    closedir(d);
    return n;
}

// The flags form a set: each key that has a value adds its bit, whatever the order of the lines.
// Key names match in any letter case, and a shared memory key of 0 means that no key is fixed, so
// it adds no bit.
TEST(MasterConfig, SourceFlagsFollowTheKeys) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    struct Case {
        const char* text;
        int flags;
    } cases[] = {
        {"", 0},
        {"TalvoConfig = /etc/talvo/cluster.cfg\n", TQ_SOURCE_FILES},
        {"talvodb = tqdb\n", TQ_SOURCE_DATABASE},
        {"TALVOCONFIGSERVER = cfg1, cfg2 cfg3\n", TQ_SOURCE_SERVER},
        {"TalvoConfig = /c\nTalvoConfigShmKey = 0\n", TQ_SOURCE_FILES},
        {"TalvoConfig = /c\nTalvoConfigShmKey = 0x54514305\n", TQ_SOURCE_FILES | TQ_SOURCE_FIXED_KEY},
        {"TalvoDB = d\nTalvoConfig = /c\n", TQ_SOURCE_DATABASE | TQ_SOURCE_FILES},
        {"TalvoDB =\nTalvoConfig = /c\n", TQ_SOURCE_FILES}, // an empty value names nothing
    };
    // The same file is overwritten in each round, but the record is new, so flags from one case
    // cannot reach the next.
    for (const Case& c : cases) {
        write_file(dir.file("Talvo.cfg"), c.text);
        MasterConfigData d;
        std::string error;
        ASSERT_TRUE(read_master_config(dir.file("Talvo.cfg"), &d, &error)) << c.text << error;
        EXPECT_EQ(d.sourceFlags, c.flags) << c.text;
    }
}

// One file mixes the accepted forms: a comment, leading blanks, no blanks around the equals sign,
// lists split by a blank or by a comma, and an unknown key, which is not an error.
TEST(MasterConfig, ReadsEveryField) {
    TempDir dir;
    write_file(dir.file("Talvo.cfg"),
               "# where the configuration lives\n"
               "  TalvoUserid = talvo\n"
               "TalvoGroupid=talvogrp\n"
               "TalvoConfig = /etc/tq/global.cfg /etc/tq/stanzas.cfg\n"
               "TalvoConfigServer = cfg1,cfg2\n"
               "SomethingElse = kept\n"
               "TalvoConfigShmKey = -12345\n");
    MasterConfigData d;
    std::string error;
    ASSERT_TRUE(read_master_config(dir.file("Talvo.cfg"), &d, &error)) << error;
    EXPECT_EQ(d.path, dir.file("Talvo.cfg"));
    EXPECT_EQ(d.userid, "talvo");
    EXPECT_EQ(d.groupid, "talvogrp");
    EXPECT_EQ(d.configFileList(), (std::vector<std::string>{"/etc/tq/global.cfg", "/etc/tq/stanzas.cfg"}));
    EXPECT_EQ(d.servers, (std::vector<std::string>{"cfg1", "cfg2"}));
    // A negative decimal key keeps its sign, and being non-zero it still sets TQ_SOURCE_FIXED_KEY
    // below.
    EXPECT_EQ(d.shmKey, -12345);
    EXPECT_EQ(d.sourceFlags, TQ_SOURCE_FILES | TQ_SOURCE_SERVER | TQ_SOURCE_FIXED_KEY);
}

TEST(MasterConfig, BadFilesAreErrorsAndLeaveTheRecordAlone) {
    TempDir dir;
    struct Case {
        const char* text;
        const char* what;
    } cases[] = {
        {"TalvoConfig = /c\njust words\n", ":2: expected \"Key = value\""},
        {"TalvoConfigShmKey = abc\n", ":1: TalvoConfigShmKey: \"abc\" is not a key"},
        {"TalvoConfigShmKey = 0x1ffffffff\n", ":1: TalvoConfigShmKey:"},
    };
    for (const Case& c : cases) {
        write_file(dir.file("Talvo.cfg"), c.text);
        MasterConfigData d;
        // A marker set beforehand: if a failed read cleared or replaced the caller's record, the
        // comparison below would miss it.
        d.database = "untouched";
        std::string error;
        EXPECT_FALSE(read_master_config(dir.file("Talvo.cfg"), &d, &error)) << c.text;
        EXPECT_NE(error.find(dir.file("Talvo.cfg") + c.what), std::string::npos) << error;
        EXPECT_EQ(d.database, "untouched");
    }
    MasterConfigData d;
    std::string error;
    EXPECT_FALSE(read_master_config(dir.file("missing.cfg"), &d, &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(MasterConfig, MasterConfigReadsBelowThePathPrefix) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("etc").c_str(), 0755), 0);
    // The prefix applies to the whole process, and from here on the master path lies below the
    // temporary directory.
    tq_set_path_prefix(dir.path());
    EXPECT_EQ(tq_master_config_path(), dir.path() + "/etc/Talvo.cfg");
    // Drops a record that an earlier test in this process may have loaded.
    reload_master_config();
    // The failed load is not remembered: once the file exists, the next masterConfig() call reads
    // it without a reload in between.
    EXPECT_EQ(masterConfig(), nullptr); // no file yet
    write_file(dir.path() + "/etc/Talvo.cfg", "TalvoConfig = /x\n");
    auto first = masterConfig();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->sourceFlags, TQ_SOURCE_FILES);
    // Kept until a reload; holders of the old record keep it.
    write_file(dir.path() + "/etc/Talvo.cfg", "TalvoDB = d\n");
    // Compares addresses, not contents: the same object must come back although the file on disk
    // now names a database.
    EXPECT_EQ(masterConfig().get(), first.get());
    reload_master_config();
    auto second = masterConfig();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->sourceFlags, TQ_SOURCE_DATABASE);
    // The reload made a new record and did not overwrite the old one, so a caller that still holds
    // `first` sees unchanged values.
    EXPECT_EQ(first->sourceFlags, TQ_SOURCE_FILES);
    // The file goes first because TempDir can remove "etc" only when it is empty. Then the prefix
    // is cleared and the record dropped, or later tests would look into a deleted directory.
    unlink((dir.path() + "/etc/Talvo.cfg").c_str());
    tq_set_path_prefix("");
    reload_master_config();
    EXPECT_EQ(tq_master_config_path(), "/etc/Talvo.cfg");
}

// Compares whole files before and after a rewrite. The key is passed as 0x54514305 and written in
// decimal, 1414611717. The "Odd line" case has no equals sign and is still copied through,
// although read_master_config refuses lines of that kind.
TEST(MasterConfigRewrite, KeyLineMovesToTheEndAndOtherLinesStayByteForByte) {
    TempDir dir;
    std::string path = dir.file("Talvo.cfg");
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {
        // In the middle: taken out there, the new line is the last line.
        {"TalvoConfig = /c\nTalvoConfigShmKey = 1\n# note\n",
         "TalvoConfig = /c\n# note\nTalvoConfigShmKey = 1414611717\n"},
        // Absent: appended; a last line without a newline gets one.
        {"TalvoConfig = /c", "TalvoConfig = /c\nTalvoConfigShmKey = 1414611717\n"},
        // Other case, blanks, no blanks around '=', duplicates: all replaced.
        {"  talvoconfigshmkey=7\nX = 1\nTALVOCONFIGSHMKEY = 8\n", "X = 1\nTalvoConfigShmKey = 1414611717\n"},
        // Only the first token counts: a comment or a longer key that holds
        // the name stays.
        {"# TalvoConfigShmKey = 3\nTalvoConfigShmKeyOld = 4\nUser = TalvoConfigShmKey\n",
         "# TalvoConfigShmKey = 3\nTalvoConfigShmKeyOld = 4\nUser = TalvoConfigShmKey\n"
         "TalvoConfigShmKey = 1414611717\n"},
        {"", "TalvoConfigShmKey = 1414611717\n"},
        {"Odd line\twith\ttabs  \r\n", "Odd line\twith\ttabs  \r\nTalvoConfigShmKey = 1414611717\n"},
    };
    for (const Case& c : cases) {
        write_file(path, c.before);
        std::string error;
        ASSERT_TRUE(tq_save_shm_key(0x54514305, path, &error)) << error;
        EXPECT_EQ(read_file(path), c.after) << c.before;
    }
    // The rewritten file reads back with the fixed key.
    write_file(path, "TalvoConfig = /c\nTalvoConfigShmKey = 9\n");
    std::string error;
    ASSERT_TRUE(tq_save_shm_key(0x54514305, path, &error)) << error;
    MasterConfigData d;
    ASSERT_TRUE(read_master_config(path, &d, &error)) << error;
    // The decimal text parses back to the number that was passed in hexadecimal.
    EXPECT_EQ(d.shmKey, 0x54514305);
    EXPECT_EQ(count_entries(dir.path()), 1); // no temporary file left
}

TEST(MasterConfigRewrite, KeepsModeAndOwnerAndReplacesAtomically) {
    TempDir dir;
    std::string path = dir.file("Talvo.cfg");
    // Owned by the Talvoren user the file names (root may give it away).
    write_file(path, "TalvoUserid = 4321\nTalvoConfig = /c\n", 0640);
    // Only root can give the file away; otherwise the ids compared below are those of the test
    // process. User 4321 and group 4322 differ, so swapping the two would show.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // A reader holding the old file keeps its old contents: the file is
    // replaced by rename, never truncated in place.
    std::ifstream old(path);
    std::string error;
    ASSERT_TRUE(tq_rewrite_config_key(path, "TalvoDB", "tqdb", &error)) << error;
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The mask removes the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // A new inode number shows that another file took over the name. The number cannot have been
    // reused, since `old` still holds the previous file open.
    EXPECT_NE(after.st_ino, before.st_ino);
    // The stream was opened before the rewrite but is read only now. The extra parentheses keep
    // the line from being parsed as a function declaration.
    std::string oldText((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    EXPECT_EQ(oldText, "TalvoUserid = 4321\nTalvoConfig = /c\n");
    EXPECT_EQ(read_file(path), "TalvoUserid = 4321\nTalvoConfig = /c\nTalvoDB = tqdb\n");
}

// A master file that someone other than its administrators could have
// written or swapped is neither read nor rewritten, and stays as it was.
TEST(MasterConfigTrust, HostileMasterFilesAreRefusedByReaderAndRewriter) {
    const bool root = geteuid() == 0;
    // `plant` turns the good setup into the case to test. `error` is a part of the message that
    // both the reader and the rewriter must give.
    struct Case {
        const char* what;
        // Prepares dir/etc/Talvo.cfg (dir/etc exists, mode 0755, holds a
        // good file "real.cfg").
        std::function<void(const std::string& etc)> plant;
        const char* error; // empty: accepted
        bool needsRoot;
    } cases[] = {
        {"plain file", [](const std::string&) {}, "", false},
        {"symbolic link",
         [](const std::string& etc) {
             unlink((etc + "/Talvo.cfg").c_str());
             // The ASSERT macros need a function that returns void, and on failure they leave this
             // lambda alone; the loop below goes on.
             ASSERT_EQ(symlink((etc + "/real.cfg").c_str(), (etc + "/Talvo.cfg").c_str()), 0);
         },
         "Talvo.cfg: cannot open: the path is a symbolic link", false},
        {"group-writable", [](const std::string& etc) { chmod((etc + "/Talvo.cfg").c_str(), 0664); },
         "Talvo.cfg: is writable by its group or others (mode 0664)", false},
        {"world-writable", [](const std::string& etc) { chmod((etc + "/Talvo.cfg").c_str(), 0646); }, "(mode 0646)",
         false},
        {"directory",
         [](const std::string& etc) {
             unlink((etc + "/Talvo.cfg").c_str());
             ASSERT_EQ(mkdir((etc + "/Talvo.cfg").c_str(), 0755), 0);
         },
         "Talvo.cfg: is a directory", false},
        {"FIFO",
         [](const std::string& etc) {
             unlink((etc + "/Talvo.cfg").c_str());
             // The mode 0644 passes the permission check, which leaves the file type as the reason
             // for the refusal. A plain blocking open for reading would hang here until a writer
             // came.
             ASSERT_EQ(mkfifo((etc + "/Talvo.cfg").c_str(), 0644), 0);
         },
         "Talvo.cfg: is not a regular file", false},
        {"directory writable by others", [](const std::string& etc) { chmod(etc.c_str(), 0777); },
         "/etc is writable by its group or others (mode 0777)", false},
        {"sticky directory", [](const std::string& etc) { chmod(etc.c_str(), 01777); }, "", false},
        {"stranger's file",
         [](const std::string& etc) { ASSERT_EQ(chown((etc + "/Talvo.cfg").c_str(), 65534, 65534), 0); },
         "Talvo.cfg: is owned by uid 65534, not by root or the Talvoren user", true},
        // A file of the user its own TalvoUserid names is accepted: the
        // Talvoren user administers the cluster.  One that does not parse
        // cannot vouch for its owner.
        {"the Talvoren user's file",
         [](const std::string& etc) {
             write_file(etc + "/Talvo.cfg", "TalvoUserid = 65534\nTalvoConfig = /c\n");
             ASSERT_EQ(chown((etc + "/Talvo.cfg").c_str(), 65534, 65534), 0);
         },
         "", true},
        {"stranger's unreadable file",
         [](const std::string& etc) {
             write_file(etc + "/Talvo.cfg", "TalvoUserid = 65534\nno equals sign\n");
             ASSERT_EQ(chown((etc + "/Talvo.cfg").c_str(), 65534, 65534), 0);
         },
         "is owned by uid 65534, not by root", true},
        {"stranger's directory", [](const std::string& etc) { ASSERT_EQ(chown(etc.c_str(), 65534, 65534), 0); },
         "/etc is owned by uid 65534, not by root or the Talvoren user", true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        SCOPED_TRACE(c.what);
        // A fresh directory per case, because a case may change the mode or the owner of "etc"
        // itself.
        TempDir dir;
        std::string etc = dir.file("etc");
        ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
        write_file(etc + "/real.cfg", "TalvoConfig = /c\n");
        write_file(etc + "/Talvo.cfg", "TalvoConfig = /c\n");
        c.plant(etc);
        std::string path = etc + "/Talvo.cfg";
        struct stat before;
        // lstat describes the link itself, where stat would describe real.cfg behind it.
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        // real.cfg is the target of the planted link, so its text shows whether a write went
        // through the link.
        std::string realBefore = read_file(etc + "/real.cfg");

        MasterConfigData d;
        d.database = "untouched";
        std::string readError, writeError;
        // The read comes first so that in accepted cases it sees the planted file and not the
        // rewritten one.
        bool read = read_master_config(path, &d, &readError);
        bool written = tq_save_shm_key(7, path, &writeError);
        if (*c.error == 0) {
            EXPECT_TRUE(read) << readError;
            EXPECT_TRUE(written) << writeError;
            // read_file is used on the master path in accepted cases only; on the planted FIFO it
            // would block.
            EXPECT_NE(read_file(path).find("TalvoConfigShmKey = 7\n"), std::string::npos);
        } else {
            EXPECT_FALSE(read);
            EXPECT_FALSE(written);
            EXPECT_NE(readError.find(c.error), std::string::npos) << readError;
            EXPECT_NE(writeError.find(c.error), std::string::npos) << writeError;
            EXPECT_EQ(d.database, "untouched");
            struct stat after;
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            // A replacement by rename would give the name a new inode number even if the text were
            // the same.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtime, before.st_mtime);
            EXPECT_EQ(read_file(etc + "/real.cfg"), realBefore);
        }
        // Only the two files (and no temporary file) are left.
        EXPECT_EQ(count_entries(etc), 2);
        chmod(etc.c_str(), 0755);
        unlink((etc + "/real.cfg").c_str());
        unlink(path.c_str());
        // The path may be a file, a link, a FIFO or a directory. unlink removes the first three
        // and rmdir the last; the call that does not fit fails without effect. TempDir then finds
        // "etc" empty.
        rmdir(path.c_str());
    }
}

TEST(MasterConfigRewrite, NothingIsWrittenWhenTheFileCannotBeRead) {
    TempDir dir;
    std::string error;
    // Missing file: no file may appear holding only the key line.
    EXPECT_FALSE(tq_save_shm_key(5, dir.file("Talvo.cfg"), &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    // Neither a new master file nor a temporary one may be left behind.
    EXPECT_EQ(count_entries(dir.path()), 0);
    // A directory in place of the file cannot be read either.
    ASSERT_EQ(mkdir(dir.file("etc").c_str(), 0755), 0);
    EXPECT_FALSE(tq_save_shm_key(5, dir.file("etc"), &error));
    struct stat st;
    ASSERT_EQ(stat(dir.file("etc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(count_entries(dir.path()), 1);
}

TEST(MasterConfigRewrite, FailureToCreateTheTemporaryFileIsReported) {
    // /proc/version reads fine but nobody, root included, may create a file
    // beside it.
    std::string before = read_file("/proc/version");
    std::string error;
    EXPECT_FALSE(tq_save_shm_key(5, "/proc/version", &error));
    // The message names the directory of the target: the new file is made beside the old one,
    // since rename works only within one file system.
    EXPECT_NE(error.find("cannot create a temporary file in /proc"), std::string::npos) << error;
    EXPECT_EQ(read_file("/proc/version"), before);
}

} // namespace

namespace {

TEST(MasterConfigExample, OneMachineMasterFileReads) {
    // The example lies three levels above the test data directory, so moving either of them breaks
    // this path.
    std::string path = std::string(TQ_TEST_DATA_DIR) + "/../../../examples/one-machine/Talvo.cfg";
    MasterConfigData d;
    std::string error;
    ASSERT_TRUE(read_master_config(path, &d, &error)) << error;
    // Equality also shows that the example names no server, no database and no fixed key.
    EXPECT_EQ(d.sourceFlags, TQ_SOURCE_FILES);
    EXPECT_EQ(d.configFileList(), std::vector<std::string>{"/etc/talvoren/talvo.config"});
    EXPECT_EQ(d.userid, "root");
}

} // namespace
