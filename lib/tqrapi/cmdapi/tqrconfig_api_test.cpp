#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/MasterConfigFile.h"
#include "config/TqPaths.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/cmdapi/TqrConfig.h"
#include "tqrapi/log/TqError.h"
#include "tqrdbapi/test_odbc.h"

namespace {

// A master file below the path prefix names the test's database.
class TqrConfigApi : public tqtest::OdbcTest {
protected:
    void SetUp() override {
        OdbcTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(mkdir((dir_ + "/etc").c_str(), 0755), 0);
        master("TalvoUserid = root\nTalvoDB = tqtest\n");
        tq_set_path_prefix(dir_);
        DBLibrary::release(); // as the command does before the call
    }
    void TearDown() override {
        tq_set_path_prefix("");
        reload_master_config();
        OdbcTest::TearDown();
    }
    void master(const std::string& text) {
        std::ofstream(dir_ + "/etc/Talvo.cfg") << text;
        chmod((dir_ + "/etc/Talvo.cfg").c_str(), 0644);
    }
    std::string file(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), 0644);
        return path;
    }
    // tqr_config over word lists; *why gets the error's text.
    int call(int mode, std::vector<std::string> list, std::vector<std::string> hosts = {},
             std::vector<std::string>* answers = nullptr, std::string* why = nullptr, int level = TQR_INTERFACE_LEVEL) {
        std::vector<char*> l, h;
        for (auto& s : list) l.push_back(s.data());
        l.push_back(nullptr);
        for (auto& s : hosts) h.push_back(s.data());
        h.push_back(nullptr);
        char** a = nullptr;
        TqError* err = nullptr;
        int rc = tqr_config(level, mode, l.data(), &a, mode == TQR_CONFIG_LOAD ? nullptr : h.data(), &err);
        if (why) *why = err ? err->text().c_str() : "";
        tq_error(err, 0);
        if (answers) {
            answers->clear();
            for (char** p = a; p && *p; ++p) answers->emplace_back(*p);
        }
        tqr_config_free_answers(a);
        return rc;
    }
    std::vector<std::string> show(std::vector<std::string> keys, std::vector<std::string> hosts = {"default"}) {
        std::vector<std::string> a;
        EXPECT_EQ(call(TQR_CONFIG_DISPLAY, keys, hosts, &a), 0);
        return a;
    }
};

const char* const kConfig =
    "SCHEDD_INTERVAL = 120\n"
    "SPOOL = $(LOCAL)/spool\n"
    "LOCAL = /var/tq\n"
    "REQ = (Arch == x86)\n"
    "n1: type = machine\n"
    "  MACHINE_GROUP = gpu\n"
    "  speed = 2\n"
    "n2: type = machine\n"
    "gpu: type = machine_group\n"
    "  speed = 4\n"
    "  pool_list = 3\n"
    "default: type = machine\n"
    "  pool_list = 1\n";

TEST_F(TqrConfigApi, LoadThenDisplayWhereEachValueComesFrom) {
    std::string why;
    ASSERT_EQ(call(TQR_CONFIG_LOAD, {file("cfg", kConfig)}, {}, nullptr, &why), 0) << why;
    EXPECT_EQ(show({"SCHEDD_INTERVAL", "SPOOL", "NOSUCH", "REQ"}),
              (std::vector<std::string>{"default:SCHEDD_INTERVAL=120", "default:SPOOL=$(LOCAL)/spool",
                                        "default:NOSUCH=NULL", "default:REQ=(Arch == x86)"}));
    EXPECT_EQ(show({"speed", "pool_list", "SCHEDD_INTERVAL", "NOSUCH"}, {"n1", "n2", "n9"}),
              (std::vector<std::string>{
                  "n1:speed=2", "n1:pool_list=#gpu#3", "n1:SCHEDD_INTERVAL=#default#120", "n1:NOSUCH=NULL",
                  "n2:speed=NULL", "n2:pool_list=#default#1", "n2:SCHEDD_INTERVAL=#default#120", "n2:NOSUCH=NULL",
                  "n9:speed=NULL", "n9:pool_list=#default#1", "n9:SCHEDD_INTERVAL=#default#120", "n9:NOSUCH=NULL"}));
    // Keywords without regard to case.
    EXPECT_EQ(show({"schedd_interval"}), (std::vector<std::string>{"default:schedd_interval=120"}));
    // A second load replaces everything.
    ASSERT_EQ(call(TQR_CONFIG_LOAD, {file("cfg2", "SCHEDD_INTERVAL = 5\n")}), 0);
    EXPECT_EQ(show({"SCHEDD_INTERVAL", "SPOOL"}),
              (std::vector<std::string>{"default:SCHEDD_INTERVAL=5", "default:SPOOL=NULL"}));
}

