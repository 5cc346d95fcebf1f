#include <gtest/gtest.h>
#include "tqrapi/text/test_tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "config/TqPaths.h"
#include "tqrapi/cmdapi/ApiProcess.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/log/TqError.h"

namespace {

// Every test runs with the fixed paths below an empty directory: no
// master configuration file, so no configuration.
class CmdApiTest : public tqtest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        tq_set_path_prefix(dir_);
    }
    void TearDown() override {
        tq_set_path_prefix("");
        TempDirTest::TearDown();
    }
};

TEST_F(CmdApiTest, RefusesAnotherLevelAndAMissingHandle) {
    TqrResmgrHandle* h = nullptr;
    TqError* err = nullptr;
    EXPECT_EQ(tqr_init_resmgr(409, &h, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->explain().find("410"), std::string::npos) << err->explain().c_str();
    delete err;
    err = nullptr;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ResourceManagerApiProcess::theResourceManagerApiProcess, nullptr);
    EXPECT_EQ(tqr_init_resmgr(TQR_INTERFACE_LEVEL, nullptr, &err), -1);
    delete err;
    // Without an error pointer the error is not leaked nor dereferenced.
    EXPECT_EQ(tqr_init_resmgr(1, &h, nullptr), -1);
}

TEST_F(CmdApiTest, OpensWithoutConfigurationAndClosesOnce) {
    TqrResmgrHandle* h = nullptr;
    TqError* err = nullptr;
    ASSERT_EQ(tqr_init_resmgr(TQR_INTERFACE_LEVEL, &h, &err), 0);
    EXPECT_EQ(err, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(ResourceManagerApiProcess::theResourceManagerApiProcess, nullptr);
    EXPECT_EQ(TqNetProcess::theConfig, nullptr);
    EXPECT_EQ(TqConfig::this_cluster, nullptr);
    EXPECT_TRUE(ResourceManagerApiProcess::theResourceManagerApiProcess->resourceManagerList().empty());
    EXPECT_EQ(ResourceManagerApiProcess::theResourceManagerApiProcess->resourceManagerHost(), "");

    // One open interface per process.
    TqrResmgrHandle* second = nullptr;
    EXPECT_EQ(tqr_init_resmgr(TQR_INTERFACE_LEVEL, &second, &err), -2);
    EXPECT_EQ(second, nullptr);
    delete err;
    err = nullptr;

    EXPECT_EQ(tqr_free_resmgr(&h, &err), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ResourceManagerApiProcess::theResourceManagerApiProcess, nullptr);
    EXPECT_EQ(tqr_free_resmgr(&h, &err), -1);
    ASSERT_NE(err, nullptr);
    delete err;
    // Open again after the close.
    ASSERT_EQ(tqr_init_resmgr(TQR_INTERFACE_LEVEL, &h, nullptr), 0);
    EXPECT_EQ(tqr_free_resmgr(&h), 0);
}

TEST_F(CmdApiTest, ResourceManagerListComesFromTheLocalCluster) {
    struct Case {
        const char* value;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"rm1 rm2", {"rm1", "rm2"}},
        {"rm1,rm2", {"rm1", "rm2"}},
        {"", {}},
    };
    ResourceManagerApiProcess p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto* cluster = new TqCluster();
        cluster->setName(TQ_LOCAL_CLUSTER_STANZA);
        cluster->set("resource_mgr_list", c.value);
        TqConfig::setThisCluster(cluster);
        EXPECT_EQ(p.resourceManagerList(), c.want);
        TqConfig::setThisCluster(nullptr);
    }
    EXPECT_TRUE(p.resourceManagerList().empty());
    std::unique_ptr<TqConfig> cfg(p.allocateConfig());
    EXPECT_NE(dynamic_cast<TqConfigApi*>(cfg.get()), nullptr);
}

} // namespace
