// The configuration in a configuration database (TalvoDB of the master
// file): how a loaded configuration becomes the rows of the configuration
// tables, and how the rows become a configuration again.
//
// The rows hold the values as written (before "$(...)" is expanded); a
// configuration read from the database is their text, one "KEY = value" line
// per key and a "label: type = kind" header per stanza, loaded by the same
// reader and with the same checks as the configuration files, so that a
// machine expands the values for itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigFileReader.h"
#include "tqrdbapi/ConfigTables.h"

// The driver manager every program loads (with its Debian fallback).
inline constexpr const char* TQ_ODBC_LIBRARY = "libodbc.so";

// The rows of a loaded configuration: the global part first (kind ""), then
// every stanza in file order.
std::vector<DBConfigStanza> tq_config_rows(const ConfigFileSet& set);

// The configuration text of the rows.  false with *error when a row cannot
// be written as a line of the file syntax (a key that is not a keyword, a
// label or value holding a line end, a value ending in "\").
bool tq_config_text(const std::vector<DBConfigStanza>& rows, std::string* text, std::string* error);

// Whether a value can be stored (no control characters, no trailing "\"),
// and whether a text is a keyword or a stanza label of the file syntax.
bool tq_config_value_storable(const std::string& value);
bool tq_config_keyword_valid(const std::string& key);
bool tq_config_label_valid(const std::string& label);

// The text in double quotes, its control bytes shown escaped
// (tq_escape_text), for messages.
std::string tq_quoted_text(const std::string& text);

// Reads every row of the database `dsn` and its change time.  Loads the
// driver manager when needed and uses the process's connection pool when it
// is on the same data source (else a pool of its own, closed again).
// false with *error ("cannot connect to the database ...", a missing or
// older layout, a failed query).
bool tq_config_read_database(const std::string& dsn, std::vector<DBConfigStanza>* rows, int64_t* changeTime,
                             std::string* error);

// The database's change time; 0 when it cannot be read.
int64_t tq_config_database_time(const std::string& dsn);

// Opens the process's pool of connections to the configuration database
// `dsn`: `initial` connections at once, up to `maximum` as they are needed.
// true when at least one is open (also when the pool is open on `dsn`
// already); false with *error otherwise, and no pool is left behind.
bool tq_config_open_pool(const std::string& dsn, int initial, int maximum, std::string* error);

// Closes the process's pool, if any.
void tq_config_close_pool();