TEST_F(TqrConfigApi, LoadFollowsTheAdministrationFile) {
    const std::string admin = file("admin", "r1: type = region\n  ADAPTER_HEARTBEAT_INTERVAL = 9\n");
    ASSERT_EQ(call(TQR_CONFIG_LOAD, {file("cfg", "A = 1\nADMIN_FILE = " + admin + "\n")}), 0);
    EXPECT_EQ(show({"A"}), (std::vector<std::string>{"default:A=1"}));
    // The region of the administration file is in the database: the
    // configuration that the tables make holds it (a bad value there would
    // fail the load).
    ASSERT_EQ(call(TQR_CONFIG_LOAD, {file("cfg3", "ADMIN_FILE = " + file("admin2",
                                                                         "r1: type = region\n"
                                                                         "  ADAPTER_HEARTBEAT_INTERVAL = 0x\n"))}),
              TQR_CONFIG_CHECK_FAILED);
}

TEST_F(TqrConfigApi, ChangeIsCheckedAndAllOrNothing) {
    ASSERT_EQ(call(TQR_CONFIG_LOAD, {file("cfg", kConfig)}), 0);
    ASSERT_EQ(call(TQR_CONFIG_CHANGE, {"SCHEDD_INTERVAL=77 ", "NOTE = two  words "}, {"default"}), 0);
    EXPECT_EQ(show({"SCHEDD_INTERVAL", "NOTE"}),
              (std::vector<std::string>{"default:SCHEDD_INTERVAL=77", "default:NOTE=two  words"}));
    // Named machines: a machine stanza is made when there is none.
    ASSERT_EQ(call(TQR_CONFIG_CHANGE, {"speed=8"}, {"n1", "n7"}), 0);
    EXPECT_EQ(show({"speed"}, {"n1", "n7"}), (std::vector<std::string>{"n1:speed=8", "n7:speed=8"}));
    struct Case {
        std::vector<std::string> items, hosts;
        const char* why;
    } refused[] = {
        {{"SCHEDD_INTERVAL=often"}, {"default"}, "SCHEDD_INTERVAL"},
        {{"speed=0"}, {"n1"}, "speed"},
        {{"1BAD=1"}, {"default"}, "is not a keyword"},
        {{"A=x\\"}, {"default"}, "cannot be stored"},
        {{"A=1"}, {"bad host"}, "is not a machine name"},
        {{"A=1"}, {"n:1"}, "is not a machine name"},
        // The first item is fine, the second is not: neither is stored.
        {{"SCHEDD_INTERVAL=9", "MAX_CONNECTIONS=0"}, {"default"}, "MAX_CONNECTIONS"},
    };
    for (const Case& c : refused) {
        std::string why;
        EXPECT_EQ(call(TQR_CONFIG_CHANGE, c.items, c.hosts, nullptr, &why), TQR_CONFIG_CHECK_FAILED) << c.why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    EXPECT_EQ(show({"SCHEDD_INTERVAL"}), (std::vector<std::string>{"default:SCHEDD_INTERVAL=77"}));
    EXPECT_EQ(show({"speed"}, {"n1"}), (std::vector<std::string>{"n1:speed=8"}));
}

TEST_F(TqrConfigApi, FailuresAndTheirCodes) {
    std::string why;
    EXPECT_EQ(call(TQR_CONFIG_DISPLAY, {"A"}, {"default"}, nullptr, &why), TQR_CONFIG_NO_TABLES);
    EXPECT_EQ(call(TQR_CONFIG_CHANGE, {"A=1"}, {"default"}), TQR_CONFIG_NO_TABLES);
    EXPECT_EQ(call(TQR_CONFIG_LOAD, {file("bad", "A = $(A)\n")}, {}, nullptr, &why), TQR_CONFIG_CHECK_FAILED);
    EXPECT_NE(why.find("recursive"), std::string::npos) << why;
    EXPECT_EQ(call(TQR_CONFIG_LOAD, {dir_ + "/missing"}), TQR_CONFIG_CHECK_FAILED);
    EXPECT_EQ(call(TQR_CONFIG_DISPLAY, {"A"}, {"default"}, nullptr, nullptr, 409), TQR_CONFIG_BAD_CALL);
    EXPECT_EQ(call(7, {"A"}), TQR_CONFIG_BAD_CALL);
    master("TalvoUserid = root\nTalvoDB = broken\n");
    EXPECT_EQ(call(TQR_CONFIG_LOAD, {file("cfg", "A = 1\n")}), TQR_CONFIG_DB_FAILED);
    master("TalvoUserid = root\nTalvoDB = none\n");
    EXPECT_EQ(call(TQR_CONFIG_DISPLAY, {"A"}, {"default"}), TQR_CONFIG_NO_TALVODB);
    master("TalvoUserid = root\n");
    EXPECT_EQ(call(TQR_CONFIG_DISPLAY, {"A"}, {"default"}), TQR_CONFIG_NO_TALVODB);
    unlink((dir_ + "/etc/Talvo.cfg").c_str());
    EXPECT_EQ(call(TQR_CONFIG_DISPLAY, {"A"}, {"default"}), TQR_CONFIG_NO_MASTER);
}

} // namespace
