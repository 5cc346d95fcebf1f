/*
 * Stores a cluster's configuration in SQL tables and reads it back, through a transaction the
 * caller owns. A function stops at the first statement that fails and answers -1; what ran before
 * it stays in the transaction, so the caller decides between commit and rollback. Order lives in
 * numbers: stanza_id for the stanzas, seq for the keys within one. Both functions that change the
 * configuration also move change_time in the same transaction, since a reader that compares only
 * this time would otherwise miss the change.
 */
#include "tqrdbapi/ConfigTables.h"

#include <cctype>
#include <cstdlib>

#include "tqrdbapi/DBConnection.h"

namespace {

// Makes the form in which keys are compared, so "Name" and "NAME" meet in one row. The cast to
// unsigned char matters: toupper() is undefined for a negative char, which a byte above 127 can
// be.
std::string upper(const std::string& s) {
    std::string u = s;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// NULL counts as 0. The MAX() queries below rely on this, as MAX over no rows yields one row
// holding NULL.
int64_t number(const DBField& f) { return f.isNull ? 0 : std::strtoll(f.text.c_str(), nullptr, 10); }

// The change time always moves forward, also for two changes within one
// tick of the clock: readers compare it for equality.
int touch(TxObject& tx, int64_t now) {
    // With 500 stored, a now of 600 gives 600, while 500 or 400 gives 501. The same time is bound
    // twice because each "?" takes its own parameter.
    int64_t rows = 0;
    if (tx.execute("UPDATE tq_cluster SET change_time = CASE WHEN ? > change_time THEN ? ELSE change_time + 1 END",
                   {DBValue::integer(now), DBValue::integer(now)}, &rows) != 0)
        return -1;
    // No row updated means no cluster is recorded yet, so its single row is made here with an
    // empty name.
    if (rows > 0) return 0;
    return tx.execute("INSERT INTO tq_cluster (cluster_id, name, change_time) VALUES (1, ?, ?)",
                      {DBValue::of(""), DBValue::integer(now)});
}

} // namespace

int tq_db_create_tables(TxObject& tx) {
    static const char* const statements[] = {
        "CREATE TABLE IF NOT EXISTS tq_schema (version INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS tq_cluster (cluster_id INTEGER PRIMARY KEY, name VARCHAR(255) NOT NULL, "
        "change_time BIGINT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS tq_stanza (stanza_id INTEGER PRIMARY KEY, kind VARCHAR(32) NOT NULL, "
        "label VARCHAR(1024) NOT NULL, UNIQUE (kind, label))",
        "CREATE TABLE IF NOT EXISTS tq_keyword (stanza_id INTEGER NOT NULL, seq INTEGER NOT NULL, "
        "keyword VARCHAR(255) NOT NULL, key_upper VARCHAR(255) NOT NULL, value TEXT NOT NULL, "
        "PRIMARY KEY (stanza_id, key_upper))",
    };
    for (const char* s : statements)
        if (tx.execute(s, {}) != 0) return -1;
    // A tq_schema just made has no row and reads as version 0, which differs from the current one
    // and leads to the insert. When the version already matches, nothing is written.
    int version = 0;
    if (tq_db_schema_version(tx, &version) != 0) return -1;
    if (version == TQ_DB_SCHEMA_VERSION) return 0;
    // Clearing first keeps the table at one row; the reader takes whichever row comes first.
    if (tx.execute("DELETE FROM tq_schema", {}) != 0) return -1;
    return tx.execute("INSERT INTO tq_schema (version) VALUES (?)", {DBValue::integer(TQ_DB_SCHEMA_VERSION)});
}

int tq_db_schema_version(TxObject& tx, int* version) {
    *version = 0;
    // An empty table is a success with version 0; only a failed query gives -1. Returning false
    // from the callback ends the reading after one row.
    return tx.select("SELECT version FROM tq_schema", {}, [&](const DBRow& r) {
        *version = static_cast<int>(number(r[0]));
        return false;
    });
}

int tq_db_replace_config(TxObject& tx, const std::string& cluster, const std::vector<DBConfigStanza>& stanzas,
                         int64_t now) {
    // The old time must be read before the deletes, which remove the row that holds it. With 500
    // stored and a now of 500, the new row gets 501, so a replacement within one clock tick still
    // shows.
    int64_t before = 0;
    if (tq_db_change_time(tx, &before) != 0) return -1;
    if (tx.execute("DELETE FROM tq_keyword", {}) != 0 || tx.execute("DELETE FROM tq_stanza", {}) != 0 ||
        tx.execute("DELETE FROM tq_cluster", {}) != 0)
        return -1;
    if (tx.execute("INSERT INTO tq_cluster (cluster_id, name, change_time) VALUES (1, ?, ?)",
                   {DBValue::of(cluster), DBValue::integer(now > before ? now : before + 1)}) != 0)
        return -1;
    // Ids are given anew from 1 in the order of the list, and reading sorts by them. Two stanzas
    // of the same kind and label break the table's UNIQUE rule and end the call with -1.
    int64_t id = 0;
    for (const DBConfigStanza& s : stanzas) {
        ++id;
        if (tx.execute("INSERT INTO tq_stanza (stanza_id, kind, label) VALUES (?, ?, ?)",
                       {DBValue::integer(id), DBValue::of(s.kind), DBValue::of(s.label)}) != 0)
            return -1;
        // A repeated key takes the place of its last use: for a, B, A the row of a (seq 1) is
        // deleted and A is stored with seq 3, so the stanza reads back as B, A. Without the
        // delete, the primary key on key_upper would refuse the second insert.
        int64_t seq = 0;
        for (const auto& [key, value] : s.entries) {
            // A key given twice: the last value wins, as in the files.
            if (tx.execute("DELETE FROM tq_keyword WHERE stanza_id = ? AND key_upper = ?",
                           {DBValue::integer(id), DBValue::of(upper(key))}) != 0 ||
                tx.execute("INSERT INTO tq_keyword (stanza_id, seq, keyword, key_upper, value) VALUES (?, ?, ?, ?, ?)",
                           {DBValue::integer(id), DBValue::integer(++seq), DBValue::of(key), DBValue::of(upper(key)),
                            DBValue::of(value)}) != 0)
                return -1;
        }
    }
    return 0;
}

int tq_db_read_config(TxObject& tx, std::vector<DBConfigStanza>* out, int64_t* changeTime) {
    out->clear();
    // The time is read ahead of the rows. If another change is committed in between, the older
    // time goes with newer rows and a later comparison shows a difference; the other way round,
    // the change could go unnoticed.
    if (tq_db_change_time(tx, changeTime) != 0) return -1;
    // ids runs parallel to *out: ids[i] is the stanza_id of (*out)[i]. A stanza without keys stays
    // in the result with no entries.
    std::vector<int64_t> ids;
    if (tx.select("SELECT stanza_id, kind, label FROM tq_stanza ORDER BY stanza_id", {}, [&](const DBRow& r) {
            ids.push_back(number(r[0]));
            out->push_back(DBConfigStanza{r[1].text, r[2].text, {}});
            return true;
        }) != 0)
        return -1;
    // Both queries sort by stanza_id, so one forward pass joins them. With ids 1, 2 and 5, a key
    // row of stanza 5 moves at from 0 to 2, and it never has to go back.
    size_t at = 0;
    int64_t current = -1;
    return tx.select("SELECT stanza_id, keyword, value FROM tq_keyword ORDER BY stanza_id, seq", {},
                     [&](const DBRow& r) {
                         const int64_t id = number(r[0]);
                         if (id != current) {
                             current = id;
                             while (at < ids.size() && ids[at] < id) ++at;
                         }
                         // A key row whose stanza is not in the list is passed over.
                         if (at < ids.size() && ids[at] == id) (*out)[at].entries.emplace_back(r[1].text, r[2].text);
                         return true;
                     });
}

// Answers 0 with a time of 0 when no cluster row exists, which is what lets a first replacement
// work on empty tables.
int tq_db_change_time(TxObject& tx, int64_t* changeTime) {
    *changeTime = 0;
    return tx.select("SELECT change_time FROM tq_cluster", {}, [&](const DBRow& r) {
        *changeTime = number(r[0]);
        return false;
    });
}

int tq_db_set_keyword(TxObject& tx, const std::string& kind, const std::string& label, const std::string& key,
                      const std::string& value, int64_t now) {
    // Ids made here start at 1, so -1 can stand for a stanza that was not found.
    int64_t id = -1;
    if (tx.select("SELECT stanza_id FROM tq_stanza WHERE kind = ? AND label = ?",
                  {DBValue::of(kind), DBValue::of(label)}, [&](const DBRow& r) {
                      id = number(r[0]);
                      return false;
                  }) != 0)
        return -1;
    if (id < 0) {
        // A new stanza goes after the highest id and is thus read last; in an empty table the
        // maximum reads as 0 and the id becomes 1.
        id = 0;
        if (tx.select("SELECT MAX(stanza_id) FROM tq_stanza", {}, [&](const DBRow& r) {
                id = number(r[0]);
                return false;
            }) != 0)
            return -1;
        ++id;
        if (tx.execute("INSERT INTO tq_stanza (stanza_id, kind, label) VALUES (?, ?, ?)",
                       {DBValue::integer(id), DBValue::of(kind), DBValue::of(label)}) != 0)
            return -1;
    }
    // The update is tried first because it leaves seq alone: a key that exists keeps its place and
    // takes the new value and spelling.
    int64_t rows = 0;
    if (tx.execute("UPDATE tq_keyword SET value = ?, keyword = ? WHERE stanza_id = ? AND key_upper = ?",
                   {DBValue::of(value), DBValue::of(key), DBValue::integer(id), DBValue::of(upper(key))}, &rows) != 0)
        return -1;
    if (rows == 0) {
        // A new key goes to the end of its stanza: with the highest seq at 4 it gets 5, and in a
        // stanza without keys it gets 1.
        int64_t seq = 0;
        if (tx.select("SELECT MAX(seq) FROM tq_keyword WHERE stanza_id = ?", {DBValue::integer(id)},
                      [&](const DBRow& r) {
                          seq = number(r[0]);
                          return false;
                      }) != 0)
            return -1;
        if (tx.execute("INSERT INTO tq_keyword (stanza_id, seq, keyword, key_upper, value) VALUES (?, ?, ?, ?, ?)",
                       {DBValue::integer(id), DBValue::integer(seq + 1), DBValue::of(key), DBValue::of(upper(key)),
                        DBValue::of(value)}) != 0)
            return -1;
    }
    return touch(tx, now);
}
