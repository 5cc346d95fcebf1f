#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/TqPaths.h"
#include "tqrapi/cmdapi/ClusterAuth.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/text/test_tempdir.h"

namespace {

std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int modeOf(const std::string& path) {
    struct stat sb;
    return ::lstat(path.c_str(), &sb) == 0 ? static_cast<int>(sb.st_mode & 07777) : -1;
}

// The security directory lies below a directory of the test's own.
class ClusterAuthTest : public tqtest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        tq_set_path_prefix(dir_);
        sec_ = dir_ + TQ_CLUSTER_SECURITY_DIR;
    }
    void TearDown() override {
        tq_set_path_prefix("");
        TempDirTest::TearDown();
    }
    int create(TqError** err) {
        TqrKeyRequest req;
        TqrKeyRequest* list[] = {&req, nullptr};
        return tqr_cluster_auth(410, list, err);
    }
    std::string sec_;
};

TEST_F(ClusterAuthTest, CreatesTheMaterialClosedToOthersAndNeverReplacesIt) {
    TqError* err = nullptr;
    ASSERT_EQ(create(&err), 0) << (err ? err->explain().c_str() : "");
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(modeOf(sec_), 0700);
    for (const char* f : {"private.pem", "certificate.pem", "cluster.key"})
        EXPECT_EQ(modeOf(sec_ + "/" + f), 0600) << f;
    EXPECT_EQ(modeOf(sec_ + "/authorized_keys"), 0700);
    EXPECT_EQ(content(sec_ + "/cluster.key").size(), 32u);
    EXPECT_EQ(content(sec_ + "/private.pem").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    const std::string key = content(sec_ + "/cluster.key");
    const std::string pem = content(sec_ + "/private.pem");
    const std::string cert = content(sec_ + "/certificate.pem");
    ASSERT_EQ(create(&err), 0);
    EXPECT_EQ(content(sec_ + "/cluster.key"), key);
    EXPECT_EQ(content(sec_ + "/private.pem"), pem);
    EXPECT_EQ(content(sec_ + "/certificate.pem"), cert);

    // What is missing is made again; what is there stays.
    ASSERT_EQ(unlink((sec_ + "/cluster.key").c_str()), 0);
    ASSERT_EQ(create(&err), 0);
    EXPECT_EQ(content(sec_ + "/cluster.key").size(), 32u);
    EXPECT_NE(content(sec_ + "/cluster.key"), key);
    EXPECT_EQ(content(sec_ + "/private.pem"), pem);
}

TEST_F(ClusterAuthTest, RefusalsCarryTheirReason) {
    TqError* err = nullptr;
    TqrKeyRequest req;
    TqrKeyRequest* list[] = {&req, nullptr};
    EXPECT_EQ(tqr_cluster_auth(409, list, &err), -1);
    char* text = tqr_error(&err, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("level 409"), std::string::npos) << text;
    EXPECT_EQ(err, nullptr);
    free(text);
    EXPECT_EQ(tqr_error(&err, 0), nullptr);

    TqrKeyRequest* none[] = {nullptr};
    EXPECT_EQ(tqr_cluster_auth(410, none, &err), -1);
    free(tqr_error(&err, 0));
    req.action = 5;
    EXPECT_EQ(tqr_cluster_auth(410, list, &err), -1);
    free(tqr_error(&err, 0));

    // A directory open to others is not used, and nothing is made in it.
    req.action = TQR_KEY_CREATE;
    ASSERT_EQ(system(("mkdir -p " + sec_ + " && chmod 0755 " + sec_).c_str()), 0);
    EXPECT_EQ(tqr_cluster_auth(410, list, &err), -2);
    text = tqr_error(&err, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("could not be made"), std::string::npos) << text;
    free(text);
    EXPECT_NE(access((sec_ + "/cluster.key").c_str(), F_OK), 0);
    EXPECT_EQ(modeOf(sec_), 0755);
}

} // namespace
