// The configuration tables of a configuration database.
//
//   tq_schema   (version)                         the layout's version, 1
//   tq_cluster  (cluster_id, name, change_time)   one row; change_time moves
//                                                 forward at every change
//                                                 (microseconds)
//   tq_stanza   (stanza_id, kind, label)          the global part is the
//                                                 stanza of kind "" and label ""
//   tq_keyword  (stanza_id, seq, keyword, key_upper, value)
//                                                 one row per key of a stanza
//                                                 (keys without regard to case)
// Values are stored as written in the configuration files, before "$(...)"
// is expanded, so that each machine expands them for itself when it loads
// the configuration.  The statements are fixed texts; every value is bound.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TxObject;

inline constexpr int TQ_DB_SCHEMA_VERSION = 1;

struct DBConfigStanza {
    std::string kind;                                         // "" for the global part, else the stanza kind's keyword
    std::string label;                                        // "" for the global part
    std::vector<std::pair<std::string, std::string>> entries; // (key, raw value) in order
};

// Every function answers 0 on success and -1 on failure (the transaction's
// error() tells why); none commits.

// Makes the tables that are missing and records the layout version.
int tq_db_create_tables(TxObject& tx);
// The recorded layout version in *version; -1 when the tables are missing.
int tq_db_schema_version(TxObject& tx, int* version);
// Replaces everything the tables hold by `stanzas` (in order) of `cluster`.
int tq_db_replace_config(TxObject& tx, const std::string& cluster, const std::vector<DBConfigStanza>& stanzas,
                         int64_t now);
// Reads every stanza in order, and the change time (0 when none recorded).
int tq_db_read_config(TxObject& tx, std::vector<DBConfigStanza>* stanzas, int64_t* changeTime);
// The change time alone.
int tq_db_change_time(TxObject& tx, int64_t* changeTime);
// Sets one key of a stanza (made when it does not exist) and moves the
// change time.
int tq_db_set_keyword(TxObject& tx, const std::string& kind, const std::string& label, const std::string& key,
                      const std::string& value, int64_t now);
