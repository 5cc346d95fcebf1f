/*
 * Exercises the database layer from loading the driver manager up to storing and rereading a whole
 * configuration. Apart from the load test, the tests share a fixture whose helper builds the
 * process's pool; a TxObject then takes a connection from it, runs statements and gives the
 * connection back when its scope ends. Since that pool often holds a single connection, the braces
 * around transactions matter: a second TxObject gets a connection only after the first is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tqrdbapi/ConfigTables.h"
#include "tqrdbapi/DBConnection.h"
#include "tqrdbapi/test_odbc.h"

namespace {

class Database : public tqtest::OdbcTest {
protected:
    // Uses EXPECT because gtest's ASSERT macros need a function returning void; a failed init is
    // therefore reported, but the test goes on with the empty pool.
    DBConnectionPool* open(int initial = 1, int maximum = 1) {
        EXPECT_EQ(DBConnectionPool::init("tqtest", nullptr, nullptr, nullptr, initial, maximum, nullptr, nullptr), 0);
        return DBConnectionPool::Instance();
    }
};

// Needs a process in which no library is loaded yet: init() answers true at once while one is,
// whatever name it is given.
TEST(DBLibraryLoad, ALibraryThatIsNotThere) {
    EXPECT_FALSE(DBLibrary::init("libtq_no_such_odbc.so"));
    EXPECT_FALSE(DBLibrary::loaded());
    EXPECT_FALSE(DBLibrary::init(nullptr));
    // Not a driver manager: loaded, but lacking the calls.
    EXPECT_FALSE(DBLibrary::init("libm.so.6"));
    // init() resolves the calls into a local table and publishes it only when complete, so a
    // partial match leaves nothing loaded.
    EXPECT_FALSE(DBLibrary::loaded());
}

TEST_F(Database, AnUnreachableDataSourceGivesNoConnection) {
    EXPECT_EQ(DBConnectionPool::init("broken", nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr), -1);
    // A failed init still leaves a pool behind, so the reason can be read from it.
    ASSERT_NE(DBConnectionPool::Instance(), nullptr);
    EXPECT_EQ(DBConnectionPool::Instance()->availableCount(), 0);
    EXPECT_FALSE(DBConnectionPool::Instance()->error().empty());
    TxObject tx(DBConnectionPool::Instance());
    EXPECT_FALSE(tx.hasConnection());
    EXPECT_EQ(tx.execute("SELECT 1", {}), -1);
    EXPECT_EQ(DBConnectionPool::init("no_such_dsn", nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr), -1);
    TxObject none(nullptr);
    EXPECT_FALSE(none.hasConnection());
}

TEST_F(Database, ConnectionsAreTakenAndGivenBack) {
    DBConnectionPool* p = open(1, 2);
    EXPECT_EQ(p->availableCount(), 1);
    {
        // With a maximum of 2, a takes the connection already open, b causes the second to be
        // opened, and c finds none left.
        TxObject a(p), b(p);
        EXPECT_TRUE(a.hasConnection());
        EXPECT_TRUE(b.hasConnection()); // opened on demand, up to the maximum
        EXPECT_EQ(p->availableCount(), 0);
        TxObject c(p);
        EXPECT_FALSE(c.hasConnection());
    }
    // Connections given back stay open, so the count is now 2 where it began at 1.
    EXPECT_EQ(p->availableCount(), 2);
}

TEST_F(Database, ValuesAreBoundNeverPasted) {
    TxObject tx(open());
    ASSERT_EQ(tx.execute("CREATE TABLE t (k INTEGER, v TEXT)", {}), 0) << tx.error();
    // Quotes, an empty text, a lone question mark, bytes outside ASCII and a text of 5003 bytes
    // must each come back unchanged.
    const std::vector<std::string> values = {
        "plain", "it's", "'); DROP TABLE t; --", "a\"b", "", std::string(5000, 'x') + "end", "?", "\xc3\xa9t\xc3\xa9"};
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(tx.execute("INSERT INTO t (k, v) VALUES (?, ?)",
                             {DBValue::integer(static_cast<int64_t>(i)), DBValue::of(values[i])}),
                  0)
            << tx.error();
    // A default DBValue binds null; key 99 sorts it after the keys 0 to 7, so it is the last row
    // read.
    ASSERT_EQ(tx.execute("INSERT INTO t (k, v) VALUES (?, ?)", {DBValue::integer(99), DBValue()}), 0);
    std::vector<std::string> back;
    std::vector<bool> nulls;
    ASSERT_EQ(tx.select("SELECT v FROM t ORDER BY k", {},
                        [&](const DBRow& r) {
                            back.push_back(r[0].text);
                            nulls.push_back(r[0].isNull);
                            return true;
                        }),
              0)
        << tx.error();
    ASSERT_EQ(back.size(), values.size() + 1);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(back[i], values[i]) << i;
    EXPECT_TRUE(nulls.back());
    int64_t rows = 0;
    ASSERT_EQ(tx.execute("UPDATE t SET v = ? WHERE v = ?", {DBValue::of("z"), DBValue::of("it's")}, &rows), 0);
    EXPECT_EQ(rows, 1);
    // A statement that fails tells why.
    EXPECT_EQ(tx.execute("SELECT * FROM missing_table", {}), -1);
    EXPECT_FALSE(tx.error().empty());
}

TEST_F(Database, WhatIsNotCommittedIsRolledBack) {
    DBConnectionPool* p = open();
    {
        TxObject tx(p);
        ASSERT_EQ(tx.execute("CREATE TABLE t (v TEXT)", {}), 0);
    }
    // Takes a connection of its own, so the caller must hold none: the pool's maximum is 1. The -1
    // remains when no row could be read, which keeps a failure distinct from an empty table.
    auto count = [&]() {
        TxObject tx(p);
        int n = -1;
        tx.select("SELECT COUNT(*) FROM t", {}, [&](const DBRow& r) {
            n = std::stoi(r[0].text);
            return false;
        });
        return n;
    };
    {
        TxObject tx(p);
        ASSERT_EQ(tx.setAutoCommit(false), 0);
        ASSERT_EQ(tx.execute("INSERT INTO t (v) VALUES (?)", {DBValue::of("lost")}), 0);
    }
    EXPECT_EQ(count(), 0);
    {
        TxObject tx(p);
        ASSERT_EQ(tx.setAutoCommit(false), 0);
        ASSERT_EQ(tx.execute("INSERT INTO t (v) VALUES (?)", {DBValue::of("kept")}), 0);
        ASSERT_EQ(tx.commit(), 0);
        // Auto-commit is still off after the commit, so this insert opens a second transaction and
        // the rollback undoes it alone.
        ASSERT_EQ(tx.execute("INSERT INTO t (v) VALUES (?)", {DBValue::of("lost")}), 0);
        ASSERT_EQ(tx.rollback(), 0);
    }
    EXPECT_EQ(count(), 1);
}

TEST_F(Database, ClusterTableQuery) {
    TxObject tx(open());
    TTQ_Cluster c;
    // Bit 0 selects cluster_id only; the mask 7 used below (binary 111) selects all three columns.
    c.setColumnMask(1);
    EXPECT_EQ(c.getSelectStatement(false), "SELECT cluster_id FROM tq_cluster");
    EXPECT_EQ(c.getInsertStatement(), "");
    EXPECT_EQ(c.typeinfo(), TQ_DBOBJ_CLUSTER);
    EXPECT_EQ(tx.query(c, nullptr, false), -1); // no table
    ASSERT_EQ(tq_db_create_tables(tx), 0) << tx.error();
    EXPECT_EQ(tx.query(c, nullptr, false), 1); // no row
    ASSERT_EQ(tq_db_replace_config(tx, "c1", {}, 5), 0) << tx.error();
    EXPECT_EQ(tx.query(c, nullptr, false), 0);
    EXPECT_EQ(c.cluster_id, 1);
    EXPECT_EQ(c.name, ""); // not selected
    TTQ_Cluster byName;
    byName.setColumnMask(7);
    byName.name = "c1";
    EXPECT_EQ(tx.query(byName, "name", false), 0);
    EXPECT_EQ(byName.change_time, 5);
    // Bound as a value, this is merely a name that no row has, hence 1 and not a match on every
    // row.
    byName.name = "' OR 1=1 --";
    EXPECT_EQ(tx.query(byName, "name", false), 1);
    // The column name must be one of the object's own; anything else is a failure (-1), not an
    // empty result (1).
    EXPECT_EQ(tx.query(byName, "name; DROP TABLE tq_cluster", false), -1);
}

TEST_F(Database, ConfigurationTables) {
    TxObject tx(open());
    ASSERT_EQ(tq_db_create_tables(tx), 0) << tx.error();
    ASSERT_EQ(tq_db_create_tables(tx), 0) << tx.error(); // again: nothing changes
    int version = 0;
    ASSERT_EQ(tq_db_schema_version(tx, &version), 0);
    EXPECT_EQ(version, TQ_DB_SCHEMA_VERSION);
    // Covers a stanza with empty kind and label and one without entries; stanzas and entries must
    // be read back in this order.
    const std::vector<DBConfigStanza> rows = {
        {"", "", {{"SPOOL", "$(LOCAL)/spool"}, {"LOCAL", "/var/x"}}},
        {"machine", "n1", {{"MACHINE_GROUP", "g"}, {"speed", "2"}}},
        {"class", "short", {}},
        {"machine_group", "g", {{"K", "group value"}}},
    };
    ASSERT_EQ(tq_db_replace_config(tx, "c", rows, 100), 0) << tx.error();
    std::vector<DBConfigStanza> back;
    int64_t t = 0;
    ASSERT_EQ(tq_db_read_config(tx, &back, &t), 0) << tx.error();
    ASSERT_EQ(back.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(back[i].kind, rows[i].kind);
        EXPECT_EQ(back[i].label, rows[i].label);
        EXPECT_EQ(back[i].entries, rows[i].entries);
    }
    EXPECT_EQ(t, 100);
    // A key is matched without regard to case; a new stanza is made; the
    // change time moves forward also when the clock did not.
    ASSERT_EQ(tq_db_set_keyword(tx, "machine", "n1", "SPEED", "3", 100), 0) << tx.error();
    ASSERT_EQ(tq_db_set_keyword(tx, "machine", "n2", "speed", "4", 50), 0) << tx.error();
    ASSERT_EQ(tq_db_read_config(tx, &back, &t), 0);
    // The stored time goes from 100 to 101 for the first change, then to 102 although the second
    // passed only 50.
    EXPECT_EQ(t, 102);
    ASSERT_EQ(back.size(), rows.size() + 1);
    // The entry keeps its position but takes the spelling of the new key.
    EXPECT_EQ(back[1].entries[1], (std::pair<std::string, std::string>("SPEED", "3")));
    EXPECT_EQ(back.back().label, "n2");
    // Replacing within the same tick still moves the time.
    ASSERT_EQ(tq_db_replace_config(tx, "c", rows, 1), 0);
    ASSERT_EQ(tq_db_change_time(tx, &t), 0);
    EXPECT_EQ(t, 103);
}

} // namespace
