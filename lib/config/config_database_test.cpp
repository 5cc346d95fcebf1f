/*
 * Checks that a configuration survives the way into a database and back: text is parsed to a file
 * set, turned into rows, and either rendered as text again or stored and loaded by TqConfig. The
 * row tests need no database. The fixture tests build on an ODBC test base, point the path prefix
 * at a scratch directory whose master file names the database, and store rows through a
 * short-lived connection pool. That prefix, the loaded master record and the pool are process-wide
 * state, so setup and teardown must change them in a fixed order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/ConfigFileReader.h"
#include "config/MasterConfigFile.h"
#include "config/TqConfig.h"
#include "config/TqPaths.h"
#include "tqrapi/log/TqError.h"
#include "tqrdbapi/ConfigTables.h"
#include "tqrdbapi/test_odbc.h"

namespace {

// One sample for the awkward cases: a reference to another key, a continued line, a quoted value
// followed by a hash sign, and keys inside stanzas. The globals and the three stanzas (machine,
// class, region) give the four rows expected below.
const char* const kConfig =
    "# comment\n"
    "LOCAL = /var/tq\n"
    "SPOOL = $(LOCAL)/spool\n"
    "LIST = a, \\\n  b\n"
    "SCHEDD_INTERVAL = 120\n"
    "REQ = (Arch == \"x86\") # not a comment\n"
    "n1: type = machine\n"
    "  MACHINE_GROUP = g\n"
    "  speed = 2\n"
    "  feature = $(HOST)_f\n"
    "short: type = class\n"
    "  class_comment = short jobs\n"
    "r1: type = region\n"
    "  ADAPTER_HEARTBEAT_INTERVAL = 10\n";

// HOST is fixed to hostx, so expansions come out alike on any machine. The check is an EXPECT
// because a fatal assertion cannot be used in a function that returns a value; after a failed load
// the caller gets whatever the set holds.
ConfigFileSet load(const std::string& name, const std::string& text) {
    ConfigFileReader reader;
    reader.define("HOST", "hostx");
    ConfigFileSet set;
    std::vector<std::string> errors;
    EXPECT_TRUE(reader.loadTexts({{name, text}}, &set, &errors)) << (errors.empty() ? "" : errors.front());
    return set;
}

TEST(ConfigRows, TextOfTheRowsLoadsAsTheFilesDid) {
    const ConfigFileSet files = load("cfg", kConfig);
    const std::vector<DBConfigStanza> rows = tq_config_rows(files);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].kind, "");
    // Values are kept as written, references and all.
    EXPECT_EQ(rows[0].entries[1], (std::pair<std::string, std::string>("SPOOL", "$(LOCAL)/spool")));
    // The second half of the round trip: the rows become text, and the text goes through the same
    // reader. Comparing raw texts as well as values shows that references were stored unexpanded
    // and then expanded to the same result.
    std::string text, error;
    ASSERT_TRUE(tq_config_text(rows, &text, &error)) << error;
    const ConfigFileSet again = load("database x", text);
    ASSERT_EQ(again.globals().size(), files.globals().size());
    for (size_t i = 0; i < files.globals().size(); ++i) {
        EXPECT_EQ(again.globals()[i].key, files.globals()[i].key);
        EXPECT_EQ(again.globals()[i].raw, files.globals()[i].raw);
        EXPECT_EQ(again.globals()[i].value, files.globals()[i].value);
    }
    // The sizes are asserted before the loop because both lists are indexed together; a shorter
    // second list would be read past its end.
    ASSERT_EQ(again.stanzas().size(), files.stanzas().size());
    for (size_t i = 0; i < files.stanzas().size(); ++i) {
        const ConfigStanza &a = again.stanzas()[i], &b = files.stanzas()[i];
        EXPECT_EQ(a.label, b.label);
        EXPECT_EQ(a.kind, b.kind);
        ASSERT_EQ(a.entries.size(), b.entries.size());
        for (size_t j = 0; j < a.entries.size(); ++j) EXPECT_EQ(a.entries[j].value, b.entries[j].value);
    }
    EXPECT_EQ(again.get("SPOOL"), "/var/tq/spool");
    EXPECT_EQ(again.findStanza("n1", StanzaKind::Machine)->get("feature"), "hostx_f");
}

TEST(ConfigRows, RowsThatCannotBeWrittenAsLines) {
    // Each row would change its meaning if it were written as a line. A newline in a value would
    // start a second keyword, here B, and a trailing backslash would join the following line to
    // the value.
    struct Case {
        DBConfigStanza row;
        const char* why;
    } cases[] = {
        {{"nosuchkind", "a", {}}, "unknown type"},
        {{"class", "a b", {}}, "bad stanza label"},
        {{"class", "a:b", {}}, "bad stanza label"},
        {{"class", "", {}}, "bad stanza label"},
        {{"", "", {{"1A", "x"}}}, "bad keyword"},
        {{"", "", {{"A", "x\nB = injected"}}}, "cannot be stored"},
        {{"", "", {{"A", "ends in \\"}}}, "cannot be stored"},
    };
    for (const Case& c : cases) {
        std::string text, error;
        EXPECT_FALSE(tq_config_text({c.row}, &text, &error)) << c.why;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

// The configuration object's load from the database of the master file.
class FromDatabase : public tqtest::OdbcTest {
protected:
    void SetUp() override {
        OdbcTest::SetUp();
        // A skip or fatal failure in the base's SetUp only returns from that function, so it has
        // to be tested here before the scratch directory is used.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(mkdir((dir_ + "/etc").c_str(), 0755), 0);
        std::ofstream(dir_ + "/etc/Talvo.cfg") << "TalvoUserid = root\nTalvoDB = tqtest\n";
        chmod((dir_ + "/etc/Talvo.cfg").c_str(), 0644);
        // The prefix must be set before the reload, since the reload is what picks up the scratch
        // master file with its TalvoDB entry.
        tq_set_path_prefix(dir_);
        reload_master_config();
    }
    // The prefix is cleared and the master record reloaded first, so that later tests do not keep
    // a record read from this fixture's directory.
    void TearDown() override {
        tq_set_path_prefix("");
        reload_master_config();
        OdbcTest::TearDown();
    }
    // Replaces the stored configuration with the given text, using 1000 as its change time. The
    // inner block ends the transaction object before the pool it was made from is terminated; the
    // later tests use the same nesting.
    void store(const std::string& text) {
        DBConnectionPool::init("tqtest", nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr);
        {
            TxObject tx(DBConnectionPool::Instance());
            ASSERT_EQ(tq_db_create_tables(tx), 0) << tx.error();
            ASSERT_EQ(tq_db_replace_config(tx, "c", tq_config_rows(load("cfg", text)), 1000), 0) << tx.error();
        }
        DBConnectionPool::terminate();
    }
    // Looks in the local cluster's stanza, where the loaded global keywords are found; an absent
    // stanza gives an empty string.
    static std::string local(TqConfig& cfg, const std::string& key) {
        TqStanza* s = cfg.stanzas().find(TQ_STANZA_CLUSTER, TQ_LOCAL_CLUSTER_STANZA);
        std::string v;
        if (s) s->get(key, &v);
        return v;
    }
    // Errors are thrown as pointers, so the handler copies the text before deleting the object. An
    // empty answer means that the load did not throw.
    std::string loadError() {
        TqConfig cfg;
        try {
            cfg.getRawConfigFromDB();
        } catch (TqError* e) {
            std::string t = e->text().c_str();
            delete e;
            return t;
        }
        return "";
    }
};

TEST_F(FromDatabase, TheDatabaseBecomesTheConfiguration) {
    store(kConfig);
    TqConfig cfg;
    cfg.getRawConfigFromDB();
    EXPECT_EQ(local(cfg, "SPOOL"), "/var/tq/spool");
    EXPECT_EQ(local(cfg, "SCHEDD_INTERVAL"), "120");
    EXPECT_NE(cfg.stanzas().find(TQ_STANZA_CLASS, "short"), nullptr);
    // The database's change time is one of the sources of the segment.
    const int64_t before = cfg.currentSourceStats().dbTime;
    EXPECT_EQ(before, 1000);
    DBConnectionPool::init("tqtest", nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr);
    {
        TxObject tx(DBConnectionPool::Instance());
        // The time passed is again 1000, equal to the stored one, yet the recorded time must grow;
        // otherwise a change within the same tick would leave the segment looking up to date.
        ASSERT_EQ(tq_db_set_keyword(tx, "", "", "SCHEDD_INTERVAL", "77", 1000), 0) << tx.error();
    }
    DBConnectionPool::terminate();
    EXPECT_GT(cfg.currentSourceStats().dbTime, before);
    cfg.getRawConfigFromDB();
    EXPECT_EQ(local(cfg, "SCHEDD_INTERVAL"), "77");
}

TEST_F(FromDatabase, WhatCannotBeUsedIsRefusedWithItsReason) {
    // Nothing has been stored yet at this point, so the tables are still missing.
    EXPECT_NE(loadError().find("holds no configuration tables"), std::string::npos);
    // A value that the files' load would refuse is refused here too.
    store("SCHEDD_INTERVAL = 1\n");
    DBConnectionPool::init("tqtest", nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr);
    {
        TxObject tx(DBConnectionPool::Instance());
        // The bad value goes in by the single-keyword call, which accepts it, because store()
        // parses its text first and would fail on it. The refusal therefore comes from the load.
        ASSERT_EQ(tq_db_set_keyword(tx, "", "", "SCHEDD_INTERVAL", "often", 2000), 0);
    }
    DBConnectionPool::terminate();
    EXPECT_NE(loadError().find("SCHEDD_INTERVAL"), std::string::npos);
    std::ofstream(dir_ + "/etc/Talvo.cfg") << "TalvoUserid = root\nTalvoDB = broken\n";
    reload_master_config();
    EXPECT_NE(loadError().find("cannot connect to the database broken"), std::string::npos);
}

// The process's pool for a configuration kept in a database: opened once,
// kept when asked again for the same database, used by the load, and never
// left behind empty when the database cannot be reached.
TEST_F(FromDatabase, TheProcesssPoolOpensOnceAndServesTheLoad) {
    store(kConfig);
    ASSERT_TRUE(TqConfig::initDBConnectionPool("tqtest", 2, 4));
    DBConnectionPool* pool = DBConnectionPool::Instance();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->availableCount(), 2);
    EXPECT_TRUE(TqConfig::initDBConnectionPool("tqtest", 2, 4));
    // Comparing the pointers shows that the second call kept the pool instead of building an equal
    // one.
    EXPECT_EQ(DBConnectionPool::Instance(), pool);
    TqConfig cfg;
    cfg.getRawConfigFromDB();
    EXPECT_EQ(local(cfg, "SPOOL"), "/var/tq/spool");
    EXPECT_EQ(DBConnectionPool::Instance(), pool) << "the load must use the open pool, not replace it";
    // Both connections are available again, so the load gave back what it took.
    EXPECT_EQ(pool->availableCount(), 2);

    EXPECT_FALSE(TqConfig::initDBConnectionPool("broken", 10, 20));
    EXPECT_EQ(DBConnectionPool::Instance(), nullptr);
    EXPECT_FALSE(TqConfig::initDBConnectionPool("", 10, 20));
    // Terminating when no pool exists must be harmless.
    TqConfig::terminateDBConnectionPool();
    EXPECT_EQ(DBConnectionPool::Instance(), nullptr);
}

} // namespace
