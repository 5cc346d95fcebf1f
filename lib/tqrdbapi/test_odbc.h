// Test fixture (not part of the library): a SQLite database in a fresh
// directory, reached as the data source "tqtest" of an ODBC configuration of
// the test's own (ODBCSYSINI, ODBCINI); "broken" names a driver that is not
// there.  The test is skipped when the SQLite ODBC driver is not installed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tqrapi/text/test_tempdir.h"
#include "tqrdbapi/DBConnection.h"

namespace tqtest {

class OdbcTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        const char* drivers[] = {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
                                 "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so"};
        std::string driver;
        for (const char* d : drivers)
            if (access(d, R_OK) == 0) driver = d;
        if (driver.empty()) GTEST_SKIP() << "no SQLite ODBC driver";
        std::ofstream(dir_ + "/odbcinst.ini") << "[TQSQLite3]\nDriver = " << driver << "\n";
        std::ofstream(dir_ + "/odbc.ini") << "[tqtest]\nDriver = TQSQLite3\nDatabase = " << dir_
                                          << "/t.db\n\n[broken]\nDriver = /nonexistent/libnone.so\n";
        setenv("ODBCSYSINI", dir_.c_str(), 1);
        setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
        ASSERT_TRUE(DBLibrary::init("libodbc.so"));
    }
    void TearDown() override {
        DBConnectionPool::terminate();
        DBLibrary::release();
        unsetenv("ODBCSYSINI");
        unsetenv("ODBCINI");
        TempDirTest::TearDown();
    }
};

} // namespace tqtest
