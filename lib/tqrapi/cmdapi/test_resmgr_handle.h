// A fixture shared by the command interface's tests (not part of the
// library): the interface opened on a fresh, empty installation directory
// (no configuration) and closed again after each test.
#pragma once

#include <gtest/gtest.h>

#include "config/TqPaths.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/text/test_tempdir.h"

namespace tqtest {

class ResmgrHandleTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        tq_set_path_prefix(dir_);
        ASSERT_EQ(tqr_init_resmgr(TQR_INTERFACE_LEVEL, &h, &err), 0);
    }
    void TearDown() override {
        tqr_free_resmgr(&h, nullptr);
        delete err;
        tq_set_path_prefix("");
        TempDirTest::TearDown();
    }
    TqrResmgrHandle* h = nullptr;
    TqError* err = nullptr;
};

} // namespace tqtest
